// Text routines, the number parser, tokens and the option scanner (the parts that
// need no firmware service).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "efiutil/Memory.h"
#include "efiutil/OptionScan.h"
#include "efiutil/Shift64.h"
#include "efiutil/Strings.h"

namespace {

std::u16string Text(const CHAR16 *p) { return p == nullptr ? u"(null)" : std::u16string(p); }

TEST(Strings, LengthCopyAppendCompare) {
  CHAR16 buffer[32];
  EXPECT_EQ(TextLength(u""), 0u);
  EXPECT_EQ(TextLength(u"abc"), 3u);
  EXPECT_EQ(TextSize(u"abc"), 8u);
  TextCopy(buffer, u"Fire");
  TextAppend(buffer, u"Wire");
  EXPECT_EQ(Text(buffer), u"FireWire");
  EXPECT_EQ(TextCompare(u"abc", u"abc"), 0);
  EXPECT_EQ(TextCompare(u"abc", u"abd"), (INTN)u'c' - (INTN)u'd');
  EXPECT_GT(TextCompare(u"abc", u"ab"), 0);
  EXPECT_EQ(TextCompare(u"\uFFFF", u"a"), 0xFFFF - (INTN)u'a');  // unsigned characters

  CHAR8 ascii[16];
  EXPECT_EQ(AsciiLength("hello"), 5u);
  EXPECT_EQ(AsciiCopy(ascii, "hi"), ascii + 3);
  EXPECT_STREQ(ascii, "hi");
}

TEST(Strings, BoundedCopyFillsExactly) {
  CHAR16 buffer[8];
  for (CHAR16 &c : buffer) c = u'#';
  TextCopyBounded(buffer, u"ab", 10);  // five characters: a b 0 0 0
  EXPECT_EQ(std::u16string(buffer, 6), std::u16string(u"ab\0\0\0#", 6));
  for (CHAR16 &c : buffer) c = u'#';
  TextCopyBounded(buffer, u"abcdefgh", 6);  // longer source: three characters, no terminator
  EXPECT_EQ(std::u16string(buffer, 4), u"abc#");
}

TEST(Strings, AsciiToTextWidensAndTerminates) {
  CHAR16 buffer[8];
  for (CHAR16 &c : buffer) c = u'#';
  EXPECT_EQ(AsciiToText("abcdefgh", buffer, 8), buffer);  // room for three and the terminator
  EXPECT_EQ(Text(buffer), u"abc");
  EXPECT_EQ(buffer[4], u'#');
  EXPECT_EQ(AsciiToText("\xe9", buffer, sizeof buffer), buffer);
  EXPECT_EQ(Text(buffer), u"\u00e9");
  EXPECT_EQ(AsciiToText(nullptr, buffer, sizeof buffer), nullptr);
  EXPECT_EQ(AsciiToText("x", nullptr, 8), nullptr);
  EXPECT_EQ(AsciiToText("x", buffer, 1), nullptr);  // no room even for the terminator
}

TEST(Strings, MemoryGuidWhiteSpaceShifts) {
  const UINT8 a[] = {1, 2, 0xF0};
  const UINT8 b[] = {1, 2, 0x10};
  EXPECT_EQ(MemCompare(a, a, 3), 0);
  EXPECT_EQ(MemCompare(a, b, 3), 0xE0);  // bytes taken as unsigned
  EXPECT_EQ(MemCompare(a, b, 2), 0);
  EFI_GUID g1 = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  EFI_GUID g2 = g1;
  EXPECT_TRUE(GuidCompare(&g1, &g2));
  g2.Data4[7] = 12;
  EXPECT_FALSE(GuidCompare(&g1, &g2));
  for (CHAR16 c : {9, 10, 11, 12, 13, 32}) EXPECT_TRUE(IsWhiteSpace(c)) << (int)c;
  for (CHAR16 c : {0, 8, 14, 31, 33, 0xA0}) EXPECT_FALSE(IsWhiteSpace(c)) << (int)c;
  EXPECT_EQ(RShiftU64(0x8000000000000000ull, 63), 1u);
  EXPECT_EQ(RShiftU64(0xF0ull, 64 + 4), 0xFull);  // count modulo 64
  EXPECT_EQ(LShiftU64(1, 40), 0x10000000000ull);
  EXPECT_EQ(LShiftU64(1, 65), 2u);
}

TEST(Strings, Search) {
  const CHAR16 *t = u"a\\b\\c";
  EXPECT_EQ(FindChar(t, u'\\'), t + 1);
  EXPECT_EQ(FindChar(t, 0), t + 5);  // the terminator
  EXPECT_EQ(FindChar(t, u'z'), nullptr);
  EXPECT_EQ(FindLastChar(t, u'\\'), t + 3);
  EXPECT_EQ(FindLastChar(t, u'z'), nullptr);
  const CHAR16 *xyz = u"xYz";
  EXPECT_EQ(FindCharNoCase(xyz, u'y'), xyz + 1);
  EXPECT_EQ(FindCharNoCase(xyz, u'Z'), xyz + 2);
  EXPECT_EQ(FindCharNoCase(xyz, u'q'), nullptr);

  const CHAR16 *usb = u"usb host";
  EXPECT_EQ(FindText(usb, u""), usb);
  EXPECT_EQ(FindText(usb, u"USB"), nullptr);
  EXPECT_EQ(FindTextNoCase(usb, u"USB"), usb);
  EXPECT_EQ(FindText(usb, u"host"), usb + 4);
  EXPECT_EQ(FindText(u"ab", u"abc"), nullptr);
  const CHAR16 *aab = u"aab";
  EXPECT_EQ(FindText(aab, u"ab"), aab + 1);  // a partial match does not hide a later one
  EXPECT_EQ(FindTextNoCase(aab, u"AB"), aab + 1);
  const CHAR16 *path = u"\\EFI\\Tools\\Pallistor.EFI";
  EXPECT_EQ(FindText(path, u".EFI"), path + 20);
  EXPECT_EQ(FindText(path, u".efi"), nullptr);
}

TEST(Strings, CaseFolding) {
  EXPECT_EQ(CharToLower(u'A'), u'a');
  EXPECT_EQ(CharToLower(u'Z'), u'z');
  EXPECT_EQ(CharToLower(u'['), u'[');
  EXPECT_EQ(CharToLower(u'\u00c4'), u'\u00c4');
  EXPECT_EQ(AsciiCharToLower('Q'), 'q');
  EXPECT_EQ(AsciiCharToLower('@'), '@');

  CHAR16 text[] = u"ABC \u00c4 xyZ";
  EXPECT_EQ(TextToLower(text), text);
  EXPECT_EQ(Text(text), u"abc \u00c4 xyz");
  CHAR16 empty[] = u"";
  EXPECT_EQ(TextToLower(empty), empty);

  EXPECT_EQ(TextCompareNoCase(u"ListDevices", u"listdevices"), 0);
  EXPECT_NE(TextCompareNoCase(u"abc", u"abd"), 0);
  EXPECT_NE(TextCompareNoCase(u"abc", u"ab"), 0);
  EXPECT_NE(TextCompareNoCase(u"ab", u"abc"), 0);
  EXPECT_EQ(TextCompareNoCase(u"", u""), 0);
  EXPECT_EQ(TextCompareNoCaseN(u"PortCountTest", u"portcount", 9), 0);
  EXPECT_NE(TextCompareNoCaseN(u"PortCountTest", u"portcount", 10), 0);
  EXPECT_EQ(TextCompareNoCaseN(u"ab", u"AB", 10), 0);  // both end within n
  EXPECT_EQ(TextCompareNoCaseN(u"x", u"y", 0), 0);
  EXPECT_EQ(AsciiCompareNoCase("Ver", "vER"), 0);
  EXPECT_NE(AsciiCompareNoCase("Ver", "version"), 0);
}

TEST(Strings, NextTokenSplitsInPlace) {
  CHAR16 text[] = u"\\a\\\\b";
  CHAR16 *position = nullptr;
  EXPECT_EQ(Text(NextToken(text, u"\\", &position)), u"a");
  EXPECT_EQ(Text(NextToken(nullptr, u"\\", &position)), u"b");
  EXPECT_EQ(NextToken(nullptr, u"\\", &position), nullptr);
  EXPECT_EQ(NextToken(nullptr, u"\\", &position), nullptr);  // stays at the end

  // Several delimiters; two scans keep their own positions.
  CHAR16 one[] = u" x, y ";
  CHAR16 two[] = u"p q";
  CHAR16 *p1 = nullptr, *p2 = nullptr;
  EXPECT_EQ(Text(NextToken(one, u" ,", &p1)), u"x");
  EXPECT_EQ(Text(NextToken(two, u" ", &p2)), u"p");
  EXPECT_EQ(Text(NextToken(nullptr, u" ,", &p1)), u"y");
  EXPECT_EQ(Text(NextToken(nullptr, u" ", &p2)), u"q");
  EXPECT_EQ(NextToken(nullptr, u" ,", &p1), nullptr);
  CHAR16 onlyDelimiters[] = u"\\\\";
  EXPECT_EQ(NextToken(onlyDelimiters, u"\\", &p1), nullptr);
}

TEST(Strings, ParseNumberTable) {
  struct Row {
    const CHAR16 *Input;
    BOOLEAN Hex;
    INT64 Value;
    int EndOffset;  // -1: the terminator
  } rows[] = {
      {u"42", FALSE, 42, -1},
      {u"+42", FALSE, 42, -1},
      {u"   42", FALSE, 42, -1},
      {u"\t42", FALSE, 42, -1},
      {u"--5", FALSE, 5, -1},
      {u"-5", FALSE, -5, -1},
      {u"- + -7", FALSE, 7, -1},
      {u"0x1F", FALSE, 31, -1},
      {u"0X1f", FALSE, 31, -1},
      {u"1Fh", FALSE, 31, -1},   // the "h" is consumed
      {u"1fH", FALSE, 31, -1},
      {u"0x1Fh", FALSE, 31, 4},  // after a prefix the "h" is not
      {u"1F", FALSE, 1, 1},      // stops being decimal at the F
      {u"1F", TRUE, 31, -1},
      {u"ff", TRUE, 255, -1},
      {u"12A3", FALSE, 123, 2},  // a letter does not stop the decimal scan
      {u"12A3", TRUE, 0x12A3, -1},
      {u"3x", FALSE, 3, 1},
      {u"  -0x10", FALSE, -16, -1},
      {u"0x", FALSE, 0, -1},
      {u"x5", FALSE, 0, 0},
      {u"h5", FALSE, 0, 0},       // "h" before any digit is no suffix
      {u"5 6", FALSE, 5, 1},      // a blank after the number ends it
      {u"10 ", TRUE, 16, 2},
      {u"4294967295", FALSE, -1, -1},   // 32-bit result, sign-extended
      {u"4294967296", FALSE, 0, -1},    // overflows without notice
      {u"0x80000000", FALSE, (INT64)(INT32)0x80000000u, -1},
      {u"2147483647", FALSE, 2147483647, -1},
      {u"-2147483648", FALSE, (INT64)(-2147483647 - 1), -1},
      {u"0xFFFFFFFF", FALSE, -1, -1},
  };
  for (const Row &row : rows) {
    const CHAR16 *end = nullptr;
    EXPECT_EQ(ParseNumber(row.Input, &end, row.Hex), row.Value) << Text(row.Input).size() << " " << (int)row.Hex;
    const CHAR16 *expected = row.EndOffset < 0 ? row.Input + TextLength(row.Input) : row.Input + row.EndOffset;
    EXPECT_EQ(end, expected) << std::string(Text(row.Input).begin(), Text(row.Input).end());
    EXPECT_EQ(ParseNumber(row.Input, nullptr, row.Hex), row.Value);  // no end position asked for
  }

  // NULL and empty texts give 0 and leave the end position alone.
  const CHAR16 *marker = u"m";
  const CHAR16 *end = marker;
  EXPECT_EQ(ParseNumber(nullptr, &end, FALSE), 0);
  EXPECT_EQ(ParseNumber(u"", &end, TRUE), 0);
  EXPECT_EQ(end, marker);
}

// The scan looks at no more than 101 characters: index 100 is the last one read.
TEST(Strings, ParseNumberScanLimit) {
  std::u16string blanks(99, u' ');
  std::u16string text = blanks + u"12345";  // digits at indices 99..103
  const CHAR16 *end = nullptr;
  EXPECT_EQ(ParseNumber(text.c_str(), &end, FALSE), 12);
  EXPECT_EQ(end, text.c_str() + 101);
  std::u16string longNumber(150, u'1');
  EXPECT_EQ(ParseNumber(longNumber.c_str(), &end, TRUE), (INT64)(INT32)0x11111111u);
  EXPECT_EQ(end, longNumber.c_str() + 101);
}

// GetNextOption on a working copy held by the test (BeginOptionScan needs the pool).
struct Option {
  UINTN Result;
  std::u16string Name;
  std::u16string Value;  // "(null)" for none
};

std::vector<Option> ScanAll(std::u16string line) {
  std::vector<CHAR16> copy(line.begin(), line.end());
  copy.push_back(0);
  OPTION_SCAN scan = {copy.data(), copy.data()};
  std::vector<Option> options;
  CHAR16 *name = nullptr, *value = nullptr;
  for (UINTN r; (r = GetNextOption(&scan, &name, &value)) != 0;) {
    options.push_back({r, Text(name), Text(value)});
    if (options.size() > 20) break;
  }
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(GetNextOption(&scan, &name, &value), 0u);  // stays exhausted
  return options;
}

void ExpectOptions(const std::u16string &line, const std::vector<Option> &expected) {
  std::vector<Option> got = ScanAll(line);
  std::string lineText(line.begin(), line.end());
  ASSERT_EQ(got.size(), expected.size()) << lineText;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].Result, expected[i].Result) << lineText << " #" << i;
    EXPECT_EQ(got[i].Name, expected[i].Name) << lineText << " #" << i;
    EXPECT_EQ(got[i].Value, expected[i].Value) << lineText << " #" << i;
  }
}

TEST(OptionScan, Grammar) {
  ExpectOptions(u"-test=PortCountTest -MinimumPortsToPass=2",
                {{1, u"test", u"PortCountTest"}, {2, u"minimumportstopass", u"2"}});
  ExpectOptions(u"-Help", {{1, u"help", u"(null)"}});
  ExpectOptions(u"-v -Cat", {{1, u"v", u"(null)"}, {1, u"cat", u"(null)"}});
  ExpectOptions(u"--help", {{1, u"-help", u"(null)"}});
  ExpectOptions(u"-x= -y", {{1, u"x", u""}, {1, u"y", u"(null)"}});
  ExpectOptions(u"-x=", {{2, u"x", u""}});
  ExpectOptions(u"-a=b=c", {{2, u"a", u"b=c"}});
  ExpectOptions(u"-DevicePath=\"PciRoot(0x0)/Pci(0x1E,0x0) x\" -t=ListDevices",
                {{1, u"devicepath", u"PciRoot(0x0)/Pci(0x1E,0x0) x"}, {2, u"t", u"ListDevices"}});
  ExpectOptions(u"-p=\"open quote", {{2, u"p", u"open quote"}});
  ExpectOptions(u"-p=\"\"", {{1, u"p", u""}});
  // Text before the first "-" after a blank is ignored, and so is a "-" inside a word.
  ExpectOptions(u"Pallistor.efi x-y -Retries=3", {{2, u"retries", u"3"}});
  ExpectOptions(u"-a=1  junk-here   -b", {{1, u"a", u"1"}, {1, u"b", u"(null)"}});
  ExpectOptions(u"-a=\"q\"-b", {{1, u"a", u"q"}, {1, u"b", u"(null)"}});
  ExpectOptions(u"no options here", {});
  ExpectOptions(u"", {});
  ExpectOptions(u"-", {{1, u"", u"(null)"}});
  ExpectOptions(u"-Dbg=ALL", {{2, u"dbg", u"ALL"}});  // values keep their case
}

TEST(OptionScan, NullArguments) {
  OPTION_SCAN scan = {nullptr, nullptr};
  EXPECT_EQ(BeginOptionScan(nullptr, &scan), EFI_INVALID_PARAMETER);
  EXPECT_EQ(BeginOptionScan(u"-x", nullptr), EFI_INVALID_PARAMETER);
  CHAR16 *name = (CHAR16 *)u"stale";
  CHAR16 *value = name;
  EXPECT_EQ(GetNextOption(&scan, &name, &value), 0u);
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(GetNextOption(nullptr, &name, &value), 0u);
  EndOptionScan(&scan);  // nothing to free
  EndOptionScan(nullptr);
}

}  // namespace
