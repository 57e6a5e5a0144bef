// The field tool on real firmware against the emulated one: FwInfo.efi on OVMF under our
// QEMU with the description's OHCI controllers, started by the manager with its command
// line as load options (both architectures) and from the firmware's UEFI Shell (X64),
// shows line for line what fwinfo-sim shows for the same commands on the same description,
// one after the other on one machine, and ends with the same status.
#include <cstdio>
#include <map>
#include <sys/wait.h>

#include "tests/qemu/Harness.h"

namespace qemu_harness {
namespace {

std::string Description(const std::string &Name) {
  return std::string(PALLISTOR_SOURCE_DIR) + "/tests/qemu/machines/" + Name + ".json";
}

// Each command's lines and Shell status as fwinfo-sim gives them, the commands run in turn.
std::vector<std::pair<std::vector<std::string>, int>> SimRuns(const std::string &Machine,
                                                              const std::vector<std::string> &Commands) {
  std::string Command = (BuildDirectory() / "tools" / "fwinfo-sim").string() + " --machine '" + Machine + "' --";
  for (size_t I = 0; I < Commands.size(); ++I) Command += (I == 0 ? " " : " ';' ") + Commands[I];
  Command += " 2>&1";
  std::string Out;
  FILE *P = popen(Command.c_str(), "r");
  if (P == nullptr) return {};
  char Buf[4096];
  size_t N;
  while ((N = fread(Buf, 1, sizeof Buf, P)) > 0) Out.append(Buf, N);
  pclose(P);
  std::vector<std::pair<std::vector<std::string>, int>> Runs(1);
  for (const std::string &L : SplitLines(Out)) {
    if (L.rfind("Exit: ", 0) == 0) {
      Runs.back().second = std::stoi(L.substr(6));
      Runs.emplace_back();
    } else {
      Runs.back().first.push_back(L);
    }
  }
  Runs.pop_back();
  return Runs;
}

// The Shell status number of a status text as the firmware prints it.
int ShellStatus(const std::string &Text) {
  static const std::map<std::string, int> kCodes = {
      {"Success", 0}, {"Invalid Parameter", 2}, {"Unsupported", 3}, {"Device Error", 7},
      {"Out of Resources", 9}, {"Not Found", 14}, {"Time out", 18}};
  auto It = kCodes.find(Text);
  return It != kCodes.end() ? It->second : -1;
}

const std::vector<std::string> kCommands = {
    "list",    "list -sfo", "phy 0",     "phy 0 -sfo", "reset 0", "reset 0 -long -sfo", "reset 0 -nodes",
    "phy 0",   "phy 9",     "reset one", "-?",
};

}  // namespace

class FieldToolSameAsSim : public FirmwareBoot {
 protected:
  void Compare(const std::string &Name, const std::string &Machine) {
    std::string Script;
    for (const auto &C : kCommands) Script += "start \\EFI\\Tools\\FwInfo.efi " + C + "\n";
    BootRun Run = Boot("fwinfo-" + Name, Script, "manager", "plain",
                       OhciMachine(Machine) + " --add '" + (ImageDir / "FwInfo.efi").string() + "'");
    ExpectCleanEnd(Run, 0);  // the tool gives no verdict lines
    // The console: each command's echo, what the tool printed, the manager's status line.
    std::vector<std::pair<std::vector<std::string>, std::string>> Firmware;
    bool In = false;
    for (const std::string &L : SplitLines(Run.Console)) {
      if (L.rfind("> start \\EFI\\Tools\\FwInfo.efi ", 0) == 0) {
        Firmware.emplace_back();
        In = true;
      } else if (In && L.rfind("Start: ", 0) == 0) {
        Firmware.back().second = L.substr(std::string("Start: Status ").size());
        In = false;
      } else if (In) {
        Firmware.back().first.push_back(L);
      }
    }
    const auto Sim = SimRuns(Machine, kCommands);
    ASSERT_EQ(Sim.size(), kCommands.size());
    ASSERT_EQ(Firmware.size(), kCommands.size()) << Run.Console;
    for (size_t I = 0; I < kCommands.size(); ++I) {
      SCOPED_TRACE(kCommands[I]);
      EXPECT_EQ(Firmware[I].first, Sim[I].first);
      EXPECT_EQ(ShellStatus(Firmware[I].second), Sim[I].second) << Firmware[I].second;
    }
    for (const std::string &Line : Run.DeviceLog) EXPECT_EQ(Line.find("violation"), std::string::npos) << Line;
  }
};

TEST_P(FieldToolSameAsSim, FwInfoOneAdapter) { Compare("one-adapter", "one-adapter"); }
TEST_P(FieldToolSameAsSim, FwInfoTwoAdapters) { Compare("two-adapters", "two-adapters"); }
TEST_P(FieldToolSameAsSim, FwInfoSixteenPorts) { Compare("sixteen", Description("sixteen-ports")); }
TEST_P(FieldToolSameAsSim, FwInfoNamedDevices) { Compare("named", Description("named-devices")); }

// From the firmware's own UEFI Shell (X64 OVMF), with the Shell's parameters: the same lines.
TEST_P(FieldToolSameAsSim, FwInfoFromTheShell) {
  if (std::string(GetParam().Dir) != "x64") GTEST_SKIP() << "the X64 firmware carries the Shell";
  const std::vector<std::string> Commands = {"list", "phy 0 -sfo", "reset 0", "phy 0", "reset 0 -long -nodes", "bogus"};
  std::string Script = "fs0:\n";
  for (const auto &C : Commands) Script += "\\EFI\\Tools\\FwInfo.efi " + C + "\n";
  // The Shell's own view of the last command's status (Invalid Parameter).
  Script += "echo %lasterror%\nreset -s\n";
  BootRun Run = Boot("fwinfo-shell", Script, "shell", "plain",
                     OhciMachine(Description("named-devices")) + " --add '" + (ImageDir / "FwInfo.efi").string() +
                         "'");
  EXPECT_EQ(Run.Exit, 0) << Run.Console;
  const std::string Prompt = "FS0:\\> ";
  std::vector<std::vector<std::string>> Shown;
  for (const auto &Line : SplitLines(Run.Console)) {
    if (Line.rfind(Prompt, 0) == 0) {
      Shown.emplace_back();
    } else if (!Shown.empty()) {
      Shown.back().push_back(Line);
    }
  }
  const auto Sim = SimRuns(Description("named-devices"), Commands);
  ASSERT_EQ(Sim.size(), Commands.size());
  ASSERT_GE(Shown.size(), Commands.size()) << Run.Console;
  for (size_t I = 0; I < Commands.size(); ++I) {
    SCOPED_TRACE(Commands[I]);
    std::vector<std::string> Lines = Shown[I];
    while (!Lines.empty() && Lines.back().empty()) Lines.pop_back();  // the Shell's blank line before its prompt
    std::vector<std::string> Expected = Sim[I].first;
    while (!Expected.empty() && Expected.back().empty()) Expected.pop_back();
    EXPECT_EQ(Lines, Expected) << Run.Console;
  }
  ASSERT_GT(Shown.size(), Commands.size()) << Run.Console;
  EXPECT_EQ(Shown[Commands.size()].at(0), "0x2") << Run.Console;
}

INSTANTIATE_TEST_SUITE_P(Boots, FieldToolSameAsSim, ::testing::Values(Arch{"Ia32", "ia32"}, Arch{"X64", "x64"}),
                         [](const ::testing::TestParamInfo<Arch> &Info) { return std::string(Info.param.Name); });

}  // namespace qemu_harness
