// The emulated 1394a PHY and 1394 bus on their own: the PHY register map and the
// Self-ID packet sets of chains and trees, checked against the IEEE 1394 format by an
// independent decoder that rebuilds the tree from the packets.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "platform/host/bus1394/Bus1394.h"
#include "platform/host/phy/Phy1394a.h"
#include "uefi/Ohci.h"

namespace {

using host::Bus1394;
using host::Phy1394a;

Phy1394a::Config Ports(unsigned n) {
  Phy1394a::Config c;
  c.Ports = n;
  return c;
}

// One node as its Self-ID packets describe it.
struct DecodedNode {
  unsigned PhyId = 0;
  std::vector<uint32_t> PortCodes;  // ports 0..15
  bool LinkActive = false;
  bool Initiated = false;
  unsigned Packets = 0;
};

// Decodes a packet set per IEEE 1394-1995 / 1394a and checks its framing: identifier 10b,
// packet #0 first, extended packets numbered 0, 1 with the same phy_ID, m set exactly
// on the packets that have a successor of the same node, phy_IDs 0, 1, 2...
std::vector<DecodedNode> Decode(const std::vector<uint32_t> &Packets) {
  std::vector<DecodedNode> Nodes;
  for (size_t i = 0; i < Packets.size(); ++i) {
    uint32_t P = Packets[i];
    EXPECT_EQ(P >> 30, 2u) << "packet " << i;
    unsigned PhyId = (P >> 24) & 0x3F;
    bool Extended = (P >> 23) & 1;
    bool More = P & 1;
    if (!Extended) {
      DecodedNode N;
      N.PhyId = PhyId;
      EXPECT_EQ(PhyId, Nodes.size()) << "phy_IDs count up from 0";
      N.PortCodes.assign(16, 0);
      for (unsigned p = 0; p < 3; ++p) N.PortCodes[p] = (P >> (6 - 2 * p)) & 3;
      N.LinkActive = (P >> 22) & 1;
      N.Initiated = (P >> 1) & 1;
      N.Packets = 1;
      Nodes.push_back(N);
    } else {
      EXPECT_FALSE(Nodes.empty());
      DecodedNode &N = Nodes.back();
      EXPECT_EQ(PhyId, N.PhyId) << "extended packet of another node";
      unsigned Seq = (P >> 20) & 7;
      EXPECT_EQ(Seq, N.Packets - 1) << "extended packets numbered 0, 1";
      for (unsigned k = 0; k < 8; ++k) {
        unsigned Port = 3 + 8 * Seq + k;
        uint32_t Code = (P >> (16 - 2 * k)) & 3;
        if (Port < 16) {
          N.PortCodes[Port] = Code;
        } else {
          EXPECT_EQ(Code, 0u) << "bits beyond port 15 are zero";
        }
      }
      ++N.Packets;
    }
    bool NextIsSameNode = i + 1 < Packets.size() && ((Packets[i + 1] >> 23) & 1);
    EXPECT_EQ(More, NextIsSameNode) << "m bit of packet " << i;
  }
  return Nodes;
}

// Rebuilds the tree from the packets: in phy_ID order each node takes as its children
// the subtrees completed last (one per child port); the root is the only node left, last,
// without a parent port; every other node has exactly one parent port. Returns, for each
// phy_ID, the parent's phy_ID (the root: -1).
std::vector<int> RebuildTree(const std::vector<DecodedNode> &Nodes) {
  std::vector<int> Parent(Nodes.size(), -2);
  std::vector<unsigned> Stack;
  for (const DecodedNode &N : Nodes) {
    unsigned Children = 0, Parents = 0;
    for (uint32_t Code : N.PortCodes) {
      Children += Code == SELF_ID_PORT_CHILD;
      Parents += Code == SELF_ID_PORT_PARENT;
    }
    EXPECT_LE(Parents, 1u) << "node " << N.PhyId;
    EXPECT_GE(Stack.size(), Children) << "node " << N.PhyId << " names more children than sent before it";
    for (unsigned c = 0; c < Children && !Stack.empty(); ++c) {
      Parent[Stack.back()] = (int)N.PhyId;
      Stack.pop_back();
    }
    Stack.push_back(N.PhyId);
  }
  EXPECT_EQ(Stack.size(), 1u) << "one root";
  if (!Nodes.empty()) {
    Parent[Nodes.back().PhyId] = -1;
    for (uint32_t Code : Nodes.back().PortCodes) EXPECT_NE(Code, SELF_ID_PORT_PARENT) << "the root has no parent";
    for (size_t i = 0; i + 1 < Nodes.size(); ++i) {
      unsigned Parents = 0;
      for (uint32_t Code : Nodes[i].PortCodes) Parents += Code == SELF_ID_PORT_PARENT;
      EXPECT_EQ(Parents, 1u) << "non-root node " << i;
    }
  }
  return Parent;
}

TEST(Phy1394aModel, BaseRegistersAndPortStatusPages) {
  Phy1394a Phy(Ports(3));
  EXPECT_EQ(Phy.ReadRegister(PHY_REG_TOTAL_PORTS), 0xE3);  // 1394a map, 3 ports
  Phy.SetConnected(1, true);
  for (unsigned Port = 0; Port < 4; ++Port) {
    Phy.WriteRegister(PHY_REG_PAGE_PORT_SELECT, (uint8_t)Port);
    uint8_t Status = Phy.ReadRegister(PHY_REG_PORT_STATUS);
    EXPECT_EQ((Status & PHY_Connected) != 0, Port == 1) << Port;
    if (Port == 3) {
      EXPECT_EQ(Status, 0) << "a port that does not exist reads 0";
    }
  }
  // Page 1: vendor identification; other pages read 0.
  Phy.WriteRegister(PHY_REG_PAGE_PORT_SELECT, PHY_PAGE_VENDOR_ID << PHY_Page_selectShift);
  EXPECT_EQ(Phy.ReadRegister(PHY_REG_COMPLIANCE_LEVEL), 1);
  Phy.WriteRegister(PHY_REG_PAGE_PORT_SELECT, 2 << PHY_Page_selectShift | 1);
  EXPECT_EQ(Phy.ReadRegister(PHY_REG_PORT_STATUS), 0);
  // Register 4 and 5 keep what is written (Jitter and the event bits aside).
  Phy.WriteRegister(PHY_REG_LCTRL_CONTENDER, PHY_LCtrl | PHY_Contender);
  EXPECT_TRUE(Phy.Contender());
  Phy.WriteRegister(PHY_REG_1394A_FEATURES, PHY_Enab_accel | PHY_Enab_multi);
  EXPECT_EQ(Phy.ReadRegister(PHY_REG_1394A_FEATURES), PHY_Enab_accel | PHY_Enab_multi);
}

TEST(Phy1394aModel, PortCountsFromZeroToSixteen) {
  EXPECT_EQ(Phy1394a(Ports(0)).ReadRegister(PHY_REG_TOTAL_PORTS), 0xE0);
  EXPECT_EQ(Phy1394a(Ports(16)).ReadRegister(PHY_REG_TOTAL_PORTS), 0xF0);
  EXPECT_THROW(Phy1394a(Ports(17)), std::invalid_argument);
}

TEST(Phy1394aModel, IbrStartsABusResetAndReadsBackClear) {
  Phy1394a Phy(Ports(2));
  unsigned Resets = 0;
  Phy.SetBusResetHandler([&] { ++Resets; });
  Phy.WriteRegister(PHY_REG_RHB_IBR, PHY_RHB | 0x3F);
  EXPECT_EQ(Resets, 0u);
  Phy.WriteRegister(PHY_REG_RHB_IBR, PHY_RHB | PHY_IBR | 0x3F);
  EXPECT_EQ(Resets, 1u);
  EXPECT_EQ(Phy.ReadRegister(PHY_REG_RHB_IBR), PHY_RHB | 0x3F);
}

TEST(Bus1394Model, LoneNodeSendsOnePacketWithIdlePorts) {
  Bus1394 Bus;
  Phy1394a Local(Ports(3));
  auto Node = Bus.AddNode(Local);
  auto Phase = Bus.ComputeSelfIdPhase(Node);
  ASSERT_EQ(Phase.Packets.size(), 1u);
  auto Nodes = Decode(Phase.Packets);
  EXPECT_EQ(Nodes[0].PortCodes[0], SELF_ID_PORT_NOT_CONNECTED);
  EXPECT_EQ(Nodes[0].PortCodes[2], SELF_ID_PORT_NOT_CONNECTED);
  EXPECT_EQ(Nodes[0].PortCodes[3], SELF_ID_PORT_NOT_PRESENT);
  EXPECT_TRUE(Nodes[0].Initiated);
  EXPECT_EQ(Phase.Packets[0] & 0x003F0000, 0x003F0000u) << "gap count 63 after power reset";
  RebuildTree(Nodes);
}

TEST(Bus1394Model, ChainIsNumberedFromTheFarEndWithTheRootLast) {
  Bus1394 Bus;
  Phy1394a Local(Ports(3));
  auto L = Bus.AddNode(Local);
  Local.WriteRegister(PHY_REG_RHB_IBR, PHY_RHB | 0x3F);  // the local node holds off: it becomes root
  auto A = Bus.AttachDevice(L, 2);
  auto B = Bus.AttachDevice(A, 2);
  auto C = Bus.AttachDevice(B, 1);
  auto Phase = Bus.ComputeSelfIdPhase(L);
  EXPECT_EQ(Phase.NodesInPhyIdOrder, (std::vector<Bus1394::NodeId>{C, B, A, L}));
  auto Parent = RebuildTree(Decode(Phase.Packets));
  EXPECT_EQ(Parent, (std::vector<int>{1, 2, 3, -1}));
  // After the reset the PHYs report their IDs, the root and their child ports.
  Bus.ResetBus(L);
  EXPECT_EQ(Local.PhysicalId(), 3u);
  EXPECT_TRUE(Local.IsRoot());
  EXPECT_EQ(Local.ReadRegister(PHY_REG_PHYSICAL_ID) >> 2, 3);
  EXPECT_EQ(Bus.Phy(C).PhysicalId(), 0u);
  EXPECT_EQ(Bus.Phy(A).RoleOf(0), Phy1394a::PortRole::Parent);
  EXPECT_EQ(Bus.Phy(A).RoleOf(1), Phy1394a::PortRole::Child);
}

TEST(Bus1394Model, TreeSubtreesFollowPortOrder) {
  Bus1394 Bus;
  Phy1394a Local(Ports(3));
  auto L = Bus.AddNode(Local);
  Local.WriteRegister(PHY_REG_RHB_IBR, PHY_RHB | 0x3F);
  auto OnPort2 = Bus.AttachDevice(L, 1, 2);
  auto Hub = Bus.AttachDevice(L, 4, 0);    // 4 ports: one extended packet
  auto Leaf1 = Bus.AttachDevice(Hub, 1, 3);
  auto Leaf2 = Bus.AttachDevice(Hub, 1, 1);
  auto Phase = Bus.ComputeSelfIdPhase(L);
  // The root's port 0 subtree first (the hub's port 1 leaf, then its port 3 leaf, then the
  // hub), then the port 2 device, the root last.
  EXPECT_EQ(Phase.NodesInPhyIdOrder, (std::vector<Bus1394::NodeId>{Leaf2, Leaf1, Hub, OnPort2, L}));
  auto Nodes = Decode(Phase.Packets);
  EXPECT_EQ(Nodes[2].Packets, 2u);
  EXPECT_EQ(Nodes[2].PortCodes[3], SELF_ID_PORT_CHILD) << "port 3 travels in the extended packet";
  EXPECT_EQ(Nodes[2].PortCodes[0], SELF_ID_PORT_PARENT);
  EXPECT_EQ(RebuildTree(Nodes), (std::vector<int>{2, 2, 4, 4, -1}));
}

TEST(Bus1394Model, SixteenPortsNeedTwoExtendedPackets) {
  Bus1394 Bus;
  Phy1394a Local(Ports(16));
  auto L = Bus.AddNode(Local);
  Local.WriteRegister(PHY_REG_RHB_IBR, PHY_RHB | 0x3F);
  std::vector<Bus1394::NodeId> Devices;
  for (unsigned Port : {0u, 3u, 10u, 11u, 15u}) Devices.push_back(Bus.AttachDevice(L, 1, (int)Port));
  auto Phase = Bus.ComputeSelfIdPhase(L);
  auto Nodes = Decode(Phase.Packets);
  ASSERT_EQ(Nodes.size(), 6u);
  const DecodedNode &Root = Nodes.back();
  EXPECT_EQ(Root.Packets, 3u);
  for (unsigned Port = 0; Port < 16; ++Port) {
    bool Child = Port == 0 || Port == 3 || Port == 10 || Port == 11 || Port == 15;
    EXPECT_EQ(Root.PortCodes[Port], Child ? SELF_ID_PORT_CHILD : SELF_ID_PORT_NOT_CONNECTED) << Port;
  }
  // The packets of the root: #0, then n = 0 and n = 1.
  size_t First = Phase.Packets.size() - 3;
  EXPECT_EQ(Phase.Packets[First] & SELF_ID_extended, 0u);
  EXPECT_EQ(Phase.Packets[First + 1] & (SELF_ID_extended | SELF_ID_nMask), SELF_ID_extended);
  EXPECT_EQ(Phase.Packets[First + 2] & (SELF_ID_extended | SELF_ID_nMask), SELF_ID_extended | 1u << SELF_ID_nShift);
  RebuildTree(Nodes);
}

// Tree identification: the topology and the RHB bits decide who is root, never the
// order in which the nodes were added or who started the reset.
TEST(Bus1394Model, TreeIdentificationElectsTheRoot) {
  struct Row {
    const char *Name;
    std::vector<int> Holdoff;  // nodes with RHB set (0 is the local node, then devices 1, 2, ...)
    int Root;
  };
  // The local node L (3 ports) with a chain L - A - B and a leaf C on L's port 1:
  //   C - L - A - B. The centre of the tree is L or A; without RHB, A's parent-notify from
  //   B and L's from C cross at the L-A cable: contention, decided for A (added later).
  const Row Rows[] = {
      {"no RHB: contention in the middle goes to the node added later", {}, 1},
      {"RHB on the local node", {0}, 0},
      {"RHB on the far end of the chain", {2}, 2},
      {"RHB on a leaf of the local node", {3}, 3},
      {"RHB on both ends: the topology decides between them", {2, 3}, 1},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(R.Name);
    Bus1394 Bus;
    Phy1394a Local(Ports(3));
    auto L = Bus.AddNode(Local);
    auto A = Bus.AttachDevice(L, 2, 0);
    auto B = Bus.AttachDevice(A, 1, 1);
    auto C = Bus.AttachDevice(L, 1, 1);
    const Bus1394::NodeId Nodes[] = {L, A, B, C};
    for (int N : R.Holdoff) Bus.Phy(Nodes[N]).WriteRegister(PHY_REG_RHB_IBR, PHY_RHB | 0x3F);
    for (auto Initiator : Nodes) {
      auto Phase = Bus.ComputeSelfIdPhase(Initiator);
      EXPECT_EQ(Phase.NodesInPhyIdOrder.back(), Nodes[R.Root]);
      RebuildTree(Decode(Phase.Packets));
    }
    Bus.ResetBus(L);
    for (int N = 0; N < 4; ++N) EXPECT_EQ(Bus.Phy(Nodes[N]).IsRoot(), N == R.Root) << N;
  }
}

TEST(Bus1394Model, ContentionBetweenTwoNodesGoesToThePreferredNode) {
  Bus1394 Bus;
  Phy1394a Local(Ports(2));
  auto L = Bus.AddNode(Local);
  auto D = Bus.AttachDevice(L, 3);
  EXPECT_EQ(Bus.ComputeSelfIdPhase(L).NodesInPhyIdOrder.back(), D);  // both are leaves
  Bus.SetPreferredRoot(L);
  EXPECT_EQ(Bus.ComputeSelfIdPhase(D).NodesInPhyIdOrder.back(), L);
  Bus.Phy(D).WriteRegister(PHY_REG_RHB_IBR, PHY_RHB | 0x3F);  // force_root beats contention
  auto Phase = Bus.ComputeSelfIdPhase(L);
  EXPECT_EQ(Phase.NodesInPhyIdOrder.back(), D);
  EXPECT_EQ(RebuildTree(Decode(Phase.Packets)), (std::vector<int>{1, -1}));
}

TEST(Bus1394Model, CableLoopLeavesBothPortsInactive) {
  Bus1394 Bus;
  Phy1394a Local(Ports(3));
  auto L = Bus.AddNode(Local);
  auto A = Bus.AttachDevice(L, 2, 0);
  Bus.Connect(A, 1, L, 1);  // a second cable between the same two nodes
  auto Nodes = Decode(Bus.ComputeSelfIdPhase(L).Packets);
  ASSERT_EQ(Nodes.size(), 2u);
  RebuildTree(Nodes);
}

TEST(Bus1394Model, RemovingADeviceResetsBothSides) {
  Bus1394 Bus;
  Phy1394a Local(Ports(3));
  auto L = Bus.AddNode(Local);
  auto A = Bus.AttachDevice(L, 2);
  Bus.AttachDevice(A, 1);
  EXPECT_EQ(Bus.ComputeSelfIdPhase(L).NodesInPhyIdOrder.size(), 3u);
  unsigned Before = Bus.ResetCount();
  Bus.Detach(A);
  EXPECT_GT(Bus.ResetCount(), Before);
  EXPECT_EQ(Bus.ComputeSelfIdPhase(L).NodesInPhyIdOrder.size(), 1u);
  EXPECT_FALSE(Local.Connected(0));
  EXPECT_EQ(Bus.FreePort(L), 0);
}


// Port status as register 8 of page 0 shows it for the selected port.
uint8_t PortStatus(Phy1394a &Phy, unsigned Port) {
  Phy.WriteRegister(PHY_REG_PAGE_PORT_SELECT, (uint8_t)Port);
  return Phy.ReadRegister(PHY_REG_PORT_STATUS);
}

// A PHY configuration packet: root_ID with R, gap_cnt with T.
uint32_t PhyConfig(unsigned RootId, bool R, unsigned Gap, bool T) {
  return (RootId & 0x3F) << 24 | (R ? 1u << 23 : 0) | (T ? 1u << 22 : 0) | (Gap & 0x3F) << 16;
}

TEST(Bus1394Model, PhyConfigurationPacketActsOnEveryPhyAtTheNextReset) {
  Bus1394 Bus;
  Phy1394a Local(Ports(3));
  auto L = Bus.AddNode(Local);
  auto A = Bus.AttachDevice(L, 2, 0);
  auto B = Bus.AttachDevice(A, 1, 1);
  auto C = Bus.AttachDevice(L, 1, 1);
  const Bus1394::NodeId Nodes[] = {L, A, B, C};
  const unsigned BId = Bus.Phy(B).PhysicalId();
  ASSERT_FALSE(Bus.Phy(B).IsRoot());

  // Sent by the local node: B is to be root, the gap count 5. Nothing changes before a reset.
  Bus.SendPhyPacket(L, PhyConfig(BId, true, 5, true));
  for (auto N : Nodes) {
    EXPECT_EQ(Bus.Phy(N).RootHoldoff(), N == B) << N;
    EXPECT_EQ(Bus.Phy(N).ReadRegister(PHY_REG_RHB_IBR), (N == B ? PHY_RHB : 0) | 5) << "register 1 of " << N;
  }
  EXPECT_FALSE(Bus.Phy(B).IsRoot());
  Bus.ResetBus(L);
  EXPECT_TRUE(Bus.Phy(B).IsRoot());
  auto Phase = Bus.ComputeSelfIdPhase(L);
  EXPECT_EQ(Phase.NodesInPhyIdOrder.back(), B);
  for (uint32_t P : Phase.Packets) {
    if ((P & SELF_ID_extended) == 0) {
      EXPECT_EQ((P >> 16) & 0x3F, 5u) << std::hex << P;
    }
  }
  RebuildTree(Decode(Phase.Packets));

  // A packet with R alone moves the root and leaves the gap count; one with T alone keeps RHB.
  Bus.SendPhyPacket(C, PhyConfig(Bus.Phy(C).PhysicalId(), true, 0, false));
  EXPECT_TRUE(Bus.Phy(C).RootHoldoff());
  EXPECT_FALSE(Bus.Phy(B).RootHoldoff());
  Bus.SendPhyPacket(A, PhyConfig(0, false, 9, true));
  EXPECT_TRUE(Bus.Phy(C).RootHoldoff());
  Bus.ResetBus(A);
  EXPECT_TRUE(Bus.Phy(C).IsRoot());
  EXPECT_EQ(Local.GapCount(), 9);
  // The gap count returns to 63 at the second reset without a new setting; RHB stays.
  Bus.ResetBus(A);
  for (auto N : Nodes) EXPECT_EQ(Bus.Phy(N).GapCount(), 0x3F) << N;
  EXPECT_TRUE(Bus.Phy(C).IsRoot());

  // A packet with neither R nor T is no configuration packet (an extended PHY packet).
  Bus.SendPhyPacket(L, PhyConfig(BId, false, 7, false));
  EXPECT_EQ(Local.GapCount(), 0x3F);
  EXPECT_TRUE(Bus.Phy(C).RootHoldoff());
}

TEST(Bus1394Model, LinkOnWakesTheLinkOfTheNamedDevice) {
  Bus1394 Bus;
  Phy1394a Local(Ports(3));
  auto L = Bus.AddNode(Local);
  Bus1394::DeviceSpec Asleep;
  Asleep.Phy.LinkActive = false;
  auto D = Bus.AttachDevice(L, Asleep);
  auto Other = Bus.AttachDevice(L, Asleep);
  auto LBit = [&](Bus1394::NodeId N) {
    auto Phase = Bus.ComputeSelfIdPhase(L);
    auto Nodes = Decode(Phase.Packets);
    for (size_t i = 0; i < Nodes.size(); ++i)
      if (Phase.NodesInPhyIdOrder[i] == N) return Nodes[i].LinkActive;
    ADD_FAILURE() << "node not on the bus";
    return false;
  };
  EXPECT_FALSE(LBit(D));
  Bus.SendPhyPacket(L, 1u << 30 | Bus.Phy(D).PhysicalId() << 24);  // link-on for D
  EXPECT_TRUE(LBit(D));
  EXPECT_FALSE(LBit(Other));
}

TEST(Bus1394Model, ACableToAnUnpoweredDeviceIsConnectedWithoutBias) {
  Bus1394 Bus;
  Phy1394a Local(Ports(3));
  auto L = Bus.AddNode(Local);
  Local.WriteRegister(PHY_REG_RHB_IBR, PHY_RHB | 0x3F);  // the local node stays root
  auto Powered = Bus.AttachDevice(L, 1, 0);
  Bus1394::DeviceSpec Off;
  Off.Phy.Ports = 2;
  Off.Powered = false;
  const unsigned Before = Bus.ResetCount();
  auto Unpowered = Bus.AttachDevice(L, Off, 2);
  EXPECT_EQ(Bus.ResetCount(), Before) << "no bias, no reset";
  auto Behind = Bus.AttachDevice(Unpowered, 1, 1);  // cut off by the unpowered PHY

  // Connected and Bias are separate bits: port 0 both, port 1 neither, port 2 Connected alone.
  EXPECT_EQ(PortStatus(Local, 0) & (PHY_Connected | PHY_Bias), PHY_Connected | PHY_Bias);
  EXPECT_EQ(PortStatus(Local, 1) & (PHY_Connected | PHY_Bias), 0);
  EXPECT_EQ(PortStatus(Local, 2) & (PHY_Connected | PHY_Bias), PHY_Connected);
  EXPECT_EQ(PortStatus(Local, 2) & PHY_Child, 0) << "a port without bias is no child";
  EXPECT_EQ(Local.ReadRegister(PHY_REG_PORT_STATUS2) >> PHY_Negotiated_speedShift, 0) << "no speed without a peer";
  EXPECT_EQ(PortStatus(Local, 0) & PHY_Child, PHY_Child);

  auto Phase = Bus.ComputeSelfIdPhase(L);
  EXPECT_EQ(Phase.NodesInPhyIdOrder, (std::vector<Bus1394::NodeId>{Powered, L}));
  auto Nodes = Decode(Phase.Packets);
  EXPECT_EQ(Nodes.back().PortCodes[2], SELF_ID_PORT_NOT_CONNECTED);
  EXPECT_EQ(Bus.ComputeSelfIdPhase(Behind).NodesInPhyIdOrder, (std::vector<Bus1394::NodeId>{Behind}));

  // Power comes: bias on both ends, one reset joins the three.
  Bus.SetPowered(Unpowered, true);
  EXPECT_EQ(PortStatus(Local, 2) & (PHY_Connected | PHY_Bias | PHY_Child), PHY_Connected | PHY_Bias | PHY_Child);
  auto Joined = Bus.ComputeSelfIdPhase(L).NodesInPhyIdOrder;
  ASSERT_EQ(Joined.size(), 4u);
  EXPECT_EQ(Joined[Local.PhysicalId()], L) << "the reset reached the local node";
  // And goes again: both sides reset on their own.
  const unsigned Resets = Bus.ResetCount();
  Bus.SetPowered(Unpowered, false);
  EXPECT_EQ(Bus.ResetCount(), Resets + 2);
  EXPECT_EQ(PortStatus(Local, 2) & (PHY_Connected | PHY_Bias), PHY_Connected);
  EXPECT_EQ(Bus.Phy(Behind).PhysicalId(), 0u);
  EXPECT_TRUE(Bus.Phy(Behind).IsRoot());
  // Unplugging a cable without bias resets nothing.
  Bus.Disconnect(L, 2);
  EXPECT_EQ(Bus.ResetCount(), Resets + 2);
  EXPECT_EQ(PortStatus(Local, 2) & PHY_Connected, 0);
}

}  // namespace
