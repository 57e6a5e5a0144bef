// Firmware variables looked up by name alone.
#include "efiutil/Variables.h"

#include "efiutil/EfiDriverLib.h"
#include "efiutil/Strings.h"

EFI_STATUS GetVariableByName(const CHAR16 *Name, BOOLEAN *Found, UINTN *Size, VOID *Data) {
  constexpr UINTN NAME_BUFFER_SIZE = 1024;
  if (Found != nullptr) *Found = FALSE;
  CHAR16 VariableName[NAME_BUFFER_SIZE / sizeof(CHAR16)];
  VariableName[0] = 0;
  EFI_GUID Vendor;
  Vendor.Data1 = 0;
  Vendor.Data2 = 0;
  Vendor.Data3 = 0;
  for (UINT8 &Byte : Vendor.Data4) Byte = 0;
  for (;;) {
    UINTN NameSize = NAME_BUFFER_SIZE;
    EFI_STATUS Status = gRT->GetNextVariableName(&NameSize, VariableName, &Vendor);
    if (EFI_ERROR(Status)) return Status;
    if (TextCompare(VariableName, Name) == 0) break;
  }
  if (Found != nullptr) *Found = TRUE;
  if (Data == nullptr) return EFI_SUCCESS;
  return gRT->GetVariable(Name, &Vendor, nullptr, Size, Data);
}
