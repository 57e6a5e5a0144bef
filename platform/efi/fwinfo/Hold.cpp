// The field tool takes hold of a controller for one command and leaves it as it found it,
// or stopped by a soft reset with its buffers freed.
#include "efiutil/EfiDriverLib.h"
#include "pci/PciSupportLib.h"
#include "platform/efi/fwinfo/FwInfoInternal.h"

EFI_STATUS OpenRegisterWindow(const FWINFO_CONTROLLER *Controller, BOOLEAN BusMaster, REGISTER_WINDOW *Window) {
  Window->Where = *Controller;
  Window->OhciBase = nullptr;
  Window->Command = 0;
  Window->Changed = FALSE;
  const UINT32 S = Controller->Segment, B = Controller->Bus, D = Controller->Device, F = Controller->Function;
  EFI_STATUS Status = GetOhciRegisterBase(S, B, D, F, &Window->OhciBase);
  if (EFI_ERROR(Status)) return Status;
  if (!PciRootBridgeDecodesMemory(S, B, (UINT64)(UINTN)Window->OhciBase, OHCI_REGISTER_BLOCK_SIZE))
    return EFI_DEVICE_ERROR;
  Status = PciConfigRead16(S, B, D, F, PCI_COMMAND_OFFSET, &Window->Command);
  if (EFI_ERROR(Status)) return Status;
  const UINT16 Wanted = (UINT16)(EFI_PCI_COMMAND_MEMORY_SPACE | (BusMaster ? EFI_PCI_COMMAND_BUS_MASTER : 0));
  if ((Window->Command & Wanted) != Wanted) {
    UINT16 Command = (UINT16)(Window->Command | Wanted);
    Status = PciConfigWrite16(S, B, D, F, PCI_COMMAND_OFFSET, &Command);
    Window->Changed = TRUE;  // a failed write may have reached the register all the same
    if (EFI_ERROR(Status)) {
      CloseRegisterWindow(Window);
      return Status;
    }
  }
  if (OhciReadBusId(Window->OhciBase) != OHCI_BUS_ID_1394) {
    CloseRegisterWindow(Window);
    return EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}

EFI_STATUS CloseRegisterWindow(REGISTER_WINDOW *Window) {
  if (!Window->Changed) return EFI_SUCCESS;
  const FWINFO_CONTROLLER &W = Window->Where;
  EFI_STATUS Status = PciConfigWrite16(W.Segment, W.Bus, W.Device, W.Function, PCI_COMMAND_OFFSET, &Window->Command);
  if (!EFI_ERROR(Status)) Window->Changed = FALSE;
  return Status;
}

EFI_STATUS HoldController(const FWINFO_CONTROLLER *Controller, HOLD_KIND Kind, HELD_CONTROLLER *Held) {
  Held->Hc = nullptr;
  EFI_STATUS Status = OpenRegisterWindow(Controller, Kind != HOLD_REGISTERS, &Held->Window);
  if (EFI_ERROR(Status)) {
    OutMessage("fwinfo: controller %d (S%02x:B%02x:D%02x:F%02x): its registers cannot be reached (%r)\r\n",
               Controller->Index, Controller->Segment, Controller->Bus, Controller->Device, Controller->Function,
               Status);
    return Status;
  }
  const UINT32 S = Controller->Segment, B = Controller->Bus, D = Controller->Device, F = Controller->Function;
  Status = Kind == HOLD_ASYNC     ? OpenOhciAsyncReads(S, B, D, F, &Held->Hc)
           : Kind == HOLD_SELF_ID ? OpenOhciSelfIdReceive(S, B, D, F, &Held->Hc)
                                  : OpenOhciRegisterAccess(S, B, D, F, &Held->Hc);
  if (EFI_ERROR(Status)) {
    OutMessage("fwinfo: controller %d (S%02x:B%02x:D%02x:F%02x) cannot be opened (%r)\r\n", Controller->Index, S, B,
               D, F, Status);
    // A controller that could not be stopped keeps its buffers; with bus mastering off
    // again (as found) it cannot write to them.
    CloseRegisterWindow(&Held->Window);
    Held->Hc = nullptr;
  }
  return Status;
}

EFI_STATUS ReleaseController(HELD_CONTROLLER *Held) {
  EFI_STATUS Status = EFI_SUCCESS;
  if (Held->Hc != nullptr) {
    Status = Close1394HostController(Held->Hc);
    if (EFI_ERROR(Status)) {
      OutMessage("fwinfo: controller %d did not stop (%r): its buffers stay allocated\r\n", Held->Window.Where.Index,
                 Status);
    }
    Held->Hc = nullptr;
  }
  const EFI_STATUS Restored = CloseRegisterWindow(&Held->Window);
  if (EFI_ERROR(Restored))
    OutMessage("fwinfo: controller %d: its PCI Command register could not be put back (%r)\r\n",
               Held->Window.Where.Index, Restored);
  return EFI_ERROR(Status) ? Status : Restored;
}
