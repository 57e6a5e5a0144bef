// The interface as the manager drives it: run-time queries, the outcomes of RunTest, the
// command line through whole runs, validation and the port-count retry loop.
#include "tests/scenarios/Scenario.h"

namespace scenario {
namespace {

constexpr EFI_STATUS kInvalid = EFI_INVALID_PARAMETER;
constexpr UINT32 kInvalidCode = 0x80000002;
constexpr UINT32 kPassed = 1, kFailed = 3, kSkipped = 4, kSoftware = 8;

// One adapter with a 3-port PHY and a device on port 0, on a one-bus root bridge.
const std::string kOne = Machine(Plain(0) + "," + Ohci(1, R"("devices": [{"port": 0}])"));
// Two adapters on the root bus: 3 ports (a device on port 0) and 2 ports.
const std::string kTwo =
    Machine(Plain(0) + "," + Ohci(1, R"("devices": [{"port": 0}])") + "," + Ohci(2, R"("phy": {"ports": 2})"));
// PCI functions, no 1394 controller.
const std::string kNone = Machine(Plain(0) + "," + Plain(3, R"("classCode": "0x0C0300")"));

Call RunTime(std::u16string Line, EFI_STATUS Status, UINT32 Seconds, std::vector<std::string> Must = {},
             UINT32 Parm = 0) {
  Call C;
  C.What = Call::Kind::RunTime;
  C.CommandLine = std::move(Line);
  C.Status = Status;
  C.Seconds = Seconds;
  C.Must = std::move(Must);
  C.Parm = Parm;
  return C;
}

const std::string kUsage = "Usage: Pallistor";

Call NoUsage(Call C) {
  C.MustNot.push_back(kUsage);
  return C;
}
const std::string kBanner = "Pallistor 1.02\r\n";

TEST(Scenarios, RunTimeAndRunTestOutcomes) {
  const Row Rows[] = {
      {"run time of each kind of command line", kOne,
       {RunTime(u"-test=InteractivePortTest", EFI_SUCCESS, 60,
                {"QvrGetTestRunTime() called with parm 0, and options -test=InteractivePortTest.\r\n"}),
        RunTime(u"-test=PortCountTest", EFI_SUCCESS, 1), RunTime(u"-version", EFI_SUCCESS, 0, {"Pallistor Version 1.02"}),
        // A refused command line: no usage text from a run-time query.
        NoUsage(RunTime(u"-test=Nosuch", kInvalid, 0, {"Unsupported: -test=Nosuch\r\n"})),
        NoUsage(RunTime(u"-test=InteractivePortTest -Index=10", kInvalid, 0, {"Unsupported: -index=10\r\n"})),
        RunTime(u"-help=DetectAll", EFI_SUCCESS, 0, {"Pallistor's DetectAll test:"}),
        // Parm 2: refused after the trace line, Seconds untouched.
        RunTime(u"-test=PortCountTest", kInvalid, 0xDEAD, {"called with parm 2"}, 2)}},
      {"help is skipped, an empty line is a software error with banner and usage", kNone,
       {Expect(u"-help", kSkipped, 0, {.Must = {kBanner, kUsage}}),
        Expect(u"", kSoftware, kInvalidCode, {.Must = {kBanner, kUsage}, .Status = kInvalid}),
        Expect(u"-test=ListDevices", kPassed, 0, {.Must = {"Firewire List Host Adapters - PASSED"}})}},
      {"ListDevices and HostAdapterTest without controllers", kNone,
       {Expect(u"-test=ListDevices", kPassed, 0,
               {.Must = {"Firewire Host Adapters List:\r\nFirewire List Host Adapters - PASSED"},
                .MustNot = {"0 - "}}),
        Expect(u"-test=HostAdapterTest", kFailed, 0x80080004,
               {.Must = {"Firewire Host Adapter Not Found.\r\n", "Firewire Host Adapter Test - FAILED\r\n"}})}},
  };
  for (const Row &R : Rows) RunScenario(R);

  // One banner, then the usage text.
  Call Empty = Expect(u"", kSoftware, kInvalidCode, {.Must = {kBanner + "Copyright"}, .Status = kInvalid});
  Empty.Counts = {{kBanner, 1}, {kUsage, 1}};
  Call Help = Expect(u"-help", kSkipped, 0);
  Help.Counts = {{kBanner, 1}};
  Row Banner{"banner once", kNone, {Empty, Help}};
  Banner.Between = [](host::Harness &H, host::DescribedMachine &, size_t) {
    const std::string T = H.ManagerText();
    EXPECT_LT(T.find(kBanner), T.find(kUsage)) << T;
  };
  RunScenario(Banner);

  // Without a debug level, error lines reach the manager and trace lines do not.
  Call Quiet = Expect(u"-test=PortCountTest -MinimumPortsToPass=4", kFailed, 0x80080501,
                      {.Must = {"Ports-Present (3) Less Than Expected (4).\r\n"},
                       .MustNot = {"Port Count Test -", "TestName:", "Retries:"},
                       .MaxMs = 52});
  Row NoDebug{"no debug level", kOne, {Quiet}};
  NoDebug.Debug = false;
  RunScenario(NoDebug);
}

TEST(Scenarios, RunTestParameterChecks) {
  host::HarnessOptions O;
  O.Machine = "empty";
  host::Harness H(O);
  ASSERT_EQ(H.Load(), EFI_SUCCESS);
  auto *D = H.Diag();
  ASSERT_NE(D, nullptr);
  CHAR16 Line[] = u"-test=ListDevices";
  UINT32 Result = 77, Code = 77;
  EXPECT_EQ(D->RunTest(0, Line, nullptr, &Code), kInvalid);
  EXPECT_EQ(Code, 77u);
  EXPECT_EQ(D->RunTest(0, Line, &Result, nullptr), kInvalid);
  EXPECT_EQ(Result, kSoftware);
  Result = Code = 77;
  EXPECT_EQ(D->RunTest(2, Line, &Result, &Code), kInvalid);
  EXPECT_EQ(Result, kSoftware);
  EXPECT_EQ(Code, kInvalidCode);
  Result = Code = 77;
  EXPECT_EQ(D->RunTest(0, nullptr, &Result, &Code), kInvalid);
  EXPECT_EQ(Result, kSoftware);
  EXPECT_EQ(Code, kInvalidCode);
  // GetName cut to the buffer, GetVersion with a new note each time (the harness frees it).
  std::u16string Name;
  EXPECT_EQ(H.GetName(&Name, 8), EFI_SUCCESS);
  EXPECT_EQ(Name, u"Pal");
  const size_t Blocks = H.Fw().Pool().LiveBlocks();
  for (int i = 0; i < 2; ++i) {
    UINT32 Major = 0, Minor = 0;
    std::u16string Note = u"x";
    EXPECT_EQ(H.GetVersion(&Major, &Minor, &Note), EFI_SUCCESS);
    EXPECT_EQ(Major, 1u);
    EXPECT_EQ(Minor, 2u);
    EXPECT_EQ(Note, u"");
  }
  EXPECT_EQ(H.Fw().Pool().LiveBlocks(), Blocks);
  EXPECT_EQ(H.Unload(), EFI_SUCCESS);
  EXPECT_TRUE(H.Fw().Violations().Empty()) << H.Fw().Violations().Joined();
}

TEST(Scenarios, CommandLines) {
  const std::string Cut(127, 'x');
  Row Rows[] = {
      {"defaults traced", kOne,
       {Expect(u"-test=PortCountTest", kPassed, 0,
               {.Must = {"SubTest: FIREWIRE_SUBTEST_PORT_COUNT\r\n",
                         "HcSelBitmap: 0x000003FF\r\n",
                         "ExpectedPortsInUse: 4294967295\r\n",
                         "TestName: #portcounttest#\r\n",
                         "Retries: 0\r\n",
                         "Firewire Port Count Test - PASSED\r\n"},
                .MaxMs = 52})}},
      {"names and test names in any case, -index selects one bit", kTwo,
       {Expect(u"-TEST=portCOUNTtest -index=2", kFailed, 0x80080005,
               {.Must = {"HcSelBitmap: 0x00000004\r\n", "Firewire Host Adapter Not Selected For Test.\r\n"}}),
        Expect(u"-test=PortCountTest -Index=0x1 -MinimumPortsToPass=2", kPassed, 0,
               {.Must = {"HcSelBitmap: 0x00000002\r\n"}, .MaxMs = 52}),
        Expect(u"-test=PortCountTest -Index=0x9", kFailed, 0x80080005, {.Must = {"HcSelBitmap: 0x00000200\r\n"}}),
        Expect(u"-test=PortCountTest -Index=10", kSoftware, kInvalidCode,
               {.Must = {"Unsupported: -index=10\r\n", kUsage}, .Status = kInvalid})}},
      {"refused values and duplicates", kOne,
       {Expect(u"-test=PortCountTest -Retries=0", kSoftware, kInvalidCode,
               {.Must = {"Unsupported: -retries=0\r\n", kUsage}, .Status = kInvalid}),
        Expect(u"-test=DetectAll -PortsInUse=0 -PortsInUse=1", kSoftware, kInvalidCode,
               {.Must = {"Option at command line: -portsinuse = 0\r\n",
                         "Only one '-portsinuse' option permitted\r\n"},
                .Status = kInvalid}),
        Expect(u"-test=DetectAll -Frobnicate", kSoftware, kInvalidCode,
               {.Must = {"Unsupported Command Line Option: -frobnicate\r\n"}, .Status = kInvalid}),
        Expect(u"-test=InteractivePortTest -ExecutionMode=Lab", kSoftware, kInvalidCode,
               {.Must = {"Unsupported: -executionmode=Lab\r\n"}, .Status = kInvalid}),
        Expect(u"-test=" + std::u16string(Cut.begin(), Cut.end()) + u"yz", kSoftware, kInvalidCode,
               {.Must = {"TestName: -subtest=" + Cut + "\r\n", "Unsupported: -test="}, .Status = kInvalid})}},
      {"a number the parser takes but validation refuses", kOne,
       {Expect(u"-test=PortCountTest -Retries=3x", kSoftware, kInvalidCode,
               {.Must = {"Retries: 3\r\n",
                         "Integer argument required for -Retries option ('3x' was given)\r\n",
                         "Integrity Check Failed\r\n"},
                .MustNot = {"Firewire Port Count Test -"}})}},
      {"quoted and unquoted device paths", kOne,
       {Expect(u"-test=PortCountTest -DevicePath=\"Pci Root\"", kFailed, 0x80080005,
               {.Must = {"DevicePath: Pci Root\r\n", "Firewire Host Adapter Not Selected For Test.\r\n"}}),
        Expect(u"-test=PortCountTest -DevicePath=Pci Root", kFailed, 0x80080005, {.Must = {"DevicePath: Pci\r\n"}})}},
      {"help forms", kOne,
       {Expect(u"--help", kSkipped, 0, {.Must = {kBanner, kUsage}}), Expect(u"-?", kSkipped, 0,
                                                                            {.Must = {kBanner, kUsage}}),
        Expect(u"-help=PortCountTest", kSkipped, 0,
               {.Must = {"Pallistor's PortCountTest test:", "-MinimumPortsToPass=INT"},
                .MustNot = {"InteractivePortTest"}}),
        Expect(u"-help=Nosuch", kSkipped, 0, {.Must = {"'Nosuch' is not a valid Pallistor test.\r\n", kUsage}}),
        Expect(u"-version", kSkipped, 0, {.Must = {"Pallistor Version 1.02"}}),
        Expect(u"runtest -test=ListDevices", kPassed, 0, {.Must = {"Firewire List Host Adapters - PASSED"}})}},
  };
  for (const Row &R : Rows) RunScenario(R);
}

TEST(Scenarios, DebugOptionOrder) {
  Row Quiet{"the debug option raises the level for what follows", kOne,
            {Expect(u"-test=ListDevices -debug", kPassed, 0,
                    {.Must = {"Firewire Host Adapters List:", "Firewire List Host Adapters - PASSED"},
                     .MustNot = {"TestName: -subtest=listdevices"}}),
             Expect(u"-debug", kSoftware, kInvalidCode, {.Must = {kBanner}, .Status = kInvalid}),
             // The level raised by the previous call stays.
             Expect(u"-test=ListDevices", kPassed, 0, {.Must = {"TestName: -subtest=listdevices", "PASSED"}})}};
  Quiet.Debug = false;
  RunScenario(Quiet);
  Row First{"debug first", kOne,
            {Expect(u"-debug -test=ListDevices", kPassed, 0, {.Must = {"TestName: -subtest=listdevices\r\n"}})}};
  First.Debug = false;
  RunScenario(First);
}

TEST(Scenarios, ValidationAndRetryLoop) {
  Call ThreePasses = Expect(u"-test=PortCountTest -Retries=2 -TimeoutBeforeRetry=1 -MinimumPortsToPass=5", kFailed, 0x80080501,
                            {.MustNot = {"PASSED"}, .MaxMs = 2000 + 3 * 52});
  ThreePasses.Counts = {{"Ports-Present (3) Less Than Expected (5).\r\n", 3},
                        {"Firewire Port Count Test - FAILED\r\n", 1}};
  ThreePasses.Waits = 2;
  ThreePasses.Walks = 3;
  Call OnePass = Expect(u"-test=PortCountTest -MinimumPortsToPass=5", kFailed, 0x80080501, {.MaxMs = 52});
  OnePass.Counts = {{"Ports-Present (3) Less Than Expected (5).\r\n", 1}};
  OnePass.Waits = 0;
  OnePass.Walks = 1;
  Call NoAdapter = Expect(u"-test=PortCountTest -Retries=2 -TimeoutBeforeRetry=1", kFailed, 0x80080004,
                          {.MaxMs = 2000});
  NoAdapter.Counts = {{"Firewire Host Adapter Not Found.\r\n", 3}, {"Firewire Port Count Test - FAILED\r\n", 1}};
  NoAdapter.Waits = 2;
  NoAdapter.Walks = 3;
  // The first pass fails on a configuration read of the adapter; the second passes and
  // its result is the one that stays.
  Call SecondPasses = Expect(u"-test=PortCountTest -Retries=1 -TimeoutBeforeRetry=1", kPassed, 0,
                             {.MustNot = {"FAILED"}, .MaxMs = 1000 + 52});
  SecondPasses.Counts = {{"Firewire Port Count Test - PASSED\r\n", 1}};
  SecondPasses.Waits = 1;
  SecondPasses.Walks = 2;
  const std::string FlakyCommand = Machine(
      Plain(0) + "," + Ohci(1), 0,
      R"("faults": {"pci": [{"bus": 0, "device": 1, "function": 0, "offset": 4, "access": "read", "nth": 1}]})");
  const Row Rows[] = {
      {"options without a test fail validation, no verdict", kOne,
       {Expect(u"-Retries=2", kSoftware, kInvalidCode,
               {.Must = {"Unknown Test  selected\r\n", "Integrity Check Failed\r\n"},
                .MustNot = {" - PASSED", " - FAILED"}})}},
      {"an argument the test does not declare is not looked at", kOne,
       {Expect(u"-test=ListDevices -PortCount=2", kPassed, 0, {.Must = {"Firewire List Host Adapters - PASSED"}})}},
      {"three failing passes, two waits, one verdict", kOne, {ThreePasses}},
      {"no retries: one pass, no wait", kOne, {OnePass}},
      {"no adapter: every pass walks again", kNone, {NoAdapter}},
      {"a failed first pass is forgotten", FlakyCommand, {SecondPasses}},
  };
  for (const Row &R : Rows) RunScenario(R);
}

}  // namespace
}  // namespace scenario
