// Text routines: length, copy and compare, search and case, tokens and the number parser.
#include "efiutil/Strings.h"

#include "efiutil/EfiUtilityLib.h"

// Found by InitializeEfiUtilityLib; kept here, beside its only user, so that the text
// routines link without the rest of the start-up.
EFI_UNICODE_COLLATION_PROTOCOL *gUnicodeCollation = nullptr;

// ---- Text basics ----------------------------------------------------------------

UINTN TextLength(const CHAR16 *Text) {
  UINTN Length = 0;
  while (Text[Length] != 0) ++Length;
  return Length;
}

UINTN TextSize(const CHAR16 *Text) { return (TextLength(Text) + 1) * sizeof(CHAR16); }

VOID TextCopy(CHAR16 *Destination, const CHAR16 *Source) {
  while ((*Destination++ = *Source++) != 0) {
  }
}

VOID TextAppend(CHAR16 *Destination, const CHAR16 *Source) { TextCopy(Destination + TextLength(Destination), Source); }

VOID TextCopyBounded(CHAR16 *Destination, const CHAR16 *Source, UINTN SizeInBytes) {
  UINTN Count = SizeInBytes / sizeof(CHAR16);
  UINTN i = 0;
  for (; i < Count && Source[i] != 0; ++i) Destination[i] = Source[i];
  for (; i < Count; ++i) Destination[i] = 0;
}

INTN TextCompare(const CHAR16 *A, const CHAR16 *B) {
  while (*A != 0 && *A == *B) {
    ++A;
    ++B;
  }
  return (INTN)*A - (INTN)*B;
}

UINTN AsciiLength(const CHAR8 *Text) {
  UINTN Length = 0;
  while (Text[Length] != 0) ++Length;
  return Length;
}

CHAR8 *AsciiCopy(CHAR8 *Destination, const CHAR8 *Source) {
  while ((*Destination++ = *Source++) != 0) {
  }
  return Destination;
}

CHAR16 *AsciiToText(const CHAR8 *Source, CHAR16 *Destination, UINTN DestinationSize) {
  // A size below one character leaves no room for the terminator.
  if (Source == nullptr || Destination == nullptr || DestinationSize < sizeof(CHAR16)) return nullptr;
  UINTN Max = DestinationSize / sizeof(CHAR16) - 1;
  UINTN i = 0;
  for (; i < Max && Source[i] != 0; ++i) Destination[i] = (CHAR16)(UINT8)Source[i];
  Destination[i] = 0;
  return Destination;
}

BOOLEAN IsWhiteSpace(CHAR16 Character) { return (Character >= 9 && Character <= 13) || Character == 32; }

BOOLEAN IsBlank(CHAR16 Character) { return Character == u' ' || Character == u'\t'; }

// ---- Search and case ------------------------------------------------------------

CHAR16 *FindChar(const CHAR16 *Text, CHAR16 Character) {
  for (;; ++Text) {
    if (*Text == Character) return (CHAR16 *)Text;
    if (*Text == 0) return nullptr;
  }
}

CHAR16 *FindLastChar(const CHAR16 *Text, CHAR16 Character) {
  const CHAR16 *Last = nullptr;
  for (; *Text != 0; ++Text) {
    if (*Text == Character) Last = Text;
  }
  return (CHAR16 *)Last;
}

CHAR16 CharToLower(CHAR16 Character) {
  return (Character >= u'A' && Character <= u'Z') ? (CHAR16)(Character - u'A' + u'a') : Character;
}

CHAR8 AsciiCharToLower(CHAR8 Character) {
  return (Character >= 'A' && Character <= 'Z') ? (CHAR8)(Character - 'A' + 'a') : Character;
}

namespace {

// TRUE when Pattern stands at Text (folded when NoCase).
bool MatchesAt(const CHAR16 *Text, const CHAR16 *Pattern, bool NoCase) {
  for (; *Pattern != 0; ++Text, ++Pattern) {
    if (*Text == 0) return false;
    if (NoCase ? CharToLower(*Text) != CharToLower(*Pattern) : *Text != *Pattern) return false;
  }
  return true;
}

CHAR16 *FindTextIn(const CHAR16 *Text, const CHAR16 *Pattern, bool NoCase) {
  if (*Pattern == 0) return (CHAR16 *)Text;
  UINTN TextLen = TextLength(Text);
  UINTN PatternLen = TextLength(Pattern);
  if (PatternLen > TextLen) return nullptr;
  for (UINTN i = 0; i + PatternLen <= TextLen; ++i) {
    if (MatchesAt(Text + i, Pattern, NoCase)) return (CHAR16 *)(Text + i);
  }
  return nullptr;
}

}  // namespace

CHAR16 *FindText(const CHAR16 *Text, const CHAR16 *Pattern) { return FindTextIn(Text, Pattern, false); }

CHAR16 *FindCharNoCase(const CHAR16 *Text, CHAR16 Character) {
  CHAR16 Folded = CharToLower(Character);
  for (;; ++Text) {
    if (CharToLower(*Text) == Folded) return (CHAR16 *)Text;
    if (*Text == 0) return nullptr;
  }
}

CHAR16 *FindTextNoCase(const CHAR16 *Text, const CHAR16 *Pattern) { return FindTextIn(Text, Pattern, true); }

CHAR16 *TextToLower(CHAR16 *Text) {
  if (Text == nullptr || *Text == 0) return Text;
  if (gUnicodeCollation != nullptr) {
    gUnicodeCollation->StrLwr(gUnicodeCollation, Text);
  } else {
    for (CHAR16 *p = Text; *p != 0; ++p) *p = CharToLower(*p);
  }
  return Text;
}

INTN TextCompareNoCase(const CHAR16 *A, const CHAR16 *B) {
  while (*A != 0 && CharToLower(*A) == CharToLower(*B)) {
    ++A;
    ++B;
  }
  if (*A == 0 && *B == 0) return 0;
  return (INTN)*A - (INTN)*B;
}

INTN TextCompareNoCaseN(const CHAR16 *A, const CHAR16 *B, UINTN Count) {
  for (UINTN i = 0; i < Count; ++i) {
    if (CharToLower(A[i]) != CharToLower(B[i])) return (INTN)A[i] - (INTN)B[i];
    if (A[i] == 0) return 0;
  }
  return 0;
}

INTN AsciiCompareNoCase(const CHAR8 *A, const CHAR8 *B) {
  while (*A != 0 && AsciiCharToLower(*A) == AsciiCharToLower(*B)) {
    ++A;
    ++B;
  }
  if (*A == 0 && *B == 0) return 0;
  return (INTN)(UINT8)*A - (INTN)(UINT8)*B;
}

// ---- Tokens ---------------------------------------------------------------------

CHAR16 *NextToken(CHAR16 *Text, const CHAR16 *Delimiters, CHAR16 **Position) {
  CHAR16 *p = Text != nullptr ? Text : *Position;
  if (p == nullptr) return nullptr;
  auto IsDelimiter = [Delimiters](CHAR16 c) { return c != 0 && FindChar(Delimiters, c) != nullptr; };
  while (IsDelimiter(*p)) ++p;
  if (*p == 0) {
    *Position = p;
    return nullptr;
  }
  CHAR16 *Token = p;
  while (*p != 0 && !IsDelimiter(*p)) ++p;
  if (*p != 0) *p++ = 0;
  *Position = p;
  return Token;
}

// ---- Numbers --------------------------------------------------------------------

INT64 ParseNumber(const CHAR16 *Text, const CHAR16 **End, BOOLEAN HexadecimalDefault) {
  if (Text == nullptr || *Text == 0) return 0;
  constexpr UINTN SCAN_LIMIT = 101;  // characters looked at, at most

  UINT32 Radix = HexadecimalDefault ? 16 : 10;
  bool Negative = false;
  UINT32 Decimal = 0;
  UINT32 Hex = 0;
  bool Begun = false;
  bool Prefix = false;
  const CHAR16 *NonDecimal = nullptr;
  const CHAR16 *p = Text;

  while (*p != 0 && (UINTN)(p - Text) < SCAN_LIMIT) {
    CHAR16 c = *p;
    if (!Begun) {
      if (IsBlank(c) || c == u'+') {
        ++p;
        continue;
      }
      if (c == u'-') {
        Negative = !Negative;
        ++p;
        continue;
      }
      if (c == u'0' && (p[1] == u'x' || p[1] == u'X')) {
        p += 2;
        Radix = 16;
        Begun = true;
        Prefix = true;
        continue;
      }
    } else if (c == u'h' || c == u'H') {
      Radix = 16;
      if (!Prefix) ++p;
      break;
    }
    if (c >= u'0' && c <= u'9') {
      Decimal = Decimal * 10u + (UINT32)(c - u'0');
      Hex = Hex * 16u + (UINT32)(c - u'0');
      Begun = true;
      ++p;
      continue;
    }
    if (NonDecimal == nullptr) NonDecimal = p;
    if (c >= u'A' && c <= u'F') {
      Hex = Hex * 16u + (UINT32)(c - u'A' + 10);
    } else if (c >= u'a' && c <= u'f') {
      Hex = Hex * 16u + (UINT32)(c - u'a' + 10);
    } else {
      break;
    }
    Begun = true;
    ++p;
  }

  if (End != nullptr) *End = (Radix == 10 && NonDecimal != nullptr) ? NonDecimal : p;
  UINT32 Magnitude = Radix == 16 ? Hex : Decimal;
  UINT32 Value = Negative ? (UINT32)(0u - Magnitude) : Magnitude;
  return (INT64)(INT32)Value;
}
