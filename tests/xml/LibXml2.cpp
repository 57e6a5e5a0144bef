// The reader against libxml2: for documents in the dialect it accepts, in all three
// encodings, both build the same elements, attributes, texts (trimmed as ours are) and
// comments in the same order. Documents that libxml2 accepts and ours refuses or reads
// otherwise by its own rules are a table of their own.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "PoolFixture.h"
#include "XmlTestUtil.h"
#include "xml/Xml.h"

namespace {

enum class Encoding { Utf16, Utf8, Bytes };

std::vector<UINT8> Encode(const std::u16string &Doc, Encoding Kind) {
  std::vector<UINT8> Out;
  if (Kind == Encoding::Utf16) {
    Out = {0xFF, 0xFE};
    for (char16_t C : Doc) {
      Out.push_back((UINT8)(C & 0xFF));
      Out.push_back((UINT8)(C >> 8));
    }
  } else if (Kind == Encoding::Utf8) {
    Out = {0xEF, 0xBB, 0xBF};
    for (char C : Utf8(Doc)) Out.push_back((UINT8)C);
  } else {
    for (char16_t C : Doc) Out.push_back((UINT8)C);
  }
  return Out;
}

bool IsXmlSpace(char C) { return C == ' ' || C == '\t' || C == '\n' || C == '\r'; }

std::string Trim(const std::string &Text) {
  size_t Start = 0;
  size_t End = Text.size();
  while (Start < End && IsXmlSpace(Text[Start])) Start++;
  while (End > Start && IsXmlSpace(Text[End - 1])) End--;
  return Text.substr(Start, End - Start);
}

std::string Str(const xmlChar *Text) { return Text == nullptr ? "(null)" : std::string((const char *)Text); }

// libxml2's tree in the form of DumpTree: adjacent text nodes merged, white-space-only
// text between elements dropped, texts trimmed.
void DumpLibXml(const xmlNode *First, int Depth, std::string &Out) {
  std::string Pending;
  bool HasText = false;
  auto Flush = [&] {
    if (HasText && !Trim(Pending).empty()) Out += std::string(2 * Depth, ' ') + "T " + Trim(Pending) + "\n";
    Pending.clear();
    HasText = false;
  };
  for (const xmlNode *Node = First; Node != nullptr; Node = Node->next) {
    if (Node->type == XML_TEXT_NODE) {
      Pending += Str(Node->content);
      HasText = true;
      continue;
    }
    Flush();
    if (Node->type == XML_COMMENT_NODE) {
      Out += std::string(2 * Depth, ' ') + "C " + Str(Node->content) + "\n";
    } else if (Node->type == XML_ELEMENT_NODE) {
      Out += std::string(2 * Depth, ' ') + "E " + Str(Node->name);
      for (const xmlAttr *Attribute = Node->properties; Attribute != nullptr; Attribute = Attribute->next) {
        xmlChar *Value = xmlGetProp(Node, Attribute->name);
        Out += " " + Str(Attribute->name) + "=\"" + Str(Value) + "\"";
        xmlFree(Value);
      }
      Out += "\n";
      DumpLibXml(Node->children, Depth + 1, Out);
    } else {
      Out += "? node type " + std::to_string((int)Node->type) + "\n";
    }
  }
  Flush();
}

// libxml2's reading of the bytes, or "refused".
std::string LibXmlDump(const std::vector<UINT8> &Bytes, bool HasDeclaration) {
  xmlDoc *Doc = xmlReadMemory((const char *)Bytes.data(), (int)Bytes.size(), "doc.xml", nullptr,
                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (Doc == nullptr) return "refused";
  std::string Out;
  if (HasDeclaration) {
    Out += "D " + Str(Doc->version) + "|" + Str(Doc->encoding) + "|" +
           (Doc->standalone == 1 ? "yes" : Doc->standalone == 0 ? "no" : "") + "\n";
  }
  DumpLibXml(Doc->children, 0, Out);
  xmlFreeDoc(Doc);
  return Out;
}

// Our reader keeps carriage returns where an XML processor normalises line ends to "\n"
// (see ExpectedDepartures); the comparison does that normalising for it.
std::string LineEnds(std::string Text) {
  for (size_t At; (At = Text.find("\r\n")) != std::string::npos;) Text.erase(At, 1);
  return Text;
}

class VersusLibXml : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(TestPool::Live(), 0u) << "pool blocks left behind"; }

  std::string OurDump(const std::vector<UINT8> &Bytes, BOOLEAN Repair) {
    CHAR16 *Text = nullptr;
    EXPECT_EQ(FileData2XmlDocString(Bytes.size(), Bytes.data(), &Text), EFI_SUCCESS);
    XML_NODE *Doc = nullptr;
    EFI_STATUS Status = _XmlLoadString(Text, &Doc, Repair);
    gBS->FreePool(Text);
    if (EFI_ERROR(Status)) return "refused";
    std::string Out = DumpTree(Doc);
    XmlFree(Doc);
    return Out;
  }

  void Compare(const std::u16string &Doc, Encoding Kind, const std::string &Label) {
    std::vector<UINT8> Bytes = Encode(Doc, Kind);
    bool HasDeclaration = Doc.rfind(u"<?xml", 0) == 0;
    std::string Theirs = LibXmlDump(Bytes, HasDeclaration);
    ASSERT_NE(Theirs, "refused") << Label << "\n" << Utf8(Doc);
    EXPECT_EQ(LineEnds(OurDump(Bytes, FALSE)), Theirs) << Label << "\n" << Utf8(Doc);
    EXPECT_EQ(LineEnds(OurDump(Bytes, TRUE)), Theirs) << Label << " (repair on)\n" << Utf8(Doc);
  }

  TestPool Pool;
};

// ---- The generated corpus ----

class Generator {
 public:
  Generator(uint32_t Seed, Encoding Kind) : Random_(Seed), Kind_(Kind) {}

  std::u16string Document() {
    std::u16string Out;
    bool Wide = Kind_ != Encoding::Bytes;
    bool Declared = Pick(10) < 7 || (!Wide);  // 8-bit text with Latin-1 characters declares them
    if (Declared) {
      char16_t Q = Quote();
      Out += u"<?xml" + Space(true) + u"version" + Space(false) + u"=" + Space(false) + Q + u"1.0" + Q;
      std::u16string Name = Kind_ == Encoding::Utf16 ? u"UTF-16" : Kind_ == Encoding::Utf8 ? u"UTF-8" : u"ISO-8859-1";
      if (!Wide || Pick(2) == 0) {
        Q = Quote();
        Out += Space(true) + u"encoding=" + Q + Name + Q;
      }
      if (Pick(3) == 0) {
        Q = Quote();
        Out += Space(true) + u"standalone=" + Q + (Pick(2) ? u"yes" : u"no") + Q;
      }
      Out += Space(false) + u"?>";
    }
    for (int Count = Pick(3); Count > 0; Count--) Out += Space(false) + Comment();
    Out += Space(false) + Element(0);
    for (int Count = Pick(3); Count > 0; Count--) Out += Space(false) + Comment();
    return Out + Space(false);
  }

 private:
  int Pick(int N) { return (int)(Random_() % (uint32_t)N); }
  char16_t Quote() { return Pick(2) ? u'"' : u'\''; }

  std::u16string Space(bool Required) {
    static const char16_t *Spaces[] = {u"", u" ", u"\n", u"\r\n", u"\t", u"  \n  "};
    std::u16string S = Spaces[Pick(6)];
    return (Required && S.empty()) ? u" " : S;
  }

  char16_t Letter() {
    static const std::u16string Ascii = u"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_";
    static const std::u16string Wide = u"\u00e9\u00df\u0436\u03bb\u6f22\u00c0";
    static const std::u16string Latin = u"\u00e9\u00df\u00c0\u00f8";
    if (Pick(8) == 0) {
      const std::u16string &Extra = Kind_ == Encoding::Bytes ? Latin : Wide;
      return Extra[Pick((int)Extra.size())];
    }
    return Ascii[Pick((int)Ascii.size())];
  }

  std::u16string Name() {
    std::u16string N(1, Letter());
    static const std::u16string More = u"-.0123456789";
    for (int Count = Pick(6); Count > 0; Count--) N += Pick(3) == 0 ? More[Pick((int)More.size())] : Letter();
    return N;
  }

  // Characters of texts and values: letters, digits, punctuation, the five entities.
  std::u16string Content(const std::u16string &Extra, int MaxLength) {
    static const char16_t *Entities[] = {u"&amp;", u"&lt;", u"&gt;", u"&quot;", u"&apos;"};
    static const std::u16string Plain = u"0123456789 ,.;:!?()+*/=%$#@~^|{}>";
    std::u16string Out;
    for (int Count = Pick(MaxLength); Count > 0; Count--) {
      int Kind = Pick(10);
      if (Kind == 0) {
        Out += Entities[Pick(5)];
      } else if (Kind < 4) {
        Out += Plain[Pick((int)Plain.size())];
      } else if (Kind == 4 && !Extra.empty()) {
        Out += Extra[Pick((int)Extra.size())];
      } else {
        Out += Letter();
      }
    }
    return Out;
  }

  std::u16string Comment() {
    std::u16string Body = Content(u"<>-\"'", 12);
    // No "--" inside, no hyphen at either end, no ampersand (libxml2 keeps entities in
    // comments as they stand; ours decodes them).
    std::u16string Clean;
    for (char16_t C : Body) {
      if (C == u'&' || (C == u'-' && !Clean.empty() && Clean.back() == u'-')) continue;
      Clean += C;
    }
    while (!Clean.empty() && Clean.front() == u'-') Clean.erase(0, 1);
    while (!Clean.empty() && Clean.back() == u'-') Clean.pop_back();
    if (Clean.empty()) Clean = u"c";  // "<!---->" is refused by our rules (see ExpectedDepartures)
    return u"<!--" + Space(false) + Clean + Space(false) + u"-->";
  }

  std::u16string Element(int Depth) {
    std::u16string N = Name();
    std::u16string Out = u"<" + N;
    std::vector<std::u16string> Used;
    for (int Count = Pick(4); Count > 0; Count--) {
      std::u16string A = Name();
      bool Seen = false;
      for (const auto &U : Used) Seen = Seen || U == A;
      if (Seen) continue;
      Used.push_back(A);
      char16_t Q = Quote();
      Out += Space(true) + A + Space(false) + u"=" + Space(false) + Q +
             Content(Q == u'"' ? u"'" : u"\"", 10) + Q;
    }
    Out += Space(false);
    int Form = Pick(Depth >= 4 ? 3 : 5);
    if (Form == 0) return Out + u"/>";
    Out += u">";
    if (Form == 1) {
      Out += Space(false);
    } else if (Form == 2) {
      std::u16string Text = Content(u"\"'\n", 20);
      if (Text.empty() || Text.find_first_not_of(u" \n") == std::u16string::npos) Text = u"x";
      Out += Space(false) + Text + Space(false);
    } else {
      for (int Count = 1 + Pick(4); Count > 0; Count--) {
        Out += Space(false) + (Pick(4) == 0 ? Comment() : Element(Depth + 1));
      }
      Out += Space(false);
    }
    return Out + u"</" + N + Space(false) + u">";
  }

  std::mt19937 Random_;
  Encoding Kind_;
};

TEST_F(VersusLibXml, GeneratedDocumentsInThreeEncodings) {
  const std::pair<Encoding, const char *> Kinds[] = {
      {Encoding::Utf16, "UTF-16"}, {Encoding::Utf8, "UTF-8"}, {Encoding::Bytes, "8-bit"}};
  for (const auto &[Kind, Label] : Kinds) {
    for (uint32_t Seed = 1; Seed <= 400; Seed++) {
      Generator Make(Seed * 7919u + (uint32_t)Kind, Kind);
      Compare(Make.Document(), Kind, std::string(Label) + " seed " + std::to_string(Seed));
      if (HasFatalFailure() || HasFailure()) return;
    }
  }
}

TEST_F(VersusLibXml, HandWrittenDocuments) {
  const char16_t *Docs[] = {
      u"<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<root/>",
      u"<?xml version='1.1'?><r a='&lt;&gt;&amp;&quot;&apos;' b=\"it's\" c='say \"hi\"'/>",
      u"<!-- before --><r>\n  <!-- inside -->\n  <e>  padded text  </e>\n  <e/>\n</r>\n<!-- after -->",
      u"<r><a><b><c><d>deep</d></c></b></a><a2 x='1'/></r>",
      u"<r>&lt;tag&gt; &amp;amp; more</r>",
      u"<r>line one\nline two</r>",
      u"<r attr = 'spaced' ></r >",
      u"<\u00e9l\u00e8ve nom='\u00c9lodie'>caf\u00e9</\u00e9l\u00e8ve>",
      u"<r><e>a &gt; b</e><e>'quoted' \"both\"</e></r>",
  };
  for (const char16_t *Doc : Docs) {
    Compare(Doc, Encoding::Utf16, "UTF-16");
    Compare(Doc, Encoding::Utf8, "UTF-8");
  }
}

TEST_F(VersusLibXml, TheMessageFile) {
  std::ifstream File(PALLISTOR_DATA_DIR "/pallistor.msg.xml", std::ios::binary);
  ASSERT_TRUE(File.good());
  std::stringstream Content;
  Content << File.rdbuf();
  std::string Raw = Content.str();
  std::vector<UINT8> Bytes(Raw.begin(), Raw.end());
  std::string Theirs = LibXmlDump(Bytes, true);
  ASSERT_NE(Theirs, "refused");
  EXPECT_EQ(LineEnds(OurDump(Bytes, TRUE)), Theirs);
}

// Well-formed XML that our reader refuses, or reads otherwise, by its own rules.
TEST_F(VersusLibXml, ExpectedDepartures) {
  struct Case {
    const char *Why;
    const char16_t *Doc;
    const char *Ours;
  } Cases[] = {
      {"document type declaration", u"<!DOCTYPE r><r/>", "refused"},
      {"document type declaration with a subset", u"<!DOCTYPE r [<!ELEMENT r EMPTY>]><r/>", "refused"},
      {"character data section", u"<r><![CDATA[<x>]]></r>", "refused"},
      {"empty comment", u"<!----><r/>", "refused"},
      {"processing instruction", u"<?xml-stylesheet href='s.css'?><r/>", "refused"},
      {"processing instruction inside", u"<r><?pi x?></r>", "refused"},
      {"text after a child element", u"<r><e/>tail</r>", "refused"},
      {"child element after text", u"<r>head<e>x</e></r>", "refused"},
      {"text around an empty element: one text", u"<r>a<e/>b</r>", "E r\n  T a<e/>b\n"},
      {"numeric reference in text stays", u"<r>&#65;&#x42;</r>", "E r\n  T &#65;&#x42;\n"},
      {"numeric reference in a value stays", u"<r a='&#65;'/>", "E r a=\"&#65;\"\n"},
      {"entities in a comment are decoded", u"<r><!-- &lt; --></r>", "E r\n  C  < \n"},
      {"line ends are not normalised", u"<r>a\r\nb</r>", "E r\n  T a\r\nb\n"},
      {"attribute values are not normalised", u"<r a='x\ty'/>", "E r a=\"x\ty\"\n"},
      {"astral character in a name", u"<r\xd835\xdc00/>", "refused"},
  };
  for (const Case &C : Cases) {
    std::vector<UINT8> Bytes = Encode(C.Doc, Encoding::Utf16);
    EXPECT_NE(LibXmlDump(Bytes, false), "refused") << C.Why;
    EXPECT_EQ(OurDump(Bytes, FALSE), C.Ours) << C.Why;
  }
}

}  // namespace
