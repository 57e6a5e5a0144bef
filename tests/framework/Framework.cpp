// Framework start-up ("DIAG_DEBUG"), progress reports and prompts, with and without the manager.
#include "tests/diaglib/Fixture.h"

namespace {

constexpr EFI_GUID kVendorA = {0x11111111, 0x1111, 0x1111, {1, 1, 1, 1, 1, 1, 1, 1}};
constexpr EFI_GUID kVendorB = {0x22222222, 0x2222, 0x2222, {2, 2, 2, 2, 2, 2, 2, 2}};
const std::u16string kMessageFile = u"\\EFI\\Tools\\pallistor.msg.xml";

void SetLevel(const char16_t *Word) {
  std::u16string word = Word;
  DiagSetDebugLevel(word.data());
}

std::vector<UINT8> Bytes(const std::u16string &Text, bool Terminated) {
  const auto *p = (const UINT8 *)Text.c_str();
  return std::vector<UINT8>(p, p + (Text.size() + (Terminated ? 1 : 0)) * 2);
}

diagtest::Options WithManager() {
  diagtest::Options o;
  o.Manager = true;
  return o;
}

TEST(CommonLib, DiagDebugVariable) {
  const struct {
    const char *Name;
    std::vector<std::pair<EFI_GUID, std::vector<UINT8>>> Variables;
    const char16_t *LevelBefore;
    DIAG_DEBUG_LEVEL Level;
  } rows[] = {
      {"absent: level kept", {}, u"log", DIAG_DEBUG_LOG},
      {"any vendor", {{kVendorA, Bytes(u"LOG", true)}}, u"off", DIAG_DEBUG_LOG},
      {"first in enumeration order wins",
       {{kVendorB, Bytes(u"off", true)}, {kVendorA, Bytes(u"all", true)}},
       u"log",
       DIAG_DEBUG_OFF},
      {"empty value", {{kVendorA, Bytes(u"", true)}}, u"off", DIAG_DEBUG_ALL},
      {"no data at all", {{kVendorA, {}}}, u"off", DIAG_DEBUG_ALL},
      {"unterminated", {{kVendorA, Bytes(u"log", false)}}, u"off", DIAG_DEBUG_LOG},
      {"unterminated, 64 bytes", {{kVendorA, Bytes(std::u16string(32, u'0'), false)}}, u"off", DIAG_DEBUG_ALL},
      {"longer than 64 bytes: level kept", {{kVendorA, Bytes(std::u16string(40, u'x'), true)}}, u"log",
       DIAG_DEBUG_LOG},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.Name);
    diagtest::Started s;
    s.Fw().Variables().PutText(u"DIAG_DEBUGX", kVendorA, u"off");  // names must match exactly
    s.Fw().Variables().PutText(u"diag_debug", kVendorA, u"off");
    for (const auto &[guid, value] : row.Variables) s.Fw().Variables().Put(u"DIAG_DEBUG", guid, value);
    SetLevel(row.LevelBefore);
    s.Start();
    EXPECT_EQ(DiagGetDebugLevel(), row.Level);
    EXPECT_EQ(DiagGetSystemTable(), s.Fw().SystemTable());
  }
}

TEST(Progress, ForwardedToTheManager) {
  diagtest::Started s(WithManager());
  s.Register();
  s.Start();
  s.Fw().ConIn().PushKey(SCAN_ESC, 0);
  EXPECT_EQ(DiagReportProgress(50, 30, nullptr), EFI_SUCCESS);
  UINT32 choice = 99;
  EXPECT_EQ(DiagReportProgress(2, 0, &choice), EFI_SUCCESS);
  const auto progress = s.Mgr().Of(host::Manager::Event::Progress);
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0].Percent, 50u);
  EXPECT_EQ(progress[0].SecondsLeft, 30u);
  EXPECT_FALSE(progress[0].ChoicePointer);
  EXPECT_EQ(progress[1].Percent, 2u);
  EXPECT_EQ(progress[1].SecondsLeft, 0u);
  EXPECT_TRUE(progress[1].ChoicePointer);
  EXPECT_EQ(choice, 99u);  // the manager's to set
  EXPECT_TRUE(s.Mgr().Of(host::Manager::Event::Output).empty());
  EXPECT_TRUE(s.ConOut().empty());
  EXPECT_EQ(s.Fw().ConIn().Reads(), 0u);
}

TEST(Progress, WithoutManagerReadsOnePendingKey) {
  const struct {
    const char *Name;
    std::vector<EFI_INPUT_KEY> Keys;
    UINT32 Choice;
    std::u16string Trace;
    size_t KeysLeft;
  } rows[] = {
      {"no key", {}, DIAG_RESULT_IN_PROGRESS, u"", 0},
      {"Esc cancels", {{SCAN_ESC, 0}}, DIAG_RESULT_CANCELLED, u"progress update user interrupt: cancel\r\n", 0},
      {"F8 fails", {{SCAN_F8, 0}}, DIAG_RESULT_FAILED, u"progress update user interrupt: failed\r\n", 0},
      {"a letter is consumed", {{SCAN_NULL, u'q'}, {SCAN_ESC, 0}}, DIAG_RESULT_IN_PROGRESS, u"", 1},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.Name);
    diagtest::Started s;
    s.Start();
    SetLevel(u"all");
    for (const EFI_INPUT_KEY &key : row.Keys) s.Fw().ConIn().PushKey(key.ScanCode, key.UnicodeChar);
    UINT32 choice = 77;
    EXPECT_EQ(DiagReportProgress(50, 30, &choice), EFI_SUCCESS);
    EXPECT_EQ(choice, row.Choice);
    EXPECT_EQ(s.Fw().ConOut().Text(), u"progress 50%, time remaining 30s\r\n" + row.Trace);
    EXPECT_EQ(s.Fw().ConIn().Pending(), row.KeysLeft);
    // No choice pointer: the key is still read, nothing is stored.
    EXPECT_EQ(DiagReportProgress(99, 1, nullptr), EFI_SUCCESS);
    EXPECT_EQ(s.Fw().ConIn().Pending(), 0u);
  }
}

TEST(Prompt, ForwardedToTheManagerWithTheAbsolutePath) {
  diagtest::Started s(WithManager());
  s.Register();
  s.Start();
  s.Mgr().PushAnswer(EFI_ABORTED);
  s.Mgr().PushAnswer(EFI_DEVICE_ERROR);
  EXPECT_EQ(DiagPromptUser(1010, u"pallistor.msg.xml"), EFI_ABORTED);
  EXPECT_EQ(DiagPromptUser(19, u"\\other\\.\\m.xml"), EFI_DEVICE_ERROR);
  EXPECT_EQ(DiagPromptUser(20, u"..\\m.xml"), EFI_SUCCESS);
  const auto prompts = s.Mgr().Of(host::Manager::Event::Prompt);
  ASSERT_EQ(prompts.size(), 3u);
  EXPECT_EQ(prompts[0].MessageNumber, 1010u);
  EXPECT_EQ(prompts[0].MessageFile, kMessageFile);
  EXPECT_EQ(prompts[1].MessageNumber, 19u);
  EXPECT_EQ(prompts[1].MessageFile, u"\\other\\m.xml");
  EXPECT_EQ(prompts[2].MessageFile, u"\\EFI\\m.xml");
  EXPECT_EQ(s.Fw().ConIn().Reads(), 0u);
  EXPECT_TRUE(s.Mgr().Of(host::Manager::Event::Output).empty());
  EXPECT_TRUE(s.ConOut().empty());
}

TEST(Prompt, MissingMessageStillWaitsForEnter) {
  diagtest::Started s;
  s.Start();
  const size_t blocks = s.Fw().Pool().LiveBlocks();
  s.Fw().ConIn().PushKey(SCAN_NULL, u'a');
  s.Fw().ConIn().PushKey(SCAN_ESC, 0);
  s.Fw().ConIn().PushKey(SCAN_NULL, u'\n');
  s.Fw().ConIn().PushEnter();
  s.Fw().ConIn().PushKey(SCAN_NULL, u'z');
  EXPECT_EQ(DiagPromptUser(34, u"pallistor.msg.xml"), EFI_NOT_FOUND);
  EXPECT_EQ(s.Fw().ConOut().Text(), u"Unable to get Message 34 from Message File " + kMessageFile +
                                        u". (Not Found)\r\n\r\nPress Enter to Continue\r\n");
  EXPECT_EQ(s.Fw().ConIn().Pending(), 1u);  // the key after Enter is left for later
  EXPECT_EQ(s.Fw().Pool().LiveBlocks(), blocks);
}

TEST(Prompt, ShowsTheMessageText) {
  diagtest::Started s;
  s.WriteFile(kMessageFile,
              "<Messages><eng><Message ID=\"40\">Connect a device to port 1.</Message></eng></Messages>");
  s.Start();
  const size_t blocks = s.Fw().Pool().LiveBlocks();
  s.Fw().ConIn().PushKey(SCAN_NULL, u'x');
  s.Fw().ConIn().PushEnter();
  EXPECT_EQ(DiagPromptUser(40, u"pallistor.msg.xml"), EFI_SUCCESS);
  EXPECT_EQ(s.Fw().ConOut().Text(), u"Connect a device to port 1.\r\n\r\nPress Enter to Continue\r\n");
  EXPECT_EQ(s.Fw().ConIn().Pending(), 0u);
  EXPECT_EQ(s.Fw().Pool().LiveBlocks(), blocks);  // the message text was freed
}

TEST(Prompt, KeyboardErrorEndsTheWait) {
  diagtest::Started s;
  s.Start();
  s.Fw().ConIn().PushKey(SCAN_NULL, u'a');
  s.Fw().ConIn().PushError(EFI_DEVICE_ERROR);
  s.Fw().ConIn().PushEnter();
  EXPECT_EQ(DiagPromptUser(19, u"pallistor.msg.xml"), EFI_NOT_FOUND);
  EXPECT_EQ(s.Fw().ConIn().Pending(), 1u);  // the Enter after the error was never read
}

}  // namespace
