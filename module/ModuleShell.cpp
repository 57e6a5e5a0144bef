// Module start-up and unload, and the module shell's pool allocation.
#include "module/ModuleShell.h"

#include "diaglib/DiagFramework.h"
#include "diaglib/DiagOutput.h"
#include "diaglib/DiagTestTable.h"
#include "efiutil/EfiDriverLib.h"
#include "efiutil/EfiUtilityLib.h"
#include "efiutil/Print.h"
#include "module/DiagModule.h"
#include "pci/PciSupportLib.h"

EFI_LOADED_IMAGE_PROTOCOL *gLoadedImage = nullptr;
EFI_UEFI_QVR_MANAGER_PROTOCOL *gManager = nullptr;
EFI_UEFI_DIAG_MODULE_PROTOCOL *gDiagModuleInstance = nullptr;

namespace {

constexpr const CHAR16 *kModuleName = u"Pallistor";
constexpr const CHAR16 *kModeWord = u"qvr";
constexpr CHAR8 kSeparatorLine[] = "===========================================================\r\n";
static_assert(sizeof(kSeparatorLine) == 59 + 3);

EFI_SYSTEM_TABLE *mSystemTable = nullptr;
EFI_BOOT_SERVICES *mBootServices = nullptr;
EFI_RUNTIME_SERVICES *mRuntimeServices = nullptr;

// Before the output functions work, start-up lines go straight to the firmware's consoles.
constexpr UINTN kStartupLineChars = 64;  // the longest start-up line and its terminator fit

VOID WriteToConsole(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Console, const CHAR8 *Text) {
  CHAR16 Line[kStartupLineChars];
  BufferPrint(Line, sizeof(Line), "%a", Text);
  Console->OutputString(Console, Line);
}
VOID WriteToConOut(const CHAR8 *Text) {
  if (mSystemTable->ConOut != nullptr) WriteToConsole(mSystemTable->ConOut, Text);
}
// A firmware without an error console gets the line on ConOut instead.
VOID WriteToStdErr(const CHAR8 *Text) {
  if (mSystemTable->StdErr != nullptr) {
    WriteToConsole(mSystemTable->StdErr, Text);
  } else {
    WriteToConOut(Text);
  }
}

}  // namespace

EFI_STATUS InitializeEnvironment(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  mSystemTable = SystemTable;
  mBootServices = SystemTable->BootServices;
  mRuntimeServices = SystemTable->RuntimeServices;

  EFI_STATUS Status =
      mBootServices->HandleProtocol(ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, (VOID **)&gLoadedImage);
  if (EFI_ERROR(Status)) {
    WriteToConOut("Failed Loading EFI_LOADED_IMAGE_PROTOCOL\r\n");
    return Status;
  }
  Status = mBootServices->LocateProtocol(&EFI_UEFI_QVR_MANAGER_PROTOCOL_GUID, nullptr, (VOID **)&gManager);
  if (EFI_ERROR(Status)) {
    gManager = nullptr;
    WriteToConOut("Failed Loading EFI_UEFI_QVR_MANAGER_PROTOCOL\r\n");
    return Status;
  }
  Status = InitializeEfiUtilityLib(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) {
    WriteToStdErr("Failed InitializeEfiUtilityLib()\r\n");
    return Status;
  }
  Status = InitializeEfiPciSupportLib();
  if (EFI_ERROR(Status)) {
    WriteToStdErr("Failed InitializeEfiPciSupportLib()\r\n");
    return Status;
  }
  Status = InitializeCommonLib(ImageHandle, SystemTable, &gManager);
  if (EFI_ERROR(Status)) {
    WriteToStdErr("Failed InitializeCommonLib()\r\n");
    return Status;
  }

  BuildVersionText(gDiagModuleDescriptor.Version, sizeof(gDiagModuleDescriptor.Version), PALLISTOR_VERSION_MAJOR,
                   PALLISTOR_VERSION_MINOR, gPallistorBuildDateTime);
  DiagLog(kSeparatorLine);
  DiagLog("Starting %s.%s version %s\r\n", kModuleName, kModeWord, gDiagModuleDescriptor.Version);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PallistorEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = InitializeEnvironment(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) {
    WriteToStdErr("Failed Initializing Environment\r\n");
    ReleaseEfiPciSupportLib();
    return Status;
  }

  gLoadedImage->Unload = PallistorUnload;

  Status = InstallDiagModuleProtocol(ImageHandle);
  if (EFI_ERROR(Status)) {
    DiagPrintError("Failed Installing EFI_UEFI_DIAG_MODULE_PROTOCOL Instance (%r)\r\n", Status);
    ReleaseEfiPciSupportLib();
    return Status;
  }

  DiagLog("%s QVR Initialization Complete\r\n", kModuleName);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PallistorUnload(EFI_HANDLE ImageHandle) {
  EFI_STATUS Status = mBootServices->UninstallMultipleProtocolInterfaces(
      ImageHandle, &EFI_UEFI_DIAG_MODULE_PROTOCOL_GUID, (VOID *)gDiagModuleInstance, (const EFI_GUID *)nullptr);
  if (EFI_ERROR(Status)) {
    DiagPrintError("Failed Uninstalling EFI_UEFI_DIAG_MODULE_PROTOCOL Instance (%r)\r\n", Status);
    return Status;
  }
  mBootServices->FreePool(gDiagModuleInstance);
  gDiagModuleInstance = nullptr;
  ReleaseEfiPciSupportLib();
  return EFI_SUCCESS;
}
