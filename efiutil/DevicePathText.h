// Device paths as text in the UEFI node notation, e.g. PciRoot(0x0)/Pci(0x1E,0x0).
#pragma once

#include "uefi/Uefi.h"

// Pool texts the caller frees with FreePool; NULL for a NULL path.
CHAR16 *DevicePathText(const EFI_DEVICE_PATH_PROTOCOL *DevicePath);
CHAR16 *DevicePathFirstNodeText(const EFI_DEVICE_PATH_PROTOCOL *DevicePath);
