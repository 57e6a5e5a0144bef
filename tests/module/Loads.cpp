// Whole loads of the module through the host loader, as the firmware and the manager see
// them: the start banner, a session of calls, unload, and a second load after an unload.
#include <gtest/gtest.h>

#include <string>

#include "platform/host/Harness.h"

namespace {

// The first trace line of a run-time query.
const std::string kTraceLine = "QvrGetTestRunTime() called with parm 0, and options -test=ListDevices.\r\n";

host::HarnessOptions OnEmptyMachine() {
  host::HarnessOptions o;
  o.Machine = "empty";
  return o;
}


TEST(Loads, StartBannerIsThreeLogLines) {
  host::Harness h(OnEmptyMachine());
  ASSERT_NE(h.Machine(), nullptr) << h.MachineError();
  ASSERT_EQ(h.Load(), EFI_SUCCESS) << h.LoadError() << h.ConOutText() << h.StdErrText();
  const std::string text = h.ManagerText();
  const std::string prefix = std::string(59, '=') + "\r\nStarting Pallistor.qvr version 1.02 built ";
  const std::string suffix = "\r\nPallistor QVR Initialization Complete\r\n";
  ASSERT_GT(text.size(), prefix.size() + suffix.size());
  EXPECT_EQ(text.substr(0, prefix.size()), prefix);
  EXPECT_EQ(text.substr(text.size() - suffix.size()), suffix);
  // The build's date and time, "Mmm dd yyyy hh:mm:ss", between them.
  EXPECT_EQ(text.size() - prefix.size() - suffix.size(), 20u);
  EXPECT_EQ(h.Mgr()->Of(host::Manager::Event::Output).size(), 3u);
  EXPECT_EQ(h.ConOutText(), "");
  EXPECT_EQ(h.StdErrText(), "");
  EXPECT_EQ(h.LogFile(), "");
  EXPECT_EQ(h.Unload(), EFI_SUCCESS);
  EXPECT_TRUE(h.Fw().Violations().Empty()) << h.Fw().Violations().Joined();
}

TEST(Loads, PoolAfterUnloadIsExactlyAsBeforeTheLoad) {
  host::Harness h(OnEmptyMachine());
  ASSERT_NE(h.Machine(), nullptr) << h.MachineError();
  const auto before = h.PoolSnapshot();
  ASSERT_EQ(h.Load(), EFI_SUCCESS) << h.LoadError();
  std::u16string name, note;
  UINT32 major = 0, minor = 0, seconds = 0;
  EXPECT_EQ(h.GetName(&name), EFI_SUCCESS);
  EXPECT_EQ(h.GetVersion(&major, &minor, &note), EFI_SUCCESS);
  EXPECT_EQ(h.GetTestRunTime(u"-test=InteractivePortTest", &seconds), EFI_SUCCESS);
  EXPECT_EQ(seconds, 60u);
  const auto run = h.RunTest(u"-test=ListDevices -debug");
  EXPECT_EQ(run.Status, EFI_SUCCESS);
  EXPECT_EQ(run.Result, 1u);
  EXPECT_EQ(h.RunTest(u"-help").Result, 4u);
  ASSERT_EQ(h.Unload(), EFI_SUCCESS);
  EXPECT_EQ(h.Diag(), nullptr);
  EXPECT_TRUE(h.PoolChangesSince(before).empty());
  EXPECT_TRUE(h.Fw().Violations().Empty()) << h.Fw().Violations().Joined();
}

// The debug level set by a command line lasts for the load and no longer: a second load
// starts at the level of the image, off.
TEST(Loads, EachLoadStartsFresh) {
  host::Harness h(OnEmptyMachine());
  ASSERT_NE(h.Machine(), nullptr) << h.MachineError();
  UINT32 seconds = 0;

  ASSERT_EQ(h.Load(), EFI_SUCCESS) << h.LoadError();
  h.Mgr()->ClearRecord();
  EXPECT_EQ(h.GetTestRunTime(u"-test=ListDevices", &seconds), EFI_SUCCESS);
  EXPECT_EQ(h.ManagerText(), "");  // off at load
  EXPECT_EQ(h.RunTest(u"-test=ListDevices -debug=all").Result, 1u);
  EXPECT_EQ(h.RunTest(u"-version").Result, 4u);  // turns the console switch off
  h.Mgr()->ClearRecord();
  EXPECT_EQ(h.GetTestRunTime(u"-test=ListDevices", &seconds), EFI_SUCCESS);
  EXPECT_EQ(h.ManagerText().rfind(kTraceLine, 0), 0u);  // the level lasts from call to call
  ASSERT_EQ(h.Unload(), EFI_SUCCESS);

  ASSERT_EQ(h.Load(), EFI_SUCCESS) << h.LoadError();
  h.Mgr()->ClearRecord();
  EXPECT_EQ(h.GetTestRunTime(u"-test=ListDevices", &seconds), EFI_SUCCESS);
  EXPECT_EQ(h.ManagerText(), "");
  ASSERT_EQ(h.Unload(), EFI_SUCCESS);

  // "DIAG_DEBUG" sets the level at start-up.
  h.SetVariable(u"DIAG_DEBUG", u"Log");
  ASSERT_EQ(h.Load(), EFI_SUCCESS) << h.LoadError();
  h.Mgr()->ClearRecord();
  EXPECT_EQ(h.GetTestRunTime(u"-test=ListDevices", &seconds), EFI_SUCCESS);
  EXPECT_EQ(h.ManagerText().rfind(kTraceLine, 0), 0u);
  EXPECT_EQ(h.LogFile(), "");  // with the manager, trace lines go to it alone
  ASSERT_EQ(h.Unload(), EFI_SUCCESS);
  EXPECT_TRUE(h.Fw().Violations().Empty()) << h.Fw().Violations().Joined();
}

}  // namespace
