// What a description implies for Linux's view of each of its buses, from the same model
// that the QEMU device runs (host::FireWireSide): the nodes on each controller's bus, the
// Self-ID packets every bus reset gives as the bus manager's PHY configurations take
// effect, and the gap count IEEE 1394a gives the bus's longest path.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/host/Clock.h"
#include "platform/host/Dma.h"
#include "platform/host/machine/DescribedMachine.h"

namespace linux_judge {

// The gap count for a bus whose longest path between two nodes crosses Hops cables
// (IEEE 1394a, the table of gap counts by hop count, for cable PHYs of its delays); 63
// beyond the table and for a single node.
unsigned GapCountForHops(unsigned Hops);

class DescribedBus {
 public:
  // The description's 1394 side, built unplugged; nullptr with the reason in *Error.
  static std::unique_ptr<DescribedBus> Load(const std::string &DescriptionFile, std::string *Error);

  size_t Controllers() const { return Side_->Controllers().size(); }
  host::OhciController &Controller(size_t Index) { return *Side_->Controllers().at(Index); }
  host::Bus1394 &Cables() { return Side_->Bus().Cables(); }
  host::Bus1394::NodeId LocalNode(size_t Index) { return Side_->Bus().NodeOf(Controller(Index)); }
  // The nodes cabled to the controller's PHY (itself included), through powered PHYs.
  std::vector<host::Bus1394::NodeId> NodesOnBus(size_t Index);
  // The cables on the longest path between two nodes of the controller's bus.
  unsigned Diameter(size_t Index);

  // A PHY configuration packet with both R and T set, as every PHY of the controller's
  // bus applies it: Root holds off (RHB), every other node clears RHB, all take GapCount.
  void ApplyPhyConfig(size_t Index, host::Bus1394::NodeId Root, unsigned GapCount);

 private:
  // The powered nodes at the other ends of a node's cables.
  std::vector<host::Bus1394::NodeId> Neighbours(host::Bus1394::NodeId Node);
  class NoDma : public host::DmaPort {
   public:
    bool Write(uint64_t, const void *, size_t, const std::string &) override { return false; }
    bool Read(uint64_t, void *, size_t, const std::string &) override { return false; }
    void Violation(const std::string &) override {}
  };
  host::Clock Clock_;
  NoDma Dma_;
  std::unique_ptr<host::FireWireSide> Side_;
};

}  // namespace linux_judge
