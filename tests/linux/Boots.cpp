// Linux's firewire drivers as a second judge of our OHCI controller: Debian's kernel boots
// on our QEMU with a description's controllers (tools/linux-judge), its firewire-ohci and
// firewire-core drive them, and what Linux made of each bus is held against what the
// description implies, computed by the model itself (DescribedBus): the Self-ID packets of
// every bus reset as Linux's bus manager reconfigures the bus, the gap count it picks, the
// nodes it finds and reads, a bus that settles, a device log without violations, and the
// field tool FwInfo.efi seeing on the emulated firmware the nodes and tree Linux saw.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>

#include "platform/host/node/RemoteNode.h"
#include "tests/linux/DescribedBus.h"
#include "tests/linux/FieldToolView.h"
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

// The firewire drivers' lines of the kernel log, for a failure's message.
std::string FireWireLines(const LinuxRun &Run) {
  std::string Out;
  for (const KernelLine &L : Run.Kernel)
    if (L.Text.find("firewire") != std::string::npos) Out += "  [" + std::to_string(L.Time) + "] " + L.Text + "\n";
  return Out;
}

// The destination of a packet in the driver's AT and AR lines ("ffc1 -> ffc0").
const std::regex kDestination(R"(, [0-9a-f]{4} -> ([0-9a-f]{4}), )");

// The L and c bits of a packet #0.
constexpr uint32_t kDriverBits = 0x00400800;

// The seconds without a bus reset or a new device the init waits for (tools/linux-judge/
// init, settle=, 4 by default). The firewire core tries a ROM read that failed (one a bus
// reset flushed) again 3 s later, so a quiet time of 3 s can end just before that device is made.
constexpr double kSettleSeconds = 4.0;

struct Description {
  const char *Name;  // the test's name
  const char *File;  // below the source tree
};

class LinuxBoot : public ::testing::TestWithParam<Description> {
 protected:
  void SetUp() override {
    const char *BuildDir = std::getenv("PALLISTOR_BUILD_DIR");
    Build = fs::path(BuildDir != nullptr ? BuildDir : ".");
    // The build's linux_judge and qemu_ohci targets make them (the boots' CTest entries
    // exist only where they do).
    ASSERT_TRUE(fs::exists(Build / "linux-judge" / "vmlinuz") && fs::exists(Build / "linux-judge" / "initrd.img") &&
                fs::exists(Build / "qemu-ohci" / "qemu-system-x86_64"))
        << "no kernel, initramfs or QEMU in " << Build;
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
  // bus manager sent before it in force, and each gap count it chose the one for the
  // bus's longest path. Returns what differs first (empty: every set as described).
  std::string SelfIdsAsDescribed(size_t Index, const Card &C) {
    host::Bus1394 &Cables = Model->Cables();
    const host::Bus1394::NodeId Local = Model->LocalNode(Index);
    host::Bus1394::SelfIdPhase Phase;
    bool HavePhase = false;
    for (const CardEvent &E : C.Events) {
      if (E.What == CardEvent::Kind::PhyConfig) {
        const unsigned PhyId = E.NewRoot & 0x3F;
        if (!HavePhase || PhyId >= Phase.NodesInPhyIdOrder.size())
          return "a PHY configuration for node " + Hex(E.NewRoot, 4) + " that the last Self-ID phase lacks";
        if (E.GapCount != GapCountForHops(Model->Diameter(Index)))
          return "gap count " + std::to_string(E.GapCount) + " for a bus of " + std::to_string(Model->Diameter(Index)) +
                 " hops";
        // Linux's bus manager keeps a root that can be cycle master (its ROM says cmc)
        // and makes its own node root otherwise.
        const host::Bus1394::NodeId Root = Phase.NodesInPhyIdOrder.back();
        const host::RemoteNode *RootDevice = Cables.Device(Root);
        const host::Bus1394::NodeId Wanted = RootDevice != nullptr && !RootDevice->Identity().IrmCapable ? Local : Root;
        if (Phase.NodesInPhyIdOrder[PhyId] != Wanted)
          return "the bus manager made node " + Hex(E.NewRoot, 4) + " root, not the node with phy_ID " +
                 std::to_string(std::find(Phase.NodesInPhyIdOrder.begin(), Phase.NodesInPhyIdOrder.end(), Wanted) -
                                Phase.NodesInPhyIdOrder.begin());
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
      const unsigned LocalExpected =
          (unsigned)(std::find(Phase.NodesInPhyIdOrder.begin(), Phase.NodesInPhyIdOrder.end(), Local) -
                     Phase.NodesInPhyIdOrder.begin());
      if (Seen != Expected || Set.LocalNodeId != (0xFFC0u | LocalExpected))
        return "generation " + std::to_string(Set.Generation) + ": Linux logged" + Packets(Seen) + " as node " +
               Hex(Set.LocalNodeId, 4) + ", the description gives" + Packets(Expected) + " as node " +
               Hex(0xFFC0u | LocalExpected, 4);
    }
    return HavePhase ? "" : "no Self-ID phase";
  }

  // Every check of one boot, by name: what failed (empty when it holds).
  std::map<std::string, std::string> Verdicts() {
    std::map<std::string, std::string> Failed;
    auto Fail = [&](const std::string &Check, const std::string &What) { Failed[Check] += What + "\n"; };
    for (const std::string &V : Violations) Fail("violations", V);
    // The field tool on the emulated firmware sees the same buses as Linux.
    for (const std::string &D : FieldToolDifferences(File.string(), Run)) Fail("field-tool", D);

    for (size_t i = 0; i < Model->Controllers(); ++i) {
      const std::string Who = "controller " + std::to_string(i) + ": ";
      host::OhciController &Hc = Model->Controller(i);
      const Card *C = Run.CardWithLocalGuid(Hc.Settings().Guid);
      if (C == nullptr || !C->Added) {
        const std::string Why = Who + "no card whose local node has GUID " + Hex(Hc.Settings().Guid, 16);
        Fail("binds", Why + "\n" + FireWireLines(Run));
        for (const char *Check : {"iso-contexts", "driver-failures", "self-ids", "settles", "nodes"}) Fail(Check, Why);
        continue;
      }
      if (C->IsoRecvContexts != Hc.Settings().IsoRecvContexts || C->IsoXmitContexts != Hc.Settings().IsoXmitContexts)
        Fail("iso-contexts", Who + std::to_string(C->IsoRecvContexts) + " IR + " + std::to_string(C->IsoXmitContexts) +
                                 " IT contexts, the description gives " +
                                 std::to_string(Hc.Settings().IsoRecvContexts) + " + " +
                                 std::to_string(Hc.Settings().IsoXmitContexts));

      // Nothing the drivers count as an error, nor the notices of a transaction or a
      // bus that failed.
      static const char *const kFailures[] = {"giving up on",     "unsolicited response", "BM lock failed",
                                              "bad self ID",      "malconfigured bus",    "self ID receive error",
                                              "bad selfIDSize",   "inconsistent",         "topology build failed",
                                              "IRM has link off", "not 1394a compliant",  "evt_"};
      // A bus reset marks itself in the request stream, and the transmit contexts flush
      // what was still in flight as it began.
      double LastReset = -1;
      for (const KernelLine &L : C->Lines) {
        bool Bad = L.Level <= 3;
        for (const char *F : kFailures) Bad = Bad || L.Text.find(F) != std::string::npos;
        if (L.Text.rfind("AR evt_bus_reset", 0) == 0) {
          LastReset = L.Time;
          continue;
        }
        if (L.Level > 3 && L.Text.find("evt_flushed") != std::string::npos && LastReset >= 0 &&
            L.Time - LastReset < 0.05)
          continue;
        // Linux reads the ROM of a node whose link is off too: no link, no ack.
        std::smatch To;
        if (L.Level > 3 && L.Text.find("evt_missing_ack") != std::string::npos &&
            std::regex_search(L.Text, To, kDestination) && !LinkOnAt(*C, L.Time, std::stoul(To[1], nullptr, 16) & 0x3F))
          continue;
        if (Bad) Fail("driver-failures", Who + "[" + std::to_string(L.Time) + "] " + L.Text);
      }

      if (std::string Differs = SelfIdsAsDescribed(i, *C); !Differs.empty()) Fail("self-ids", Who + Differs);

      // Settled: the last reset long before the dump, one PHY configuration at most (the
      // bus manager asks again when a configuration did not take), none without its reset,
      // one gap count on every node.
      const SelfIdSet *Last = nullptr;
      for (const CardEvent &E : C->Events)
        if (E.What == CardEvent::Kind::SelfIds) Last = &E.Set;
      if (Last == nullptr || Last->Packets.empty()) {
        Fail("settles", Who + "no Self-ID phase");
        Fail("nodes", Who + "no Self-ID phase");
        continue;
      }
      if (Last->Time > Run.DumpUptime - (kSettleSeconds - 0.5))
        Fail("settles", Who + "a bus reset " + std::to_string(Run.DumpUptime - Last->Time) + " s before the dump");
      const auto PhyConfigs = std::count_if(C->Events.begin(), C->Events.end(),
                                            [](const CardEvent &E) { return E.What == CardEvent::Kind::PhyConfig; });
      if (PhyConfigs > 1)
        Fail("settles", Who + std::to_string(PhyConfigs) + " PHY configurations: the bus manager asked again");
      if (C->Events.back().What == CardEvent::Kind::PhyConfig)
        Fail("settles", Who + "a PHY configuration that no bus reset followed");
      for (uint32_t P : Last->Packets)
        if (!IsExtended(P) && GapCountOf(P) != GapCountOf(Last->Packets.front()))
          Fail("settles", Who + "gap counts differ in" + Packets(Last->Packets));
      // One root: the last node, the only one without a parent port.
      std::vector<bool> HasParent(64, false);
      for (uint32_t P : Last->Packets) {
        // The port fields (10: parent) end at bit 2: three in packet #0, eight in the others.
        const unsigned Ports = IsExtended(P) ? 8 : 3;
        for (unsigned k = 0; k < Ports; ++k)
          if ((P >> (2 + 2 * k) & 3) == 2) HasParent[PhyIdOf(P)] = true;
      }
      const unsigned RootPhy = PhyIdOf(Last->Packets.back());
      for (uint32_t P : Last->Packets)
        if (!IsExtended(P) && (HasParent[PhyIdOf(P)] == (PhyIdOf(P) == RootPhy)))
          Fail("settles", Who + "node " + std::to_string(PhyIdOf(P)) +
                              (HasParent[PhyIdOf(P)] ? " is the last but has a parent" : " has no parent"));

      // The nodes: the controller's own, and one device for every node on the bus whose
      // link is on, each as its configuration ROM describes it.
      host::Bus1394 &Cables = Model->Cables();
      std::map<std::string, std::string> Wanted;  // device name -> what differs
      unsigned Linked = 1;
      for (host::Bus1394::NodeId Node : Model->NodesOnBus(i)) {
        const host::RemoteNode *Remote = Cables.Device(Node);
        if (Remote == nullptr || !Cables.Phy(Node).LinkActiveControl()) continue;
        ++Linked;
        const host::NodeIdentity &Id = Remote->Identity();
        std::string Name;
        for (const auto &[DeviceName, Guid] : C->Devices)
          if (Guid == Id.Guid) Name = DeviceName;
        if (Name.empty()) {
          Fail("nodes", Who + "no device with GUID " + Hex(Id.Guid, 16));
          continue;
        }
        std::string Units;
        for (const host::NodeIdentity::Unit &U : Id.Units)
          Units += (Units.empty() ? "0x" : " 0x") + Hex(U.SpecifierId, 6) + ":0x" + Hex(U.Version, 6);
        const std::pair<const char *, std::string> Expected[] = {
            {"guid", "0x" + Hex(Id.Guid, 16)},
            {"is_local", "0"},
            {"vendor", "0x" + Hex(Id.VendorId, 6)},
            {"model", "0x" + Hex(Id.ModelId, 6)},
            {"vendor_name", Id.VendorName},
            {"model_name", Id.ModelName},
            {"units", Units},
        };
        for (const auto &[Attribute, Value] : Expected) {
          const std::string Seen = Run.Attribute(Name, Attribute).value_or("");
          if (Seen != Value)
            Fail("nodes", Who + Name + " " + Attribute + " \"" + Seen + "\", the description gives \"" + Value + "\"");
        }
      }
      if (C->Devices.size() != Linked)
        Fail("nodes",
             Who + std::to_string(C->Devices.size()) + " devices for " + std::to_string(Linked) + " nodes with a link");
      std::string LocalName;
      for (const auto &[Name, Guid] : C->Devices)
        if (Guid == Hc.Settings().Guid) LocalName = Name;
      if (Run.Attribute(LocalName, "is_local") != "1" ||
          Run.Attribute(LocalName, "guid") != "0x" + Hex(Hc.Settings().Guid, 16))
        Fail("nodes", Who + "the local node " + LocalName + ": is_local " +
                          Run.Attribute(LocalName, "is_local").value_or("absent") + ", guid " +
                          Run.Attribute(LocalName, "guid").value_or("absent"));
    }
    return Failed;
  }

  // Whether the node with PhyId had its link on (the L bit) in the last Self-ID set the
  // card logged before Time.
  static bool LinkOnAt(const Card &C, double Time, unsigned long PhyId) {
    const SelfIdSet *Set = nullptr;
    for (const CardEvent &E : C.Events)
      if (E.What == CardEvent::Kind::SelfIds && E.Time <= Time) Set = &E.Set;
    if (Set == nullptr) return true;
    for (uint32_t P : Set->Packets)
      if (!IsExtended(P) && PhyIdOf(P) == PhyId) return LinkActiveOf(P);
    return true;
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
  const std::map<std::string, std::string> Failed = Verdicts();
  for (const auto &[Check, What] : Failed) ADD_FAILURE() << Check << ":\n" << What;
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
