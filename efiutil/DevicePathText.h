// Device paths as text in the UEFI node notation, e.g. PciRoot(0x0)/Pci(0x1E,0x0).
#pragma once

#include "uefi/Uefi.h"

// Pool texts the caller frees with FreePool; NULL for a NULL path or without pool memory.
// The whole-path text stays below 960 bytes (pieces that would reach it are left out);
// an end-only path gives "". Nodes without a text form, or shorter than the fixed fields
// of their kind, print "?"; the walk stops at a node shorter than its 4-byte header.
CHAR16 *DevicePathText(const EFI_DEVICE_PATH_PROTOCOL *DevicePath);
// The first node alone, at its own length; "?" for an end node.
CHAR16 *DevicePathFirstNodeText(const EFI_DEVICE_PATH_PROTOCOL *DevicePath);
// Whether Text, without regard to case, is the path's text: in this library's notation,
// or with the ACPI nodes in the UEFI standard text form that firmware writes (PcieRoot,
// AcpiEx and AcpiExp as the standard gives them, with or without the PciRoot and
// PcieRoot shortcuts for expanded root-bridge nodes). FALSE without pool memory.
BOOLEAN DevicePathTextMatches(const EFI_DEVICE_PATH_PROTOCOL *DevicePath, const CHAR16 *Text);
