// A device's node as a requester on the bus sees it: split transactions with ack_pending
// and a response later on the clock, its configuration ROM (decoded here and each CRC
// checked against a CRC computed bit by bit), its CSR registers with the resource
// manager's compare-swap locks, the errors a node answers, and broadcasts and resets.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/host/Clock.h"
#include "platform/host/bus1394/Bus1394.h"
#include "platform/host/node/RemoteNode.h"

namespace {

using host::Ack;
using host::AsyncPacket;
using host::Bus1394;

constexpr uint64_t kRegisters = 0xFFFFF0000000ull;
constexpr unsigned kWriteQuadlet = 0, kWriteBlock = 1, kWriteResponse = 2, kReadQuadlet = 4, kReadBlock = 5,
                   kReadQuadletResponse = 6, kReadBlockResponse = 7, kLock = 9, kLockResponse = 0xB;
constexpr unsigned kComplete = 0, kTypeError = 6, kAddressError = 7;

// The requester: a link that keeps what reaches it.
struct Requester : host::SelfIdReceiver {
  std::vector<AsyncPacket> Received;
  unsigned PhyId = 0;
  unsigned Busy = 0;  // packets still to be refused with ack_busy_X
  Ack AsyncPacketArrived(const AsyncPacket &P) override {
    Received.push_back(P);
    if (Busy == 0) return Ack::Complete;
    --Busy;
    return Ack::BusyX;
  }
  bool LinkPowered() const override { return true; }
  void BusResetStarted() override {}
  void SelfIdPhaseComplete(const std::vector<uint32_t> &, unsigned Local, bool) override { PhyId = Local; }
};

// CRC-16 (x^16 + x^12 + x^5 + 1) bit by bit over the bytes, most significant first.
uint16_t BitwiseCrc(const std::vector<uint32_t> &Rom, size_t From, size_t Count) {
  uint16_t Crc = 0;
  for (size_t i = From; i < From + Count; ++i) {
    for (int Byte = 3; Byte >= 0; --Byte) {
      Crc ^= (uint16_t)(((Rom[i] >> (8 * Byte)) & 0xFF) << 8);
      for (int Bit = 0; Bit < 8; ++Bit) Crc = (uint16_t)(Crc & 0x8000 ? (Crc << 1) ^ 0x1021 : Crc << 1);
    }
  }
  return Crc;
}

struct Fixture {
  host::Clock Clock;
  Bus1394 Bus{&Clock};
  host::Phy1394a LocalPhy{host::Phy1394a::Config{}};
  Requester Link;
  Bus1394::NodeId Local = Bus.AddNode(LocalPhy, &Link);
  Bus1394::NodeId Device;
  uint8_t Label = 0;

  explicit Fixture(const Bus1394::DeviceSpec &Dev = {}) { Device = Bus.AttachDevice(Local, Dev); }
  host::RemoteNode &Node() { return *Bus.Device(Device); }
  uint32_t DestinationId() { return 0xFFC0u | Bus.Phy(Device).PhysicalId(); }

  // Sends a request and lets the node answer; returns the ack and the response, if any.
  struct Result {
    Ack Acknowledge;
    std::vector<uint32_t> Response;
  };
  Result Request(unsigned Tcode, uint64_t Offset, std::vector<uint32_t> Rest = {}, bool Broadcast = false) {
    AsyncPacket P;
    const uint32_t Destination = Broadcast ? 0xFFFF : DestinationId();
    P.Quadlets = {Destination << 16 | (uint32_t)(++Label & 0x3F) << 10 | Tcode << 4,
                  (0xFFC0u | Link.PhyId) << 16 | (uint32_t)(Offset >> 32), (uint32_t)Offset};
    P.Quadlets.insert(P.Quadlets.end(), Rest.begin(), Rest.end());
    Link.Received.clear();
    Result R{Bus.SendAsync(Local, P), {}};
    Clock.Advance(1000);
    if (!Link.Received.empty()) R.Response = Link.Received.back().Quadlets;
    EXPECT_LE(Link.Received.size(), 1u);
    return R;
  }
  // A quadlet read that must succeed.
  uint32_t Quadlet(uint64_t Offset) {
    Result R = Request(kReadQuadlet, Offset);
    EXPECT_EQ(R.Acknowledge, Ack::Pending);
    if (R.Response.size() != 4 || (R.Response[1] >> 12 & 0xF) != kComplete) {
      ADD_FAILURE() << "quadlet read of 0x" << std::hex << Offset << " failed";
      return 0;
    }
    return R.Response[3];
  }
};

unsigned Rcode(const std::vector<uint32_t> &Response) { return Response.size() > 1 ? Response[1] >> 12 & 0xF : 99; }
unsigned TcodeOf(const std::vector<uint32_t> &Response) { return Response.empty() ? 99 : Response[0] >> 4 & 0xF; }

// The text of a minimal ASCII textual descriptor leaf at Index.
std::string LeafText(const std::vector<uint32_t> &Rom, size_t Index) {
  std::string Text;
  const size_t Length = Rom.at(Index) >> 16;
  EXPECT_EQ(Rom.at(Index + 1), 0u) << "descriptor_type and specifier_ID";
  EXPECT_EQ(Rom.at(Index + 2), 0u) << "width, character_set, language";
  for (size_t i = Index + 3; i <= Index + Length; ++i)
    for (int Byte = 3; Byte >= 0; --Byte)
      if (char C = (char)(Rom[i] >> (8 * Byte))) Text += C;
  return Text;
}

TEST(RemoteNode, ConfigRomReadQuadletByQuadletDecodesAndEveryCrcHolds) {
  struct Row {
    const char *Name;
    Bus1394::DeviceSpec Dev;
  };
  Bus1394::DeviceSpec Camera;
  Camera.Identity.Guid = 0x0800460102030405ull;
  Camera.Identity.VendorId = 0x080046;
  Camera.Identity.VendorName = "Acme Video";
  Camera.Identity.ModelId = 0x123456;
  Camera.Identity.ModelName = "Camcorder DV-9";
  Camera.Identity.Units = {{0x00A02D, 0x010001}, {0x00609E, 0x010483}};
  Camera.Identity.IrmCapable = true;
  Camera.Identity.MaxRec = 10;
  Camera.Phy.MaxSpeed = 1;
  Bus1394::DeviceSpec Nameless;
  Nameless.Identity.VendorName = "";
  Nameless.Identity.ModelName = "";
  const Row Rows[] = {{"defaults", {}}, {"a camera with two units", Camera}, {"no names", Nameless}};
  for (const Row &R : Rows) {
    SCOPED_TRACE(R.Name);
    Fixture F(R.Dev);
    const host::NodeIdentity &Id = F.Node().Identity();
    // Read it as a driver does: the bus information block, then as far as the blocks reach.
    std::vector<uint32_t> Rom{F.Quadlet(kRegisters + 0x400)};
    const size_t Covered = Rom[0] >> 16 & 0xFF;
    for (size_t i = 1; i <= Covered; ++i) Rom.push_back(F.Quadlet(kRegisters + 0x400 + 4 * i));
    EXPECT_EQ(Rcode(F.Request(kReadQuadlet, kRegisters + 0x400 + 4 * Rom.size()).Response), kAddressError)
        << "past the ROM's end";

    EXPECT_EQ(Rom[0] >> 24, 4u) << "info_length";
    EXPECT_EQ(Rom[0] & 0xFFFF, BitwiseCrc(Rom, 1, Covered)) << "bus information block CRC";
    EXPECT_EQ(Rom[1], 0x31333934u);
    EXPECT_EQ(Rom[2] >> 31, Id.IrmCapable ? 1u : 0u) << "irmc";
    EXPECT_EQ(Rom[2] >> 12 & 0xF, Id.MaxRec) << "max_rec";
    EXPECT_EQ(Rom[2] & 7, R.Dev.Phy.MaxSpeed) << "link_spd";
    EXPECT_EQ((uint64_t)Rom[3] << 32 | Rom[4], Id.Guid);
    EXPECT_NE(Id.Guid, 0u) << "a GUID of its own by default";
    EXPECT_EQ(Rom[3] >> 8, Id.VendorId) << "node_vendor_ID";

    // Every block the root directory leads to, with its CRC.
    const size_t Root = 5;
    auto CheckBlock = [&](size_t At) {
      const size_t Length = Rom.at(At) >> 16;
      EXPECT_LE(At + Length, Rom.size() - 1);
      EXPECT_EQ(Rom[At] & 0xFFFF, BitwiseCrc(Rom, At + 1, Length)) << "CRC of the block at " << At;
      return Length;
    };
    const size_t Entries = CheckBlock(Root);
    std::vector<std::string> Names;
    std::vector<std::pair<uint32_t, uint32_t>> Units;
    uint32_t Vendor = 0, Model = 0, Capabilities = 0;
    for (size_t i = Root + 1; i <= Root + Entries; ++i) {
      const uint32_t Key = Rom[i] >> 24, Value = Rom[i] & 0xFFFFFF;
      if (Key == 0x03) Vendor = Value;
      if (Key == 0x17) Model = Value;
      if (Key == 0x0C) Capabilities = Value;
      if (Key == 0x81) {
        CheckBlock(i + Value);
        Names.push_back(LeafText(Rom, i + Value));
        EXPECT_TRUE(Rom[i - 1] >> 24 == 0x03 || Rom[i - 1] >> 24 == 0x17) << "a name follows the ID it names";
      }
      if (Key == 0xD1) {
        const size_t Dir = i + Value, N = CheckBlock(Dir);
        uint32_t Specifier = 0, Version = 0;
        for (size_t k = Dir + 1; k <= Dir + N; ++k) {
          if (Rom[k] >> 24 == 0x12) Specifier = Rom[k] & 0xFFFFFF;
          if (Rom[k] >> 24 == 0x13) Version = Rom[k] & 0xFFFFFF;
        }
        Units.push_back({Specifier, Version});
      }
    }
    EXPECT_EQ(Vendor, Id.VendorId);
    EXPECT_EQ(Model, Id.ModelId);
    EXPECT_EQ(Capabilities, Id.NodeCapabilities);
    std::vector<std::string> Expected;
    for (const std::string &Name : {Id.VendorName, Id.ModelName})
      if (!Name.empty()) Expected.push_back(Name);
    EXPECT_EQ(Names, Expected);
    ASSERT_EQ(Units.size(), Id.Units.size());
    for (size_t u = 0; u < Units.size(); ++u) {
      EXPECT_EQ(Units[u].first, Id.Units[u].SpecifierId);
      EXPECT_EQ(Units[u].second, Id.Units[u].Version);
    }
    EXPECT_EQ(Rom, F.Node().ConfigRom());
  }
}

TEST(RemoteNode, BlockReadsOfTheRom) {
  Fixture F;
  const std::vector<uint32_t> &Rom = F.Node().ConfigRom();
  struct Row {
    const char *Name;
    uint32_t Offset;  // from 0x400
    uint32_t Length;
    unsigned Rcode;
  };
  const uint32_t End = (uint32_t)Rom.size() * 4;
  const Row Rows[] = {
      {"the bus information block", 0, 20, kComplete},
      {"the whole ROM", 0, End, kComplete},
      {"the root directory onwards", 20, End - 20, kComplete},
      {"one quadlet", 8, 4, kComplete},
      {"running past the end", 0, End + 4, kAddressError},
      {"beyond max_rec's 512 bytes", 0, 516, kTypeError},
      {"a length that is no whole quadlet", 0, 6, kTypeError},
      {"no data", 0, 0, kTypeError},
      {"an unaligned address", 2, 8, kAddressError},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(R.Name);
    auto Result = F.Request(kReadBlock, kRegisters + 0x400 + R.Offset, {R.Length << 16});
    EXPECT_EQ(Result.Acknowledge, Ack::Pending);
    ASSERT_GE(Result.Response.size(), 4u);
    EXPECT_EQ(TcodeOf(Result.Response), kReadBlockResponse);
    EXPECT_EQ(Result.Response[0] >> 16, 0xFFC0u | F.Link.PhyId) << "back to the requester";
    EXPECT_EQ(Result.Response[0] >> 10 & 0x3F, F.Label) << "the request's tl";
    EXPECT_EQ(Result.Response[1] >> 16, F.DestinationId()) << "from the node";
    EXPECT_EQ(Rcode(Result.Response), R.Rcode);
    if (R.Rcode == kComplete) {
      EXPECT_EQ(Result.Response[3] >> 16, R.Length);
      std::vector<uint32_t> Want(Rom.begin() + R.Offset / 4, Rom.begin() + (R.Offset + R.Length) / 4);
      EXPECT_EQ(std::vector<uint32_t>(Result.Response.begin() + 4, Result.Response.end()), Want);
    } else {
      EXPECT_EQ(Result.Response.size(), 4u) << "an error carries no data";
      EXPECT_EQ(Result.Response[3] >> 16, 0u);
    }
  }
}

TEST(RemoteNode, CsrRegistersAndTheResourceManagersLocks) {
  Bus1394::DeviceSpec Irm;
  Irm.Identity.IrmCapable = true;
  Fixture F(Irm);
  EXPECT_EQ(F.Quadlet(kRegisters + host::RemoteNode::kNodeIds), F.DestinationId() << 16);
  // STATE_SET and STATE_CLEAR: abdicate and cmstr stick, nothing else does.
  EXPECT_EQ(F.Request(kWriteQuadlet, kRegisters + host::RemoteNode::kStateSet, {0xFFFFFFFF}).Acknowledge, Ack::Complete);
  EXPECT_EQ(F.Quadlet(kRegisters + host::RemoteNode::kStateClear), (1u << 10) | (1u << 8));
  F.Request(kWriteQuadlet, kRegisters + host::RemoteNode::kStateClear, {1u << 10});
  EXPECT_EQ(F.Quadlet(kRegisters + host::RemoteNode::kStateSet), 1u << 8);
  // SPLIT_TIMEOUT keeps its implemented bits; RESET_START returns it to 100 ms.
  EXPECT_EQ(F.Quadlet(kRegisters + host::RemoteNode::kSplitTimeoutLo), 800u << 19);
  F.Request(kWriteQuadlet, kRegisters + host::RemoteNode::kSplitTimeoutHi, {0xFFFFFFFF});
  F.Request(kWriteQuadlet, kRegisters + host::RemoteNode::kSplitTimeoutLo, {0xFFFFFFFF});
  EXPECT_EQ(F.Quadlet(kRegisters + host::RemoteNode::kSplitTimeoutHi), 7u);
  EXPECT_EQ(F.Quadlet(kRegisters + host::RemoteNode::kSplitTimeoutLo), 0xFFF80000u);
  EXPECT_EQ(F.Request(kWriteQuadlet, kRegisters + host::RemoteNode::kResetStart, {0}).Acknowledge, Ack::Complete);
  EXPECT_EQ(F.Quadlet(kRegisters + host::RemoteNode::kSplitTimeoutLo), 800u << 19);
  EXPECT_EQ(F.Quadlet(kRegisters + host::RemoteNode::kStateClear), 0u);

  // BUS_MANAGER_ID: the first compare-swap from 0x3F wins, the next sees the winner.
  const uint64_t BusManager = kRegisters + host::RemoteNode::kBusManagerId;
  auto Swap = [&](uint64_t Offset, uint32_t Arg, uint32_t Data) {
    auto R = F.Request(kLock, Offset, {8u << 16 | 2, Arg, Data});
    EXPECT_EQ(R.Acknowledge, Ack::Pending);
    EXPECT_EQ(TcodeOf(R.Response), kLockResponse);
    EXPECT_EQ(Rcode(R.Response), kComplete);
    EXPECT_EQ(R.Response.size(), 5u);
    EXPECT_EQ(R.Response.at(3), 4u << 16 | 2) << "data_length and extended_tcode";
    return R.Response.size() == 5 ? R.Response[4] : 0xDEADu;
  };
  EXPECT_EQ(Swap(BusManager, 0x3F, 0), 0x3Fu);
  EXPECT_EQ(Swap(BusManager, 0x3F, 1), 0u);
  EXPECT_EQ(F.Quadlet(BusManager), 0u);
  const uint64_t Bandwidth = kRegisters + host::RemoteNode::kBandwidthAvailable;
  EXPECT_EQ(Swap(Bandwidth, 4915, 4915 - 100), 4915u);
  const uint64_t ChannelsHi = kRegisters + host::RemoteNode::kChannelsAvailableHi;
  EXPECT_EQ(Swap(ChannelsHi, 0xFFFFFFFF, 0x7FFFFFFF), 0xFFFFFFFFu);
  EXPECT_EQ(F.Quadlet(kRegisters + host::RemoteNode::kChannelsAvailableLo), 0xFFFFFFFFu);
  EXPECT_EQ(F.Quadlet(kRegisters + host::RemoteNode::kBroadcastChannel), 0x8000001Fu);
  // Other lock kinds and plain writes do not change them.
  EXPECT_EQ(Rcode(F.Request(kLock, BusManager, {8u << 16 | 1, 0, 0}).Response), kTypeError) << "mask_swap";
  EXPECT_EQ(Rcode(F.Request(kWriteQuadlet, Bandwidth, {0}).Response), kTypeError);
  EXPECT_EQ(F.Quadlet(Bandwidth), 4815u);
  // A bus reset gives the resources back.
  F.Bus.ResetBus(F.Local);
  EXPECT_EQ(F.Quadlet(BusManager), 0x3Fu);
  EXPECT_EQ(F.Quadlet(Bandwidth), 4915u);
  EXPECT_EQ(F.Quadlet(ChannelsHi), 0xFFFFFFFFu);
  // The cycle timer runs with the clock: 8000 cycles of 3072 ticks a second.
  const uint32_t T0 = F.Quadlet(kRegisters + host::RemoteNode::kCycleTime);
  F.Clock.Advance(125 * 3);
  const uint32_t T1 = F.Quadlet(kRegisters + host::RemoteNode::kCycleTime);
  const auto Cycles = [](uint32_t T) { return (T >> 25) * 8000 + (T >> 12 & 0x1FFF); };
  EXPECT_EQ(Cycles(T1) - Cycles(T0), 3u + 8u) << "three cycles, and the 1000 us each request waits";
  // A written cycle time is where the counters go on from; BUS_TIME's low seven bits are
  // cycle_seconds.
  const uint64_t CycleTime = kRegisters + host::RemoteNode::kCycleTime;
  const uint32_t Written = 5u << 25 | 7990u << 12 | 3000;  // 5 s, cycle 7990, offset 3000
  EXPECT_EQ(F.Request(kWriteQuadlet, CycleTime, {Written}).Acknowledge, Ack::Complete);
  const uint32_t T2 = F.Quadlet(CycleTime);
  EXPECT_EQ(Cycles(T2), 5u * 8000 + 7990 + 8) << "eight cycles later, the second carried over";
  EXPECT_EQ(T2 & 0xFFF, 3000u) << "1000 us is a whole number of cycles";
  EXPECT_EQ(F.Quadlet(kRegisters + host::RemoteNode::kBusTime) & 0x7F, 6u);
}

TEST(RemoteNode, RequestsANodeDoesNotServe) {
  Fixture F;  // not resource manager capable
  struct Row {
    const char *Name;
    unsigned Tcode;
    uint64_t Offset;
    std::vector<uint32_t> Rest;
    Ack Acknowledge;
    unsigned ResponseTcode;
    unsigned Rcode;
  };
  const Row Rows[] = {
      {"a register the node lacks", kReadQuadlet, kRegisters + 0x100, {}, Ack::Pending, kReadQuadletResponse,
       kAddressError},
      {"memory outside the register space", kReadQuadlet, 0x1000, {}, Ack::Pending, kReadQuadletResponse,
       kAddressError},
      {"an unaligned register", kReadQuadlet, kRegisters + 0x402, {}, Ack::Pending, kReadQuadletResponse,
       kAddressError},
      {"BUS_MANAGER_ID of a node that is no resource manager", kLock, kRegisters + 0x21C, {8u << 16 | 2, 0x3F, 0},
       Ack::Pending, kLockResponse, kAddressError},
      {"BROADCAST_CHANNEL likewise", kReadQuadlet, kRegisters + 0x234, {}, Ack::Pending, kReadQuadletResponse,
       kAddressError},
      {"a write to the ROM", kWriteQuadlet, kRegisters + 0x400, {0}, Ack::Pending, kWriteResponse, kTypeError},
      {"a lock on the ROM", kLock, kRegisters + 0x400, {8u << 16 | 2, 0, 0}, Ack::Pending, kLockResponse,
       kTypeError},
      {"a block read of a register", kReadBlock, kRegisters + 0x008, {4u << 16}, Ack::Pending, kReadBlockResponse,
       kTypeError},
      {"a block write of two quadlets to a register", kWriteBlock, kRegisters + 0x018, {8u << 16, 1, 2}, Ack::Pending,
       kWriteResponse, kTypeError},
      {"a read of RESET_START", kReadQuadlet, kRegisters + 0x00C, {}, Ack::Pending, kReadQuadletResponse,
       kAddressError},
      {"a block write of one quadlet completes", kWriteBlock, kRegisters + 0x018, {4u << 16, 1}, Ack::Complete, 99, 99},
      {"a reserved tcode", 0xC, kRegisters, {}, Ack::TypeError, 99, 99},
      {"a write without its data", kWriteQuadlet, kRegisters + 0x018, {}, Ack::DataError, 99, 99},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(R.Name);
    auto Result = F.Request(R.Tcode, R.Offset, R.Rest);
    EXPECT_EQ(Result.Acknowledge, R.Acknowledge);
    EXPECT_EQ(TcodeOf(Result.Response), R.ResponseTcode);
    EXPECT_EQ(Rcode(Result.Response), R.Rcode);
  }
  EXPECT_EQ(F.Quadlet(kRegisters + 0x018), 1u) << "the one-quadlet block write took effect";
}

TEST(RemoteNode, BroadcastsGoUnansweredAndAResetDropsPendingResponses) {
  Fixture F;
  // A broadcast write is carried out, with no ack and no response; a broadcast read is not answered.
  auto Broadcast = F.Request(kWriteQuadlet, kRegisters + 0x018, {5}, true);
  EXPECT_EQ(Broadcast.Acknowledge, Ack::Missing);
  EXPECT_TRUE(Broadcast.Response.empty());
  EXPECT_TRUE(F.Request(kReadQuadlet, kRegisters + 0x400, {}, true).Response.empty());
  EXPECT_EQ(F.Quadlet(kRegisters + 0x018), 5u);

  // A request, then a reset before the response went out: no response ever comes.
  AsyncPacket P;
  P.Quadlets = {F.DestinationId() << 16 | 1u << 10 | kReadQuadlet << 4, (0xFFC0u | F.Link.PhyId) << 16 | 0xFFFF,
                0xF0000400};
  F.Link.Received.clear();
  EXPECT_EQ(F.Bus.SendAsync(F.Local, P), Ack::Pending);
  const unsigned Sent = F.Node().ResponsesSent();
  F.Bus.ResetBus(F.Local);
  F.Clock.Advance(10000);
  EXPECT_TRUE(F.Link.Received.empty());
  EXPECT_EQ(F.Node().ResponsesDropped(), 1u);
  EXPECT_EQ(F.Node().ResponsesSent(), Sent);
  // An unsolicited response is acked and dropped; a node without cable answers nothing.
  AsyncPacket Unsolicited;
  Unsolicited.Quadlets = {F.DestinationId() << 16 | kWriteResponse << 4, 0xFFC0u << 16, 0};
  EXPECT_EQ(F.Bus.SendAsync(F.Local, Unsolicited), Ack::Complete);
  F.Bus.Detach(F.Device);
  EXPECT_EQ(F.Bus.SendAsync(F.Local, P), Ack::Missing);
}

TEST(RemoteNode, ABusyRequesterIsSentTheResponseAgain) {
  Fixture F;
  AsyncPacket P;
  P.Quadlets = {F.DestinationId() << 16 | 9u << 10 | kReadQuadlet << 4, (0xFFC0u | F.Link.PhyId) << 16 | 0xFFFF,
                0xF0000404};
  for (unsigned Busy : {2u, 5u}) {
    SCOPED_TRACE(Busy);
    F.Link.Received.clear();
    F.Link.Busy = Busy;
    const unsigned Sent = F.Node().ResponsesSent();
    EXPECT_EQ(F.Bus.SendAsync(F.Local, P), Ack::Pending);
    F.Clock.Advance(1000);
    // The first try and three more at most; the tries after a busy ack say retry_X.
    ASSERT_EQ(F.Link.Received.size(), std::min(Busy, 3u) + 1);
    for (size_t i = 0; i < F.Link.Received.size(); ++i) {
      EXPECT_EQ(F.Link.Received[i].Quadlets[0] >> 8 & 3, i == 0 ? 0u : 1u) << i;
      EXPECT_EQ(F.Link.Received[i].Quadlets[3], 0x31333934u);
    }
    EXPECT_EQ(F.Node().ResponsesSent(), Sent + (Busy <= 3 ? 1 : 0));
  }
}

TEST(RemoteNode, ASleepingLinkAnswersOnlyOnceALinkOnPacketWakesIt) {
  Bus1394::DeviceSpec Asleep;
  Asleep.Phy.LinkActive = false;
  Fixture F(Asleep);
  EXPECT_EQ(F.Request(kReadQuadlet, kRegisters + 0x400).Acknowledge, Ack::Missing);
  EXPECT_TRUE(F.Link.Received.empty());
  F.Bus.SendPhyPacket(F.Local, 1u << 30 | F.Bus.Phy(F.Device).PhysicalId() << 24);
  EXPECT_EQ(F.Quadlet(kRegisters + 0x404), 0x31333934u);
}

TEST(RemoteNode, EachDeviceHasAGuidOfItsOwn) {
  host::Clock Clock;
  Bus1394 Bus(&Clock);
  host::Phy1394a Phy{host::Phy1394a::Config{}};
  auto L = Bus.AddNode(Phy);
  auto A = Bus.AttachDevice(L, 2);
  auto B = Bus.AttachDevice(A, 1);
  auto C = Bus.AttachDevice(L, 1);
  EXPECT_NE(Bus.Device(A)->Identity().Guid, Bus.Device(B)->Identity().Guid);
  EXPECT_NE(Bus.Device(B)->Identity().Guid, Bus.Device(C)->Identity().Guid);
  EXPECT_NE(Bus.Device(A)->Identity().Guid, Bus.Device(C)->Identity().Guid);
  EXPECT_EQ(Bus.Device(L), nullptr);
}

}  // namespace
