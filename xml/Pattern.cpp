// The pattern matcher: compile a pattern into elements, then a backtracking search over
// the repetition counts of the elements.
#include "xml/Pattern.h"

#include "efiutil/Strings.h"
#include "xml/XmlPool.h"

namespace {

// A named class of a bracket expression. Bounds holds pairs of low and high bounds; with
// Singles every character between each pair's bounds becomes a range of its own.
struct PATTERN_CLASS {
  const CHAR8 *Name;
  UINT32 NameLength;
  const CHAR8 *Bounds;
  UINT32 PairCount;
  BOOLEAN Singles;
};

constexpr PATTERN_CLASS kPatternClasses[] = {
    {"[:blank:]", 9, "  \t\t", 2, FALSE},
    {"[:space:]", 9, "  \t\t\r\r\n\n\v\v\f\f", 6, FALSE},
    {"[:alpha:]", 9, "AZaz", 2, FALSE},
    {"[:upper:]", 9, "AZ", 1, FALSE},
    {"[:lower:]", 9, "az", 1, FALSE},
    {"[:alnum:]", 9, "AZaz09", 3, FALSE},
    {"[:digit:]", 9, "09", 1, FALSE},
    {"[:xdigit:]", 10, "09AFaf", 3, FALSE},
    {"[:graph:]", 9, "\x21\x7E", 1, FALSE},
    {"[:print:]", 9, "\x20\x7E", 1, FALSE},
    {"[:punct:]", 9, "\x21\x2F\x3A\x40\x5B\x60\x7B\x7E", 4, TRUE},
    {"[:cntrl:]", 9, "\x00\x1F\x7F\x7F", 2, FALSE},
    {nullptr, 0, nullptr, 0, FALSE},
};

// The sets of the backslash classes outside brackets, as low/high pairs.
constexpr CHAR8 kWordBounds[] = "AZaz09__";
constexpr CHAR8 kDigitBounds[] = "09";
constexpr CHAR8 kSpaceBounds[] = "  \t\t\r\r\n\n\v\v\f\f";

bool IsBraceSpace(CHAR16 Character) { return (Character >= 9 && Character <= 13) || Character == ' '; }

CHAR16 FoldCase(CHAR16 Character) {
  return (Character >= 'A' && Character <= 'Z') ? (CHAR16)(Character - 'A' + 'a') : Character;
}

VOID FreeRanges(CHAR_RANGE *Range) {
  while (Range != nullptr) {
    CHAR_RANGE *Next = Range->Next;
    XmlPoolFree(Range);
    Range = Next;
  }
}

EFI_STATUS AddRange(PATTERN_ELEMENT *Element, CHAR16 Low, CHAR16 High) {
  VOID *Block;
  EFI_STATUS Status = XmlPoolAllocate(sizeof(CHAR_RANGE), TRUE, &Block);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  CHAR_RANGE *Range = (CHAR_RANGE *)Block;
  Range->Low = Low <= High ? Low : High;
  Range->High = Low <= High ? High : Low;
  Range->Next = Element->Ranges;
  Element->Ranges = Range;
  return EFI_SUCCESS;
}

EFI_STATUS AddBounds(PATTERN_ELEMENT *Element, const CHAR8 *Bounds, UINT32 PairCount, BOOLEAN Singles) {
  for (UINT32 Pair = 0; Pair < PairCount; Pair++) {
    CHAR16 Low = (UINT8)Bounds[2 * Pair];
    CHAR16 High = (UINT8)Bounds[2 * Pair + 1];
    if (!Singles) {
      EFI_STATUS Status = AddRange(Element, Low, High);
      if (EFI_ERROR(Status)) {
        return Status;
      }
      continue;
    }
    for (UINT32 Character = Low; Character <= High; Character++) {
      EFI_STATUS Status = AddRange(Element, (CHAR16)Character, (CHAR16)Character);
      if (EFI_ERROR(Status)) {
        return Status;
      }
    }
  }
  return EFI_SUCCESS;
}

// Reads one count of a brace quantifier: a number of at least 1.
bool ReadCount(const CHAR16 *&Cursor, UINT32 *Count) {
  const CHAR16 *End = Cursor;
  INT64 Value = ParseNumber(Cursor, &End, FALSE);
  if (End == Cursor || Value <= 0) {
    return false;
  }
  *Count = (UINT32)Value;
  Cursor = End;
  return true;
}

// Reads one character item inside brackets. FALSE for an escape that is not valid.
bool ReadBracketCharacter(const CHAR16 *&Cursor, CHAR16 *Character) {
  if (*Cursor != '\\') {
    *Character = *Cursor++;
    return true;
  }
  CHAR16 Escaped = Cursor[1];
  switch (Escaped) {
    case 0:
      return false;
    case 'x': {
      // At most four characters after "\x" are read as the hexadecimal value.
      CHAR16 Digits[5];
      UINT32 Count = 0;
      while (Count < 4 && Cursor[2 + Count] != 0) {
        Digits[Count] = Cursor[2 + Count];
        Count++;
      }
      Digits[Count] = 0;
      const CHAR16 *End = Digits;
      INT64 Value = ParseNumber(Digits, &End, TRUE);
      if (Value < 1 || Value > 0xFFFF) {
        return false;
      }
      *Character = (CHAR16)Value;
      Cursor += 2 + (End - Digits);
      return true;
    }
    case '0': *Character = 0; break;
    case 'f': *Character = 12; break;
    case 'n': *Character = 10; break;
    case 'r': *Character = 13; break;
    case 't': *Character = 9; break;
    case 'v': *Character = 11; break;
    default: *Character = Escaped; break;
  }
  Cursor += 2;
  return true;
}

EFI_STATUS ParseBracket(const CHAR16 *&Cursor, PATTERN_ELEMENT *Element) {
  Cursor++;  // "["
  if (*Cursor == '^') {
    Element->Negate = TRUE;
    Cursor++;
  }
  for (;;) {
    if (*Cursor == 0) {
      return EFI_INVALID_PARAMETER;
    }
    if (*Cursor == ']') {
      Cursor++;
      return EFI_SUCCESS;
    }
    bool Named = false;
    if (Cursor[0] == '[' && Cursor[1] == ':') {
      for (const PATTERN_CLASS *Class = kPatternClasses; Class->Name != nullptr; Class++) {
        UINT32 Index = 0;
        while (Index < Class->NameLength && Cursor[Index] == (UINT8)Class->Name[Index]) {
          Index++;
        }
        if (Index == Class->NameLength) {
          EFI_STATUS Status = AddBounds(Element, Class->Bounds, Class->PairCount, Class->Singles);
          if (EFI_ERROR(Status)) {
            return Status;
          }
          Cursor += Class->NameLength;
          Named = true;
          break;
        }
      }
    }
    if (Named) {
      continue;
    }
    CHAR16 First;
    if (!ReadBracketCharacter(Cursor, &First)) {
      return EFI_INVALID_PARAMETER;
    }
    CHAR16 Last = First;
    // A hyphen forms a range unless it is the last item before "]".
    if (Cursor[0] == '-' && Cursor[1] != ']' && Cursor[1] != 0) {
      Cursor++;
      if (!ReadBracketCharacter(Cursor, &Last)) {
        return EFI_INVALID_PARAMETER;
      }
    }
    EFI_STATUS Status = AddRange(Element, First, Last);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
}

EFI_STATUS ParseBraces(const CHAR16 *&Cursor, PATTERN_ELEMENT *Element) {
  Cursor++;  // "{"
  while (IsBraceSpace(*Cursor)) Cursor++;
  UINT32 Low;
  if (!ReadCount(Cursor, &Low)) {
    return EFI_INVALID_PARAMETER;
  }
  while (IsBraceSpace(*Cursor)) Cursor++;
  UINT32 High = Low;
  if (*Cursor == ',') {
    Cursor++;
    while (IsBraceSpace(*Cursor)) Cursor++;
    if (*Cursor == '}') {
      High = PATTERN_COUNT_UNLIMITED;
    } else {
      if (!ReadCount(Cursor, &High)) {
        return EFI_INVALID_PARAMETER;
      }
      while (IsBraceSpace(*Cursor)) Cursor++;
    }
  }
  if (*Cursor != '}') {
    return EFI_INVALID_PARAMETER;
  }
  Cursor++;
  Element->MinCount = Low <= High ? Low : High;
  Element->MaxCount = Low <= High ? High : Low;
  return EFI_SUCCESS;
}

// Parses one element: optional "^", an atom, an optional quantifier, an optional "$".
EFI_STATUS ParseElement(const CHAR16 *&Cursor, PATTERN_ELEMENT *Element) {
  if (*Cursor == '^') {
    Element->StartAnchor = TRUE;
    Cursor++;
  }
  EFI_STATUS Status = EFI_SUCCESS;
  CHAR16 Atom = *Cursor;
  if (Atom == 0) {
    return EFI_INVALID_PARAMETER;  // "^" with nothing after it
  }
  if (Atom == '.') {
    Status = AddRange(Element, 1, 0xFFFF);
    Cursor++;
  } else if (Atom == '[') {
    Status = ParseBracket(Cursor, Element);
  } else if (Atom == '\\') {
    CHAR16 Escaped = Cursor[1];
    if (Escaped == 0) {
      return EFI_INVALID_PARAMETER;  // a lone backslash at the end
    }
    switch (Escaped) {
      case 'w': case 'W': Status = AddBounds(Element, kWordBounds, 4, FALSE); break;
      case 'd': case 'D': Status = AddBounds(Element, kDigitBounds, 1, FALSE); break;
      case 's': case 'S': Status = AddBounds(Element, kSpaceBounds, 6, FALSE); break;
      case '.': Status = AddRange(Element, 1, 0xFFFF); break;
      default: Status = AddRange(Element, Escaped, Escaped); break;
    }
    if (Escaped == 'W' || Escaped == 'D' || Escaped == 'S') {
      Element->Negate = TRUE;
    }
    Cursor += 2;
  } else {
    Status = AddRange(Element, Atom, Atom);
    Cursor++;
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }

  Element->MinCount = 1;
  Element->MaxCount = 1;
  switch (*Cursor) {
    case '*': Element->MinCount = 0; Element->MaxCount = PATTERN_COUNT_UNLIMITED; Cursor++; break;
    case '+': Element->MaxCount = PATTERN_COUNT_UNLIMITED; Cursor++; break;
    case '?': Element->MinCount = 0; Cursor++; break;
    case '{': Status = ParseBraces(Cursor, Element); break;
    default: break;
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (*Cursor == '$') {
    Element->EndAnchor = TRUE;
    Cursor++;
    if (*Cursor != 0) {
      return EFI_INVALID_PARAMETER;
    }
  }
  return EFI_SUCCESS;
}

}  // namespace

VOID PatternFree(PATTERN_ELEMENT *Elements) {
  while (Elements != nullptr) {
    PATTERN_ELEMENT *Next = Elements->Next;
    FreeRanges(Elements->Ranges);
    XmlPoolFree(Elements);
    Elements = Next;
  }
}

EFI_STATUS PatternCompile(const CHAR16 *Pattern, PATTERN_ELEMENT **Elements) {
  if (Elements == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Elements = nullptr;
  if (Pattern == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  PATTERN_ELEMENT *First = nullptr;
  PATTERN_ELEMENT *Last = nullptr;
  const CHAR16 *Cursor = Pattern;
  while (*Cursor != 0) {
    EFI_STATUS Status = EFI_SUCCESS;
    PATTERN_ELEMENT *Element = nullptr;
    if (Last != nullptr && Last->EndAnchor) {
      Status = EFI_INVALID_PARAMETER;
    } else {
      VOID *Block;
      Status = XmlPoolAllocate(sizeof(PATTERN_ELEMENT), TRUE, &Block);
      Element = (PATTERN_ELEMENT *)Block;
    }
    if (!EFI_ERROR(Status)) {
      Status = ParseElement(Cursor, Element);
      if (!EFI_ERROR(Status) && Element->StartAnchor && First != nullptr) {
        Status = EFI_INVALID_PARAMETER;
      }
    }
    if (EFI_ERROR(Status)) {
      PatternFree(Element);
      PatternFree(First);
      return Status;
    }
    if (Last == nullptr) {
      First = Element;
    } else {
      Last->Next = Element;
    }
    Last = Element;
  }
  *Elements = First;
  return EFI_SUCCESS;
}

BOOLEAN PatternCharInSet(const PATTERN_ELEMENT *Element, CHAR16 Character, BOOLEAN CaseSensitive) {
  CHAR16 Probe = CaseSensitive ? Character : FoldCase(Character);
  bool Member = false;
  for (const CHAR_RANGE *Range = Element->Ranges; Range != nullptr && !Member; Range = Range->Next) {
    CHAR16 Low = CaseSensitive ? Range->Low : FoldCase(Range->Low);
    CHAR16 High = CaseSensitive ? Range->High : FoldCase(Range->High);
    Member = Low <= Probe && Probe <= High;
  }
  return (Member != (Element->Negate != FALSE)) ? TRUE : FALSE;
}

VOID PatternCountRun(const CHAR16 *Text, const PATTERN_ELEMENT *Element, BOOLEAN CaseSensitive, UINT32 *Count,
                     BOOLEAN *Ok) {
  UINT32 Run = 0;
  while (Run < Element->MaxCount && Text[Run] != 0 && PatternCharInSet(Element, Text[Run], CaseSensitive)) {
    Run++;
  }
  if (Run < Element->MinCount) {
    *Count = 0;
    *Ok = FALSE;
    return;
  }
  *Count = Run;
  *Ok = TRUE;
}

BOOLEAN PatternMatchAt(const CHAR16 *Text, const PATTERN_ELEMENT *Element, BOOLEAN CaseSensitive, BOOLEAN Greedy,
                       UINT32 *Length) {
  *Length = 0;
  if (Element == nullptr) {
    return TRUE;
  }
  if (*Text == 0) {
    for (const PATTERN_ELEMENT *Rest = Element; Rest != nullptr; Rest = Rest->Next) {
      if (Rest->MinCount != 0) {
        return FALSE;
      }
    }
    return TRUE;
  }
  UINT32 Run;
  BOOLEAN Ok;
  PatternCountRun(Text, Element, CaseSensitive, &Run, &Ok);
  if (!Ok) {
    return FALSE;
  }
  UINT32 Choices = Run - Element->MinCount;
  for (UINT32 Step = 0; Step <= Choices; Step++) {
    UINT32 Repeat = Greedy ? Run - Step : Element->MinCount + Step;
    UINT32 RestLength;
    if (PatternMatchAt(Text + Repeat, Element->Next, CaseSensitive, Greedy, &RestLength)) {
      *Length = Repeat + RestLength;
      return TRUE;
    }
  }
  return FALSE;
}

EFI_STATUS PatternSearch(const CHAR16 *Text, const CHAR16 *Pattern, BOOLEAN CaseSensitive, BOOLEAN Greedy,
                         const CHAR16 **MatchStart, UINT32 *MatchLength) {
  if (Text == nullptr || Pattern == nullptr || MatchStart == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *MatchStart = nullptr;
  if (MatchLength != nullptr) {
    *MatchLength = 0;
  }
  PATTERN_ELEMENT *Elements;
  EFI_STATUS Status = PatternCompile(Pattern, &Elements);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Elements == nullptr) {
    // An empty pattern matches the empty text at the start.
    *MatchStart = Text;
    return EFI_SUCCESS;
  }
  const PATTERN_ELEMENT *Last = Elements;
  while (Last->Next != nullptr) {
    Last = Last->Next;
  }
  UINTN TextLen = TextLength(Text);
  for (UINTN Position = 0; Position <= TextLen; Position++) {
    if (Position > 0 && Elements->StartAnchor) {
      break;
    }
    UINT32 Length;
    if (PatternMatchAt(Text + Position, Elements, CaseSensitive, Greedy, &Length) &&
        (!Last->EndAnchor || Position + Length == TextLen)) {
      *MatchStart = Text + Position;
      if (MatchLength != nullptr) {
        *MatchLength = Length;
      }
      break;
    }
  }
  PatternFree(Elements);
  return EFI_SUCCESS;
}
