// The parser: byte-to-text conversion, accepted and refused documents, repair, and
// pool failures at every step.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PoolFixture.h"
#include "XmlTestUtil.h"
#include "xml/Xml.h"

namespace {

std::vector<UINT8> Bytes(std::initializer_list<int> List) {
  std::vector<UINT8> Out;
  for (int B : List) Out.push_back((UINT8)B);
  return Out;
}

class XmlParser : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(TestPool::Live(), 0u) << "pool blocks left behind"; }

  // The dump of the parsed text, or "refused" (and the status in LastStatus).
  std::string Parse(const std::u16string &Text, bool Repair) {
    XML_NODE *Doc = (XML_NODE *)1;
    LastStatus = _XmlLoadString(Text.c_str(), &Doc, Repair);
    if (EFI_ERROR(LastStatus)) {
      EXPECT_EQ(Doc, nullptr);
      return "refused";
    }
    std::string Links = CheckLinks(Doc);
    EXPECT_EQ(Links, "");
    std::string Out = DumpTree(Doc);
    XmlFree(Doc);
    return Out;
  }

  std::u16string Convert(const std::vector<UINT8> &Data) {
    CHAR16 *Text = nullptr;
    EXPECT_EQ(FileData2XmlDocString(Data.size(), Data.data(), &Text), EFI_SUCCESS);
    std::u16string Out = Text16(Text);
    gBS->FreePool(Text);
    return Out;
  }

  EFI_STATUS LastStatus = EFI_SUCCESS;
  TestPool Pool;
};

TEST_F(XmlParser, ByteOrderMarkDecidesTheConversion) {
  struct Case {
    const char *Name;
    std::vector<UINT8> In;
    std::u16string Out;
  } Cases[] = {
      {"empty", {}, u""},
      {"UTF-16LE", Bytes({0xFF, 0xFE, 'a', 0, 0xAC, 0x20}), u"a\u20ac"},
      {"UTF-16LE odd size drops the last byte", Bytes({0xFF, 0xFE, 'a', 0, 'b'}), u"a"},
      {"UTF-16LE mark alone", Bytes({0xFF, 0xFE}), u""},
      {"UTF-16LE zero unit ends the text", Bytes({0xFF, 0xFE, 'a', 0, 0, 0, 'b', 0}), u"a"},
      {"UTF-16BE is 8-bit text", Bytes({0xFE, 0xFF, 0, 'a'}), u"\u00fe\u00ff"},
      {"one byte of a mark is 8-bit text", Bytes({0xFF}), u"\u00ff"},
      {"UTF-8 mark alone", Bytes({0xEF, 0xBB, 0xBF}), u""},
      {"two bytes of the UTF-8 mark", Bytes({0xEF, 0xBB}), u"\u00ef\u00bb"},
      {"UTF-8 one to three bytes", Bytes({0xEF, 0xBB, 0xBF, 'a', 0xC3, 0xA9, 0xE2, 0x82, 0xAC}), u"a\u00e9\u20ac"},
      {"UTF-8 four bytes give a surrogate pair", Bytes({0xEF, 0xBB, 0xBF, 0xF0, 0x9F, 0x98, 0x80, 'z'}),
       u"\U0001F600z"},
      {"UTF-8 first and last characters beyond U+FFFF",
       Bytes({0xEF, 0xBB, 0xBF, 0xF0, 0x90, 0x80, 0x80, 0xF4, 0x8F, 0xBF, 0xBF}), u"\U00010000\U0010FFFF"},
      {"UTF-8 four bytes beyond U+10FFFF", Bytes({0xEF, 0xBB, 0xBF, 0xF4, 0x90, 0x80, 0x80, 'z'}), u"\ufffdz"},
      {"UTF-8 overlong forms keep their value", Bytes({0xEF, 0xBB, 0xBF, 0xC1, 0x81, 0xF8, 0x80, 0x9F, 0x98, 0x80}),
       u"A\U0001F600"},
      {"UTF-8 six bytes", Bytes({0xEF, 0xBB, 0xBF, 0xFC, 0x80, 0x80, 0x81, 0x82, 0x83, 'z'}), u"\u1083z"},
      {"UTF-8 six bytes beyond U+10FFFF", Bytes({0xEF, 0xBB, 0xBF, 0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF, 'z'}),
       u"\ufffdz"},
      {"UTF-8 truncated sequence ends the text", Bytes({0xEF, 0xBB, 0xBF, 'a', 0xE2, 0x82}), u"a"},
      {"UTF-8 bad continuation ends the text", Bytes({0xEF, 0xBB, 0xBF, 'a', 0xC3, 'b', 'c'}), u"a"},
      {"UTF-8 stray continuation ends the text", Bytes({0xEF, 0xBB, 0xBF, 'a', 0x80, 'b'}), u"a"},
      {"UTF-8 FE and FF end the text", Bytes({0xEF, 0xBB, 0xBF, 'a', 0xFE, 'b'}), u"a"},
      {"8-bit text", Bytes({'a', 0xE9, 0x80}), u"a\u00e9\u0080"},
      {"8-bit zero byte ends the text", Bytes({'a', 0, 'b'}), u"a"},
  };
  for (const Case &C : Cases) {
    EXPECT_EQ(Convert(C.In), C.Out) << C.Name;
  }
  CHAR16 *Text = nullptr;
  EXPECT_EQ(FileData2XmlDocString(1, nullptr, &Text), EFI_INVALID_PARAMETER);
  EXPECT_EQ(FileData2XmlDocString(0, nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(XmlParser, ThreeEncodingsGiveOneTree) {
  const std::u16string Doc =
      u"<?xml version=\"1.0\" encoding=\"x\"?>\r\n<!-- list -->\r\n<list kind='a &amp; b'>\r\n"
      u"  <item n=\"1\">caf\u00e9 &lt;1&gt;</item>\r\n  <item n=\"2\"/>\r\n</list>\r\n";
  std::vector<UINT8> Utf16 = Bytes({0xFF, 0xFE});
  std::vector<UINT8> Utf8Bytes = Bytes({0xEF, 0xBB, 0xBF});
  std::vector<UINT8> Latin1;
  for (char16_t C : Doc) {
    Utf16.push_back((UINT8)(C & 0xFF));
    Utf16.push_back((UINT8)(C >> 8));
    Latin1.push_back((UINT8)C);
  }
  for (char C : Utf8(Doc)) Utf8Bytes.push_back((UINT8)C);
  const std::string Expected =
      "D 1.0|x|\nC  list \nE list kind=\"a & b\"\n  E item n=\"1\"\n    T caf\xc3\xa9 <1>\n  E item n=\"2\"\n";
  EXPECT_EQ(Parse(Convert(Utf16), false), Expected);
  EXPECT_EQ(Parse(Convert(Utf8Bytes), false), Expected);
  EXPECT_EQ(Parse(Convert(Latin1), false), Expected);
  // Big-endian UTF-16 is read as 8-bit text and refused.
  std::vector<UINT8> BigEndian = Bytes({0xFE, 0xFF});
  for (char16_t C : Doc) {
    BigEndian.push_back((UINT8)(C >> 8));
    BigEndian.push_back((UINT8)(C & 0xFF));
  }
  EXPECT_EQ(Parse(Convert(BigEndian), false), "refused");
}

struct ParseCase {
  const char *Name;
  std::u16string Text;
  std::string Plain;     // without repair
  std::string Repaired;  // with repair
};

TEST_F(XmlParser, DocumentTable) {
  const std::string R = "refused";
  std::vector<ParseCase> Cases = {
      {"declaration in capitals", u"<?XML VERSION='1.0' ENCODING=\"utf-8\" STANDALONE='yes'?><a/>",
       "D 1.0|utf-8|yes\nE a\n", ""},
      {"declaration without spaces", u"<?xmlversion='1.10'standalone=\"no\"?><a/>", "D 1.10|(null)|no\nE a\n", ""},
      {"version 2.0", u"<?xml version='2.0'?><a/>", R, R},
      {"version without a fraction", u"<?xml version='1'?><a/>", R, R},
      {"version with a tail", u"<?xml version='1.0a'?><a/>", R, R},
      {"standalone Yes", u"<?xml version='1.0' standalone='Yes'?><a/>", R, R},
      {"mixed quotes", u"<?xml version='1.0\"?><a/>", R, R},
      {"declaration unterminated", u"<?xml version='1.0'", R, R},
      {"processing instruction", u"<?pi data?><a/>", R, R},
      {"byte-order mark character", u"\ufeff<a/>", "E a\n", ""},
      {"empty comment", u"<!----><a/>", R, R},
      {"comment starting with a hyphen", u"<!--- x --><a/>", R, R},
      {"comment ending with a hyphen", u"<!-- x ---><a/>", R, R},
      {"comment with a double hyphen", u"<!-- a--b --><a/>", "C  a--b \nE a\n", ""},
      {"comment decodes entities", u"<!--&lt;--><a/>", "C <\nE a\n", ""},
      {"comment unterminated", u"<a><!-- x </a>", R, R},
      {"two top-level elements", u"<a/><b x='1'/>", "E a\nE b x=\"1\"\n", ""},
      {"attributes without spaces, both quotes", u"<a x='1\"'y=\"2'\" z = '3'/>",
       "E a x=\"1\"\" y=\"2'\" z=\"3\"\n", ""},
      {"attribute value across lines with markup", u"<a x='<b>\r\n&amp;'/>", "E a x=\"<b>\r\n&\"\n", ""},
      {"repeated attribute keeps the last value", u"<a x='1' y='2' x='3'/>", "E a x=\"3\" y=\"2\"\n", ""},
      {"attribute without a value", u"<a x/>", R, R},
      {"attribute unquoted", u"<a x=1/>", R, R},
      {"attribute quote unterminated", u"<a x='1/>", R, R},
      {"end tag with space", u"<a></a >", "E a\n", ""},
      {"end tag with a space before the name", u"<a></ a>", R, R},
      {"text trimmed and decoded", u"<a>\r\n  x &amp; y\t\r\n</a>", "E a\n  T x & y\n", ""},
      {"text keeps an empty-element tag", u"<a>text<b/></a>", "E a\n  T text<b/>\n", ""},
      {"text followed by a child element", u"<a>text<b></b></a>", R, R},
      {"child element followed by text", u"<a><b/>text</a>", R, R},
      {"text without an end tag", u"<a>text", R, R},
      {"text at the top level", u"text<a/>", R, R},
      {"white space only", u" \r\n\t ", R, R},
      {"empty text", u"", R, R},
      {"last element never closed", u"<a><b>x</b>", R, "E a\n  E b\n    T x\n"},
      {"several elements never closed", u"<a><b><c>", R, "E a\n"},
      {"unclosed element inside a closed one", u"<r><a><b>x</b><c></a><d/></r>", R,
       "E r\n  E a\n    E b\n      T x\n  E d\n"},
      {"two repairs side by side", u"<r><a><b><c></b><d></a></r>", R, "E r\n  E a\n    E b\n"},
      {"a repair covering an earlier one", u"<r><a><b><c><d></c><e></a></r>", R, "E r\n  E a\n"},
      {"end tag matching nothing", u"<a></b>", R, R},
      {"end tag without any open element", u"</a>", R, R},
      {"end tag after the document", u"<a/></a>", R, R},
      {"doctype", u"<!DOCTYPE a><a/>", R, R},
      {"doctype inside", u"<a><!DOCTYPE a></a>", R, R},
      {"character data", u"<a><![CDATA[x]]></a>", R, R},
      {"numeric reference stays", u"<a>&#65;</a>", "E a\n  T &#65;\n", ""},
      {"declaration inside an element", u"<a><?xml version='1.0'?></a>", "E a\n  D 1.0|(null)|\n", ""},
      {"name characters", u"<_x.y-z:1 \u00e9\u00b7='v'/>", "E _x.y-z:1 \u00e9\u00b7=\"v\"\n", ""},
      {"name starting with a digit", u"<1a/>", R, R},
      {"name starting with a middle dot", u"<\u00b7a/>", R, R},
      {"surrogate in a name", u"<a\xd83d\xde00/>", R, R},
  };
  for (ParseCase &C : Cases) {
    if (C.Repaired.empty()) C.Repaired = C.Plain;
  }
  for (const ParseCase &C : Cases) {
    std::string Plain = Parse(C.Text, false);
    EXPECT_EQ(Plain, C.Plain) << C.Name << " (repair off)";
    if (Plain == "refused") {
      EXPECT_EQ(LastStatus, EFI_UNSUPPORTED) << C.Name;
    }
    std::string Repaired = Parse(C.Text, true);
    EXPECT_EQ(Repaired, C.Repaired) << C.Name << " (repair on)";
    if (Repaired == "refused") {
      EXPECT_EQ(LastStatus, EFI_UNSUPPORTED) << C.Name;
    }
  }
}

// A document that uses every construct; each of its allocations in turn fails.
TEST_F(XmlParser, PoolFailureAtEveryStepIsCleanlyRefused) {
  const std::u16string Doc =
      u"<?xml version='1.0' encoding='utf-8' standalone='no'?><!--c--><r a='1' b='&amp;'><s>t</s><u/>"
      u"<v><w>";  // the last two are repaired
  long Before = TestPool::Allocations();
  std::string Good = Parse(Doc, true);
  ASSERT_NE(Good, "refused");
  long Needed = TestPool::Allocations() - Before;
  for (long Fail = 0; Fail < Needed; Fail++) {
    TestPool::FailAllocation(TestPool::Allocations() + Fail);
    XML_NODE *Out = (XML_NODE *)1;
    EFI_STATUS Status = _XmlLoadString(Doc.c_str(), &Out, TRUE);
    TestPool::FailAllocation(-1);
    EXPECT_TRUE(Status == EFI_OUT_OF_RESOURCES || Status == EFI_UNSUPPORTED) << "allocation " << Fail;
    EXPECT_EQ(Out, nullptr) << "allocation " << Fail;
    EXPECT_EQ(TestPool::Live(), 0u) << "allocation " << Fail;
  }
}

// Every prefix of a document, with repair on and off: a tree or a refusal, and the pool
// as it was.
TEST_F(XmlParser, EveryTruncationIsRefusedOrRepaired) {
  const std::u16string Doc =
      u"<?xml version=\"1.0\"?><!-- c --><r a='1' b=\"&lt;\"><s>text &amp; more</s><t/><u><v>x</v></u></r>";
  for (size_t Length = 0; Length <= Doc.size(); Length++) {
    for (bool Repair : {false, true}) {
      std::string Result = Parse(Doc.substr(0, Length), Repair);
      EXPECT_EQ(TestPool::Live(), 0u) << Length;
      if (Length == Doc.size()) {
        EXPECT_NE(Result, "refused");
      }
    }
  }
}

TEST_F(XmlParser, LongValuesAndNames) {
  std::u16string Value(100000, u'v');
  std::u16string Name(50000, u'n');
  std::string Dump = Parse(u"<" + Name + u" " + Name + u"='" + Value + u"'>" + Value + u"</" + Name + u">", false);
  std::string N = Utf8(Name);
  EXPECT_EQ(Dump, "E " + N + " " + N + "=\"" + std::string(511, 'v') + "\"\n  T " + std::string(100000, 'v') + "\n");
  EXPECT_EQ(Parse(u"<a x='" + Value, true), "refused");
  EXPECT_EQ(Parse(u"<a x='" + Value + u"'", true), "refused");
  EXPECT_EQ(Parse(u"<!--" + Value, true), "refused");
  EXPECT_EQ(Parse(u"<?xml version='1." + std::u16string(10000, u'0') + u"'?><a/>", true).substr(0, 6), "D 1.00");
}

}  // namespace
