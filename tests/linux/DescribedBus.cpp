#include "tests/linux/DescribedBus.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>

namespace linux_judge {

unsigned GapCountForHops(unsigned Hops) {
  // IEEE 1394a's gap counts for 1 to 15 hops.
  static constexpr std::array<unsigned, 16> kGapCounts = {63, 5, 7, 8, 10, 13, 16, 18, 21, 24, 26, 29, 32, 35, 37, 40};
  return Hops < kGapCounts.size() ? kGapCounts[Hops] : 63;
}

std::unique_ptr<DescribedBus> DescribedBus::Load(const std::string &DescriptionFile, std::string *Error) {
  std::ifstream In(DescriptionFile, std::ios::binary);
  if (!In) {
    *Error = "cannot read " + DescriptionFile;
    return nullptr;
  }
  std::stringstream Text;
  Text << In.rdbuf();
  auto Bus = std::make_unique<DescribedBus>();
  DescribedBus *Raw = Bus.get();
  Bus->Side_ = host::FireWireSide::FromJson(
      Text.str(), Bus->Clock_, [Raw](unsigned) -> host::DmaPort & { return Raw->Dma_; }, Error);
  if (!Bus->Side_) return nullptr;
  return Bus;
}

std::vector<host::Bus1394::NodeId> DescribedBus::Neighbours(host::Bus1394::NodeId Node) {
  host::Bus1394 &B = Cables();
  std::vector<host::Bus1394::NodeId> Out;
  for (unsigned Port = 0; Port < B.Phy(Node).PortCount(); ++Port) {
    host::Bus1394::NodeId Peer;
    unsigned PeerPort;
    if (B.Peer(Node, Port, &Peer, &PeerPort) && B.Powered(Peer)) Out.push_back(Peer);
  }
  return Out;
}

std::vector<host::Bus1394::NodeId> DescribedBus::NodesOnBus(size_t Index) {
  std::vector<host::Bus1394::NodeId> Seen = {LocalNode(Index)};
  for (size_t i = 0; i < Seen.size(); ++i)
    for (host::Bus1394::NodeId Peer : Neighbours(Seen[i]))
      if (std::find(Seen.begin(), Seen.end(), Peer) == Seen.end()) Seen.push_back(Peer);
  return Seen;
}

unsigned DescribedBus::Diameter(size_t Index) {
  unsigned Longest = 0;
  // A tree of at most 63 nodes: a walk from every node is cheap.
  for (host::Bus1394::NodeId From : NodesOnBus(Index)) {
    std::vector<std::pair<host::Bus1394::NodeId, unsigned>> Queue = {{From, 0}};
    std::vector<host::Bus1394::NodeId> Seen = {From};
    for (size_t i = 0; i < Queue.size(); ++i) {
      const auto [Node, Hops] = Queue[i];
      Longest = std::max(Longest, Hops);
      for (host::Bus1394::NodeId Peer : Neighbours(Node)) {
        if (std::find(Seen.begin(), Seen.end(), Peer) != Seen.end()) continue;
        Seen.push_back(Peer);
        Queue.push_back({Peer, Hops + 1});
      }
    }
  }
  return Longest;
}

void DescribedBus::ApplyPhyConfig(size_t Index, host::Bus1394::NodeId Root, unsigned GapCount) {
  for (host::Bus1394::NodeId Node : NodesOnBus(Index))
    Cables().Phy(Node).WriteRegister(1, (uint8_t)((Node == Root ? 0x80 : 0x00) | (GapCount & 0x3F)));
}

}  // namespace linux_judge
