// The emulated controller's link side, driven as a full driver drives it: the interrupt
// level, AT programs in each descriptor form with their status written back, AR
// buffer-fill across buffer boundaries, the bus reset's effect on both, the CSR lock
// registers, the configuration ROM image taken at a bus reset, the cycle timer, and two
// controllers cabled together that answer each other's requests.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/host/Firmware.h"
#include "platform/host/ohci/FireWire.h"
#include "tests/ohci/OhciFixture.h"
#include "uefi/Ohci.h"

namespace {

using host::OhciController;

constexpr uint32_t kAllEvents = 0x7FFFFFFFu;
// A node's memory: Self-ID buffer, configuration ROM image, AR rings, AT programs.
constexpr uint32_t kSelfIds = 0x0000, kRom = 0x0800, kArReqDesc = 0x0C00, kArRspDesc = 0x0D00, kArReqBuf = 0x1000,
                   kArRspBuf = 0x2000, kAtReq = 0x3000, kAtRsp = 0x3800, kNodeSpan = 0x4000;
constexpr unsigned kArBuffers = 4;
constexpr uint32_t kRomHeader = 0x0404A5A5u;  // info_length 4, crc_length 4
constexpr uint64_t kRomBase = 0xFFFFF0000400ull;

enum : uint32_t { kWriteQuadlet = 0, kWriteBlock = 1, kReadQuadlet = 4, kReadBlock = 5, kLock = 9 };

uint32_t Be(const uint8_t *P) { return (uint32_t)P[0] << 24 | P[1] << 16 | P[2] << 8 | P[3]; }

class Link : public ::testing::Test {
 protected:
  struct Node {
    OhciController *Hc = nullptr;
    uint8_t *Mem = nullptr;
    uint32_t BufSize = 0;
    uint32_t Addr(uint32_t Offset) const { return (uint32_t)(uintptr_t)(Mem + Offset); }
    void Put(uint32_t Offset, uint32_t V) const { std::memcpy(Mem + Offset, &V, 4); }
    uint32_t Get(uint32_t Offset) const {
      uint32_t V;
      std::memcpy(&V, Mem + Offset, 4);
      return V;
    }
    uint32_t R(uint32_t Offset) const { return Hc->Read32(Offset); }
    void W(uint32_t Offset, uint32_t V) const { Hc->Write32(Offset, V); }
    uint32_t Id() const { return 0xFFC0 | (R(OHCI_NodeID) & OHCI_NodeID_nodeNumberMask); }
  };

  void SetUp() override {
    void *Raw = nullptr;
    ASSERT_EQ(Fw.Pool().Allocate(EfiBootServicesData, 2 * kNodeSpan + 4096, &Raw), EFI_SUCCESS);
    uint8_t *Aligned = (uint8_t *)(((uintptr_t)Raw + 4095) & ~(uintptr_t)4095);
    std::memset(Aligned, 0, 2 * kNodeSpan);
    A.Mem = Aligned;
    B.Mem = Aligned + kNodeSpan;
    A.Hc = &Wire.AddController();
    B.Hc = &Wire.AddController();
  }
  void TearDown() override { EXPECT_TRUE(Fw.Violations().Empty()) << Fw.Violations().Joined(); }
  void Pass(uint64_t Us) { Fw.Clock().Advance(Us); }

  // Link power, Self-ID buffer, a configuration ROM, the link enabled and both AR rings
  // running (kArBuffers buffers of BufSize bytes, the last one ending the chain).
  void Start(Node &N, uint32_t BufSize = 256) {
    N.BufSize = BufSize;
    N.W(OHCI_HCControlSet, OHCI_HCControl_LPS);
    Pass(N.Hc->Times().LpsUs);
    N.W(OHCI_SelfIDBuffer, N.Addr(kSelfIds));
    N.W(OHCI_LinkControlSet, OHCI_LinkControl_rcvSelfID | OHCI_LinkControl_rcvPhyPkt);
    WriteRom(N, kRom, 0x00110000u);
    N.W(OHCI_ConfigROMhdr, kRomHeader);
    N.W(OHCI_ConfigROMmap, N.Addr(kRom));
    N.W(OHCI_AsReqFilterHiSet, OHCI_AsynchronousRequestFilterHi_asynReqResourceAll);
    N.W(OHCI_IntMaskSet, kAllEvents | OHCI_Int_masterIntEnable);
    N.W(OHCI_HCControlSet, OHCI_HCControl_linkEnable | OHCI_HCControl_BIBimageValid);
    Pass(N.Hc->Times().LinkEnableUs);
    for (unsigned Ctx = 0; Ctx < 2; ++Ctx) {
      const uint32_t Desc = Ctx == 0 ? kArReqDesc : kArRspDesc, Buf = Ctx == 0 ? kArReqBuf : kArRspBuf;
      for (unsigned k = 0; k < kArBuffers; ++k) {
        const uint32_t D = Desc + 16 * k;
        N.Put(D, OHCI_CMD_INPUT_MORE << OHCI_DESCRIPTOR_cmdShift | OHCI_DESCRIPTOR_s |
                     OHCI_INT_ALWAYS << OHCI_DESCRIPTOR_iShift | OHCI_BRANCH_ALWAYS << OHCI_DESCRIPTOR_bShift | BufSize);
        N.Put(D + 4, N.Addr(Buf + BufSize * k));
        N.Put(D + 8, k + 1 < kArBuffers ? N.Addr(D + 16) | 1 : 0);
        N.Put(D + 12, BufSize);
      }
      const uint32_t Base = Ctx == 0 ? OHCI_AsReqRcvContextBase : OHCI_AsRspRcvContextBase;
      N.W(Base + OHCI_CommandPtr, N.Addr(Desc) | 1);
      N.W(Base + OHCI_ContextControlSet, OHCI_ContextControl_run);
    }
  }
  // An image whose quadlets 5 on are Fill, Fill + 1, ... (in bus byte order, as a ROM is).
  void WriteRom(Node &N, uint32_t Offset, uint32_t Fill) {
    for (uint32_t q = 0; q < 256; ++q) {
      const uint32_t V = q == 0 ? kRomHeader : q == 1 ? OHCI_BUS_ID_1394 : Fill + q;
      const uint8_t Bytes[4] = {(uint8_t)(V >> 24), (uint8_t)(V >> 16), (uint8_t)(V >> 8), (uint8_t)V};
      std::memcpy(N.Mem + Offset + 4 * q, Bytes, 4);
    }
  }
  // Both started and cabled: one bus reset, its Self-ID phase over, busReset cleared.
  void Cable(uint32_t BufSizeOfB = 256) {
    Start(A);
    Start(B, BufSizeOfB);
    Wire.Cables().Connect(Wire.NodeOf(*A.Hc), 0, Wire.NodeOf(*B.Hc), 0);
    Pass(A.Hc->Times().SelfIdPhaseUs + 10);
    ASSERT_NE(A.R(OHCI_NodeID) & OHCI_NodeID_iDValid, 0u);
    for (Node *N : {&A, &B}) N->W(OHCI_IntEventClear, kAllEvents);
  }

  // The bytes an AR context has written so far, its buffers one after the other.
  std::vector<uint8_t> ArStream(const Node &N, unsigned Ctx) const {
    std::vector<uint8_t> Out;
    const uint32_t Desc = Ctx == 0 ? kArReqDesc : kArRspDesc, Buf = Ctx == 0 ? kArReqBuf : kArRspBuf;
    for (unsigned k = 0; k < kArBuffers; ++k) {
      const uint32_t Used = N.BufSize - (N.Get(Desc + 16 * k + 12) & 0xFFFF);
      Out.insert(Out.end(), N.Mem + Buf + N.BufSize * k, N.Mem + Buf + N.BufSize * k + Used);
    }
    return Out;
  }
  static std::vector<uint32_t> Quadlets(const std::vector<uint8_t> &Bytes, size_t From = 0) {
    std::vector<uint32_t> Q((Bytes.size() - From) / 4);
    std::memcpy(Q.data(), Bytes.data() + From, Q.size() * 4);
    return Q;
  }

  // An AT program for one packet at Offset: its host-format header in an immediate
  // descriptor, then one standard descriptor per piece of data (OUTPUT_LAST-Immediate
  // when there is none). Runs it and returns the last descriptor's status quadlet.
  uint32_t Transmit(const Node &N, unsigned Ctx, const std::vector<uint32_t> &Header,
                    const std::vector<std::vector<uint8_t>> &Pieces = {}) {
    const uint32_t At = Ctx == 0 ? kAtReq : kAtRsp;
    std::memset(N.Mem + At, 0, 0x800);
    const uint32_t Tail = OHCI_INT_ALWAYS << OHCI_DESCRIPTOR_iShift | OHCI_BRANCH_ALWAYS << OHCI_DESCRIPTOR_bShift;
    const uint32_t Cmd0 = Pieces.empty() ? OHCI_CMD_OUTPUT_LAST : OHCI_CMD_OUTPUT_MORE;
    N.Put(At, Cmd0 << OHCI_DESCRIPTOR_cmdShift | OHCI_KEY_IMMEDIATE << OHCI_DESCRIPTOR_keyShift |
                  (Pieces.empty() ? Tail : 0) | (uint32_t)(4 * Header.size()));
    for (size_t i = 0; i < Header.size(); ++i) N.Put(At + 16 + 4 * (uint32_t)i, Header[i]);
    uint32_t Last = At;
    for (size_t k = 0; k < Pieces.size(); ++k) {
      const uint32_t D = At + 32 + 16 * (uint32_t)k, Data = At + 0x400 + 0x40 * (uint32_t)k;
      std::memcpy(N.Mem + Data, Pieces[k].data(), Pieces[k].size());
      const bool IsLast = k + 1 == Pieces.size();
      N.Put(D, (IsLast ? OHCI_CMD_OUTPUT_LAST : OHCI_CMD_OUTPUT_MORE) << OHCI_DESCRIPTOR_cmdShift | (IsLast ? Tail : 0) |
                   (uint32_t)Pieces[k].size());
      N.Put(D + 4, N.Addr(Data));
      Last = D;
    }
    const uint32_t Z = 2 + (uint32_t)Pieces.size();
    const uint32_t Base = Ctx == 0 ? OHCI_AsReqTrContextBase : OHCI_AsRspTrContextBase;
    N.W(Base + OHCI_ContextControlClear, OHCI_ContextControl_run);
    N.W(Base + OHCI_CommandPtr, N.Addr(At) | Z);
    N.W(Base + OHCI_ContextControlSet, OHCI_ContextControl_run);
    Pass(N.Hc->Times().PacketUs + N.Hc->Times().ResponseUs + 10);
    return N.Get(Last + 12);
  }
  // Host-format request headers (speed S400).
  static std::vector<uint32_t> Request(uint32_t Tcode, uint32_t Dest, uint64_t Offset, uint32_t Q3, unsigned Tl = 5) {
    std::vector<uint32_t> H{2u << 16 | Tl << 10 | 1u << 8 | Tcode << 4, Dest << 16 | (uint32_t)(Offset >> 32),
                            (uint32_t)Offset};
    if (Tcode != kReadQuadlet) H.push_back(Q3);
    return H;
  }

  host::Firmware Fw;
  host::FireWire Wire{Fw.Clock(), Fw.Dma()};
  Node A, B;
};

uint32_t Event(uint32_t Status) { return (Status >> 16) & OHCI_ContextControl_eventCodeMask; }

TEST_F(Link, InterruptLevelIsEnabledEventsWhileMasterIntEnableIsSet) {
  std::vector<bool> Changes;
  A.Hc->SetInterruptLine([&Changes](bool Level) { Changes.push_back(Level); });
  struct Case {
    uint32_t Events, Mask;
    bool Level;
  };
  const Case Cases[] = {
      {OHCI_Int_busReset, OHCI_Int_busReset | OHCI_Int_masterIntEnable, true},
      {OHCI_Int_busReset, OHCI_Int_busReset, false},
      {OHCI_Int_busReset, OHCI_Int_RQPkt | OHCI_Int_masterIntEnable, false},
      {0, kAllEvents | OHCI_Int_masterIntEnable, false},
      {OHCI_Int_selfIDComplete2 | OHCI_Int_phyRegRcvd, OHCI_Int_phyRegRcvd | OHCI_Int_masterIntEnable, true},
      {OHCI_Int_unrecoverableError, OHCI_Int_unrecoverableError | OHCI_Int_masterIntEnable, true},
  };
  for (const Case &C : Cases) {
    A.W(OHCI_IntEventClear, 0xFFFFFFFFu);
    A.W(OHCI_IntMaskClear, 0xFFFFFFFFu);
    A.W(OHCI_IntMaskSet, C.Mask);
    A.W(OHCI_IntEventSet, C.Events);
    EXPECT_EQ(A.Hc->InterruptAsserted(), C.Level) << std::hex << C.Events << " " << C.Mask;
    // IntEventClear reads the enabled events; IntEventSet reads them all.
    EXPECT_EQ(A.R(OHCI_IntEventClear), C.Events & C.Mask);
    EXPECT_EQ(A.R(OHCI_IntEventSet), C.Events);
  }
  A.W(OHCI_IntEventClear, 0xFFFFFFFFu);
  EXPECT_FALSE(A.Hc->InterruptAsserted());
  // The line hears each change once: off at the start, then on and off for the two cases that raise it.
  EXPECT_EQ(Changes, (std::vector<bool>{false, true, false, true, false, true, false}));
}

class LinkOnPci : public ohcitest::OhciMachine {};

TEST_F(LinkOnPci, TheFunctionsPinAndStatusShowTheInterrupt) {
  Build();
  host::PciFunction &Fn = *Fabric.Find({0, 0, ohcitest::kDevice, 0});
  EXPECT_EQ(Fn.ConfigRead(PCI_INT_PIN_OFFSET, 1), 1u) << "INTA#";
  EXPECT_EQ(Fn.ConfigRead(PCI_STATUS_OFFSET, 2) & EFI_PCI_STATUS_INTERRUPT, 0u);
  OhciRegWrite(Base(), OHCI_IntMaskSet, OHCI_Int_softInterrupt | OHCI_Int_masterIntEnable);
  OhciRegWrite(Base(), OHCI_IntEventSet, OHCI_Int_softInterrupt);
  EXPECT_NE(Fn.ConfigRead(PCI_STATUS_OFFSET, 2) & EFI_PCI_STATUS_INTERRUPT, 0u);
  EXPECT_TRUE(Fn.InterruptAsserted());
  // Interrupt Disable silences the pin; Status still tells the interrupt is pending.
  Fn.ConfigWrite(PCI_COMMAND_OFFSET, 2, Fn.Command() | EFI_PCI_COMMAND_INTERRUPT_DISABLE);
  EXPECT_FALSE(Fn.InterruptAsserted());
  EXPECT_NE(Fn.ConfigRead(PCI_STATUS_OFFSET, 2) & EFI_PCI_STATUS_INTERRUPT, 0u);
  Fn.ConfigWrite(PCI_COMMAND_OFFSET, 2, Fn.Command() & ~EFI_PCI_COMMAND_INTERRUPT_DISABLE);
  EXPECT_TRUE(Fn.InterruptAsserted());
  OhciRegWrite(Base(), OHCI_IntEventClear, OHCI_Int_softInterrupt);
  EXPECT_EQ(Fn.ConfigRead(PCI_STATUS_OFFSET, 2) & EFI_PCI_STATUS_INTERRUPT, 0u);
  EXPECT_FALSE(Fn.InterruptAsserted());
}

TEST_F(Link, EachAtDescriptorFormSendsItsPacketAndWritesItsStatus) {
  Cable();
  const uint64_t Where = 0x0001'0000'0100ull;
  struct Form {
    const char *Name;
    uint32_t Tcode;
    std::vector<std::vector<uint8_t>> Pieces;
    std::vector<uint8_t> Data;  // what reaches the other node
  };
  const Form Forms[] = {
      {"OUTPUT_LAST-Immediate", kWriteQuadlet, {}, {0xDE, 0xAD, 0xBE, 0xEF}},
      {"OUTPUT_MORE-Immediate, OUTPUT_LAST", kWriteBlock, {{1, 2, 3, 4, 5, 6, 7, 8}}, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"OUTPUT_MORE-Immediate, OUTPUT_MORE, OUTPUT_LAST",
       kWriteBlock,
       {{9, 8, 7, 6}, {5, 4, 3, 2, 1, 0}},
       {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0, 0}},
  };
  size_t Seen = ArStream(B, 0).size();
  for (const Form &F : Forms) {
    SCOPED_TRACE(F.Name);
    uint32_t Q3;
    if (F.Tcode == kWriteQuadlet)
      std::memcpy(&Q3, F.Data.data(), 4);  // the data quadlet as memory holds it
    else
      Q3 = (F.Tcode == kWriteBlock ? (F.Pieces.size() == 1 ? 8u : 10u) : 0) << 16;
    A.W(OHCI_IntEventClear, kAllEvents);
    const uint32_t Status = Transmit(A, 0, Request(F.Tcode, B.Id(), Where, Q3), F.Pieces);
    EXPECT_EQ(Event(Status), OHCI_ack_pending);
    EXPECT_EQ((Status >> 16) & (OHCI_ContextControl_run | OHCI_ContextControl_active),
              OHCI_ContextControl_run | OHCI_ContextControl_active);
    EXPECT_EQ(Status & 0xFFFF, (A.R(OHCI_IsochronousCycleTimer) >> 12) & 0xFFFF) << "timeStamp: cycle timer stopped";
    EXPECT_NE(A.R(OHCI_IntEventSet) & OHCI_Int_reqTxComplete, 0u);
    EXPECT_EQ(A.R(OHCI_AtRequestContextControlSet) & (OHCI_ContextControl_active | OHCI_ContextControl_dead), 0u)
        << "idle at the end of the program";
    // On the wire: destination_ID first, our source_ID, the data in bus order.
    const host::AsyncPacket &P = A.Hc->SentPackets().back();
    EXPECT_EQ(P.Quadlets[0], B.Id() << 16 | 5u << 10 | 1u << 8 | F.Tcode << 4);
    EXPECT_EQ(P.Quadlets[1], A.Id() << 16 | 1u);
    EXPECT_EQ(P.Speed, 2);
    // The other node's AR request context holds it as the wire had it, then its trailer.
    const std::vector<uint8_t> Stream = ArStream(B, 0);
    std::vector<uint32_t> Q = Quadlets(Stream, Seen);
    Seen = Stream.size();
    ASSERT_EQ(Q.size(), 4 + (F.Tcode == kWriteBlock ? F.Data.size() / 4 : 0) + 1);
    EXPECT_EQ(Q[0], P.Quadlets[0]);
    EXPECT_EQ(Q[1], P.Quadlets[1]);
    EXPECT_EQ(Q[2], 0x100u);
    const uint8_t *Data = Stream.data() + Stream.size() - 4 - F.Data.size();
    EXPECT_EQ(std::vector<uint8_t>(Data, Data + F.Data.size()), F.Data);
    EXPECT_EQ(Q.back() >> 16, OHCI_ack_pending | 2u << 5) << "ack_pending at S400";
    EXPECT_NE(B.R(OHCI_IntEventSet) & OHCI_Int_RQPkt, 0u);
  }
  const size_t First = A.Hc->SentPackets().size() - 3;
  EXPECT_EQ(A.Hc->SentPackets()[First].Quadlets[3], 0xDEADBEEFu) << "the quadlet write's data on the wire";
}

TEST_F(Link, SoftwareAnswersARequestThroughTheAtResponseContext) {
  Cable();
  const size_t Requests = ArStream(B, 0).size(), Responses = ArStream(A, 1).size();
  // A split transaction: the request is acked pending and goes to B's software...
  EXPECT_EQ(Event(Transmit(A, 0, Request(kReadQuadlet, B.Id(), 0x0001'0000'0040ull, 0, 9))), OHCI_ack_pending);
  const std::vector<uint32_t> Got = Quadlets(ArStream(B, 0), Requests);
  ASSERT_EQ(Got.size(), 4u);
  EXPECT_EQ(Got[0], B.Id() << 16 | 9u << 10 | 1u << 8 | kReadQuadlet << 4);
  EXPECT_EQ(Got[1] >> 16, A.Id());
  // ...which sends the response through its AT response context.
  const uint8_t Data[4] = {0x12, 0x34, 0x56, 0x78};
  uint32_t Q3;
  std::memcpy(&Q3, Data, 4);
  B.W(OHCI_IntEventClear, kAllEvents);
  const uint32_t Status = Transmit(B, 1, {2u << 16 | 9u << 10 | 1u << 8 | 6u << 4, A.Id() << 16, 0, Q3});
  EXPECT_EQ(Event(Status), OHCI_ack_complete);
  EXPECT_NE(B.R(OHCI_IntEventSet) & OHCI_Int_respTxComplete, 0u);
  EXPECT_EQ(B.R(OHCI_IntEventSet) & OHCI_Int_reqTxComplete, 0u);
  const std::vector<uint8_t> Stream = ArStream(A, 1);
  ASSERT_EQ(Stream.size(), Responses + 20);
  EXPECT_EQ(Quadlets(Stream, Responses)[0], A.Id() << 16 | 9u << 10 | 1u << 8 | 6u << 4);
  EXPECT_EQ(Be(&Stream[Responses + 12]), 0x12345678u);
  // A request in the response context is refused, not sent.
  EXPECT_EQ(Event(Transmit(B, 1, Request(kReadQuadlet, A.Id(), 0x0001'0000'0040ull, 0))), OHCI_evt_tcode_err);
}

TEST_F(Link, ThePhysicalResponseUnitServesNodesItsFilterEnables) {
  Cable();
  A.W(OHCI_HCControlSet, OHCI_HCControl_postedWriteEnable);
  const uint8_t Bytes[8] = {0xCA, 0xFE, 0xF0, 0x0D, 1, 2, 3, 4};
  std::memcpy(A.Mem + 0x3C00, Bytes, 8);
  const uint32_t Where = A.Addr(0x3C00);
  auto ReadBlock = [&]() {
    const size_t Seen = ArStream(B, 1).size();
    const uint32_t Status = Transmit(B, 0, Request(kReadBlock, A.Id(), Where, 8u << 16));
    const std::vector<uint8_t> Stream = ArStream(B, 1);
    return std::make_pair(Event(Status), std::vector<uint8_t>(Stream.begin() + (long)std::min(Seen + 16, Stream.size()),
                                                              Stream.begin() + (long)std::min(Seen + 24, Stream.size())));
  };
  const size_t Requests = ArStream(A, 0).size();
  // Not enabled for B: the request goes to software.
  EXPECT_EQ(ReadBlock().first, OHCI_ack_pending);
  EXPECT_EQ(ArStream(A, 0).size(), Requests + 20);
  // Enabled: the read is answered from memory, a write is posted (acked complete) and lands.
  A.W(OHCI_PhyReqFilterLoSet, 1u << (B.Id() & 0x3F));
  const auto [Ack, Data] = ReadBlock();
  EXPECT_EQ(Ack, OHCI_ack_pending);
  EXPECT_EQ(Data, std::vector<uint8_t>(Bytes, Bytes + 8));
  const std::vector<uint8_t> New{9, 8, 7, 6};
  EXPECT_EQ(Event(Transmit(B, 0, Request(kWriteBlock, A.Id(), Where + 4, 4u << 16), {New})), OHCI_ack_complete);
  EXPECT_EQ(std::vector<uint8_t>(A.Mem + 0x3C04, A.Mem + 0x3C08), New);
  EXPECT_EQ(ArStream(A, 0).size(), Requests + 20) << "software saw neither";
  // Above 4 GB is not physical.
  EXPECT_EQ(Event(Transmit(B, 0, Request(kReadQuadlet, A.Id(), 0x0001'0000'0000ull, 0))), OHCI_ack_pending);
  EXPECT_EQ(ArStream(A, 0).size(), Requests + 20 + 16);  // A posted write that memory refuses is postedWriteErr, with where it went.
  A.W(OHCI_IntEventClear, kAllEvents);
  EXPECT_EQ(Event(Transmit(B, 0, Request(kWriteQuadlet, A.Id(), 0x10, 0))), OHCI_ack_complete);
  EXPECT_NE(A.R(OHCI_IntEventSet) & OHCI_Int_postedWriteErr, 0u);
  EXPECT_EQ(A.R(OHCI_PostedWriteAddressLo), 0x10u);
  EXPECT_EQ(A.R(OHCI_PostedWriteAddressHi), B.Id() << 16);
  EXPECT_EQ(Fw.Violations().All().size(), 1u) << "the DMA outside memory";
  Fw.Violations().Clear();
}

TEST_F(Link, ProgramsTheControllerCannotRunKillTheContext) {
  Cable();
  struct Bad {
    const char *Name;
    uint32_t Control0;
  };
  // The first descriptor must carry the header as immediate data, with a command AT knows.
  const Bad Cases[] = {
      {"standard first descriptor", OHCI_CMD_OUTPUT_LAST << OHCI_DESCRIPTOR_cmdShift | 3u << 20 | 3u << 18 | 12},
      {"INPUT_MORE", OHCI_CMD_INPUT_MORE << OHCI_DESCRIPTOR_cmdShift | 2u << 24 | 3u << 18 | 12},
      {"immediate longer than 16 bytes", OHCI_CMD_OUTPUT_LAST << OHCI_DESCRIPTOR_cmdShift | 2u << 24 | 3u << 18 | 20},
      {"branch control not 'always'", OHCI_CMD_OUTPUT_LAST << OHCI_DESCRIPTOR_cmdShift | 2u << 24 | 12},
  };
  for (const Bad &C : Cases) {
    SCOPED_TRACE(C.Name);
    A.W(OHCI_IntEventClear, kAllEvents);
    A.W(OHCI_AtRequestContextControlClear, OHCI_ContextControl_run);
    EXPECT_EQ(A.R(OHCI_AtRequestContextControlSet) & OHCI_ContextControl_dead, 0u) << "clearing run revives it";
    A.Put(kAtReq, C.Control0);
    A.W(OHCI_AtRequestCommandPtr, A.Addr(kAtReq) | 2);
    const size_t Sent = A.Hc->SentPackets().size();
    A.W(OHCI_AtRequestContextControlSet, OHCI_ContextControl_run);
    Pass(20);
    const uint32_t Control = A.R(OHCI_AtRequestContextControlSet);
    EXPECT_EQ(Control & (OHCI_ContextControl_dead | OHCI_ContextControl_active), OHCI_ContextControl_dead);
    EXPECT_EQ(Control & OHCI_ContextControl_eventCodeMask, OHCI_evt_unknown);
    EXPECT_NE(A.R(OHCI_IntEventSet) & OHCI_Int_unrecoverableError, 0u);
    EXPECT_EQ(A.Hc->SentPackets().size(), Sent);
  }
}

TEST_F(Link, TheLinkAnswersConfigurationRomReadsFromItsRegistersAndImage) {
  Cable();
  B.W(OHCI_BusOptions, 0x0000A0E2u);
  struct Read {
    uint64_t Offset;
    uint32_t Length;  // 0: a quadlet read
    std::vector<uint32_t> Expected;
  };
  const Read Reads[] = {
      {kRomBase, 0, {kRomHeader}},
      {kRomBase + 4, 0, {OHCI_BUS_ID_1394}},
      {kRomBase + 8, 0, {0x0000A0E2u}},
      {kRomBase + 0x0C, 0, {0x00112233u}},
      {kRomBase + 0x14, 0, {0x00110005u}},
      {kRomBase, 24, {kRomHeader, OHCI_BUS_ID_1394, 0x0000A0E2u, 0x00112233u, 0x44556677u, 0x00110005u}},
      {kRomBase + 0x3FC, 0, {0x001100FFu}},
  };
  size_t Seen = ArStream(A, 1).size();
  const size_t RequestsSeen = ArStream(B, 0).size();
  for (const Read &R : Reads) {
    SCOPED_TRACE(std::to_string(R.Offset - kRomBase));
    const uint32_t T = R.Length == 0 ? kReadQuadlet : kReadBlock;
    const uint32_t Status = Transmit(A, 0, Request(T, B.Id(), R.Offset, R.Length << 16));
    EXPECT_EQ(Event(Status), OHCI_ack_pending);
    const std::vector<uint8_t> Stream = ArStream(A, 1);
    const std::vector<uint32_t> Q = Quadlets(Stream, Seen);
    ASSERT_GE(Q.size(), 5u);
    EXPECT_EQ(Q[0], A.Id() << 16 | 5u << 10 | 1u << 8 | (T + 2) << 4) << "a response to A with the request's label";
    EXPECT_EQ(Q[1], B.Id() << 16 | 0u) << "rcode complete";
    std::vector<uint32_t> Data;
    const uint8_t *At = Stream.data() + Seen + (T == kReadQuadlet ? 12 : 16);
    for (size_t i = 0; i < R.Expected.size(); ++i) Data.push_back(Be(At + 4 * i));
    EXPECT_EQ(Data, R.Expected);
    if (T == kReadBlock) {
      EXPECT_EQ(Q[3], R.Length << 16);
    }
    EXPECT_EQ(Q.back() >> 16 & 0x1F, OHCI_ack_complete);
    Seen = Stream.size();
  }
  EXPECT_EQ(ArStream(B, 0).size(), RequestsSeen) << "software saw none of them";
  EXPECT_NE(A.R(OHCI_IntEventSet) & OHCI_Int_RSPkt, 0u);
}

TEST_F(Link, ANewConfigurationRomIsTakenAtTheNextBusReset) {
  Cable();
  auto ReadQuadlet = [&](uint64_t Offset) {
    const size_t Seen = ArStream(A, 1).size();
    Transmit(A, 0, Request(kReadQuadlet, B.Id(), Offset, 0));
    const std::vector<uint8_t> Stream = ArStream(A, 1);
    return Stream.size() >= Seen + 16 ? Be(&Stream[Seen + 12]) : 0xBAD0BAD0u;
  };
  // The header and bus options registers are what the bus sees at once.
  B.W(OHCI_ConfigROMhdr, 0x0404C7C7u);
  EXPECT_EQ(ReadQuadlet(kRomBase), 0x0404C7C7u);
  B.W(OHCI_ConfigROMhdr, kRomHeader);
  // A new image while the link is enabled waits for the next bus reset.
  WriteRom(B, 0x2800, 0x00220000u);
  const uint8_t NewOptions[4] = {0x00, 0x00, 0xB0, 0x02};
  std::memcpy(B.Mem + 0x2808, NewOptions, 4);
  B.W(OHCI_ConfigROMmap, B.Addr(0x2800));
  EXPECT_EQ(B.R(OHCI_ConfigROMmap), B.Addr(0x2800)) << "the register reads what was written";
  EXPECT_EQ(ReadQuadlet(kRomBase + 0x14), 0x00110005u) << "the bus still sees the old image";
  Wire.Cables().ResetBus(Wire.NodeOf(*A.Hc));
  Pass(A.Hc->Times().SelfIdPhaseUs + 10);
  for (Node *N : {&A, &B}) N->W(OHCI_IntEventClear, kAllEvents);
  EXPECT_EQ(ReadQuadlet(kRomBase + 0x14), 0x00220005u);
  // The reset loaded the header and bus options from the image's quadlets 0 and 2 as
  // host quadlets, unswapped; software writes the values it means.
  EXPECT_EQ(B.R(OHCI_ConfigROMhdr), __builtin_bswap32(kRomHeader));
  EXPECT_EQ(B.R(OHCI_BusOptions), 0x02B00000u);
  // A reset with no new image leaves the registers alone.
  B.W(OHCI_ConfigROMhdr, kRomHeader);
  Wire.Cables().ResetBus(Wire.NodeOf(*A.Hc));
  Pass(A.Hc->Times().SelfIdPhaseUs + 10);
  for (Node *N : {&A, &B}) N->W(OHCI_IntEventClear, kAllEvents);
  EXPECT_EQ(ReadQuadlet(kRomBase), kRomHeader);
  // Without BIBimageValid the configuration ROM is not served.
  B.W(OHCI_HCControlClear, OHCI_HCControl_BIBimageValid);
  EXPECT_EQ(Event(Transmit(A, 0, Request(kReadQuadlet, B.Id(), kRomBase, 0))), OHCI_ack_type_error);
}

TEST_F(Link, CsrLockRegistersCompareAndSwap) {
  Cable();
  auto Swap = [&](uint32_t Sel, uint32_t Compare, uint32_t Data) {
    A.W(OHCI_CSRData, Data);
    A.W(OHCI_CSRCompareData, Compare);
    A.W(OHCI_CSRControl, Sel);
    EXPECT_NE(A.R(OHCI_CSRControl) & OHCI_CSRControl_csrDone, 0u);
    return A.R(OHCI_CSRData);
  };
  auto Current = [&](uint32_t Sel) { return Swap(Sel, 0x5A5A5A5Au, 0x5A5A5A5Au); };
  struct Case {
    uint32_t Sel, Compare, Data, Old, After;
  };
  // From the values a bus reset gives them: no bus manager, all bandwidth, every channel.
  const Case Cases[] = {
      {OHCI_CSR_BUS_MANAGER_ID, 0x3F, 0x01, 0x3F, 0x01},
      {OHCI_CSR_BUS_MANAGER_ID, 0x3F, 0x02, 0x01, 0x01},
      {OHCI_CSR_BANDWIDTH_AVAILABLE, 4915, 4915 - 320, 4915, 4915 - 320},
      {OHCI_CSR_CHANNELS_AVAILABLE_HI, 0xFFFFFFFFu, 0x7FFFFFFFu, 0xFFFFFFFFu, 0x7FFFFFFFu},
      {OHCI_CSR_CHANNELS_AVAILABLE_LO, 0xFFFFFFFEu, 0u, 0xFFFFFFFFu, 0xFFFFFFFFu},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Sel);
    EXPECT_EQ(Swap(C.Sel, C.Compare, C.Data), C.Old);
    EXPECT_EQ(Current(C.Sel), C.After);
  }
  // Another node's lock request reaches the same registers, answered by the link.
  Swap(OHCI_CSR_BUS_MANAGER_ID, 0x01, 0x3F);
  const std::vector<uint8_t> Arg{0, 0, 0, 0x3F, 0, 0, 0, (uint8_t)(B.Id() & 0x3F)};
  const size_t Seen = ArStream(B, 1).size();
  EXPECT_EQ(Event(Transmit(B, 0, Request(kLock, A.Id(), 0xFFFFF000021Cull, 8u << 16 | 2), {Arg})), OHCI_ack_pending);
  const std::vector<uint8_t> Stream = ArStream(B, 1);
  ASSERT_EQ(Stream.size(), Seen + 24);
  EXPECT_EQ(Quadlets(Stream, Seen)[3], 4u << 16 | 2) << "lock response with the old value";
  EXPECT_EQ(Be(&Stream[Seen + 16]), 0x3Fu);
  EXPECT_EQ(Current(OHCI_CSR_BUS_MANAGER_ID), B.Id() & 0x3F);
  // A bus reset restores them, the channels and bandwidth from their Initial registers.
  A.W(OHCI_InitialChannelsAvailableHi, 0xFFFFFFFEu);
  Wire.Cables().ResetBus(Wire.NodeOf(*A.Hc));
  Pass(A.Hc->Times().SelfIdPhaseUs + 10);
  EXPECT_EQ(Current(OHCI_CSR_BUS_MANAGER_ID), 0x3Fu);
  EXPECT_EQ(Current(OHCI_CSR_BANDWIDTH_AVAILABLE), 4915u);
  EXPECT_EQ(Current(OHCI_CSR_CHANNELS_AVAILABLE_HI), 0xFFFFFFFEu);
}

TEST_F(Link, ArBufferFillRunsAcrossBuffersAndRefusesWhatDoesNotFit) {
  Cable(24);  // B's AR buffers hold 24 bytes each
  // The bus-reset packet (16 bytes) came first; each write of 12 bytes takes 32 more.
  const std::vector<uint8_t> Payload{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const uint32_t Events[] = {OHCI_ack_pending, OHCI_ack_pending, OHCI_ack_busy_X};
  for (uint32_t Expected : Events)
    EXPECT_EQ(Event(Transmit(A, 0, Request(kWriteBlock, B.Id(), 0x0001'0000'0000ull, 12u << 16), {Payload})), Expected);
  // 80 bytes in four 24-byte buffers: three full, the fourth with 16 left.
  const uint16_t ResCounts[kArBuffers] = {0, 0, 0, 16};
  for (unsigned k = 0; k < kArBuffers; ++k) EXPECT_EQ(B.Get(kArReqDesc + 16 * k + 12) & 0xFFFF, ResCounts[k]) << k;
  const std::vector<uint8_t> Stream = ArStream(B, 0);
  ASSERT_EQ(Stream.size(), 80u);
  for (size_t Packet : {16u, 48u}) {
    EXPECT_EQ(Quadlets(Stream, Packet)[3], 12u << 16);
    EXPECT_EQ(std::vector<uint8_t>(Stream.begin() + Packet + 16, Stream.begin() + Packet + 28), Payload);
  }
  EXPECT_NE(B.R(OHCI_IntEventSet) & OHCI_Int_ARRQ, 0u) << "buffers with i 'always' completed";
  // Software gives the chain a fifth buffer: the next packet fits again.
  const uint32_t Fifth = kArReqDesc + 16 * kArBuffers;
  B.Put(Fifth, B.Get(kArReqDesc));
  B.Put(Fifth + 4, B.Addr(kArReqBuf + 0x200));
  B.Put(Fifth + 12, 24);
  B.Put(kArReqDesc + 16 * (kArBuffers - 1) + 8, B.Addr(Fifth) | 1);
  B.W(OHCI_ArRequestContextControlSet, OHCI_ContextControl_wake);
  EXPECT_EQ(Event(Transmit(A, 0, Request(kWriteBlock, B.Id(), 0x0001'0000'0000ull, 12u << 16), {Payload})),
            OHCI_ack_pending);
  EXPECT_EQ(B.Get(kArReqDesc + 16 * (kArBuffers - 1) + 12) & 0xFFFF, 0u);
  // Its header filled the fourth buffer; data and trailer went on into the fifth.
  EXPECT_EQ(B.Get(Fifth + 12) & 0xFFFF, 24u - 16);
  EXPECT_EQ(std::vector<uint8_t>(B.Mem + kArReqBuf + 0x200, B.Mem + kArReqBuf + 0x200 + 12), Payload);
}

TEST_F(Link, ABusResetFlushesAtAndMarksTheArRequestStream) {
  Cable();
  const size_t Before = ArStream(A, 0).size();
  Wire.Cables().ResetBus(Wire.NodeOf(*B.Hc));
  Pass(A.Hc->Times().SelfIdPhaseUs + 10);
  // The reset's packet: tcode 0xE, the new generation, evt_bus_reset.
  const std::vector<uint32_t> Mark = Quadlets(ArStream(A, 0), Before);
  ASSERT_EQ(Mark.size(), 4u);
  EXPECT_EQ(Mark[0], OHCI_TCODE_PHY << 4);
  EXPECT_EQ(Mark[2] >> 16 & 0xFF, (A.R(OHCI_SelfIDCount) & OHCI_SelfIDCount_selfIDGenerationMask) >> 16);
  EXPECT_EQ(Mark[3] >> 16 & 0x1F, OHCI_evt_bus_reset);
  // While busReset is set, what the AT contexts reach is flushed, not sent.
  const size_t Sent = A.Hc->SentPackets().size();
  EXPECT_EQ(Event(Transmit(A, 0, Request(kWriteQuadlet, B.Id(), 0x0001'0000'0000ull, 0))), OHCI_evt_flushed);
  EXPECT_EQ(Event(Transmit(A, 1, {2u << 16 | 5u << 10 | 1u << 8 | 2u << 4, B.Id() << 16, 0})), OHCI_evt_flushed);
  EXPECT_EQ(A.Hc->SentPackets().size(), Sent);
  A.W(OHCI_IntEventClear, OHCI_Int_busReset);
  EXPECT_EQ(Event(Transmit(A, 0, Request(kWriteQuadlet, B.Id(), 0x0001'0000'0000ull, 0))), OHCI_ack_pending);
  // A node that is not there does not answer.
  EXPECT_EQ(Event(Transmit(A, 0, Request(kWriteQuadlet, 0xFFC5, 0x0001'0000'0000ull, 0))), OHCI_evt_missing_ack);
}

TEST_F(Link, PhyPacketsGoOutThroughTheAtRequestContext) {
  Cable();
  const uint32_t Config = 0x00C50000u;  // PHY configuration: root 0, force root, gap count 5
  const size_t OwnBefore = ArStream(A, 0).size(), OtherBefore = ArStream(B, 0).size();
  EXPECT_EQ(Event(Transmit(A, 0, {OHCI_TCODE_PHY << 4, Config, ~Config})), OHCI_ack_complete);
  EXPECT_EQ(A.Hc->SentPhyPackets(), std::vector<uint32_t>{Config});
  // Another link with rcvPhyPkt takes it into its AR request context; the sender does not.
  const std::vector<uint32_t> Got = Quadlets(ArStream(B, 0), OtherBefore);
  ASSERT_EQ(Got.size(), 4u);
  EXPECT_EQ(Got[0], OHCI_TCODE_PHY << 4);
  EXPECT_EQ(Got[1], Config);
  EXPECT_EQ(Got[2], ~Config);
  EXPECT_EQ(Got[3] >> 16 & 0x1F, OHCI_ack_complete);
  EXPECT_EQ(ArStream(A, 0).size(), OwnBefore);
  // The response context sends no PHY packets; without rcvPhyPkt none is taken.
  EXPECT_EQ(Event(Transmit(A, 1, {OHCI_TCODE_PHY << 4, Config, ~Config})), OHCI_evt_tcode_err);
  B.W(OHCI_LinkControlClear, OHCI_LinkControl_rcvPhyPkt);
  Transmit(A, 0, {OHCI_TCODE_PHY << 4, Config, ~Config});
  EXPECT_EQ(ArStream(B, 0).size(), OtherBefore + 16);
}

TEST_F(Link, NodeIdTellsTheNodeNumberRootAndCablePowerOnceTheSelfIdsAreIn) {
  Cable();
  const uint32_t Ids[] = {A.R(OHCI_NodeID), B.R(OHCI_NodeID)};
  for (uint32_t Id : Ids) {
    EXPECT_EQ(Id & (OHCI_NodeID_iDValid | OHCI_NodeID_CPS), OHCI_NodeID_iDValid | OHCI_NodeID_CPS) << std::hex << Id;
    EXPECT_EQ(Id & OHCI_NodeID_busNumberMask, OHCI_NodeID_busNumberMask) << "bus 0x3FF until software sets one";
  }
  EXPECT_NE(Ids[0] & OHCI_NodeID_nodeNumberMask, Ids[1] & OHCI_NodeID_nodeNumberMask);
  EXPECT_NE(Ids[0] & OHCI_NodeID_root, Ids[1] & OHCI_NodeID_root) << "one root";
  EXPECT_EQ((Ids[0] & OHCI_NodeID_root) != 0, A.Hc->Phy().ReadRegister(PHY_REG_PHYSICAL_ID) & PHY_R);
  // busNumber is software's; the rest is the link's.
  A.W(OHCI_NodeID, 0x155u << OHCI_NodeID_busNumberShift | 0x3F);
  EXPECT_EQ(A.R(OHCI_NodeID), (Ids[0] & ~OHCI_NodeID_busNumberMask) | 0x155u << OHCI_NodeID_busNumberShift);
  // From a bus reset until its Self-ID phase is over the node number is not valid.
  Wire.Cables().ResetBus(Wire.NodeOf(*A.Hc));
  EXPECT_EQ(A.R(OHCI_NodeID) & OHCI_NodeID_iDValid, 0u);
  Pass(A.Hc->Times().SelfIdPhaseUs + 10);
  EXPECT_NE(A.R(OHCI_NodeID) & OHCI_NodeID_iDValid, 0u);
}

TEST_F(Link, CycleTimerCountsWhileEnabled) {
  Start(A);
  struct Case {
    uint64_t After;
    uint32_t Seconds, Count, Offset;
  };
  const Case Cases[] = {{0, 0, 0, 0}, {125, 0, 1, 0}, {1000, 0, 8, 0}, {1'000'000, 1, 0, 0}, {1'500'250, 1, 4002, 0}};
  for (const Case &C : Cases) {
    A.W(OHCI_LinkControlClear, OHCI_LinkControl_cycleTimerEnable);
    A.W(OHCI_IsochronousCycleTimer, 0);
    A.W(OHCI_LinkControlSet, OHCI_LinkControl_cycleTimerEnable);
    Pass(C.After);
    const uint32_t V = A.R(OHCI_IsochronousCycleTimer);
    EXPECT_EQ(V >> 25, C.Seconds) << C.After;
    EXPECT_EQ(V >> 12 & 0x1FFF, C.Count) << C.After;
    EXPECT_EQ(V & 0xFFF, C.Offset) << C.After;
  }
  // Stopped, it holds its value; running past 64 seconds raises cycle64Seconds.
  A.W(OHCI_LinkControlClear, OHCI_LinkControl_cycleTimerEnable);
  const uint32_t Held = A.R(OHCI_IsochronousCycleTimer);
  Pass(5000);
  EXPECT_EQ(A.R(OHCI_IsochronousCycleTimer), Held);
  A.W(OHCI_IntEventClear, kAllEvents);
  A.W(OHCI_IsochronousCycleTimer, 63u << 25 | 7999u << 12);
  A.W(OHCI_LinkControlSet, OHCI_LinkControl_cycleTimerEnable);
  Pass(100);
  EXPECT_EQ(A.R(OHCI_IntEventSet) & OHCI_Int_cycle64Seconds, 0u);
  Pass(100);
  EXPECT_NE(A.R(OHCI_IntEventSet) & OHCI_Int_cycle64Seconds, 0u);
  EXPECT_EQ(A.R(OHCI_IsochronousCycleTimer) >> 25, 64u);
}

}  // namespace
