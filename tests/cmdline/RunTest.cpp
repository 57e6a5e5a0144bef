// RunTest and GetTestRunTime as the manager calls them: every outcome of a run, the
// verdict lines, and the repetition of the port count test in virtual time.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Fixture.h"
#include "efiutil/Strings.h"
#include "module/DiagModule.h"
#include "pci/PciSupportLib.h"
#include "platform/host/machine/DescribedMachine.h"
#include "platform/host/pci/PciFabric.h"

namespace {

constexpr UINT32 kUntouched = 0xA5A5A5A5;

// A machine with PCI functions but no 1394 controller.
class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto &Root = Fabric.AddRootBridge();
    host::PciFunctionSpec HostBridge;
    HostBridge.ClassCode = 0x060000;
    host::PciFunctionSpec Network;
    Network.ClassCode = 0x020000;
    Root.RootBus().AddFunction(0, 0, HostBridge);
    Root.RootBus().AddFunction(3, 0, Network);
    ASSERT_EQ(Fabric.Publish(Fw.Fw.BootServices()), EFI_SUCCESS);
    ASSERT_EQ(InitializeEfiPciSupportLib(), EFI_SUCCESS);
    Fw.Clear();
    BaseBlocks = Fw.LiveBlocks();
  }
  void TearDown() override {
    EXPECT_EQ(Fw.LiveBlocks(), BaseBlocks) << "a run leaves the pool as it found it";
    ReleaseEfiPciSupportLib();
  }

  struct Outcome {
    EFI_STATUS Status;
    UINT32 Result;
    UINT32 ErrorCode;
  };
  Outcome Run(const std::u16string &Line) {
    Fw.Clear();
    std::u16string Options = Line;
    Outcome Out = {0, kUntouched, kUntouched};
    Out.Status = QvrRunTest(0, Options.data(), &Out.Result, &Out.ErrorCode);
    return Out;
  }
  size_t Count(const std::u16string &Line) const { return std::count(Fw.Lines.begin(), Fw.Lines.end(), Line); }
  bool Has(const std::u16string &Line) const { return Count(Line) > 0; }

  TestFirmware Fw;
  host::PciFabric Fabric;
  size_t BaseBlocks = 0;
};

const std::u16string kUsageLine = u"Usage: Pallistor <test> | -version | -catalog | -?\r\n";
const std::u16string kBannerFirst = u"Pallistor 1.02\r\n";

TEST_F(RunTest, PointerAndParameterChecks) {
  std::u16string Options = u"-test=ListDevices";
  UINT32 Result = kUntouched;
  UINT32 ErrorCode = kUntouched;
  EXPECT_EQ(QvrRunTest(0, Options.data(), nullptr, &ErrorCode), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ErrorCode, kUntouched);

  EXPECT_EQ(QvrRunTest(0, Options.data(), &Result, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Result, (UINT32)DIAG_RESULT_SOFTWARE_ERROR);

  for (UINT32 Parm : {2u, 0xFFFFFFFFu}) {
    Result = ErrorCode = kUntouched;
    EXPECT_EQ(QvrRunTest(Parm, Options.data(), &Result, &ErrorCode), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Result, (UINT32)DIAG_RESULT_SOFTWARE_ERROR);
    EXPECT_EQ(ErrorCode, 0x80000002u);
  }
  Result = ErrorCode = kUntouched;
  EXPECT_EQ(QvrRunTest(1, nullptr, &Result, &ErrorCode), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Result, (UINT32)DIAG_RESULT_SOFTWARE_ERROR);
  EXPECT_EQ(ErrorCode, 0x80000002u);
  EXPECT_TRUE(Fw.Lines.empty()) << Fw.Output();
}

TEST_F(RunTest, OutcomeTable) {
  struct Row {
    const char16_t *Line;
    EFI_STATUS Status;
    UINT32 Result;
    UINT32 ErrorCode;
    std::vector<std::u16string> Printed;  // lines that must be among those received
    std::vector<std::u16string> Absent = {};  // lines that must not be
  };
  const std::vector<Row> Rows = {
      {u"-help", EFI_SUCCESS, DIAG_RESULT_SKIPPED, 0, {kBannerFirst, kUsageLine}},
      {u"-version", EFI_SUCCESS, DIAG_RESULT_SKIPPED, 0, {u"Pallistor Version \r\n"}},
      {u"-catalog", EFI_SUCCESS, DIAG_RESULT_SKIPPED, 0, {u"</DIAGNOSTIC>\r\n"}},
      {u"", EFI_INVALID_PARAMETER, DIAG_RESULT_SOFTWARE_ERROR, 0x80000002, {kBannerFirst, kUsageLine}},
      {u"-test=Nosuch", EFI_INVALID_PARAMETER, DIAG_RESULT_SOFTWARE_ERROR, 0x80000002,
       {u"Unsupported: -test=Nosuch\r\n", kUsageLine}},
      {u"-Retries=2", EFI_SUCCESS, DIAG_RESULT_SOFTWARE_ERROR, 0x80000002,
       {u"Unknown Test  selected\r\n", u"Integrity Check Failed\r\n"},
       {u"Firewire List Host Adapters - PASSED\r\n"}},
      {u"-test=PortCountTest -Retries=3x", EFI_SUCCESS, DIAG_RESULT_SOFTWARE_ERROR, 0x80000002,
       {u"Integer argument required for -Retries option ('3x' was given)\r\n", u"Integrity Check Failed\r\n"},
       {u"Firewire Port Count Test - FAILED\r\n"}},
      {u"-test=ListDevices", EFI_SUCCESS, DIAG_RESULT_PASSED, 0,
       {u"TestName: #listdevices#\r\n", u"Firewire List Host Adapters - PASSED\r\n"}},
      {u"-test=HostAdapterTest", EFI_SUCCESS, DIAG_RESULT_FAILED, 0x80080004,
       {u"Firewire Host Adapter Not Found.\r\n", u"Firewire Host Adapter Test - FAILED\r\n"}},
      {u"-test=DetectAll -Index=3", EFI_SUCCESS, DIAG_RESULT_FAILED, 0x80080004,
       {u"Firewire Detect All - FAILED\r\n"}},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(Utf8(R.Line));
    Outcome Out = Run(R.Line);
    EXPECT_EQ(Out.Status, R.Status);
    EXPECT_EQ(Out.Result, R.Result);
    EXPECT_EQ(Out.ErrorCode, R.ErrorCode);
    for (const auto &Line : R.Printed) EXPECT_TRUE(Has(Line)) << Utf8(Line) << "\nin\n" << Fw.Output();
    for (const auto &Line : R.Absent) EXPECT_FALSE(Has(Line)) << Utf8(Line);
    DiagSetConsoleOutput(TRUE);
  }
}

TEST_F(RunTest, ParserOutOfMemoryIsASoftwareError) {
  Fw.Clear();
  std::u16string Options = u"-test=ListDevices";
  UINT32 Result = kUntouched;
  UINT32 ErrorCode = kUntouched;
  Fw.FailAllocation(0);
  EXPECT_EQ(QvrRunTest(0, Options.data(), &Result, &ErrorCode), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Result, (UINT32)DIAG_RESULT_SOFTWARE_ERROR);
  EXPECT_EQ(ErrorCode, 0x80000002u);
  EXPECT_FALSE(Has(kUsageLine)) << "the usage text follows only a rejected command line";
}

TEST_F(RunTest, InteractiveTestCancelledAtItsFirstPrompt) {
  Fw.Mgr.PushAnswer(EFI_ABORTED);
  Outcome Out = Run(u"-test=InteractivePortTest");
  EXPECT_EQ(Out.Status, EFI_SUCCESS);
  EXPECT_EQ(Out.Result, (UINT32)DIAG_RESULT_CANCELLED);
  EXPECT_EQ(Out.ErrorCode, 0x80000001u);
  EXPECT_EQ(Fw.Prompts.size(), 1u);
  EXPECT_EQ(Count(u"Firewire Interactive Port Test - FAILED\r\n"), 1u) << Fw.Output();
  EXPECT_EQ(Count(u"Firewire Interactive Port Test - PASSED\r\n"), 0u);
}

TEST_F(RunTest, VerdictLinesAreTraceLines) {
  TestFirmware::SetDebugLevel(u"off");
  Outcome Out = Run(u"-test=HostAdapterTest");
  EXPECT_EQ(Out.Result, (UINT32)DIAG_RESULT_FAILED);
  EXPECT_FALSE(Has(u"Firewire Host Adapter Test - FAILED\r\n"));
  EXPECT_TRUE(Has(u"Firewire Host Adapter Not Found.\r\n")) << Fw.Output();
}

// ---- The port count test's repetition, through the real sub-test on a machine whose
// every pass fails (no controller), timed by the firmware's virtual clock ----

struct RetryRow {
  const char16_t *Line;
  size_t Passes;
  uint64_t Waited;  // microseconds
};

TEST_F(RunTest, PortCountRetriesAndWaits) {
  const RetryRow Rows[] = {
      {u"-test=PortCountTest", 1, 0},
      {u"-test=PortCountTest -TimeoutBeforeRetry=5", 1, 0},
      {u"-test=PortCountTest -Retries=2", 3, 0},
      {u"-test=PortCountTest -Retries=2 -TimeoutBeforeRetry=1", 3, 2000000},
      {u"-test=PortCountTest -Retries=10 -TimeoutBeforeRetry=3", 11, 30000000},
      // Beyond the 4294 s that one Stall of a 32-bit count can express.
      {u"-test=PortCountTest -Retries=1 -TimeoutBeforeRetry=5000", 2, 5000000000ull},
  };
  for (const RetryRow &R : Rows) {
    SCOPED_TRACE(Utf8(R.Line));
    uint64_t Start = Fw.Now();
    Outcome Out = Run(R.Line);
    EXPECT_EQ(Fw.Now() - Start, R.Waited);
    EXPECT_EQ(Out.Status, EFI_SUCCESS);
    EXPECT_EQ(Out.Result, (UINT32)DIAG_RESULT_FAILED);
    EXPECT_EQ(Out.ErrorCode, 0x80080004u);
    EXPECT_EQ(Count(u"Firewire Host Adapter Not Found.\r\n"), R.Passes) << Fw.Output();
    EXPECT_EQ(Count(u"Firewire Port Count Test - FAILED\r\n"), 1u);
    EXPECT_EQ(Count(u"Firewire Port Count Test - PASSED\r\n"), 0u);
  }
}

// ---- GetTestRunTime ----

TEST_F(RunTest, GetTestRunTime) {
  struct Row {
    UINT32 Parm;
    const char16_t *Line;  // nullptr: no options
    bool NoSeconds;        // Seconds pointer NULL
    EFI_STATUS Status;
    UINT32 Seconds;
  };
  const Row Rows[] = {
      {0, u"-test=InteractivePortTest", false, EFI_SUCCESS, 60},
      {1, u"-test=PortCountTest", false, EFI_SUCCESS, 1},
      {0, u"-test=ListDevices -Index=4", false, EFI_SUCCESS, 1},
      {0, u"-Retries=3", false, EFI_SUCCESS, 1},
      {0, u"-version", false, EFI_SUCCESS, 0},
      {0, u"-help=DetectAll", false, EFI_SUCCESS, 0},
      {0, u"", false, EFI_INVALID_PARAMETER, 0},
      {0, u"-test=Nosuch", false, EFI_INVALID_PARAMETER, 0},
      {2, u"-test=ListDevices", false, EFI_INVALID_PARAMETER, kUntouched},
      {0, nullptr, false, EFI_INVALID_PARAMETER, kUntouched},
      {0, u"-test=ListDevices", true, EFI_INVALID_PARAMETER, kUntouched},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(R.Line == nullptr ? std::string("NULL") : Utf8(R.Line));
    Fw.Clear();
    std::u16string Options = R.Line != nullptr ? R.Line : u"";
    UINT32 Seconds = kUntouched;
    EXPECT_EQ(QvrGetTestRunTime(R.Parm, R.Line != nullptr ? Options.data() : nullptr,
                                R.NoSeconds ? nullptr : &Seconds),
              R.Status);
    EXPECT_EQ(Seconds, R.Seconds);
    ASSERT_FALSE(Fw.Lines.empty());
    const std::u16string Shown = R.Line != nullptr ? Options : u"<null string>";
    EXPECT_EQ(Fw.Lines[0], u"QvrGetTestRunTime() called with parm " +
                               std::u16string(R.Parm == 0 ? u"0" : R.Parm == 1 ? u"1" : u"2") + u", and options " +
                               Shown + u".\r\n");
    EXPECT_FALSE(Has(kUsageLine) && R.Status != EFI_SUCCESS) << "no usage text of its own";
    EXPECT_EQ(DiagOptionCount(), 0u) << "the option list is cleared";
    DiagSetConsoleOutput(TRUE);
  }
}

}  // namespace

// ---- The port count test on a machine with a controller (a 3-port PHY) ----

class PortCountOnOneAdapter : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string Error;
    Machine = host::DescribedMachine::Load("one-adapter", Fw.Fw, &Error);
    ASSERT_NE(Machine, nullptr) << Error;
    ASSERT_EQ(InitializeEfiPciSupportLib(), EFI_SUCCESS);
    Fw.Clear();
  }
  void TearDown() override { ReleaseEfiPciSupportLib(); }

  size_t Count(const std::u16string &Line) const { return std::count(Fw.Lines.begin(), Fw.Lines.end(), Line); }

  TestFirmware Fw;
  std::unique_ptr<host::DescribedMachine> Machine;
};

// The passes of the port count test and the wait between them, in virtual time.
TEST_F(PortCountOnOneAdapter, PassesAndTheWaitBetweenThem) {
  const std::u16string Passed = u"Firewire Port Count Test - PASSED\r\n";
  const std::u16string Failed = u"Firewire Port Count Test - FAILED\r\n";
  struct Case {
    const char *Name;
    std::u16string Options;
    bool PhySilentForOneSecond;  // the PHY interface answers no reads until 1 s has passed
    UINT32 Result;
    UINT32 ErrorCode;
    uint64_t MinMicroseconds;
    uint64_t MaxMicroseconds;
    std::vector<std::pair<std::u16string, size_t>> Lines;  // exact counts
  };
  const Case Cases[] = {
      {"enough ports: passes at once, no wait after a pass that succeeded",
       u"-test=PortCountTest -MinimumPortsToPass=3 -Retries=3 -TimeoutBeforeRetry=1", false, DIAG_RESULT_PASSED, 0, 0,
       999999, {{Passed, 1}, {Failed, 0}}},
      {"too few ports: every pass fails", u"-test=PortCountTest -MinimumPortsToPass=4 -Retries=1", false,
       DIAG_RESULT_FAILED, 0x80080501, 0, UINT64_MAX,
       {{u"Ports-Present (3) Less Than Expected (4).\r\n", 2}, {Failed, 1}, {Passed, 0}}},
      {"the second pass succeeds after the wait; the first pass's code is gone",
       u"-test=PortCountTest -Retries=1 -TimeoutBeforeRetry=2", true, DIAG_RESULT_PASSED, 0, 2000000, UINT64_MAX,
       {{u"Failed Reading Physical Register (Total_ports) at Firewire Host Adapter 1 (S00:B01:D00:F00)\r\n", 1},
        {Passed, 1},
        {Failed, 0}}},
  };
  host::OhciController *Hc = Machine->Controllers().at(0);
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Fw.Clear();
    if (C.PhySilentForOneSecond) {
      Hc->Fault().RdDoneNever = true;
      Fw.Fw.Clock().Schedule(1000000, [Hc] { Hc->Fault().RdDoneNever = false; });
    }
    std::u16string Options = C.Options;
    UINT32 Result = kUntouched;
    UINT32 ErrorCode = kUntouched;
    const uint64_t Start = Fw.Now();
    EXPECT_EQ(QvrRunTest(0, Options.data(), &Result, &ErrorCode), EFI_SUCCESS);
    const uint64_t Took = Fw.Now() - Start;
    EXPECT_GE(Took, C.MinMicroseconds);
    EXPECT_LE(Took, C.MaxMicroseconds);
    EXPECT_EQ(Result, C.Result);
    EXPECT_EQ(ErrorCode, C.ErrorCode);
    for (const auto &[Line, Times] : C.Lines) EXPECT_EQ(Count(Line), Times) << Utf8(Line) << Fw.Output();
  }
}
