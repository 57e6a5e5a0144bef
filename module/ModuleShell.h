// Module-wide state written at start-up, and the module's pool allocation helpers.
#pragma once

#include "uefi/Uefi.h"

#if defined(PALLISTOR_HOST)
#define PALLISTOR_EXPORT extern "C" __attribute__((visibility("default")))
#else
#define PALLISTOR_EXPORT extern "C"
#endif

// The image entry point and unload handler.
PALLISTOR_EXPORT EFI_STATUS EFIAPI PallistorEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI PallistorUnload(EFI_HANDLE ImageHandle);

extern EFI_LOADED_IMAGE_PROTOCOL *gLoadedImage;
extern EFI_UEFI_QVR_MANAGER_PROTOCOL *gManager;

// Zero-filled and copying allocations from the boot-services data pool; NULL on failure.
VOID *AllocZeroedBuffer(UINTN Size);
VOID *AllocCopiedBuffer(UINTN Size, const VOID *Source);

// The build's date and time, e.g. "Feb 12 2013 19:12:49".
extern const CHAR8 gPallistorBuildDateTime[];
