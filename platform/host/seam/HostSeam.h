// The host side of the hardware seam: the emulated machine registers the handler that
// receives every MmioRead32/MmioWrite32 the module makes.
#pragma once

#include "uefi/UefiBase.h"

extern "C" {
typedef UINT32 (*PALLISTOR_MMIO_READ32)(VOID *Context, UINTN Address);
typedef VOID (*PALLISTOR_MMIO_WRITE32)(VOID *Context, UINTN Address, UINT32 Value);

// Installs the handler (NULL functions remove it). Without a handler a read gives
// all ones and a write is dropped, as on a bus where nothing decodes the address;
// both are counted as stray accesses.
__attribute__((visibility("default"))) VOID PallistorSeamSetMmio(PALLISTOR_MMIO_READ32 Read,
                                                                 PALLISTOR_MMIO_WRITE32 Write, VOID *Context);
__attribute__((visibility("default"))) UINT64 PallistorSeamStrayAccesses();
}
