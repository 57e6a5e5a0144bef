// PCI support: the root-bridge table, configuration space access by segment, bus,
// device, function and register offset, the enumeration of PCI functions, the BAR
// check and DMA-capable buffers below 4 GB. No PCI bus driver is relied on: every
// access goes through the firmware's EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL instances.
#pragma once

#include "uefi/Pci.h"
#include "uefi/Uefi.h"

// ---- Root-bridge table ---------------------------------------------------------

// Builds the module-wide root-bridge table from every EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL
// handle and the ACPI resource descriptors of each bridge. Starts from an empty table.
// EFI_SUCCESS; the status of LocateHandleBuffer when no handle carries the protocol;
// EFI_PROTOCOL_ERROR for a search that gives zero handles; the status of a failing
// allocation, HandleProtocol or Configuration (the table is then released).
EFI_STATUS InitializeEfiPciSupportLib();

// Frees the root-bridge table and everything it owns. Safe at any time, also twice.
VOID ReleaseEfiPciSupportLib();

// Whether the root bridge that decodes Segment and Bus forwards memory accesses to all of
// the host addresses [Base, Base + Size) (as the processor uses them, and as the table
// keeps the ranges): TRUE when one of its memory ranges holds it, or when it reports no
// memory ranges at all (nothing to go by); FALSE when no root bridge decodes the bus.
BOOLEAN PciRootBridgeDecodesMemory(UINT32 Segment, UINT32 Bus, UINT64 Base, UINT64 Size);

// Whether the root bridge that decodes Segment and Bus forwards memory accesses to all of
// the bus addresses [Base, Base + Size) (what a BAR holds), and where the processor reaches
// them: TRUE with *HostAddress = Base plus the translation offset when one of its memory
// ranges ([minimum, maximum] of the descriptor) holds them all; TRUE with *HostAddress =
// Base when it reports no memory ranges at all (nothing to go by); FALSE when none holds
// them, when no root bridge decodes the bus, or when its descriptors cannot be read again.
BOOLEAN PciRootBridgeMemoryToHost(UINT32 Segment, UINT32 Bus, UINT64 Base, UINT64 Size, UINT64 *HostAddress);

// ---- Configuration space access ------------------------------------------------
// Each names a function by Segment, Bus (0-255), Device (0-31), Function (0-7) and a
// register Offset (0-0xFFF) and performs one access through the root bridge that
// decodes that segment and bus (64-bit forms: two 32-bit accesses, low dword first).
// Reads store the value read in *Value; writes write *Value.
// EFI_SUCCESS; EFI_NOT_FOUND for a segment above the highest known one or a bus that
// no root bridge decodes (also with an empty table); EFI_INVALID_PARAMETER for a NULL
// Value, a location out of range or an offset not aligned to the access width (before
// any access); otherwise the bridge's own status, unchanged.

EFI_STATUS PciConfigRead8(UINT32 Segment, UINT32 Bus, UINT32 Device, UINT32 Function, UINT32 Offset, UINT8 *Value);
EFI_STATUS PciConfigRead16(UINT32 Segment, UINT32 Bus, UINT32 Device, UINT32 Function, UINT32 Offset,
                           UINT16 *Value);
EFI_STATUS PciConfigWrite16(UINT32 Segment, UINT32 Bus, UINT32 Device, UINT32 Function, UINT32 Offset,
                            UINT16 *Value);
EFI_STATUS PciConfigRead32(UINT32 Segment, UINT32 Bus, UINT32 Device, UINT32 Function, UINT32 Offset,
                           UINT32 *Value);
EFI_STATUS PciConfigWrite32(UINT32 Segment, UINT32 Bus, UINT32 Device, UINT32 Function, UINT32 Offset,
                            UINT32 *Value);
// *Value is written only when both dword reads succeed.
EFI_STATUS PciConfigRead64(UINT32 Segment, UINT32 Bus, UINT32 Device, UINT32 Function, UINT32 Offset,
                           UINT64 *Value);
// The high dword is written only when the low dword's write succeeded.
EFI_STATUS PciConfigWrite64(UINT32 Segment, UINT32 Bus, UINT32 Device, UINT32 Function, UINT32 Offset,
                            UINT64 *Value);

// ---- Enumeration ---------------------------------------------------------------

// One match rule: Width bytes (1, 2, 4 or 8) read at configuration Offset, zero-extended,
// must equal Value. A match list is an array of rule pointers ended by NULL.
struct PCI_CONFIG_MATCH {
  UINT32 Offset;
  UINT32 Width;
  UINT64 Value;
};
static_assert(sizeof(PCI_CONFIG_MATCH) == 16);

// The cursor value that places an enumeration before the first function.
inline constexpr UINT32 PCI_ENUMERATION_START = 0xFFFFFFFF;

// Moves the cursor (*Segment, *Bus, *Device, *Function) to the next present function,
// in the order segment, bus, device, function, whose configuration registers satisfy
// MatchList: every rule (MatchAny FALSE) or one rule (MatchAny TRUE), the outcome
// negated when Invert is TRUE. A NULL or empty list matches every present function.
// A cursor of all 0xFFFFFFFF starts before the first function; any other cursor must
// name a function that matches. EFI_SUCCESS with the cursor moved; EFI_NOT_FOUND when
// no further function matches (cursor unchanged); EFI_INVALID_PARAMETER for a NULL
// pointer, a cursor that names no matching function or a rule width other than
// 1, 2, 4 and 8; a configuration access error, unchanged.
EFI_STATUS EnumeratePCISubsystem(UINT32 *Segment, UINT32 *Bus, UINT32 *Device, UINT32 *Function,
                                 const PCI_CONFIG_MATCH *const *MatchList, BOOLEAN MatchAny, BOOLEAN Invert);

// ---- BAR check -----------------------------------------------------------------

// What a BAR's value encodes, decoded here for every user. Bar is the dword at the BAR's
// offset; Value that dword, or for a 64-bit memory BAR both dwords (the upper one in 63:32).
inline BOOLEAN PciBarIsIo(UINT32 Bar) { return (Bar & PCI_BAR_IO_SPACE) != 0; }
// A 64-bit memory BAR, which takes two dwords.
inline BOOLEAN PciBarIs64Bit(UINT32 Bar) { return (Bar & PCI_BAR_KIND_MASK) == PCI_BAR_MEM64_LOW_BITS; }
// The base address without the BAR's encoding bits.
inline UINT64 PciBarBaseAddress(UINT64 Value) {
  return PciBarIsIo((UINT32)Value) ? Value & ~(UINT64)PCI_BAR_IO_ENCODING_MASK
                                   : Value & ~(UINT64)PCI_BAR_MEM_ENCODING_MASK;
}

// Decodes the base address register at BarOffset (0x10 to 0x24, the start of a BAR in
// the function's current layout: never the upper dword of a 64-bit BAR) and sizes its
// window by the all-ones probe, with memory decoding switched off during the probe and
// the register and the Command register restored afterwards. When the register itself
// cannot be restored, the Command register keeps memory decoding off (the BAR may hold
// the probe value).
// *IsMemory, *Is64Bit, *BaseAddress and *Size are always set on success; *Prefetchable
// only for a memory BAR. EFI_SUCCESS; EFI_INVALID_PARAMETER for a NULL out pointer or a
// BarOffset that starts no BAR; a configuration access error, unchanged.
EFI_STATUS CheckGetPCIDeviceBAR(UINT32 Segment, UINT32 Bus, UINT32 Device, UINT32 Function, UINT32 BarOffset,
                                BOOLEAN *IsMemory, BOOLEAN *Is64Bit, BOOLEAN *Prefetchable, UINT64 *BaseAddress,
                                UINT64 *Size);

// ---- Device paths --------------------------------------------------------------

// The device path of the PCI function at a location: the one on its PCI I/O handle (not a
// copy: the caller must not free it), or NULL when the handles cannot be read or none is
// at that location.
EFI_DEVICE_PATH_PROTOCOL *PciFunctionDevicePath(UINT32 Segment, UINT32 Bus, UINT32 Device, UINT32 Function);

// ---- DMA-capable buffers -------------------------------------------------------

// A zero-filled block lying wholly below 4 GB, with *AlignedBuffer at the first multiple
// of Alignment inside it (Alignment need not be a power of two) and at least Size bytes
// following it in the block; *AlignedBuffer must not be freed, FreeAlignedBuffer frees
// the block through *RawBuffer. A 32-bit image takes the block from the pool
// (AllocateAlignedPoolBuffer); a 64-bit one, whose firmware may hand out pool above
// 4 GB, takes pages with a 4 GB ceiling (AllocateAlignedPageBuffer).
// EFI_SUCCESS; EFI_INVALID_PARAMETER for Size 0, Alignment 0, a NULL out pointer or a
// size that does not fit a UINTN; the firmware's status.
EFI_STATUS AllocateAlignedBuffer(UINTN Size, VOID **RawBuffer, UINTN Alignment, VOID **AlignedBuffer);
VOID FreeAlignedBuffer(VOID *RawBuffer);

// The pool form: Size + Alignment bytes of boot-services data pool, freed with FreePool;
// EFI_OUT_OF_RESOURCES for a block that reaches above 4 GB (logged, freed, *RawBuffer
// set to NULL).
EFI_STATUS AllocateAlignedPoolBuffer(UINTN Size, VOID **RawBuffer, UINTN Alignment, VOID **AlignedBuffer);
// The page form: boot-services data pages below 4 GB (AllocateMaxAddress 0xFFFFFFFF)
// that start with a header holding their number, then Size + Alignment bytes; freed
// with FreeAlignedPageBuffer.
EFI_STATUS AllocateAlignedPageBuffer(UINTN Size, VOID **RawBuffer, UINTN Alignment, VOID **AlignedBuffer);
VOID FreeAlignedPageBuffer(VOID *RawBuffer);
