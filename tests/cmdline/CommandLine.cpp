// The command line of a run: option grammar, values and ranges, the failure table, the
// requests that run no test, the trace of a configuration and its release.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "Fixture.h"
#include "efiutil/Strings.h"
#include "module/CommandLine.h"

namespace {

// The banner as three separate output entries, because Fw.Lines is compared entry by entry; the
// third ends in two line ends. On its own it is the expected output when a command line holds no
// request, such as an empty line or -debug alone.
const std::vector<std::u16string> kBanner = {
    u"Pallistor 1.02\r\n",
    u"Copyright (c) The Pallistor developers. All rights reserved.\r\n",
    u"Questions and reports: the Pallistor project's issue tracker.\r\n\r\n",
};
// Kept apart from kBanner because a line without a request prints the banner alone, while -? and
// its relatives print this line right after it.
const std::u16string kUsageLine = u"Usage: Pallistor <test> | -version | -catalog | -?\r\n";

// Takes A by value, so appending to it leaves the caller's vector, here the shared kBanner, as it
// was.
std::vector<std::u16string> Join(std::vector<std::u16string> A, const std::vector<std::u16string> &B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}

// Builds the configuration expected from a successful parse: the parser's defaults first, then
// Change on top, so a case states only what its options alter. By default HcSelBitmap has ten bits
// set, for indexes 0 to 9, and ExpectedPortsInUse is 0xFFFFFFFF, which means no number was given.
// An empty Change leaves the plain defaults.
FIREWIRE_TEST_CONFIG Parsed(std::function<void(FIREWIRE_TEST_CONFIG &)> Change = nullptr) {
  FIREWIRE_TEST_CONFIG Config = {};
  Config.HcSelBitmap = 0x3FF;
  Config.ExpectedPortsInUse = 0xFFFFFFFF;
  if (Change) Change(Config);
  return Config;
}

// Compares field by field with EXPECT, so one run reports each field that differs. DevicePath is
// compared as text because the parser's copy never has the address of the expected literal. Utf8
// is handed a null DevicePath whenever none is expected, so it has to accept one.
void ExpectConfig(const FIREWIRE_TEST_CONFIG &Got, const FIREWIRE_TEST_CONFIG &Want) {
  EXPECT_EQ(Got.SubTest, Want.SubTest);
  EXPECT_EQ(Got.Retries, Want.Retries);
  EXPECT_EQ(Got.DelayBeforeRetry, Want.DelayBeforeRetry);
  EXPECT_EQ(Got.HcSelBitmap, Want.HcSelBitmap);
  EXPECT_EQ(Utf8(Got.DevicePath), Utf8(Want.DevicePath));
  EXPECT_EQ(Got.ErrorCode, Want.ErrorCode);
  EXPECT_EQ(Got.ExpectedPortsInUse, Want.ExpectedPortsInUse);
  EXPECT_EQ(Got.ExpectedPortsPresent, Want.ExpectedPortsPresent);
  EXPECT_EQ(Utf8(Got.ExecutionMode), Utf8(Want.ExecutionMode));
  EXPECT_EQ(Got.PortCount, Want.PortCount);
}

// Holds pointers only and copies no text. Entries that come from OptionList should be read before
// the next parse or FreeTestConfig releases the option list.
struct Recorded {
  const char16_t *Name;
  const char16_t *Value;  // nullptr: recorded without a value
};

// Reads back what the parser recorded, in the order of kNames and not of the command line:
// "-DevicePath=a b -Retries=2" yields -Retries first, then -DevicePath. Expected lists in the
// cases have to follow that order.
std::vector<Recorded> OptionList() {
  std::vector<Recorded> Out;
  static const char16_t *const kNames[] = {u"-ExecutionMode", u"-PortCount",  u"-Retries",
                                           u"-TimeoutBeforeRetry", u"-Index", u"-DevicePath",
                                           u"-PortsInUse",     u"-MinimumPortsToPass"};
  for (const char16_t *Name : kNames) {
    // N asks for the first, second and further occurrence of the same name until the lookup
    // returns null, so an option recorded twice would show up as an extra entry.
    for (UINTN N = 0; const DIAG_OPTION *Option = DiagFindOption(Name, N); N++) {
      Out.push_back({Option->Name, DiagOptionText(Option)});
    }
  }
  return Out;
}

// Runs the parser against a test firmware that captures the printed lines and counts allocations.
// Config lives across the Parse calls of one test, and the parser also keeps state outside the
// fixture: the option list, TestName, the debug level and the console switch. Tests that depend on
// one of these set it themselves.
class CommandLine : public ::testing::Test {
 protected:
  void SetUp() override { TextCopy(gDiagModuleDescriptor.Version, u"1.02 Build Test"); }
  void TearDown() override {
    // Has to come before the block count, since a successful parse leaves its working copy, and a
    // device path if one was given, allocated until this call.
    FreeTestConfig(&Config);
    EXPECT_EQ(Fw.LiveBlocks(), 0u) << "the configuration and the working copy are released";
    // The descriptor is global and outlives the fixture. The test without a manager expects a
    // version line with nothing after "Version ", so the text must not be left behind.
    gDiagModuleDescriptor.Version[0] = 0;
  }

  // Releases the previous result first, then clears the captured lines, so that Fw.Lines holds the
  // output of this parse alone. Tests can therefore call it repeatedly without freeing in between.
  EFI_STATUS Parse(const std::u16string &Line) {
    FreeTestConfig(&Config);
    Fw.Clear();
    return ParseCommandLine(&Config, Line.c_str());
  }

  TestFirmware Fw;
  // Starts zeroed because Parse and TearDown hand it to FreeTestConfig even when nothing has been
  // parsed into it yet.
  FIREWIRE_TEST_CONFIG Config = {};
};

// One command line with its expected status and its exact output in order. A failing case can
// leave out the configuration and options, as they are compared only on EFI_SUCCESS.
struct ParseCase {
  const char16_t *Line;
  EFI_STATUS Result;
  std::vector<std::u16string> Lines;
  FIREWIRE_TEST_CONFIG Config = Parsed();  // checked when the parse succeeded
  // A null pointer skips the check, whereas u"" demands that the name is empty, as after
  // "-Retries=2", which names no test.
  const char16_t *TestName = nullptr;      // checked when given
  std::vector<Recorded> Options = {};      // checked when the parse succeeded
};

// Options are handled from left to right, so a failing line still shows the output of the options
// before the bad one. "-Index=1 -Index=2" first reports index 1 as taken and then refuses the
// second.
TEST_F(CommandLine, GrammarAndFailureTable) {
  // Longer than the name buffer: the trace line shows the first 127 characters, while the
  // "Unsupported" line shows the value in full, all 200 of them.
  const std::u16string LongName(200, u'a');
  // A named variable rather than a temporary, because its case stores only the pointer from
  // c_str() and reads it later in the loop.
  const std::u16string LongLine = u"-test=" + LongName;
  const std::vector<ParseCase> Cases = {
      {u"-test=PortCountTest", EFI_SUCCESS, {u"TestName: -subtest=portcounttest\r\n"},
       Parsed([](auto &C) { C.SubTest = FIREWIRE_SUBTEST_PORT_COUNT; }), u"portcounttest"},
      {u"-TEST=portCOUNTtest -index=2", EFI_SUCCESS,
       {u"TestName: -subtest=portcounttest\r\n", u"Option at command line: -index = 2\r\n"},
       Parsed([](auto &C) {
         C.SubTest = FIREWIRE_SUBTEST_PORT_COUNT;
         // -index=2 selects a single adapter by its bit, 1 << 2 = 0x4, in place of the default
         // 0x3FF. Without a value, -Index acts as index 0 and gives 1.
         C.HcSelBitmap = 0x4;
       }),
       u"portcounttest", {{u"-Index", u"2"}}},
      {u"-test=PortCountTest -Retries=0", EFI_INVALID_PARAMETER,
       {u"TestName: -subtest=portcounttest\r\n", u"Unsupported: -retries=0\r\n"}},
      {u"-test=DetectAll -PortsInUse=0", EFI_SUCCESS,
       {u"TestName: -subtest=detectall\r\n", u"Option at command line: -portsinuse = 0\r\n"},
       Parsed([](auto &C) {
         C.SubTest = FIREWIRE_SUBTEST_DETECT_ALL;
         // Zero is a valid count here and must stay distinct from the default 0xFFFFFFFF, which
         // stands for no number given.
         C.ExpectedPortsInUse = 0;
       }),
       u"detectall", {{u"-PortsInUse", u"0"}}},
      {u"-test=DetectAll -PortsInUse=0 -PortsInUse=1", EFI_INVALID_PARAMETER,
       {u"TestName: -subtest=detectall\r\n", u"Option at command line: -portsinuse = 0\r\n",
        u"Only one '-portsinuse' option permitted\r\n"}},
      {u"-Index=10", EFI_INVALID_PARAMETER, {u"Unsupported: -index=10\r\n"}},
      {u"-Index=-1", EFI_INVALID_PARAMETER, {u"Unsupported: -index=-1\r\n"}},
      {u"-Index=0x9", EFI_SUCCESS, {u"Option at command line: -index = 0x9\r\n"},
       Parsed([](auto &C) { C.HcSelBitmap = 1u << 9; }), nullptr, {{u"-Index", u"0x9"}}},
      {u"-Index", EFI_SUCCESS, {u"Option at command line: -index = <null string>\r\n"},
       Parsed([](auto &C) { C.HcSelBitmap = 1; }), nullptr, {{u"-Index", nullptr}}},
      {u"-Index=1 -Index=2", EFI_INVALID_PARAMETER,
       {u"Option at command line: -index = 1\r\n", u"Only one '-index' option permitted\r\n"}},
      {u"-test=PortCountTest -Retries=3x", EFI_SUCCESS,
       {u"TestName: -subtest=portcounttest\r\n", u"Option at command line: -retries = 3x\r\n"},
       Parsed([](auto &C) {
         C.SubTest = FIREWIRE_SUBTEST_PORT_COUNT;
         // Number reading stops at the first character that is no digit, so "3x" counts as 3,
         // while the recorded option keeps the text "3x".
         C.Retries = 3;
       }),
       nullptr, {{u"-Retries", u"3x"}}},
      {u"-Retries=0x0A -TimeoutBeforeRetry=4295", EFI_SUCCESS,
       {u"Option at command line: -retries = 0x0A\r\n", u"Option at command line: -timeoutbeforeretry = 4295\r\n"},
       Parsed([](auto &C) {
         // 0x0A is read as hexadecimal 10, the highest count accepted: the cases that follow
         // refuse 11, as well as -1 and an empty value. Zero is refused too.
         C.Retries = 10;
         C.DelayBeforeRetry = 4295;
       }),
       u"", {{u"-Retries", u"0x0A"}, {u"-TimeoutBeforeRetry", u"4295"}}},
      {u"-Retries=11", EFI_INVALID_PARAMETER, {u"Unsupported: -retries=11\r\n"}},
      {u"-Retries=-1", EFI_INVALID_PARAMETER, {u"Unsupported: -retries=-1\r\n"}},
      {u"-Retries=", EFI_INVALID_PARAMETER, {u"Unsupported: -retries=\r\n"}},
      {u"-Retries=1 -Retries=2", EFI_INVALID_PARAMETER,
       {u"Option at command line: -retries = 1\r\n", u"Only one '-retries' option permitted\r\n"}},
      {u"-TimeoutBeforeRetry=0", EFI_INVALID_PARAMETER, {u"Unsupported: -timeoutbeforeretry=0\r\n"}},
      {u"-MinimumPortsToPass=0", EFI_INVALID_PARAMETER, {u"Unsupported: -minimumportstopass=0\r\n"}},
      {u"-MinimumPortsToPass=2", EFI_SUCCESS, {u"Option at command line: -minimumportstopass = 2\r\n"},
       Parsed([](auto &C) { C.ExpectedPortsPresent = 2; }), nullptr, {{u"-MinimumPortsToPass", u"2"}}},
      {u"-PortsInUse=-1", EFI_INVALID_PARAMETER, {u"Unsupported: -portsinuse=-1\r\n"}},
      {u"-PortCount=0", EFI_INVALID_PARAMETER, {u"Unsupported: -portcount=0\r\n"}},
      {u"-PortCount=11", EFI_INVALID_PARAMETER, {u"Unsupported: -portcount=11\r\n"}},
      {u"-test=InteractivePortTest -ExecutionMode=field -PortCount=10", EFI_SUCCESS,
       {u"TestName: -subtest=interactiveporttest\r\n", u"Option at command line: -executionmode = field\r\n",
        u"Option at command line: -portcount = 10\r\n"},
       Parsed([](auto &C) {
         C.SubTest = FIREWIRE_SUBTEST_INTERACTIVE_PORT_TEST;
         // The mode is kept as typed, in lower case here. Names outside the known modes, such as
         // Lab, are refused, and so is the option without a value.
         TextCopy(C.ExecutionMode, u"field");
         // Ten is the upper end of the range; the cases above refuse 0 and 11.
         C.PortCount = 10;
       }),
       u"interactiveporttest", {{u"-ExecutionMode", u"field"}, {u"-PortCount", u"10"}}},
      {u"-ExecutionMode=Lab", EFI_INVALID_PARAMETER, {u"Unsupported: -executionmode=Lab\r\n"}},
      {u"-ExecutionMode", EFI_INVALID_PARAMETER, {u"Unsupported: -executionmode=<null string>\r\n"}},
      {u"-ExecutionMode=Field -ExecutionMode=Customer", EFI_INVALID_PARAMETER,
       {u"Option at command line: -executionmode = Field\r\n", u"Only one '-executionmode' option permitted\r\n"}},
      {u"-test=ListDevices -DevicePath=\"PciRoot(0x0)/Pci(0x1E,0x0) x\" -Retries=1", EFI_SUCCESS,
       {u"TestName: -subtest=listdevices\r\n",
        u"Option at command line: -devicepath = PciRoot(0x0)/Pci(0x1E,0x0) x\r\n",
        u"Option at command line: -retries = 1\r\n"},
       Parsed([](auto &C) {
         C.SubTest = FIREWIRE_SUBTEST_LIST_DEVICES;
         // The quotes are dropped and the space inside them is kept, so "x" stays part of the
         // path. The cast only lets a literal stand in the non-const field: this expected
         // configuration is read by ExpectConfig and must never be passed to FreeTestConfig.
         C.DevicePath = (CHAR16 *)u"PciRoot(0x0)/Pci(0x1E,0x0) x";
         C.Retries = 1;
       }),
       nullptr, {{u"-Retries", u"1"}, {u"-DevicePath", u"PciRoot(0x0)/Pci(0x1E,0x0) x"}}},
      {u"-DevicePath=a b -Retries=2", EFI_SUCCESS,
       {u"Option at command line: -devicepath = a\r\n", u"Option at command line: -retries = 2\r\n"},
       Parsed([](auto &C) {
         // Without quotes the value ends at the space. The stray "b" does not start with a dash
         // and is passed over without a message, just like "runtest" in a later case.
         C.DevicePath = (CHAR16 *)u"a";
         C.Retries = 2;
       }),
       nullptr, {{u"-Retries", u"2"}, {u"-DevicePath", u"a"}}},
      {u"-DevicePath", EFI_SUCCESS, {u"Option at command line: -devicepath = <null string>\r\n"},
       Parsed([](auto &C) { C.DevicePath = (CHAR16 *)u""; }), nullptr, {{u"-DevicePath", nullptr}}},
      {u"-DevicePath=a -DevicePath=b", EFI_INVALID_PARAMETER,
       {u"Option at command line: -devicepath = a\r\n", u"Only one '-devicepath' option permitted\r\n"}},
      {u"runtest -test=ListDevices", EFI_SUCCESS, {u"TestName: -subtest=listdevices\r\n"},
       Parsed([](auto &C) { C.SubTest = FIREWIRE_SUBTEST_LIST_DEVICES; }), u"listdevices"},
      {u"-subtest=DetectDeviceTest", EFI_SUCCESS, {u"TestName: -subtest=detectdevicetest\r\n"},
       Parsed([](auto &C) { C.SubTest = FIREWIRE_SUBTEST_DETECT_DEVICE; }), u"detectdevicetest"},
      {u"-t=hostadaptertest", EFI_SUCCESS, {u"TestName: -subtest=hostadaptertest\r\n"},
       Parsed([](auto &C) { C.SubTest = FIREWIRE_SUBTEST_HOST_ADAPTER; }), u"hostadaptertest"},
      {u"-test=ListDevices -t=DetectAll", EFI_INVALID_PARAMETER,
       {u"TestName: -subtest=listdevices\r\n", u"TestName: -subtest=detectall\r\n",
        u"Only one '-t' option permitted\r\n"}},
      {u"-test=Nosuch", EFI_INVALID_PARAMETER, {u"TestName: -subtest=nosuch\r\n", u"Unsupported: -test=Nosuch\r\n"}},
      {u"-test=", EFI_INVALID_PARAMETER, {u"TestName: -subtest=\r\n", u"Unsupported: -test=\r\n"}},
      {LongLine.c_str(), EFI_INVALID_PARAMETER,
       {u"TestName: -subtest=" + LongName.substr(0, 127) + u"\r\n", u"Unsupported: -test=" + LongName + u"\r\n"},
       Parsed(), nullptr},
      {u"-Retries=2", EFI_SUCCESS, {u"Option at command line: -retries = 2\r\n"},
       Parsed([](auto &C) { C.Retries = 2; }), u"", {{u"-Retries", u"2"}}},
      {u"-foo=1", EFI_INVALID_PARAMETER, {u"Unsupported Command Line Option: -foo\r\n"}},
      {u"--test=ListDevices", EFI_INVALID_PARAMETER, {u"Unsupported Command Line Option: --test\r\n"}},
      {u"", EFI_INVALID_PARAMETER, kBanner},
      {u"   ", EFI_INVALID_PARAMETER, kBanner},
      {u"no options at all", EFI_INVALID_PARAMETER, kBanner},
      {u"-debug", EFI_INVALID_PARAMETER, kBanner},
      {u"-dbg=all", EFI_INVALID_PARAMETER, kBanner},
      {u"-version -foo", FIREWIRE_REQUEST_HANDLED, {u"Pallistor Version 1.02 Build Test\r\n"}},
      {u"-Retries=2 -v", FIREWIRE_REQUEST_HANDLED,
       {u"Option at command line: -retries = 2\r\n", u"Pallistor Version 1.02 Build Test\r\n"}},
  };
  for (const ParseCase &Case : Cases) {
    // Names the command line in each failure message, since the cases share the same check lines.
    SCOPED_TRACE(Utf8(Case.Line));
    EXPECT_EQ(Parse(Case.Line), Case.Result);
    EXPECT_EQ(Fw.Lines, Case.Lines) << Fw.Output();
    if (Case.TestName != nullptr) {
      EXPECT_EQ(Utf8(TestName), Utf8(Case.TestName));
    }
    if (Case.Result == EFI_SUCCESS) {
      ExpectConfig(Config, Case.Config);
      std::vector<Recorded> Got = OptionList();
      // An ASSERT, because the loop below indexes both lists by the same number. A mismatch ends
      // the whole test, so the cases after it do not run.
      ASSERT_EQ(Got.size(), Case.Options.size());
      for (size_t Index = 0; Index < Got.size(); Index++) {
        EXPECT_EQ(Utf8(Got[Index].Name), Utf8(Case.Options[Index].Name));
        EXPECT_EQ(Utf8(Got[Index].Value), Utf8(Case.Options[Index].Value));
      }
    }
    // Handled requests such as -version switch the console off, and that setting outlives the
    // parse. Switching it on again keeps one case from affecting the next.
    DiagSetConsoleOutput(TRUE);
  }
  // The long name was cut to the 127 characters that the buffer holds.
  Parse(LongLine);
  // The string is built up to the terminator, so equality also shows that a terminator follows
  // directly after the 127th character.
  EXPECT_EQ(std::u16string(TestName), LongName.substr(0, 127));
}

// The help names are matched without regard to case, and --help is accepted although other options
// with two dashes, such as --test, are refused. Only the first four lines and the last are
// compared, so the usage text between them may change freely.
TEST_F(CommandLine, HelpRequestsPrintTheBannerAndTheUsage) {
  for (const char16_t *Line : {u"--help", u"-?", u"-h", u"-usage", u"-HELP"}) {
    SCOPED_TRACE(Utf8(Line));
    // The previous request left the console off. It has to be on here for the last check in the
    // loop to show that this request turned it off.
    DiagSetConsoleOutput(TRUE);
    EXPECT_EQ(Parse(Line), FIREWIRE_REQUEST_HANDLED);
    // Stops the test before begin() + 4 could run past the end of a shorter output.
    ASSERT_GE(Fw.Lines.size(), 5u) << Fw.Output();
    EXPECT_EQ(std::vector<std::u16string>(Fw.Lines.begin(), Fw.Lines.begin() + 4), Join(kBanner, {kUsageLine}));
    EXPECT_EQ(Fw.Lines.back(), u"  -test=InteractivePortTest [-ExecutionMode=STR] [-PortCount=INT]\r\n");
    EXPECT_FALSE(DiagGetConsoleOutput());
  }

  DiagSetConsoleOutput(TRUE);
  EXPECT_EQ(Parse(u"-help=PortCountTest"), FIREWIRE_REQUEST_HANDLED);
  // Three banner lines, then the help of the one test. These are output entries, not rows of text,
  // as a single entry can hold several line ends.
  ASSERT_EQ(Fw.Lines.size(), 3u + 7u) << Fw.Output();
  // Compares just the 31 characters of the heading, because the entry goes on with the test's
  // description.
  EXPECT_EQ(Fw.Lines[3].substr(0, 31), u"Pallistor's PortCountTest test:");

  // An unknown test name still counts as a handled request: the name is quoted as typed and the
  // general usage follows.
  EXPECT_EQ(Parse(u"-help=Nosuch"), FIREWIRE_REQUEST_HANDLED);
  ASSERT_GE(Fw.Lines.size(), 5u) << Fw.Output();
  EXPECT_EQ(Fw.Lines[3], u"'Nosuch' is not a valid Pallistor test.\r\n");
  EXPECT_EQ(Fw.Lines[4], kUsageLine);
}

TEST_F(CommandLine, VersionAndCatalogTurnTheConsoleOff) {
  EXPECT_EQ(Parse(u"-version"), FIREWIRE_REQUEST_HANDLED);
  EXPECT_FALSE(DiagGetConsoleOutput());

  // Switched on again so that the check at the end tests -catalog and not what -version left
  // behind.
  DiagSetConsoleOutput(TRUE);
  EXPECT_EQ(Parse(u"-catalog"), FIREWIRE_REQUEST_HANDLED);
  ASSERT_GE(Fw.Lines.size(), 2u);
  EXPECT_EQ(Fw.Lines[0], u"printing catalog to console\r\n");
  EXPECT_EQ(Fw.Lines.back(), u"</DIAGNOSTIC>\r\n");
  // This holds for a catalog printed on the console. One that goes to a file, as with
  // -catalog=\cat.xml, leaves the console on.
  EXPECT_FALSE(DiagGetConsoleOutput());
}

TEST_F(CommandLine, DebugOptionTakesEffectFromItsPlace) {
  // Raised first: the test name's trace line is printed.
  TestFirmware::SetDebugLevel(u"off");
  // The level changes as soon as the parser meets -debug, before it reaches -test. Without a value
  // the option selects DIAG_DEBUG_ALL.
  EXPECT_EQ(Parse(u"-debug -test=ListDevices"), EFI_SUCCESS);
  EXPECT_EQ(Fw.Lines, std::vector<std::u16string>{u"TestName: -subtest=listdevices\r\n"});
  EXPECT_EQ(DiagGetDebugLevel(), DIAG_DEBUG_ALL);

  // Raised after the test option: nothing was traced at that point.
  TestFirmware::SetDebugLevel(u"off");
  // The same two options in the other order: the trace line is due while the level is still off,
  // and it is not made up for once the level rises.
  EXPECT_EQ(Parse(u"-test=ListDevices -debug"), EFI_SUCCESS);
  EXPECT_TRUE(Fw.Lines.empty()) << Fw.Output();
  EXPECT_EQ(DiagGetDebugLevel(), DIAG_DEBUG_ALL);

  // Alone it is no request, but the level has been set.
  TestFirmware::SetDebugLevel(u"off");
  // The parse fails because no test or other request was given, yet the new level is not rolled
  // back. The value is accepted in upper case.
  EXPECT_EQ(Parse(u"-dbg=LOG"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(DiagGetDebugLevel(), DIAG_DEBUG_LOG);
}

// FailAllocation takes the number of the allocation to fail, counted from zero: 0 hits the working
// copy, 1 the device path. ParseCommandLine is called directly so that the failure is armed after
// the release and the clear that Parse would do. TearDown then checks that a failed parse leaves
// no block behind either.
TEST_F(CommandLine, OutOfMemory) {
  // The working copy of the command line: nothing is printed.
  Fw.Clear();
  FreeTestConfig(&Config);
  Fw.FailAllocation(0);
  EXPECT_EQ(ParseCommandLine(&Config, u"-test=ListDevices"), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(Fw.Lines.empty()) << Fw.Output();

  // The device path copy.
  Fw.Clear();
  FreeTestConfig(&Config);
  Fw.FailAllocation(1);
  EXPECT_EQ(ParseCommandLine(&Config, u"-test=ListDevices -DevicePath=Pci(0x1,0x0)"), EFI_OUT_OF_RESOURCES);
  // Looks at the last line only, since the trace of the test name comes before it.
  EXPECT_EQ(Fw.Lines.back(), u"Failed Allocating Buffer for Device Path: Pci(0x1,0x0)\r\n");
  // The pointer must be null after the failure, as FreeTestConfig is still called on this
  // configuration.
  EXPECT_EQ(Config.DevicePath, nullptr);
}

TEST_F(CommandLine, FreeTestConfigReleasesEverything) {
  ASSERT_EQ(Parse(u"-test=DetectAll -DevicePath=Pci(0x1,0x0) -PortsInUse=2"), EFI_SUCCESS);
  EXPECT_EQ(Fw.LiveBlocks(), 2u);  // the working copy and the device path
  // Counts -DevicePath and -PortsInUse. The test option is not recorded in the list; it ends up in
  // TestName and SubTest.
  EXPECT_EQ(DiagOptionCount(), 2u);
  FreeTestConfig(&Config);
  EXPECT_EQ(Fw.LiveBlocks(), 0u);
  EXPECT_EQ(DiagOptionCount(), 0u);
  const FIREWIRE_TEST_CONFIG Zero = {};
  // Release leaves zeros, not the parser's defaults: HcSelBitmap becomes 0, not 0x3FF.
  ExpectConfig(Config, Zero);

  // Without a configuration only the option list and the working copy go.
  ASSERT_EQ(Parse(u"-Retries=1"), EFI_SUCCESS);
  // With no configuration to look into, a device path could not be reached from here. The line
  // parsed above has none, which is why the block count can drop to zero.
  FreeTestConfig(nullptr);
  EXPECT_EQ(DiagOptionCount(), 0u);
  EXPECT_EQ(Fw.LiveBlocks(), 0u);

  // A parse started before the last one was released releases it first.
  ASSERT_EQ(Parse(u"-Retries=1"), EFI_SUCCESS);
  // Passed in without being set up, so the parser has to fill it before the FreeTestConfig below
  // reads it.
  FIREWIRE_TEST_CONFIG Other;
  ASSERT_EQ(ParseCommandLine(&Other, u"-Retries=2"), EFI_SUCCESS);
  // One option and one block, not two of each: the second parse dropped the first one's list and
  // working copy before making its own. Config holds no device path, so nothing of the first parse
  // is left over.
  EXPECT_EQ(DiagOptionCount(), 1u);
  EXPECT_EQ(Fw.LiveBlocks(), 1u);
  FreeTestConfig(&Other);
}

// The trace tells the reader of a debug log what a run goes by: the options as the parser
// took them, the defaults of those not given, the sub-test by name. One line per field.
TEST_F(CommandLine, TraceShowsTheConfigurationARunGoesBy) {
  struct Case {
    const char16_t *Line;
    // Compared as whole lines but in no particular order, and lines not listed here are not
    // checked.
    std::vector<std::u16string> Shows;  // among the trace's lines
  };
  const Case Cases[] = {
      {u"-test=PortCountTest -Retries=2 -TimeoutBeforeRetry=5 -MinimumPortsToPass=3",
       {u"SubTest: FIREWIRE_SUBTEST_PORT_COUNT\r\n", u"Retries: 2\r\n", u"DelayBeforeRetry: 5\r\n",
        u"ExpectedPortsPresent: 3\r\n"}},
      // Every adapter, no device path, no number of ports in use: the defaults.
      {u"-test=DetectAll",
       {u"SubTest: FIREWIRE_SUBTEST_DETECT_ALL\r\n", u"HcSelBitmap: 0x000003FF\r\n",
        u"DevicePath: <null string>\r\n", u"ExpectedPortsInUse: 4294967295\r\n", u"Retries: 0\r\n"}},
      // -Index picks one adapter; zero ports in use is a number given, not the default.
      {u"-test=DetectAll -Index=2 -PortsInUse=0", {u"HcSelBitmap: 0x00000004\r\n", u"ExpectedPortsInUse: 0\r\n"}},
      {u"-test=HostAdapterTest -DevicePath=PciRoot(0x0)/Pci(0x1,0x0)",
       {u"SubTest: FIREWIRE_SUBTEST_HOST_ADAPTER\r\n", u"DevicePath: PciRoot(0x0)/Pci(0x1,0x0)\r\n"}},
      {u"-test=InteractivePortTest -ExecutionMode=Field -PortCount=4",
       {u"SubTest: FIREWIRE_SUBTEST_INTERACTIVE_PORT_TEST\r\n", u"ExecutionMode[]: Field\r\n", u"PortCount: 4\r\n"}},
      {u"-test=DetectDeviceTest", {u"SubTest: FIREWIRE_SUBTEST_DETECT_DEVICE\r\n", u"ExecutionMode[]: \r\n"}},
      // ListDevices has no name of its own in the trace: it shows as its number.
      {u"-test=ListDevices", {u"SubTest: 1 (Unknown)\r\n"}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(Utf8(C.Line));
    ASSERT_EQ(Parse(C.Line), EFI_SUCCESS) << Fw.Output();
    // Drops the parser's own output, so that the count below covers the trace alone.
    Fw.Clear();
    TraceTestConfig(&Config);
    // Ten lines, one for each field that ExpectConfig compares. A field added to the trace changes
    // this number.
    EXPECT_EQ(Fw.Lines.size(), 10u) << Fw.Output();
    for (const std::u16string &Line : C.Shows)
      EXPECT_NE(std::find(Fw.Lines.begin(), Fw.Lines.end(), Line), Fw.Lines.end()) << Utf8(Line) << Fw.Output();
  }

  // A sub-test the module does not know is named by its number.
  FIREWIRE_TEST_CONFIG Unknown = Parsed([](auto &C) { C.SubTest = (FIREWIRE_SUBTEST)7; });
  Fw.Clear();
  TraceTestConfig(&Unknown);
  ASSERT_FALSE(Fw.Lines.empty());
  EXPECT_EQ(Fw.Lines[0], u"SubTest: 7 (Unknown)\r\n");

  // At debug level off the trace is not written; without a configuration there is nothing to trace.
  ASSERT_EQ(Parse(u"-test=DetectAll -debug=off"), EFI_SUCCESS);
  Fw.Clear();
  // The parse succeeded and Config is filled, so the silence comes from the debug level alone.
  TraceTestConfig(&Config);
  EXPECT_TRUE(Fw.Lines.empty()) << Fw.Output();
  // Raised again first, so that the missing output of the next call is due to the null
  // configuration and not to the level.
  TestFirmware::SetDebugLevel(u"all");
  TraceTestConfig(nullptr);
  EXPECT_TRUE(Fw.Lines.empty()) << Fw.Output();
}

TEST_F(CommandLine, UsageBannerAndUsage) {
  PrintUsageBanner();
  EXPECT_EQ(Fw.Lines, kBanner);

  Fw.Clear();
  // A null name and an empty one both select the general usage, here without the banner, which
  // PrintUsageBanner prints separately.
  PrintUsage(nullptr);
  ASSERT_FALSE(Fw.Lines.empty());
  EXPECT_EQ(Fw.Lines[0], kUsageLine);

  Fw.Clear();
  PrintUsage(u"");
  ASSERT_FALSE(Fw.Lines.empty());
  EXPECT_EQ(Fw.Lines[0], kUsageLine);

  Fw.Clear();
  // The name is found in lower case but printed in its own spelling, DetectAll. Heading and
  // description arrive as one entry, which the exact comparison below relies on.
  PrintUsage(u"detectall");
  ASSERT_EQ(Fw.Lines.size(), 2u + 5u);
  EXPECT_EQ(Fw.Lines[0], u"Pallistor's DetectAll test:\r\n  Detects which ports have a connection on them.\r\n");
}

}  // namespace

namespace {

// Without a manager the lines reach the consoles: which output function printed a line
// decides where it goes and in which colour.
TEST(CommandLineWithoutManager, LinesGoWhereTheirOutputFunctionSends) {
  // The argument false gives a firmware without a manager, so the checks read the console devices,
  // where each string comes with its attribute, and not Fw.Lines.
  TestFirmware Fw(false);
  FIREWIRE_TEST_CONFIG Config;

  EXPECT_EQ(ParseCommandLine(&Config, u"-test=ListDevices -foo"), EFI_INVALID_PARAMETER);
  // One parse feeds both devices: the refused option goes to the error console, while the trace of
  // the test name stays on the normal one.
  auto Errors = Fw.Fw.StdErr().Strings();
  ASSERT_EQ(Errors.size(), 1u);
  EXPECT_EQ(Errors[0].Text, u"Unsupported Command Line Option: -foo\r\n");
  EXPECT_EQ(Errors[0].Attribute, (UINTN)DIAG_ATTR_ERROR);
  auto Console = Fw.Fw.ConOut().Strings();
  ASSERT_EQ(Console.size(), 1u);
  EXPECT_EQ(Console[0].Text, u"TestName: -subtest=listdevices\r\n");
  EXPECT_EQ(Console[0].Attribute, (UINTN)DIAG_ATTR_TRACE);
  FreeTestConfig(&Config);

  Fw.Clear();
  EXPECT_EQ(ParseCommandLine(&Config, u""), EFI_INVALID_PARAMETER);
  // Compares the joined text, so it does not matter how the banner was split into output calls.
  // Although the parse fails, nothing goes to the error console.
  EXPECT_EQ(Utf8(Fw.Fw.ConOut().Text()), Utf8(kBanner[0] + kBanner[1] + kBanner[2]));
  EXPECT_TRUE(Fw.Fw.StdErr().Strings().empty());
  FreeTestConfig(&Config);

  // The usage text is white; the banner keeps the console's attribute.
  Fw.Clear();
  EXPECT_EQ(ParseCommandLine(&Config, u"-?"), FIREWIRE_REQUEST_HANDLED);
  FreeTestConfig(&Config);
  auto Help = Fw.Fw.ConOut().Strings();
  ASSERT_GT(Help.size(), 4u);
  EXPECT_EQ(Help[0].Text, kBanner[0]);
  EXPECT_NE(Help[0].Attribute, (UINTN)DIAG_ATTR_WHITE);
  EXPECT_EQ(Help[3].Text, kUsageLine);
  // Starts at 3 because entries 0 to 2 are the banner, which is not printed in white.
  for (size_t Index = 3; Index < Help.size(); Index++) EXPECT_EQ(Help[Index].Attribute, (UINTN)DIAG_ATTR_WHITE);
  // The help request switched the console off; it must be on for the version line that is checked
  // next.
  DiagSetConsoleOutput(TRUE);

  // After the version line the console stays silent.
  Fw.Clear();
  EXPECT_EQ(ParseCommandLine(&Config, u"-version"), FIREWIRE_REQUEST_HANDLED);
  FreeTestConfig(&Config);
  EXPECT_EQ(ParseCommandLine(&Config, u""), EFI_INVALID_PARAMETER);
  FreeTestConfig(&Config);
  auto Strings = Fw.Fw.ConOut().Strings();
  // Two parses but a single string: the empty command line would print the banner, and the console
  // switched off by -version swallows it.
  ASSERT_EQ(Strings.size(), 1u);
  // No version text follows because this test does not use the fixture that sets one.
  EXPECT_EQ(Strings[0].Text, u"Pallistor Version \r\n");
}

}  // namespace
