// The OHCI 1394 host controller layer: PHY register access through PhyControl, the
// controller's start, stop and register-only access, and the bus reset with its Self-ID
// validation. Each routine logs the failures it finds itself (LogPrint, debug log only),
// one line each; the two bring-up forms also log which of their steps failed, so a step
// that logs its own failure (TurnOnLPS, TurnOnLinkEnable, PhyBusReset) gives two lines:
// what went wrong, then the step of the bring-up it broke.
#pragma once

#include "uefi/Ohci.h"
#include "uefi/Uefi.h"

// An asynchronous transmit buffer: held so that the controller is a complete node; the
// module never sends from it.
struct OHCI_AT_BUFFER {
  VOID *RawBuffer;  // pool block (NULL: never allocated)
  VOID *Buffer;     // 16-byte aligned, inside RawBuffer
  UINT32 Size;      // bytes
};

// An asynchronous receive context: a program of INPUT_MORE descriptors over one data buffer.
struct OHCI_AR_CONTEXT {
  VOID *DescriptorRawBuffer;     // pool block (NULL: never allocated)
  OHCI_DESCRIPTOR *Descriptors;  // 16-byte aligned, DescriptorCount descriptors
  UINT32 DescriptorCount;
  UINT16 BufferSize;  // bytes per descriptor, a multiple of 4
  VOID *DataRawBuffer;  // pool block (NULL: never allocated)
  VOID *Data;           // 4-byte aligned, DataSize bytes
  UINT32 DataSize;
};

// One controller while a sub-test uses it. Created zero-filled by an open operation and
// destroyed by Close1394HostController; it owns every buffer it points to.
struct OHCI_HOST_CONTROLLER {
  VOID *OhciBase;              // the OHCI register block; never changed once opened
  UINT32 PriReqMask;           // implemented pri_req bits of FairnessControl
  UINT32 IsoXmitContextMask;   // one bit per isochronous transmit context
  UINT32 IsoRecvContextMask;   // one bit per isochronous receive context
  VOID *SelfIdRawBuffer;       // pool block holding the Self-ID buffer
  VOID *SelfIdBuffer;          // 2048 bytes, 2048-aligned
  OHCI_AT_BUFFER AtRequest;
  OHCI_AT_BUFFER AtResponse;
  OHCI_AR_CONTEXT ArRequest;
  OHCI_AR_CONTEXT ArResponse;
  UINT32 Quirks;               // OHCI_QUIRK bits of the function's IDs (ohci/OhciQuirks.h)
};

// ---- Identification ----

// Moves the cursor (*Segment, *Bus, *Device, *Function) to the next PCI function that is
// an OHCI 1394 controller (class 0x0C, sub-class 0x00, interface 0x10) and function 0 of
// its device: the controllers as the module numbers them (ListDevices, -Index). A cursor
// of all 0xFFFFFFFF starts before the first. Statuses of EnumeratePCISubsystem.
EFI_STATUS OhciNextAdapter(UINT32 *Segment, UINT32 *Bus, UINT32 *Device, UINT32 *Function);

// Reads the memory BAR at configuration offset 0x10 (and 0x14 for a 64-bit BAR) of the
// function into *OhciBase. EFI_SUCCESS; EFI_UNSUPPORTED (I/O BAR, or an address this
// target cannot reach); configuration access errors.
EFI_STATUS GetOhciRegisterBase(UINT32 Segment, UINT32 Bus, UINT32 Device, UINT32 Function, VOID **OhciBase);

// What the registers that answer without link power tell of a controller.
struct OHCI_IDENTITY {
  UINT32 Version;     // Version: version 23:16, revision 7:0, GUID_ROM 24
  UINT32 BusId;       // BusID: OHCI_BUS_ID_1394 for a 1394 controller
  UINT32 BusOptions;  // BusOptions: max_rec 15:12, Lnk_spd 2:0, ...
  UINT32 GuidHi;
  UINT32 GuidLo;
  UINT32 VendorId;    // VendorID
  UINT32 HcControl;   // HCControl: LPS, linkEnable, ...
};

// Reads the identity registers of the block at OhciBase, one 32-bit read each; nothing is
// written, and the block need not be opened.
VOID OhciReadIdentity(VOID *OhciBase, OHCI_IDENTITY *Identity);

// One 32-bit read of the BusID register of the block at OhciBase: OHCI_BUS_ID_1394 ("1394")
// for a 1394 controller. The block need not be opened; nothing else is touched.
UINT32 OhciReadBusId(VOID *OhciBase);

// ---- PHY registers and link power ----

// Reads PHY register RegAddr (1..15) through PhyControl into *prdData.
// EFI_SUCCESS; EFI_INVALID_PARAMETER (NULL base, RegAddr out of range, NULL prdData; logged);
// EFI_TIMEOUT (interface busy, or no rdDone within 100 x 10 us); EFI_DEVICE_ERROR (the
// answer names another register; *prdData unchanged).
EFI_STATUS PhyRegRead(VOID *OhciBase, UINT32 RegAddr, UINT8 *prdData);

// Reads PHY register 0 (Physical_ID, R, PS), which PhyRegRead does not take, into *prdData.
// EFI_SUCCESS; EFI_INVALID_PARAMETER (NULL argument); the other statuses of PhyRegRead.
EFI_STATUS PhyRegReadPhysicalId(VOID *OhciBase, UINT8 *prdData);

// Writes Data to PHY register RegAddr (1..15) through PhyControl.
// EFI_SUCCESS; EFI_INVALID_PARAMETER (logged); EFI_TIMEOUT (busy, or wrReg not cleared).
EFI_STATUS PhyRegWrite(VOID *OhciBase, UINT32 RegAddr, UINT8 Data);

// Reads PHY register RegAddr, ORs in Bits and writes it back; a failed read writes nothing.
// Statuses of PhyRegRead and PhyRegWrite.
EFI_STATUS PhyRegSetBits(VOID *OhciBase, UINT32 RegAddr, UINT8 Bits);

// PhyRegRead / PhyRegWrite on an opened controller's register block.
EFI_STATUS HcPhyRegRead(OHCI_HOST_CONTROLLER *Hc, UINT32 RegAddr, UINT8 *prdData);
EFI_STATUS HcPhyRegWrite(OHCI_HOST_CONTROLLER *Hc, UINT32 RegAddr, UINT8 Data);

// Sets LPS and postedWriteEnable and waits up to 3 x 50 ms for LPS.
// EFI_SUCCESS; EFI_TIMEOUT (logged).
EFI_STATUS TurnOnLPS(VOID *OhciBase);

// Sets linkEnable and waits up to 3 x 50 ms for it. EFI_SUCCESS; EFI_TIMEOUT (logged).
EFI_STATUS TurnOnLinkEnable(VOID *OhciBase);

// ---- Controller start, stop and register access ----

// Opens the OHCI controller at the PCI location and starts it completely: buffers, soft
// reset, version check, link power, interrupts masked, PHY set up, link enabled, a bus
// reset with valid Self-ID packets, AR contexts running. On success *Hc receives the
// record. EFI_INVALID_PARAMETER (Bus > 255, Device > 31, Function > 7, Hc NULL);
// EFI_UNSUPPORTED (I/O BAR, unsupported OHCI version); the status of any failing step.
// A failed open leaves nothing allocated.
EFI_STATUS OpenAndStart1394HostController(UINT32 Segment, UINT32 Bus, UINT32 Device, UINT32 Function,
                                          OHCI_HOST_CONTROLLER **Hc);

// Opens the controller far enough that every OHCI and PHY register is accessible: soft
// reset and link power, no buffers, link off. Statuses as OpenAndStart1394HostController.
EFI_STATUS OpenOhciRegisterAccess(UINT32 Segment, UINT32 Bus, UINT32 Device, UINT32 Function,
                                  OHCI_HOST_CONTROLLER **Hc);

// Soft-resets the controller, then frees its buffers and the record. EFI_SUCCESS;
// EFI_INVALID_PARAMETER (Hc or its OhciBase NULL); the soft reset's status (as a rule
// EFI_TIMEOUT), in which case nothing is released and the record stays valid.
EFI_STATUS Close1394HostController(OHCI_HOST_CONTROLLER *Hc);

// Opens the controller only as far as receiving Self-ID packets needs: the Self-ID
// buffer, soft reset, link power, every interrupt masked and cleared, rcvSelfID, link
// enabled. No PHY register is written, no bus reset is started and no DMA context runs.
// Statuses as OpenAndStart1394HostController; close with Close1394HostController.
EFI_STATUS OpenOhciSelfIdReceive(UINT32 Segment, UINT32 Bus, UINT32 Device, UINT32 Function,
                                 OHCI_HOST_CONTROLLER **Hc);

// OpenOhciSelfIdReceive and what asynchronous reads need besides: the AT request buffer
// for the request programs, the AR response context running over its buffer, ATRetries
// set, data byte-swapped. No request is sent and no request is received (the AR request
// context stays stopped). Statuses as OpenAndStart1394HostController.
EFI_STATUS OpenOhciAsyncReads(UINT32 Segment, UINT32 Bus, UINT32 Device, UINT32 Function,
                              OHCI_HOST_CONTROLLER **Hc);

// The two bring-up forms, on a record whose OhciBase is set. On failure they log the
// step, release the record's buffers (after stopping the controller when it could still
// write into them) and return the step's status.
EFI_STATUS Start1394HostController(OHCI_HOST_CONTROLLER *Hc);
EFI_STATUS EnableAccessToAllOhciRegisters(OHCI_HOST_CONTROLLER *Hc);

// ---- Bus reset and Self-ID ----

// Starts a bus reset from the local PHY (IBR) and waits for a consistent Self-ID set,
// up to 5 attempts. EFI_SUCCESS; the IBR write's status; EFI_NOT_READY (no Self-ID
// packet received); the status of ValidateSelfIDPktArray; EFI_TIMEOUT (no consistent
// set in 5 attempts). Every failure is logged.
EFI_STATUS PhyBusReset(VOID *OhciBase);

// The kinds of bus reset the local PHY can start.
enum OHCI_BUS_RESET_KIND : UINT32 {
  OHCI_BUS_RESET_LONG,   // IBR (register 1): the reset of IEEE 1394-1995
  OHCI_BUS_RESET_SHORT,  // ISBR (register 5): the arbitrated short reset of IEEE 1394a
};

// PhyBusReset with the kind of reset asked for. The short form sets ISBR without
// acknowledging the event bits of register 5 (Pwr_fail, Timeout, Port_event), which it
// writes as 0. Statuses as PhyBusReset.
EFI_STATUS PhyBusResetOfKind(VOID *OhciBase, OHCI_BUS_RESET_KIND Kind);

// The Self-ID buffer of an opened controller as its registers give it: *Quadlets the
// whole buffer (header quadlet first), *ByteCount the bytes written (header included),
// *Generation selfIDGeneration and *Error selfIDError of SelfIDCount. EFI_SUCCESS;
// EFI_INVALID_PARAMETER (a NULL argument, or a controller without a Self-ID buffer).
EFI_STATUS GetSelfIdBuffer(OHCI_HOST_CONTROLLER *Hc, const UINT32 **Quadlets, UINT32 *ByteCount, UINT32 *Generation,
                           BOOLEAN *Error);

// The NodeID register of an opened controller.
UINT32 OhciReadNodeId(OHCI_HOST_CONTROLLER *Hc);

// Judges the Self-ID buffer the controller's registers point at. *Valid is TRUE for a
// consistent set. EFI_SUCCESS (also for an inconsistent set, which is logged);
// EFI_INVALID_PARAMETER (NULL argument); EFI_NOT_READY (fewer than 4 bytes; logged).
EFI_STATUS ValidateSelfIDPktArray(VOID *OhciBase, BOOLEAN *Valid);

// The phy_ID of the last whole packet pair in the Self-ID buffer: after a successful bus
// reset the root's, i.e. the number of nodes minus 1. 0xFFFFFFFF when there is none or
// Hc (or its OhciBase) is NULL.
UINT32 GetLastSelfIdPhyId(OHCI_HOST_CONTROLLER *Hc);

inline constexpr UINT32 OHCI_NO_PHY_ID = 0xFFFFFFFFu;

// ---- Asynchronous quadlet reads ----

// What a run of reads on a controller opened with OpenOhciAsyncReads keeps between reads.
// Zero-filled before the first read; valid until the controller is closed.
struct OHCI_ASYNC_READER {
  OHCI_HOST_CONTROLLER *Hc;
  UINT32 ArOffset;  // bytes of the AR response buffer already looked at
  UINT32 TLabel;    // transaction label of the next request (6 bits)
};

// Reads the quadlet at the 48-bit address Offset of node PhyId on the local bus: a read
// quadlet request through the AT request context at Speed (0 S100, 1 S200, 2 S400), then
// the response with its transaction label from the AR response context. A busy
// acknowledge is retried. EFI_SUCCESS with *Value; EFI_INVALID_PARAMETER (NULL argument,
// PhyId above 62, a controller not opened for reads); EFI_NO_RESPONSE (no acknowledge, or
// no response within 100 ms); EFI_DEVICE_ERROR (an acknowledge or response code other
// than success, which *Code receives: 0x10 | ack, or rcode); EFI_TIMEOUT (the AT context
// does not finish).
EFI_STATUS OhciReadQuadlet(OHCI_ASYNC_READER *Reader, UINT32 PhyId, UINT64 Offset, UINT32 Speed, UINT32 *Value,
                           UINT32 *Code);
