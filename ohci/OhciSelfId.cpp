// Bus reset from the local PHY and the judgement of the Self-ID packets the controller
// received. The Self-ID buffer's address and fill level are read from the controller's
// registers each time, so that the judgement sees what the controller last wrote.
#include "diaglib/DiagOutput.h"
#include "efiutil/EfiDriverLib.h"
#include "ohci/OhciInternal.h"

namespace {

// Packet-pair view of the Self-ID buffer: quadlet 0 is the controller's header, then
// each packet quadlet is followed by its logical inverse.
struct SELF_ID_VIEW {
  const UINT32 *Quadlets;
  UINT32 ByteCount;  // valid bytes, header included
};

SELF_ID_VIEW ReadSelfIdView(VOID *OhciBase) {
  SELF_ID_VIEW View;
  View.Quadlets = (const UINT32 *)(UINTN)(OhciRegRead(OhciBase, OHCI_SelfIDBuffer) & OHCI_SelfIDBuffer_Mask);
  View.ByteCount = OhciRegRead(OhciBase, OHCI_SelfIDCount) & OHCI_SelfIDCount_selfIDSizeByteMask;
  return View;
}

BOOLEAN PairFits(const SELF_ID_VIEW &View, UINT32 Offset) { return Offset + SELF_ID_PAIR_SIZE <= View.ByteCount; }
UINT32 PacketAt(const SELF_ID_VIEW &View, UINT32 Offset) { return View.Quadlets[Offset / 4]; }
UINT32 PhyIdOf(UINT32 Packet) { return (Packet & SELF_ID_phy_IDMask) >> SELF_ID_phy_IDShift; }
BOOLEAN IsExtended(UINT32 Packet) { return (Packet & SELF_ID_extended) != 0; }

constexpr UINT32 NO_PHY_ID_SEEN = 63;


// Ports FirstPort..LastPort of one packet: TRUE when none is connected to a parent,
// otherwise the first such port's message is logged.
BOOLEAN RootPortsHaveNoParent(UINT32 Packet, UINT32 FirstPort, UINT32 LastPort) {
  for (UINT32 Port = FirstPort; Port <= LastPort; ++Port) {
    if (((Packet >> SelfIdPortShift(Port)) & 3) == SELF_ID_PORT_PARENT) {
      LogPrint("ValidateSelfIDPktArray(): Port %d of Root Node Does Not Connected to Child.\r\n", Port);
      return FALSE;
    }
  }
  return TRUE;
}

// Walks the pairs: inverses, phy_IDs counting up from 0, extended packets belonging to
// the node before them. On success *RootOffset is the byte offset of the root's packet #0.
BOOLEAN SelfIdSequenceIsConsistent(const SELF_ID_VIEW &View, UINT32 *RootOffset) {
  UINT32 PreviousPhyId = NO_PHY_ID_SEEN;
  BOOLEAN HaveRoot = FALSE;
  UINT32 RootPhyId = 0;
  for (UINT32 Offset = SELF_ID_FIRST_PAIR; PairFits(View, Offset); Offset += SELF_ID_PAIR_SIZE) {
    UINT32 Packet = PacketAt(View, Offset);
    UINT32 Inverse = PacketAt(View, Offset + 4);
    if (Inverse != (UINT32)~Packet) {
      LogPrint("ValidateSelfIDPktArray(): Logical Inverse Check Failed. (0x%08x, 0x%08x)\r\n", Packet, Inverse);
      return FALSE;
    }
    UINT32 PhyId = PhyIdOf(Packet);
    if (!IsExtended(Packet)) {
      UINT32 Expected = (PreviousPhyId == NO_PHY_ID_SEEN) ? 0 : PreviousPhyId + 1;
      if (PhyId != Expected) {
        LogPrint("ValidateSelfIDPktArray(): phy_ID Does Not Increase Monotonically. (pSelfIDPkt->phy_ID == %d)\r\n",
                 PhyId);
        return FALSE;
      }
      if (!HaveRoot || PhyId > RootPhyId) {
        HaveRoot = TRUE;
        RootPhyId = PhyId;
        *RootOffset = Offset;
      }
      PreviousPhyId = PhyId;
    } else if (PhyId != PreviousPhyId) {
      LogPrint("ValidateSelfIDPktArray(): phy_ID in Packet 1 Does Not Match Packet 0. (pSelfIDPkt->phy_ID == %d)\r\n",
               PhyId);
      return FALSE;
    }
  }
  if (!HaveRoot) {
    LogPrint("ValidateSelfIDPktArray(): No Root Node Found.\r\n");
    return FALSE;
  }
  return TRUE;
}

// The root has no parent: no port of its packet #0 or of the extended packets that
// directly follow it (within the data, same phy_ID) is connected to a parent.
BOOLEAN RootHasNoParent(const SELF_ID_VIEW &View, UINT32 RootOffset) {
  UINT32 Root = PacketAt(View, RootOffset);
  if (!RootPortsHaveNoParent(Root, 0, SELF_ID_PORTS_IN_PACKET0 - 1)) return FALSE;
  constexpr UINT32 FIRST_PORT[2] = {SELF_ID_PORTS_IN_PACKET0, SELF_ID_PORTS_IN_PACKET0 + SELF_ID_PORTS_IN_EXTENDED};
  constexpr UINT32 LAST_PORT[2] = {FIRST_PORT[1] - 1, SELF_ID_MAX_PORTS - 1};
  static_assert(FIRST_PORT[0] == 3 && LAST_PORT[0] == 10 && FIRST_PORT[1] == 11 && LAST_PORT[1] == 15);
  for (UINT32 Extra = 0; Extra < 2; ++Extra) {
    UINT32 Offset = RootOffset + (Extra + 1) * SELF_ID_PAIR_SIZE;
    if (!PairFits(View, Offset)) break;
    UINT32 Packet = PacketAt(View, Offset);
    if (PhyIdOf(Packet) != PhyIdOf(Root)) break;
    if (!RootPortsHaveNoParent(Packet, FIRST_PORT[Extra], LAST_PORT[Extra])) return FALSE;
  }
  return TRUE;
}

}  // namespace

EFI_STATUS ValidateSelfIDPktArray(VOID *OhciBase, BOOLEAN *Valid) {
  if (OhciBase == NULL || Valid == NULL) return EFI_INVALID_PARAMETER;
  *Valid = FALSE;
  SELF_ID_VIEW View = ReadSelfIdView(OhciBase);
  if (View.ByteCount < 4) {
    LogPrint("ValidateSelfIDPktArray(): SelfIDPktBufSize(%d) < 4, Failed.\r\n", View.ByteCount);
    return EFI_NOT_READY;
  }
  UINT32 RootOffset = 0;
  if (!SelfIdSequenceIsConsistent(View, &RootOffset)) return EFI_SUCCESS;
  if (!RootHasNoParent(View, RootOffset)) return EFI_SUCCESS;
  *Valid = TRUE;
  return EFI_SUCCESS;
}

namespace {

// Starts a bus reset of the kind asked for from the local PHY.
EFI_STATUS StartPhyBusReset(VOID *OhciBase, OHCI_BUS_RESET_KIND Kind) {
  if (Kind == OHCI_BUS_RESET_LONG) return PhyRegSetBits(OhciBase, PHY_REG_RHB_IBR, PHY_IBR);
  UINT8 Features;
  EFI_STATUS Status = PhyRegRead(OhciBase, PHY_REG_1394A_FEATURES, &Features);
  if (EFI_ERROR(Status)) return Status;
  // Pwr_fail, Timeout and Port_event are cleared by writing 1: written as 0, they stay.
  Features &= (UINT8) ~(PHY_Pwr_fail | PHY_Timeout | PHY_Port_event);
  return PhyRegWrite(OhciBase, PHY_REG_1394A_FEATURES, (UINT8)(Features | PHY_ISBR));
}

}  // namespace

EFI_STATUS PhyBusReset(VOID *OhciBase) { return PhyBusResetOfKind(OhciBase, OHCI_BUS_RESET_LONG); }

EFI_STATUS PhyBusResetOfKind(VOID *OhciBase, OHCI_BUS_RESET_KIND Kind) {
  for (UINT32 Attempt = 0; Attempt < OHCI_BUS_RESET_ATTEMPTS; ++Attempt) {
    // Bits 17:16: no selfIDComplete left over from an earlier reset (nor its busReset).
    OhciRegWrite(OhciBase, OHCI_IntEventClear, OHCI_Int_busReset | OHCI_Int_selfIDComplete);
    EFI_STATUS Status = StartPhyBusReset(OhciBase, Kind);
    if (EFI_ERROR(Status)) {
      LogPrint(Kind == OHCI_BUS_RESET_LONG ? "PhyBusReset(): Set IBR Bit Failed. (%r)\r\n"
                                           : "PhyBusReset(): Set ISBR Bit Failed. (%r)\r\n",
               Status);
      return Status;
    }
    gBS->Stall(OHCI_BUS_RESET_SETTLE_US);
    // The bus resets, the tree is identified and every node sends its Self-ID packets;
    // the controller has stored them all once it raises selfIDComplete.
    Status = OhciWaitForBits(OhciBase, OHCI_IntEventSet, OHCI_Int_selfIDComplete, OHCI_WAIT_BITS_SET,
                             OHCI_SELF_ID_POLL_COUNT, OHCI_SELF_ID_POLL_STEP_US, OHCI_STALL_FIRST, NULL);
    if (EFI_ERROR(Status)) continue;
    if ((OhciRegRead(OhciBase, OHCI_SelfIDCount) & OHCI_SelfIDCount_selfIDSizeByteMask) <= 4) {
      LogPrint("PhyBusReset(): No Self-ID Patckets Received. (EFI_NOT_READY)\r\n");
      return EFI_NOT_READY;
    }
    BOOLEAN Valid;
    Status = ValidateSelfIDPktArray(OhciBase, &Valid);
    if (EFI_ERROR(Status)) {
      LogPrint("PhyBusReset(): ValidateSelfIDPktArray() Failed. (%r)\r\n", Status);
      return Status;
    }
    if (Valid) {
      OhciRegWrite(OhciBase, OHCI_IntEventClear,
                   OHCI_Int_busReset | OHCI_Int_selfIDComplete | OHCI_Int_selfIDComplete2);
      return EFI_SUCCESS;
    }
  }
  LogPrint("PhyBusReset(): Can NOT Get Valid Self-ID Packets Array. (EFI_TIMEOUT)\r\n");
  return EFI_TIMEOUT;
}

EFI_STATUS GetSelfIdBuffer(OHCI_HOST_CONTROLLER *Hc, const UINT32 **Quadlets, UINT32 *ByteCount, UINT32 *Generation,
                           BOOLEAN *Error) {
  if (Hc == NULL || Hc->OhciBase == NULL || Hc->SelfIdBuffer == NULL || Quadlets == NULL || ByteCount == NULL ||
      Generation == NULL || Error == NULL)
    return EFI_INVALID_PARAMETER;
  const UINT32 Count = OhciRegRead(Hc->OhciBase, OHCI_SelfIDCount);
  *Quadlets = (const UINT32 *)Hc->SelfIdBuffer;
  *ByteCount = Count & OHCI_SelfIDCount_selfIDSizeByteMask;
  *Generation = (Count & OHCI_SelfIDCount_selfIDGenerationMask) >> OHCI_SelfIDCount_selfIDGenerationShift;
  *Error = (Count & OHCI_SelfIDCount_selfIDError) != 0;
  return EFI_SUCCESS;
}

UINT32 OhciReadNodeId(OHCI_HOST_CONTROLLER *Hc) { return OhciRegRead(Hc->OhciBase, OHCI_NodeID); }

UINT32 GetLastSelfIdPhyId(OHCI_HOST_CONTROLLER *Hc) {
  if (Hc == NULL || Hc->OhciBase == NULL) return OHCI_NO_PHY_ID;
  SELF_ID_VIEW View = ReadSelfIdView(Hc->OhciBase);
  if (View.ByteCount < 4) return OHCI_NO_PHY_ID;
  UINT32 PhyId = OHCI_NO_PHY_ID;
  for (UINT32 Offset = SELF_ID_FIRST_PAIR; PairFits(View, Offset); Offset += SELF_ID_PAIR_SIZE)
    PhyId = PhyIdOf(PacketAt(View, Offset));
  return PhyId;
}
