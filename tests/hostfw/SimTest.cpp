// pallistor-sim as a user runs it: summary lines, JSON, exit statuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "platform/host/Command.h"
#include "platform/host/TempDir.h"

#if defined(HOSTFW_SIM)
namespace {

using SimRun = host::CommandRun;

SimRun Sim(const std::string &Args) {
  host::TempDir Volume("sim-volume-");
  const std::string Command = std::string(HOSTFW_SIM) + " --volume " + Volume.Path().string() + " " + Args + " 2>/dev/null";
  return host::RunCommand(Command);
}

TEST(Sim, SummaryLinesAndExitStatuses) {
  const struct {
    const char *Args;
    int Exit;
    const char *Expect;
  } Cases[] = {
      {"--machine empty -- -test=ListDevices", 0, "Result: PASSED (1), ErrorCode 0x00000000, Status Success\n"},
      {"--machine empty -- -help", 0, "Result: SKIPPED (4), ErrorCode 0x00000000, Status Success\n"},
      {"--machine empty --", 8, "Result: SOFTWARE ERROR (8), ErrorCode 0x80000002, Status Invalid Parameter\n"},
      {"--machine empty --runtime -- -test=InteractivePortTest", 0, "Seconds: 60\n"},
      // Longer than the firmware's 5-minute boot watchdog.
      {"--machine empty -- -test=HostAdapterTest -Retries=1 -TimeoutBeforeRetry=330", 3,
       "Firewire Host Adapter Not Found.\nResult: FAILED (3), ErrorCode 0x80080004, Status Success\n"},
      // Several calls: the worst verdict, wherever it comes (software error above failed).
      {"--machine empty --run -test=ListDevices -- -test=HostAdapterTest", 3,
       "Result: FAILED (3), ErrorCode 0x80080004, Status Success\nFirewire Host Adapters List:\n"},
      {"--machine empty --run -test=HostAdapterTest --run -test=ListDevices -- -test=NoSuchTest", 8,
       "Result: PASSED (1), ErrorCode 0x00000000, Status Success\n"},
      {"--machine empty --run -test=NoSuchTest --run -test=HostAdapterTest -- -test=ListDevices", 8,
       "Result: FAILED (3), ErrorCode 0x80080004, Status Success\n"},
      {"--machine empty --no-manager -- -test=ListDevices", 70, "Failed Loading EFI_UEFI_QVR_MANAGER_PROTOCOL\n"},
      {"--bogus", 64, ""},
      {"--answer maybe", 64, ""},
      {"--machine no-such-machine -- -test=ListDevices", 64, ""},
  };
  for (const auto &C : Cases) {
    SimRun R = Sim(C.Args);
    EXPECT_EQ(R.Exit, C.Exit) << C.Args << "\n" << R.Out;
    EXPECT_NE(R.Out.find(C.Expect), std::string::npos) << C.Args << "\n" << R.Out;
  }
}

TEST(Sim, StartUpLinesAndOneJsonObjectPerCall) {
  SimRun R = Sim("--machine empty -- -test=ListDevices");
  EXPECT_EQ(R.Out.rfind(std::string(59, '=') + "\nStarting Pallistor.qvr version 1.02 built ", 0), 0u) << R.Out;
  EXPECT_NE(R.Out.find("\nPallistor QVR Initialization Complete\n"), std::string::npos);

  R = Sim("--machine empty --json --run -test=ListDevices -- -help");
  EXPECT_EQ(R.Exit, 0);
  ASSERT_EQ(std::count(R.Out.begin(), R.Out.end(), '\n'), 2) << R.Out;
  EXPECT_EQ(R.Out.rfind("{\"call\":\"RunTest\",\"options\":\"-help\"", 0), 0u) << R.Out;
  EXPECT_NE(R.Out.find("\"resultName\":\"PASSED\""), std::string::npos);
}

// --args: one text as make run's ARGS gives it. Its options are split at blanks up to a
// lone "--"; the command line after it reaches the module as written, blanks and all.
TEST(Sim, ArgsTextGivesTheCommandLineAsWritten) {
  const struct {
    const char *Args;
    const char *Options;  // the call's "options" in its JSON object
  } Cases[] = {
      {"--json --args '--machine empty --   -test=ListDevices  -x=(a;b) '", "-test=ListDevices  -x=(a;b) "},
      {"--json --args '-test=ListDevices -DevicePath=PciRoot(0x0)/Pci(0x1E,0x0)'",
       "-test=ListDevices -DevicePath=PciRoot(0x0)/Pci(0x1E,0x0)"},
      {"--json --args '--machine empty --run -help'", "-help"},
  };
  for (const auto &C : Cases) {
    SimRun R = Sim(C.Args);
    EXPECT_NE(R.Out.find(std::string("\"options\":\"") + C.Options + "\","), std::string::npos) << C.Args << "\n"
                                                                                             << R.Out;
  }
  EXPECT_EQ(Sim("--args -test=ListDevices --json").Exit, 64) << "--args comes last";
  EXPECT_EQ(Sim("--args '--args -x'").Exit, 64);
}

}  // namespace
#endif
