#include "platform/host/node/RemoteNode.h"

#include <memory>

#include "platform/host/bus1394/CycleTime.h"
#include "uefi/Ohci.h"

namespace host {

namespace {
constexpr uint8_t kRespComplete = OHCI_RCODE_COMPLETE, kRespTypeError = OHCI_RCODE_TYPE_ERROR,
                  kRespAddressError = OHCI_RCODE_ADDRESS_ERROR;

constexpr uint64_t kRegisterSpaceEnd = 0x1000000000000ull;
constexpr unsigned kBroadcastPhyId = 63;
constexpr unsigned kBusyRetries = 3;
constexpr uint32_t kRetry1 = 0;  // rt: retry_1 first, retry_X after a busy ack

// STATE bits a node implements: abdicate, and cmstr where it can be cycle master.
constexpr uint32_t kStateAbdicate = 1u << 10, kStateCmstr = 1u << 8;
constexpr uint32_t kSplitTimeoutHiMask = 0x7, kSplitTimeoutLoMask = 0xFFF80000u;
constexpr uint32_t kSplitTimeoutLoDefault = 800u << 19;  // 100 ms
constexpr uint32_t kNodeIdsBusIdMask = 0xFFC00000u;
// Resource manager registers after a bus reset.
constexpr uint32_t kNoBusManager = 0x3F, kBandwidthAll = 4915, kAllChannels = 0xFFFFFFFFu;
// BROADCAST_CHANNEL: implemented (bit 31), valid (bit 30, written by the bus manager), channel 31.
constexpr uint32_t kBroadcastImplemented = 1u << 31, kBroadcastValid = 1u << 30, kBroadcastDefault = 31;
}  // namespace

RemoteNode::RemoteNode(Clock *Clock, const NodeIdentity &Identity, uint8_t LinkSpeed)
    : Clock_(Clock), Identity_(Identity), Rom_(BuildConfigRom(Identity, LinkSpeed)) {
  CommandReset();
  ResetResources();
}

RemoteNode::~RemoteNode() {
  if (Clock_ != nullptr)
    for (auto &[Id, Unused] : Pending_) Clock_->Cancel(Id);
}

void RemoteNode::AttachedToBus(Bus1394 &Bus, unsigned Node) {
  Bus_ = &Bus;
  Node_ = Node;
}

void RemoteNode::CommandReset() {
  State_ = 0;
  SplitTimeoutHi_ = 0;
  SplitTimeoutLo_ = kSplitTimeoutLoDefault;
  BusyTimeout_ = 0;
}

void RemoteNode::ResetResources() {
  BusManagerId_ = kNoBusManager;
  Bandwidth_ = kBandwidthAll;
  ChannelsHi_ = ChannelsLo_ = kAllChannels;
  BroadcastChannel_ = kBroadcastImplemented | kBroadcastDefault;
}

void RemoteNode::BusResetStarted() {
  if (Clock_ != nullptr)
    for (auto &[Id, Unused] : Pending_) Clock_->Cancel(Id);
  Dropped_ += (unsigned)Pending_.size();
  Pending_.clear();
  PhyId_ = kBroadcastPhyId;  // no address until the Self-ID phase is over
  State_ &= ~kStateCmstr;
  ResetResources();
}

void RemoteNode::SelfIdPhaseComplete(const std::vector<uint32_t> &Packets, unsigned LocalPhyId, bool Root) {
  (void)Packets;
  (void)Root;
  PhyId_ = LocalPhyId;
}

uint64_t RemoteNode::CycleTicks() const {
  const uint64_t Now = Clock_ != nullptr ? Clock_->Now() : 0;
  return (uint64_t)((int64_t)CycleTicksIn(Now) + CycleTimeOffset_);
}

bool RemoteNode::ReadRegister(uint32_t Offset, uint32_t *Value) const {
  const bool Irm = Identity_.IrmCapable;
  if (Offset >= kConfigRom && Offset < kConfigRomEnd) {
    const size_t Index = (Offset - kConfigRom) / 4;
    if (Index >= Rom_.size()) return false;
    *Value = Rom_[Index];
    return true;
  }
  switch (Offset) {
    case kStateClear:
    case kStateSet: *Value = State_; return true;
    case kNodeIds: *Value = OwnNodeId() << 16; return true;
    case kSplitTimeoutHi: *Value = SplitTimeoutHi_; return true;
    case kSplitTimeoutLo: *Value = SplitTimeoutLo_; return true;
    case kBusyTimeout: *Value = BusyTimeout_; return true;
    default: break;
  }
  if (!Irm) return false;
  switch (Offset) {
    case kCycleTime: *Value = CycleTimeAt(CycleTicks()); return true;
    case kBusTime: *Value = (uint32_t)(CycleTicks() / kCycleTicksPerSecond); return true;
    case kBusManagerId: *Value = BusManagerId_; return true;
    case kBandwidthAvailable: *Value = Bandwidth_; return true;
    case kChannelsAvailableHi: *Value = ChannelsHi_; return true;
    case kChannelsAvailableLo: *Value = ChannelsLo_; return true;
    case kBroadcastChannel: *Value = BroadcastChannel_; return true;
    default: return false;
  }
}

RemoteNode::Outcome RemoteNode::Read(uint32_t Offset, uint32_t Length, bool Block) const {
  Outcome O;
  if ((Offset & 3) != 0) return {Ack::Pending, kRespAddressError, {}};
  if (!Block) {
    uint32_t Value = 0;
    if (!ReadRegister(Offset, &Value)) return {Ack::Pending, kRespAddressError, {}};
    O.Data = {Value};
    return O;
  }
  // Blocks come from the ROM only, in whole quadlets, no longer than max_rec allows.
  const uint32_t MaxPayload = 1u << (Identity_.MaxRec + 1);
  if (Offset < kConfigRom || Offset >= kConfigRomEnd) {
    uint32_t Unused;
    return {Ack::Pending, ReadRegister(Offset, &Unused) ? kRespTypeError : kRespAddressError, {}};
  }
  if (Length == 0 || (Length & 3) != 0 || Length > MaxPayload) return {Ack::Pending, kRespTypeError, {}};
  for (uint32_t At = Offset; At < Offset + Length; At += 4) {
    uint32_t Value = 0;
    if (!ReadRegister(At, &Value)) return {Ack::Pending, kRespAddressError, {}};
    O.Data.push_back(Value);
  }
  return O;
}

RemoteNode::Outcome RemoteNode::Write(uint32_t Offset, const uint32_t *Data, uint32_t Length, bool Block) {
  const Outcome Done{Ack::Complete, kRespComplete, {}};
  const Outcome TypeError{Ack::Pending, kRespTypeError, {}};
  uint32_t Unused;
  if ((Offset & 3) != 0 || !ReadRegister(Offset, &Unused)) {
    // RESET_START is write-only: it is the one register a read does not find.
    if (Offset != kResetStart) return {Ack::Pending, kRespAddressError, {}};
  }
  // The registers are quadlets: a block write reaches them only as a single quadlet.
  if (Block && Length != 4) return TypeError;
  const uint32_t V = Data[0];
  const uint32_t Writable = kStateAbdicate | (Identity_.IrmCapable ? kStateCmstr : 0);
  switch (Offset) {
    case kStateClear: State_ &= ~(V & Writable); return Done;
    case kStateSet: State_ |= V & Writable; return Done;
    case kNodeIds: BusId_ = (V & kNodeIdsBusIdMask) >> 22; return Done;
    case kResetStart: CommandReset(); return Done;
    case kSplitTimeoutHi: SplitTimeoutHi_ = V & kSplitTimeoutHiMask; return Done;
    case kSplitTimeoutLo: SplitTimeoutLo_ = V & kSplitTimeoutLoMask; return Done;
    case kBusyTimeout: BusyTimeout_ = V; return Done;
    case kCycleTime:
      // The counters take the value written; BUS_TIME's low seconds follow them.
      CycleTimeOffset_ += (int64_t)(CycleTicksOf(V) % kCycleTimeWrap) - (int64_t)(CycleTicks() % kCycleTimeWrap);
      return Done;
    case kBroadcastChannel:
      BroadcastChannel_ = (BroadcastChannel_ & ~kBroadcastValid) | (V & kBroadcastValid);
      return Done;
    default:
      // The ROM, BUS_TIME and the resource manager's registers (those change by lock only).
      return TypeError;
  }
}

RemoteNode::Outcome RemoteNode::Lock(uint32_t Offset, unsigned ExtendedTcode, const uint32_t *Data, uint32_t Length) {
  uint32_t *Target = nullptr;
  if (Identity_.IrmCapable) {
    switch (Offset) {
      case kBusManagerId: Target = &BusManagerId_; break;
      case kBandwidthAvailable: Target = &Bandwidth_; break;
      case kChannelsAvailableHi: Target = &ChannelsHi_; break;
      case kChannelsAvailableLo: Target = &ChannelsLo_; break;
      default: break;
    }
  }
  uint32_t Unused;
  if (Target == nullptr)
    return {Ack::Pending, (Offset & 3) == 0 && ReadRegister(Offset, &Unused) ? kRespTypeError : kRespAddressError, {}};
  // Quadlet compare-swap only: arg_value then data_value.
  if (ExtendedTcode != OHCI_EXTCODE_COMPARE_SWAP || Length != 8) return {Ack::Pending, kRespTypeError, {}};
  const uint32_t Old = *Target;
  if (Old == Data[0]) *Target = Offset == kBusManagerId ? Data[1] & 0x3F : Data[1];
  return {Ack::Pending, kRespComplete, {Old}};
}

RemoteNode::Outcome RemoteNode::Carry(unsigned Tcode, uint64_t Offset, const std::vector<uint32_t> &Q) {
  const bool InRegisters = Offset >= IEEE1394_CSR_BASE && Offset < kRegisterSpaceEnd;
  const uint32_t Register = (uint32_t)(Offset - IEEE1394_CSR_BASE);
  const uint32_t Length = Q.size() > 3 ? Q[3] >> 16 : 0;
  const unsigned Extended = Q.size() > 3 ? Q[3] & 0xFFFF : 0;
  const size_t Quadlets = (Length + 3) / 4;
  switch (Tcode) {
    case OHCI_TCODE_READ_QUADLET:
      if (!InRegisters) return {Ack::Pending, kRespAddressError, {}};
      return Read(Register, 4, false);
    case OHCI_TCODE_READ_BLOCK:
      if (Q.size() < 4) return {Ack::DataError, 0, {}};
      if (Extended != 0) return {Ack::Pending, kRespTypeError, {}};
      if (!InRegisters) return {Ack::Pending, kRespAddressError, {}};
      return Read(Register, Length, true);
    case OHCI_TCODE_WRITE_QUADLET:
      if (Q.size() < 4) return {Ack::DataError, 0, {}};
      if (!InRegisters) return {Ack::Pending, kRespAddressError, {}};
      return Write(Register, &Q[3], 4, false);
    case OHCI_TCODE_WRITE_BLOCK:
      if (Q.size() < 4 + Quadlets) return {Ack::DataError, 0, {}};
      if (Extended != 0 || Length == 0) return {Ack::Pending, kRespTypeError, {}};
      if (!InRegisters) return {Ack::Pending, kRespAddressError, {}};
      return Write(Register, &Q[4], Length, true);
    case OHCI_TCODE_LOCK_REQUEST:
      if (Q.size() < 4 + Quadlets) return {Ack::DataError, 0, {}};
      if (!InRegisters) return {Ack::Pending, kRespAddressError, {}};
      return Lock(Register, Extended, Length >= 8 ? &Q[4] : nullptr, Length);
    default:
      return {Ack::TypeError, 0, {}};
  }
}

Ack RemoteNode::AsyncPacketArrived(const AsyncPacket &Packet) {
  const std::vector<uint32_t> &Q = Packet.Quadlets;
  if (Clock_ == nullptr || Bus_ == nullptr || Q.empty()) return Ack::Missing;
  const unsigned Tcode = TcodeOf(Packet);
  if (Tcode == OHCI_TCODE_STREAM) return Ack::Missing;  // a channel's data, addressed to no node
  if (IsResponseTcode(Tcode)) return Ack::Complete;     // this node asks nothing: an unsolicited response
  if (Q.size() < 3) return Ack::DataError;              // a header cut short fails its CRC
  const bool Broadcast = ((Q[0] >> 16) & 0x3F) == kBroadcastPhyId;
  Outcome O = Carry(Tcode, DestinationOffsetOf(Packet), Q);
  if (Broadcast || O.Acknowledge != Ack::Pending) return Broadcast ? Ack::Missing : O.Acknowledge;
  Respond(MakeResponse(Packet, OwnNodeId(), O.Rcode, O.Data, kRetry1), kBusyRetries);
  return Ack::Pending;
}

void RemoteNode::Respond(AsyncPacket Response, unsigned Tries) {
  auto Id = std::make_shared<uint64_t>(0);
  *Id = Clock_->Schedule(kResponseDelayUs, [this, Id, Response, Tries] {
    Pending_.erase(*Id);
    const Ack A = Bus_->SendAsync(Node_, Response);
    // A busy requester is tried again, a few times (single-phase retry).
    if ((A == Ack::BusyX || A == Ack::BusyA || A == Ack::BusyB) && Tries > 0) {
      AsyncPacket Again = Response;
      Again.Quadlets[0] = (Again.Quadlets[0] & ~(3u << OHCI_AsyncHeader_rtShift)) | OHCI_RETRY_X << OHCI_AsyncHeader_rtShift;
      return Respond(std::move(Again), Tries - 1);
    }
    if (A != Ack::BusyX && A != Ack::BusyA && A != Ack::BusyB) ++Sent_;
  });
  Pending_[*Id] = true;
}

}  // namespace host
