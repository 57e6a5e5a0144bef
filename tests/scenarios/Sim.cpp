// pallistor-sim end to end, on a description file of our own (machines/bench.json):
// prompts answered from the command line, the operator of the file, several calls in one
// load, the summary line of each call and the exit status of the last.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/host/Machine.h"
#include "platform/host/Command.h"
#include "platform/host/TempDir.h"
#include "tests/scenarios/Scenario.h"

#if defined(SCENARIOS_SIM)
namespace scenario {
namespace {

using SimRun = host::CommandRun;

SimRun Sim(const std::string &Args) {
  host::TempDir Volume("scenario-volume-");
  const std::string Command =
      std::string(SCENARIOS_SIM) + " --volume " + Volume.Path().string() + " " + Args + " 2>&1";
  return host::RunCommand(Command);
}

const std::string kBench = std::string("--machine ") + PALLISTOR_SOURCE_DIR + "/tests/scenarios/machines/bench.json ";

// One run of the runner: its exit status, texts it must print and how often some appear,
// and no firmware violation.
struct SimCase {
  const char *Name;
  std::string Args;
  int Exit;
  std::vector<std::string> Must;
  std::vector<Count> Counts{};
};

void ExpectCase(const SimCase &C) {
  SCOPED_TRACE(C.Name);
  const SimRun R = Sim(C.Args);
  EXPECT_EQ(R.Exit, C.Exit) << R.Out;
  for (const auto &S : C.Must) EXPECT_NE(R.Out.find(S), std::string::npos) << S << "\n" << R.Out;
  for (const auto &N : C.Counts) EXPECT_EQ(Occurrences(R.Out, N.Text), N.Times) << N.Text << "\n" << R.Out;
  EXPECT_EQ(R.Out.find("iolation"), std::string::npos) << R.Out;
}

TEST(Sim, BenchDescription) {
  const SimCase Cases[] = {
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
      {"the worst of several calls decides, wherever it comes",
       kBench + "--run '-test=PortCountTest -MinimumPortsToPass=9' --run -test=PortCountTest -- -test=DetectAll", 3,
       {"   Port 1: CONNECTED\n", "Result: FAILED (3), ErrorCode 0x8008000A, Status Success\n",
        "Ports-Present (6) Less Than Expected (9).\n", "Result: PASSED (1), ErrorCode 0x00000000, Status Success\n"},
       {{"Result: ", 3}}},
      {"run time", kBench + "--runtime -- -test=InteractivePortTest", 0, {"Seconds: 60\n"}},
  };
  for (const auto &C : Cases) ExpectCase(C);
}

// A scripted keyboard (--keys) at the prompts of InteractivePortTest on the machine whose
// operator pulls the device at prompt 1010 and plugs a 2-port device at prompt 1011: each
// key is pressed once the manager waits for one, after the operator has acted; a key with
// a leading + is typed ahead and read by the next progress report.
TEST(Sim, ScriptedKeyboard) {
  const std::string Cables =
      std::string("--machine ") + PALLISTOR_SOURCE_DIR + "/tests/qemu/machines/cable-changes.json ";
  const std::string Run = " -- -test=InteractivePortTest";
  const std::string Awaited = "Press Enter when done, or Esc to cancel\n";
  const std::string Other = "Only Enter (done) or Esc (cancel) answers this prompt\n";
  const std::string Passed = "Result: PASSED (1), ErrorCode 0x00000000, Status Success\n";
  const SimCase Cases[] = {
      {"Enter after the plug passes", Cables + "--keys enter,enter" + Run, 0,
       {"Prompt 1011: Port test, step 2 of 2: connect a FireWire device to one free port of the FireWire host "
        "adapter under test, then press Enter.\n" + Awaited + "Answer: Success\nProgress: 99%, 1 s remaining\n" +
            Passed},
       {{Awaited, 2}, {Other, 0}}},
      {"Esc cancels", Cables + "--keys esc" + Run, 2,
       {Awaited + "Answer: Aborted\nResult: CANCELLED (2), ErrorCode 0x80000001, Status Success\n"},
       {{"Prompt 10", 1}}},
      {"other keys are ignored, each told what is awaited", Cables + "--keys a,space,f8,enter,comma,enter" + Run, 0,
       {Awaited + Other + Other + Other + "Answer: Success\n", Awaited + Other + "Answer: Success\n", Passed},
       {{Other, 4}}},
      {"Esc during the run: the test takes no choice and runs on", Cables + "--keys enter,+esc,enter" + Run, 0,
       {"Progress: 50%, 30 s remaining\nProgress: Esc, but the test takes no choice here and runs on\n", Passed}},
      {"an Enter typed before the prompt answers nothing", Cables + "--keys enter,+enter" + Run, 8,
       {"pallistor-sim: --keys has no key left for prompt 2 (message 1011); it ends with Device Error\n",
        "Result: SOFTWARE ERROR (8), ErrorCode 0x800000FF, Status Success\n"},
       {{Awaited, 2}}},
      {"a scripted answer goes first", Cables + "--answer enter --keys esc" + Run, 2,
       {"Result: CANCELLED (2), ErrorCode 0x80000001, Status Success\n"}, {{Awaited, 1}, {"Prompt 10", 2}}},
      {"a word that names no key", Cables + "--keys enter,ctrl" + Run, 64,
       {"pallistor-sim: --keys takes enter, esc, f8, space, comma or one character, each with an optional +, not "
        "\"ctrl\"\n"}},
  };
  for (const auto &C : Cases) ExpectCase(C);
}

// A description the emulator cannot build is refused with one line naming the place in the
// description and the fault, and exit status 64, never an abort; bus numbers that would route configuration cycles to two
// places or none are such a fault.
TEST(Sim, RefusesABadDescription) {
  const std::string Ohci = R"({"device": 0, "ohci": {}})";
  auto Bridge = [&](int Device, const std::string &Buses) {
    return R"({"device": )" + std::to_string(Device) + R"(, "bridge": {)" + Buses + R"(, "functions": [)" + Ohci + "]}}";
  };
  auto Root = [](const std::string &Extra, const std::string &Functions) {
    return R"({"rootBridges": [{)" + Extra + R"("functions": [)" + Functions + "]}]}";
  };
  const struct {
    const char *Name;
    std::string Description;
    const char *Line;
  } Cases[] = {
      {"unknown key", Root("", R"({"device": 1, "ohci": {"phy": {"portz": 2}}})"),
       "rootBridges[0].functions[0].ohci.phy.portz: unknown key; the keys here are ports, reportedPorts, maxSpeed, "
       "powerClass, contender, linkActive, gapCount"},
      {"BAR beyond the window", Root(R"("descriptors": [{"memory": ["0x80000000", "0x800003FF"]}], )", Ohci),
       "rootBridges[0].functions[0]: BAR 0 (0x800 bytes) does not fit the memory window of PCI root bridge 0 "
       "(free: 0x80000000 to 0x800003FF)"},
      {"secondary bus is its own", Root("", Bridge(30, R"("secondaryBus": 0)")),
       "rootBridges[0].functions[0].bridge: PCI bridge 00:1e.0: secondary bus 0 is not above the bus it sits on (0)"},
      {"two bridges claim one bus",
       Root("", Bridge(30, R"("secondaryBus": 1)") + "," + Bridge(29, R"("secondaryBus": 1, "subordinateBus": 2)")),
       "rootBridges[0].functions[1].bridge: PCI bridge 00:1d.0: buses 1 to 2 overlap those of PCI bridge "
       "00:1e.0"},
      {"primary bus elsewhere", Root("", Bridge(30, R"("secondaryBus": 1, "primaryBus": 3)")),
       "rootBridges[0].functions[0].bridge: PCI bridge 00:1e.0: primary bus 3 is not the bus it sits on (0)"},
      {"inner bridge beyond its upstream range",
       Root("", R"({"device": 30, "bridge": {"secondaryBus": 1, "functions": [)" + Bridge(2, R"("secondaryBus": 2)") +
                    "]}}"),
       "rootBridges[0].functions[0].bridge.functions[0].bridge: PCI bridge 01:02.0: buses up to 2 lie beyond its "
       "upstream bridge's subordinate bus 1"},
  };
  host::TempDir Dir("scenario-machine-");
  for (const auto &C : Cases) {
    const auto File = Dir.Path() / "bad.json";
    std::ofstream(File) << C.Description;
    const SimRun R = Sim("--machine " + File.string() + " -- -test=ListDevices");
    EXPECT_EQ(R.Exit, 64) << C.Name << "\n" << R.Out;
    EXPECT_EQ(R.Out, "pallistor-sim: " + File.string() + ": " + C.Line + "\n") << C.Name;
    EXPECT_EQ(R.Out.find("Starting Pallistor"), std::string::npos) << C.Name << "\n" << R.Out;
  }
}

// --help names every built-in machine, each on a line of its own with what it is.
TEST(Sim, HelpListsTheBuiltInMachines) {
  const SimRun R = Sim("--help");
  EXPECT_EQ(R.Exit, 0) << R.Out;
  const std::string Empty = "\n  empty                A PC with PCI functions but no IEEE 1394 controller\n";
  EXPECT_NE(R.Out.find(Empty), std::string::npos) << R.Out;
  for (const std::string &Name : host::BuiltInMachineNames()) {
    EXPECT_NE(R.Out.find("\n  " + Name + " "), std::string::npos) << Name << "\n" << R.Out;
  }
}

// A retry delay far longer than any wait of the hardware runs to its end in virtual time.
TEST(Sim, ALongRetryDelayRunsToItsResult) {
  const SimRun R = Sim("--machine empty --time -- -test=HostAdapterTest -Retries=1 -TimeoutBeforeRetry=4295");
  EXPECT_EQ(R.Exit, 3) << R.Out;
  size_t NotFound = 0;
  for (size_t At = R.Out.find("Firewire Host Adapter Not Found.\n"); At != std::string::npos;
       At = R.Out.find("Firewire Host Adapter Not Found.\n", At + 1)) {
    ++NotFound;
  }
  EXPECT_EQ(NotFound, 2u) << R.Out;
  EXPECT_NE(R.Out.find("Result: FAILED (3), ErrorCode 0x80080004, Status Success\nTime: 4295."), std::string::npos)
      << R.Out;
}

}  // namespace
}  // namespace scenario
#endif
