// The harness of the firmware boots: runs tools/qemu-run.sh for one architecture and
// collects what the boot left behind (transcript, result lines, the volume's files).
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/host/Command.h"

namespace qemu_harness {

namespace fs = std::filesystem;

inline std::string ReadWhole(const fs::path &Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
}

// The path of Names below Root, each matched without regard to case as FAT does (an
// empty path when one is missing).
inline fs::path FindNoCase(const fs::path &Root, const std::vector<std::string> &Names) {
  auto Lower = [](std::string T) {
    for (char &C : T) C = (char)std::tolower((unsigned char)C);
    return T;
  };
  fs::path At = Root;
  for (const auto &Name : Names) {
    fs::path Next;
    std::error_code Ec;
    for (const auto &Entry : fs::directory_iterator(At, Ec)) {
      if (Lower(Entry.path().filename().string()) == Lower(Name)) Next = Entry.path();
    }
    if (Next.empty()) return {};
    At = Next;
  }
  return At;
}

inline std::vector<std::string> SplitLines(const std::string &Text) {
  std::vector<std::string> Lines;
  std::istringstream In(Text);
  std::string Line;
  while (std::getline(In, Line)) {
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    Lines.push_back(Line);
  }
  return Lines;
}

// What one script command made the manager show: the lines after its "> command" echo.
struct Step {
  std::string Command;
  std::vector<std::string> Lines;
};

inline std::vector<Step> SplitSteps(const std::vector<std::string> &Transcript) {
  std::vector<Step> Steps;
  for (const auto &Line : Transcript) {
    if (Line == "Manager: done") break;
    if (Line.rfind("> ", 0) == 0) {
      Steps.push_back({Line.substr(2), {}});
    } else if (!Steps.empty()) {
      Steps.back().Lines.push_back(Line);
    }
  }
  return Steps;
}

inline bool Contains(const std::vector<std::string> &Lines, const std::string &Wanted) {
  for (const auto &Line : Lines)
    if (Line == Wanted) return true;
  return false;
}

// One boot: its exit status, what the manager showed, its result lines and the disk's files.
struct BootRun {
  int Exit = -1;
  std::vector<std::string> Transcript;
  std::vector<std::string> Results;
  std::vector<Step> Steps;
  fs::path Volume;
  std::string Console;
  std::vector<std::string> DeviceLog;  // the OHCI devices' log of a boot with a description

  const Step *Find(const std::string &Command, int Occurrence = 0) const {
    for (const auto &S : Steps)
      if (S.Command == Command && Occurrence-- == 0) return &S;
    return nullptr;
  }
};

// The three start-up lines the module shows while it starts, exactly.
inline void ExpectStartupLines(const Step *S) {
  ASSERT_NE(S, nullptr);
  static const std::regex kStarting(
      R"(Starting Pallistor\.qvr version 1\.02 built [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2})");
  // A reload shows the unload's result first.
  size_t First = !S->Lines.empty() && S->Lines[0].rfind("Unload:", 0) == 0 ? 1 : 0;
  ASSERT_GE(S->Lines.size(), First + 4) << S->Command;
  EXPECT_EQ(S->Lines[First], std::string(59, '='));
  EXPECT_TRUE(std::regex_match(S->Lines[First + 1], kStarting)) << S->Lines[First + 1];
  EXPECT_EQ(S->Lines[First + 2], "Pallistor QVR Initialization Complete");
  EXPECT_EQ(S->Lines[First + 3], "Load: Status Success");
}

// What a shell command printed (standard output and error) and its exit status.
using host::CommandRun;
inline CommandRun RunCommand(const std::string &Command) { return host::RunCommand(Command + " 2>&1"); }

// The build directory the tests run from.
inline fs::path BuildDirectory() {
  const char *BuildDir = std::getenv("PALLISTOR_BUILD_DIR");
  return fs::path(BuildDir != nullptr ? BuildDir : ".");
}

// The options of tools/qemu-run.sh that boot on our QEMU with the OHCI controllers of a
// description (a machine name or a description file).
inline std::string OhciMachine(const std::string &Description) {
  return "--description '" + Description + "' --ohci-dir '" + (BuildDirectory() / "qemu-ohci").string() + "'";
}

// The lines that both runners show, without the build date.
inline std::string Normalised(const std::string &Line) {
  static const std::regex kBuilt(R"(^(Starting Pallistor\.qvr version [0-9.]+ built ).*$)");
  return std::regex_replace(Line, kBuilt, "$1<date>");
}

// pallistor-sim's lines for the runs on the machine (Options: more of its options).
inline std::vector<std::string> SimLines(const std::string &Machine, const std::vector<std::string> &Runs, int *Exit,
                                         const std::string &Options = "") {
  std::string Command = (BuildDirectory() / "tools" / "pallistor-sim").string() + " --machine '" +
                        Machine + "' " + Options;
  for (size_t i = 1; i < Runs.size(); ++i) Command += " --run '" + Runs[i] + "'";
  Command += " -- " + Runs[0];
  const CommandRun Run = RunCommand(Command);
  *Exit = Run.Exit;
  std::vector<std::string> Lines;
  for (const std::string &L : SplitLines(Run.Out)) Lines.push_back(Normalised(L));
  return Lines;
}

// What the manager showed for the run commands: the module's lines, without the manager's
// own (command echoes, the load's result).
inline std::vector<std::string> FirmwareLines(const BootRun &Run) {
  std::vector<std::string> Lines;
  for (const Step &S : Run.Steps) {
    if (S.Command.rfind("run ", 0) != 0) continue;
    for (const std::string &L : S.Lines)
      if (L.rfind("Load: ", 0) != 0) Lines.push_back(Normalised(L));
  }
  return Lines;
}

// Both line lists side by side from the first difference on.
inline std::string Difference(const std::vector<std::string> &Sim, const std::vector<std::string> &Firmware) {
  size_t First = 0;
  while (First < Sim.size() && First < Firmware.size() && Sim[First] == Firmware[First]) ++First;
  std::string Out = "first difference at line " + std::to_string(First + 1) + "\n";
  for (size_t i = First; i < std::max(Sim.size(), Firmware.size()) && i < First + 12; ++i) {
    Out += "  pallistor-sim: " + (i < Sim.size() ? Sim[i] : "(nothing)") + "\n";
    Out += "  firmware:      " + (i < Firmware.size() ? Firmware[i] : "(nothing)") + "\n";
  }
  return Out;
}

struct Arch {
  const char *Name;  // as in the test names
  const char *Dir;   // under the image directory
};

class FirmwareBoot : public ::testing::TestWithParam<Arch> {
 protected:
  void SetUp() override {
#ifndef PALLISTOR_EFI_DIR
    GTEST_SKIP() << "the firmware images are made in the build with PALLISTOR_EFI on";
#else
    // PALLISTOR_EFI_IMAGES points the boots at other images of the same layout.
    const char *Override = std::getenv("PALLISTOR_EFI_IMAGES");
    ImageDir = fs::path(Override != nullptr ? Override : PALLISTOR_EFI_DIR) / GetParam().Dir;
#endif
  }

  // Boots with the script and collects what the boot left behind. BootProgram is
  // "manager" or "judge", Machine "plain" or "rich", Extra further options of
  // tools/qemu-run.sh; Images another directory of images of the same layout.
  BootRun Boot(const std::string &Name, const std::string &Script, const std::string &BootProgram = "manager",
               const std::string &Machine = "plain", const std::string &Extra = "", const fs::path &Images = {}) {
    BootRun Run;
    const char *BuildDir = std::getenv("PALLISTOR_BUILD_DIR");
    fs::path Work = fs::path(BuildDir != nullptr ? BuildDir : ".") / "qemu-tests" / (Name + "-" + GetParam().Dir);
    fs::create_directories(Work.parent_path());
    fs::path ScriptFile = Work.string() + ".txt";
    std::ofstream(ScriptFile) << Script;
    const fs::path EfiDir = Images.empty() ? ImageDir.parent_path() : Images;
    std::string Command = std::string(PALLISTOR_SOURCE_DIR) + "/tools/qemu-run.sh --arch " + GetParam().Dir +
                          " --efi-dir '" + EfiDir.string() + "' --work '" + Work.string() +
                          "' --script '" + ScriptFile.string() + "' --timeout 120 --msg '" +
                          PALLISTOR_SOURCE_DIR + "/data/pallistor.msg.xml' --boot " + BootProgram +
                          " --machine " + Machine + " " + Extra;
    int Status = std::system(Command.c_str());
    Run.Exit = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
    Run.Volume = Work / "volume";
    Run.Transcript = SplitLines(ReadWhole(Run.Volume / "transcript.txt"));
    Run.Results = SplitLines(ReadWhole(Run.Volume / "results.txt"));
    Run.Steps = SplitSteps(Run.Transcript);
    Run.Console = ReadWhole(Work / "console.txt");
    Run.DeviceLog = SplitLines(ReadWhole(Work / "devices.log"));
    return Run;
  }

  // A boot must end with the manager's own shutdown, within the time limit, and the runner
  // with the verdict of the calls (0 when all passed, 3 with a failure among them...).
  static void ExpectCleanEnd(const BootRun &Run, int Verdict) {
    EXPECT_EQ(Run.Exit, Verdict) << "123: reset, 124: time limit, 125: processor exception\n" << Run.Console;
    EXPECT_TRUE(Contains(Run.Transcript, "Manager: done")) << Run.Console;
    for (const auto &Line : Run.Transcript) EXPECT_EQ(Line.find("unexpected call of slot"), std::string::npos) << Line;
  }

  fs::path ImageDir;
};

}  // namespace qemu_harness
