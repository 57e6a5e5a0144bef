// Which element of a message file is the message: the search over a parsed tree, and the
// host-side lookup over the shipped message file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "../xml/PoolFixture.h"
#include "../xml/XmlTestUtil.h"
#include "diaglib/DiagMessage.h"
#include "platform/host/MessageText.h"
#include "xml/Xml.h"

namespace {

const std::filesystem::path kMessageFile = std::filesystem::path(PALLISTOR_SOURCE_DIR) / "data" / "pallistor.msg.xml";
const uint32_t kMessageNumbers[] = {19, 34, 40, 1010, 1011, 1020, 1021};

class MessageSearch : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(TestPool::Live(), 0u) << "pool blocks left behind"; }
  // The text found for Number in the document Doc, or "none".
  std::string Find(const std::u16string &Doc, uint32_t Number, const CHAR16 *Language = u"eng") {
    XML_NODE *Tree = nullptr;
    EXPECT_EQ(_XmlLoadString(Doc.c_str(), &Tree, TRUE), EFI_SUCCESS) << Utf8(Doc);
    const XML_NODE *Text = DiagFindMessage(Tree, Language, Number);
    std::string Out = Text == nullptr ? "none" : Utf8(Text->Name);
    XmlFree(Tree);
    return Out;
  }
  TestPool Pool;
};

TEST_F(MessageSearch, WhichChildIsAMessage) {
  struct Case {
    const char *Why;
    std::u16string Doc;
    uint32_t Number;
    const char *Text;
  } Cases[] = {
      {"decimal", u"<f><eng><Message ID='19'> nineteen </Message></eng></f>", 19, "nineteen"},
      {"hexadecimal with 0x", u"<f><eng><Message ID='0x13'>hex</Message></eng></f>", 19, "hex"},
      {"hexadecimal with h", u"<f><eng><Message ID='13h'>hex h</Message></eng></f>", 19, "hex h"},
      // The ID is the number it reads as, not its spelling.
      {"leading zeros", u"<f><eng><Message ID='7'>seven</Message><Message ID='0019'>zeros</Message></eng></f>", 19,
       "zeros"},
      {"007 is 7", u"<f><eng><Message ID='70'>seventy</Message><Message ID='007'>seven</Message></eng></f>", 7,
       "seven"},
      {"blanks and a plus sign", u"<f><eng><Message ID='1'>one</Message><Message ID=' +1010'>ok</Message></eng></f>",
       1010, "ok"},
      {"digits that spell another number", u"<f><eng><Message ID='191'>a</Message><Message ID='1'>b</Message>"
       u"<Message ID='19h'>c</Message><Message ID='19'>d</Message></eng></f>", 19, "d"},
      {"beyond 32 bits the number wraps", u"<f><eng><Message ID='4294967315'>wrapped</Message></eng></f>", 19,
       "wrapped"},
      {"the first of two with one number",
       u"<f><eng><Message ID='19'>first</Message><Message ID='19'>second</Message></eng></f>", 19, "first"},
      {"a comment after the text is part of the text",
       u"<f><eng><Message ID='19'>x<!-- c --></Message><Message ID='19'>next</Message></eng></f>", 19,
       "x<!-- c -->"},
      {"a comment and an element: skipped",
       u"<f><eng><Message ID='19'><!-- c --><Message ID='19'>inner</Message></Message>"
       u"<Message ID='19'>next</Message></eng></f>",
       19, "next"},
      {"no text: skipped", u"<f><eng><Message ID='19'/><Message ID='19'>  </Message><Message ID='19'>t</Message></eng></f>",
       19, "t"},
      {"Message in capitals counts", u"<f><eng><MESSAGE ID='19'>caps</MESSAGE></eng></f>", 19, "caps"},
      {"an attribute id is no ID", u"<f><eng><Message id='19'>lower</Message></eng></f>", 19, "none"},
      {"other children are passed over",
       u"<f><eng><!-- c --><Other ID='19'>o</Other><Message ID='20'>a</Message><Message ID='19'>b</Message></eng></f>",
       19, "b"},
      {"entities decoded", u"<f><eng><Message ID='1'>a &amp; &lt;b&gt;</Message></eng></f>", 1, "a & <b>"},
      {"language nested deep", u"<f><a><b><c><eng><Message ID='19'>deep</Message></eng></c></b></a></f>", 19, "deep"},
      {"only the first language element is searched",
       u"<f><eng><Message ID='1'>one</Message></eng><eng><Message ID='19'>late</Message></eng></f>", 19, "none"},
      {"grandchildren are no messages", u"<f><eng><g><Message ID='19'>g</Message></g></eng></f>", 19, "none"},
      {"the language before the root", u"<eng><Message ID='19'>top</Message></eng>", 19, "top"},
  };
  for (const Case &C : Cases) {
    EXPECT_EQ(Find(C.Doc, C.Number), C.Text) << C.Why;
  }
  EXPECT_EQ(Find(u"<f><ENG><Message ID='19'>caps</Message></ENG></f>", 19), "none");
  EXPECT_EQ(Find(u"<f><fra><Message ID='19'>fr</Message></fra></f>", 19, u"fra"), "fr");
}

// A comment beside the text cannot come from a parsed file (the text would take it in, or
// the file would be refused), so this tree is built by hand.
TEST_F(MessageSearch, TextWithACommentBesideItIsNoMessage) {
  XML_NODE *Eng = nullptr, *First = nullptr, *Second = nullptr, *Text = nullptr, *Comment = nullptr,
           *Other = nullptr;
  ASSERT_EQ(XmlNewElement(u"eng", &Eng), EFI_SUCCESS);
  ASSERT_EQ(XmlNewElement(u"Message", &First), EFI_SUCCESS);
  ASSERT_EQ(XmlNewElement(u"Message", &Second), EFI_SUCCESS);
  ASSERT_EQ(XmlNewNode(XML_NODE_TEXT, u"first", &Text), EFI_SUCCESS);
  ASSERT_EQ(XmlNewComment(u"c", &Comment), EFI_SUCCESS);
  ASSERT_EQ(XmlNewNode(XML_NODE_TEXT, u"second", &Other), EFI_SUCCESS);
  ASSERT_EQ(XmlSetAttribute(First, u"ID", u"%d", (UINT32)19), EFI_SUCCESS);
  ASSERT_EQ(XmlSetAttribute(Second, u"ID", u"%d", (UINT32)19), EFI_SUCCESS);
  XmlInsertNode(First, Eng, XML_INSERT_FIRST_CHILD);
  XmlInsertNode(Second, First, XML_INSERT_AFTER);
  XmlInsertNode(Text, First, XML_INSERT_FIRST_CHILD);
  XmlInsertNode(Comment, Text, XML_INSERT_AFTER);
  XmlInsertNode(Other, Second, XML_INSERT_FIRST_CHILD);
  const XML_NODE *Found = DiagFindMessage(Eng, u"eng", 19);
  ASSERT_NE(Found, nullptr);
  EXPECT_EQ(Text16(Found->Name), u"second");
  XmlFree(Eng);
}

std::vector<uint8_t> ReadBytes(const std::filesystem::path &Path) {
  std::ifstream File(Path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(File)), std::istreambuf_iterator<char>());
}

TEST_F(MessageSearch, ShippedFileHoldsEveryPrompt) {
  long Before = TestPool::Allocations();
  for (uint32_t Number : kMessageNumbers) {
    std::optional<std::u16string> Text = host::MessageText(kMessageFile, Number);
    ASSERT_TRUE(Text.has_value()) << Number;
    std::string Plain = Utf8(*Text);
    EXPECT_NE(Plain.find("press Enter"), std::string::npos) << Number << ": " << Plain;
    EXPECT_NE(Plain.find("host adapter under test"), std::string::npos) << Number << ": " << Plain;
    for (unsigned char C : Plain) EXPECT_LT(C, 0x80) << Number << ": ASCII only";
    EXPECT_EQ(host::MessageText(kMessageFile, Number, "fra"), Text) << "falls back to eng";
  }
  EXPECT_FALSE(host::MessageText(kMessageFile, 18).has_value());
  // Host lookups take nothing from the firmware's pool.
  EXPECT_EQ(TestPool::Allocations(), Before);
}

TEST_F(MessageSearch, HostLookupFallsBackToTheAlternativeFile) {
  std::filesystem::path Dir = std::filesystem::temp_directory_path() / ("pallistor-msg-" + std::to_string(getpid()));
  std::filesystem::create_directories(Dir);
  std::filesystem::copy_file(kMessageFile, Dir / "x_pallistor.msg.xml", std::filesystem::copy_options::overwrite_existing);
  EXPECT_TRUE(host::MessageText(Dir / "pallistor.msg.xml", 40).has_value()) << "missing file: the x_ file serves";
  {
    std::ofstream Broken(Dir / "pallistor.msg.xml");
    Broken << "<f><eng></g>";
  }
  EXPECT_FALSE(host::MessageText(Dir / "pallistor.msg.xml", 40).has_value()) << "a broken file ends the search";
  {
    std::ofstream Other(Dir / "pallistor.msg.xml");
    Other << "<f><eng><Message ID='40'>own</Message></eng></f>";
  }
  EXPECT_EQ(host::MessageText(Dir / "pallistor.msg.xml", 40), std::u16string(u"own"));
  EXPECT_TRUE(host::MessageText(Dir / "pallistor.msg.xml", 19).has_value()) << "not in the file: the x_ file serves";
  std::filesystem::remove_all(Dir);

  EXPECT_EQ(host::MessageTextFromBytes(ReadBytes(kMessageFile), 1021), host::MessageText(kMessageFile, 1021));
}

}  // namespace
