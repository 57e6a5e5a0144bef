// An operator at the firmware's keyboard: keys typed into the serial console (the firmware's
// console input) answer the prompts that no script answers, on our QEMU with the OHCI
// controller of machines/cable-changes.json and its operator device, which pulls the
// device at prompt 1010 and plugs a 2-port device at prompt 1011. Each key is typed once
// the manager has shown what it awaits, which it does after the operator has acted, so the
// key comes after the plug.
#include "tests/qemu/Harness.h"

namespace qemu_harness {
namespace {

const std::string kAwaited = "Press Enter when done, or Esc to cancel";
const std::string kOtherKey = "Only Enter (done) or Esc (cancel) answers this prompt";

std::string CableChanges() { return std::string(PALLISTOR_SOURCE_DIR) + "/tests/qemu/machines/cable-changes.json"; }

// The options of tools/qemu-run.sh that type each key once the line before it has shown
// its text.
std::string Typing(const std::vector<std::pair<std::string, std::string>> &Keys) {
  std::string Options;
  for (const auto &[Text, Key] : Keys) Options += " --type '" + Text + "' '" + Key + "'";
  return Options;
}

// The first run: an ignored key, then Enter at both prompts; the second: Esc at its first.
const std::vector<std::pair<std::string, std::string>> kKeys = {
    {kAwaited, "x"}, {kOtherKey, "\\r"}, {kAwaited, "\\r"}, {kAwaited, "\\033"}};

const std::vector<std::string> kPassedRun = {
    "Prompt 1010: Port test, step 1 of 2: disconnect all FireWire devices and cables from the ports of the "
    "FireWire host adapter under test, then press Enter.",
    kAwaited,
    kOtherKey,
    "Answer: Success",
    "Progress: 50%, 30 s remaining",
    "Prompt 1011: Port test, step 2 of 2: connect a FireWire device to one free port of the FireWire host "
    "adapter under test, then press Enter.",
    kAwaited,
    "Answer: Success",
    "Progress: 99%, 1 s remaining",
    "Result: PASSED (1), ErrorCode 0x00000000, Status Success",
};

}  // namespace

class AtTheKeyboard : public FirmwareBoot {};

// Manager.efi with a script that answers no prompt: the keys decide both runs.
TEST_P(AtTheKeyboard, ManagerPrompts) {
  BootRun Run = Boot("keyboard",
                     "run -test=InteractivePortTest\n"
                     "run -test=InteractivePortTest\n",
                     "manager", "plain", OhciMachine(CableChanges()) + Typing(kKeys));
  ExpectCleanEnd(Run, 2);  // the second run cancelled
  EXPECT_EQ(Run.Results, (std::vector<std::string>{"Load: Status Success",
                                                   "Result: PASSED (1), ErrorCode 0x00000000, Status Success",
                                                   "Result: CANCELLED (2), ErrorCode 0x80000001, Status Success"}))
      << Run.Console;
  const Step *Passed = Run.Find("run -test=InteractivePortTest", 0);
  ASSERT_NE(Passed, nullptr);
  std::vector<std::string> Lines(Passed->Lines.begin() + 4, Passed->Lines.end());  // after the load's lines
  EXPECT_EQ(Lines, kPassedRun) << Run.Console;
  const Step *Cancelled = Run.Find("run -test=InteractivePortTest", 1);
  ASSERT_NE(Cancelled, nullptr);
  ASSERT_EQ(Cancelled->Lines.size(), 4u) << Run.Console;
  EXPECT_EQ(Cancelled->Lines[1], kAwaited);
  EXPECT_EQ(Cancelled->Lines[2], "Answer: Aborted");
  for (const std::string &Line : Run.DeviceLog) EXPECT_EQ(Line.find("violation"), std::string::npos) << Line;
  // pallistor-sim's scripted keyboard with the same keys shows the same lines.
  int SimExit = -1;
  const std::vector<std::string> Sim = SimLines(CableChanges(), {"-test=InteractivePortTest", "-test=InteractivePortTest"},
                                                &SimExit, "--keys x,enter,enter,esc");
  EXPECT_EQ(SimExit, 2);
  const std::vector<std::string> Firmware = FirmwareLines(Run);
  EXPECT_EQ(Sim, Firmware) << Difference(Sim, Firmware);
}

// The same keys at DiagRun in the firmware's Shell (X64), through the resident manager.
TEST_P(AtTheKeyboard, ShellPrompts) {
  if (std::string(GetParam().Dir) != "x64") GTEST_SKIP() << "the X64 firmware carries the Shell";
  BootRun Run = Boot("keyboard-shell",
                     "fs0:\n"
                     "load \\EFI\\Tools\\ResidentManager.efi\n"
                     "load \\EFI\\Tools\\Pallistor.efi\n"
                     "DiagRun -test=InteractivePortTest\n"
                     "DiagRun -test=InteractivePortTest\n"
                     "reset -s\n",
                     "shell", "plain", OhciMachine(CableChanges()) + Typing(kKeys));
  EXPECT_EQ(Run.Exit, 0) << Run.Console;
  std::vector<std::string> Console = SplitLines(Run.Console);
  auto Echo = std::find(Console.begin(), Console.end(), "> run -test=InteractivePortTest");
  ASSERT_NE(Echo, Console.end()) << Run.Console;
  ASSERT_GE(Console.end() - Echo, (long)kPassedRun.size() + 1) << Run.Console;
  EXPECT_EQ(std::vector<std::string>(Echo + 1, Echo + 1 + kPassedRun.size()), kPassedRun) << Run.Console;
  auto Second = std::find(Echo + 1, Console.end(), "> run -test=InteractivePortTest");
  ASSERT_NE(Second, Console.end()) << Run.Console;
  auto Result = std::find_if(Second, Console.end(), [](const std::string &L) { return L.rfind("Result: ", 0) == 0; });
  ASSERT_NE(Result, Console.end()) << Run.Console;
  EXPECT_EQ(*Result, "Result: CANCELLED (2), ErrorCode 0x80000001, Status Success");
  EXPECT_EQ(*(Result - 1), "Answer: Aborted");
}

INSTANTIATE_TEST_SUITE_P(Boots, AtTheKeyboard, ::testing::Values(Arch{"Ia32", "ia32"}, Arch{"X64", "x64"}),
                         [](const ::testing::TestParamInfo<Arch> &Info) { return std::string(Info.param.Name); });

}  // namespace qemu_harness
