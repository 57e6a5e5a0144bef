// The catalog XML (read back with libxml2 where the build has it) and the usage texts of a
// descriptor.
#include <gtest/gtest.h>
#if PALLISTOR_TEST_LIBXML2
#include <libxml/parser.h>
#include <libxml/tree.h>
#endif

#include <cstring>
#include <string>
#include <vector>

#include "Fixture.h"
#include "diaglib/DiagUsage.h"
#include "efiutil/Strings.h"

namespace {

// ---- A small reading of the catalog ----

#if PALLISTOR_TEST_LIBXML2
struct XmlDocument {
  explicit XmlDocument(const std::string &Text)
      : Doc(xmlReadMemory(Text.data(), (int)Text.size(), "catalog.xml", nullptr, XML_PARSE_NONET)) {}
  ~XmlDocument() {
    if (Doc != nullptr) xmlFreeDoc(Doc);
  }
  xmlDocPtr Doc;
};

std::vector<xmlNodePtr> Children(xmlNodePtr Node, const char *Name) {
  std::vector<xmlNodePtr> Out;
  for (xmlNodePtr Child = Node->children; Child != nullptr; Child = Child->next) {
    if (Child->type == XML_ELEMENT_NODE && std::strcmp((const char *)Child->name, Name) == 0) Out.push_back(Child);
  }
  return Out;
}

bool HasAttribute(xmlNodePtr Node, const char *Name) { return xmlHasProp(Node, (const xmlChar *)Name) != nullptr; }

std::string Attribute(xmlNodePtr Node, const char *Name) {
  xmlChar *Value = xmlGetProp(Node, (const xmlChar *)Name);
  std::string Out = Value != nullptr ? (const char *)Value : "<missing>";
  xmlFree(Value);
  return Out;
}
#endif

class Catalog : public ::testing::Test {
 protected:
  void SetUp() override { TextCopy(gDiagModuleDescriptor.Version, u"1.02 Build Test"); }
  void TearDown() override { gDiagModuleDescriptor.Version[0] = 0; }

  // The text that followed the trace line naming the destination.
  std::string CatalogText(const char16_t *Destination) {
    EXPECT_FALSE(Fw.Lines.empty());
    if (Fw.Lines.empty()) return "";
    EXPECT_EQ(Fw.Lines[0], std::u16string(u"printing catalog to ") + Destination + u"\r\n");
    std::u16string Rest;
    for (size_t Index = 1; Index < Fw.Lines.size(); Index++) Rest += Fw.Lines[Index];
    return Utf8(Rest);
  }

  TestFirmware Fw;
};

TEST_F(Catalog, ModuleCatalogOnTheConsoleIsWellFormedAndComplete) {
  EXPECT_TRUE(DiagPrintCatalog(&gDiagModuleDescriptor, nullptr));
  std::string Text = CatalogText(u"console");
  ASSERT_GE(Text.size(), 15u);
  EXPECT_EQ(Text.substr(Text.size() - 15), "</DIAGNOSTIC>\r\n");
  EXPECT_EQ(Text.substr(0, Text.find('\n') + 1),
            "<DIAGNOSTIC Name=\"Pallistor\" FileName=\"Pallistor.efi\" Version=\"1.02 Build Test\">\r\n");
  // Test and argument lines as they stand in the text.
  EXPECT_NE(Text.find(" <TEST Name=\"ListDevices\" Description=\"List all Firewire Host Controllers found on the "
                      "system.\">\r\n </TEST>\r\n"),
            std::string::npos);
  EXPECT_NE(Text.find("  <ARGUMENT Name=\"-PortCount\" Value=\"1\" Type=\"integer\" Description=\"The count of 1394 "
                      "port to be tested.\" Required=\"false\" Low=\"1\" />\r\n </TEST>\r\n</DIAGNOSTIC>\r\n"),
            std::string::npos);

#if PALLISTOR_TEST_LIBXML2
  XmlDocument Xml(Text);
  ASSERT_NE(Xml.Doc, nullptr) << Text;
  xmlNodePtr Root = xmlDocGetRootElement(Xml.Doc);
  ASSERT_STREQ((const char *)Root->name, "DIAGNOSTIC");
  EXPECT_EQ(Attribute(Root, "Version"), "1.02 Build Test");

  struct ExpectedTest {
    const char *Name;
    std::vector<const char *> Arguments;
  };
  const std::vector<ExpectedTest> Expected = {
      {"ListDevices", {}},
      {"HostAdapterTest", {"-Retries", "-TimeoutBeforeRetry", "-Index", "-DevicePath"}},
      {"DetectDeviceTest", {"-Retries", "-TimeoutBeforeRetry", "-Index", "-DevicePath"}},
      {"DetectAll", {"-Retries", "-TimeoutBeforeRetry", "-Index", "-DevicePath", "-PortsInUse"}},
      {"PortCountTest", {"-Retries", "-TimeoutBeforeRetry", "-Index", "-DevicePath", "-MinimumPortsToPass"}},
      {"InteractivePortTest", {"-ExecutionMode", "-PortCount"}},
  };
  std::vector<xmlNodePtr> Tests = Children(Root, "TEST");
  ASSERT_EQ(Tests.size(), Expected.size());
  for (size_t T = 0; T < Tests.size(); T++) {
    SCOPED_TRACE(Expected[T].Name);
    EXPECT_EQ(Attribute(Tests[T], "Name"), Expected[T].Name);
    std::vector<xmlNodePtr> Arguments = Children(Tests[T], "ARGUMENT");
    ASSERT_EQ(Arguments.size(), Expected[T].Arguments.size());
    for (size_t A = 0; A < Arguments.size(); A++) {
      xmlNodePtr Argument = Arguments[A];
      std::string Name = Attribute(Argument, "Name");
      EXPECT_EQ(Name, Expected[T].Arguments[A]);
      EXPECT_EQ(Attribute(Argument, "Required"), "false");
      EXPECT_FALSE(HasAttribute(Argument, "High")) << Name;
      EXPECT_FALSE(HasAttribute(Argument, "List")) << Name;
      EXPECT_EQ(HasAttribute(Argument, "Low"), Name == "-PortCount") << Name;
      if (Name == "-DevicePath") {
        EXPECT_EQ(Attribute(Argument, "Value"), "NULL");
        EXPECT_EQ(Attribute(Argument, "Type"), "string");
      } else if (Name == "-PortCount") {
        EXPECT_EQ(Attribute(Argument, "Low"), "1");
        EXPECT_EQ(Attribute(Argument, "Type"), "integer");
      } else if (Name == "-Index") {
        EXPECT_EQ(Attribute(Argument, "Value"), "0x3FF");
      }
    }
  }
#endif
}

constexpr const CHAR16 *kColours[] = {u"Red", u"Green", u"Blue", nullptr};
constexpr DIAG_ARGUMENT kShowArguments[] = {
    {u"-Colour", u"Colour of it.", DIAG_ARG_STR, u"Red", nullptr, nullptr, kColours, TRUE},
    {u"-Level", u"Level.", DIAG_ARG_INT, u"5", u"-2", u"7", nullptr, FALSE},
    {u"-Size", u"Size.", DIAG_ARG_UINT64, nullptr, nullptr, u"100", nullptr, FALSE},
    {u"-Verbose", u"Talk.", DIAG_ARG_BOOL, u"YES", nullptr, nullptr, nullptr, FALSE},
    {u"-Odd", u"Odd default.", DIAG_ARG_BOOL, u"maybe", nullptr, nullptr, nullptr, FALSE},
    {u"-Flag", u"A flag.", DIAG_ARG_NONE, nullptr, nullptr, nullptr, nullptr, FALSE},
    {u"-Must", u"A required flag.", DIAG_ARG_NONE, u"x", nullptr, nullptr, nullptr, TRUE},
    {nullptr, nullptr, DIAG_ARG_NONE, nullptr, nullptr, nullptr, nullptr, FALSE},
};
constexpr DIAG_TEST kShowTests[] = {
    {u"Show", u"Every kind of argument.", kShowArguments},
    {u"Bare", u"No argument table.", nullptr},
    {nullptr, nullptr, nullptr},
};
DIAG_MODULE_DESCRIPTOR gShow = {u"Shower", u"Shower.efi", {u'9'}, kShowTests};

TEST_F(Catalog, ArgumentElementsCarryBoundsListsAndRequired) {
  EXPECT_TRUE(DiagPrintCatalog(&gShow, u""));
  std::string Text = CatalogText(u"console");
  const char *Lines[] = {
      "  <ARGUMENT Name=\"-Colour\" Value=\"Red\" Type=\"string\" Description=\"Colour of it.\" Required=\"true\" "
      "List=\"Red,Green,Blue\" />\r\n",
      "  <ARGUMENT Name=\"-Level\" Value=\"5\" Type=\"integer\" Description=\"Level.\" Required=\"false\" Low=\"-2\" "
      "High=\"7\" />\r\n",
      "  <ARGUMENT Name=\"-Size\" Value=\"\" Type=\"integer64\" Description=\"Size.\" Required=\"false\" "
      "High=\"100\" />\r\n",
      "  <ARGUMENT Name=\"-Verbose\" Value=\"YES\" Type=\"boolean\" Description=\"Talk.\" Required=\"false\" />\r\n",
      "  <ARGUMENT Name=\"-Flag\" Value=\"\" Type=\"\" Description=\"A flag.\" Required=\"false\" />\r\n",
      " <TEST Name=\"Bare\" Description=\"No argument table.\">\r\n </TEST>\r\n",
  };
  for (const char *Line : Lines) EXPECT_NE(Text.find(Line), std::string::npos) << Line << "\nin\n" << Text;
#if PALLISTOR_TEST_LIBXML2
  XmlDocument Xml(Text);
  EXPECT_NE(Xml.Doc, nullptr) << Text;
#endif
}

TEST_F(Catalog, FileThatCannotBeOpenedFallsBackToTheConsole) {
  // This firmware gives the module no volume to write on.
  EXPECT_TRUE(DiagPrintCatalog(&gDiagModuleDescriptor, u"catalog.xml"));
  std::string Text = CatalogText(u"console");
  EXPECT_EQ(Text.substr(0, 11), "<DIAGNOSTIC");
}

TEST_F(Catalog, NoDescriptorPrintsOnlyTheTraceLine) {
  EXPECT_TRUE(DiagPrintCatalog(nullptr, nullptr));
  EXPECT_EQ(Fw.Lines, std::vector<std::u16string>{u"printing catalog to console\r\n"});
}

// ---- Usage texts ----

class Usage : public ::testing::Test {
 protected:
  TestFirmware Fw;
};

TEST_F(Usage, GeneralUsageOfTheModule) {
  DiagPrintUsage(&gDiagModuleDescriptor, u"-version", u"-catalog", u"-?", (const CHAR16 *)nullptr);
  std::vector<std::u16string> Expected = {
      u"Usage: Pallistor <test> | -version | -catalog | -?\r\n",
      u"  -version: Print diagnostic's version.\r\n  -catalog: Print diagnostic's XML information.\r\n",
      u"  Available tests are:\r\n",
      u"  -test=ListDevices\r\n",
      u"  -test=HostAdapterTest [-Retries=INT] [-TimeoutBeforeRetry=INT] [-Index=INT] [-DevicePath=STR]\r\n",
      u"  -test=DetectDeviceTest [-Retries=INT] [-TimeoutBeforeRetry=INT] [-Index=INT] [-DevicePath=STR]\r\n",
      u"  -test=DetectAll [-Retries=INT] [-TimeoutBeforeRetry=INT] [-Index=INT] [-DevicePath=STR] "
      u"[-PortsInUse=INT]\r\n",
      u"  -test=PortCountTest [-Retries=INT] [-TimeoutBeforeRetry=INT] [-Index=INT] [-DevicePath=STR] "
      u"[-MinimumPortsToPass=INT]\r\n",
      u"  -test=InteractivePortTest [-ExecutionMode=STR] [-PortCount=INT]\r\n",
  };
  EXPECT_EQ(Fw.Lines, Expected) << Fw.Output();
}

TEST_F(Usage, TestUsageOfPortCountTestInAnyCapitals) {
  EXPECT_TRUE(DiagPrintTestUsage(&gDiagModuleDescriptor, u"portcountTEST"));
  ASSERT_EQ(Fw.Lines.size(), 7u) << Fw.Output();
  EXPECT_EQ(Fw.Lines[0],
            u"Pallistor's PortCountTest test:\r\n  Determines the number of ports supported by all controllers or by "
            u"controller specified, and compares it to the expected value.\r\n");
  EXPECT_EQ(Fw.Lines[1],
            u"Usage: Pallistor -test=PortCountTest [-Retries=INT] [-TimeoutBeforeRetry=INT] [-Index=INT] "
            u"[-DevicePath=STR] [-MinimumPortsToPass=INT]\r\n");
  EXPECT_EQ(Fw.Lines[2],
            u"  -Retries=INT: Number of retries to run the test before a failure. Value of 0 runs test one time with "
            u"no retries. Default=0.\r\n");
  EXPECT_EQ(Fw.Lines[5], u"  -DevicePath=STR: DevicePath of Host Controller Adapter to test. Default=\"NULL\".\r\n");
  for (size_t Index = 2; Index < 7; Index++) {
    EXPECT_EQ(Fw.Lines[Index].find(u"Value range"), std::u16string::npos) << Utf8(Fw.Lines[Index]);
    EXPECT_NE(Fw.Lines[Index].find(u" Default="), std::u16string::npos) << Utf8(Fw.Lines[Index]);
  }
}

TEST_F(Usage, TestUsageOfInteractivePortTestShowsTheRangeOfPortCount) {
  EXPECT_TRUE(DiagPrintTestUsage(&gDiagModuleDescriptor, u"InteractivePortTest"));
  ASSERT_EQ(Fw.Lines.size(), 4u) << Fw.Output();
  EXPECT_EQ(Fw.Lines[2], u"  -ExecutionMode=STR: Test execution mode. Default=\"Customer\".\r\n");
  EXPECT_EQ(Fw.Lines[3], u"  -PortCount=INT: The count of 1394 port to be tested. Value range=1 or higher. Default=1.\r\n");
}

TEST_F(Usage, TestUsageRefusals) {
  EXPECT_FALSE(DiagPrintTestUsage(&gDiagModuleDescriptor, u"Nosuch"));
  EXPECT_FALSE(DiagPrintTestUsage(&gDiagModuleDescriptor, u""));
  EXPECT_FALSE(DiagPrintTestUsage(&gDiagModuleDescriptor, nullptr));
  EXPECT_FALSE(DiagPrintTestUsage(nullptr, u"ListDevices"));
  EXPECT_TRUE(Fw.Lines.empty()) << Fw.Output();
  // A test without an argument table has only its two head lines.
  EXPECT_TRUE(DiagPrintTestUsage(&gShow, u"bare"));
  EXPECT_EQ(Fw.Lines, (std::vector<std::u16string>{u"Shower's Bare test:\r\n  No argument table.\r\n",
                                                    u"Usage: Shower -test=Bare\r\n"}));
}

TEST_F(Usage, PiecesAndHelpLinesOfEveryKind) {
  struct Row {
    const DIAG_ARGUMENT *Argument;
    const char16_t *Piece;
    const char16_t *Help;
  };
  const Row Rows[] = {
      {&kShowArguments[0], u" -Colour=STR", u"-Colour=STR: Colour of it. Possible values=Red|Green|Blue. Default=\"Red\"."},
      {&kShowArguments[1], u" [-Level=INT]", u"-Level=INT: Level. Value range=-2..7. Default=5."},
      {&kShowArguments[2], u" [-Size=UINT64]", u"-Size=UINT64: Size. Value range=100 or lower."},
      {&kShowArguments[3], u" [-Verbose=BOOL]", u"-Verbose=BOOL: Talk. Default=true."},
      {&kShowArguments[4], u" [-Odd=BOOL]", u"-Odd=BOOL: Odd default. Default=false."},
      {&kShowArguments[5], u" [-Flag]", u"-Flag: A flag."},
      {&kShowArguments[6], u" -Must", u"-Must: A required flag. Default=\"x\"."},
      {nullptr, u"", u""},
  };
  for (const Row &R : Rows) {
    CHAR16 Buffer[512];
    EXPECT_EQ(Utf8(DiagArgumentUsage(R.Argument, sizeof(Buffer), Buffer)), Utf8(R.Piece));
    EXPECT_EQ(Utf8(DiagArgumentHelp(R.Argument, sizeof(Buffer), Buffer)), Utf8(R.Help));
  }
  CHAR16 Line[512];
  EXPECT_EQ(Utf8(DiagTestUsageLine(nullptr, sizeof(Line), Line)), "");
  EXPECT_EQ(Utf8(DiagTestUsageLine(&kShowTests[0], sizeof(Line), Line)),
            "-test=Show -Colour=STR [-Level=INT] [-Size=UINT64] [-Verbose=BOOL] [-Odd=BOOL] [-Flag] -Must");
}

TEST_F(Usage, LinesAreCutToTheirBuffers) {
  // 21 characters and a terminator fit; the guard beyond the buffer stays untouched.
  CHAR16 Buffer[24];
  for (CHAR16 &c : Buffer) c = u'#';
  DiagTestUsageLine(&gDiagModuleDescriptor.Tests[4], 22 * sizeof(CHAR16), Buffer);
  EXPECT_EQ(Utf8(Buffer), "-test=PortCountTest [");
  EXPECT_EQ(Buffer[22], u'#');
  for (CHAR16 &c : Buffer) c = u'#';
  DiagArgumentHelp(&gDiagModuleDescriptor.Tests[1].Arguments[0], 22 * sizeof(CHAR16), Buffer);
  EXPECT_EQ(Utf8(Buffer), "-Retries=INT: Number ");
  EXPECT_EQ(Buffer[22], u'#');
  for (CHAR16 &c : Buffer) c = u'#';
  DiagArgumentUsage(&gDiagModuleDescriptor.Tests[1].Arguments[0], 2 * sizeof(CHAR16), Buffer);
  EXPECT_EQ(Utf8(Buffer), " ");
  EXPECT_EQ(Buffer[2], u'#');
}

}  // namespace
