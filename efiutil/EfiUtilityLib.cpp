// Start-up of the firmware utility library.
#include "efiutil/EfiUtilityLib.h"

#include "efiutil/DebugLog.h"
#include "efiutil/EfiDriverLib.h"

// gUnicodeCollation itself is defined beside TextToLower (Strings.cpp).

EFI_STATUS InitializeEfiUtilityLib(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // The driver library records the system table and its service tables for every
  // routine of the library; a missing table ends start-up here.
  if (SystemTable == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = EfiInitializeDriverLib(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) return Status;

  // Optional: without it, lower-casing folds ASCII letters only.
  VOID *Interface = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&EFI_UNICODE_COLLATION_PROTOCOL_GUID, nullptr, &Interface))) Interface = nullptr;
  gUnicodeCollation = (EFI_UNICODE_COLLATION_PROTOCOL *)Interface;

  return InitializeDebugLog(ImageHandle, SystemTable);
}
