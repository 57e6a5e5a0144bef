// Outside input: deep nesting on a small stack, random markup, and the pool balance.
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <random>
#include <string>

#include "PoolFixture.h"
#include "XmlTestUtil.h"
#include "xml/Xml.h"

namespace {

// Runs Work on a thread with a stack of 256 KiB, about what firmware gives a driver: a
// parser or a free that recursed once per nesting level would overflow it.
void OnSmallStack(const std::function<void()> &Work) {
  pthread_attr_t Attributes;
  ASSERT_EQ(pthread_attr_init(&Attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&Attributes, 256 * 1024), 0);
  pthread_t Thread;
  auto Run = [](void *Argument) -> void * {
    (*static_cast<const std::function<void()> *>(Argument))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&Thread, &Attributes, Run, const_cast<std::function<void()> *>(&Work)), 0);
  pthread_join(Thread, nullptr);
  pthread_attr_destroy(&Attributes);
}

std::u16string Repeat(const std::u16string &Piece, size_t Count) {
  std::u16string Out;
  Out.reserve(Piece.size() * Count);
  for (size_t Index = 0; Index < Count; Index++) Out += Piece;
  return Out;
}

constexpr size_t kDepth = 100000;

class XmlBadInput : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(TestPool::Live(), 0u) << "pool blocks left behind"; }
  TestPool Pool;
};

TEST_F(XmlBadInput, HundredThousandLevelsDeep) {
  const std::u16string Deep = Repeat(u"<e a='1'>", kDepth) + u"bottom" + Repeat(u"</e>", kDepth);
  OnSmallStack([&] {
    XML_NODE *Doc = nullptr;
    ASSERT_EQ(_XmlLoadString(Deep.c_str(), &Doc, FALSE), EFI_SUCCESS);
    size_t Depth = 0;
    XML_NODE *Node = Doc;
    while (Node->FirstChild != nullptr && Node->Type == XML_NODE_ELEMENT) {
      Node = Node->FirstChild;
      Depth++;
    }
    EXPECT_EQ(Depth, kDepth);
    EXPECT_EQ(Text16(Node->Name), u"bottom");
    EXPECT_EQ(XmlFindElement(Doc, u"none"), nullptr);  // a walk over every node
    XmlFree(Node);                                     // freed from the deepest node
  });
}

TEST_F(XmlBadInput, HundredThousandLevelsLeftOpen) {
  const std::u16string Open = Repeat(u"<e>", kDepth);
  OnSmallStack([&] {
    XML_NODE *Doc = (XML_NODE *)1;
    EXPECT_EQ(_XmlLoadString(Open.c_str(), &Doc, FALSE), EFI_UNSUPPORTED);
    EXPECT_EQ(Doc, nullptr);
    ASSERT_EQ(_XmlLoadString(Open.c_str(), &Doc, TRUE), EFI_SUCCESS);
    EXPECT_EQ(DumpTree(Doc), "E e\n");
    XmlFree(Doc);
    // An end tag whose name is on no level of the stack.
    const std::u16string Unmatched = Open + u"</f>";
    EXPECT_EQ(_XmlLoadString(Unmatched.c_str(), &Doc, TRUE), EFI_UNSUPPORTED);
    // Closing the outermost level directly: everything inside vanishes.
    const std::u16string Outer = u"<r>" + Open + u"</r>";
    ASSERT_EQ(_XmlLoadString(Outer.c_str(), &Doc, TRUE), EFI_SUCCESS);
    EXPECT_EQ(DumpTree(Doc), "E r\n");
    XmlFree(Doc);
    // Repairs nested inside one another, each covering the last.
    std::u16string Nested = u"<r>";
    for (int Level = 0; Level < 2000; Level++) Nested += u"<a><b><c></b>";
    Nested += u"</r>";
    ASSERT_EQ(_XmlLoadString(Nested.c_str(), &Doc, TRUE), EFI_SUCCESS);
    EXPECT_EQ(DumpTree(Doc), "E r\n");
    XmlFree(Doc);
  });
}

TEST_F(XmlBadInput, DeepFileThroughEveryEncoding) {
  std::string Utf8Doc = "\xEF\xBB\xBF";
  for (size_t Index = 0; Index < kDepth; Index++) Utf8Doc += "<\xC3\xA9>";
  for (size_t Index = 0; Index < kDepth; Index++) Utf8Doc += "</\xC3\xA9>";
  OnSmallStack([&] {
    struct Cut {
      size_t Size;
      EFI_STATUS Plain;
      EFI_STATUS Repaired;
    } Cuts[] = {
        {Utf8Doc.size(), EFI_SUCCESS, EFI_SUCCESS},          // whole
        {Utf8Doc.size() - 5, EFI_UNSUPPORTED, EFI_SUCCESS},  // the last end tag missing
        {Utf8Doc.size() - 1, EFI_UNSUPPORTED, EFI_UNSUPPORTED},  // cut inside a character: "</" is left
    };
    for (const Cut &C : Cuts) {
      CHAR16 *Text = nullptr;
      ASSERT_EQ(FileData2XmlDocString(C.Size, Utf8Doc.data(), &Text), EFI_SUCCESS);
      for (bool Repair : {false, true}) {
        XML_NODE *Doc = nullptr;
        EXPECT_EQ(_XmlLoadString(Text, &Doc, Repair), Repair ? C.Repaired : C.Plain) << C.Size;
        XmlFree(Doc);
      }
      gBS->FreePool(Text);
    }
  });
}

// Random sequences of markup pieces: whatever the reader makes of them, it hands out a
// consistent tree or nothing, and leaves the pool as it was.
TEST_F(XmlBadInput, RandomMarkup) {
  const char16_t *Pieces[] = {u"<a>", u"</a>", u"<b x='1'>", u"</b>", u"<c/>", u"text", u" ", u"<!--", u"-->",
                              u"<?xml", u" version='1.0'", u"?>", u"'", u"\"", u"=", u"&amp;", u"&", u"<", u">",
                              u"/", u"<!DOCTYPE", u"]]>", u"\xd800", u"\ufeff", u"\r\n", u"</", u"<b"};
  std::mt19937 Random(1394);
  for (int Round = 0; Round < 20000; Round++) {
    std::u16string Text;
    for (int Count = 1 + (int)(Random() % 12); Count > 0; Count--) {
      Text += Pieces[Random() % (sizeof Pieces / sizeof *Pieces)];
    }
    for (BOOLEAN Repair : {FALSE, TRUE}) {
      XML_NODE *Doc = (XML_NODE *)1;
      EFI_STATUS Status = _XmlLoadString(Text.c_str(), &Doc, Repair);
      if (Status == EFI_SUCCESS) {
        ASSERT_NE(Doc, nullptr);
        EXPECT_EQ(Doc->Parent, nullptr);
        EXPECT_EQ(Doc->PrevSibling, nullptr);
        EXPECT_EQ(CheckLinks(Doc), "") << Utf8(Text);
        XmlFree(Doc);
      } else {
        EXPECT_EQ(Status, EFI_UNSUPPORTED) << Utf8(Text);
        EXPECT_EQ(Doc, nullptr);
      }
      ASSERT_EQ(TestPool::Live(), 0u) << Utf8(Text);
    }
  }
}

}  // namespace
