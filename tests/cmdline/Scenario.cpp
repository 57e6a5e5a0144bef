// The module loaded as the firmware loads it, driven through its interface as the manager
// drives it: run-time queries, the outcomes of RunTest on machines with and without 1394
// controllers, and the catalog with the version text that start-up wrote.
#include <gtest/gtest.h>
#if PALLISTOR_TEST_LIBXML2
#include <libxml/parser.h>
#include <libxml/tree.h>
#endif

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "diaglib/DiagFramework.h"
#include "platform/host/Harness.h"

namespace {

constexpr UINT32 kUntouched = 0xA5A5A5A5;

std::unique_ptr<host::Harness> Loaded(const std::string &Machine) {
  host::HarnessOptions O;
  O.Machine = Machine;
  O.Variables.push_back({u"DIAG_DEBUG", u"all"});
  auto H = std::make_unique<host::Harness>(O);
  EXPECT_EQ(H->Load(), EFI_SUCCESS) << H->LoadError() << H->MachineError();
  return H;
}

size_t Count(host::Harness &H, const std::string &Line) {
  auto Lines = H.Mgr()->Lines();
  return std::count(Lines.begin(), Lines.end(), Line);
}

size_t IndexOf(host::Harness &H, const std::string &Line) {
  auto Lines = H.Mgr()->Lines();
  return std::find(Lines.begin(), Lines.end(), Line) - Lines.begin();
}

TEST(Scenario, RunTimeQueries) {
  auto H = Loaded("one-adapter");
  struct Row {
    const char16_t *Options;
    UINT32 Parm;
    EFI_STATUS Status;
    UINT32 Seconds;
  };
  const Row Rows[] = {
      {u"-test=InteractivePortTest", 0, EFI_SUCCESS, 60},
      {u"-test=PortCountTest", 1, EFI_SUCCESS, 1},
      {u"-version", 0, EFI_SUCCESS, 0},
      {u"-test=ListDevices", 2, EFI_INVALID_PARAMETER, kUntouched},
  };
  for (const Row &R : Rows) {
    H->Mgr()->ClearRecord();
    UINT32 Seconds = kUntouched;
    EXPECT_EQ(H->GetTestRunTime(R.Options, &Seconds, R.Parm), R.Status);
    EXPECT_EQ(Seconds, R.Seconds);
  }
  // The last query was refused after its trace line.
  auto Lines = H->Mgr()->Lines();
  ASSERT_EQ(Lines.size(), 1u);
  EXPECT_EQ(Lines[0], "QvrGetTestRunTime() called with parm 2, and options -test=ListDevices.");
  EXPECT_EQ(H->Unload(), EFI_SUCCESS);
  EXPECT_TRUE(H->Fw().Violations().Empty()) << H->Fw().Violations().Joined();
}

TEST(Scenario, RunTestOutcomes) {
  struct Row {
    const char *Machine;
    const char16_t *Options;
    EFI_STATUS Status;
    UINT32 Result;
    UINT32 ErrorCode;
    std::vector<std::string> Lines;  // lines that must be among those the manager received, in this order
  };
  const std::vector<Row> Rows = {
      {"empty", u"-help", EFI_SUCCESS, DIAG_RESULT_SKIPPED, 0,
       {"Pallistor 1.02", "Usage: Pallistor <test> | -version | -catalog | -?"}},
      {"empty", u"", EFI_INVALID_PARAMETER, DIAG_RESULT_SOFTWARE_ERROR, 0x80000002,
       {"Pallistor 1.02", "Usage: Pallistor <test> | -version | -catalog | -?"}},
      {"empty", u"-test=ListDevices", EFI_SUCCESS, DIAG_RESULT_PASSED, 0,
       {"TestName: #listdevices#", "Firewire List Host Adapters - PASSED"}},
      {"empty", u"-test=HostAdapterTest", EFI_SUCCESS, DIAG_RESULT_FAILED, 0x80080004,
       {"Firewire Host Adapter Not Found.", "Firewire Host Adapter Test - FAILED"}},
      {"empty", u"-Index=3", EFI_SUCCESS, DIAG_RESULT_SOFTWARE_ERROR, 0x80000002,
       {"Unknown Test  selected", "Integrity Check Failed"}},
      {"one-adapter", u"-test=PortCountTest -MinimumPortsToPass=3", EFI_SUCCESS, DIAG_RESULT_PASSED, 0,
       {"Firewire Port Count Test - PASSED"}},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(std::string(R.Machine) + ": " + std::string(R.Options, R.Options + std::char_traits<char16_t>::length(R.Options)));
    auto H = Loaded(R.Machine);
    H->Mgr()->ClearRecord();
    auto Before = H->PoolSnapshot();
    host::Harness::RunResult Run = H->RunTest(R.Options);
    EXPECT_EQ(Run.Status, R.Status);
    EXPECT_EQ(Run.Result, R.Result);
    EXPECT_EQ(Run.ErrorCode, R.ErrorCode);
    EXPECT_TRUE(H->PoolChangesSince(Before).empty()) << "the pool holds what it held before the run";
    size_t Previous = 0;
    for (const std::string &Line : R.Lines) {
      size_t At = IndexOf(*H, Line);
      EXPECT_LT(At, H->Mgr()->Lines().size()) << Line << "\nin\n" << H->ManagerText();
      EXPECT_GE(At, Previous) << Line;
      Previous = At;
    }
    EXPECT_EQ(H->Unload(), EFI_SUCCESS);
    EXPECT_TRUE(H->Fw().Violations().Empty()) << H->Fw().Violations().Joined();
  }
}

TEST(Scenario, InteractiveTestCancelledByTheUser) {
  auto H = Loaded("one-adapter");
  H->Mgr()->PushAnswer(EFI_ABORTED);
  H->Mgr()->ClearRecord();
  host::Harness::RunResult Run = H->RunTest(u"-test=InteractivePortTest");
  EXPECT_EQ(Run.Status, EFI_SUCCESS);
  EXPECT_EQ(Run.Result, (UINT32)DIAG_RESULT_CANCELLED);
  EXPECT_EQ(Run.ErrorCode, 0x80000001u);
  EXPECT_EQ(Count(*H, "Firewire Interactive Port Test - FAILED"), 1u) << H->ManagerText();
  EXPECT_EQ(Count(*H, "Firewire Interactive Port Test - PASSED"), 0u);
  EXPECT_EQ(H->Unload(), EFI_SUCCESS);
}

TEST(Scenario, VersionAndCatalogCarryTheVersionText) {
  auto H = Loaded("empty");
  H->Mgr()->ClearRecord();
  EXPECT_EQ(H->RunTest(u"-version").Result, (UINT32)DIAG_RESULT_SKIPPED);
  auto Lines = H->Mgr()->Lines();
  ASSERT_EQ(Lines.size(), 1u);
  ASSERT_EQ(Lines[0].rfind("Pallistor Version 1.02 built ", 0), 0u) << Lines[0];
  std::string Version = Lines[0].substr(std::string("Pallistor Version ").size());

  // The catalog goes beside the image (the module creates no directories).
  std::filesystem::create_directories(H->VolumeDir() / "EFI" / "Tools");
  H->Mgr()->ClearRecord();
  EXPECT_EQ(H->RunTest(u"-catalog=catalog.xml").Result, (UINT32)DIAG_RESULT_SKIPPED);
  EXPECT_EQ(H->Mgr()->Lines().at(0), "printing catalog to catalog.xml");
  std::ifstream In(H->VolumeDir() / "EFI" / "Tools" / "catalog.xml", std::ios::binary);
  std::string Bytes((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  // The root element's attribute as the UTF-16 file holds it.
  std::string Expected;
  for (char C : "Version=\"" + Version + "\"") Expected += {C, '\0'};
  EXPECT_NE(Bytes.find(Expected), std::string::npos) << Bytes.size() << " bytes";
#if PALLISTOR_TEST_LIBXML2
  xmlDocPtr Doc = xmlReadMemory(Bytes.data(), (int)Bytes.size(), "catalog.xml", nullptr, XML_PARSE_NONET);
  ASSERT_NE(Doc, nullptr) << Bytes.size() << " bytes";
  xmlChar *Attribute = xmlGetProp(xmlDocGetRootElement(Doc), (const xmlChar *)"Version");
  ASSERT_NE(Attribute, nullptr);
  EXPECT_EQ(std::string((const char *)Attribute), Version);
  xmlFree(Attribute);
  xmlFreeDoc(Doc);
#endif
  EXPECT_EQ(H->Unload(), EFI_SUCCESS);
  EXPECT_TRUE(H->Fw().Violations().Empty()) << H->Fw().Violations().Joined();
}

}  // namespace
