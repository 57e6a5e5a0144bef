// The version text and the module's pool helpers that need no firmware.
#include <gtest/gtest.h>

#include <string>

#include "module/ModuleShell.h"

namespace {

TEST(VersionText, TwoDigitMinorAndBuildText) {
  CHAR16 buffer[256];
  EXPECT_EQ(BuildVersionText(buffer, sizeof buffer, 1, 2, "Feb 12 2013 19:12:49"), buffer);
  EXPECT_EQ(std::u16string(buffer), u"1.02 built Feb 12 2013 19:12:49");
  BuildVersionText(buffer, sizeof buffer, 1, 5, "x");
  EXPECT_EQ(std::u16string(buffer), u"1.05 built x");
  BuildVersionText(buffer, sizeof buffer, 3, 17, "y");
  EXPECT_EQ(std::u16string(buffer), u"3.17 built y");
}

TEST(VersionText, BoundedByTheBufferSize) {
  CHAR16 buffer[8];
  for (CHAR16 &c : buffer) c = u'#';
  BuildVersionText(buffer, 10, 1, 2, "Feb 12 2013 19:12:49");  // four characters and the terminator
  EXPECT_EQ(std::u16string(buffer), u"1.02");
  EXPECT_EQ(buffer[5], u'#');
}

TEST(VersionText, BuildDateTimeHasTheCompilerForm) {
  // "Mmm dd yyyy hh:mm:ss": month abbreviation, day, year, time.
  const std::string text = gPallistorBuildDateTime;
  ASSERT_EQ(text.size(), 20u);
  EXPECT_EQ(text[3], ' ');
  EXPECT_EQ(text[6], ' ');
  EXPECT_EQ(text[11], ' ');
  EXPECT_EQ(text[14], ':');
  EXPECT_EQ(text[17], ':');
}

}  // namespace
