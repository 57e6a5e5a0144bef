// Where each output function's line goes: manager, ConOut, StdErr and the log, with the
// attributes around coloured lines.
#include <functional>

#include "tests/diaglib/Fixture.h"

namespace {

using diagtest::kStamp;
using diagtest::Narrow;
const std::u16string kAttr6 = u"[attr 6]", kAttr7 = u"[attr 7]", kAttr12 = u"[attr 12]", kAttr15 = u"[attr 15]";

struct RouteCase {
  const char *Name;
  bool Manager;
  DIAG_DEBUG_LEVEL Level;
  bool HasStdErr;
  std::function<void()> Call;
  std::u16string Text;                  // the line the call prints
  bool ToManager;
  std::vector<std::u16string> ConOut;   // expected console events
  std::vector<std::u16string> StdErr;
  bool ToLog;
};

void SetLevel(DIAG_DEBUG_LEVEL Level) {
  CHAR16 off[] = u"off", log[] = u"log", all[] = u"all";
  DiagSetDebugLevel(Level == DIAG_DEBUG_OFF ? off : Level == DIAG_DEBUG_LOG ? log : all);
  ASSERT_EQ(DiagGetDebugLevel(), Level);
}

void RunRow(const RouteCase &Row) {
  SCOPED_TRACE(Row.Name);
  diagtest::Options o;
  o.Manager = true;
  o.StdErr = Row.HasStdErr;
  diagtest::Started s(o);
  if (Row.Manager) s.Register();
  s.Start();
  SetLevel(Row.Level);
  Row.Call();
  if (Row.ToManager) {
    EXPECT_EQ(diagtest::ManagerOutput(s.Mgr()), std::vector<std::u16string>{Row.Text});
  } else {
    EXPECT_TRUE(s.Mgr().Events().empty());
  }
  EXPECT_EQ(s.ConOut(), Row.ConOut);
  EXPECT_EQ(s.StdErr(), Row.StdErr);
  EXPECT_EQ(s.File(), Row.ToLog ? kStamp + Narrow(Row.Text) : std::string());
}

void Print() { DiagPrint(u"p %d\r\n", (UINT32)1); }
void PrintAttr() { DiagPrintAttr(DIAG_ATTR_WHITE, u"a %s\r\n", u"x"); }
void PrintError() { DiagPrintError(u"e\r\n"); }
void Log() { DiagLog(u"l\r\n"); }
void Trace() { DiagTrace(u"t %d\r\n", (UINT32)7); }

// Console lines hold 999 characters; log lines 255, stamp and separator included, so a long
// line loses its line end in the log.
TEST(Routing, LongLinesAreCutPerSink) {
  DiagSetConsoleOutput(TRUE);  // this process's module copy is shared by the tests
  diagtest::Started s;
  s.Start();
  const std::u16string text300 = std::u16string(300, u'x') + u"\r\n";
  DiagPrint(u"%s", text300.c_str());
  EXPECT_EQ(s.Fw().ConOut().Text(), text300);
  EXPECT_EQ(s.File(), kStamp + std::string(255 - kStamp.size(), 'x'));

  s.Fw().ConOut().ClearRecord();
  const std::u16string text1200(1200, u'y');
  DiagPrint(u"%s", text1200.c_str());
  EXPECT_EQ(s.Fw().ConOut().Text(), std::u16string(999, u'y'));
}

// The console switch is on at load and can only be turned off, so the rows with the switch
// on come first; the table then turns it off for the rest of this test program.
TEST(Routing, Table) {
  DiagSetConsoleOutput(TRUE);  // this process's module copy is shared by the tests
  ASSERT_TRUE(DiagGetConsoleOutput());
  const std::vector<RouteCase> switchOn = {
      // With the manager registered, everything goes to OutputText unchanged, and nowhere else.
      {"manager Print", true, DIAG_DEBUG_OFF, true, Print, u"p 1\r\n", true, {}, {}, false},
      {"manager PrintAttr", true, DIAG_DEBUG_OFF, true, PrintAttr, u"a x\r\n", true, {}, {}, false},
      {"manager PrintError", true, DIAG_DEBUG_ALL, true, PrintError, u"e\r\n", true, {}, {}, false},
      {"manager Log", true, DIAG_DEBUG_OFF, true, Log, u"l\r\n", true, {}, {}, false},
      {"manager Trace off", true, DIAG_DEBUG_OFF, true, Trace, u"t 7\r\n", false, {}, {}, false},
      {"manager Trace log", true, DIAG_DEBUG_LOG, true, Trace, u"t 7\r\n", true, {}, {}, false},
      {"manager Trace all", true, DIAG_DEBUG_ALL, true, Trace, u"t 7\r\n", true, {}, {}, false},
      // Without the manager.
      {"Print", false, DIAG_DEBUG_OFF, true, Print, u"p 1\r\n", false, {u"p 1\r\n"}, {}, true},
      {"PrintAttr", false, DIAG_DEBUG_OFF, true, PrintAttr, u"a x\r\n", false, {kAttr15, u"a x\r\n", kAttr7}, {},
       true},
      {"PrintError", false, DIAG_DEBUG_OFF, true, PrintError, u"e\r\n", false, {}, {kAttr12, u"e\r\n", kAttr7},
       true},
      {"PrintError without StdErr", false, DIAG_DEBUG_OFF, false, PrintError, u"e\r\n", false,
       {kAttr12, u"e\r\n", kAttr7}, {}, true},
      {"Print without StdErr", false, DIAG_DEBUG_OFF, false, Print, u"p 1\r\n", false, {u"p 1\r\n"}, {}, true},
      {"Log", false, DIAG_DEBUG_ALL, true, Log, u"l\r\n", false, {}, {}, true},
      {"Trace off", false, DIAG_DEBUG_OFF, true, Trace, u"t 7\r\n", false, {}, {}, false},
      {"Trace log", false, DIAG_DEBUG_LOG, true, Trace, u"t 7\r\n", false, {}, {}, true},
      {"Trace all", false, DIAG_DEBUG_ALL, true, Trace, u"t 7\r\n", false, {kAttr6, u"t 7\r\n", kAttr7}, {}, true},
  };
  for (const RouteCase &row : switchOn) RunRow(row);

  DiagSetConsoleOutput(FALSE);
  const std::vector<RouteCase> switchOff = {
      {"off: manager Print", true, DIAG_DEBUG_OFF, true, Print, u"p 1\r\n", true, {}, {}, false},
      {"off: manager Trace all", true, DIAG_DEBUG_ALL, true, Trace, u"t 7\r\n", true, {}, {}, false},
      {"off: Print", false, DIAG_DEBUG_OFF, true, Print, u"p 1\r\n", false, {}, {}, true},
      {"off: PrintAttr", false, DIAG_DEBUG_OFF, true, PrintAttr, u"a x\r\n", false, {}, {}, true},
      {"off: PrintError", false, DIAG_DEBUG_OFF, true, PrintError, u"e\r\n", false, {}, {}, true},
      {"off: PrintError without StdErr", false, DIAG_DEBUG_OFF, false, PrintError, u"e\r\n", false, {}, {}, true},
      {"off: Log", false, DIAG_DEBUG_OFF, true, Log, u"l\r\n", false, {}, {}, true},
      {"off: Trace off", false, DIAG_DEBUG_OFF, true, Trace, u"t 7\r\n", false, {}, {}, false},
      {"off: Trace log", false, DIAG_DEBUG_LOG, true, Trace, u"t 7\r\n", false, {}, {}, true},
      {"off: Trace all", false, DIAG_DEBUG_ALL, true, Trace, u"t 7\r\n", false, {}, {}, true},
  };
  for (const RouteCase &row : switchOff) RunRow(row);
  EXPECT_FALSE(DiagGetConsoleOutput());
}

// DiagOutput on its own: the manager slot is read at every call, and a slot holding NULL
// counts as no manager.
TEST(Routing, ManagerSlotIsReadAtEveryCall) {
  diagtest::Options o;
  o.Manager = true;
  diagtest::Started s(o);
  s.Start();
  DiagOutput(u"before\r\n", FALSE, FALSE, 0);
  s.Register();
  EXPECT_EQ(DiagOutput(u"during\r\n", TRUE, TRUE, DIAG_ATTR_ERROR), EFI_SUCCESS);
  s.ManagerPointer = nullptr;
  DiagOutput(u"after\r\n", FALSE, FALSE, 0);
  EXPECT_EQ(diagtest::ManagerOutput(s.Mgr()), std::vector<std::u16string>{u"during\r\n"});
  EXPECT_TRUE(s.ConOut().empty());
  EXPECT_EQ(s.File(), kStamp + "before\r\n" + kStamp + "after\r\n");
}

}  // namespace
