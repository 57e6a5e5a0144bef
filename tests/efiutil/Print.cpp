// The formatted output engine: conversions, flags, widths, buffer limits.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "efiutil/Print.h"

namespace {

std::u16string Text(const CHAR16 *p) { return std::u16string(p); }

struct PrintCase {
  const char *Name;
  std::function<UINTN(CHAR16 *, UINTN)> Call;
  std::u16string Expected;
};

// One row: the name, the expected text, then the format and its arguments.
#define ROW(name, expected, ...) \
  PrintCase { name, [](CHAR16 *b, UINTN s) { return BufferPrint(b, s, __VA_ARGS__); }, expected }

const EFI_GUID kModuleGuid = {0xB49FB783, 0x6096, 0x4640, {0x81, 0x3B, 0xEE, 0x93, 0xBB, 0xE3, 0xE6, 0xCF}};
const EFI_TIME kTime = {2013, 3, 7, 9, 5, 2, 0, 0, 0, 0, 0};

TEST(BufferPrint, ConversionTable) {
  std::vector<PrintCase> rows = {
      ROW("plain", u"abc def", u"abc def"),
      ROW("s", u"[hi]", u"[%s]", u"hi"),
      ROW("S", u"[hi]", u"[%S]", u"hi"),
      ROW("s width pads right", u"[hi   ]", u"[%5s]", u"hi"),
      ROW("s minus pads right too", u"[hi   ]", u"[%-5s]", u"hi"),
      ROW("s width never cuts", u"[abcdef]", u"[%2s]", u"abcdef"),
      ROW("s NULL", u"<null string>", u"%s", (const CHAR16 *)nullptr),
      ROW("s NULL padded", u"<null string>  |", u"%15s|", (const CHAR16 *)nullptr),
      ROW("a", u"[eight]", u"[%a]", "eight"),
      ROW("a width", u"[ab  ]", u"[%4a]", "ab"),
      ROW("a NULL", u"<null string>", u"%a", (const CHAR8 *)nullptr),
      ROW("a high byte widened", u"\u00e9", u"%a", "\xe9"),
      ROW("c", u"[A]", u"[%c]", (UINT32)u'A'),
      ROW("c low 16 bits, width ignored", u"[\u20ac]", u"[%5c]", (UINT32)0x123420ACu),
      ROW("d", u"42", u"%d", (UINT32)42),
      ROW("d zero", u"0", u"%d", (UINT32)0),
      ROW("d 32-bit top bit", u"2147483648", u"%d", (UINT32)0x80000000u),
      ROW("d -1 without l", u"4294967295", u"%d", (UINT32)-1),
      ROW("ld -1", u"-1", u"%ld", (UINT64)-1),
      ROW("Ld", u"-5", u"%Ld", (UINT64)-5),
      ROW("ld max", u"9223372036854775807", u"%ld", (UINT64)0x7FFFFFFFFFFFFFFFull),
      ROW("d 32-bit max", u"4294967295", u"%d", (UINT32)0xFFFFFFFFu),
      ROW("ld min", u"-9223372036854775808", u"%ld", (UINT64)0x8000000000000000ull),
      ROW("ld large", u"12345678901234", u"%ld", (UINT64)12345678901234ull),
      ROW("d width", u"   42", u"%5d", (UINT32)42),
      ROW("d zero width", u"00042", u"%05d", (UINT32)42),
      ROW("d zero minus", u"42", u"%-05d", (UINT32)42),
      ROW("d minus", u"42|", u"%-5d|", (UINT32)42),
      ROW("d negative never zero-filled", u"   -7", u"%05ld", (UINT64)-7),
      ROW("d width cut year", u"13", u"%02d", (UINT32)2013),
      ROW("d width cut 123", u"23", u"%2d", (UINT32)123),
      ROW("d width cut drops sign", u"23", u"%2ld", (UINT64)-123),
      ROW("d later width replaces", u"  7", u"%5 3d", (UINT32)7),
      ROW("d minus after width", u"7", u"%5-d", (UINT32)7),
      ROW("d width over 29", std::u16string(28, u' ') + u"0", u"%40d", (UINT32)0),
      ROW("comma", u"1,234,567", u"%,d", (UINT32)1234567),
      ROW("comma short", u"123", u"%,d", (UINT32)123),
      ROW("comma exact group", u"123,456", u"%,d", (UINT32)123456),
      ROW("comma 64-bit negative", u"-1,000,000,000,000", u"%,ld", (UINT64)-1000000000000ll),
      ROW("comma ignored for x", u"1234567", u"%,x", (UINT32)0x1234567),
      ROW("plus and space ignored", u"42", u"%+ d", (UINT32)42),
      ROW("x", u"FF", u"%x", (UINT32)255),
      ROW("x upper digits", u"1F", u"%x", (UINT32)0x1F),
      ROW("x zero", u"0", u"%x", (UINT32)0),
      ROW("x zero width", u"00001A2B", u"%08x", (UINT32)0x1A2B),
      ROW("x blank width", u"  1A2B", u"%6x", (UINT32)0x1A2B),
      ROW("x width cut", u"23", u"%02x", (UINT32)0x123),
      ROW("x 32-bit only without l", u"FFFFFFFF", u"%x", (UINT32)0xFFFFFFFFu),
      ROW("lx", u"123456789ABCDEF0", u"%lx", (UINT64)0x123456789ABCDEF0ull),
      ROW("016lx", u"00000000DEADBEEF", u"%016lx", (UINT64)0xDEADBEEFull),
      ROW("X", u"00000000000000FF", u"%X", (UINT32)255),
      ROW("X ignores width", u"00000000000000FF", u"%4X", (UINT32)255),
      ROW("lX", u"FEDCBA9876543210", u"%lX", (UINT64)0xFEDCBA9876543210ull),
      ROW("star width", u"   7", u"%*d", (UINT32)4, (UINT32)7),
      ROW("star width string", u"ab  |", u"%*s|", (UINT32)4, u"ab"),
      ROW("g", u"B49FB783-6096-4640-813B-EE93BBE3E6CF", u"%g", &kModuleGuid),
      ROW("g ignores width", u"[B49FB783-6096-4640-813B-EE93BBE3E6CF]", u"[%50g]", &kModuleGuid),
      ROW("g NULL", u"[]", u"[%g]", (const EFI_GUID *)nullptr),
      ROW("r success", u"Success", u"%r", EFI_SUCCESS),
      ROW("r not found", u"Not Found", u"%r", EFI_NOT_FOUND),
      ROW("r unknown error", u"00000000800000FF", u"%r", EfiErr(0xFF)),
      ROW("r unknown warning", u"0000000000000005", u"%r", (EFI_STATUS)5),
      ROW("r ignores width", u"[Time out]", u"[%20r]", EFI_TIMEOUT),
      ROW("t", u"03/07/2013  09:05", u"%t", &kTime),
      ROW("t NULL", u"[]", u"[%t]", (const EFI_TIME *)nullptr),
      ROW("percent", u"100%", u"100%%"),
      ROW("unknown consumes no argument", u"q5", u"%q%d", (UINT32)5),
      ROW("unknown drops flags", u"[y]", u"[%-08ly]"),
      ROW("mixed", u"Port 3 of 0012: Not Ready", u"Port %d of %04x: %r", (UINT32)3, (UINT32)0x12, EFI_NOT_READY),
      ROW("ends after percent", u"abc", u"abc%"),
      ROW("ends after flags", u"abc", u"abc%-08l"),
  };
  for (const PrintCase &row : rows) {
    CHAR16 buffer[200];
    for (CHAR16 &c : buffer) c = u'#';
    UINTN result = row.Call(buffer, sizeof buffer);
    EXPECT_EQ(Text(buffer), row.Expected) << row.Name;
    EXPECT_EQ(result, row.Expected.size() + 1) << row.Name;
  }
}

// Every status of the table, by its 32-bit code, on this target's EFI_STATUS.
TEST(BufferPrint, StatusTable) {
  struct {
    EFI_STATUS Status;
    const char16_t *Text;
  } rows[] = {
      {EFI_SUCCESS, u"Success"},
      {EFI_WARN_UNKNOWN_GLYPH, u"Warning Unknown Glyph"},
      {EFI_WARN_DELETE_FAILURE, u"Warning Delete Failure"},
      {EFI_WARN_WRITE_FAILURE, u"Warning Write Failure"},
      {EFI_WARN_BUFFER_TOO_SMALL, u"Warning Buffer Too Small"},
      {EFI_LOAD_ERROR, u"Load Error"},
      {EFI_INVALID_PARAMETER, u"Invalid Parameter"},
      {EFI_UNSUPPORTED, u"Unsupported"},
      {EFI_BAD_BUFFER_SIZE, u"Bad Buffer Size"},
      {EFI_BUFFER_TOO_SMALL, u"Buffer Too Small"},
      {EFI_NOT_READY, u"Not Ready"},
      {EFI_DEVICE_ERROR, u"Device Error"},
      {EFI_WRITE_PROTECTED, u"Write Protected"},
      {EFI_OUT_OF_RESOURCES, u"Out of Resources"},
      {EFI_VOLUME_CORRUPTED, u"Volume Corrupt"},
      {EFI_VOLUME_FULL, u"Volume Full"},
      {EFI_NO_MEDIA, u"No Media"},
      {EFI_MEDIA_CHANGED, u"Media changed"},
      {EFI_NOT_FOUND, u"Not Found"},
      {EFI_ACCESS_DENIED, u"Access Denied"},
      {EFI_NO_RESPONSE, u"No Response"},
      {EFI_NO_MAPPING, u"No mapping"},
      {EFI_TIMEOUT, u"Time out"},
      {EFI_NOT_STARTED, u"Not started"},
      {EFI_ALREADY_STARTED, u"Already started"},
      {EFI_ABORTED, u"Aborted"},
      {EFI_ICMP_ERROR, u"ICMP Error"},
      {EFI_TFTP_ERROR, u"TFTP Error"},
      {EFI_PROTOCOL_ERROR, u"Protocol Error"},
      {EFI_INCOMPATIBLE_VERSION, u"0000000080000019"},
      {EFI_END_OF_FILE, u"000000008000001F"},
  };
  for (const auto &row : rows) {
    CHAR16 buffer[64];
    UINTN length = StatusToText(row.Status, buffer, sizeof buffer);
    EXPECT_EQ(Text(buffer), row.Text) << EfiStatusCode32(row.Status);
    EXPECT_EQ(length, Text(row.Text).size());
  }
}

// An 8-bit format prints what the same format in UTF-16 prints, cut at the same place.
TEST(BufferPrint, EightBitFormatsPrintTheSameText) {
#define BOTH(format, ...) \
  std::make_pair([](CHAR16 *b, UINTN s) { return BufferPrint(b, s, format, __VA_ARGS__); }, \
                 [](CHAR16 *b, UINTN s) { return BufferPrint(b, s, u##format, __VA_ARGS__); })
  const std::vector<std::pair<UINTN (*)(CHAR16 *, UINTN), UINTN (*)(CHAR16 *, UINTN)>> rows = {
      BOTH("plain %% text\r\n", 0),
      BOTH("[%-5s|%5a|%c]", u"ab", "cd", (UINT32)u'e'),
      BOTH("%,d %05x %X %ld", (UINT32)1234567, (UINT32)0x1A, (UINT32)255, (UINT64)-3),
      BOTH("%*d|%q%d", (UINT32)4, (UINT32)7, (UINT32)8),
      BOTH("%r %r %g", EFI_NOT_FOUND, (EFI_STATUS)0x800000FFu, &kModuleGuid),
      BOTH("%t|%02d", &kTime, (UINT32)2013),
      BOTH("ends inside %-0", 0),
  };
#undef BOTH
  for (size_t row = 0; row < rows.size(); ++row) {
    for (UINTN size : {(UINTN)0, (UINTN)7, (UINTN)22, (UINTN)200}) {
      CHAR16 narrow[128], wide[128];
      UINTN narrowResult = rows[row].first(narrow, size);
      EXPECT_EQ(narrowResult, rows[row].second(wide, size)) << row << " size " << size;
      EXPECT_EQ(Text(narrow), Text(wide)) << row << " size " << size;
    }
  }
}

TEST(BufferPrint, GuidToTextStandsAlone) {
  CHAR16 buffer[64];
  EXPECT_EQ(GuidToText(&kModuleGuid, buffer, sizeof buffer), 36u);
  EXPECT_EQ(Text(buffer), u"B49FB783-6096-4640-813B-EE93BBE3E6CF");
  EXPECT_EQ(GuidToText(nullptr, buffer, sizeof buffer), 0u);
  EXPECT_EQ(Text(buffer), u"");
  // Cut like any other output.
  EXPECT_EQ(GuidToText(&kModuleGuid, buffer, 10), 4u);
  EXPECT_EQ(Text(buffer), u"B49F");
}

TEST(BufferPrint, EmptyFormat) {
  CHAR16 buffer[4] = {u'x', u'x', u'x', u'x'};
  EXPECT_EQ(BufferPrint(buffer, sizeof buffer, u""), 1u);
  EXPECT_EQ(buffer[0], 0);
}

// The console line (2000 bytes) and the debug-log line (512 bytes): the text stops
// at 999 or 255 characters, the terminator follows, nothing beyond is touched.
TEST(BufferPrint, BufferLimits) {
  std::u16string longText(3000, u'z');
  for (UINTN size : {(UINTN)2000, (UINTN)512, (UINTN)7, (UINTN)4, (UINTN)2}) {
    std::vector<CHAR16> buffer(1600, u'#');
    UINTN maxChars = size / 2 - 1;
    EXPECT_EQ(BufferPrint(buffer.data(), size, u"%s", longText.c_str()), maxChars + 1) << size;
    EXPECT_EQ(Text(buffer.data()), longText.substr(0, maxChars)) << size;
    EXPECT_EQ(buffer[maxChars + 1], u'#') << size;
    // Plain characters, numbers and padding are cut at the same place.
    std::vector<CHAR16> again(1600, u'#');
    EXPECT_EQ(BufferPrint(again.data(), size, u"%s%d%-1500s", longText.c_str() + 2998, (UINT32)12345, u""), maxChars + 1);
    EXPECT_EQ(again[maxChars], 0) << size;
    EXPECT_EQ(again[maxChars + 1], u'#') << size;
  }
}

// Conversions that format through a nested call ("r", "g", "t") are cut like the rest.
TEST(BufferPrint, NestedConversionsCutAtTheEnd) {
  CHAR16 buffer[32];
  auto clear = [&] {
    for (CHAR16 &c : buffer) c = u'#';
  };
  clear();
  EXPECT_EQ(BufferPrint(buffer, 16, u"Error: %r!", EFI_OUT_OF_RESOURCES), 8u);
  EXPECT_EQ(Text(buffer), u"Error: ");  // 7 characters of room: "Error: " fills it
  clear();
  EXPECT_EQ(BufferPrint(buffer, 20, u"Error: %r!", EFI_OUT_OF_RESOURCES), 10u);
  EXPECT_EQ(Text(buffer), u"Error: Ou");
  EXPECT_EQ(buffer[10], u'#');
  clear();
  EXPECT_EQ(BufferPrint(buffer, 14, u"at %t", &kTime), 7u);
  EXPECT_EQ(Text(buffer), u"at 03/");
  EXPECT_EQ(buffer[7], u'#');
  clear();
  EXPECT_EQ(BufferPrint(buffer, 14, u"%g%d", &kModuleGuid, (UINT32)1), 7u);
  EXPECT_EQ(Text(buffer), u"B49FB7");
  EXPECT_EQ(buffer[7], u'#');
}

// Sizes of 0 and 1 byte set no limit: the caller guarantees the room.
TEST(BufferPrint, TinySizeSetsNoLimit) {
  for (UINTN size : {(UINTN)0, (UINTN)1}) {
    CHAR16 buffer[64];
    EXPECT_EQ(BufferPrint(buffer, size, u"%s-%r-%d", u"unlimited", EFI_NOT_FOUND, (UINT32)99), 23u) << size;
    EXPECT_EQ(Text(buffer), u"unlimited-Not Found-99") << size;
  }
}

// A "*" width larger than 29 counts as 29 for numbers; strings use all of it.
TEST(BufferPrint, LargeWidths) {
  CHAR16 buffer[128];
  BufferPrint(buffer, sizeof buffer, u"%*d", (UINT32)100, (UINT32)5);
  EXPECT_EQ(Text(buffer), std::u16string(28, u' ') + u"5");
  BufferPrint(buffer, sizeof buffer, u"%*s|", (UINT32)40, u"x");
  EXPECT_EQ(Text(buffer), u"x" + std::u16string(39, u' ') + u"|");
  BufferPrint(buffer, sizeof buffer, u"%099999999999999d", (UINT32)5);
  EXPECT_EQ(Text(buffer), std::u16string(28, u'0') + u"5");
  BufferPrint(buffer, sizeof buffer, u"%,029ld", (UINT64)-1);
  EXPECT_EQ(Text(buffer), std::u16string(27, u' ') + u"-1");
}

// The engine runs again from inside a formatting function that hands on its list.
UINTN Forward(CHAR16 *buffer, UINTN size, const CHAR16 *format, ...) {
  va_list args;
  va_start(args, format);
  UINTN n = BufferPrintV(buffer, size, format, args);
  va_end(args);
  return n;
}

TEST(BufferPrint, ArgumentListHandedOn) {
  CHAR16 buffer[64];
  EXPECT_EQ(Forward(buffer, sizeof buffer, u"%a=%lx %r", "v", (UINT64)0x100000000ull, EFI_ABORTED), 20u);
  EXPECT_EQ(Text(buffer), u"v=100000000 Aborted");
}

}  // namespace
