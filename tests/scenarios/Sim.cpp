// pallistor-sim end to end, on a description file of our own (machines/bench.json):
// prompts answered from the command line, the operator of the file, several calls in one
// load, the summary line of each call and the exit status of the last.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "platform/host/TempDir.h"
#include "tests/scenarios/Scenario.h"

#if defined(SCENARIOS_SIM)
namespace scenario {
namespace {

struct SimRun {
  std::string Out;
  int Exit = -1;
};

SimRun Sim(const std::string &Args) {
  host::TempDir Volume("scenario-volume-");
  const std::string Command =
      std::string(SCENARIOS_SIM) + " --volume " + Volume.Path().string() + " " + Args + " 2>&1";
  SimRun R;
  FILE *P = popen(Command.c_str(), "r");
  if (P == nullptr) return R;
  char Buf[4096];
  size_t N;
  while ((N = fread(Buf, 1, sizeof Buf, P)) > 0) R.Out.append(Buf, N);
  const int Status = pclose(P);
  R.Exit = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  return R;
}

const std::string kBench = std::string("--machine ") + PALLISTOR_SOURCE_DIR + "/tests/scenarios/machines/bench.json ";

TEST(Sim, BenchDescription) {
  const struct {
    const char *Name;
    std::string Args;
    int Exit;
    std::vector<std::string> Must;
    std::vector<Count> Counts{};
  } Cases[] = {
      {"4 + 2 ports", kBench + "--var DIAG_DEBUG=all -- -test=PortCountTest -MinimumPortsToPass=6", 0,
       {"Firewire Port Count Test - PASSED\n", "Result: PASSED (1), ErrorCode 0x00000000, Status Success\n"}},
      {"one port short", kBench + "-- -test=PortCountTest -MinimumPortsToPass=7", 3,
       {"Ports-Present (6) Less Than Expected (7).\n", "Result: FAILED (3), ErrorCode 0x80080501, Status Success\n"}},
      // The second prompt's actions replace the rule for 1011: every device goes.
      {"the operator removes all at the second prompt", kBench + "-- -test=InteractivePortTest", 3,
       {"Prompt 1010: ", "Prompt 1011: ", "Progress: 50%", "Progress: 99%",
        "Result: FAILED (3), ErrorCode 0x80080602, Status Success\n"}},
      {"cancelled at the first prompt", kBench + "--answer cancel -- -test=InteractivePortTest", 2,
       {"Prompt 1010: ", "Result: CANCELLED (2), ErrorCode 0x80000001, Status Success\n"},
       {{"Prompt 10", 1}}},
      {"the second prompt fails", kBench + "--answer enter --answer error -- -test=InteractivePortTest", 8,
       {"Result: SOFTWARE ERROR (8), ErrorCode 0x800000FF, Status Success\n"}, {{"Prompt 10", 2}}},
      {"the device is not removed", kBench + "-- -test=DetectDeviceTest", 3,
       {"Device is not removed at end of Detect Device Test.\n",
        "Result: FAILED (3), ErrorCode 0x8008000A, Status Success\n"},
       {{"Prompt 40: ", 1}}},
      // Two starts (150 ms each) and two removal checks of both adapters (50 ms each).
      {"removed at the second prompt 40", kBench + "--time -- -test=DetectDeviceTest -Retries=1", 0,
       {"Result: PASSED (1), ErrorCode 0x00000000, Status Success\n", "Time: 0.50"}, {{"Prompt 40: ", 2}}},
      {"the last of several calls decides",
       kBench + "--run '-test=PortCountTest -MinimumPortsToPass=9' --run -test=PortCountTest -- -test=DetectAll", 0,
       {"   Port 1: CONNECTED\n", "Result: FAILED (3), ErrorCode 0x8008000A, Status Success\n",
        "Ports-Present (6) Less Than Expected (9).\n", "Result: PASSED (1), ErrorCode 0x00000000, Status Success\n"},
       {{"Result: ", 3}}},
      {"run time", kBench + "--runtime -- -test=InteractivePortTest", 0, {"Seconds: 60\n"}},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    const SimRun R = Sim(C.Args);
    EXPECT_EQ(R.Exit, C.Exit) << R.Out;
    for (const auto &S : C.Must) EXPECT_NE(R.Out.find(S), std::string::npos) << S << "\n" << R.Out;
    for (const auto &N : C.Counts) EXPECT_EQ(Occurrences(R.Out, N.Text), N.Times) << N.Text << "\n" << R.Out;
    EXPECT_EQ(R.Out.find("iolation"), std::string::npos) << R.Out;
  }
}

TEST(Sim, RefusesABadDescription) {
  host::TempDir Dir("scenario-machine-");
  const auto File = Dir.Path() / "bad.json";
  std::ofstream(File) << R"({"rootBridges": [{"functions": [{"device": 1, "function": 0, "ohci": {"phy": {"portz": 2}}}]}]})";
  const SimRun R = Sim("--machine " + File.string() + " -- -test=ListDevices");
  EXPECT_EQ(R.Exit, 64) << R.Out;
  EXPECT_NE(R.Out.find("portz"), std::string::npos) << R.Out;
}

}  // namespace
}  // namespace scenario
#endif
