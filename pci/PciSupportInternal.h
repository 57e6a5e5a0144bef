// The PCI support layer's own state and building blocks, shared by its sources and its
// unit tests. Other layers use pci/PciSupportLib.h.
#pragma once

#include "pci/PciSupportLib.h"

// One root bridge: its interface and the ranges its ACPI QWORD descriptors give, each
// range as (minimum + translation offset, maximum + translation offset), in descriptor
// order. The arrays are pool blocks owned by the record; a count of 0 leaves its
// arrays NULL.
struct PCI_ROOT_BRIDGE_INFO {
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *RootBridgeIo;
  UINT64 *BusBase;
  UINT64 *BusLimit;
  UINT32 BusRangeCount;
  UINT64 *IoBase;
  UINT64 *IoLimit;
  UINT32 IoRangeCount;
  UINT64 *MemBase;
  UINT64 *MemLimit;
  UINT32 MemRangeCount;
};

// Module-wide root-bridge table: one slot per root-bridge handle, RootBridgeCount of them
// filled; HighestSegment is 0xFFFFFFFF while no bridge is known.
extern PCI_ROOT_BRIDGE_INFO *RootBridgeTable;
extern UINT32 RootBridgeCount;
extern UINT32 HighestSegment;

inline constexpr UINT32 PCI_NO_SEGMENT = 0xFFFFFFFF;

// ACPI resource descriptor layout as walked here.
inline constexpr UINT16 ACPI_QWORD_DESCRIPTOR_LENGTH = 0x2B;  // length field of a QWORD descriptor
inline constexpr UINTN ACPI_QWORD_DESCRIPTOR_SIZE = 46;
inline constexpr UINT8 ACPI_LARGE_ITEM_FLAG = 0x80;
inline constexpr UINT8 ACPI_SMALL_ITEM_LENGTH_MASK = 0x07;

// Fills one fresh table entry from the bridge's ACPI resource descriptors.
// EFI_SUCCESS; EFI_INVALID_PARAMETER for NULL arguments or an entry that is not fresh;
// the status of Configuration or of a failing allocation (no array is left allocated).
EFI_STATUS ParseRootBridgeResources(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *RootBridgeIo, PCI_ROOT_BRIDGE_INFO *Info);

// The interface of the first table entry of Segment whose bus ranges hold Bus, or NULL.
EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *GetPciRootBridgeIo(UINT32 Segment, UINT32 Bus);

// One configuration access of one item of Width through the bridge decoding Segment and
// Bus; Read selects Pci.Read or Pci.Write. Statuses as the public accessors give them.
EFI_STATUS PciConfigAccess(UINT32 Segment, UINT32 Bus, UINT32 Device, UINT32 Function, UINT32 Offset, BOOLEAN Read,
                           EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width, VOID *Buffer);

// Applies MatchList (with MatchAny and Invert) to the function at a location and stores
// the outcome in *Result. An absent function (Vendor or Device ID 0x0000 or 0xFFFF) is
// FALSE and costs one read per absent Vendor ID; an empty list is TRUE.
// EFI_SUCCESS; EFI_INVALID_PARAMETER for a NULL Result or a rule width other than
// 1, 2, 4 and 8; a configuration access error, unchanged.
EFI_STATUS PciFunctionMatches(const PCI_CONFIG_MATCH *const *MatchList, UINT32 Segment, UINT32 Bus, UINT32 Device,
                              UINT32 Function, BOOLEAN MatchAny, BOOLEAN Invert, BOOLEAN *Result);
