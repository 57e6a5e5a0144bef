// The system table, unoffered services, the clocks, variables and consoles.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Fixture.h"
#include "platform/host/Manager.h"
#include "platform/host/Text.h"

namespace {

using CoreTest = FirmwareTest;

TEST_F(CoreTest, TablesAreCompleteAndConsistent) {
  EXPECT_EQ(St->Hdr.Signature, EFI_SYSTEM_TABLE_SIGNATURE);
  EXPECT_EQ(St->BootServices, Bs);
  EXPECT_EQ(St->RuntimeServices, Rt);
  EXPECT_NE(St->ConOut, nullptr);
  EXPECT_NE(St->StdErr, nullptr);
  EXPECT_NE(St->ConIn, nullptr);
  // Every slot of both service tables is filled.
  const auto *Slots = reinterpret_cast<VOID *const *>(reinterpret_cast<const UINT8 *>(Bs) + sizeof(EFI_TABLE_HEADER));
  for (size_t i = 0; i < (sizeof(EFI_BOOT_SERVICES) - sizeof(EFI_TABLE_HEADER)) / sizeof(VOID *); ++i)
    EXPECT_NE(Slots[i], nullptr) << "boot services slot " << i;
  Slots = reinterpret_cast<VOID *const *>(reinterpret_cast<const UINT8 *>(Rt) + sizeof(EFI_TABLE_HEADER));
  for (size_t i = 0; i < (sizeof(EFI_RUNTIME_SERVICES) - sizeof(EFI_TABLE_HEADER)) / sizeof(VOID *); ++i)
    EXPECT_NE(Slots[i], nullptr) << "runtime services slot " << i;
  // Header CRCs as CalculateCrc32 computes them.
  EFI_SYSTEM_TABLE Copy = *St;
  Copy.Hdr.CRC32 = 0;
  UINT32 Crc = 0;
  ASSERT_EQ(Bs->CalculateCrc32(&Copy, sizeof Copy, &Crc), EFI_SUCCESS);
  EXPECT_EQ(Crc, St->Hdr.CRC32);
  EXPECT_EQ(host::Firmware::Crc32("123456789", 9), 0xCBF43926u);
}

TEST_F(CoreTest, UnofferedServicesAreViolations) {
  UINTN Size = 0, Key = 0, DescriptorSize = 0;
  UINT32 Version = 0;
  EXPECT_EQ(Bs->GetMemoryMap(&Size, nullptr, &Key, &DescriptorSize, &Version), EFI_UNSUPPORTED);
  EFI_EVENT E = nullptr;
  EXPECT_EQ(Bs->CreateEvent(0, 0, nullptr, nullptr, &E), EFI_UNSUPPORTED);
  Bs->RaiseTPL(16);
  EXPECT_EQ(Rt->SetTime(nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(reinterpret_cast<EFI_STATUS (*)()>(Bs->Reserved)(), EFI_UNSUPPORTED);
  auto V = TakeViolations();
  ASSERT_EQ(V.size(), 5u);
  EXPECT_NE(V[0].find("GetMemoryMap"), std::string::npos);
  EXPECT_NE(V[2].find("RaiseTPL"), std::string::npos);
}

TEST_F(CoreTest, StallAdvancesTheVirtualClockAndRunsDeviceCallbacksInOrder) {
  std::vector<std::string> Seen;
  auto &C = Fw.Clock();
  C.Schedule(30, [&] { Seen.push_back("b@" + std::to_string(C.Now())); });
  C.Schedule(10, [&] {
    Seen.push_back("a@" + std::to_string(C.Now()));
    C.Schedule(5, [&] { Seen.push_back("c@" + std::to_string(C.Now())); });
  });
  uint64_t Late = C.Schedule(100, [&] { Seen.push_back("never"); });
  uint64_t Hooked = 0;
  C.AddAdvanceHook([&](uint64_t From, uint64_t To) { Hooked += To - From; });
  EXPECT_EQ(Bs->Stall(20), EFI_SUCCESS);
  EXPECT_EQ(Bs->Stall(20), EFI_SUCCESS);
  EXPECT_TRUE(C.Cancel(Late));
  Bs->Stall(200);
  EXPECT_EQ(C.Now(), 240u);
  EXPECT_EQ(Hooked, 240u);
  EXPECT_EQ(C.StallCalls(), 3u);
  EXPECT_EQ(Seen, (std::vector<std::string>{"a@10", "c@15", "b@30"}));
}

TEST_F(CoreTest, AWaitPastTheDeadlineStopsTheProcess) {
  Fw.Clock().SetDeadline(1000);
  Bs->Stall(1000);  // up to the deadline is fine
  EXPECT_EXIT(Bs->Stall(1), testing::ExitedWithCode(host::Clock::kDeadlineExitStatus), "deadline of 1000 us");
  Fw.Clock().SetDeadline(0);
}

TEST_F(CoreTest, SetWatchdogTimerArmsAndDisarmsWithTheCallersCode) {
  EXPECT_FALSE(Fw.WatchdogArmed());  // only a boot program gets one
  Bs->Stall(1000);
  ASSERT_EQ(Bs->SetWatchdogTimer(10, 0x10000, 0, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(Fw.WatchdogArmed());
  EXPECT_EQ(Fw.WatchdogDue(), 10001000u);
  EXPECT_EQ(Fw.WatchdogCode(), 0x10000u);
  CHAR16 Why[] = u"manager";
  ASSERT_EQ(Bs->SetWatchdogTimer(20, 0x10001, sizeof Why, Why), EFI_SUCCESS);  // re-armed from now
  EXPECT_EQ(Fw.WatchdogDue(), 20001000u);
  ASSERT_EQ(Bs->SetWatchdogTimer(0, 0, 0, nullptr), EFI_SUCCESS);  // off, as a shell turns it off
  EXPECT_FALSE(Fw.WatchdogArmed());
  Bs->Stall(60000000);  // long past both ends: nothing happens
  EXPECT_TRUE(Fw.Violations().Empty());

  // The firmware's own codes, and data without a terminated description.
  EXPECT_EQ(Bs->SetWatchdogTimer(300, 0xFFFF, 0, nullptr), EFI_INVALID_PARAMETER);
  CHAR16 Unterminated[2] = {u'a', u'b'};
  EXPECT_EQ(Bs->SetWatchdogTimer(300, 0x10000, sizeof Unterminated, Unterminated), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->SetWatchdogTimer(300, 0x10000, 4, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_FALSE(Fw.WatchdogArmed());
  auto V = TakeViolations();
  ASSERT_EQ(V.size(), 3u);
  EXPECT_NE(V[0].find("reserved codes"), std::string::npos) << V[0];
  EXPECT_NE(V[1].find("without a terminated description"), std::string::npos) << V[1];
}

TEST(WatchdogDeathTest, AnExpiredWatchdogResetsTheMachine) {
  auto Boot = [](uint64_t FirstWait) {
    host::Firmware Fw;
    Fw.ArmBootWatchdog();
    Fw.BootServices()->Stall(FirstWait);
    // Re-armed by the program with its own code; the new period counts from now.
    Fw.BootServices()->SetWatchdogTimer(30, 0x10000, 0, nullptr);
    Fw.BootServices()->Stall(29999999);
    std::fprintf(stderr, "still running\n");
    Fw.BootServices()->Stall(1);
    std::fprintf(stderr, "after the reset\n");
    std::exit(0);
  };
  EXPECT_EXIT(Boot(299999999), testing::ExitedWithCode(host::Firmware::kWatchdogResetExitStatus),
              "still running\nhost firmware: the watchdog timer expired after 30 s \\(code 0x10000\\): the machine "
              "resets\n$");
  EXPECT_EXIT(Boot(300000000), testing::ExitedWithCode(host::Firmware::kWatchdogResetExitStatus),
              "^host firmware: the watchdog timer expired after 300 s \\(code 0x0\\): the machine resets\n$");
}

TEST_F(CoreTest, GetTimeFollowsTheClockAndCanFail) {
  Fw.Clock().SetTime(host::Clock::MakeTime(2013, 12, 31, 23, 59, 59));
  EFI_TIME T{};
  ASSERT_EQ(Rt->GetTime(&T, nullptr), EFI_SUCCESS);
  EXPECT_EQ(T.Second, 59);
  Bs->Stall(1500000);
  ASSERT_EQ(Rt->GetTime(&T, nullptr), EFI_SUCCESS);
  EXPECT_EQ(T.Year, 2014);
  EXPECT_EQ(T.Month, 1);
  EXPECT_EQ(T.Day, 1);
  EXPECT_EQ(T.Hour, 0);
  EXPECT_EQ(T.Second, 0);
  EXPECT_EQ(T.Nanosecond, 500000000u);
  EXPECT_EQ(Rt->GetTime(nullptr, nullptr), EFI_INVALID_PARAMETER);
  Fw.Clock().SetTimeFailure(EFI_DEVICE_ERROR);
  EXPECT_EQ(Rt->GetTime(&T, nullptr), EFI_DEVICE_ERROR);
}

TEST_F(CoreTest, VariablesEnumerateWithUefiBufferSizes) {
  auto &V = Fw.Variables();
  V.PutText(u"DIAG_DEBUG", kGuidA, u"all");
  V.PutText(u"LongerNames", kGuidB, u"x");
  V.PutText(u"DIAG_DEBUG", kGuidB, u"off");

  CHAR16 Name[64] = {0};
  EFI_GUID G{};
  std::vector<std::pair<std::string, bool>> Seen;
  for (;;) {
    UINTN Size = sizeof Name;
    EFI_STATUS S = Rt->GetNextVariableName(&Size, Name, &G);
    if (S == EFI_NOT_FOUND) break;
    ASSERT_EQ(S, EFI_SUCCESS);
    EXPECT_EQ(Size, (host::Length16(Name) + 1) * 2);
    Seen.emplace_back(host::Utf8(Name), GuidEquals(G, kGuidA));
  }
  EXPECT_EQ(Seen, (std::vector<std::pair<std::string, bool>>{{"DIAG_DEBUG", true}, {"LongerNames", false},
                                                             {"DIAG_DEBUG", false}}));

  // A buffer too small for the next name: its size comes back, the name stays.
  std::memcpy(Name, u"DIAG_DEBUG", 22);
  G = kGuidA;
  UINTN Size = 22;
  EXPECT_EQ(Rt->GetNextVariableName(&Size, Name, &G), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 24u);  // "LongerNames" and its terminator
  Size = 20;             // the name passed in is not terminated within the size
  EXPECT_EQ(Rt->GetNextVariableName(&Size, Name, &G), EFI_INVALID_PARAMETER);
  Size = sizeof Name;
  G = kGuidC;  // no such variable
  EXPECT_EQ(Rt->GetNextVariableName(&Size, Name, &G), EFI_INVALID_PARAMETER);

  UINT8 Data[8];
  UINTN DataSize = 4;
  UINT32 Attr = 0;
  EXPECT_EQ(Rt->GetVariable(u"DIAG_DEBUG", &kGuidB, &Attr, &DataSize, Data), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(DataSize, 8u);
  EXPECT_EQ(Rt->GetVariable(u"DIAG_DEBUG", &kGuidB, &Attr, &DataSize, Data), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(Data, u"off", 8), 0);
  EXPECT_EQ(Rt->GetVariable(u"DIAG_DEBUG", &kGuidC, nullptr, &DataSize, Data), EFI_NOT_FOUND);

  EXPECT_EQ(Rt->SetVariable(u"New", &kGuidC, EFI_VARIABLE_BOOTSERVICE_ACCESS, 2, "hi"), EFI_SUCCESS);
  EXPECT_EQ(Rt->SetVariable(u"New", &kGuidC, EFI_VARIABLE_BOOTSERVICE_ACCESS, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(V.Find(u"New", kGuidC), nullptr);
  EXPECT_EQ(Rt->SetVariable(u"New", &kGuidC, EFI_VARIABLE_BOOTSERVICE_ACCESS, 0, nullptr), EFI_NOT_FOUND);
}

TEST_F(CoreTest, ConsolesRecordAttributesAndConInFollowsItsScript) {
  St->ConOut->OutputString(St->ConOut, u"plain ");
  St->ConOut->SetAttribute(St->ConOut, EFI_LIGHTRED);
  St->ConOut->OutputString(St->ConOut, u"red\r\n");
  auto Strings = Fw.ConOut().Strings();
  ASSERT_EQ(Strings.size(), 2u);
  EXPECT_EQ(Strings[0].Attribute, EFI_LIGHTGRAY);
  EXPECT_EQ(Strings[1].Attribute, EFI_LIGHTRED);
  EXPECT_EQ(Fw.ConOut().Utf8Text(), "plain red\r\n");
  EXPECT_EQ(St->ConOut->Mode->Attribute, 0x0C);

  Fw.SetStdErrPresent(false);
  EXPECT_EQ(St->StdErr, nullptr);

  Fw.ConIn().PushText(u"y");
  Fw.ConIn().PushError(EFI_DEVICE_ERROR);
  Fw.ConIn().PushEnter();
  EFI_INPUT_KEY K{};
  EXPECT_EQ(St->ConIn->ReadKeyStroke(St->ConIn, &K), EFI_SUCCESS);
  EXPECT_EQ(K.UnicodeChar, u'y');
  EXPECT_EQ(St->ConIn->ReadKeyStroke(St->ConIn, &K), EFI_DEVICE_ERROR);
  EXPECT_EQ(St->ConIn->ReadKeyStroke(St->ConIn, &K), EFI_SUCCESS);
  EXPECT_EQ(K.UnicodeChar, CHAR_CARRIAGE_RETURN);
  EXPECT_EQ(St->ConIn->ReadKeyStroke(St->ConIn, &K), EFI_NOT_READY);
  // Polling an empty script for ever ends in a device error and a violation.
  Fw.ConIn().SetPollLimit(50);
  EFI_STATUS S = EFI_NOT_READY;
  int Polls = 0;
  while (S == EFI_NOT_READY && Polls < 1000) S = St->ConIn->ReadKeyStroke(St->ConIn, &K), ++Polls;
  EXPECT_EQ(S, EFI_DEVICE_ERROR);
  EXPECT_EQ(TakeViolations().size(), 1u);
}

// A key pressed once someone waits for one is not there for a read before the wait;
// typed-ahead keys before it are.
TEST_F(CoreTest, ConInAwaitedKeysComeWithTheWait) {
  Fw.ConIn().PushKey(SCAN_NULL, u'a');
  Fw.ConIn().PushAwaitedKey(SCAN_ESC, 0);
  EFI_INPUT_KEY K{};
  EXPECT_EQ(St->ConIn->ReadKeyStroke(St->ConIn, &K), EFI_SUCCESS);
  EXPECT_EQ(K.UnicodeChar, u'a');
  EXPECT_EQ(St->ConIn->ReadKeyStroke(St->ConIn, &K), EFI_NOT_READY);
  EXPECT_TRUE(Fw.ConIn().WaitForKey());
  EXPECT_EQ(St->ConIn->ReadKeyStroke(St->ConIn, &K), EFI_SUCCESS);
  EXPECT_EQ(K.ScanCode, SCAN_ESC);
  EXPECT_FALSE(Fw.ConIn().WaitForKey()) << "no key will ever come";
}

// The manager stand-in with its keyboard on: prompts that no script answers wait for Enter
// or Esc (earlier keys dropped, others ignored); a progress report takes Esc or F8 pressed
// during the run, through the user-choice pointer when there is one.
TEST_F(CoreTest, ManagerKeyboard) {
  host::Manager M(Fw);
  M.SetKeyboard(true);
  auto *P = M.Protocol();
  const struct {
    const char *Name;
    std::vector<std::pair<bool, EFI_INPUT_KEY>> Keys;  // awaited?, key
    EFI_STATUS Answer;
    uint32_t Ignored;
  } Prompts[] = {
      {"enter", {{true, {SCAN_NULL, CHAR_CARRIAGE_RETURN}}}, EFI_SUCCESS, 0},
      {"esc", {{true, {SCAN_ESC, 0}}}, EFI_ABORTED, 0},
      {"ignored keys first", {{true, {SCAN_NULL, u'x'}}, {true, {SCAN_F8, 0}}, {true, {SCAN_ESC, 0}}}, EFI_ABORTED, 2},
      {"a key typed ahead answers nothing", {{false, {SCAN_NULL, CHAR_CARRIAGE_RETURN}}, {true, {SCAN_ESC, 0}}},
       EFI_ABORTED, 0},
      {"no key left", {}, EFI_DEVICE_ERROR, 0},
  };
  for (const auto &C : Prompts) {
    SCOPED_TRACE(C.Name);
    for (const auto &[Awaited, Key] : C.Keys) {
      if (Awaited)
        Fw.ConIn().PushAwaitedKey(Key.ScanCode, Key.UnicodeChar);
      else
        Fw.ConIn().PushKey(Key.ScanCode, Key.UnicodeChar);
    }
    EXPECT_EQ(P->PromptUser(1011, u"\\EFI\\Tools\\pallistor.msg.xml"), C.Answer);
    const auto E = M.Of(host::Manager::Event::Prompt).back();
    EXPECT_TRUE(E.Keyboard);
    EXPECT_EQ(E.IgnoredKeys, C.Ignored);
    EXPECT_EQ(E.KeysRanOut, C.Keys.empty());
    EXPECT_EQ(Fw.ConIn().Pending(), 0u);
  }
  // A scripted answer comes before the keyboard.
  M.PushAnswer(EFI_ABORTED);
  EXPECT_EQ(P->PromptUser(1010, u"x"), EFI_ABORTED);
  EXPECT_FALSE(M.Of(host::Manager::Event::Prompt).back().Keyboard);

  const struct {
    const char *Name;
    EFI_INPUT_KEY Key;
    EFI_STATUS Status;
    UINT32 Choice;
  } Reports[] = {
      {"esc", {SCAN_ESC, 0}, EFI_ABORTED, 2},
      {"f8", {SCAN_F8, 0}, EFI_ABORTED, 3},
      {"another key", {SCAN_NULL, u'q'}, EFI_SUCCESS, 77},
  };
  for (const auto &C : Reports) {
    SCOPED_TRACE(C.Name);
    for (bool Pointer : {true, false}) {
      Fw.ConIn().PushKey(C.Key.ScanCode, C.Key.UnicodeChar);
      UINT32 Choice = 77;
      EXPECT_EQ(P->ReportProgress(50, 30, Pointer ? &Choice : nullptr), C.Status);
      EXPECT_EQ(Choice, Pointer ? C.Choice : 77u);
      EXPECT_EQ(M.Of(host::Manager::Event::Progress).back().KeyChoice, C.Choice == 77 ? 0u : C.Choice);
      EXPECT_EQ(Fw.ConIn().Pending(), 0u) << "the key is read";
    }
  }
  // Nothing pressed: the report does not wait.
  EXPECT_EQ(P->ReportProgress(99, 1, nullptr), EFI_SUCCESS);
}

}  // namespace
