// The diagnostic-module interface record: installation, name and version.
#include "module/DiagModule.h"

#include "diaglib/DiagOutput.h"
#include "efiutil/EfiDriverLib.h"
#include "efiutil/Memory.h"
#include "efiutil/Print.h"
#include "module/ModuleShell.h"

EFI_STATUS InstallDiagModuleProtocol(EFI_HANDLE ImageHandle) {
  auto *Record = (EFI_UEFI_DIAG_MODULE_PROTOCOL *)AllocZeroedBuffer(sizeof(EFI_UEFI_DIAG_MODULE_PROTOCOL));
  if (Record == nullptr) {
    DiagPrintError("Failed Allocating Buffer For EFI_UEFI_DIAG_MODULE_PROTOCOL Instance (%r)\r\n",
                   EFI_OUT_OF_RESOURCES);
    return EFI_OUT_OF_RESOURCES;
  }
  Record->GetTestRunTime = QvrGetTestRunTime;
  Record->GetName = QvrGetName;
  Record->GetVersion = QvrGetVersion;
  Record->RunTest = QvrRunTest;

  EFI_HANDLE Handle = ImageHandle;
  EFI_STATUS Status = gBS->InstallMultipleProtocolInterfaces(&Handle, &EFI_UEFI_DIAG_MODULE_PROTOCOL_GUID,
                                                             (VOID *)Record, (const EFI_GUID *)nullptr);
  if (EFI_ERROR(Status)) {
    DiagPrintError("Failed Installing EFI_UEFI_DIAG_MODULE_PROTOCOL Instance (%r)\r\n", Status);
    gBS->FreePool(Record);
    return Status;
  }
  gDiagModuleInstance = Record;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI QvrGetName(CHAR16 *Buffer, UINT32 BufferSize) {
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  // Below one character the formatting engine would set no limit: nothing fits.
  if (BufferSize < sizeof(CHAR16)) return EFI_BUFFER_TOO_SMALL;
  BufferPrint(Buffer, BufferSize, "%s", u"Pallistor");
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI QvrGetVersion(UINT32 *Major, UINT32 *Minor, CHAR16 **Note) {
  if (Major == nullptr || Minor == nullptr || Note == nullptr) return EFI_INVALID_PARAMETER;
  *Major = PALLISTOR_VERSION_MAJOR;
  *Minor = PALLISTOR_VERSION_MINOR;
  static constexpr CHAR16 kEmptyNote[] = u"";
  *Note = (CHAR16 *)AllocCopiedBuffer(sizeof(kEmptyNote), kEmptyNote);
  return *Note == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}
