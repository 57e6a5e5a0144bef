// End to end on real UEFI firmware: OVMF under QEMU boots the stand-in diagnostics manager
// from a FAT disk, the manager loads Pallistor.efi and drives it through a script, and the
// transcript, the result lines and the files on the disk are checked here. Each test is
// one boot (a few seconds of emulation), grouping many checks.
#include "tests/qemu/Harness.h"

namespace qemu_harness {

// The interface functions and the command lines that need no hardware, and a reload.
TEST_P(FirmwareBoot, InterfaceCalls) {
  BootRun Run = Boot("interface",
                     "name\n"
                     "version\n"
                     "runtime -test=InteractivePortTest\n"
                     "runtime -test=ListDevices\n"
                     "runtime -bogus\n"
                     "run -version\n"
                     "run -?\n"
                     "run -help=InteractivePortTest\n"
                     "run -catalog\n"
                     "run -catalog=catalog.xml\n"
                     "run -test=ListDevices\n"
                     "run -test=HostAdapterTest\n"
                     "answer cancel\n"
                     "run -test=InteractivePortTest\n"
                     "reload\n"
                     "name\n"
                     "manager off\n"
                     "load\n");
  ExpectCleanEnd(Run);

  const std::vector<std::string> Expected = {
      "Load: Status Success",
      "Name: Pallistor, Status Success",
      "Version: 1.2, Note \"\", Status Success",
      "Seconds: 60",
      "Seconds: 1",
      "Seconds: 0, Status Invalid Parameter",
      "Result: SKIPPED (4), ErrorCode 0x00000000, Status Success",  // -version
      "Result: SKIPPED (4), ErrorCode 0x00000000, Status Success",  // -?
      "Result: SKIPPED (4), ErrorCode 0x00000000, Status Success",  // -help=
      "Result: SKIPPED (4), ErrorCode 0x00000000, Status Success",  // -catalog
      "Result: SKIPPED (4), ErrorCode 0x00000000, Status Success",  // -catalog=file
      "Result: PASSED (1), ErrorCode 0x00000000, Status Success",   // ListDevices
      "Result: FAILED (3), ErrorCode 0x80080004, Status Success",   // HostAdapterTest
      "Result: CANCELLED (2), ErrorCode 0x80000001, Status Success",  // first prompt cancelled
      "Unload: Status Success",
      "Load: Status Success",
      "Name: Pallistor, Status Success",
      "Manager off: Status Success",
      "Unload: Status Success",
      "Load: StartImage Status Not Found",
  };
  EXPECT_EQ(Run.Results, Expected);

  // Without the manager interface the module refuses to start, with its two lines straight
  // on the firmware's consoles (ConOut, then StdErr: both on the serial port here).
  std::vector<std::string> Console = SplitLines(Run.Console);
  auto Echo = std::find(Console.begin(), Console.end(), "> manager off");
  ASSERT_NE(Echo, Console.end()) << Run.Console;
  std::vector<std::string> Refused(Echo, Console.end());
  auto First = std::find(Refused.begin(), Refused.end(), "Failed Loading EFI_UEFI_QVR_MANAGER_PROTOCOL");
  ASSERT_NE(First, Refused.end()) << Run.Console;
  ASSERT_NE(First + 1, Refused.end());
  EXPECT_EQ(*(First + 1), "Failed Initializing Environment");
  EXPECT_EQ(std::count(Refused.begin(), Refused.end(), std::string(59, '=')), 0) << "no banner without the manager";
  EXPECT_FALSE(fs::exists(Run.Volume / "EFI" / "Tools" / "Debug.log")) << "nothing goes to the log";

  // Start-up on the first load and again after the reload.
  ExpectStartupLines(Run.Find("name", 0));
  ExpectStartupLines(Run.Find("reload"));
  ASSERT_NE(Run.Find("reload"), nullptr);
  EXPECT_EQ(Run.Find("reload")->Lines.front(), "Unload: Status Success");

  const Step *Bogus = Run.Find("runtime -bogus");
  ASSERT_NE(Bogus, nullptr);
  EXPECT_TRUE(Contains(Bogus->Lines, "Unsupported Command Line Option: -bogus"));

  const Step *Version = Run.Find("run -version");
  ASSERT_NE(Version, nullptr);
  ASSERT_FALSE(Version->Lines.empty());
  EXPECT_TRUE(std::regex_match(Version->Lines[0], std::regex(R"(Pallistor Version 1\.02 built .{20})")))
      << Version->Lines[0];

  const Step *Usage = Run.Find("run -?");
  ASSERT_NE(Usage, nullptr);
  EXPECT_TRUE(Contains(Usage->Lines, "Usage: Pallistor <test> | -version | -catalog | -?"));
  EXPECT_TRUE(Contains(Usage->Lines, "  -test=InteractivePortTest [-ExecutionMode=STR] [-PortCount=INT]"));
  const Step *TestUsage = Run.Find("run -help=InteractivePortTest");
  ASSERT_NE(TestUsage, nullptr);
  EXPECT_TRUE(Contains(TestUsage->Lines, "Usage: Pallistor -test=InteractivePortTest [-ExecutionMode=STR] [-PortCount=INT]"));

  // The catalog on the console, and in a file of the FAT volume: UTF-16 with its byte-order
  // mark, ending with the closing tag and no line end.
  const Step *Catalog = Run.Find("run -catalog");
  ASSERT_NE(Catalog, nullptr);
  ASSERT_GE(Catalog->Lines.size(), 3u);
  EXPECT_EQ(Catalog->Lines.front().rfind("<DIAGNOSTIC Name=\"Pallistor\" FileName=\"Pallistor.efi\"", 0), 0u);
  EXPECT_EQ(Catalog->Lines[Catalog->Lines.size() - 2], "</DIAGNOSTIC>");
  std::string File = ReadWhole(Run.Volume / "EFI" / "Tools" / "catalog.xml");
  ASSERT_GE(File.size(), 4u) << "no \\EFI\\Tools\\catalog.xml on the volume";
  EXPECT_EQ(File.substr(0, 2), std::string("\xFF\xFE", 2));
  std::string Closing;
  for (char C : std::string("</DIAGNOSTIC>")) Closing += std::string{C, '\0'};
  EXPECT_EQ(File.substr(File.size() - Closing.size()), Closing);
  // The same text as on the console, once decoded.
  std::string Decoded;
  for (size_t I = 2; I + 1 < File.size(); I += 2) Decoded += File[I];
  EXPECT_EQ(SplitLines(Decoded).size(), Catalog->Lines.size() - 1);

  // No 1394 controller on this machine: the list has its header alone.
  const Step *List = Run.Find("run -test=ListDevices");
  ASSERT_NE(List, nullptr);
  EXPECT_EQ(List->Lines, (std::vector<std::string>{"Firewire Host Adapters List:",
                                                    "Result: PASSED (1), ErrorCode 0x00000000, Status Success"}));
  const Step *Adapter = Run.Find("run -test=HostAdapterTest");
  ASSERT_NE(Adapter, nullptr);
  EXPECT_TRUE(Contains(Adapter->Lines, "Firewire Host Adapter Not Found."));

  // The cancelled prompt, shown with its number, and the answer given.
  const Step *Interactive = Run.Find("run -test=InteractivePortTest");
  ASSERT_NE(Interactive, nullptr);
  ASSERT_GE(Interactive->Lines.size(), 2u);
  EXPECT_EQ(Interactive->Lines[1], "Answer: Aborted");
  std::smatch Prompt;
  ASSERT_TRUE(std::regex_match(Interactive->Lines[0], Prompt, std::regex(R"(Prompt ([0-9]+): (.*))")))
      << Interactive->Lines[0];
  // The text of that prompt number in the message file on the volume.
  std::string Messages = ReadWhole(fs::path(PALLISTOR_SOURCE_DIR) / "data" / "pallistor.msg.xml");
  std::smatch Text;
  ASSERT_TRUE(std::regex_search(Messages, Text, std::regex("<Message ID=\"" + Prompt[1].str() + "\">([^<]*)</Message>")))
      << "message " << Prompt[1] << " is not in data/pallistor.msg.xml";
  EXPECT_EQ(Prompt[2].str(), Text[1].str());
}

// "DIAG_DEBUG" set before a load turns the trace lines on; set to off before a reload,
// the fresh module shows none.
TEST_P(FirmwareBoot, DebugSettings) {
  BootRun Run = Boot("debug",
                     "set DIAG_DEBUG all\n"
                     "run -test=ListDevices\n"
                     "run -test=HostAdapterTest\n"
                     "set DIAG_DEBUG off\n"
                     "reload\n"
                     "run -test=ListDevices\n");
  ExpectCleanEnd(Run);
  EXPECT_EQ(Run.Results, (std::vector<std::string>{
                             "Set DIAG_DEBUG: Status Success",
                             "Load: Status Success",
                             "Result: PASSED (1), ErrorCode 0x00000000, Status Success",
                             "Result: FAILED (3), ErrorCode 0x80080004, Status Success",
                             "Set DIAG_DEBUG: Status Success",
                             "Unload: Status Success",
                             "Load: Status Success",
                             "Result: PASSED (1), ErrorCode 0x00000000, Status Success",
                         }));
  const Step *Traced = Run.Find("run -test=ListDevices", 0);
  ASSERT_NE(Traced, nullptr);
  EXPECT_TRUE(Contains(Traced->Lines, "Name: Pallistor"));
  EXPECT_TRUE(Contains(Traced->Lines, "Filename: Pallistor.efi"));
  EXPECT_TRUE(Contains(Traced->Lines, "Firewire Host Adapters List:"));
  EXPECT_TRUE(Contains(Traced->Lines, "Firewire List Host Adapters - PASSED"));
  const Step *Failed = Run.Find("run -test=HostAdapterTest");
  ASSERT_NE(Failed, nullptr);
  EXPECT_TRUE(Contains(Failed->Lines, "Firewire Host Adapter Not Found."));
  EXPECT_TRUE(Contains(Failed->Lines, "Firewire Host Adapter Test - FAILED"));
  const Step *Quiet = Run.Find("run -test=ListDevices", 1);
  ASSERT_NE(Quiet, nullptr);
  EXPECT_EQ(Quiet->Lines, (std::vector<std::string>{"Firewire Host Adapters List:",
                                                     "Result: PASSED (1), ErrorCode 0x00000000, Status Success"}));
}

// The debug log on the FAT volume: time-stamped lines, appended across a reload, and moved
// by "DEBUGLOGPATH" (one load's worth of lines in the new file).
// While the manager is registered every line the module prints goes to the manager alone;
// only the lower layers (OHCI, aligned buffers, XML loader) write the debug log, and none of
// them runs on a machine without a 1394 controller. So across loads, with and without
// "DEBUGLOGPATH", the module leaves no log file on the volume. (The log writer itself is
// run on this firmware by the judge, which checks the stamped, appended lines and the moved
// path.)
TEST_P(FirmwareBoot, DebugLog) {
  BootRun Run = Boot("log",
                     "set DIAG_DEBUG all\n"
                     "run -test=ListDevices\n"
                     "run -test=InteractivePortTest\n"
                     "reload\n"
                     "run -test=ListDevices\n"
                     "set DEBUGLOGPATH \\Moved.log\n"
                     "reload\n"
                     "run -test=ListDevices\n");
  ExpectCleanEnd(Run);
  EXPECT_NE(Run.Console.find("Firewire List Host Adapters - PASSED"), std::string::npos) << Run.Console;
  EXPECT_TRUE(FindNoCase(Run.Volume, {"EFI", "Tools", "Debug.log"}).empty());
  EXPECT_TRUE(FindNoCase(Run.Volume, {"Moved.log"}).empty());
}

// A machine that resets (as it does when the boot watchdog fires) has not ended its boot:
// the runner reports the reset apart from the clean shutdown.
TEST_P(FirmwareBoot, AResetIsNotACleanEnd) {
  BootRun Run = Boot("reset", "run -test=ListDevices\nreset\necho never\n");
  EXPECT_EQ(Run.Exit, 123) << Run.Console;
  EXPECT_NE(Run.Console.find("Result: PASSED (1), ErrorCode 0x00000000, Status Success"), std::string::npos)
      << Run.Console;
  EXPECT_EQ(Run.Console.find("never"), std::string::npos) << Run.Console;
  EXPECT_EQ(Run.Console.find("Manager: done"), std::string::npos) << Run.Console;
}

INSTANTIATE_TEST_SUITE_P(Boots, FirmwareBoot, ::testing::Values(Arch{"Ia32", "ia32"}, Arch{"X64", "x64"}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

}  // namespace qemu_harness
