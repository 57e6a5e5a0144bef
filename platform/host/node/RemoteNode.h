// The link and transaction layer of an emulated 1394 device: it answers the asynchronous
// requests addressed to its node as a node does, by split transaction. The request gets
// ack_pending at once and the response goes back to the requester a little later (a
// callback on the firmware clock): quadlet and block reads of the configuration ROM,
// reads, writes and locks of the CSR registers a 1394 node has, and an address or type
// error for anything else. Writes that succeed complete at once (ack_complete). Broadcast
// requests are carried out but never answered. A bus reset drops the responses still
// pending and returns the resource manager's registers to their reset values.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "platform/host/Clock.h"
#include "platform/host/bus1394/Bus1394.h"
#include "platform/host/node/ConfigRom.h"
#include "uefi/Ohci.h"

namespace host {

class RemoteNode : public SelfIdReceiver {
 public:
  // Delay between a request and its response, in virtual microseconds.
  static constexpr uint64_t kResponseDelayUs = 20;
  // Offsets of the CSR registers (from 0xFFFF F000 0000).
  enum Register : uint32_t {
    kStateClear = 0x000,
    kStateSet = 0x004,
    kNodeIds = 0x008,
    kResetStart = 0x00C,
    kSplitTimeoutHi = 0x018,
    kSplitTimeoutLo = 0x01C,
    kCycleTime = 0x200,
    kBusTime = 0x204,
    kBusyTimeout = 0x210,
    kBusManagerId = IEEE1394_CSR_BUS_MANAGER_ID,
    kBandwidthAvailable = IEEE1394_CSR_BANDWIDTH_AVAILABLE,
    kChannelsAvailableHi = IEEE1394_CSR_CHANNELS_AVAILABLE_HI,
    kChannelsAvailableLo = IEEE1394_CSR_CHANNELS_AVAILABLE_LO,
    kBroadcastChannel = 0x234,
    kConfigRom = (uint32_t)(IEEE1394_CONFIG_ROM_BASE - IEEE1394_CSR_BASE),
    kConfigRomEnd = kConfigRom + IEEE1394_CONFIG_ROM_BYTES,
  };

  // Clock may be NULL: the node then has no time to answer in and acks nothing.
  RemoteNode(Clock *Clock, const NodeIdentity &Identity, uint8_t LinkSpeed);
  ~RemoteNode() override;
  RemoteNode(const RemoteNode &) = delete;
  RemoteNode &operator=(const RemoteNode &) = delete;

  const NodeIdentity &Identity() const { return Identity_; }
  const std::vector<uint32_t> &ConfigRom() const { return Rom_; }
  // A quadlet register as a read request would find it (the ROM included); false where
  // the node answers an address error.
  bool ReadRegister(uint32_t Offset, uint32_t *Value) const;
  // Responses that reached the requester's link, and those a bus reset dropped before
  // they went out. A busy requester is sent the response again, up to three times.
  unsigned ResponsesSent() const { return Sent_; }
  unsigned ResponsesDropped() const { return Dropped_; }

  // ---- SelfIdReceiver ----
  void AttachedToBus(Bus1394 &Bus, unsigned Node) override;
  Ack AsyncPacketArrived(const AsyncPacket &Packet) override;
  bool LinkPowered() const override { return true; }
  void BusResetStarted() override;
  void SelfIdPhaseComplete(const std::vector<uint32_t> &Packets, unsigned LocalPhyId, bool Root) override;

 private:
  struct Outcome {
    Ack Acknowledge = Ack::Pending;
    uint8_t Rcode = 0;             // of the response, when there is one
    std::vector<uint32_t> Data;    // read data or the old value of a lock
  };
  Outcome Carry(unsigned Tcode, uint64_t Offset, const std::vector<uint32_t> &Q);
  Outcome Read(uint32_t Offset, uint32_t Length, bool Block) const;
  Outcome Write(uint32_t Offset, const uint32_t *Data, uint32_t Length, bool Block);
  Outcome Lock(uint32_t Offset, unsigned ExtendedTcode, const uint32_t *Data, uint32_t Length);
  void Respond(AsyncPacket Response, unsigned Tries);
  void CommandReset();
  void ResetResources();
  uint64_t CycleTicks() const;  // of the cycle time since the clock's zero, BUS_TIME's seconds included
  uint32_t OwnNodeId() const { return BusId_ << 6 | PhyId_; }

  Clock *Clock_;
  NodeIdentity Identity_;
  std::vector<uint32_t> Rom_;
  Bus1394 *Bus_ = nullptr;
  unsigned Node_ = 0;
  unsigned PhyId_ = 63;
  uint32_t BusId_ = 0x3FF;
  uint32_t State_ = 0;
  uint32_t SplitTimeoutHi_ = 0, SplitTimeoutLo_ = 0;
  uint32_t BusyTimeout_ = 0;
  int64_t CycleTimeOffset_ = 0;  // written cycle time minus the clock's, in cycle timer ticks
  uint32_t BusManagerId_ = 0, Bandwidth_ = 0, ChannelsHi_ = 0, ChannelsLo_ = 0, BroadcastChannel_ = 0;
  std::map<uint64_t, bool> Pending_;  // clock ids of responses not yet sent
  unsigned Sent_ = 0, Dropped_ = 0;
};

}  // namespace host
