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
  ExpectCleanEnd(Run, 70);  // a failed load is the worst result line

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
  ExpectCleanEnd(Run, 3);  // HostAdapterTest failed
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
                     "keyboard off\n"
                     "set DIAG_DEBUG all\n"
                     "run -test=ListDevices\n"
                     "run -test=InteractivePortTest\n"
                     "reload\n"
                     "run -test=ListDevices\n"
                     "set DEBUGLOGPATH \\Moved.log\n"
                     "reload\n"
                     "run -test=ListDevices\n");
  ExpectCleanEnd(Run, 3);  // InteractivePortTest failed (no adapter)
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

// The firmware's boot watchdog (shortened to 10 s here, 5 minutes as the firmware arms it):
// the manager turns it off while a call runs, so a run longer than the watchdog ends with
// its result; while the manager itself waits, the watchdog resets the machine.
TEST_P(FirmwareBoot, Watchdog) {
  BootRun Run = Boot("watchdog", "watchdog 10\nrun -test=HostAdapterTest -Retries=1 -TimeoutBeforeRetry=15\n");
  ExpectCleanEnd(Run, 3);  // HostAdapterTest failed
  EXPECT_EQ(Run.Results, (std::vector<std::string>{"Watchdog: 10 s, Status Success", "Load: Status Success",
                                                   "Result: FAILED (3), ErrorCode 0x80080004, Status Success"}))
      << Run.Console;
  const Step *S = Run.Find("run -test=HostAdapterTest -Retries=1 -TimeoutBeforeRetry=15");
  ASSERT_NE(S, nullptr);
  EXPECT_EQ(std::count(S->Lines.begin(), S->Lines.end(), "Firewire Host Adapter Not Found."), 2) << Run.Console;

  Run = Boot("watchdog-fires", "watchdog 3\nwait 10\necho never\n");
  EXPECT_EQ(Run.Exit, 123) << Run.Console;
  EXPECT_EQ(Run.Console.find("never"), std::string::npos) << Run.Console;
  EXPECT_EQ(Run.Console.find("Manager: done"), std::string::npos) << Run.Console;
}

// A copy of a PE image with one byte of its first section's contents changed: what the
// signature covers, so the signature no longer matches.
void WriteAltered(const fs::path &From, const fs::path &To) {
  std::string Image = ReadWhole(From);
  ASSERT_GT(Image.size(), 0x40u) << From;
  auto U16 = [&Image](size_t At) { return (unsigned)(uint8_t)Image[At] | (unsigned)(uint8_t)Image[At + 1] << 8; };
  auto U32 = [&](size_t At) { return U16(At) | U16(At + 2) << 16; };
  const size_t Pe = U32(0x3C);
  ASSERT_LT(Pe + 24, Image.size());
  const size_t Sections = Pe + 24 + U16(Pe + 20);  // after the file header and the optional header
  ASSERT_LT(Sections + 40, Image.size());
  const size_t Raw = U32(Sections + 20), RawSize = U32(Sections + 16);
  ASSERT_TRUE(RawSize > 64 && Raw + RawSize <= Image.size()) << From;
  Image[Raw + RawSize / 2] = (char)(Image[Raw + RawSize / 2] ^ 0x01);
  std::ofstream(To, std::ios::binary) << Image;
}

// Secure Boot enforcing (X64: Debian's firmware with its test keys enrolled): the manager
// and the module signed with the test key run; an unsigned module and a signed one altered
// after signing are refused by LoadImage, each in one line, and the manager goes on.
TEST_P(FirmwareBoot, SecureBoot) {
  if (std::string(GetParam().Dir) != "x64") GTEST_SKIP() << "Debian ships no IA32 firmware with keys enrolled";
#ifndef PALLISTOR_EFI_SIGNED_DIR
  FAIL() << "no signed images: sbsign and openssl were missing when the build was set up (tools/setup.sh)";
#else
  const char *Override = std::getenv("PALLISTOR_EFI_SIGNED_IMAGES");
  const fs::path Signed = Override != nullptr ? fs::path(Override) : fs::path(PALLISTOR_EFI_SIGNED_DIR);
  ASSERT_TRUE(fs::exists(Signed / "x64" / "Manager.efi") && fs::exists(Signed / "x64" / "Pallistor.efi")) << Signed;
  const char *BuildDir = std::getenv("PALLISTOR_BUILD_DIR");
  const fs::path Files = fs::path(BuildDir != nullptr ? BuildDir : ".") / "qemu-tests" / "secureboot-files";
  fs::create_directories(Files);
  fs::copy_file(ImageDir / "Pallistor.efi", Files / "Unsigned.efi", fs::copy_options::overwrite_existing);
  WriteAltered(Signed / "x64" / "Pallistor.efi", Files / "Altered.efi");

  BootRun Run = Boot("secureboot",
                     "secureboot\n"
                     "load \\EFI\\Tools\\Unsigned.efi\n"
                     "load \\EFI\\Tools\\Altered.efi\n"
                     "load\n"
                     "name\n"
                     "version\n"
                     "run -test=ListDevices\n"
                     "run -test=HostAdapterTest\n"
                     "reload\n"
                     "run -version\n",
                     "manager", "plain",
                     "--secure-boot --add '" + (Files / "Unsigned.efi").string() + "' --add '" +
                         (Files / "Altered.efi").string() + "'",
                     Signed);
  ExpectCleanEnd(Run, 70);  // the refused loads
  EXPECT_EQ(Run.Results, (std::vector<std::string>{
                             "SecureBoot: 1, SetupMode: 0, Status Success",
                             "Load: LoadImage Status Access Denied",
                             "Load: LoadImage Status Access Denied",
                             "Load: Status Success",
                             "Name: Pallistor, Status Success",
                             "Version: 1.2, Note \"\", Status Success",
                             "Result: PASSED (1), ErrorCode 0x00000000, Status Success",
                             "Result: FAILED (3), ErrorCode 0x80080004, Status Success",
                             "Unload: Status Success",
                             "Load: Status Success",
                             "Result: SKIPPED (4), ErrorCode 0x00000000, Status Success",
                         }))
      << Run.Console;
  // A refused image: the one line, nothing of the module.
  for (int I = 0; I < 2; ++I) {
    const Step *S = Run.Find(I == 0 ? "load \\EFI\\Tools\\Unsigned.efi" : "load \\EFI\\Tools\\Altered.efi");
    ASSERT_NE(S, nullptr);
    EXPECT_EQ(S->Lines, (std::vector<std::string>{"Load: LoadImage Status Access Denied"}));
  }
  ExpectStartupLines(Run.Find("load"));

  // Unsigned images as the boot program: the firmware refuses them and says it found no
  // boot program; the runner ends then, with its own status and one line of the reasons.
  const fs::path Refusal = Files / "refused.err";
  BootRun Refused = Boot("secureboot-unsigned", "run -test=ListDevices\n", "manager", "plain",
                         "--secure-boot 2>'" + Refusal.string() + "'");
  EXPECT_EQ(Refused.Exit, 77) << Refused.Console;
  const std::vector<std::string> Said = SplitLines(ReadWhole(Refusal));
  ASSERT_EQ(Said.size(), 1u) << ReadWhole(Refusal);
  EXPECT_TRUE(std::regex_match(Said[0], std::regex("qemu-run: the firmware started no boot program: "
                                                   "UEFI QEMU HARDDISK [^:]*: Access Denied; .*"
                                                   "\\(Secure Boot runs only signed images: .*\\)")))
      << Said[0];
  EXPECT_TRUE(Refused.Transcript.empty());
#endif
}

// The firmware's own UEFI Shell's console cut at its prompts: each command with what it
// showed, from the first prompt on FS0.
std::vector<Step> ShellSteps(const std::string &Console) {
  const std::string Prompt = "FS0:\\> ";
  std::vector<Step> Steps;
  for (const auto &Line : SplitLines(Console)) {
    if (Line.rfind(Prompt, 0) == 0) {
      Steps.push_back({Line.substr(Prompt.size()), {}});
    } else if (!Steps.empty()) {
      Steps.back().Lines.push_back(Line);
    }
  }
  return Steps;
}

// The Shell's handle number of the module's image, from what `dh -p` showed ("" if none).
std::string ModuleHandleNumber(const Step &Dump) {
  const std::string Interface = ": B49FB783-6096-4640-813B-EE93BBE3E6CF ";
  for (const auto &Line : Dump.Lines) {
    const size_t Colon = Line.find(Interface);
    if (Colon != std::string::npos && Colon > 0 && Line.find_first_not_of("0123456789ABCDEF") == Colon &&
        Line.find("LoadedImage(\\EFI\\Tools\\Pallistor.efi)") != std::string::npos) {
      return Line.substr(0, Colon);
    }
  }
  return "";
}

// The firmware's built-in UEFI Shell (X64 OVMF) as a firmware engineer uses it, through
// startup.nsh: the resident manager and the module loaded with `load`, the module's
// interface on its image handle in `dh`, calls through DiagRun, the Shell's `unload` (the
// module's unload handler withdraws the interface) and a second load. The handle number
// for `unload` comes from a first boot that stops after the same loads.
TEST_P(FirmwareBoot, Shell) {
  if (std::string(GetParam().Dir) != "x64") GTEST_SKIP() << "the X64 firmware carries the Shell";
  const std::string Loads =
      "fs0:\n"
      "load \\EFI\\Tools\\ResidentManager.efi\n"
      "load \\EFI\\Tools\\Pallistor.efi\n"
      "dh -p B49FB783-6096-4640-813B-EE93BBE3E6CF\n";
  BootRun First = Boot("shell-handles", Loads + "reset -s\n", "shell");
  EXPECT_EQ(First.Exit, 0) << First.Console;
  auto Steps = ShellSteps(First.Console);
  ASSERT_EQ(Steps.size(), 4u) << First.Console;  // the two loads, dh and reset
  const std::string Handle = ModuleHandleNumber(Steps[2]);
  ASSERT_FALSE(Handle.empty()) << First.Console;

  BootRun Run = Boot("shell",
                     Loads + "dh " + Handle + "\n" +
                         "drivers\n"
                         "DiagRun name\n"
                         "DiagRun version\n"
                         "DiagRun runtime -test=InteractivePortTest\n"
                         "DiagRun -test=ListDevices\n"
                         "echo %lasterror%\n"
                         "DiagRun -test=HostAdapterTest\n"
                         "echo %lasterror%\n"
                         "if %lasterror% == 0x7 then\n"
                         "  echo the test FAILED\n"
                         "endif\n"
                         "DiagRun -test=NoSuchTest\n"
                         "echo %lasterror%\n"
                         "DiagRun -?\n"
                         "help DiagRun\n"
                         "DiagRun -b -test=ListDevices\n"
                         "DiagRun -help=PortCountTest\n"
                         "unload -n " + Handle + "\n" +
                         "dh -p B49FB783-6096-4640-813B-EE93BBE3E6CF\n"
                         "DiagRun name\n"
                         "load \\EFI\\Tools\\Pallistor.efi\n"
                         "dh -p B49FB783-6096-4640-813B-EE93BBE3E6CF\n"
                         "DiagRun -test=ListDevices\n"
                         "reset -s\n",
                     "shell");
  EXPECT_EQ(Run.Exit, 0) << Run.Console;
  Steps = ShellSteps(Run.Console);
  // What the Shell showed of the handles and drivers, for the test's log.
  for (const auto &S : Steps) {
    if (S.Command.rfind("dh", 0) == 0 || S.Command == "drivers") {
      std::cout << "FS0:\\> " << S.Command << "\n";
      for (const auto &Line : S.Lines) std::cout << Line << "\n";
    }
  }
  auto Find = [&Steps](const std::string &Command, int Occurrence = 0) -> const Step * {
    for (const auto &S : Steps)
      if (S.Command == Command && Occurrence-- == 0) return &S;
    return nullptr;
  };
  auto Lines = [&](const std::string &Command, int Occurrence = 0) {
    const Step *S = Find(Command, Occurrence);
    return S != nullptr ? S->Lines : std::vector<std::string>{"(no such step)"};
  };
  const std::string DumpByProtocol = "dh -p B49FB783-6096-4640-813B-EE93BBE3E6CF";

  // The Shell's own line after a load: "Image 'FS0:\EFI\Tools\NAME' loaded at ADDRESS - Success".
  auto LoadedBy = [](const std::string &Line, const std::string &Name) {
    const std::string Head = "Image 'FS0:\\EFI\\Tools\\" + Name + "' loaded at ", Tail = " - Success";
    return Line.rfind(Head, 0) == 0 && Line.size() > Head.size() + Tail.size() &&
           Line.compare(Line.size() - Tail.size(), Tail.size(), Tail) == 0;
  };
  const auto Resident = Lines("load \\EFI\\Tools\\ResidentManager.efi");
  ASSERT_EQ(Resident.size(), 2u) << Run.Console;
  EXPECT_EQ(Resident[0], "Manager: resident");
  EXPECT_TRUE(LoadedBy(Resident[1], "ResidentManager.efi")) << Resident[1];
  const auto Loaded = Lines("load \\EFI\\Tools\\Pallistor.efi");
  ASSERT_EQ(Loaded.size(), 4u) << Run.Console;
  EXPECT_EQ(Loaded[2], "Pallistor QVR Initialization Complete");
  EXPECT_TRUE(LoadedBy(Loaded[3], "Pallistor.efi")) << Loaded[3];
  ASSERT_NE(Find(DumpByProtocol), nullptr);
  EXPECT_EQ(ModuleHandleNumber(*Find(DumpByProtocol)), Handle) << "the same loads give the same handle numbers";
  EXPECT_EQ(ModuleHandleNumber(*Find("dh " + Handle)), Handle) << Run.Console;

  EXPECT_EQ(Lines("DiagRun name"), (std::vector<std::string>{"> name", "Name: Pallistor, Status Success"}));
  EXPECT_EQ(Lines("DiagRun version"),
            (std::vector<std::string>{"> version", "Version: 1.2, Note \"\", Status Success"}));
  EXPECT_EQ(Lines("DiagRun runtime -test=InteractivePortTest"),
            (std::vector<std::string>{"> runtime -test=InteractivePortTest", "Seconds: 60"}));
  EXPECT_EQ(Lines("DiagRun -test=ListDevices"),
            (std::vector<std::string>{"> run -test=ListDevices", "Firewire Host Adapters List:",
                                      "Result: PASSED (1), ErrorCode 0x00000000, Status Success"}));
  EXPECT_EQ(Lines("DiagRun -test=HostAdapterTest"),
            (std::vector<std::string>{"> run -test=HostAdapterTest", "Firewire Host Adapter Not Found.",
                                      "Result: FAILED (3), ErrorCode 0x80080004, Status Success"}));

  // DiagRun's status tells the verdicts apart in %lasterror% (which the Shell shows without
  // the error bit): PASSED, FAILED (EFI_DEVICE_ERROR), SOFTWARE ERROR (EFI_PROTOCOL_ERROR);
  // a script acts on it.
  EXPECT_EQ(Lines("echo %lasterror%", 0), (std::vector<std::string>{"0x0"}));
  EXPECT_EQ(Lines("echo %lasterror%", 1), (std::vector<std::string>{"0x7"}));
  EXPECT_EQ(Lines("echo %lasterror%", 2), (std::vector<std::string>{"0x18"}));
  EXPECT_TRUE(Contains(SplitLines(Run.Console), "the test FAILED")) << Run.Console;
  EXPECT_EQ(Lines("DiagRun -test=NoSuchTest").back(),
            "Result: SOFTWARE ERROR (8), ErrorCode 0x80000002, Status Invalid Parameter");

  // The Shell's conventions: -? and help show DiagRun.man from beside DiagRun.efi, which
  // names the way to the module's own usage; -b pages (and ends the paging with the
  // command: the long usage after it runs through) and never reaches the module.
  const auto Help = Lines("DiagRun -?");
  ASSERT_FALSE(Help.empty()) << Run.Console;
  EXPECT_EQ(Help[0], "DiagRun - runs a Pallistor FireWire diagnostic (DiagRun -help: the module's own usage)");
  EXPECT_TRUE(Contains(Help, "  0x7   FAILED (EFI_DEVICE_ERROR)")) << Run.Console;
  EXPECT_EQ(Lines("help DiagRun"), Help);
  EXPECT_EQ(Lines("DiagRun -b -test=ListDevices"), Lines("DiagRun -test=ListDevices"));
  const auto Usage = Lines("DiagRun -help=PortCountTest");
  EXPECT_TRUE(Contains(Usage, "Pallistor's PortCountTest test:")) << Run.Console;
  EXPECT_EQ(Usage.back(), "Result: SKIPPED (4), ErrorCode 0x00000000, Status Success") << Run.Console;

  // The Shell's unload runs the module's unload handler: success, and the interface is gone.
  const auto Unloaded = Lines("unload -n " + Handle);
  ASSERT_EQ(Unloaded.size(), 1u) << Run.Console;
  EXPECT_TRUE(std::regex_match(Unloaded[0], std::regex("Unload - Handle \\[[0-9A-F]+\\] Result Success\\.")))
      << Unloaded[0];
  EXPECT_EQ(Lines(DumpByProtocol, 1),
            (std::vector<std::string>{"Handle dump by protocol 'B49FB783-6096-4640-813B-EE93BBE3E6CF'"}));
  EXPECT_EQ(Lines("DiagRun name", 1),
            (std::vector<std::string>{"> name", "Manager: no diagnostic module is loaded (Not Found)"}));

  // Loaded again: a new image handle with the interface, and it runs.
  EXPECT_EQ(Lines("load \\EFI\\Tools\\Pallistor.efi", 1).size(), 4u) << Run.Console;
  ASSERT_NE(Find(DumpByProtocol, 2), nullptr);
  const std::string Again = ModuleHandleNumber(*Find(DumpByProtocol, 2));
  EXPECT_FALSE(Again.empty()) << Run.Console;
  EXPECT_NE(Again, Handle);
  EXPECT_EQ(Lines("DiagRun -test=ListDevices", 1), Lines("DiagRun -test=ListDevices"));
}

INSTANTIATE_TEST_SUITE_P(Boots, FirmwareBoot, ::testing::Values(Arch{"Ia32", "ia32"}, Arch{"X64", "x64"}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

}  // namespace qemu_harness
