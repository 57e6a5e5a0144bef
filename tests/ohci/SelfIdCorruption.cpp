// The controller's Self-ID corruption fault on a bus whose nodes send one, two and three
// packets: each row names a corruption, a node and a packet, and the stored set must be
// the clean set with exactly that spoilt.
#include "tests/ohci/OhciFixture.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using ohcitest::OhciMachine;

class Corruption : public OhciMachine {
 protected:
  void SetUp() override {
    OhciMachine::SetUp();
    host::OhciController::Config Config;
    Config.Phy.Ports = 16;
    Build(Config);
    PowerLink();
    ASSERT_EQ(Fw.Pool().Allocate(EfiBootServicesData, 4096, &Raw), EFI_SUCCESS);
    Buffer = (uint32_t *)(((uintptr_t)Raw + 2047) & ~(uintptr_t)2047);
    VOID *B = Base();
    OhciRegWrite(B, OHCI_SelfIDBuffer, (UINT32)(uintptr_t)Buffer);
    OhciRegWrite(B, OHCI_LinkControlSet, OHCI_LinkControl_rcvSelfID);
    ASSERT_EQ(TurnOnLPS(B), EFI_SUCCESS);
    ASSERT_EQ(TurnOnLinkEnable(B), EFI_SUCCESS);
    // The local node root, with a 4-port hub (two packets), a leaf (one) and a 12-port
    // device (three) on its ports 0, 1 and 2; the root itself sends three.
    Hc->Phy().WriteRegister(PHY_REG_RHB_IBR, PHY_RHB | 0x3F);
    Wire->AttachDevice(*Hc, 4, 0);
    Wire->AttachDevice(*Hc, 1, 1);
    Wire->AttachDevice(*Hc, 12, 2);
  }
  void TearDown() override {
    ASSERT_EQ(OhciSoftReset(Base()), EFI_SUCCESS);
    Fw.Pool().Free(Raw);
    OhciMachine::TearDown();
  }
  // A bus reset with the fault armed once; the packet quadlets and inverses stored.
  std::vector<uint32_t> StoredAfterReset(host::OhciController::Faults Fault) {
    Fault.InconsistentSelfIdSets = 1;
    Hc->Fault() = Fault;
    Wire->Cables().ResetBus(Wire->NodeOf(*Hc));
    Fw.Clock().Advance(1000);
    const uint32_t Bytes = OhciRegRead(Base(), OHCI_SelfIDCount) & 0x7FC;
    std::vector<uint32_t> Stored(Buffer + 1, Buffer + Bytes / 4);
    Hc->Fault() = {};
    return Stored;
  }
  void *Raw = nullptr;
  uint32_t *Buffer = nullptr;
};

TEST_F(Corruption, SpoilsTheChosenPacketOfTheChosenNode) {
  const std::vector<uint32_t> Clean = Wire->Cables().ComputeSelfIdPhase(Wire->NodeOf(*Hc)).Packets;
  // Nodes in the set: hub (packets 0-1), leaf (2), 12-port device (3-5), root (6-8).
  ASSERT_EQ(Clean.size(), 9u);
  ASSERT_EQ((Clean[5] >> 20) & 0xF, 0x9u) << "the device's second extended packet";
  using K = host::SelfIdCorruption;
  auto WithPhyId = [](uint32_t P, uint32_t Id) { return (P & ~0x3F000000u) | Id << 24; };
  struct Row {
    const char *Name;
    host::OhciController::Faults Fault;
    std::vector<std::pair<size_t, uint32_t>> Packets;  // packets that change, and to what
    int BadInverse;                                    // the packet whose inverse is spoilt (-1: none)
  };
  const Row Rows[] = {
      {"bad-inverse, as before: the last packet", {.Corruption = K::BadInverse}, {}, 8},
      {"bad-inverse on a packet #0", {.Corruption = K::BadInverse, .CorruptionNode = 0, .CorruptionPacket = 0}, {}, 0},
      {"bad-inverse on an extended packet that is not the last",
       {.Corruption = K::BadInverse, .CorruptionNode = 0, .CorruptionPacket = 1}, {}, 1},
      {"bad-inverse on a second extended packet", {.Corruption = K::BadInverse, .CorruptionNode = 2, .CorruptionPacket = 2},
       {}, 5},
      {"bad-inverse on the default packet of a node", {.Corruption = K::BadInverse, .CorruptionNode = 2}, {}, 5},
      {"a packet the node does not send", {.Corruption = K::BadInverse, .CorruptionNode = 1, .CorruptionPacket = 1}, {},
       -1},
      {"phy-id-gap on a middle node", {.Corruption = K::PhyIdGap, .CorruptionNode = 2},
       {{3, WithPhyId(Clean[3], 3)}, {4, WithPhyId(Clean[4], 3)}, {5, WithPhyId(Clean[5], 3)}}, -1},
      {"extended-phy-id, as before: the root's first extended packet", {.Corruption = K::ExtendedPhyId},
       {{7, WithPhyId(Clean[7], 4)}}, -1},
      {"extended-phy-id on a second extended packet",
       {.Corruption = K::ExtendedPhyId, .CorruptionNode = 2, .CorruptionPacket = 2}, {{5, WithPhyId(Clean[5], 3)}}, -1},
      {"root-has-parent on port 12, in the root's last packet",
       {.Corruption = K::RootHasParent, .CorruptionPort = 12},
       {{8, (Clean[8] & ~(3u << 14)) | SELF_ID_PORT_PARENT << 14}}, -1},
      {"a parent port on another node: the hub's port 3",
       {.Corruption = K::RootHasParent, .CorruptionPort = 3, .CorruptionNode = 0},
       {{1, (Clean[1] & ~(3u << 16)) | SELF_ID_PORT_PARENT << 16}}, -1},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(R.Name);
    std::vector<uint32_t> Want;
    std::vector<uint32_t> Packets = Clean;
    for (auto [Index, Value] : R.Packets) Packets[Index] = Value;
    for (size_t i = 0; i < Packets.size(); ++i) {
      Want.push_back(Packets[i]);
      Want.push_back((int)i == R.BadInverse ? ~Packets[i] ^ 1 : ~Packets[i]);
    }
    EXPECT_EQ(StoredAfterReset(R.Fault), Want);
  }
}

}  // namespace
