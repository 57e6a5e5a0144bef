// The field tool's bus reset: the Self-ID packets the controller received, decoded per
// node and drawn as the tree that tree identification built.
#include "efiutil/EfiDriverLib.h"
#include "efiutil/Print.h"
#include "platform/efi/fwinfo/FwInfoInternal.h"

namespace {

constexpr UINT32 kMaxNodes = 63;

// One node as its Self-ID packets describe it.
struct NODE {
  UINT32 PhyId;
  UINT32 Packet0;
  UINT32 PortCount;                   // ports present (not "not present")
  UINT8 Ports[SELF_ID_MAX_PORTS];     // SELF_ID_PORT_* per port
  UINT32 Children[SELF_ID_MAX_PORTS]; // child node per child port, in port order
  UINT32 ChildCount;
  UINT32 ParentPort;                  // SELF_ID_MAX_PORTS when none
};

struct BUS {
  NODE Nodes[kMaxNodes];
  UINT32 Count;
  UINT32 LocalNode;  // this controller's node (NodeID), kMaxNodes when not valid
};

BUS gBus;  // a static: 63 nodes do not belong on a firmware stack

UINT32 PortCode(const NODE &Node, UINT32 Port) { return Node.Ports[Port]; }

// The node's packets from the pair at Offset on: packet #0 and its extended packets.
// Returns the offset after them.
UINT32 DecodeNode(const UINT32 *Quadlets, UINT32 ByteCount, UINT32 Offset, NODE *Node) {
  const UINT32 Packet0 = Quadlets[Offset / 4];
  Node->PhyId = (Packet0 & SELF_ID_phy_IDMask) >> SELF_ID_phy_IDShift;
  Node->Packet0 = Packet0;
  Node->PortCount = 0;
  Node->ChildCount = 0;
  Node->ParentPort = SELF_ID_MAX_PORTS;
  for (UINT32 Port = 0; Port < SELF_ID_MAX_PORTS; ++Port) Node->Ports[Port] = SELF_ID_PORT_NOT_PRESENT;
  for (UINT32 Port = 0; Port < SELF_ID_PORTS_IN_PACKET0; ++Port)
    Node->Ports[Port] = (UINT8)((Packet0 >> SelfIdPortShift(Port)) & 3);
  Offset += SELF_ID_PAIR_SIZE;
  while (Offset + SELF_ID_PAIR_SIZE <= ByteCount) {
    const UINT32 Packet = Quadlets[Offset / 4];
    if ((Packet & SELF_ID_extended) == 0 || ((Packet & SELF_ID_phy_IDMask) >> SELF_ID_phy_IDShift) != Node->PhyId)
      break;
    const UINT32 N = (Packet & SELF_ID_nMask) >> SELF_ID_nShift;
    for (UINT32 K = 0; K < SELF_ID_PORTS_IN_EXTENDED; ++K) {
      const UINT32 Port = SELF_ID_PORTS_IN_PACKET0 + N * SELF_ID_PORTS_IN_EXTENDED + K;
      if (Port < SELF_ID_MAX_PORTS) Node->Ports[Port] = (UINT8)((Packet >> SelfIdPortShift(Port)) & 3);
    }
    Offset += SELF_ID_PAIR_SIZE;
  }
  for (UINT32 Port = 0; Port < SELF_ID_MAX_PORTS; ++Port) {
    if (Node->Ports[Port] != SELF_ID_PORT_NOT_PRESENT) Node->PortCount = Port + 1;
    if (Node->Ports[Port] == SELF_ID_PORT_PARENT && Node->ParentPort == SELF_ID_MAX_PORTS) Node->ParentPort = Port;
  }
  return Offset;
}

// Links each node to its children: nodes send their Self-IDs after their children, so a
// node's child ports, in port order, take the subtrees finished last, the lowest-numbered
// first. FALSE when the packets do not make one tree.
BOOLEAN BuildTree(BUS *Bus) {
  UINT32 Stack[kMaxNodes];
  UINT32 Depth = 0;
  for (UINT32 I = 0; I < Bus->Count; ++I) {
    NODE &Node = Bus->Nodes[I];
    UINT32 Children = 0;
    for (UINT32 Port = 0; Port < SELF_ID_MAX_PORTS; ++Port)
      if (PortCode(Node, Port) == SELF_ID_PORT_CHILD) ++Children;
    if (Children > Depth) return FALSE;
    UINT32 First = Depth - Children;
    for (UINT32 Port = 0; Port < SELF_ID_MAX_PORTS; ++Port)
      if (PortCode(Node, Port) == SELF_ID_PORT_CHILD) Node.Children[Port] = Stack[First++];
    Node.ChildCount = Children;
    Depth -= Children;
    Stack[Depth++] = I;
  }
  return Depth == 1 && Bus->Count > 0 && Bus->Nodes[Bus->Count - 1].ParentPort == SELF_ID_MAX_PORTS;
}

const CHAR8 *PortWord(UINT32 Code) {
  switch (Code) {
    case SELF_ID_PORT_PARENT: return "parent";
    case SELF_ID_PORT_CHILD: return "child";
    case SELF_ID_PORT_NOT_CONNECTED: return "-";
    default: return "";
  }
}

// "child parent - -": the node's ports in order.
VOID PortsText(const NODE &Node, CHAR16 *Text, UINTN TextBytes) {
  UINTN Used = 0;
  Text[0] = 0;
  for (UINT32 Port = 0; Port < Node.PortCount; ++Port)
    Used += BufferPrint(Text + Used, TextBytes - Used * sizeof(CHAR16), Port == 0 ? "%a" : " %a",
                        PortWord(PortCode(Node, Port))) - 1;
}

VOID DrawSubtree(const BUS &Bus, UINT32 Index, UINT32 Depth, UINT32 ViaPort) {
  const NODE &Node = Bus.Nodes[Index];
  CHAR16 Indent[2 * kMaxNodes + 1];
  UINT32 N = 0;
  for (UINT32 I = 0; I + 1 < Depth && N + 4 < 2 * kMaxNodes; ++I) {
    Indent[N++] = ' ';
    Indent[N++] = ' ';
    Indent[N++] = ' ';
  }
  Indent[N] = 0;
  const UINT32 P = Node.Packet0;
  const CHAR8 *Local = Index == Bus.LocalNode ? ", this controller" : "";
  if (Depth == 0) {
    OutText("node %d (root, %a%a)\r\n", Node.PhyId, SpeedName((P >> SELF_ID_spShift) & 3), Local);
  } else {
    OutText("%s+- port %d: node %d (%a, parent port %d%a)\r\n", Indent, ViaPort, Node.PhyId,
            SpeedName((P >> SELF_ID_spShift) & 3), Node.ParentPort, Local);
  }
  for (UINT32 Port = 0; Port < SELF_ID_MAX_PORTS; ++Port)
    if (PortCode(Node, Port) == SELF_ID_PORT_CHILD) DrawSubtree(Bus, Node.Children[Port], Depth + 1, Port);
}

// The identities of the remote nodes, read before the controller goes.
NODE_IDENTITY gIdentities[kMaxNodes];
UINT32 gIdentityCount = 0;

VOID DecodeBus(const UINT32 *Quadlets, UINT32 ByteCount, UINT32 NodeId) {
  BUS &Bus = gBus;
  Bus.Count = 0;
  Bus.LocalNode = (NodeId & OHCI_NodeID_iDValid) != 0 ? (NodeId & OHCI_NodeID_nodeNumberMask) : kMaxNodes;
  for (UINT32 Offset = SELF_ID_FIRST_PAIR; Offset + SELF_ID_PAIR_SIZE <= ByteCount && Bus.Count < kMaxNodes;)
    Offset = DecodeNode(Quadlets, ByteCount, Offset, &Bus.Nodes[Bus.Count++]);
}

// Every other node with an active link, its configuration ROM read.
VOID ReadIdentities(OHCI_HOST_CONTROLLER *Hc) {
  static OHCI_ASYNC_READER Reader;
  Reader.Hc = Hc;
  Reader.ArOffset = 0;
  Reader.TLabel = 0;
  gIdentityCount = 0;
  for (UINT32 I = 0; I < gBus.Count; ++I) {
    const NODE &Node = gBus.Nodes[I];
    if (I == gBus.LocalNode || (Node.Packet0 & SELF_ID_L) == 0) continue;
    ReadNodeIdentity(&Reader, Node.PhyId, &gIdentities[gIdentityCount++]);
  }
}

VOID ShowIdentities() {
  if (gIdentityCount == 0) {
    OutText("\r\nNo other node with an active link.\r\n");
    return;
  }
  for (UINT32 I = 0; I < gIdentityCount; ++I) {
    const NODE_IDENTITY &N = gIdentities[I];
    OutText("\r\n");
    RecordBegin(u"NodeRom", "Node %d configuration ROM", N.PhyId);
    RecordField("Phy ID", "%d", N.PhyId);
    if (EFI_ERROR(N.Status)) {
      RecordField("Read", "failed (%r, code 0x%02x)", N.Status, N.Code);
    } else {
      RecordField("Read", "%a", "complete");
    }
    RecordField("GUID", "%08x%08x", N.GuidHi, N.GuidLo);
    RecordField("Vendor ID", "0x%06x", N.VendorId);
    RecordField("Vendor", "%s", N.VendorName);
    RecordField("Model ID", "0x%06x", N.ModelId);
    RecordField("Model", "%s", N.ModelName);
    RecordField("Units", "%s", N.Units[0] != 0 ? N.Units : u"none");
    RecordEnd();
  }
}

}  // namespace

EFI_STATUS ResetAndShowSelfIds(const FWINFO_CONTROLLER *Controller, BOOLEAN LongReset, BOOLEAN Identities) {
  HELD_CONTROLLER Held;
  EFI_STATUS Status = HoldController(Controller, Identities ? HOLD_ASYNC : HOLD_SELF_ID, &Held);
  if (EFI_ERROR(Status)) return Status;
  Status = PhyBusResetOfKind(Held.Hc->OhciBase, LongReset ? OHCI_BUS_RESET_LONG : OHCI_BUS_RESET_SHORT);
  if (EFI_ERROR(Status)) {
    OutMessage("fwinfo: controller %d: the bus reset gave no consistent Self-ID packets (%r)\r\n",
               Controller->Index, Status);
    ReleaseController(&Held);
    return Status;
  }
  const UINT32 *Quadlets = nullptr;
  UINT32 ByteCount = 0, Generation = 0;
  BOOLEAN SelfIdError = FALSE;
  Status = GetSelfIdBuffer(Held.Hc, &Quadlets, &ByteCount, &Generation, &SelfIdError);
  if (!EFI_ERROR(Status)) {
    if (ByteCount > OHCI_SELF_ID_BUFFER_SIZE) ByteCount = OHCI_SELF_ID_BUFFER_SIZE;
    DecodeBus(Quadlets, ByteCount, OhciReadNodeId(Held.Hc));
    gIdentityCount = 0;
    if (Identities) ReadIdentities(Held.Hc);
  }
  const EFI_STATUS Released = ReleaseController(&Held);
  if (EFI_ERROR(Status)) return Status;

  BUS &Bus = gBus;
  const BOOLEAN Tree = BuildTree(&Bus);
  const NODE &Root = Bus.Nodes[Bus.Count > 0 ? Bus.Count - 1 : 0];

  RecordBegin(u"BusReset", "Bus reset (%a) on controller %d (S%02x:B%02x:D%02x:F%02x)",
              LongReset ? "long" : "short, arbitrated", Controller->Index, Controller->Segment, Controller->Bus,
              Controller->Device, Controller->Function);
  RecordField("Index", "%d", Controller->Index);
  RecordField("Reset", "%a", LongReset ? "long" : "short");
  RecordField("Generation", "%d", Generation);
  RecordField("Nodes", "%d", Bus.Count);
  RecordField("Root", "%d", Bus.Count > 0 ? Root.PhyId : 0);
  RecordField("Gap count", "%d", Bus.Count > 0 ? (Root.Packet0 & SELF_ID_gap_cntMask) >> SELF_ID_gap_cntShift : 0);
  RecordField("This node", "%d", Bus.LocalNode < kMaxNodes ? Bus.LocalNode : 63);
  RecordEnd();
  OutText("\r\n");
  static const OUT_COLUMN kNodeColumns[] = {{"Node", 6},      {"Speed", 7}, {"Power", 7}, {"Contender", 11},
                                            {"Link", 6},      {"Gap", 5},   {"Ports", 0}};
  TableBegin(u"Node", kNodeColumns, sizeof kNodeColumns / sizeof kNodeColumns[0]);
  for (UINT32 I = 0; I < Bus.Count; ++I) {
    const NODE &Node = Bus.Nodes[I];
    const UINT32 P = Node.Packet0;
    CHAR16 Ports[SELF_ID_MAX_PORTS * 8];
    PortsText(Node, Ports, sizeof Ports);
    TableCell("%d", Node.PhyId);
    TableCell("%a", SpeedName((P >> SELF_ID_spShift) & 3));
    TableCell("%d", (P >> SELF_ID_pwrShift) & 7);
    TableCell("%a", (P & SELF_ID_c) != 0 ? "yes" : "no");
    TableCell("%a", (P & SELF_ID_L) != 0 ? "yes" : "no");
    TableCell("%d", (P & SELF_ID_gap_cntMask) >> SELF_ID_gap_cntShift);
    TableCell("%s", Ports);
    TableRowEnd();
  }
  OutText("\r\n");
  if (Tree) {
    DrawSubtree(Bus, Bus.Count - 1, 0, 0);
  } else {
    OutMessage("fwinfo: controller %d: the Self-ID packets do not make one tree\r\n", Controller->Index);
    if (!EFI_ERROR(Released)) return EFI_DEVICE_ERROR;
  }
  if (SelfIdError) OutText("note: the controller flagged a Self-ID reception error (selfIDError)\r\n");
  if (Identities) ShowIdentities();
  return Released;
}
