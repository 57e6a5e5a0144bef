// Linux's firewire drivers as a second judge of our OHCI controller: Debian's kernel boots
// on our QEMU with a description's controllers (tools/linux-judge), its firewire-ohci and
// firewire-core drive them, and what Linux made of each bus is held against what the
// description implies, computed by the model itself (DescribedBus): the Self-ID packets of
// every bus reset as Linux's bus manager reconfigures the bus, the gap count it picks, the
// nodes it finds and reads, a bus that settles, and a device log without violations.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "tests/linux/DescribedBus.h"
#include "tests/linux/LinuxLog.h"

namespace linux_judge {
namespace {

namespace fs = std::filesystem;

std::string ReadWhole(const fs::path &Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
}

std::string Hex(uint64_t V, int Digits) {
  char Buf[24];
  std::snprintf(Buf, sizeof Buf, "%0*llx", Digits, (unsigned long long)V);
  return Buf;
}

std::string Packets(const std::vector<uint32_t> &Set) {
  std::string Out;
  for (uint32_t P : Set) Out += " " + Hex(P, 8);
  return Out;
}

// Everything the driver logged for one controller, for a failure's message.
std::string FireWireLines(const LinuxRun &Run) {
  std::string Out;
  for (const KernelLine &L : Run.Kernel)
    if (L.Text.find("firewire") != std::string::npos) Out += "  [" + std::to_string(L.Time) + "] " + L.Text + "\n";
  return Out;
}

std::string CardLog(const Card &C) {
  std::string Out;
  for (const KernelLine &L : C.Lines) Out += "  [" + std::to_string(L.Time) + "] " + L.Text + "\n";
  return Out;
}

// The L and c bits of a packet #0.
constexpr uint32_t kDriverBits = 0x00400800;

// The seconds without a bus reset the init waits for (tools/linux-judge/init, settle=).
constexpr double kSettleSeconds = 3.0;

struct Description {
  const char *Name;  // the test's name
  const char *File;  // below the source tree
};

class LinuxBoot : public ::testing::TestWithParam<Description> {
 protected:
  void SetUp() override {
    const char *BuildDir = std::getenv("PALLISTOR_BUILD_DIR");
    Build = fs::path(BuildDir != nullptr ? BuildDir : ".");
    if (!fs::exists(Build / "linux-judge" / "vmlinuz") || !fs::exists(Build / "qemu-ohci" / "qemu-system-x86_64"))
      GTEST_SKIP() << "the kernel and our QEMU are made in the build with PALLISTOR_EFI on";
    File = fs::path(PALLISTOR_SOURCE_DIR) / GetParam().File;
    std::string Error;
    Model = DescribedBus::Load(File.string(), &Error);
    ASSERT_NE(Model, nullptr) << Error;
  }

  // Boots the description and reads what Linux left on the console.
  void Boot() {
    Work = Build / "linux-tests" / GetParam().Name;
    fs::create_directories(Work.parent_path());
    const std::string Command = std::string(PALLISTOR_SOURCE_DIR) + "/tools/linux-judge/run-linux.sh --description '" +
                                File.string() + "' --ohci-dir '" + (Build / "qemu-ohci").string() + "' --linux-dir '" +
                                (Build / "linux-judge").string() + "' --work '" + Work.string() +
                                "' --timeout 150 --append 'settle=" + std::to_string((int)kSettleSeconds) + "'";
    const int Status = std::system(Command.c_str());
    Exit = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
    Console = ReadWhole(Work / "console.txt");
    Run = ParseConsole(Console);
    std::istringstream Log(ReadWhole(Work / "devices.log"));
    for (std::string Line; std::getline(Log, Line);)
      if (Line.find("violation") != std::string::npos) Violations.push_back(Line);
  }

  // Replays the card's bus resets on the model: each Self-ID set Linux logged must be the
  // one the description's topology gives at that point, with the PHY configurations the
  // bus manager sent before it in force.
  void ExpectSelfIdsAsDescribed(size_t Index, const Card &C) {
    host::Bus1394 &Cables = Model->Cables();
    const host::Bus1394::NodeId Local = Model->LocalNode(Index);
    host::Bus1394::SelfIdPhase Phase;
    bool HavePhase = false;
    for (const CardEvent &E : C.Events) {
      if (E.What == CardEvent::Kind::PhyConfig) {
        ASSERT_TRUE(HavePhase) << "a PHY configuration before any Self-ID phase\n" << CardLog(C);
        const unsigned PhyId = E.NewRoot & 0x3F;
        ASSERT_LT(PhyId, Phase.NodesInPhyIdOrder.size()) << "the bus manager named node " << Hex(E.NewRoot, 4);
        EXPECT_EQ(E.GapCount, GapCountForHops(Model->Diameter(Index)))
            << "the gap count for a bus of " << Model->Diameter(Index) << " hops";
        Model->ApplyPhyConfig(Index, Phase.NodesInPhyIdOrder[PhyId], E.GapCount);
        continue;
      }
      const SelfIdSet &Set = E.Set;
      // The node that initiated the reset: the one whose packet says so.
      Phase = Cables.ComputeSelfIdPhase(Local);
      HavePhase = true;
      for (uint32_t P : Set.Packets)
        if (!IsExtended(P) && (P & 2) != 0 && PhyIdOf(P) < Phase.NodesInPhyIdOrder.size())
          Phase = Cables.ComputeSelfIdPhase(Phase.NodesInPhyIdOrder[PhyIdOf(P)]);
      std::vector<uint32_t> Expected = Phase.Packets;
      const std::vector<uint32_t> &Seen = Set.Packets;
      const bool Claimed =
          std::any_of(Seen.begin(), Seen.end(), [](uint32_t P) { return !IsExtended(P) && (P & 2) != 0; });
      const unsigned LocalPhy = Set.LocalNodeId & 0x3F;
      for (uint32_t &P : Expected) {
        if (IsExtended(P)) continue;
        if (!Claimed) P &= ~2u;  // a reset no node claims (a PHY's own)
        // Link_active and Contender of the controller's own packet are the driver's to set.
        if (PhyIdOf(P) == LocalPhy)
          for (uint32_t Q : Seen)
            if (!IsExtended(Q) && PhyIdOf(Q) == LocalPhy) P = (P & ~kDriverBits) | (Q & kDriverBits);
      }
      ASSERT_EQ(Seen, Expected) << "generation " << Set.Generation << ": Linux logged" << Packets(Seen)
                                << "\nthe description gives" << Packets(Expected) << "\n"
                                << CardLog(C);
      const unsigned LocalExpected =
          (unsigned)(std::find(Phase.NodesInPhyIdOrder.begin(), Phase.NodesInPhyIdOrder.end(), Local) -
                     Phase.NodesInPhyIdOrder.begin());
      ASSERT_EQ(Set.LocalNodeId, 0xFFC0u | LocalExpected) << "the local node ID of generation " << Set.Generation;
    }
  }

  fs::path Build, File, Work;
  std::unique_ptr<DescribedBus> Model;
  int Exit = -1;
  std::string Console;
  LinuxRun Run;
  std::vector<std::string> Violations;
};

TEST_P(LinuxBoot, SeesTheDescribedBus) {
  Boot();
  ASSERT_EQ(Exit, 0) << "the machine did not power itself off (124: time limit)\n" << Console;
  ASSERT_TRUE(Run.Complete) << Console;
  std::string Violated;
  for (const std::string &V : Violations) Violated += "  " + V + "\n";
  EXPECT_TRUE(Violations.empty()) << "the device log has violations:\n" << Violated;

  for (size_t i = 0; i < Model->Controllers(); ++i) {
    SCOPED_TRACE("controller " + std::to_string(i));
    host::OhciController &Hc = Model->Controller(i);
    const Card *C = Run.CardWithLocalGuid(Hc.Settings().Guid);
    ASSERT_NE(C, nullptr) << "no card whose local node has GUID " << Hex(Hc.Settings().Guid, 16) << "\n"
                          << FireWireLines(Run);
    EXPECT_TRUE(C->Added) << CardLog(*C);
    EXPECT_EQ(C->IsoRecvContexts, Hc.Settings().IsoRecvContexts) << CardLog(*C);
    EXPECT_EQ(C->IsoXmitContexts, Hc.Settings().IsoXmitContexts) << CardLog(*C);

    // Nothing the drivers count as an error, nor the notices of a transaction or a
    // bus that failed.
    static const char *const kFailures[] = {"giving up on",     "unsolicited response", "BM lock failed",
                                            "bad self ID",      "malconfigured bus",    "self ID receive error",
                                            "bad selfIDSize",   "inconsistent",         "topology build failed",
                                            "IRM has link off", "not 1394a compliant",  "evt_"};
    std::string Failures;
    for (const KernelLine &L : C->Lines) {
      bool Failed = L.Level <= 3;
      for (const char *F : kFailures) Failed = Failed || L.Text.find(F) != std::string::npos;
      if (Failed) Failures += "  [" + std::to_string(L.Time) + "] " + L.Text + "\n";
    }
    EXPECT_TRUE(Failures.empty()) << "what the drivers logged as failing:\n" << Failures;

    ExpectSelfIdsAsDescribed(i, *C);

    // Settled: the bus manager's reset (if any) was the last one, long before the dump.
    std::vector<const CardEvent *> Resets;
    for (const CardEvent &E : C->Events)
      if (E.What == CardEvent::Kind::SelfIds) Resets.push_back(&E);
    ASSERT_FALSE(Resets.empty()) << CardLog(*C);
    EXPECT_LE(Resets.back()->Time, Run.DumpUptime - (kSettleSeconds - 0.5)) << "a bus still resetting\n" << CardLog(*C);
    EXPECT_NE(C->Events.back().What, CardEvent::Kind::PhyConfig) << "a PHY configuration that no reset followed\n"
                                                                 << CardLog(*C);

    // One root, every node with the gap count of the last set.
    const std::vector<uint32_t> &Final = Resets.back()->Set.Packets;
    ASSERT_FALSE(Final.empty());
    for (uint32_t P : Final) {
      if (!IsExtended(P)) {
        EXPECT_EQ(GapCountOf(P), GapCountOf(Final.front())) << Packets(Final);
      }
    }

    // The nodes: the controller's own, and one device for every other node with an
    // active link on the bus.
    unsigned LinkedNodes = 0;
    for (uint32_t P : Final)
      if (!IsExtended(P) && LinkActiveOf(P)) ++LinkedNodes;
    EXPECT_EQ(C->Devices.size(), LinkedNodes) << CardLog(*C);
    for (const auto &[Name, Guid] : C->Devices) {
      const bool Local = Guid == Hc.Settings().Guid;
      EXPECT_EQ(Run.Attribute(Name, "is_local"), Local ? "1" : "0") << Name;
      EXPECT_EQ(Run.Attribute(Name, "guid"), "0x" + Hex(Guid, 16)) << Name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Boots, LinuxBoot,
                         ::testing::Values(Description{"OneAdapter", "data/machines/one-adapter.json"},
                                           Description{"TwoAdapters", "data/machines/two-adapters.json"},
                                           Description{"HubTree", "tests/qemu/machines/hub-tree.json"},
                                           Description{"SixteenPorts", "tests/qemu/machines/sixteen-ports.json"},
                                           Description{"SixtyThreeNodes",
                                                       "tests/qemu/machines/sixty-three-nodes.json"}),
                         [](const ::testing::TestParamInfo<Description> &Info) { return Info.param.Name; });

}  // namespace
}  // namespace linux_judge
