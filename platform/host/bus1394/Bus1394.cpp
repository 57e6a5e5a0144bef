#include "platform/host/bus1394/Bus1394.h"

#include <algorithm>
#include <map>
#include <stdexcept>

#include "platform/host/node/RemoteNode.h"
#include "uefi/Ohci.h"

namespace host {

namespace {
constexpr uint32_t kIdentifier = 0x80000000u;  // 10b in bits 31:30
constexpr uint32_t kExtended = 1u << 23;
constexpr unsigned kPortsInPacket0 = 3, kPortsInExtended = 8;
constexpr uint8_t kCodeAbsent = 0, kCodeIdle = 1, kCodeParent = 2, kCodeChild = 3;
}  // namespace

std::vector<uint32_t> BuildSelfIdPackets(const SelfIdNodeState &n) {
  auto code = [&](unsigned port) -> uint32_t { return port < n.Ports ? n.PortCodes[port] & 3u : kCodeAbsent; };
  unsigned extendedPackets = n.Ports <= kPortsInPacket0 ? 0 : (n.Ports - kPortsInPacket0 + kPortsInExtended - 1) / kPortsInExtended;
  std::vector<uint32_t> packets;
  uint32_t p0 = kIdentifier | (n.PhyId & 0x3F) << 24 | (n.LinkActive ? 1u : 0) << 22 | (n.GapCount & 0x3Fu) << 16 |
                (n.Speed & 3u) << 14 | (n.Contender ? 1u : 0) << 11 | (n.PowerClass & 7u) << 8 | code(0) << 6 |
                code(1) << 4 | code(2) << 2 | (n.InitiatedReset ? 1u : 0) << 1 | (extendedPackets > 0 ? 1u : 0);
  packets.push_back(p0);
  for (unsigned seq = 0; seq < extendedPackets; ++seq) {
    uint32_t q = kIdentifier | (n.PhyId & 0x3F) << 24 | kExtended | seq << 20;
    for (unsigned k = 0; k < kPortsInExtended; ++k) q |= code(kPortsInPacket0 + seq * kPortsInExtended + k) << (16 - 2 * k);
    if (seq + 1 < extendedPackets) q |= 1;
    packets.push_back(q);
  }
  return packets;
}

Bus1394::Bus1394(Clock *clock) : Clock_(clock) {}

Bus1394::~Bus1394() = default;

Bus1394::NodeId Bus1394::AddNode(Phy1394a &phy, SelfIdReceiver *link) {
  if (Nodes_.size() >= kMaxNodes) throw std::length_error("a 1394 bus holds at most 63 nodes");
  NodeId id = (NodeId)Nodes_.size();
  Node node;
  node.Phy = &phy;
  node.Link = link;
  Nodes_.push_back(std::move(node));
  phy.SetBusResetHandler([this, id] { ResetBus(id); });
  if (link) link->AttachedToBus(*this, id);
  return id;
}

Bus1394::NodeId Bus1394::AddDevice(const Phy1394a::Config &config) {
  DeviceSpec dev;
  dev.Phy = config;
  return AddDevice(dev);
}

Bus1394::NodeId Bus1394::AddDevice(const DeviceSpec &dev) {
  // A default GUID: the vendor's, with a chip_ID that names the node.
  constexpr uint64_t kChipIdBase = 0x00D0000000ull;
  Phy1394a::Config config = dev.Phy;
  config.Contender = config.Contender || dev.Identity.IrmCapable;
  NodeIdentity identity = dev.Identity;
  if (identity.Guid == 0)
    identity.Guid = (uint64_t)(identity.VendorId & 0xFFFFFF) << 40 | (kChipIdBase + Nodes_.size());
  auto owned = std::make_unique<Phy1394a>(config);
  auto remote = std::make_unique<RemoteNode>(Clock_, identity, config.MaxSpeed);
  Phy1394a &phy = *owned;
  NodeId id = AddNode(phy, remote.get());
  Nodes_[id].Owned = std::move(owned);
  Nodes_[id].Remote = std::move(remote);
  Nodes_[id].Powered = dev.Powered;
  return id;
}

Bus1394::NodeId Bus1394::AttachDevice(NodeId to, unsigned ports, int toPort) {
  DeviceSpec dev;
  dev.Phy.Ports = ports;
  return AttachDevice(to, dev, toPort);
}

Bus1394::NodeId Bus1394::AttachDevice(NodeId to, const DeviceSpec &dev, int toPort) {
  if (dev.Phy.Ports == 0) throw std::invalid_argument("a device needs a port for its cable");
  int port = toPort >= 0 ? toPort : FreePort(to);
  if (port < 0) throw std::runtime_error("no free port to attach a device to");
  CheckPort(to, (unsigned)port);
  if (Nodes_[to].Cables[(unsigned)port].Plugged) throw std::runtime_error("port " + std::to_string(port) + " is in use");
  NodeId device = AddDevice(dev);
  Connect(to, (unsigned)port, device, 0);
  return device;
}

bool Bus1394::Live(NodeId node, unsigned port) const {
  const End &end = Nodes_[node].Cables[port];
  return end.Plugged && Nodes_[node].Powered && Nodes_[end.Node].Powered;
}

void Bus1394::UpdateBias(NodeId node) {
  for (unsigned port = 0; port < Nodes_[node].Phy->PortCount(); ++port) {
    const End &end = Nodes_[node].Cables[port];
    if (!end.Plugged) continue;
    Nodes_[node].Phy->SetConnected(port, true, Live(node, port));
    Nodes_[end.Node].Phy->SetConnected(end.Port, true, Live(node, port));
  }
}

void Bus1394::SetPowered(NodeId node, bool powered) {
  if (node >= Nodes_.size()) throw std::out_of_range("no such node");
  if (Nodes_[node].Powered == powered) return;
  std::vector<NodeId> neighbours;
  for (unsigned port = 0; port < Nodes_[node].Phy->PortCount(); ++port)
    if (Live(node, port)) neighbours.push_back(Nodes_[node].Cables[port].Node);
  Nodes_[node].Powered = powered;
  UpdateBias(node);
  if (powered) {
    ResetBus(node);
    return;
  }
  // Each neighbour's side resets once, whether or not they are still joined elsewhere.
  std::vector<bool> reset(Nodes_.size(), false);
  for (NodeId n : neighbours) {
    if (reset[n]) continue;
    for (NodeId m : Component(n)) reset[m] = true;
    ResetBus(n);
  }
}

void Bus1394::CheckPort(NodeId node, unsigned port) const {
  if (node >= Nodes_.size()) throw std::out_of_range("no such node");
  if (port >= Nodes_[node].Phy->PortCount()) throw std::out_of_range("no such port");
}

void Bus1394::Connect(NodeId a, unsigned portA, NodeId b, unsigned portB) {
  CheckPort(a, portA);
  CheckPort(b, portB);
  if (a == b && portA == portB) throw std::invalid_argument("a cable needs two ends");
  if (Nodes_[a].Cables[portA].Plugged) throw std::runtime_error("port " + std::to_string(portA) + " is in use");
  if (Nodes_[b].Cables[portB].Plugged) throw std::runtime_error("port " + std::to_string(portB) + " is in use");
  Nodes_[a].Cables[portA] = {true, b, portB};
  Nodes_[b].Cables[portB] = {true, a, portA};
  UpdateBias(a);
  // Both PHYs see the new connection; one reset covers the joined bus. A cable to an
  // unpowered PHY brings no bias, and so no reset.
  if (Live(a, portA)) ResetBus(a);
}

void Bus1394::Disconnect(NodeId node, unsigned port) {
  CheckPort(node, port);
  End end = Nodes_[node].Cables[port];
  if (!end.Plugged) return;
  const bool live = Live(node, port);
  Nodes_[node].Cables[port] = {};
  Nodes_[end.Node].Cables[end.Port] = {};
  Nodes_[node].Phy->SetConnected(port, false);
  Nodes_[end.Node].Phy->SetConnected(end.Port, false);
  if (!live) return;
  ResetBus(node);
  // The other end may now be on a bus of its own, which resets as well.
  std::vector<NodeId> side = Component(node);
  if (std::find(side.begin(), side.end(), end.Node) == side.end()) ResetBus(end.Node);
}

void Bus1394::Detach(NodeId node) {
  for (unsigned port = 0; port < Phy(node).PortCount(); ++port) Disconnect(node, port);
}

void Bus1394::DetachAllDevices() {
  for (NodeId node = 0; node < Nodes_.size(); ++node)
    if (IsDevice(node)) Detach(node);
}

bool Bus1394::Peer(NodeId node, unsigned port, NodeId *peerNode, unsigned *peerPort) const {
  CheckPort(node, port);
  const End &end = Nodes_[node].Cables[port];
  if (!end.Plugged) return false;
  if (peerNode) *peerNode = end.Node;
  if (peerPort) *peerPort = end.Port;
  return true;
}

int Bus1394::FreePort(NodeId node) const {
  for (unsigned port = 0; port < Phy(node).PortCount(); ++port)
    if (!Nodes_[node].Cables[port].Plugged) return (int)port;
  return -1;
}

std::vector<Bus1394::NodeId> Bus1394::Component(NodeId start) const {
  std::vector<bool> seen(Nodes_.size(), false);
  std::vector<NodeId> order{start}, stack{start};
  seen[start] = true;
  while (!stack.empty()) {
    NodeId n = stack.back();
    stack.pop_back();
    for (unsigned port = 0; port < Nodes_[n].Phy->PortCount(); ++port) {
      const End &end = Nodes_[n].Cables[port];
      if (Live(n, port) && !seen[end.Node]) {
        seen[end.Node] = true;
        order.push_back(end.Node);
        stack.push_back(end.Node);
      }
    }
  }
  std::sort(order.begin(), order.end());
  return order;
}

struct Bus1394::Tree {
  std::vector<NodeId> Members;            // sorted
  NodeId Root = 0;
  std::vector<NodeId> PhyIdOrder;         // node of each phy_ID
  std::vector<unsigned> PhyId;            // by node (members only)
  std::vector<std::array<Phy1394a::PortRole, Phy1394a::kMaxPorts>> Roles;  // by node
};

// The cables tree identification uses: every cable between members, except those that
// would close a loop (found breadth-first from the lowest member), which stay inactive.
std::vector<std::vector<bool>> Bus1394::ActiveCables(const std::vector<NodeId> &members) const {
  std::vector<std::vector<bool>> active(Nodes_.size(), std::vector<bool>(Phy1394a::kMaxPorts, false));
  std::vector<bool> seen(Nodes_.size(), false);
  std::vector<NodeId> queue{members.front()};
  seen[members.front()] = true;
  for (size_t i = 0; i < queue.size(); ++i) {
    NodeId n = queue[i];
    for (unsigned port = 0; port < Nodes_[n].Phy->PortCount(); ++port) {
      const End &end = Nodes_[n].Cables[port];
      if (!Live(n, port) || active[n][port] || seen[end.Node]) continue;
      seen[end.Node] = true;
      active[n][port] = active[end.Node][end.Port] = true;
      queue.push_back(end.Node);
    }
  }
  return active;
}

// Tree identification as IEEE 1394 runs it, in steps of one signalling time: a node that
// has heard parent-notify on all its active ports but one sends parent-notify on that
// last one; a node that hears it on every active port is the root. A node whose PHY has
// RHB set (force_root) waits longer than any tree identification on a bus of 63 nodes
// takes before it sends, so a node alone with RHB becomes root wherever it sits; several
// such nodes leave it to the topology. Two nodes that send parent-notify to each other at
// once (root contention, which real PHYs settle by random back-off) are decided for the
// preferred root when it is one of them, else for the node added later.
Bus1394::NodeId Bus1394::ElectRoot(const std::vector<NodeId> &members,
                                   const std::vector<std::vector<bool>> &active) const {
  constexpr uint64_t kForceRootDelay = 1000;
  if (members.size() == 1) return members.front();
  struct State {
    unsigned Degree = 0, Heard = 0;
    std::array<bool, Phy1394a::kMaxPorts> HeardOn{};
    int SentOn = -1;
  };
  std::vector<State> st(Nodes_.size());
  for (NodeId n : members)
    for (unsigned port = 0; port < Nodes_[n].Phy->PortCount(); ++port) st[n].Degree += active[n][port];
  // Events by time; at one time, arrivals come before sends (a node that hears its last
  // port at the moment it would send has heard it).
  enum Kind { Arrive = 0, Send = 1 };
  std::multimap<std::pair<uint64_t, int>, std::pair<NodeId, unsigned>> events;
  auto delay = [&](NodeId n) { return Nodes_[n].Phy->RootHoldoff() ? kForceRootDelay : 0; };
  for (NodeId n : members)
    if (st[n].Degree == 1) events.insert({{delay(n), Send}, {n, 0}});
  while (!events.empty()) {
    auto [key, what] = *events.begin();
    events.erase(events.begin());
    auto [now, kind] = key;
    auto [n, port] = what;
    State &s = st[n];
    if (kind == Send) {
      if (s.SentOn >= 0 || s.Heard == s.Degree) continue;
      unsigned last = 0;
      while (!(active[n][last] && !s.HeardOn[last])) ++last;
      s.SentOn = (int)last;
      const End &end = Nodes_[n].Cables[last];
      events.insert({{now + 1, Arrive}, {end.Node, end.Port}});
      continue;
    }
    // Parent-notify arrives at n on port.
    if (s.SentOn == (int)port) {
      NodeId other = Nodes_[n].Cables[port].Node;
      if (PreferredRoot_ == (int)n || PreferredRoot_ == (int)other) return (NodeId)PreferredRoot_;
      return std::max(n, other);
    }
    s.HeardOn[port] = true;
    if (++s.Heard == s.Degree) return n;
    if (s.Heard + 1 == s.Degree && s.SentOn < 0) events.insert({{now + delay(n), Send}, {n, 0}});
  }
  return members.front();  // not reached on a tree
}

Bus1394::Tree Bus1394::IdentifyTree(NodeId initiator) const {
  Tree tree;
  tree.Members = Component(initiator);
  const std::vector<std::vector<bool>> active = ActiveCables(tree.Members);
  tree.Root = ElectRoot(tree.Members, active);
  tree.PhyId.assign(Nodes_.size(), 0);
  tree.Roles.assign(Nodes_.size(), {});
  // Depth-first from the root: a node's children are the nodes on its active ports in
  // ascending port order; it takes its phy_ID after all of theirs.
  struct Frame {
    NodeId Node;
    unsigned NextPort;
  };
  std::vector<Frame> stack{{tree.Root, 0}};
  while (!stack.empty()) {
    Frame &f = stack.back();
    const Node &n = Nodes_[f.Node];
    if (f.NextPort < n.Phy->PortCount()) {
      unsigned port = f.NextPort++;
      const End &end = n.Cables[port];
      if (!active[f.Node][port] || tree.Roles[f.Node][port] == Phy1394a::PortRole::Parent) continue;
      tree.Roles[f.Node][port] = Phy1394a::PortRole::Child;
      tree.Roles[end.Node][end.Port] = Phy1394a::PortRole::Parent;
      stack.push_back({end.Node, 0});
    } else {
      tree.PhyId[f.Node] = (unsigned)tree.PhyIdOrder.size();
      tree.PhyIdOrder.push_back(f.Node);
      stack.pop_back();
    }
  }
  return tree;
}

Bus1394::SelfIdPhase Bus1394::ComputeSelfIdPhase(NodeId initiator) const {
  Tree tree = IdentifyTree(initiator);
  SelfIdPhase phase;
  phase.NodesInPhyIdOrder = tree.PhyIdOrder;
  for (NodeId n : tree.PhyIdOrder) {
    const Node &node = Nodes_[n];
    const Phy1394a &p = *node.Phy;
    SelfIdNodeState s;
    s.PhyId = tree.PhyId[n];
    s.Ports = p.PortCount();
    for (unsigned port = 0; port < s.Ports; ++port) {
      switch (tree.Roles[n][port]) {
        case Phy1394a::PortRole::Parent: s.PortCodes[port] = kCodeParent; break;
        case Phy1394a::PortRole::Child: s.PortCodes[port] = kCodeChild; break;
        default: s.PortCodes[port] = kCodeIdle; break;
      }
    }
    s.LinkActive = p.LinkActiveControl() && (node.Link == nullptr || node.Link->LinkPowered());
    s.GapCount = p.GapCount();
    s.Speed = p.Settings().MaxSpeed;
    s.Contender = p.Contender();
    s.PowerClass = p.PowerClass();
    s.InitiatedReset = n == initiator;
    for (uint32_t q : BuildSelfIdPackets(s)) phase.Packets.push_back(q);
  }
  return phase;
}

void Bus1394::ResetBus(NodeId initiator) {
  if (!Nodes_.at(initiator).Powered) return;  // an unpowered PHY starts nothing
  ++Resets_;
  for (NodeId n : Component(initiator)) Nodes_[n].Phy->BusResetBegins();
  Tree tree = IdentifyTree(initiator);
  SelfIdPhase phase = ComputeSelfIdPhase(initiator);
  for (NodeId n : tree.Members) {
    Nodes_[n].Phy->SetTreeResult(tree.PhyId[n], n == tree.Root, tree.Roles[n]);
    if (Nodes_[n].Link) Nodes_[n].Link->BusResetStarted();
  }
  for (NodeId n : tree.Members)
    if (Nodes_[n].Link) Nodes_[n].Link->SelfIdPhaseComplete(phase.Packets, tree.PhyId[n], n == tree.Root);
}

Ack Bus1394::SendAsync(NodeId From, const AsyncPacket &Packet) {
  if (From >= Nodes_.size()) throw std::out_of_range("no such node");
  if (Packet.Quadlets.empty()) throw std::invalid_argument("an asynchronous packet needs a header");
  const uint32_t destination = Packet.Quadlets[0] >> 16;
  constexpr uint32_t kBroadcast = 0x3F;
  if (destination >> OHCI_NODE_ID_BUS_SHIFT != OHCI_LOCAL_BUS) return Ack::Missing;
  const unsigned phyId = destination & 0x3F;
  Ack ack = Ack::Missing;
  for (NodeId n : Component(From)) {
    if (n == From) continue;
    const Node &node = Nodes_[n];
    if (phyId != kBroadcast && node.Phy->PhysicalId() != phyId) continue;
    if (node.Link == nullptr || !node.Phy->LinkActiveControl()) continue;
    Ack answer = node.Link->AsyncPacketArrived(Packet);
    if (phyId != kBroadcast) ack = answer;
  }
  return ack;
}

void Bus1394::SendPhyPacket(NodeId From, uint32_t Quadlet) {
  if (From >= Nodes_.size()) throw std::out_of_range("no such node");
  const std::vector<NodeId> members = Component(From);
  for (NodeId n : members) {
    Phy1394a &phy = *Nodes_[n].Phy;
    // A link-on packet wakes a device's link, which sets LCtrl.
    if (phy.PhyPacketReceived(Quadlet) && Nodes_[n].Remote && !phy.LinkActiveControl())
      phy.WriteRegister(PHY_REG_LCTRL_CONTENDER, (uint8_t)(phy.ReadRegister(PHY_REG_LCTRL_CONTENDER) | PHY_LCtrl));
  }
  for (NodeId n : members)
    if (Nodes_[n].Link && Nodes_[n].Phy->LinkActiveControl()) Nodes_[n].Link->PhyPacketArrived(Quadlet);
}

}  // namespace host
