// An emulated IEEE 1394 cable bus: nodes (each with its own PHY and ports), cables
// between ports, and the bus reset. A reset runs tree identification on the connected
// nodes (the topology and the RHB bits decide the root, see ElectRoot) and the Self-ID phase: each
// node sends its packet #0 and the extended packets its port count needs, phy_IDs in
// tree order (the subtrees of a node's ports in ascending port order, the node after
// them, the root last). Every link on the reset nodes receives the whole packet set.
// Devices are nodes with a PHY and a link of their own (a RemoteNode, which answers
// requests with the bus's clock); an unpowered device's PHY takes no part in the bus: the
// cables to it are connected without bias, and what lies behind it is a bus of its own.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/host/bus1394/AsyncPacket.h"
#include "platform/host/node/ConfigRom.h"
#include "platform/host/phy/Phy1394a.h"

namespace host {

class Bus1394;
class Clock;
class RemoteNode;

// The acknowledge a node's link sends for an asynchronous packet addressed to it (IEEE
// 1394-1995 6.2.4.15 and 1394a). Missing is no ack at all: no node with that phy_ID, a node
// without an active link, or a broadcast.
enum class Ack : uint8_t {
  Missing = 0x0,
  Complete = 0x1,
  Pending = 0x2,
  BusyX = 0x4,
  BusyA = 0x5,
  BusyB = 0x6,
  Tardy = 0xB,
  ConflictError = 0xC,
  DataError = 0xD,
  TypeError = 0xE,
  AddressError = 0xF,
};

// A link layer attached to a node's PHY, as the bus sees it: an OHCI controller, or the
// link of a device.
class SelfIdReceiver {
 public:
  virtual ~SelfIdReceiver() = default;
  // The bus and node this link sits on; told once, by Bus1394::AddNode.
  virtual void AttachedToBus(Bus1394 &Bus, unsigned Node) {
    (void)Bus;
    (void)Node;
  }
  // An asynchronous packet addressed to this node (or broadcast) arrived; the answer is the
  // link's ack (ignored for a broadcast). Called from inside Bus1394::SendAsync, so the
  // receiver must not send on the bus from this call: a response goes out later, from a
  // scheduled clock callback.
  virtual Ack AsyncPacketArrived(const AsyncPacket &Packet) {
    (void)Packet;
    return Ack::Missing;
  }
  // A PHY packet (its first quadlet; the second is its inverse) crossed the bus, sent by any
  // node, this one included.
  virtual void PhyPacketArrived(uint32_t Quadlet) { (void)Quadlet; }
  // Whether the link is powered (LPS): the L bit of the node's packet #0 needs it.
  virtual bool LinkPowered() const = 0;
  // A bus reset has begun on the node's PHY.
  virtual void BusResetStarted() = 0;
  // Its Self-ID phase is over: every Self-ID packet quadlet in arrival order (without
  // inverses), and the node's own phy_ID and root state.
  virtual void SelfIdPhaseComplete(const std::vector<uint32_t> &packets, unsigned localPhyId, bool root) = 0;
};

// The Self-ID packets of one node (IEEE 1394-1995 and 1394a-2000 layout).
struct SelfIdNodeState {
  unsigned PhyId = 0;
  unsigned Ports = 0;  // ports present
  std::array<uint8_t, Phy1394a::kMaxPorts> PortCodes{};  // 00 absent, 01 idle, 10 parent, 11 child
  bool LinkActive = false;
  uint8_t GapCount = 0x3F;
  uint8_t Speed = 2;
  bool Contender = false;
  uint8_t PowerClass = 0;
  bool InitiatedReset = false;
};
std::vector<uint32_t> BuildSelfIdPackets(const SelfIdNodeState &node);

class Bus1394 {
 public:
  using NodeId = unsigned;
  static constexpr unsigned kMaxNodes = 63;

  // A device as it is plugged in.
  struct DeviceSpec {
    Phy1394a::Config Phy;
    NodeIdentity Identity;  // a Guid of 0 takes one of the bus's own, distinct for each device
    bool Powered = true;
  };

  // Devices answer requests on `clock` (NULL: devices answer nothing).
  explicit Bus1394(Clock *clock = nullptr);
  ~Bus1394();
  Bus1394(const Bus1394 &) = delete;
  Bus1394 &operator=(const Bus1394 &) = delete;

  // A node whose PHY belongs to the caller (a controller's PHY), with its link if any.
  // The PHY's IBR and ISBR now reset this bus.
  NodeId AddNode(Phy1394a &phy, SelfIdReceiver *link = nullptr);
  // A device: a node with a PHY of its own and an active link (its RemoteNode); an
  // IRM-capable one is a contender.
  NodeId AddDevice(const Phy1394a::Config &phy);
  NodeId AddDevice(const DeviceSpec &dev);
  // A device with `ports` ports plugged with its port 0 into a free port of `to` (the
  // lowest free one unless `toPort` is given). Resets the bus when the device is powered.
  NodeId AttachDevice(NodeId to, unsigned ports = 1, int toPort = -1);
  NodeId AttachDevice(NodeId to, const DeviceSpec &dev, int toPort = -1);
  // Switches a node's PHY on or off: its neighbours see bias come or go, and the buses
  // concerned reset.
  void SetPowered(NodeId node, bool powered);
  bool Powered(NodeId node) const { return Nodes_.at(node).Powered; }
  // A device's own link (NULL for a node added by AddNode).
  RemoteNode *Device(NodeId node) const { return Nodes_.at(node).Remote.get(); }

  // Plugs a cable between two free ports, or pulls the cable at a port (no-op when the
  // port is free). Each resets the bus on the nodes concerned.
  void Connect(NodeId a, unsigned portA, NodeId b, unsigned portB);
  void Disconnect(NodeId node, unsigned port);
  // Pulls every cable of a node.
  void Detach(NodeId node);
  // Pulls every cable of every device (nodes added by addDevice): what "remove every
  // device" means to an operator.
  void DetachAllDevices();

  // A bus reset started by `initiator`'s PHY: tree identification and the Self-ID phase
  // on every node connected to it.
  void ResetBus(NodeId initiator);

  // The outcome of the last reset that reached `node`: the packet set and, per phy_ID,
  // the node that sent it.
  struct SelfIdPhase {
    std::vector<uint32_t> Packets;
    std::vector<NodeId> NodesInPhyIdOrder;
  };
  SelfIdPhase ComputeSelfIdPhase(NodeId initiator) const;

  // Asynchronous traffic. A packet from `From` reaches, at once, the node on From's bus
  // whose phy_ID (as of the last reset) the destination_ID names (bus number 0x3FF, the
  // local bus), or every other node for phy_ID 63. Returns that node's ack.
  Ack SendAsync(NodeId From, const AsyncPacket &Packet);
  // A PHY packet sent by `From`: every PHY on From's bus (From's own included) acts on it
  // (a PHY configuration packet, a link-on packet that wakes a device's link), then every
  // link there sees it. Packets reach a link only while its PHY's LCtrl is set.
  void SendPhyPacket(NodeId From, uint32_t Quadlet);

  // Which node wins a root contention it takes part in (default: the node added later).
  void SetPreferredRoot(NodeId node) { PreferredRoot_ = (int)node; }

  Phy1394a &Phy(NodeId node) { return *Nodes_.at(node).Phy; }
  const Phy1394a &Phy(NodeId node) const { return *Nodes_.at(node).Phy; }
  size_t NodeCount() const { return Nodes_.size(); }
  bool IsDevice(NodeId node) const { return Nodes_.at(node).Owned != nullptr; }
  // The node and port at the other end of a cable, or false when the port is free.
  bool Peer(NodeId node, unsigned port, NodeId *peerNode, unsigned *peerPort) const;
  int FreePort(NodeId node) const;  // lowest free port, -1 when none
  unsigned ResetCount() const { return Resets_; }

 private:
  struct End {
    bool Plugged = false;
    NodeId Node = 0;
    unsigned Port = 0;
  };
  struct Node {
    Phy1394a *Phy = nullptr;
    std::unique_ptr<Phy1394a> Owned;  // devices only
    std::unique_ptr<RemoteNode> Remote;  // devices only: their link
    SelfIdReceiver *Link = nullptr;
    bool Powered = true;
    std::array<End, Phy1394a::kMaxPorts> Cables{};
  };
  // A cable that carries the bus: plugged, with both PHYs powered.
  bool Live(NodeId node, unsigned port) const;
  void UpdateBias(NodeId node);
  struct Tree;
  Tree IdentifyTree(NodeId initiator) const;
  std::vector<std::vector<bool>> ActiveCables(const std::vector<NodeId> &members) const;
  NodeId ElectRoot(const std::vector<NodeId> &members, const std::vector<std::vector<bool>> &active) const;
  std::vector<NodeId> Component(NodeId start) const;
  void CheckPort(NodeId node, unsigned port) const;

  Clock *Clock_ = nullptr;
  std::vector<Node> Nodes_;
  int PreferredRoot_ = -1;
  unsigned Resets_ = 0;
};

}  // namespace host
