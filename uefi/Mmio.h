// The hardware seam: the only way module code reaches a device register.
// Each platform defines these once: the firmware image with volatile accesses,
// the host platform by routing the access to its emulated devices.
#pragma once

#include "uefi/UefiBase.h"

extern "C" {
UINT32 MmioRead32(UINTN Address);
VOID MmioWrite32(UINTN Address, UINT32 Value);
}
