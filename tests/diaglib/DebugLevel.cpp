// The debug-level words.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diaglib/DiagOutput.h"

namespace {

struct LevelCase {
  std::u16string Word;
  DIAG_DEBUG_LEVEL Level;
  std::u16string LowerCased;
};

TEST(DebugLevel, WordsInAnyCase) {
  const std::vector<LevelCase> rows = {
      {u"", DIAG_DEBUG_ALL, u""},
      {u"false", DIAG_DEBUG_OFF, u"false"},
      {u"FaLsE", DIAG_DEBUG_OFF, u"false"},
      {u"OFF", DIAG_DEBUG_OFF, u"off"},
      {u"No", DIAG_DEBUG_OFF, u"no"},
      {u"0", DIAG_DEBUG_OFF, u"0"},
      {u"log", DIAG_DEBUG_LOG, u"log"},
      {u"LOG", DIAG_DEBUG_LOG, u"log"},
      {u"1", DIAG_DEBUG_LOG, u"1"},
      {u"on", DIAG_DEBUG_ALL, u"on"},
      {u"yes", DIAG_DEBUG_ALL, u"yes"},
      {u"2", DIAG_DEBUG_ALL, u"2"},
      {u"TRUE", DIAG_DEBUG_ALL, u"true"},
      {u"offx", DIAG_DEBUG_ALL, u"offx"},  // exact words only
      {u"lo", DIAG_DEBUG_ALL, u"lo"},
      {u"00", DIAG_DEBUG_ALL, u"00"},
  };
  for (const LevelCase &row : rows) {
    // Start from a level the row does not expect, so that every row shows a change.
    CHAR16 start[] = u"log";
    CHAR16 startOff[] = u"off";
    DiagSetDebugLevel(row.Level == DIAG_DEBUG_LOG ? startOff : start);
    std::u16string word = row.Word;
    DiagSetDebugLevel(word.data());
    EXPECT_EQ(DiagGetDebugLevel(), row.Level) << "word \"" << std::string(row.Word.begin(), row.Word.end()) << "\"";
    EXPECT_EQ(word, row.LowerCased);
  }
  CHAR16 off[] = u"off";
  DiagSetDebugLevel(off);
  DiagSetDebugLevel(nullptr);
  EXPECT_EQ(DiagGetDebugLevel(), DIAG_DEBUG_ALL);
}

}  // namespace
