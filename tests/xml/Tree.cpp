// The document tree: building, attributes, walks, entity decoding and freeing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PoolFixture.h"
#include "XmlTestUtil.h"
#include "xml/Xml.h"

namespace {

class XmlTree : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(TestPool::Live(), 0u) << "pool blocks left behind"; }
  XML_NODE *Element(const CHAR16 *Name) {
    XML_NODE *Node = nullptr;
    EXPECT_EQ(XmlNewElement(Name, &Node), EFI_SUCCESS);
    return Node;
  }
  TestPool Pool;
};

TEST_F(XmlTree, InsertionKeepsTheLinksOfBothWays) {
  XML_NODE *Root = Element(u"root");
  XML_NODE *B = Element(u"b");
  XML_NODE *A = Element(u"a");
  XML_NODE *C = Element(u"c");
  XML_NODE *Note = nullptr;
  ASSERT_EQ(XmlNewComment(u"note", &Note), EFI_SUCCESS);
  ASSERT_EQ(XmlInsertNode(B, Root, XML_INSERT_FIRST_CHILD), EFI_SUCCESS);  // only child
  EXPECT_EQ(Root->FirstChild, B);
  EXPECT_EQ(Root->LastChild, B);
  ASSERT_EQ(XmlInsertNode(A, Root, XML_INSERT_FIRST_CHILD), EFI_SUCCESS);  // in front of b
  ASSERT_EQ(XmlInsertNode(C, B, XML_INSERT_AFTER), EFI_SUCCESS);           // after the last: new LastChild
  ASSERT_EQ(XmlInsertNode(Note, A, XML_INSERT_AFTER), EFI_SUCCESS);        // between a and b
  EXPECT_EQ(CheckLinks(Root), "");
  EXPECT_EQ(DumpTree(Root), "E root\n  E a\n  C note\n  E b\n  E c\n");
  EXPECT_EQ(Root->LastChild, C);

  // A comment takes no children; a NULL node is refused.
  XML_NODE *Extra = Element(u"extra");
  EXPECT_EQ(XmlInsertNode(Extra, Note, XML_INSERT_FIRST_CHILD), EFI_INVALID_PARAMETER);
  EXPECT_EQ(XmlInsertNode(nullptr, Root, XML_INSERT_AFTER), EFI_INVALID_PARAMETER);
  // Top-level siblings: a document of two nodes.
  ASSERT_EQ(XmlInsertNode(Extra, Root, XML_INSERT_AFTER), EFI_SUCCESS);
  EXPECT_EQ(Extra->Parent, nullptr);
  EXPECT_EQ(XmlFirstNode(Extra), Root);
  XmlFree(C);  // any node frees the whole document
}

TEST_F(XmlTree, AttributesReplaceInPlaceAndAreCut) {
  XML_NODE *Node = Element(u"e");
  ASSERT_EQ(XmlSetAttribute(Node, u"first", u"%s", u"1"), EFI_SUCCESS);
  ASSERT_EQ(XmlSetAttribute(Node, u"second", u"n=%d", (UINT32)42), EFI_SUCCESS);
  ASSERT_EQ(XmlSetAttribute(Node, u"First", u"%s", u"case counts"), EFI_SUCCESS);
  ASSERT_EQ(XmlSetAttribute(Node, u"first", u"%s", u"newer &lt;v&gt;"), EFI_SUCCESS);
  EXPECT_EQ(DumpTree(Node), "E e first=\"newer <v>\" second=\"n=42\" First=\"case counts\"\n");
  EXPECT_EQ(Text16(XmlGetAttribute(Node, u"First")), u"case counts");
  EXPECT_EQ(XmlGetAttribute(Node, u"FIRST"), nullptr);

  std::u16string Long(600, u'v');
  ASSERT_EQ(XmlSetAttribute(Node, u"long", u"%s", Long.c_str()), EFI_SUCCESS);
  EXPECT_EQ(Text16(XmlGetAttribute(Node, u"long")), Long.substr(0, 511));

  XML_NODE *Comment = nullptr;
  ASSERT_EQ(XmlNewComment(u"first", &Comment), EFI_SUCCESS);
  EXPECT_EQ(XmlGetAttribute(Comment, u"first"), nullptr);
  EXPECT_EQ(XmlSetAttribute(Comment, u"first", u"%s", u"x"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(XmlGetAttribute(nullptr, u"first"), nullptr);
  EXPECT_EQ(XmlGetAttribute(Node, nullptr), nullptr);
  XmlFree(Comment);
  XmlFree(Node);
}

TEST_F(XmlTree, AttributeAllocationFailureLeavesTheElementAsItWas) {
  for (long Fail = 0;; Fail++) {
    XML_NODE *Node = Element(u"e");
    ASSERT_EQ(XmlSetAttribute(Node, u"kept", u"%s", u"old"), EFI_SUCCESS);
    ASSERT_EQ(XmlSetAttribute(Node, u"other", u"%s", u"x"), EFI_SUCCESS);
    std::string Before = DumpTree(Node);
    TestPool::FailAllocation(TestPool::Allocations() + Fail);
    EFI_STATUS Status = XmlSetAttribute(Node, u"added", u"%s", u"new");
    TestPool::FailAllocation(-1);
    if (Status == EFI_SUCCESS) {
      EXPECT_EQ(DumpTree(Node), Before.substr(0, Before.size() - 1) + " added=\"new\"\n");
      XmlFree(Node);
      EXPECT_GE(Fail, 3) << "a new attribute takes a value, a name and an array";
      break;
    }
    EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(DumpTree(Node), Before);
    XmlFree(Node);
    EXPECT_EQ(TestPool::Live(), 0u) << "allocation " << Fail;
  }
}

// root( decl-like comment, a( b( c ) ), d ), then a second top-level element e(f).
class XmlWalk : public XmlTree {
 protected:
  void SetUp() override {
    ASSERT_EQ(_XmlLoadString(u"<!--top--><root><a><b><c/></b></a><d/></root><e><f/></e>", &Doc, FALSE), EFI_SUCCESS);
  }
  void TearDown() override {
    XmlFree(Doc);
    XmlTree::TearDown();
  }
  XML_NODE *Doc = nullptr;
};

TEST_F(XmlWalk, DocumentOrderCoversTheWholeDocument) {
  std::string Order;
  for (XML_NODE *Node = Doc; Node != nullptr; Node = XmlNextNode(Node, XML_ORDER_DOCUMENT)) {
    Order += Utf8(Node->Name) + " ";
  }
  EXPECT_EQ(Order, "top root a b c d e f ");
  XML_NODE *A = XmlFindElement(Doc, u"a");
  ASSERT_NE(A, nullptr);
  EXPECT_EQ(XmlNextNode(A, XML_ORDER_SIBLING), XmlFindElement(Doc, u"d"));
  EXPECT_EQ(XmlNextNode(nullptr, XML_ORDER_DOCUMENT), nullptr);
}

TEST_F(XmlWalk, FindElementSearchesOnPastTheSubtree) {
  XML_NODE *C = XmlFindElement(Doc, u"c");  // from the first node, at depth 3
  ASSERT_NE(C, nullptr);
  EXPECT_EQ(C->Parent->Parent->Parent->Name, std::u16string(u"root"));
  XML_NODE *B = XmlFindElement(Doc, u"b");
  EXPECT_EQ(XmlFindElement(B, u"b"), B);  // the start node itself counts
  XML_NODE *F = XmlFindElement(B, u"f");  // outside b's subtree, in the next top-level element
  ASSERT_NE(F, nullptr);
  EXPECT_EQ(F->Parent->Name, std::u16string(u"e"));
  EXPECT_EQ(XmlFindElement(F, u"a"), nullptr);  // nothing behind the start is searched
  EXPECT_EQ(XmlFindElement(Doc, u"top"), nullptr);  // a comment is no element
  EXPECT_EQ(XmlFindElement(Doc, u"ROOT"), nullptr);
  EXPECT_EQ(XmlFindElement(nullptr, u"a"), nullptr);
  EXPECT_EQ(XmlFirstNode(F), Doc);
}

TEST_F(XmlTree, FreeingADeepNodeFreesEverything) {
  XML_NODE *Doc = nullptr;
  ASSERT_EQ(_XmlLoadString(u"<?xml version='1.0'?><!--a--><r x='1'><s><t>text</t></s></r><!--b-->", &Doc, FALSE),
            EFI_SUCCESS);
  XML_NODE *Text = XmlFindElement(Doc, u"t")->FirstChild;
  ASSERT_EQ(Text->Type, XML_NODE_TEXT);
  XmlFree(Text);
  EXPECT_EQ(TestPool::Live(), 0u);
  XmlFree(nullptr);
}

// A parsed document and nodes made one by one, in either direction: attributes set on
// parsed elements, nodes of their own put into a parsed tree and a parsed tree put after
// a node of its own. Freeing through any node leaves nothing behind.
TEST_F(XmlTree, ParsedAndMadeNodesMixInOneDocument) {
  XML_NODE *Doc = nullptr;
  ASSERT_EQ(_XmlLoadString(u"<r a='1'><s>text</s></r>", &Doc, FALSE), EFI_SUCCESS);
  XML_NODE *S = XmlFindElement(Doc, u"s");
  ASSERT_EQ(XmlSetAttribute(Doc, u"a", u"%s", u"new &amp; decoded"), EFI_SUCCESS);
  ASSERT_EQ(XmlSetAttribute(Doc, u"b", u"%d", (UINT32)2), EFI_SUCCESS);
  ASSERT_EQ(XmlSetAttribute(S, u"c", u"%s", u"3"), EFI_SUCCESS);
  XML_NODE *Made = Element(u"made");
  ASSERT_EQ(XmlSetAttribute(Made, u"d", u"%s", u"4"), EFI_SUCCESS);
  ASSERT_EQ(XmlInsertNode(Made, S, XML_INSERT_AFTER), EFI_SUCCESS);
  XML_NODE *Note = nullptr;
  ASSERT_EQ(XmlNewComment(u"note", &Note), EFI_SUCCESS);
  ASSERT_EQ(XmlInsertNode(Note, Made, XML_INSERT_FIRST_CHILD), EFI_SUCCESS);
  EXPECT_EQ(CheckLinks(Doc), "");
  EXPECT_EQ(DumpTree(Doc), "E r a=\"new & decoded\" b=\"2\"\n  E s c=\"3\"\n    T text\n  E made d=\"4\"\n    C note\n");
  XmlFree(Note);
  EXPECT_EQ(TestPool::Live(), 0u);

  XML_NODE *First = Element(u"first");
  ASSERT_EQ(_XmlLoadString(u"<p><q/></p>", &Doc, FALSE), EFI_SUCCESS);
  XML_NODE *Second = nullptr;
  ASSERT_EQ(_XmlLoadString(u"<x/>", &Second, FALSE), EFI_SUCCESS);
  ASSERT_EQ(XmlInsertNode(Doc, First, XML_INSERT_AFTER), EFI_SUCCESS);
  ASSERT_EQ(XmlInsertNode(Second, Doc->FirstChild, XML_INSERT_FIRST_CHILD), EFI_SUCCESS);
  EXPECT_EQ(DumpTree(First), "E first\nE p\n  E q\n    E x\n");
  XmlFree(Doc->FirstChild);
}

// Each allocation of an attribute set on a parsed element in turn fails: the element as it was.
TEST_F(XmlTree, ParsedElementAttributeFailureLeavesItAsItWas) {
  std::u16string Text = u"<e kept='old'/>";
  for (long Fail = 0;; Fail++) {
    XML_NODE *Doc = nullptr;
    ASSERT_EQ(_XmlLoadString(Text.c_str(), &Doc, FALSE), EFI_SUCCESS);
    std::u16string Long(3000, u'v');  // more than the document's first block holds
    TestPool::FailAllocation(TestPool::Allocations() + Fail);
    EFI_STATUS Status = XmlSetAttribute(Doc, u"added", u"%s", Long.c_str());
    TestPool::FailAllocation(-1);
    if (Status == EFI_SUCCESS) {
      EXPECT_EQ(DumpTree(Doc), "E e kept=\"old\" added=\"" + std::string(511, 'v') + "\"\n");
      XmlFree(Doc);
      break;
    }
    EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(DumpTree(Doc), "E e kept=\"old\"\n");
    XmlFree(Doc);
    EXPECT_EQ(TestPool::Live(), 0u) << "allocation " << Fail;
  }
}

TEST(XmlUnescape, DecodesOnceFromLeftToRight) {
  struct Case {
    const char16_t *In;
    const char16_t *Out;
  } Cases[] = {
      {u"a&lt;b&gt;c", u"a<b>c"},
      {u"&amp;amp;", u"&amp;"},
      {u"&amp;lt;", u"&lt;"},
      {u"&#65;&#x41;", u"&#65;&#x41;"},
      {u"&quot;&apos;", u"\"'"},
      {u"&", u"&"},
      {u"&lt", u"&lt"},
      {u"x&ampy", u"x&ampy"},
      {u"&&gt;", u"&>"},
      {u"", u""},
      {u"&QUOT;", u"&QUOT;"},
  };
  for (const Case &C : Cases) {
    std::u16string Buffer = C.In;
    XmlUnescape(Buffer.data());
    EXPECT_EQ(std::u16string(Buffer.c_str()), C.Out) << Utf8(C.In);
  }
  XmlUnescape(nullptr);
}

}  // namespace
