// Framework start-up ("DIAG_DEBUG"), progress reports and prompts, with and without the manager.
#include "tests/diaglib/FakeFirmware.h"

namespace {

constexpr EFI_GUID kVendorA = {0x11111111, 0x1111, 0x1111, {1, 1, 1, 1, 1, 1, 1, 1}};
constexpr EFI_GUID kVendorB = {0x22222222, 0x2222, 0x2222, {2, 2, 2, 2, 2, 2, 2, 2}};
const std::u16string kMessageFile = u"\\EFI\\Tools\\pallistor.msg.xml";

constexpr EFI_INPUT_KEY Key(UINT16 Scan, CHAR16 Char) { return EFI_INPUT_KEY{Scan, Char}; }

void SetLevel(const char16_t *Word) {
  std::u16string word = Word;
  DiagSetDebugLevel(word.data());
}

TEST(CommonLib, DiagDebugVariable) {
  const struct {
    const char *Name;
    std::vector<std::pair<EFI_GUID, std::u16string>> Variables;
    bool Terminated;
    const char16_t *LevelBefore;
    DIAG_DEBUG_LEVEL Level;
  } rows[] = {
      {"absent: level kept", {}, true, u"log", DIAG_DEBUG_LOG},
      {"any vendor", {{kVendorA, u"LOG"}}, true, u"off", DIAG_DEBUG_LOG},
      {"first in enumeration order wins", {{kVendorB, u"off"}, {kVendorA, u"all"}}, true, u"log", DIAG_DEBUG_OFF},
      {"empty value", {{kVendorA, u""}}, true, u"off", DIAG_DEBUG_ALL},
      {"unterminated", {{kVendorA, u"log"}}, false, u"off", DIAG_DEBUG_LOG},
      {"unterminated, 64 bytes", {{kVendorA, std::u16string(32, u'0')}}, false, u"off", DIAG_DEBUG_ALL},
      {"longer than 64 bytes: level kept", {{kVendorA, std::u16string(40, u'x')}}, true, u"log", DIAG_DEBUG_LOG},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.Name);
    fake::Started s;
    s.Fw.SetVariable(u"DIAG_DEBUGX", kVendorA, u"off");  // names must match exactly
    s.Fw.SetVariable(u"diag_debug", kVendorA, u"off");
    for (const auto &[guid, value] : row.Variables) s.Fw.SetVariable(u"DIAG_DEBUG", guid, value, row.Terminated);
    SetLevel(row.LevelBefore);
    s.Start();
    EXPECT_EQ(DiagGetDebugLevel(), row.Level);
    EXPECT_EQ(DiagGetSystemTable(), &s.Fw.System);
  }
}

TEST(Progress, ForwardedToTheManager) {
  fake::Started s;
  fake::Manager manager;
  s.ManagerPointer = &manager.Protocol;
  s.Start();
  s.Fw.Keys.push_back(Key(SCAN_ESC, 0));
  EXPECT_EQ(DiagReportProgress(50, 30, nullptr), EFI_SUCCESS);
  UINT32 choice = 99;
  EXPECT_EQ(DiagReportProgress(2, 0, &choice), EFI_SUCCESS);
  EXPECT_EQ(manager.Progress, (std::vector<std::vector<UINTN>>{{50, 30, 0}, {2, 0, (UINTN)&choice}}));
  EXPECT_EQ(choice, 99u);  // the manager's to set
  EXPECT_TRUE(manager.Output.empty());
  EXPECT_TRUE(s.Fw.ConOut.Events.empty());
  EXPECT_EQ(s.Fw.KeyReads, 0);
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
      {"Esc cancels", {Key(SCAN_ESC, 0)}, DIAG_RESULT_CANCELLED, u"progress update user interrupt: cancel\r\n", 0},
      {"F8 fails", {Key(SCAN_F8, 0)}, DIAG_RESULT_FAILED, u"progress update user interrupt: failed\r\n", 0},
      {"a letter is consumed", {Key(0, u'q'), Key(SCAN_ESC, 0)}, DIAG_RESULT_IN_PROGRESS, u"", 1},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.Name);
    fake::Started s;
    s.Start();
    SetLevel(u"all");
    s.Fw.Keys.assign(row.Keys.begin(), row.Keys.end());
    UINT32 choice = 77;
    EXPECT_EQ(DiagReportProgress(50, 30, &choice), EFI_SUCCESS);
    EXPECT_EQ(choice, row.Choice);
    EXPECT_EQ(s.Fw.ConOut.Text(), u"progress 50%, time remaining 30s\r\n" + row.Trace);
    EXPECT_EQ(s.Fw.Keys.size(), row.KeysLeft);
    // No choice pointer: the key still counts, nothing is stored.
    s.Fw.Keys.assign(row.Keys.begin(), row.Keys.end());
    EXPECT_EQ(DiagReportProgress(99, 1, nullptr), EFI_SUCCESS);
  }
}

TEST(Prompt, ForwardedToTheManagerWithTheAbsolutePath) {
  fake::Started s;
  fake::Manager manager;
  manager.PromptStatus = EFI_ABORTED;
  s.ManagerPointer = &manager.Protocol;
  s.Start();
  EXPECT_EQ(DiagPromptUser(1010, u"pallistor.msg.xml"), EFI_ABORTED);
  EXPECT_EQ(DiagPromptUser(19, u"\\other\\m.xml"), EFI_ABORTED);
  EXPECT_EQ(manager.Prompts, (std::vector<std::pair<UINT32, std::u16string>>{{1010, kMessageFile},
                                                                              {19, u"\\other\\m.xml"}}));
  EXPECT_EQ(s.Fw.KeyReads, 0);
  EXPECT_TRUE(manager.Output.empty());
}

TEST(Prompt, MissingMessageStillWaitsForEnter) {
  fake::Started s;
  s.Start();
  s.Fw.Keys = {Key(0, u'a'), Key(SCAN_ESC, 0), Key(0, u'\n'), Key(0, CHAR_CARRIAGE_RETURN), Key(0, u'z')};
  EXPECT_EQ(DiagPromptUser(34, u"pallistor.msg.xml"), EFI_NOT_FOUND);
  EXPECT_EQ(s.Fw.ConOut.Text(),
            u"Unable to get Message 34 from Message File " + kMessageFile + u". (Not Found)\r\n\r\nPress Enter to Continue\r\n");
  EXPECT_EQ(s.Fw.Keys.size(), 1u);  // the key after Enter is left for later
  EXPECT_TRUE(s.Fw.Pool.empty());
}

TEST(Prompt, ShowsTheMessageText) {
  fake::Started s;
  s.Fw.Files[kMessageFile] =
      "<Messages><eng><Message ID=\"40\">Connect a device to port 1.</Message></eng></Messages>";
  s.Start();
  s.Fw.Keys = {Key(0, u'x'), Key(0, CHAR_CARRIAGE_RETURN)};
  EXPECT_EQ(DiagPromptUser(40, u"pallistor.msg.xml"), EFI_SUCCESS);
  EXPECT_EQ(s.Fw.ConOut.Text(), u"Connect a device to port 1.\r\n\r\nPress Enter to Continue\r\n");
  EXPECT_TRUE(s.Fw.Keys.empty());
  EXPECT_TRUE(s.Fw.Pool.empty());  // the message text was freed
}

TEST(Prompt, KeyboardErrorEndsTheWait) {
  fake::Started s;
  s.Start();
  s.Fw.Keys = {Key(0, u'a')};  // then the keyboard reports a device error
  EXPECT_EQ(DiagPromptUser(19, u"pallistor.msg.xml"), EFI_NOT_FOUND);
  EXPECT_GT(s.Fw.Idle, s.Fw.IdleReadsBeforeError);
}

}  // namespace
