// The module loader and the harness, with a tiny image of our own and with the module.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/host/Harness.h"
#include "platform/host/Text.h"

namespace {

host::HarnessOptions TestModule() {
  host::HarnessOptions O;
  O.ModulePath = HOSTFW_TEST_MODULE;
  return O;
}

class LoaderTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(H.Fw().Violations().Empty()) << H.Fw().Violations().Joined(); }
  host::Harness H{TestModule()};
};

TEST_F(LoaderTest, EveryLoadStartsFromTheImagesInitialState) {
  const auto Before = H.PoolSnapshot();
  std::filesystem::path FirstCopy;
  for (int Load = 0; Load < 2; ++Load) {
    ASSERT_EQ(H.Load(), EFI_SUCCESS) << H.LoadError();
    if (Load == 0) FirstCopy = H.Module()->Loader().CopyPath();
    EXPECT_NE(H.Module()->Loader().CopyPath(), std::filesystem::path(HOSTFW_TEST_MODULE));
    H.RunTest(u"runs");
    H.RunTest(u"runs");
    ASSERT_EQ(H.Unload(), EFI_SUCCESS);
    EXPECT_FALSE(H.Resident());
    EXPECT_TRUE(H.PoolChangesSince(Before).empty());
  }
  // Both loads counted from zero: the second copy had fresh globals.
  EXPECT_EQ(H.Mgr()->Lines(), (std::vector<std::string>{"load 1", "runs 1", "runs 2", "load 1", "runs 1", "runs 2"}));
  EXPECT_FALSE(std::filesystem::exists(FirstCopy));  // the copy goes with its unload
}

TEST_F(LoaderTest, TheFourFunctionsAsTheManagerCallsThem) {
  ASSERT_EQ(H.Load(), EFI_SUCCESS) << H.LoadError();
  UINT32 Seconds = 0, Major = 0, Minor = 0;
  EXPECT_EQ(H.GetTestRunTime(u"-test=x", &Seconds), EFI_SUCCESS);
  EXPECT_EQ(Seconds, 7u);
  std::u16string Name, Note;
  EXPECT_EQ(H.GetName(&Name, 10), EFI_SUCCESS);
  EXPECT_EQ(Name, u"Test");  // cut to the 10-byte buffer
  EXPECT_EQ(H.GetVersion(&Major, &Minor, &Note), EFI_SUCCESS);
  EXPECT_EQ(Major * 10 + Minor, 34u);
  EXPECT_EQ(Note, u"n");  // and freed by the harness, as the manager frees it
  auto R = H.RunTest(u"stall");
  EXPECT_EQ(R.Result, 1u);
  EXPECT_EQ(R.Microseconds, 1500u);
  const auto Before = H.PoolSnapshot();
  H.RunTest(u"leak");
  EXPECT_EQ(H.PoolChangesSince(Before).size(), 1u);
  ASSERT_EQ(H.Unload(), EFI_SUCCESS);
  EXPECT_EQ(H.RunTest(u"runs").Status, EFI_NOT_STARTED);
  // The block kept by the run: once for the run, once for the whole load.
  auto V = H.Fw().Violations().All();
  H.Fw().Violations().Clear();
  ASSERT_EQ(V.size(), 2u);
  EXPECT_EQ(V[0].rfind("RunTest(leak) changed the pool: new block", 0), 0u) << V[0];
  EXPECT_EQ(V[1].rfind("the load and unload changed the pool", 0), 0u) << V[1];
}

TEST_F(LoaderTest, PromptsFollowTheScriptAndTheHook) {
  ASSERT_EQ(H.Load(), EFI_SUCCESS);
  auto *M = H.Mgr();
  M->PushAnswer(EFI_SUCCESS);
  M->PushAnswer(EFI_ABORTED);
  EXPECT_EQ(H.RunTest(u"prompt").Result, 2u);
  EXPECT_EQ(H.RunTest(u"prompt").Result, 1u);  // script used up: enter
  std::vector<std::pair<uint32_t, UINT32>> Seen;
  M->SetPromptHook([&](uint32_t Index, UINT32 Number) -> std::optional<EFI_STATUS> {
    Seen.emplace_back(Index, Number);
    if (Number == 34) return EFI_DEVICE_ERROR;
    return std::nullopt;
  });
  auto R = H.RunTest(u"prompt");
  EXPECT_EQ(R.Result, 3u);
  EXPECT_EQ(R.ErrorCode, 0x80000007u);
  EXPECT_EQ(Seen, (std::vector<std::pair<uint32_t, UINT32>>{{5, 19}, {6, 34}}));
  auto Prompts = M->Of(host::Manager::Event::Prompt);
  ASSERT_EQ(Prompts.size(), 6u);
  EXPECT_EQ(Prompts[1].Answer, EFI_ABORTED);
  EXPECT_EQ(host::Utf8(Prompts[0].MessageFile), "\\EFI\\Tools\\pallistor.msg.xml");
  auto Progress = M->Of(host::Manager::Event::Progress);
  ASSERT_EQ(Progress.size(), 3u);
  EXPECT_EQ(Progress[0].Percent, 2u);
  EXPECT_FALSE(Progress[0].ChoicePointer);
  // Slots 1 and 3 are not for the module.
  EXPECT_EQ(M->Protocol()->Slot3(), EFI_UNSUPPORTED);
  EXPECT_EQ(H.Fw().Violations().All().size(), 1u);
  H.Fw().Violations().Clear();
}

TEST(LoaderFailures, AFailedStartDropsTheImage) {
  auto O = TestModule();
  O.Manager = false;
  host::Harness H(O);
  EXPECT_EQ(H.Load(), EFI_NOT_FOUND);
  EXPECT_FALSE(H.Resident());
  EXPECT_EQ(H.ConOutText(), "no manager\r\n");
  EXPECT_TRUE(H.Fw().Handles().HandlesWith(EFI_LOADED_IMAGE_PROTOCOL_GUID).empty());

  O.ModulePath = "/nonexistent/Pallistor.so";
  host::Harness Missing(O);
  EXPECT_EQ(Missing.Load(), EFI_LOAD_ERROR);
  EXPECT_NE(Missing.LoadError().find("/nonexistent/Pallistor.so"), std::string::npos);
}

TEST(LoaderFailures, TwoHarnessesKeepTheirOwnFirmware) {
  host::Harness First(TestModule());
  host::Harness Second(TestModule());  // the newer one
  ASSERT_EQ(First.Load(), EFI_SUCCESS);
  ASSERT_EQ(Second.Load(), EFI_SUCCESS);
  First.RunTest(u"runs");
  First.SetCheckPoolBalance(false);
  First.RunTest(u"leak");
  EXPECT_EQ(First.Mgr()->Lines(), (std::vector<std::string>{"load 1", "runs 1"}));
  EXPECT_EQ(Second.Mgr()->Lines(), (std::vector<std::string>{"load 1"}));
  EXPECT_EQ(Second.PoolChangesSince({}).size(), 1u);  // only its own interface record
  EXPECT_EQ(First.Unload(), EFI_SUCCESS);
  EXPECT_EQ(Second.Unload(), EFI_SUCCESS);
  EXPECT_TRUE(First.Fw().Violations().Empty()) << First.Fw().Violations().Joined();
  EXPECT_TRUE(Second.Fw().Violations().Empty()) << Second.Fw().Violations().Joined();
}

TEST(LoaderFailures, AFailingUnloadKeepsTheModuleResident) {
  host::Harness H(TestModule());
  ASSERT_EQ(H.Load(), EFI_SUCCESS);
  H.Fw().Faults().Fail(host::Service::UninstallMultipleProtocolInterfaces, EFI_ACCESS_DENIED);
  EXPECT_EQ(H.Unload(), EFI_ACCESS_DENIED);
  EXPECT_TRUE(H.Resident());
  EXPECT_NE(H.Diag(), nullptr);
  EXPECT_EQ(H.Unload(), EFI_SUCCESS);
  EXPECT_TRUE(H.Fw().Violations().Empty()) << H.Fw().Violations().Joined();
}

// The module itself, through the same loader.
TEST(ModuleThroughTheLoader, StartsAndUnloadsCleanly) {
  host::HarnessOptions O;
  O.Machine = "empty";
  host::Harness H(O);
  ASSERT_NE(H.Machine(), nullptr) << H.MachineError();
  const auto Before = H.PoolSnapshot();
  ASSERT_EQ(H.Load(), EFI_SUCCESS) << H.LoadError() << H.ConOutText() << H.StdErrText();
  ASSERT_NE(H.Diag(), nullptr);
  std::u16string Name;
  EXPECT_EQ(H.GetName(&Name), EFI_SUCCESS);
  EXPECT_EQ(Name, u"Pallistor");
  ASSERT_EQ(H.Unload(), EFI_SUCCESS);
  EXPECT_TRUE(H.PoolChangesSince(Before).empty());
  EXPECT_TRUE(H.Fw().Violations().Empty()) << H.Fw().Violations().Joined();
  EXPECT_EQ(H.Volume()->OpenHandles(), 0u);
}

// The harness is the boot program: the firmware's watchdog runs between its calls and is
// off while a call runs, so a run far longer than the watchdog still ends with its result.
TEST(ModuleThroughTheLoader, ARunLongerThanTheBootWatchdogEndsWithItsResult) {
  host::HarnessOptions O;
  O.Machine = "empty";
  host::Harness H(O);
  EXPECT_TRUE(H.Fw().WatchdogArmed());
  EXPECT_EQ(H.Fw().WatchdogSeconds(), host::Firmware::kBootWatchdogSeconds);
  ASSERT_EQ(H.Load(), EFI_SUCCESS) << H.LoadError();
  auto R = H.RunTest(u"-test=HostAdapterTest -Retries=1 -TimeoutBeforeRetry=330");
  EXPECT_EQ(R.Result, 3u);
  EXPECT_EQ(R.ErrorCode, 0x80080004u);
  EXPECT_GE(R.Microseconds, 330000000u);
  const auto Lines = H.Mgr()->Lines();  // the three start-up lines, then the run's
  EXPECT_EQ(std::vector<std::string>(Lines.begin() + std::min<size_t>(3, Lines.size()), Lines.end()),
            (std::vector<std::string>{"Firewire Host Adapter Not Found.", "Firewire Host Adapter Not Found."}));
  // Armed again after the call, for the whole period, with the harness's own code.
  EXPECT_TRUE(H.Fw().WatchdogArmed());
  EXPECT_EQ(H.Fw().WatchdogDue(), H.Fw().Clock().Now() + host::Firmware::kBootWatchdogSeconds * 1000000);
  EXPECT_EQ(H.Fw().WatchdogCode(), host::Harness::kWatchdogCode);
  ASSERT_EQ(H.Unload(), EFI_SUCCESS);
  EXPECT_TRUE(H.Fw().Violations().Empty()) << H.Fw().Violations().Joined();
}

TEST(HarnessVolume, TheImageDirectoryExistsAndTheLogIsFoundWhereTheModuleWritesIt) {
  host::TempDir Dir("log-volume-");
  host::HarnessOptions O = TestModule();
  O.VolumeDir = Dir.Path();
  O.ImagePath = u"\\EFI\\Diag\\Pallistor.efi";
  {
    host::Harness H(O);
    EXPECT_TRUE(std::filesystem::is_directory(Dir.Path() / "EFI" / "Diag"));
    EXPECT_EQ(host::Utf8(H.LogPath()), "\\EFI\\Diag\\Debug.log");
    Dir.Write("EFI/Diag/Debug.log", "one\r\n");
    EXPECT_EQ(H.LogFile(), "one\r\n");
  }
  O.Variables = {{u"DEBUGLOGPATH", u"\\logs\\run.log", {}}};
  host::Harness H(O);
  const auto *V = H.Fw().Variables().Find(u"DEBUGLOGPATH", host::kDebugLogPathVendor);
  ASSERT_NE(V, nullptr);
  EXPECT_EQ(V->Data.size(), 28u);  // 13 characters and the terminator
  EXPECT_EQ(host::Utf8(H.LogPath()), "\\logs\\run.log");
  Dir.Write("logs/run.log", "two");
  EXPECT_EQ(H.LogFile(), "two");
  // A log path naming a directory, or nothing (the volume's root), holds no log.
  for (const std::u16string Path : {u"\\logs", u""}) {
    H.SetVariable(u"DEBUGLOGPATH", Path);
    EXPECT_EQ(H.LogFile(), "") << host::Utf8(Path);
  }
}

TEST(ModuleThroughTheLoader, WithoutTheManagerItDoesNotStart) {
  host::HarnessOptions O;
  O.Manager = false;
  host::Harness H(O);
  EXPECT_EQ(H.Load(), EFI_NOT_FOUND);
  EXPECT_EQ(H.ConOutText(), "Failed Loading EFI_UEFI_QVR_MANAGER_PROTOCOL\r\n");
  EXPECT_EQ(H.StdErrText(), "Failed Initializing Environment\r\n");
  EXPECT_EQ(H.LogFile(), "");
  EXPECT_TRUE(H.Fw().Violations().Empty()) << H.Fw().Violations().Joined();
}

}  // namespace
