// The comparison of the field tool's view with Linux's, without a boot: a console as a
// boot of one-adapter leaves it agrees with what FwInfo.efi shows on the same description,
// and each way Linux's view could differ is reported.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/linux/FieldToolView.h"

namespace linux_judge {
namespace {

// What Linux logged on one-adapter up to its bus manager's PHY configuration.
const std::string kOneAdapter =
    "=== linux-judge dump ===\n"
    "uptime 6.00\n"
    "attr fw0 guid 0x0011223344556677\n"
    "attr fw0 vendor 0x001f11\n"
    "attr fw0 model 0x023901\n"
    "attr fw0 units \n"
    "attr fw0 is_local 1\n"
    "attr fw0 vendor_name Linux Firewire\n"
    "attr fw0 model_name Juju\n"
    "attr fw1 guid 0x00a0b000d0000001\n"
    "attr fw1 vendor 0x00a0b0\n"
    "attr fw1 model 0x000001\n"
    "attr fw1 units \n"
    "attr fw1 is_local 0\n"
    "attr fw1 vendor_name Pallistor\n"
    "attr fw1 model_name Emulated 1394 node\n"
    "=== dmesg ===\n"
    "<5>[    1.500000] firewire_ohci 0000:01:00.0: added OHCI v1.10 device as card 0, 4 IR + 8 IT contexts, quirks "
    "0x2\n"
    "<5>[    1.642659] firewire_ohci 0000:01:00.0: 2 selfIDs, generation 1, local node ID ffc0\n"
    "<5>[    1.642697] firewire_ohci 0000:01:00.0: selfID 0: 807f8896, phy 0 [p--] S400 gc=63 +0W Lci\n"
    "<5>[    1.642729] firewire_ohci 0000:01:00.0: selfID 0: 817f80c0, phy 1 [c..] S400 gc=63 +0W L\n"
    "<5>[    2.152405] firewire_core 0000:01:00.0: created device fw0: GUID 0011223344556677, S400\n"
    "<5>[    2.156058] firewire_core 0000:01:00.0: created device fw1: GUID 00a0b000d0000001, S400\n"
    "<5>[    2.156100] firewire_core 0000:01:00.0: phy config: new root=ffc0, gap_count=5\n"
    "=== end ===\n";

std::vector<std::string> Differences(const std::string &Console) {
  return FieldToolDifferences(std::string(PALLISTOR_SOURCE_DIR) + "/data/machines/one-adapter.json",
                              ParseConsole(Console));
}

std::string Replaced(std::string Text, const std::string &From, const std::string &To) {
  const size_t At = Text.find(From);
  EXPECT_NE(At, std::string::npos) << From;
  return At == std::string::npos ? Text : Text.replace(At, From.size(), To);
}

TEST(FieldToolView, AgreesWithLinuxOnOneAdapter) {
  EXPECT_EQ(Differences(kOneAdapter), std::vector<std::string>{});
}

TEST(FieldToolView, ReportsEachDifference) {
  const char *const kTwoPackets =
      "2 selfIDs, generation 1, local node ID ffc0\n"
      "<5>[    1.642697] firewire_ohci 0000:01:00.0: selfID 0: 807f8896, phy 0 [p--] S400 gc=63 +0W Lci\n"
      "<5>[    1.642729] firewire_ohci 0000:01:00.0: selfID 0: 817f80c0, phy 1 [c..] S400 gc=63 +0W L\n";
  const char *const kOnePacket =
      "1 selfIDs, generation 1, local node ID ffc0\n"
      "<5>[    1.642697] firewire_ohci 0000:01:00.0: selfID 0: 807f88c2, phy 0 [---] S400 gc=63 +0W Lci\n";
  struct Case {
    const char *From, *To;  // in Linux's console
    const char *Reported;   // in one of the differences
  } const kCases[] = {
      {"fw1 model_name Emulated 1394 node", "fw1 model_name Another", "model_name: the field tool shows \"Emulated"},
      {"fw1 vendor 0x00a0b0", "fw1 vendor 0x00a0b1", "vendor: the field tool shows \"0x00a0b0\""},
      {"fw1 units ", "fw1 units 0x00609e:0x010483", "units: the field tool shows \"\""},
      {"created device fw1: GUID 00a0b000d0000001", "created device fw1: GUID 00a0b000d0000002",
       "GUID 00A0B000D0000001: no device of Linux's has it"},
      {"created device fw1: GUID 00a0b000d0000001", "created device fw1: GUID 00a0b000d0000002",
       "Linux's fw1 (GUID 0x00a0b000d0000001) is a node the field tool did not read"},
      {"817f80c0", "817e80c0", "node \"1\",\"S400\",\"0\",\"no\",\"yes\",\"63\",\"child\" in the field tool"},
      {"807f8896", "807e8896", "gap count: the field tool shows 63, Linux's first Self-ID set 62"},
      {"selfID 0: 807f8896, phy 0 [p--]", "selfID 0: 807f88d6, phy 0 [c--]", "\"parent - -\" in the field tool"},
      // The controller alone on its bus.
      {kTwoPackets, kOnePacket, "nodes: the field tool shows 2, Linux's first Self-ID set 1"},
      {kTwoPackets, kOnePacket, "root: the field tool shows 1, Linux's first Self-ID set 0"},
      {"local node ID ffc0", "local node ID ffc1", "this node: the field tool shows 0, Linux's first Self-ID set 1"},
  };
  for (const Case &C : kCases) {
    SCOPED_TRACE(C.To);
    const std::vector<std::string> Seen = Differences(Replaced(kOneAdapter, C.From, C.To));
    EXPECT_TRUE(std::any_of(Seen.begin(), Seen.end(),
                            [&](const std::string &D) { return D.find(C.Reported) != std::string::npos; }))
        << ::testing::PrintToString(Seen);
  }
}

}  // namespace
}  // namespace linux_judge
