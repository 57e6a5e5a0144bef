// The real images on real firmware against pallistor-sim: OVMF under our QEMU, whose OHCI
// controllers are the host platform's models (tools/qemu-ohci), runs the same command
// lines on the same machine description as pallistor-sim does in the emulated firmware,
// and every line the manager showed (texts, prompts, answers, progress, result kind and
// error code) must be the same, in the same order. The build date is the only text set
// aside. Each description is one boot per architecture.
#include "tests/qemu/Harness.h"

namespace qemu_harness {
namespace {

// Every test of the module, in an order that shows the devices before the operator
// removes them (DetectAll and DetectDeviceTest ask for that at their prompt 40).
const std::vector<std::string> kSixTests = {
    "-test=ListDevices",  "-test=HostAdapterTest",  "-test=PortCountTest",
    "-test=DetectAll",    "-test=DetectDeviceTest", "-test=InteractivePortTest",
};

// A description file of this folder's machines/.
std::string Description(const std::string &Name) {
  return std::string(PALLISTOR_SOURCE_DIR) + "/tests/qemu/machines/" + Name + ".json";
}

}  // namespace

class SameAsSim : public FirmwareBoot {
 protected:
  void Compare(const std::string &Name, const std::string &Machine, const std::vector<std::string> &Runs) {
    // pallistor-sim answers the prompts with Enter unless keys are scripted; so does the
    // manager with its keyboard off.
    std::string Script = "keyboard off\n";
    for (const std::string &R : Runs) Script += "run " + R + "\n";
    BootRun Run = Boot("same-as-sim-" + Name, Script, "manager", "plain", OhciMachine(Machine));
    int SimExit = -1;
    const std::vector<std::string> Sim = SimLines(Machine, Runs, &SimExit);
    ASSERT_NE(SimExit, -1);
    // Both runners end with the same exit status: the same verdict of the same calls.
    ExpectCleanEnd(Run, SimExit);
    const std::vector<std::string> Firmware = FirmwareLines(Run);
    EXPECT_EQ(Sim, Firmware) << Difference(Sim, Firmware);
    // The result lines, one per run, are among them.
    ASSERT_EQ(Run.Results.size(), Runs.size() + 1) << "the load's line and one per run";
    for (const std::string &Line : Run.DeviceLog) EXPECT_EQ(Line.find("violation"), std::string::npos) << Line;
  }
};

TEST_P(SameAsSim, OneAdapter) { Compare("one-adapter", "one-adapter", kSixTests); }
TEST_P(SameAsSim, TwoAdapters) { Compare("two-adapters", "two-adapters", kSixTests); }
TEST_P(SameAsSim, SoftResetNeverClears) {
  Compare("soft-reset", Description("soft-reset-never-clears"), kSixTests);
}
TEST_P(SameAsSim, PhyNeverAnswers) {
  Compare("phy-silent", Description("phy-never-answers"), kSixTests);
}
TEST_P(SameAsSim, BadThenGoodSelfIds) {
  Compare("self-ids", Description("bad-then-good-self-ids"), kSixTests);
}
TEST_P(SameAsSim, SixteenPorts) { Compare("sixteen", Description("sixteen-ports"), kSixTests); }
// The operator's cable changes at the prompts of InteractivePortTest, and a fixed answer.
TEST_P(SameAsSim, CableChanges) {
  Compare("cables", Description("cable-changes"),
          {"-test=InteractivePortTest", "-test=DetectAll", "-test=InteractivePortTest", "-test=InteractivePortTest"});
}

// After an unload that follows a full start (DMA buffers given, a bus reset, Self-IDs
// received), the controller is in its reset state, and a bus reset the operator causes
// later makes it reach memory no more: any DMA after the soft reset would be a violation
// in the device log.
TEST_P(SameAsSim, StoppedAfterUnload) {
  BootRun Run = Boot("stopped-after-unload",
                     "keyboard off\n"
                     "run -test=DetectDeviceTest\n"
                     "unload\n"
                     "mark 1\n"
                     "plug 0 2\n"
                     "wait 1\n"
                     "mark 2\n",
                     "manager", "plain", OhciMachine("one-adapter"));
  ExpectCleanEnd(Run, 0);
  EXPECT_EQ(Run.Results, (std::vector<std::string>{"Load: Status Success",
                                                   "Result: PASSED (1), ErrorCode 0x00000000, Status Success",
                                                   "Unload: Status Success"}));
  auto Mark = [&](const std::string &Text) {
    return std::find_if(Run.DeviceLog.begin(), Run.DeviceLog.end(),
                        [&](const std::string &L) { return L.find(Text) != std::string::npos; });
  };
  const auto First = Mark("mark 1:"), Second = Mark("mark 2:");
  ASSERT_NE(First, Run.DeviceLog.end()) << Run.Console;
  ASSERT_NE(Second, Run.DeviceLog.end()) << Run.Console;
  EXPECT_NE(First->find("adapter 0 stopped"), std::string::npos) << *First;
  EXPECT_NE(Second->find("adapter 0 stopped"), std::string::npos) << *Second;
  // The start did reach memory (Self-IDs, context programs), through the firmware's PCI set-up.
  EXPECT_TRUE(std::any_of(Run.DeviceLog.begin(), First,
                          [](const std::string &L) { return L.find("dma: ") != std::string::npos; }));
  EXPECT_NE(Mark("operator: attach at adapter 0 port 2"), Run.DeviceLog.end());
  for (auto It = First; It != Run.DeviceLog.end(); ++It) EXPECT_EQ(It->find("dma: "), std::string::npos) << *It;
  for (const std::string &Line : Run.DeviceLog) EXPECT_EQ(Line.find("violation"), std::string::npos) << Line;
}

INSTANTIATE_TEST_SUITE_P(Boots, SameAsSim, ::testing::Values(Arch{"Ia32", "ia32"}, Arch{"X64", "x64"}),
                         [](const ::testing::TestParamInfo<Arch> &Info) { return std::string(Info.param.Name); });

}  // namespace qemu_harness
