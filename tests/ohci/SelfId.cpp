// Self-ID validation over tables of packet sets, GetLastSelfIdPhyId, and the bus reset
// against the emulated controller, PHY and bus.
#include "tests/ohci/OhciFixture.h"

// Fault rows are written with designated initializers that leave the other fields at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using ohcitest::OhciMachine;

// Packet #0 of phy_ID Id with port codes p0..p2; an extended packet (sequence n) with
// the codes of its eight ports.
uint32_t P0(uint32_t Id, uint32_t p0 = 1, uint32_t p1 = 1, uint32_t p2 = 1) {
  return 0x80000000u | Id << 24 | p0 << 6 | p1 << 4 | p2 << 2;
}
uint32_t Ext(uint32_t Id, uint32_t n, std::vector<uint32_t> Codes) {
  uint32_t q = 0x80800000u | Id << 24 | n << 20;
  for (size_t k = 0; k < Codes.size() && k < 8; ++k) q |= Codes[k] << (16 - 2 * k);
  return q;
}
constexpr uint32_t C = 3, P = 2, I = 1;  // child, parent, idle

class SelfIdTable : public OhciMachine {
 protected:
  void SetUp() override {
    OhciMachine::SetUp();
    Build();
    PowerLink();
    ASSERT_EQ(Fw.Pool().Allocate(EfiBootServicesData, 4096, &Raw), EFI_SUCCESS);
    Buffer = (uint32_t *)(((uintptr_t)Raw + 2047) & ~(uintptr_t)2047);
    OhciRegWrite(Base(), OHCI_SelfIDBuffer, (UINT32)(uintptr_t)Buffer);
  }
  void TearDown() override {
    Fw.Pool().Free(Raw);
    OhciMachine::TearDown();
  }
  // Header, then each packet with its inverse; Bytes overrides the byte count.
  void Load(const std::vector<uint32_t> &Packets, int Bytes = -1) {
    std::memset(Buffer, 0xEE, 2048);
    Buffer[0] = 0x00070000;
    for (size_t i = 0; i < Packets.size(); ++i) {
      Buffer[1 + 2 * i] = Packets[i];
      Buffer[2 + 2 * i] = ~Packets[i];
    }
    Hc->ForceSelfIdCount(0x00070000 | (Bytes >= 0 ? (uint32_t)Bytes : (uint32_t)(4 + 8 * Packets.size())));
  }
  void *Raw = nullptr;
  uint32_t *Buffer = nullptr;
};

struct ValidationRow {
  const char *Name;
  std::vector<uint32_t> Packets;
  std::string Line;  // the judgement's line; "" for a valid set
  int Bytes = -1;
};

const std::string V = "ValidateSelfIDPktArray(): ";
std::string RootPort(int Port) { return V + "Port " + std::to_string(Port) + " of Root Node Does Not Connected to Child."; }

TEST_F(SelfIdTable, PacketSets) {
  const std::string Mono = V + "phy_ID Does Not Increase Monotonically. (pSelfIDPkt->phy_ID == ";
  const std::string Match = V + "phy_ID in Packet 1 Does Not Match Packet 0. (pSelfIDPkt->phy_ID == ";
  const ValidationRow Rows[] = {
      {"local node alone", {P0(0)}, ""},
      {"three nodes, root last", {P0(0, P), P0(1, C, P), P0(2, C)}, ""},
      {"root's p0 leads to a parent", {P0(0, C), P0(1, P)}, RootPort(0)},
      {"root's p1 leads to a parent", {P0(0, P), P0(1, P), P0(2, C, P)}, RootPort(1)},
      {"root's p2 leads to a parent", {P0(0, P), P0(1, C, I, P)}, RootPort(2)},
      {"first packet #0 is phy_ID 1", {P0(1)}, Mono + "1)"},
      {"phy_IDs 0, 1, 3", {P0(0, P), P0(1, P), P0(3, C, C)}, Mono + "3)"},
      {"phy_IDs 0, 0", {P0(0), P0(0)}, Mono + "0)"},
      {"extended packet of node 2 names phy_ID 4", {P0(0, P), P0(1, P), P0(2, C, C), Ext(4, 0, {})}, Match + "4)"},
      {"extended packets of every node", {P0(0, P), Ext(0, 0, {I}), P0(1, C), Ext(1, 0, {I, I}), Ext(1, 1, {I})}, ""},
      {"root's port 3 leads to a parent", {P0(0, P), P0(1, C), Ext(1, 0, {P})}, RootPort(3)},
      {"root's port 10 leads to a parent", {P0(0, P), P0(1, C), Ext(1, 0, {I, I, I, I, I, I, I, P})}, RootPort(10)},
      {"root's port 11 leads to a parent", {P0(0, P), P0(1, C), Ext(1, 0, {}), Ext(1, 1, {P})}, RootPort(11)},
      {"root's port 15 leads to a parent", {P0(0, P), P0(1, C), Ext(1, 0, {}), Ext(1, 1, {I, I, I, I, P})},
       RootPort(15)},
      {"the first parent port is named", {P0(0, I, P), Ext(0, 0, {P})}, RootPort(1)},
      // Bits pf..ph of the second extended packet are beyond port 15: not judged.
      {"bits beyond port 15", {P0(0), Ext(0, 0, {}), Ext(0, 1, {I, I, I, I, I, P, P, P})}, ""},
      // The root's packet #0 is the last pair of the data: whatever follows is not judged.
      {"root's packet #0 ends the data", {P0(0, P), P0(1, C), Ext(1, 0, {P})}, "", 4 + 16},
      {"extended packets without a packet #0", {Ext(63, 0, {})}, V + "No Root Node Found."},
      {"only the header", {}, V + "No Root Node Found."},
      {"a trailing single quadlet is ignored", {P0(0)}, "", 4 + 8 + 4},
      {"a pair cut by the count is ignored", {P0(0), P0(5)}, "", 4 + 8 + 4},
  };
  for (const ValidationRow &Row : Rows) {
    SCOPED_TRACE(Row.Name);
    Load(Row.Packets, Row.Bytes);
    BOOLEAN Valid = 7;
    EXPECT_EQ(ValidateSelfIDPktArray(Base(), &Valid), EFI_SUCCESS);
    EXPECT_EQ(Valid, Row.Line.empty() ? TRUE : FALSE);
    ExpectLog(Row.Line.empty() ? std::vector<std::string>{} : std::vector<std::string>{Row.Line});
  }
}

TEST_F(SelfIdTable, InverseErrorsAndUnusableCalls) {
  Load({P0(0, P), P0(1, C)});
  Buffer[4] = 0x00001234;  // the inverse of node 1's packet
  BOOLEAN Valid = TRUE;
  EXPECT_EQ(ValidateSelfIDPktArray(Base(), &Valid), EFI_SUCCESS);
  EXPECT_FALSE(Valid);
  char Line[128];
  std::snprintf(Line, sizeof Line, "ValidateSelfIDPktArray(): Logical Inverse Check Failed. (0x%08X, 0x00001234)",
                (unsigned)Buffer[3]);
  ExpectLog({Line});  // both quadlets in eight digits
  // Fewer than 4 bytes: not ready, Valid FALSE.
  Load({}, 0);
  Valid = TRUE;
  EXPECT_EQ(ValidateSelfIDPktArray(Base(), &Valid), EFI_NOT_READY);
  EXPECT_FALSE(Valid);
  ExpectLog({"ValidateSelfIDPktArray(): SelfIDPktBufSize(0) < 4, Failed."});
  EXPECT_EQ(ValidateSelfIDPktArray(nullptr, &Valid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ValidateSelfIDPktArray(Base(), nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(SelfIdTable, LastPhyIdCountsWholePairsOnly) {
  OHCI_HOST_CONTROLLER Record{};
  Record.OhciBase = Base();
  const struct {
    std::vector<uint32_t> Packets;
    int Bytes;
    UINT32 Expected;
  } Rows[] = {
      {{P0(0)}, -1, 0},
      {{P0(0), P0(1), P0(2), Ext(2, 0, {})}, -1, 2},
      {{P0(0), P0(1)}, 4 + 8 + 4, 0},
      {{P0(0)}, 8, OHCI_NO_PHY_ID},  // header and a single quadlet
      {{}, 4, OHCI_NO_PHY_ID},
      {{}, 0, OHCI_NO_PHY_ID},
  };
  for (const auto &Row : Rows) {
    Load(Row.Packets, Row.Bytes);
    Buffer[2] = 0;  // inverses play no part
    EXPECT_EQ(GetLastSelfIdPhyId(&Record), Row.Expected);
  }
  EXPECT_EQ(GetLastSelfIdPhyId(nullptr), OHCI_NO_PHY_ID);
  Record.OhciBase = nullptr;
  EXPECT_EQ(GetLastSelfIdPhyId(&Record), OHCI_NO_PHY_ID);
}

// PhyBusReset on a started link: the emulated bus delivers the Self-ID phase.
class BusReset : public OhciMachine {
 protected:
  void SetUp() override {
    OhciMachine::SetUp();
    Build();
    PowerLink();
    ASSERT_EQ(Fw.Pool().Allocate(EfiBootServicesData, 4096, &Raw), EFI_SUCCESS);
    VOID *B = Base();
    OhciRegWrite(B, OHCI_SelfIDBuffer, (UINT32)(((uintptr_t)Raw + 2047) & ~(uintptr_t)2047));
    OhciRegWrite(B, OHCI_LinkControlSet, OHCI_LinkControl_rcvSelfID);
    ASSERT_EQ(TurnOnLPS(B), EFI_SUCCESS);
    ASSERT_EQ(TurnOnLinkEnable(B), EFI_SUCCESS);
  }
  void TearDown() override {
    ASSERT_EQ(OhciSoftReset(Base()), EFI_SUCCESS);
    Fw.Pool().Free(Raw);
    OhciMachine::TearDown();
  }
  unsigned IbrWrites() {
    unsigned n = 0;
    for (const auto &W : Hc->Phy().Writes()) n += W.Addr == 1 && (W.Value & PHY_IBR);
    return n;
  }
  void *Raw = nullptr;
};

TEST_F(BusReset, ConsistentSetOnTheFirstAttempt) {
  auto Camera = Wire->AttachDevice(*Hc, 2);
  Wire->AttachDevice(Camera);
  Hc->Phy().WriteRegister(PHY_REG_RHB_IBR, PHY_RHB | 0x3F);
  uint64_t Start = Now();
  EXPECT_EQ(PhyBusReset(Base()), EFI_SUCCESS);
  EXPECT_EQ(IbrWrites(), 1u);
  EXPECT_EQ(Now() - Start, 2 * 10 + 167u + 50000u);  // a PHY read and write, the settle, one look
  EXPECT_EQ(OhciRegRead(Base(), OHCI_IntEventSet) & 0x38000, 0u);
  OHCI_HOST_CONTROLLER Record{};
  Record.OhciBase = Base();
  EXPECT_EQ(GetLastSelfIdPhyId(&Record), 2u);  // three nodes, the local one root
  EXPECT_NE(OhciRegRead(Base(), OHCI_NodeID) & OHCI_NodeID_root, 0u);
  // Before the IBR write bits 17:16 are cleared; on success bits 17:15.
  auto Clears = Hc->WritesTo(OHCI_IntEventClear);
  ASSERT_EQ(Clears.size(), 2u);
  EXPECT_EQ(Clears[0].Value, 0x00030000u);
  EXPECT_EQ(Clears[1].Value, 0x00038000u);
}

TEST_F(BusReset, EventsOfABusResetAndItsSelfIdPhase) {
  ASSERT_EQ(PhyBusReset(Base()), EFI_SUCCESS);
  const UINT32 Generation = (OhciRegRead(Base(), OHCI_SelfIDCount) >> 16) & 0xFF;
  EXPECT_EQ(OhciRegRead(Base(), OHCI_SelfIDCount) & 0x7FC, 4u + 8);
  // OHCI 1.1 IntEvent: selfIDComplete2 bit 15, selfIDComplete bit 16, busReset bit 17.
  // busReset goes on and selfIDComplete off together; selfIDComplete2 stays as it was.
  OhciRegWrite(Base(), OHCI_IntEventSet, 0x00018000);
  Wire->AttachDevice(*Hc);
  EXPECT_EQ(OhciRegRead(Base(), OHCI_IntEventSet) & 0x00038000, 0x00028000u);
  // The reset is counted at once; the size starts again from 0 until the packets are in.
  EXPECT_EQ(OhciRegRead(Base(), OHCI_SelfIDCount) & 0x00FF07FC, ((Generation + 1) & 0xFF) << 16);
  EXPECT_EQ(OhciRegRead(Base(), OHCI_NodeID) & OHCI_NodeID_iDValid, 0u);
  Fw.Clock().Advance(1000);
  EXPECT_NE(OhciRegRead(Base(), OHCI_NodeID) & OHCI_NodeID_iDValid, 0u);
  EXPECT_EQ(OhciRegRead(Base(), OHCI_IntEventSet) & 0x00038000, 0x00038000u);
  EXPECT_EQ(OhciRegRead(Base(), OHCI_SelfIDCount) & 0x00FF07FC, ((Generation + 1) & 0xFF) << 16 | (4 + 2 * 8));
}

TEST_F(BusReset, RetriesAndGivesUp) {
  const std::string B = "PhyBusReset(): ";
  const std::string Gap = V + "phy_ID Does Not Increase Monotonically. (pSelfIDPkt->phy_ID == 1)";
  const std::string GiveUp = B + "Can NOT Get Valid Self-ID Packets Array. (EFI_TIMEOUT)";
  // The lone local node's packet, with its inverse spoilt in bit 0.
  const uint32_t Packet = Wire->Cables().ComputeSelfIdPhase(Wire->NodeOf(*Hc)).Packets.back();
  char Text[128];
  std::snprintf(Text, sizeof Text, "Logical Inverse Check Failed. (0x%08X, 0x%08X)", (unsigned)Packet,
                (unsigned)(~Packet ^ 1));
  const std::string Inverse = V + Text;
  const struct {
    const char *Name;
    host::OhciController::Faults Fault;
    EFI_STATUS Status;
    unsigned Attempts;
    std::vector<std::string> Lines;
  } Rows[] = {
      {"inconsistent twice", {.InconsistentSelfIdSets = 2}, EFI_SUCCESS, 3, {Inverse, Inverse}},
      {"root has a parent four times", {.InconsistentSelfIdSets = 4, .Corruption = host::SelfIdCorruption::RootHasParent},
       EFI_SUCCESS, 5, std::vector<std::string>(4, RootPort(0))},
      {"phy_ID gap five times", {.InconsistentSelfIdSets = 5, .Corruption = host::SelfIdCorruption::PhyIdGap},
       EFI_TIMEOUT, 5, {Gap, Gap, Gap, Gap, Gap, GiveUp}},
      {"selfIDComplete never", {.SelfIdCompleteNever = true}, EFI_TIMEOUT, 5, {GiveUp}},
      {"empty Self-ID phase", {.EmptySelfIdPhase = true}, EFI_NOT_READY, 1,
       {B + "No Self-ID Patckets Received. (EFI_NOT_READY)"}},
      {"IBR cannot be written", {.PhyInterfaceStuckBusy = true}, EFI_TIMEOUT, 0,
       {B + "Set IBR Bit Failed. (Time out)"}},
      {"IBR read answered for another register", {.ReplyForOtherRegister = true}, EFI_DEVICE_ERROR, 0,
       {B + "Set IBR Bit Failed. (Device Error)"}},
  };
  for (const auto &Row : Rows) {
    SCOPED_TRACE(Row.Name);
    ClearLog();
    Hc->Fault() = Row.Fault;
    size_t Before = Hc->Phy().Writes().size();
    unsigned IbrBefore = IbrWrites();
    uint64_t Start = Now();
    EXPECT_EQ(PhyBusReset(Base()), Row.Status);
    EXPECT_EQ(IbrWrites() - IbrBefore, Row.Attempts);
    if (Row.Fault.SelfIdCompleteNever) {
      EXPECT_GE(Now() - Start, 5u * (167 + 5 * 50000));
    }
    if (Row.Attempts == 0) {
      EXPECT_EQ(Hc->Phy().Writes().size(), Before);
    }
    ExpectLog(Row.Lines);
    Hc->Fault() = {};
  }
}

}  // namespace
