// The judge's own reading of a boot's console and of a description, without a boot: a
// console as tools/linux-judge/init prints it is read into each card's events, and the
// described buses' nodes and longest paths come out of the model.
#include <gtest/gtest.h>

#include "platform/host/bus1394/Bus1394.h"
#include "tests/linux/DescribedBus.h"
#include "tests/linux/LinuxLog.h"

namespace linux_judge {
namespace {

TEST(LinuxLog, ReadsTheDumpAndEachCardsEvents) {
  const std::string Console =
      "noise before the dump\n"
      "=== linux-judge dump ===\n"
      "uptime 9.50\n"
      "attr fw0 guid 0x0011223344556677\n"
      "attr fw0 is_local 1\n"
      "attr fw1 units 0x00609e:0x010483 0x00a02d:0x010001\n"
      "=== dmesg ===\n"
      "<6>[    1.000000] pci 0000:00:1e.0: not a firewire line\n"
      "<5>[    1.500000] firewire_ohci 0000:01:00.0: added OHCI v1.10 device as card 0, 4 IR + 8 IT contexts, quirks "
      "0x0\n"
      "<5>[    1.600000] firewire_ohci 0000:01:00.0: 2 selfIDs, generation 1, local node ID ffc0\n"
      "<5>[    1.600001] firewire_ohci 0000:01:00.0: selfID 0: 807f8896, phy 0 [p--] S400 gc=63 +0W Lci\n"
      "<5>[    1.600002] firewire_ohci 0000:01:00.0: selfID 0: 817f80c0, phy 1 [c..] S400 gc=63 +0W L\n"
      "<5>[    1.700000] firewire_core 0000:01:00.0: phy config: new root=ffc0, gap_count=5\n"
      "<5>[    1.800000] firewire_ohci 0000:02:00.0: 1 selfIDs, generation 1, local node ID ffc0\n"
      "<5>[    1.800001] firewire_ohci 0000:02:00.0: selfID 0: 807f88c2, phy 0 [---] S400 gc=63 +0W Lci\n"
      "<3>[    2.000000] firewire_ohci 0000:01:00.0: swap not done (CSR lock timeout)\n"
      "<5>[    2.100000] firewire_core 0000:01:00.0: created device fw0: GUID 0011223344556677, S400\n"
      "=== end ===\n";
  const LinuxRun Run = ParseConsole(Console);
  EXPECT_TRUE(Run.Complete);
  EXPECT_DOUBLE_EQ(Run.DumpUptime, 9.5);
  EXPECT_EQ(Run.Attribute("fw1", "units"), "0x00609e:0x010483 0x00a02d:0x010001");
  EXPECT_EQ(Run.Attribute("fw1", "guid"), std::nullopt);
  EXPECT_EQ(Run.Kernel.size(), 10u);
  ASSERT_EQ(Run.Cards.size(), 2u);

  const Card *First = Run.CardWithLocalGuid(0x0011223344556677ull);
  ASSERT_NE(First, nullptr);
  EXPECT_EQ(First->PciAddress, "0000:01:00.0");
  EXPECT_TRUE(First->Added);
  EXPECT_EQ(First->IsoRecvContexts, 4u);
  EXPECT_EQ(First->IsoXmitContexts, 8u);
  ASSERT_EQ(First->Events.size(), 2u);
  EXPECT_EQ(First->Events[0].Set.Packets, (std::vector<uint32_t>{0x807f8896, 0x817f80c0}));
  EXPECT_EQ(First->Events[0].Set.LocalNodeId, 0xFFC0u);
  EXPECT_EQ(First->Events[1].What, CardEvent::Kind::PhyConfig);
  EXPECT_EQ(First->Events[1].NewRoot, 0xFFC0u);
  EXPECT_EQ(First->Events[1].GapCount, 5u);
  EXPECT_EQ(First->Lines.back().Level, 5);
  EXPECT_EQ(First->Lines[First->Lines.size() - 2].Level, 3);

  const Card *Second = Run.CardAt("0000:02:00.0");
  ASSERT_NE(Second, nullptr);
  EXPECT_FALSE(Second->Added);
  ASSERT_EQ(Second->Events.size(), 1u);
  EXPECT_EQ(Second->Events[0].Set.Packets, (std::vector<uint32_t>{0x807f88c2}));
  EXPECT_EQ(Run.CardWithLocalGuid(0x1ull), nullptr);
}

TEST(LinuxLog, AConsoleCutShortIsIncomplete) {
  const LinuxRun Run = ParseConsole("=== linux-judge dump ===\nuptime 3.0\n=== dmesg ===\n<5>[ 1.0] x\n");
  EXPECT_FALSE(Run.Complete);
}

// The descriptions of the boots: each bus's nodes and longest path as the model builds them.
TEST(DescribedBus, NodesAndLongestPaths) {
  struct Case {
    const char *File;
    size_t Controller;
    size_t Nodes;
    unsigned Diameter;
  } const kCases[] = {
      {"data/machines/one-adapter.json", 0, 2, 1},
      {"data/machines/two-adapters.json", 1, 1, 0},
      {"tests/qemu/machines/hub-tree.json", 0, 7, 4},
      {"tests/qemu/machines/sixteen-ports.json", 0, 6, 4},
      {"tests/qemu/machines/sixty-three-nodes.json", 0, host::Bus1394::kMaxNodes, 4},
  };
  for (const Case &C : kCases) {
    std::string Error;
    auto Bus = DescribedBus::Load(std::string(PALLISTOR_SOURCE_DIR) + "/" + C.File, &Error);
    ASSERT_NE(Bus, nullptr) << C.File << ": " << Error;
    EXPECT_EQ(Bus->NodesOnBus(C.Controller).size(), C.Nodes) << C.File;
    EXPECT_EQ(Bus->Diameter(C.Controller), C.Diameter) << C.File;
  }
  EXPECT_EQ(GapCountForHops(0), 63u);
  EXPECT_EQ(GapCountForHops(1), 5u);
  EXPECT_EQ(GapCountForHops(15), 40u);
  EXPECT_EQ(GapCountForHops(16), 63u);
}

}  // namespace
}  // namespace linux_judge
