// pallistor-sim in both widths: this build's runner and the other width's run the built-in
// machines, the description files and every scenario machine with the same calls, and must
// print the same, call by call, and write the same debug log. The one place where the width
// decides: an adapter whose register block lies above 4 GB is reached by a 64-bit firmware
// and refused by a 32-bit one, which reports it not configured correctly and logs why.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/Firmware.h"
#include "platform/host/TempDir.h"
#include "platform/host/pci/PciFabric.h"
#include "tests/scenarios/Scenario.h"

#if defined(SCENARIOS_SIM) && defined(SCENARIOS_PEER_SIM)
namespace scenario {
namespace {

namespace fs = std::filesystem;

constexpr UINT32 kNotConfigured = 0x80080003u;

// The calls made on every machine, in one load of the module, in this order.
const char *const kCalls[] = {
    "-test=ListDevices",
    "-test=HostAdapterTest",
    "-test=HostAdapterTest -Index=1",
    "-test=HostAdapterTest -Index=0x3 -Retries=1 -TimeoutBeforeRetry=1",
    "-test=HostAdapterTest -DevicePath=PciRoot(0x0)/Pci(0x1,0x0)",
    "-test=DetectDeviceTest",
    "-test=DetectDeviceTest -Index=1",
    "-test=DetectAll",
    "-test=DetectAll -PortsInUse=1",
    "-test=PortCountTest",
    "-test=PortCountTest -MinimumPortsToPass=3",
    "-test=InteractivePortTest",
    "-test=InteractivePortTest -PortCount=2",
    "-test=NoSuchTest",
    "-test=PortCountTest -MinimumPortsToPass=x",
    "-version",
    "-catalog",
    "-?",
};

// What one runner printed for one machine: a JSON object per call, its error output, the
// debug log it left and its exit status.
struct SimOutput {
  std::vector<std::string> Calls;
  std::string Errors;
  std::string Log;
  int Exit = -1;
};

std::string ReadAll(const fs::path &Path) {
  std::ifstream In(Path, std::ios::binary);
  std::stringstream S;
  S << In.rdbuf();
  return S.str();
}

// What rightly differs between two builds: when each was built (the version text), where
// each keeps its tables (the trace line with the test table's address), where its memory
// lies (the DMA address a violation names) and how the blocks a documented leak leaves
// are laid out (records of another size, DMA buffers from pool or from pages).
std::string Comparable(const std::string &Text) {
  static const std::regex kBuilt("built [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}");
  static const std::regex kTable("test_list: 0x[0-9A-F]+");
  static const std::regex kDma("DMA at 0x[0-9a-f]+");
  static const std::regex kLeak("changed the pool: [^\"\\n]*");
  std::string Out = std::regex_replace(std::regex_replace(Text, kBuilt, "built (time)"), kTable, "test_list: (address)");
  return std::regex_replace(std::regex_replace(Out, kDma, "DMA at (address)"), kLeak, "changed the pool: (blocks)");
}

std::string Quoted(const std::string &S) { return "'" + S + "'"; }

SimOutput RunSim(const std::string &Sim, const std::string &Machine) {
  host::TempDir Volume("widths-volume-");
  const fs::path Errors = Volume.Path() / "stderr.txt";
  std::string Command = Sim + " --json --var DIAG_DEBUG=all --volume " + Quoted(Volume.Path().string()) +
                        " --machine " + Quoted(Machine);
  for (size_t i = 1; i < std::size(kCalls); ++i) Command += std::string(" --run ") + Quoted(kCalls[i]);
  Command += std::string(" -- ") + Quoted(kCalls[0]) + " 2>" + Quoted(Errors.string());
  SimOutput Out;
  FILE *P = popen(Command.c_str(), "r");
  if (P == nullptr) return Out;
  std::string Text;
  char Buf[4096];
  size_t N;
  while ((N = fread(Buf, 1, sizeof Buf, P)) > 0) Text.append(Buf, N);
  const int Status = pclose(P);
  Out.Exit = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  std::istringstream Lines(Comparable(Text));
  for (std::string Line; std::getline(Lines, Line);) Out.Calls.push_back(Line);
  Out.Errors = Comparable(ReadAll(Errors));
  Out.Log = Comparable(ReadAll(Volume.Path() / "EFI" / "Tools" / "Debug.log"));
  return Out;
}

std::string LocationText(const host::PciLocation &L) {
  char Buf[48];
  std::snprintf(Buf, sizeof Buf, "(S%02x:B%02x:D%02x:F%02x)", L.Segment, L.Bus, L.Device, L.Function);
  return Buf;
}

// The adapters (1394 OHCI functions at function 0) whose Bus ID register lies above 4 GB.
void CollectFarAdapters(const host::PciBus &Bus, std::vector<std::string> *Out) {
  for (const auto &[Key, F] : Bus.Functions()) {
    if (F->IsBridge()) {
      CollectFarAdapters(static_cast<const host::PciBridge &>(*F).SecondaryBus(), Out);
      continue;
    }
    const bool Ohci = (F->Peek(0x08, 4) >> 8) == 0x0C0010;
    const auto B = F->Bar(0);
    if (Ohci && F->FunctionNumber() == 0 && B && B->Kind == host::PciBarKind::Memory64 &&
        B->Base + 0x1C > 0xFFFFFFFFull)
      Out->push_back(LocationText(F->Location()));
  }
}

std::vector<std::string> FarAdapters(const std::string &Machine) {
  host::Firmware Fw;
  std::string Error;
  auto M = host::DescribedMachine::Load(Machine, Fw, &Error);
  std::vector<std::string> Far;
  EXPECT_NE(M, nullptr) << Machine << ": " << Error;
  if (M == nullptr) return Far;
  for (const auto &Root : M->Pci().RootBridges()) CollectFarAdapters(Root->RootBus(), &Far);
  return Far;
}

struct Subject {
  std::string Machine;  // a built-in name or a description file
  std::string Origin;   // where it comes from, for a failure's message
};

std::vector<Subject> Subjects() {
  std::vector<Subject> Out;
  for (const std::string &Name : host::BuiltInMachineNames()) Out.push_back({Name, "built-in"});
  std::vector<fs::path> Files;
  for (const auto &E : fs::directory_iterator(fs::path(PALLISTOR_SOURCE_DIR) / "tests" / "scenarios" / "machines"))
    if (E.path().extension() == ".json") Files.push_back(E.path());
  std::sort(Files.begin(), Files.end());
  for (const auto &F : Files) Out.push_back({F.string(), "description file"});

  // The scenario rows' machines, kept by the scenario suite's run (index.txt names the rows).
  const char *Kept = std::getenv("PALLISTOR_SCENARIO_MACHINES");
  EXPECT_TRUE(Kept != nullptr && fs::is_directory(Kept)) << "no scenario machines kept by the scenario suite";
  if (Kept == nullptr || !fs::is_directory(Kept)) return Out;
  std::map<std::string, std::string> Rows;
  std::istringstream Index(ReadAll(fs::path(Kept) / "index.txt"));
  for (std::string Line; std::getline(Index, Line);) {
    const size_t Space = Line.find(' ');
    if (Space != std::string::npos) Rows[Line.substr(0, Space)] = Line.substr(Space + 1);
  }
  Files.clear();
  for (const auto &E : fs::directory_iterator(Kept))
    if (E.path().extension() == ".json") Files.push_back(E.path());
  std::sort(Files.begin(), Files.end());
  for (const auto &F : Files) Out.push_back({F.string(), "scenario " + Rows[F.filename().string()]});
  return Out;
}

// The verdict of one call, read from its JSON object.
UINT32 ErrorCodeOf(const std::string &Call) {
  const std::string Key = "\"errorCode\":\"";
  const size_t At = Call.find(Key);
  return At == std::string::npos ? 0 : (UINT32)std::stoul(Call.substr(At + Key.size(), 10), nullptr, 16);
}

TEST(Widths, RunnersPrintTheSameOnEveryMachine) {
  const bool Narrow = sizeof(UINTN) == 4;  // this build; the peer is the other width
  const std::string Sim32 = Narrow ? SCENARIOS_SIM : SCENARIOS_PEER_SIM;
  const std::string Sim64 = Narrow ? SCENARIOS_PEER_SIM : SCENARIOS_SIM;
  ASSERT_TRUE(fs::exists(Sim32)) << Sim32;
  ASSERT_TRUE(fs::exists(Sim64)) << Sim64 << " (the other width's build makes it)";

  const std::vector<Subject> All = Subjects();
  ASSERT_GT(All.size(), host::BuiltInMachineNames().size() + 1) << "the scenario machines are missing";
  struct Result {
    SimOutput At32, At64;
  };
  std::vector<Result> Results(All.size());
  std::atomic<size_t> Next{0};
  std::vector<std::thread> Workers;
  for (unsigned W = 0; W < std::max(1u, std::min(6u, std::thread::hardware_concurrency())); ++W) {
    Workers.emplace_back([&] {
      for (size_t i; (i = Next++) < All.size();) {
        Results[i].At32 = RunSim(Sim32, All[i].Machine);
        Results[i].At64 = RunSim(Sim64, All[i].Machine);
      }
    });
  }
  for (auto &T : Workers) T.join();

  size_t FarMachines = 0;
  for (size_t i = 0; i < All.size(); ++i) {
    const Subject &S = All[i];
    const SimOutput &A = Results[i].At32, &B = Results[i].At64;
    SCOPED_TRACE(S.Origin + ": " + S.Machine);
    ASSERT_EQ(A.Calls.size(), std::size(kCalls)) << A.Errors;
    ASSERT_EQ(B.Calls.size(), std::size(kCalls)) << B.Errors;
    EXPECT_EQ(A.Errors, B.Errors);
    const std::vector<std::string> Far = FarAdapters(S.Machine);
    if (Far.empty()) {
      // No width difference: every call, the exit status and the debug log are the same.
      for (size_t c = 0; c < std::size(kCalls); ++c)
        EXPECT_EQ(A.Calls[c], B.Calls[c]) << "call " << kCalls[c] << " at 32 bits and at 64 bits";
      EXPECT_EQ(A.Exit, B.Exit);
      EXPECT_EQ(A.Log, B.Log) << "the debug logs at 32 bits and at 64 bits";
      continue;
    }
    // A far adapter: a call that differs is one that a 32-bit firmware ended at such an
    // adapter, with the not-configured line, where a 64-bit one went on.
    ++FarMachines;
    size_t Differing = 0;
    for (size_t c = 0; c < std::size(kCalls); ++c) {
      if (A.Calls[c] == B.Calls[c]) continue;
      ++Differing;
      SCOPED_TRACE(std::string("call ") + kCalls[c] + "\n at 32 bits: " + A.Calls[c] + "\n at 64 bits: " + B.Calls[c]);
      EXPECT_EQ(ErrorCodeOf(A.Calls[c]), kNotConfigured);
      bool Named = false;
      for (const std::string &L : Far) {
        const std::string Line = "Not Configured Correctly : " + L;
        if (A.Calls[c].find(Line) != std::string::npos) {
          Named = true;
          EXPECT_EQ(B.Calls[c].find(Line), std::string::npos);
        }
      }
      EXPECT_TRUE(Named) << "the 32-bit call names no adapter above 4 GB";
    }
    EXPECT_GT(Differing, 0u) << "an adapter above 4 GB made no difference at 32 bits";
    for (const std::string &L : Far) {
      const std::string Reason = L + ": BAR 0 (0x";
      EXPECT_NE(A.Log.find(Reason), std::string::npos) << "the 32-bit debug log says why for " << L;
      EXPECT_EQ(B.Log.find(Reason), std::string::npos);
    }
  }
  EXPECT_GT(FarMachines, 0u) << "no machine with an adapter above 4 GB: the width difference went unchecked";
}

}  // namespace
}  // namespace scenario
#endif
