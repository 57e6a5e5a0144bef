// Module start-up and unload, and the module shell's pool allocation.
#include "module/ModuleShell.h"

#include "diaglib/DiagFramework.h"
#include "diaglib/DiagOutput.h"
#include "diaglib/DiagTestTable.h"
#include "efiutil/EfiDriverLib.h"
#include "efiutil/EfiUtilityLib.h"
#include "efiutil/Strings.h"
#include "module/DiagModule.h"
#include "pci/PciSupportLib.h"

EFI_LOADED_IMAGE_PROTOCOL *gLoadedImage = nullptr;
EFI_UEFI_QVR_MANAGER_PROTOCOL *gManager = nullptr;
EFI_UEFI_DIAG_MODULE_PROTOCOL *gDiagModuleInstance = nullptr;

namespace {

constexpr const CHAR16 *kModuleName = u"Pallistor";
constexpr const CHAR16 *kModeWord = u"qvr";
constexpr const CHAR16 kSeparatorLine[] = u"==========================================================="
                                          u"\r\n";
static_assert(sizeof(kSeparatorLine) / sizeof(CHAR16) == 59 + 3);

EFI_SYSTEM_TABLE *mSystemTable = nullptr;
EFI_BOOT_SERVICES *mBootServices = nullptr;
EFI_RUNTIME_SERVICES *mRuntimeServices = nullptr;

// Before the output functions work, start-up lines go straight to the firmware's consoles.
VOID WriteToConOut(const CHAR16 *Text) {
  if (mSystemTable->ConOut != nullptr) mSystemTable->ConOut->OutputString(mSystemTable->ConOut, Text);
}
// A firmware without an error console gets the line on ConOut instead.
VOID WriteToStdErr(const CHAR16 *Text) {
  if (mSystemTable->StdErr != nullptr) {
    mSystemTable->StdErr->OutputString(mSystemTable->StdErr, Text);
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
    WriteToConOut(u"Failed Loading EFI_LOADED_IMAGE_PROTOCOL\r\n");
    return Status;
  }
  Status = mBootServices->LocateProtocol(&EFI_UEFI_QVR_MANAGER_PROTOCOL_GUID, nullptr, (VOID **)&gManager);
  if (EFI_ERROR(Status)) {
    gManager = nullptr;
    WriteToConOut(u"Failed Loading EFI_UEFI_QVR_MANAGER_PROTOCOL\r\n");
    return Status;
  }
  Status = InitializeEfiUtilityLib(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) {
    WriteToStdErr(u"Failed InitializeEfiUtilityLib()\r\n");
    return Status;
  }
  Status = InitializeEfiPciSupportLib();
  if (EFI_ERROR(Status)) {
    WriteToStdErr(u"Failed InitializeEfiPciSupportLib()\r\n");
    return Status;
  }
  Status = InitializeCommonLib(ImageHandle, SystemTable, &gManager);
  if (EFI_ERROR(Status)) {
    WriteToStdErr(u"Failed InitializeCommonLib()\r\n");
    return Status;
  }

  BuildVersionText(gDiagModuleDescriptor.Version, sizeof(gDiagModuleDescriptor.Version), PALLISTOR_VERSION_MAJOR,
                   PALLISTOR_VERSION_MINOR, gPallistorBuildDateTime);
  DiagLog(kSeparatorLine);
  DiagLog(u"Starting %s.%s version %s\r\n", kModuleName, kModeWord, gDiagModuleDescriptor.Version);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PallistorEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = InitializeEnvironment(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) {
    WriteToStdErr(u"Failed Initializing Environment\r\n");
    ReleaseEfiPciSupportLib();
    return Status;
  }

  gLoadedImage->Unload = PallistorUnload;

  Status = InstallDiagModuleProtocol(ImageHandle);
  if (EFI_ERROR(Status)) {
    DiagPrintError(u"Failed Installing EFI_UEFI_DIAG_MODULE_PROTOCOL Instance (%r)\r\n", Status);
    ReleaseEfiPciSupportLib();
    return Status;
  }

  DiagLog(u"%s QVR Initialization Complete\r\n", kModuleName);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PallistorUnload(EFI_HANDLE ImageHandle) {
  EFI_STATUS Status = mBootServices->UninstallMultipleProtocolInterfaces(
      ImageHandle, &EFI_UEFI_DIAG_MODULE_PROTOCOL_GUID, (VOID *)gDiagModuleInstance, (const EFI_GUID *)nullptr);
  if (EFI_ERROR(Status)) {
    DiagPrintError(u"Failed Uninstalling EFI_UEFI_DIAG_MODULE_PROTOCOL Instance (%r)\r\n", Status);
    return Status;
  }
  mBootServices->FreePool(gDiagModuleInstance);
  gDiagModuleInstance = nullptr;
  ReleaseEfiPciSupportLib();
  return EFI_SUCCESS;
}

VOID *AllocZeroedBuffer(UINTN Size) {
  VOID *Block = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, Size, &Block))) return nullptr;
  MemFill(Block, Size, 0);
  return Block;
}

VOID *AllocCopiedBuffer(UINTN Size, const VOID *Source) {
  VOID *Block = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, Size, &Block))) return nullptr;
  MemCopy(Block, Source, Size);
  return Block;
}
