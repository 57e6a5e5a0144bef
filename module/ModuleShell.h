// The image entry point and unload handler, and the module-wide state written at start-up.
#pragma once

#include "uefi/Uefi.h"

#if defined(PALLISTOR_HOST)
#define PALLISTOR_EXPORT extern "C" __attribute__((visibility("default")))
#else
#define PALLISTOR_EXPORT extern "C"
#endif

// The image entry point: records the firmware tables, starts the libraries, writes the
// version text, prints the start banner, installs the diagnostic-module interface.
// Returns EFI_SUCCESS, or the status of the step that failed (the PCI support is then released).
PALLISTOR_EXPORT EFI_STATUS EFIAPI PallistorEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// Start-up up to the banner: tables, loaded image, manager, the three libraries, the
// version text and the two banner lines. Failures of the earlier steps are written straight
// to ConOut or StdErr; the status of the failing step is returned.
EFI_STATUS InitializeEnvironment(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// The unload handler: withdraws and frees the interface, releases the PCI support.
// Returns EFI_SUCCESS, or the uninstall status (the module then stays resident).
EFI_STATUS EFIAPI PallistorUnload(EFI_HANDLE ImageHandle);

// Formats "%d.%02d built %a" into Buffer (BufferSize bytes, never exceeded) and returns Buffer.
CHAR16 *BuildVersionText(CHAR16 *Buffer, UINTN BufferSize, UINT32 Major, UINT32 Minor, const CHAR8 *BuildDateTime);

// Module-wide state: the module's own loaded image, the manager interface (its address is
// the manager slot of the framework) and the installed diagnostic-module interface.
extern EFI_LOADED_IMAGE_PROTOCOL *gLoadedImage;
extern EFI_UEFI_QVR_MANAGER_PROTOCOL *gManager;
extern EFI_UEFI_DIAG_MODULE_PROTOCOL *gDiagModuleInstance;

// The build's date and time, e.g. "Feb 12 2013 19:12:49".
extern const CHAR8 gPallistorBuildDateTime[];
