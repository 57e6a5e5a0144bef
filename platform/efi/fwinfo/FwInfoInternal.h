// Inside the field tool: how a command takes hold of a controller and lets it go again.
#pragma once

#include "ohci/Ohci.h"
#include "platform/efi/fwinfo/FwInfo.h"

// A controller's register block made reachable for the time of a look: memory decoding,
// and bus mastering when asked, switched on in the Command register if they were off.
struct REGISTER_WINDOW {
  FWINFO_CONTROLLER Where;
  VOID *OhciBase;
  UINT16 Command;   // the Command register as found
  BOOLEAN Changed;  // it was written and must be put back
};

// Finds the register block at BAR 0, checks that its root bridge forwards it and that it
// answers as a 1394 block (BusID), and switches decoding on. EFI_SUCCESS; EFI_UNSUPPORTED
// (I/O BAR, out of reach); EFI_DEVICE_ERROR (not forwarded, or BusID not "1394"; the
// Command register is then as found); configuration access errors.
EFI_STATUS OpenRegisterWindow(const FWINFO_CONTROLLER *Controller, BOOLEAN BusMaster, REGISTER_WINDOW *Window);
// Puts the Command register back as found. EFI_SUCCESS or the write's status.
EFI_STATUS CloseRegisterWindow(REGISTER_WINDOW *Window);

// How a command opens a controller.
enum HOLD_KIND {
  HOLD_REGISTERS,  // OpenOhciRegisterAccess: soft reset and link power; the PHY registers reachable
  HOLD_SELF_ID,    // OpenOhciSelfIdReceive: the link on and receiving Self-ID packets
  HOLD_ASYNC,      // OpenOhciAsyncReads: as HOLD_SELF_ID, and asynchronous reads
};

struct HELD_CONTROLLER {
  REGISTER_WINDOW Window;
  OHCI_HOST_CONTROLLER *Hc;
};

// Opens the controller (a line on the output says why when that fails; the Command
// register is then as found). EFI_SUCCESS or the failing step's status.
EFI_STATUS HoldController(const FWINFO_CONTROLLER *Controller, HOLD_KIND Kind, HELD_CONTROLLER *Held);
// Stops the controller by a soft reset, frees its buffers and puts the Command register
// back. A controller that will not stop keeps its buffers (it may still write to them),
// and the failure is said on the output. EFI_SUCCESS or the failing step's status.
EFI_STATUS ReleaseController(HELD_CONTROLLER *Held);

// Who a remote node is, as its configuration ROM says.
struct NODE_IDENTITY {
  UINT32 PhyId;
  EFI_STATUS Status;  // of the first read that failed (EFI_VOLUME_CORRUPTED: not a ROM this reads)
  UINT32 Code;        // its acknowledge (0x10 | ack) or response code
  UINT32 GuidHi, GuidLo;
  UINT32 VendorId, ModelId;
  CHAR16 VendorName[48];
  CHAR16 ModelName[48];
  CHAR16 Units[96];  // "SPECIFIER:VERSION" of each unit directory
};

// Reads the node's configuration ROM on a controller opened with HOLD_ASYNC after a bus reset.
VOID ReadNodeIdentity(OHCI_ASYNC_READER *Reader, UINT32 PhyId, NODE_IDENTITY *Node);
