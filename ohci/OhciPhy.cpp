// PHY register access through the OHCI PhyControl register, link power and link enable,
// and the bounded poll that every wait of the OHCI layer uses.
#include "diaglib/DiagOutput.h"
#include "efiutil/EfiDriverLib.h"
#include "ohci/OhciInternal.h"

EFI_STATUS OhciWaitForBits(VOID *OhciBase, UINT32 Offset, UINT32 Mask, OHCI_WAIT_FOR WaitFor, UINT32 Count,
                           UINT32 StepUs, OHCI_WAIT_ORDER Order, UINT32 *LastValue) {
  UINT32 Want = (WaitFor == OHCI_WAIT_BITS_SET) ? Mask : 0;
  UINT32 Value = 0;
  BOOLEAN Seen = FALSE;
  if (Order == OHCI_LOOK_FIRST) {
    Value = OhciRegRead(OhciBase, Offset);
    Seen = (Value & Mask) == Want;
  }
  for (UINT32 Stalls = 0; !Seen && Stalls < Count; ++Stalls) {
    gBS->Stall(StepUs);
    Value = OhciRegRead(OhciBase, Offset);
    Seen = (Value & Mask) == Want;
  }
  if (LastValue != NULL) *LastValue = Value;
  return Seen ? EFI_SUCCESS : EFI_TIMEOUT;
}

// A PHY register access may still be pending from an earlier operation (a timed-out one
// leaves PhyControl as it was); the PHY takes a new request only once both rdReg and
// wrReg have cleared.
static EFI_STATUS WaitForIdlePhyInterface(VOID *OhciBase) {
  return OhciWaitForBits(OhciBase, OHCI_PhyControl, OHCI_PhyControl_rdReg | OHCI_PhyControl_wrReg,
                         OHCI_WAIT_BITS_CLEAR, OHCI_PHY_POLL_COUNT, OHCI_PHY_POLL_STEP_US, OHCI_LOOK_FIRST, NULL);
}

static BOOLEAN IsPhyRegAddr(UINT32 RegAddr) { return RegAddr >= 1 && RegAddr <= 0xF; }

// One read through PhyControl of a register 0..15 the caller has checked.
static EFI_STATUS ReadPhyRegister(VOID *OhciBase, UINT32 RegAddr, UINT8 *prdData) {
  EFI_STATUS Status = WaitForIdlePhyInterface(OhciBase);
  if (EFI_ERROR(Status)) return Status;
  OhciRegWrite(OhciBase, OHCI_PhyControl, OHCI_PhyControl_rdReg | (RegAddr << OHCI_PhyControl_regAddrShift));
  // The PHY answers over the link-PHY interface; the controller sets rdDone with the
  // register's address and value once the answer has arrived.
  UINT32 Value;
  Status = OhciWaitForBits(OhciBase, OHCI_PhyControl, OHCI_PhyControl_rdDone, OHCI_WAIT_BITS_SET,
                           OHCI_PHY_POLL_COUNT, OHCI_PHY_POLL_STEP_US, OHCI_STALL_FIRST, &Value);
  if (EFI_ERROR(Status)) return Status;
  if (((Value & OHCI_PhyControl_rdAddrMask) >> OHCI_PhyControl_rdAddrShift) != RegAddr) return EFI_DEVICE_ERROR;
  *prdData = (UINT8)((Value & OHCI_PhyControl_rdDataMask) >> OHCI_PhyControl_rdDataShift);
  return EFI_SUCCESS;
}

EFI_STATUS PhyRegRead(VOID *OhciBase, UINT32 RegAddr, UINT8 *prdData) {
  if (OhciBase == NULL) {
    LogPrint("PhyRegRead(): OHCI Base Address Should NOT be 0.\r\n");
    return EFI_INVALID_PARAMETER;
  }
  if (!IsPhyRegAddr(RegAddr)) {
    LogPrint("PhyRegRead(): Physical Register Address of Firewrie Host Controller should be in (0, 0xF].\r\n");
    return EFI_INVALID_PARAMETER;
  }
  if (prdData == NULL) {
    LogPrint("PhyRegRead(): prdData Must Be Non-NULL.\r\n");
    return EFI_INVALID_PARAMETER;
  }
  return ReadPhyRegister(OhciBase, RegAddr, prdData);
}

EFI_STATUS PhyRegReadPhysicalId(VOID *OhciBase, UINT8 *prdData) {
  if (OhciBase == NULL || prdData == NULL) return EFI_INVALID_PARAMETER;
  return ReadPhyRegister(OhciBase, PHY_REG_PHYSICAL_ID, prdData);
}

EFI_STATUS PhyRegWrite(VOID *OhciBase, UINT32 RegAddr, UINT8 Data) {
  if (OhciBase == NULL) {
    LogPrint("PhyRegWrite(): OHCI Base Address Should NOT be 0.\r\n");
    return EFI_INVALID_PARAMETER;
  }
  if (!IsPhyRegAddr(RegAddr)) {
    LogPrint("PhyRegWrite(): Physical Register Address of Firewrie Host Controller should be in (0, 0xF].\r\n");
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status = WaitForIdlePhyInterface(OhciBase);
  if (EFI_ERROR(Status)) return Status;
  OhciRegWrite(OhciBase, OHCI_PhyControl,
               OHCI_PhyControl_wrReg | (RegAddr << OHCI_PhyControl_regAddrShift) | Data);
  // The controller clears wrReg once it has sent the write to the PHY.
  return OhciWaitForBits(OhciBase, OHCI_PhyControl, OHCI_PhyControl_wrReg, OHCI_WAIT_BITS_CLEAR,
                         OHCI_PHY_POLL_COUNT, OHCI_PHY_POLL_STEP_US, OHCI_STALL_FIRST, NULL);
}

EFI_STATUS PhyRegSetBits(VOID *OhciBase, UINT32 RegAddr, UINT8 Bits) {
  UINT8 Value;
  EFI_STATUS Status = PhyRegRead(OhciBase, RegAddr, &Value);
  if (EFI_ERROR(Status)) return Status;
  return PhyRegWrite(OhciBase, RegAddr, (UINT8)(Value | Bits));
}

EFI_STATUS HcPhyRegRead(OHCI_HOST_CONTROLLER *Hc, UINT32 RegAddr, UINT8 *prdData) {
  return PhyRegRead(Hc != NULL ? Hc->OhciBase : NULL, RegAddr, prdData);
}

EFI_STATUS HcPhyRegWrite(OHCI_HOST_CONTROLLER *Hc, UINT32 RegAddr, UINT8 Data) {
  return PhyRegWrite(Hc != NULL ? Hc->OhciBase : NULL, RegAddr, Data);
}

EFI_STATUS TurnOnLPS(VOID *OhciBase) {
  OhciRegWrite(OhciBase, OHCI_HCControlSet, OHCI_HCControl_LPS | OHCI_HCControl_postedWriteEnable);
  // The link-PHY interface comes up some time after LPS is raised; the bit reads back
  // set only once it is up.
  EFI_STATUS Status = OhciWaitForBits(OhciBase, OHCI_HCControlSet, OHCI_HCControl_LPS, OHCI_WAIT_BITS_SET,
                                      OHCI_LINK_POLL_COUNT, OHCI_LINK_POLL_STEP_US, OHCI_STALL_FIRST, NULL);
  if (EFI_ERROR(Status)) LogPrint("TurnOnLPS() EFI_TIMEOUT. (OhciBase == 0x%x)\r\n", (UINT32)(UINTN)OhciBase);
  return Status;
}

EFI_STATUS TurnOnLinkEnable(VOID *OhciBase) {
  OhciRegWrite(OhciBase, OHCI_HCControlSet, OHCI_HCControl_linkEnable);
  EFI_STATUS Status = OhciWaitForBits(OhciBase, OHCI_HCControlSet, OHCI_HCControl_linkEnable, OHCI_WAIT_BITS_SET,
                                      OHCI_LINK_POLL_COUNT, OHCI_LINK_POLL_STEP_US, OHCI_STALL_FIRST, NULL);
  if (EFI_ERROR(Status))
    LogPrint("TurnOnLinkEnable() EFI_TIMEOUT. (OhciBase == 0x%x)\r\n", (UINT32)(UINTN)OhciBase);
  return Status;
}
