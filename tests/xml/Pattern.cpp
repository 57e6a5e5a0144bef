// The pattern matcher: a table of cases, refused patterns, pool failures, and a
// comparison with std::regex on the syntax both share.
#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>

#include "PoolFixture.h"
#include "XmlTestUtil.h"
#include "xml/Pattern.h"

namespace {

struct SearchResult {
  EFI_STATUS Status;
  long Position;  // -1: no match
  UINT32 Length;
};

SearchResult Search(const std::u16string &Text, const std::u16string &Pattern, bool CaseSensitive = true,
                    bool Greedy = true) {
  const CHAR16 *Start = u"sentinel";
  UINT32 Length = 77;
  EFI_STATUS Status = PatternSearch(Text.c_str(), Pattern.c_str(), CaseSensitive, Greedy, &Start, &Length);
  return {Status, Start == nullptr ? -1 : (long)(Start - Text.c_str()), Length};
}

class PatternTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(TestPool::Live(), 0u) << "pool blocks left behind"; }
  TestPool Pool;
};

TEST_F(PatternTest, CaseTable) {
  struct Case {
    const char16_t *Pattern;
    const char16_t *Text;
    bool CaseSensitive;
    bool Greedy;
    long Position;
    UINT32 Length;
  } Cases[] = {
      {u"[1][.][0-9]+", u"1.0\"", false, true, 0, 3},
      {u"[1][.][0-9]+", u"1.", false, true, -1, 0},
      {u"[1][.][0-9]+", u"11.5", false, true, 1, 3},
      {u"[1][.][0-9]+", u"2.0", false, true, -1, 0},
      {u"a+", u"aaa", true, true, 0, 3},
      {u"a+", u"aaa", true, false, 0, 1},
      {u"^b", u"ab", true, true, -1, 0},
      {u"^a", u"ab", true, true, 0, 1},
      {u"^^a", u"^a", true, true, 0, 2},  // a caret where the atom stands is a literal
      {u"a*$", u"aa", true, false, 2, 0},
      {u"a*$", u"aa", true, true, 0, 2},
      {u"a$", u"aba", true, true, 2, 1},
      {u"\\n", u"x\nn", true, true, 2, 1},
      {u"[\\n]", u"n\n", true, true, 1, 1},
      {u"\\t", u"\tt", true, true, 1, 1},
      {u"\\.", u"ab", true, true, 0, 1},
      {u"[.]", u"ab.", true, true, 2, 1},
      {u".", u"\x01", true, true, 0, 1},
      {u"*a", u"x*a", true, true, 1, 2},
      {u"a**", u"aa*", true, true, 0, 3},
      {u"a**", u"aa", true, true, -1, 0},
      {u"[z-a]+", u"0mz", true, true, 1, 2},
      {u"[^0-9]", u"12x", true, true, 2, 1},
      {u"[a-z]+", u"ABC", false, true, 0, 3},
      {u"[a-z]+", u"ABC", true, true, -1, 0},
      {u"[A-Z]", u"q", false, true, 0, 1},
      {u"x{3,1}", u"xxxx", true, true, 0, 3},
      {u"x{ 2 , 3 }", u"xxxx", true, true, 0, 3},
      {u"x{2,}", u"xxxxx", true, true, 0, 5},
      {u"x{2}", u"xxxxx", true, true, 0, 2},
      {u"x{0x2}", u"xxx", true, true, 0, 2},
      {u"a?", u"a", true, true, 0, 1},
      {u"a?", u"a", true, false, 0, 0},
      {u"[[:alpha:]_]+", u"9ab_c!", true, true, 1, 4},
      {u"[:alpha:]+", u"xhal:", true, true, 1, 4},
      {u"[[:punct:]]+", u"ab!?,c", true, true, 2, 3},
      {u"[[:cntrl:]]", u"a\x01", true, true, 1, 1},
      {u"[[:xdigit:]]+", u"xFg9", true, true, 1, 1},
      {u"[[:space:]]", u"a\vb", true, true, 1, 1},
      {u"[[:alpha]", u"xa", true, true, 1, 1},  // no closing ":]": the characters themselves
      {u"$", u"a$b", true, true, 1, 1},
      {u"$$", u"$a$", true, true, 2, 1},
      {u"\\w+", u"  ab_9-", true, true, 2, 4},
      {u"\\W", u"ab c", true, true, 2, 1},
      {u"\\d\\D", u"x1a", true, true, 1, 2},
      {u"\\s", u"a\tb", true, true, 1, 1},
      {u"\\S+", u" ab ", true, true, 1, 2},
      {u"[\\x41-\\x43]+", u"zABCD", true, true, 1, 3},
      {u"[\\x00410]", u"A0", true, true, 0, 1},  // four digits are read, then "0" is an item of its own
      {u"[\\]]", u"a]", true, true, 1, 1},
      {u"[\\\\]", u"a\\", true, true, 1, 1},
      {u"[\\d]", u"1d", true, true, 1, 1},
      {u"[-a]+", u"x-a", true, true, 1, 2},
      {u"[a-]+", u"x-a", true, true, 1, 2},
      {u"[]", u"abc", true, true, -1, 0},
      {u"[^]", u"abc", true, true, 0, 1},
      {u"", u"abc", true, true, 0, 0},
      {u"b*", u"abc", true, true, 0, 0},
      {u"x*", u"", true, true, 0, 0},
      {u"x", u"", true, true, -1, 0},
  };
  for (const Case &C : Cases) {
    SearchResult R = Search(C.Text, C.Pattern, C.CaseSensitive, C.Greedy);
    EXPECT_EQ(R.Status, EFI_SUCCESS) << Utf8(C.Pattern);
    EXPECT_EQ(R.Position, C.Position) << Utf8(C.Pattern) << " in " << Utf8(C.Text);
    EXPECT_EQ(R.Length, C.Position < 0 ? 0u : C.Length) << Utf8(C.Pattern) << " in " << Utf8(C.Text);
  }
}

TEST_F(PatternTest, InvalidPatternsAreRefused) {
  const char16_t *Patterns[] = {
      u"x{0}", u"x{,3}", u"x{2", u"x{2,", u"x{2,1", u"x{}", u"x{a}", u"x{1a}", u"x{-3}", u"a$b",
      u"a$$",  u"a^b",   u"^",   u"a^",  u"\\",    u"a\\", u"[abc", u"[", u"[a-", u"[\\", u"[\\x]",
      u"[\\xg]", u"[\\x0]", u"[a-\\x0]",
  };
  for (const char16_t *P : Patterns) {
    EXPECT_EQ(Search(u"xxx", P).Status, EFI_INVALID_PARAMETER) << Utf8(P);
    PATTERN_ELEMENT *Elements = (PATTERN_ELEMENT *)1;
    EXPECT_EQ(PatternCompile(P, &Elements), EFI_INVALID_PARAMETER) << Utf8(P);
    EXPECT_EQ(Elements, nullptr);
  }
  const CHAR16 *Start;
  EXPECT_EQ(PatternSearch(nullptr, u"a", TRUE, TRUE, &Start, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(PatternSearch(u"a", nullptr, TRUE, TRUE, &Start, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(PatternSearch(u"a", u"a", TRUE, TRUE, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(PatternCompile(u"a", nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(PatternTest, CompiledElements) {
  PATTERN_ELEMENT *Elements = nullptr;
  ASSERT_EQ(PatternCompile(u"^[^a-c[:digit:]]{2,5}x*$", &Elements), EFI_SUCCESS);
  ASSERT_NE(Elements, nullptr);
  ASSERT_NE(Elements->Next, nullptr);
  EXPECT_EQ(Elements->Next->Next, nullptr);
  EXPECT_TRUE(Elements->StartAnchor);
  EXPECT_FALSE(Elements->EndAnchor);
  EXPECT_TRUE(Elements->Negate);
  EXPECT_EQ(Elements->MinCount, 2u);
  EXPECT_EQ(Elements->MaxCount, 5u);
  EXPECT_TRUE(Elements->Next->EndAnchor);
  EXPECT_EQ(Elements->Next->MinCount, 0u);
  EXPECT_EQ(Elements->Next->MaxCount, PATTERN_COUNT_UNLIMITED);
  EXPECT_FALSE(PatternCharInSet(Elements, 'b', TRUE));
  EXPECT_FALSE(PatternCharInSet(Elements, '7', TRUE));
  EXPECT_TRUE(PatternCharInSet(Elements, 'B', TRUE));
  EXPECT_FALSE(PatternCharInSet(Elements, 'B', FALSE));
  UINT32 Count;
  BOOLEAN Ok;
  PatternCountRun(u"zzzzzzz", Elements, TRUE, &Count, &Ok);
  EXPECT_TRUE(Ok);
  EXPECT_EQ(Count, 5u);  // stops at MaxCount
  PatternCountRun(u"zb", Elements, TRUE, &Count, &Ok);
  EXPECT_FALSE(Ok);
  EXPECT_EQ(Count, 0u);
  PatternFree(Elements);

  // [:punct:] is 32 single characters.
  ASSERT_EQ(PatternCompile(u"[[:punct:]]", &Elements), EFI_SUCCESS);
  int Ranges = 0;
  for (CHAR_RANGE *R = Elements->Ranges; R != nullptr; R = R->Next, Ranges++) EXPECT_EQ(R->Low, R->High);
  EXPECT_EQ(Ranges, 32);
  PatternFree(Elements);
}

TEST_F(PatternTest, PoolFailureAtAnyStepLeavesNothing) {
  const char16_t *Pattern = u"^[[:punct:]a-z]+\\w{2,3}$";
  long Before = TestPool::Allocations();
  ASSERT_EQ(Search(u"!!abc12", Pattern).Position, 0);
  long Needed = TestPool::Allocations() - Before;
  ASSERT_GT(Needed, 30);
  for (long Fail = 0; Fail < Needed; Fail++) {
    TestPool::FailAllocation(TestPool::Allocations() + Fail);
    SearchResult R = Search(u"!!abc12", Pattern);
    TestPool::FailAllocation(-1);
    EXPECT_EQ(R.Status, EFI_OUT_OF_RESOURCES) << "allocation " << Fail;
    EXPECT_EQ(R.Position, -1);
    EXPECT_EQ(TestPool::Live(), 0u) << "allocation " << Fail;
  }
}

// Random patterns over the syntax both engines read alike: literal characters, ".",
// bracket expressions with ranges and negation, \d and \w, the quantifiers, a start
// anchor. Lazy quantifiers of std::regex stand for Greedy FALSE. The end anchor is left
// out: our search tries only the first length found at a position.
TEST_F(PatternTest, AgreesWithStdRegex) {
  std::mt19937 Random(20131007);
  auto Pick = [&](int N) { return (int)(Random() % (unsigned)N); };
  const std::u16string Alphabet = u"abcdAB01 -_.";
  const char16_t *Atoms[] = {u"a", u"b", u"c", u"A", u"0", u"-", u".", u"[abc]", u"[a-c]", u"[^ab]",
                             u"[^a-c0-9]", u"[0-9_]", u"\\d", u"\\w", u"[.]", u"_"};
  const char16_t *Quantifiers[] = {u"", u"", u"*", u"+", u"?", u"{2}", u"{1,}", u"{1,3}", u"{0x2,3}"};
  const char16_t *StdQuantifiers[] = {u"", u"", u"*", u"+", u"?", u"{2}", u"{1,}", u"{1,3}", u"{2,3}"};
  for (int Round = 0; Round < 4000; Round++) {
    std::u16string Ours;
    std::wstring Theirs;
    bool Greedy = Pick(2) == 0;
    if (Pick(6) == 0) {
      Ours += u"^";
      Theirs += L"^";
    }
    int Elements = 1 + Pick(4);
    for (int E = 0; E < Elements; E++) {
      const char16_t *Atom = Atoms[Pick(sizeof Atoms / sizeof *Atoms)];
      int Q = Pick(sizeof Quantifiers / sizeof *Quantifiers);
      Ours += Atom;
      Ours += Quantifiers[Q];
      for (const char16_t *A = Atom; *A; A++) Theirs += (wchar_t)*A;
      for (const char16_t *A = StdQuantifiers[Q]; *A; A++) Theirs += (wchar_t)*A;
      if (!Greedy && StdQuantifiers[Q][0] != 0) Theirs += L"?";
    }
    std::u16string Text;
    for (int Length = Pick(14); Length > 0; Length--) Text += Alphabet[Pick((int)Alphabet.size())];
    std::wstring WideText(Text.begin(), Text.end());

    SearchResult R = Search(Text, Ours, true, Greedy);
    ASSERT_EQ(R.Status, EFI_SUCCESS) << Utf8(Ours);
    std::wregex Regex(Theirs, std::regex_constants::ECMAScript);
    std::wsmatch Match;
    bool Found = std::regex_search(WideText, Match, Regex);
    ASSERT_EQ(R.Position >= 0, Found) << Utf8(Ours) << " in '" << Utf8(Text) << "'";
    if (Found) {
      EXPECT_EQ(R.Position, (long)Match.position(0)) << Utf8(Ours) << " in '" << Utf8(Text) << "'";
      EXPECT_EQ(R.Length, (UINT32)Match.length(0)) << Utf8(Ours) << " in '" << Utf8(Text) << "'";
    }
  }
}

}  // namespace
