// The firmware as judge: the judge application (platform/efi/judge) boots on a machine with
// bridges, a multi-function device and a second root bridge, and writes our libraries'
// view of it beside the firmware's. Compared here: device-path texts, the PCI walk against
// the firmware's PCI I/O handles, and the root-bridge table against the firmware's bridges.
#include <algorithm>
#include <iostream>
#include <map>
#include <set>
#include <tuple>

#include "tests/qemu/Harness.h"

namespace qemu_harness {

namespace {

using Location = std::tuple<unsigned, unsigned, unsigned, unsigned>;  // segment, bus, device, function

std::vector<std::string> SplitFields(const std::string &Line, char Separator) {
  std::vector<std::string> Fields;
  std::string Field;
  std::istringstream In(Line);
  while (std::getline(In, Field, Separator)) Fields.push_back(Field);
  return Fields;
}

unsigned long long Hex(const std::string &Text) { return std::stoull(Text, nullptr, 16); }

std::string LocationText(const Location &L) {
  char Text[40];
  std::snprintf(Text, sizeof(Text), "S%02x:B%02x:D%02x:F%02x", std::get<0>(L), std::get<1>(L), std::get<2>(L),
                std::get<3>(L));
  return Text;
}

struct Bridge {
  unsigned Segment = 0;
  std::vector<std::pair<unsigned long long, unsigned long long>> Buses;
  bool Decodes(unsigned Bus) const {
    for (const auto &[Low, High] : Buses)
      if (Bus >= Low && Bus <= High) return true;
    return false;
  }
};

Bridge ParseBridge(const std::vector<std::string> &Fields) {
  Bridge B;
  B.Segment = (unsigned)std::stoul(Fields[3]);
  if (Fields.size() > 4) {
    for (const auto &Range : SplitFields(Fields[4], ';')) {
      auto Ends = SplitFields(Range, '-');
      if (Ends.size() == 2) B.Buses.emplace_back(Hex(Ends[0]), Hex(Ends[1]));
    }
  }
  return B;
}

struct Handle {
  Location Where;
  unsigned long long Root = 0;
  std::string Ours, Firmware;
};

// The node kinds whose text form is the same in our notation and the firmware's by
// definition (both follow the UEFI specification's notation); any difference in them is a
// fault. Other differences are by design and are listed.
bool SameByDefinition(const std::string &Node) {
  static const char *const kKinds[] = {"PciRoot(", "Pci(",    "Acpi(",  "Serial(",      "Uart(",
                                       "Sata(",    "VenHw(", "VenMsg(", "MemoryMapped("};
  for (const char *Kind : kKinds)
    if (Node.rfind(Kind, 0) == 0) return true;
  return false;
}

// Compares one device path's two texts node by node. Returns false for a difference in a
// node that must be equal (or a different node count); prints the differences by design.
bool ComparePathTexts(const std::string &Where, const std::string &Ours, const std::string &Firmware) {
  if (Ours == Firmware) return true;
  auto OurNodes = SplitFields(Ours, '/');
  auto TheirNodes = SplitFields(Firmware, '/');
  if (OurNodes.size() != TheirNodes.size()) return false;
  for (size_t I = 0; I < OurNodes.size(); ++I) {
    if (OurNodes[I] == TheirNodes[I]) continue;
    if (SameByDefinition(OurNodes[I]) || SameByDefinition(TheirNodes[I])) return false;
    std::cout << "device path of " << Where << ": node " << I << " differs by design: ours " << OurNodes[I]
              << ", firmware " << TheirNodes[I] << "\n  ours:     " << Ours << "\n  firmware: " << Firmware
              << "\n";
  }
  return true;
}

}  // namespace

class FirmwareJudge : public FirmwareBoot {};

TEST_P(FirmwareJudge, RichMachine) {
  BootRun Run = Boot("judge", "", "judge", "rich");
  EXPECT_EQ(Run.Exit, 0) << "124: time limit, 125: processor exception\n" << Run.Console;
  ASSERT_EQ(Run.Results, (std::vector<std::string>{"START\tSuccess", "DONE"})) << Run.Console;

  std::map<unsigned long long, Bridge> FirmwareBridges, OurBridges;
  std::vector<Handle> Handles;
  std::vector<std::pair<std::string, std::string>> OtherPaths;
  std::vector<Location> Walk;
  std::map<Location, std::string> WalkIds;
  std::string WalkEnd;
  std::vector<std::string> LogStatuses;
  size_t Divisions = 0, Selections = 0;
  for (const auto &Line : Run.Transcript) {
    auto F = SplitFields(Line, '\t');
    if (F.empty()) continue;
    if (F[0] == "FWBRIDGE" && F.size() >= 4) FirmwareBridges[Hex(F[2])] = ParseBridge(F);
    if (F[0] == "OURBRIDGE" && F.size() >= 4) OurBridges[Hex(F[2])] = ParseBridge(F);
    if (F[0] == "HANDLE" && F.size() == 8) {
      Handles.push_back({{(unsigned)Hex(F[1]), (unsigned)Hex(F[2]), (unsigned)Hex(F[3]), (unsigned)Hex(F[4])},
                         Hex(F[5]), F[6], F[7]});
    }
    if (F[0] == "PATH" && F.size() == 3) OtherPaths.emplace_back(F[1], F[2]);
    // The firmware's own text of a PCI function's path, as a -DevicePath value, selects it.
    if (F[0] == "SELECT" && F.size() == 7) {
      ++Selections;
      EXPECT_EQ(F[6], "Yes") << "the firmware's text " << F[5] << " does not select " << F[1] << ":" << F[2] << ":"
                             << F[3] << ":" << F[4];
    }
    if (F[0] == "WALK" && F.size() == 7) {
      Location L{(unsigned)Hex(F[1]), (unsigned)Hex(F[2]), (unsigned)Hex(F[3]), (unsigned)Hex(F[4])};
      Walk.push_back(L);
      WalkIds[L] = F[5] + " class " + F[6];
    }
    if (F[0] == "WALKEND" && F.size() == 2) WalkEnd = F[1];
    if (F[0] == "LOG") LogStatuses.assign(F.begin() + 1, F.end());
    if (F[0] == "DIVIDE" && F.size() == 7) {
      // 64-bit division on the firmware (IA32: the image's runtime helpers) against the host's.
      uint64_t A = Hex(F[1]), B = Hex(F[2]);
      int64_t SA = (int64_t)A, SB = (int64_t)B;
      EXPECT_EQ(Hex(F[3]), A / B) << Line;
      EXPECT_EQ(Hex(F[4]), A % B) << Line;
      if (!(SB == -1 && SA == INT64_MIN)) {
        EXPECT_EQ((int64_t)Hex(F[5]), SA / SB) << Line;
        EXPECT_EQ((int64_t)Hex(F[6]), SA % SB) << Line;
      }
      ++Divisions;
    }
  }

  EXPECT_EQ(Divisions, 64u);
  EXPECT_EQ(Selections, 2 * Handles.size());

  // The debug log written on the firmware's FAT volume: time-stamped 8-bit lines appended
  // at the default path beside the image, and at the path "DEBUGLOGPATH" gives while it is set.
  EXPECT_EQ(LogStatuses, (std::vector<std::string>{"Success", "Success", "Success", "Success", "Success"}));
  static const std::regex kStamped(R"([0-9]{2}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}  judge log line ([0-9]))");
  auto LineNumbers = [&](const fs::path &File) {
    std::string Numbers;
    for (const auto &Line : SplitLines(ReadWhole(File))) {
      std::smatch M;
      EXPECT_TRUE(std::regex_match(Line, M, kStamped)) << File << ": " << Line;
      if (!M.empty()) Numbers += M[1].str();
    }
    return Numbers;
  };
  EXPECT_EQ(LineNumbers(FindNoCase(Run.Volume, {"EFI", "BOOT", "Debug.log"})), "124");
  EXPECT_EQ(LineNumbers(FindNoCase(Run.Volume, {"Moved.log"})), "3");

  // Root bridges: the same bridges with the same segments and bus ranges. The machine has two.
  EXPECT_EQ(FirmwareBridges.size(), 2u);
  EXPECT_EQ(OurBridges.size(), FirmwareBridges.size());
  for (const auto &[Interface, Theirs] : FirmwareBridges) {
    auto Ours = OurBridges.find(Interface);
    ASSERT_NE(Ours, OurBridges.end()) << "firmware root bridge " << std::hex << Interface << " missing from our table";
    EXPECT_EQ(Ours->second.Segment, Theirs.Segment);
    EXPECT_EQ(Ours->second.Buses, Theirs.Buses) << "bus ranges of root bridge " << std::hex << Interface;
  }

  // Device-path texts, of the PCI functions and of every other handle with a device path:
  // equal where the notations coincide; other differences are listed.
  ASSERT_FALSE(Handles.empty());
  for (const auto &H : Handles) {
    EXPECT_TRUE(ComparePathTexts(LocationText(H.Where), H.Ours, H.Firmware))
        << LocationText(H.Where) << "\n  ours:     " << H.Ours << "\n  firmware: " << H.Firmware;
  }
  EXPECT_GE(OtherPaths.size(), 5u);
  for (const auto &[Ours, Firmware] : OtherPaths) {
    EXPECT_TRUE(ComparePathTexts("a handle", Ours, Firmware)) << "\n  ours:     " << Ours << "\n  firmware: " << Firmware;
  }

  // The walk: every present function once, in the order segment, bus, device, function,
  // and exactly the functions the firmware's PCI bus driver made handles for.
  EXPECT_EQ(WalkEnd, "Not Found");
  EXPECT_TRUE(std::is_sorted(Walk.begin(), Walk.end()) &&
              std::adjacent_find(Walk.begin(), Walk.end()) == Walk.end());
  std::set<Location> Walked(Walk.begin(), Walk.end()), Handled;
  for (const auto &H : Handles) Handled.insert(H.Where);
  for (const auto &L : Walked) {
    EXPECT_TRUE(Handled.count(L)) << LocationText(L) << " (" << WalkIds[L]
                                  << ") is in our walk, but the firmware made no PCI I/O handle for it";
  }
  for (const auto &L : Handled) {
    EXPECT_TRUE(Walked.count(L)) << LocationText(L) << " has a firmware PCI I/O handle but is not in our walk";
  }
  // The machine's topology is crossed: buses behind bridges, the second root bridge's
  // buses, and a multi-function device with a gap (functions 0, 1 and 3).
  std::set<unsigned> Buses;
  for (const auto &L : Walk) Buses.insert(std::get<1>(L));
  EXPECT_GE(Buses.size(), 5u);
  EXPECT_TRUE(Buses.count(0x40) && Buses.count(0x41));
  EXPECT_TRUE(Walked.count({0, 0, 0x12, 1}) && Walked.count({0, 0, 0x12, 3}) && !Walked.count({0, 0, 0x12, 2}));

  // Every function lies in a bus range of the root bridge the firmware places it under,
  // in the firmware's view and in our table.
  for (const auto &H : Handles) {
    unsigned Bus = std::get<1>(H.Where);
    auto Theirs = FirmwareBridges.find(H.Root);
    ASSERT_NE(Theirs, FirmwareBridges.end()) << LocationText(H.Where) << " has no root bridge";
    EXPECT_TRUE(Theirs->second.Decodes(Bus)) << LocationText(H.Where) << " outside its firmware root bridge";
    auto Ours = OurBridges.find(H.Root);
    if (Ours != OurBridges.end()) {
      EXPECT_TRUE(Ours->second.Decodes(Bus)) << LocationText(H.Where) << " outside its root bridge in our table";
      EXPECT_EQ(Ours->second.Segment, std::get<0>(H.Where));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Boots, FirmwareJudge, ::testing::Values(Arch{"Ia32", "ia32"}, Arch{"X64", "x64"}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

}  // namespace qemu_harness
