// Inside the OHCI layer: the register accessors, the one bounded poll that every wait of
// the layer uses, and the steps of the controller start and stop.
#pragma once

#include "ohci/Ohci.h"
#include "ohci/OhciQuirks.h"
#include "uefi/Mmio.h"

// One 32-bit access to the register at Offset of the block at OhciBase.
inline UINT32 OhciRegRead(VOID *OhciBase, UINT32 Offset) { return MmioRead32((UINTN)OhciBase + Offset); }
inline VOID OhciRegWrite(VOID *OhciBase, UINT32 Offset, UINT32 Value) {
  MmioWrite32((UINTN)OhciBase + Offset, Value);
}

// What a poll waits for: every bit of Mask set, or every bit of Mask clear.
enum OHCI_WAIT_FOR : UINT32 { OHCI_WAIT_BITS_SET, OHCI_WAIT_BITS_CLEAR };
// Whether the register is looked at once before the first stall.
enum OHCI_WAIT_ORDER : UINT32 { OHCI_STALL_FIRST, OHCI_LOOK_FIRST };

// Polls the register at Offset until the bits of Mask are set (or clear): up to Count
// times, stall StepUs microseconds and read it; with OHCI_LOOK_FIRST it is also read once
// before the first stall. The last value read goes to *LastValue when that is not NULL.
// EFI_SUCCESS when the condition was seen; EFI_TIMEOUT after the Count-th stall without it.
EFI_STATUS OhciWaitForBits(VOID *OhciBase, UINT32 Offset, UINT32 Mask, OHCI_WAIT_FOR WaitFor, UINT32 Count,
                           UINT32 StepUs, OHCI_WAIT_ORDER Order, UINT32 *LastValue);

// The address the controller is given for a buffer of this layer: every DMA buffer lies
// below 4 GB (AllocateAlignedBuffer).
inline UINT32 OhciDmaAddress(const VOID *Buffer) { return (UINT32)(UINTN)Buffer; }

// The frame of the open operations, with the quirk table to use: a zero-filled
// record, the register base, the quirks of the function's vendor and device ID, then
// BringUp. On failure nothing but what BringUp could not release stays allocated.
// Statuses as OpenAndStart1394HostController, and configuration access errors.
EFI_STATUS OpenHostController(UINT32 Segment, UINT32 Bus, UINT32 Device, UINT32 Function, OHCI_HOST_CONTROLLER **Hc,
                              EFI_STATUS (*BringUp)(OHCI_HOST_CONTROLLER *), const OHCI_QUIRK_ENTRY *Quirks);

// Sets softReset and waits up to 100 x 10 us for it to clear.
// EFI_SUCCESS; EFI_INVALID_PARAMETER (NULL base); EFI_TIMEOUT.
EFI_STATUS OhciSoftReset(VOID *OhciBase);

// Masks and clears every interrupt source and records the isochronous context masks.
VOID ClearOhciInterrupts(OHCI_HOST_CONTROLLER *Hc);

// Allocates a 16-byte aligned transmit buffer of Size bytes (rounded up to 16).
// EFI_SUCCESS; allocation errors.
EFI_STATUS AllocateAtBuffer(OHCI_AT_BUFFER *AtBuffer, UINT32 Size);

// Allocates the descriptor block and the data buffer of a receive context: DataSize bytes
// cut into BufferSize pieces (BufferSize rounded up to 4). What was allocated before a
// failure stays in the context for ReleaseOhciResources. EFI_SUCCESS; allocation errors.
EFI_STATUS AllocateArContext(OHCI_AR_CONTEXT *ArContext, UINT32 DataSize, UINT16 BufferSize);

// Fills the context's descriptors with an INPUT_MORE program over its data buffer.
VOID BuildArDescriptorProgram(OHCI_AR_CONTEXT *ArContext);

// Points the AR context whose registers start at ContextBase at Descriptors and sets run,
// unless it already runs.
VOID StartArContext(VOID *OhciBase, UINT32 ContextBase, OHCI_DESCRIPTOR *Descriptors);

// Frees every buffer the record holds and zeroes every field but OhciBase and Quirks.
// Touches no register: the controller must have been stopped before.
VOID ReleaseOhciResources(OHCI_HOST_CONTROLLER *Hc);

// Timing of the layer's waits.
inline constexpr UINT32 OHCI_PHY_POLL_COUNT = 100;
inline constexpr UINT32 OHCI_PHY_POLL_STEP_US = 10;
inline constexpr UINT32 OHCI_SOFT_RESET_POLL_COUNT = 100;
inline constexpr UINT32 OHCI_SOFT_RESET_POLL_STEP_US = 10;
inline constexpr UINT32 OHCI_LINK_POLL_COUNT = 3;
inline constexpr UINT32 OHCI_LINK_POLL_STEP_US = 50000;
inline constexpr UINT32 OHCI_SELF_ID_POLL_COUNT = 5;
inline constexpr UINT32 OHCI_SELF_ID_POLL_STEP_US = 50000;
inline constexpr UINT32 OHCI_BUS_RESET_SETTLE_US = 167;
inline constexpr UINT32 OHCI_BUS_RESET_ATTEMPTS = 5;
