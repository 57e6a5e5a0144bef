// The formatted output engine. Writes UTF-16 text into a caller's buffer, never
// allocates and never fails: output that does not fit is cut, and the result is
// always terminated.
#include "efiutil/Print.h"

namespace {

// Room for the longest number text (29 characters) and its terminator.
constexpr UINTN NUMBER_BUFFER_CHARS = 30;
constexpr UINTN NUMBER_WIDTH_MAX = 29;
constexpr UINTN NO_LIMIT = ~(UINTN)0;

constexpr CHAR16 HEX_DIGITS[] = u"0123456789ABCDEF";
constexpr CHAR8 NULL_STRING_TEXT[] = "<null string>";

// The status texts of %r, by code: the warnings 0 to 4 and the errors 1 to 0x18.
constexpr const CHAR8 *WARNING_TEXTS[] = {
    "Success", "Warning Unknown Glyph", "Warning Delete Failure", "Warning Write Failure", "Warning Buffer Too Small",
};
constexpr const CHAR8 *ERROR_TEXTS[] = {
    "Load Error",      "Invalid Parameter", "Unsupported",    "Bad Buffer Size", "Buffer Too Small", "Not Ready",
    "Device Error",    "Write Protected",   "Out of Resources", "Volume Corrupt", "Volume Full",      "No Media",
    "Media changed",   "Not Found",         "Access Denied",  "No Response",     "No mapping",       "Time out",
    "Not started",     "Already started",   "Aborted",        "ICMP Error",      "TFTP Error",       "Protocol Error",
};
constexpr UINT32 ERROR_BIT = 0x80000000u;
constexpr UINTN WARNING_COUNT = sizeof WARNING_TEXTS / sizeof WARNING_TEXTS[0];
constexpr UINTN ERROR_COUNT = sizeof ERROR_TEXTS / sizeof ERROR_TEXTS[0];

// The lengths of the status texts, warnings first, so that a text that fits is copied
// without a look at its terminator or at the room.
struct STATUS_LENGTHS {
  UINT8 Of[WARNING_COUNT + ERROR_COUNT];
};

constexpr STATUS_LENGTHS MakeStatusLengths() {
  STATUS_LENGTHS Lengths{};
  for (UINTN Index = 0; Index < WARNING_COUNT + ERROR_COUNT; Index++) {
    const CHAR8 *Text = Index < WARNING_COUNT ? WARNING_TEXTS[Index] : ERROR_TEXTS[Index - WARNING_COUNT];
    UINT8 Length = 0;
    while (Text[Length] != 0) Length++;
    Lengths.Of[Index] = Length;
  }
  return Lengths;
}

constexpr STATUS_LENGTHS STATUS_TEXT_LENGTHS = MakeStatusLengths();

// The index of a status code among the texts (warnings, then errors), or -1 for a code
// without one.
INTN StatusIndex(UINT32 Code) {
  if (Code < WARNING_COUNT) return (INTN)Code;
  UINT32 Error = Code - (ERROR_BIT | 1u);
  if (Error < ERROR_COUNT) return (INTN)(WARNING_COUNT + Error);
  return -1;
}

// Divides Value by 10 in place and returns the remainder. Works in 16-bit pieces so
// that the IA32 image needs no 64-bit division helper.
UINT32 DivideBy10(UINT64 &Value) {
  if ((Value >> 32) == 0) {
    UINT32 Low = (UINT32)Value;  // most numbers: one 32-bit division
    Value = Low / 10u;
    return Low % 10u;
  }
  UINT64 Quotient = 0;
  UINT32 Remainder = 0;
  for (int Shift = 48; Shift >= 0; Shift -= 16) {
    UINT32 Current = (Remainder << 16) | (UINT32)((Value >> Shift) & 0xFFFFu);
    Quotient |= (UINT64)(Current / 10u) << Shift;
    Remainder = Current % 10u;
  }
  Value = Quotient;
  return Remainder;
}

// The output position and its limit.
struct PRINT_STATE {
  CHAR16 *Buffer;
  UINTN Count;  // characters written
  UINTN Max;    // characters allowed before the terminator
};

bool HasRoom(const PRINT_STATE &State) { return State.Count < State.Max; }

void PutChar(PRINT_STATE &State, CHAR16 Character) {
  if (HasRoom(State)) State.Buffer[State.Count++] = Character;
}

// The size in bytes that a nested formatting call may use from the current position.
UINTN RemainingSize(const PRINT_STATE &State) {
  if (State.Max == NO_LIMIT) return 0;
  return (State.Max - State.Count + 1) * sizeof(CHAR16);
}

UINTN LimitForSize(UINTN BufferSize) {
  return BufferSize < 2 ? NO_LIMIT : BufferSize / sizeof(CHAR16) - 1;
}

struct FORMAT_FLAGS {
  bool LeftJustify = false;
  bool ZeroPad = false;
  bool Comma = false;
  bool Long = false;
  UINTN Width = 0;
};

// Builds the text of a number in Digits (right-aligned, ending at the terminator)
// and returns its first character.
const CHAR16 *NumberText(CHAR16 (&Digits)[NUMBER_BUFFER_CHARS], UINT64 Value, bool Hex, const FORMAT_FLAGS &Flags) {
  UINTN Width = Flags.Width > NUMBER_WIDTH_MAX ? NUMBER_WIDTH_MAX : Flags.Width;
  UINTN Pos = NUMBER_BUFFER_CHARS - 1;
  Digits[Pos] = 0;
  bool Negative = false;
  if (Hex) {
    do {
      Digits[--Pos] = HEX_DIGITS[Value & 0xF];
      Value >>= 4;
    } while (Value != 0);
  } else {
    if (Flags.Long && (Value >> 63) != 0) {
      Negative = true;
      Value = ~Value + 1;
    }
    UINTN Produced = 0;
    do {
      Digits[--Pos] = (CHAR16)(u'0' + DivideBy10(Value));
      ++Produced;
      if (Flags.Comma && Produced % 3 == 0 && Value != 0) Digits[--Pos] = u',';
    } while (Value != 0);
    if (Negative) Digits[--Pos] = u'-';
  }
  if (!Flags.LeftJustify) {
    CHAR16 Fill = (Flags.ZeroPad && !Negative) ? u'0' : u' ';
    while (NUMBER_BUFFER_CHARS - 1 - Pos < Width) Digits[--Pos] = Fill;
  }
  if (Width != 0 && NUMBER_BUFFER_CHARS - 1 - Pos > Width) Pos = NUMBER_BUFFER_CHARS - 1 - Width;
  return &Digits[Pos];
}

// The characters of Text up to its terminator while there is room, then blanks up to Width.
template <typename TEXT_CHAR>
void PutString(PRINT_STATE &State, const TEXT_CHAR *Text, UINTN Width) {
  CHAR16 *Out = State.Buffer;
  UINTN Count = State.Count;
  UINTN Copied = 0;
  for (; Text[Copied] != 0 && Count < State.Max; ++Copied) Out[Count++] = (CHAR16)Text[Copied];
  for (; Copied < Width && Count < State.Max; ++Copied) Out[Count++] = u' ';
  State.Count = Count;
}

void PutWideString(PRINT_STATE &State, const CHAR16 *Text, UINTN Width) {
  if (Text == nullptr) {
    PutString(State, (const UINT8 *)NULL_STRING_TEXT, Width);
  } else {
    PutString(State, Text, Width);
  }
}

void PutAsciiString(PRINT_STATE &State, const CHAR8 *Text, UINTN Width) {
  PutString(State, (const UINT8 *)(Text == nullptr ? NULL_STRING_TEXT : Text), Width);
}

// Appends text formatted with the room that is left and advances the position.
void PutFormatted(PRINT_STATE &State, const CHAR8 *Format, ...) {
  va_list Args;
  va_start(Args, Format);
  UINTN Written = BufferPrintV(State.Buffer + State.Count, RemainingSize(State), Format, Args);
  va_end(Args);
  State.Count += Written - 1;
}

void PutNumber(PRINT_STATE &State, UINT64 Value, bool Hex, const FORMAT_FLAGS &Flags) {
  CHAR16 Digits[NUMBER_BUFFER_CHARS];
  for (const CHAR16 *p = NumberText(Digits, Value, Hex, Flags); *p != 0; ++p) PutChar(State, *p);
}

// The status text, or sixteen hexadecimal digits for a code without one.
void PutStatus(PRINT_STATE &State, EFI_STATUS Status) {
  UINT32 Code = EfiStatusCode32(Status);
  INTN Index = StatusIndex(Code);
  if (Index >= 0) {
    const CHAR8 *Name = (UINTN)Index < WARNING_COUNT ? WARNING_TEXTS[Index] : ERROR_TEXTS[Index - WARNING_COUNT];
    UINTN Length = STATUS_TEXT_LENGTHS.Of[Index];
    if (State.Max - State.Count < Length) {
      PutAsciiString(State, Name, 0);  // cut at the end of the buffer
      return;
    }
    CHAR16 *Out = State.Buffer + State.Count;
    UINTN At = 0;
    for (; Length - At >= 4; At += 4) {
      UINT32 Bytes;
      __builtin_memcpy(&Bytes, Name + At, sizeof(Bytes));
      UINT64 Four = Bytes;  // four bytes spread to four 16-bit characters, little-endian order
      Four = (Four | (Four << 16)) & 0x0000FFFF0000FFFFull;
      Four = (Four | (Four << 8)) & 0x00FF00FF00FF00FFull;
      __builtin_memcpy(Out + At, &Four, sizeof(Four));
    }
    for (; At < Length; At++) Out[At] = (UINT8)Name[At];
    State.Count += Length;
    return;
  }
  FORMAT_FLAGS Flags;
  Flags.ZeroPad = true;
  Flags.Width = 16;
  PutNumber(State, Code, true, Flags);
}

void PutGuid(PRINT_STATE &State, const EFI_GUID *Guid) {
  if (Guid == nullptr) return;
  PutFormatted(State, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", Guid->Data1, (UINT32)Guid->Data2,
               (UINT32)Guid->Data3, (UINT32)Guid->Data4[0], (UINT32)Guid->Data4[1], (UINT32)Guid->Data4[2],
               (UINT32)Guid->Data4[3], (UINT32)Guid->Data4[4], (UINT32)Guid->Data4[5], (UINT32)Guid->Data4[6],
               (UINT32)Guid->Data4[7]);
}

// A NULL time prints nothing, like a NULL GUID.
void PutTime(PRINT_STATE &State, const EFI_TIME *Time) {
  if (Time == nullptr) return;
  PutFormatted(State, "%02d/%02d/%04d  %02d:%02d", (UINT32)Time->Month, (UINT32)Time->Day, (UINT32)Time->Year,
               (UINT32)Time->Hour, (UINT32)Time->Minute);
}


// Copies the format's characters up to its next "%" (or its end) while there is room and
// returns how many it copied.
template <typename FORMAT_CHAR>
UINTN PutLiteral(PRINT_STATE &State, const FORMAT_CHAR *Format) {
  CHAR16 *Out = State.Buffer + State.Count;
  UINTN Room = State.Max - State.Count;
  UINTN Index = 0;
  for (; Index < Room; ++Index) {
    CHAR16 Character = Format[Index];
    if (Character <= u'%' && (Character == 0 || Character == u'%')) break;  // most characters lie above "%"
    Out[Index] = Character;
  }
  State.Count += Index;
  return Index;
}

// TRUE for a character that a literal run copies: anything but the terminator and "%".
inline bool Plain(UINT8 Character) { return Character > u'%' || (Character != 0 && Character != u'%'); }

// An 8-bit format, four characters a step, stored together (each read only when the one
// before it is plain). The step that meets the end of the run stores the plain characters
// it has read.
UINTN PutLiteral(PRINT_STATE &State, const UINT8 *Format) {
  CHAR16 *Out = State.Buffer + State.Count;
  UINTN Room = State.Max - State.Count;
  UINTN Index = 0;
  for (;;) {
    if (Room - Index < 4) {
      State.Count += Index;
      return Index + PutLiteral<UINT8>(State, Format + Index);  // the last few before the end of the buffer
    }
    UINT64 First = Format[Index];
    if (!Plain((UINT8)First)) break;
    UINT64 Second = Format[Index + 1];
    if (!Plain((UINT8)Second)) {
      Out[Index++] = (CHAR16)First;
      break;
    }
    UINT64 Third = Format[Index + 2];
    if (!Plain((UINT8)Third)) {
      Out[Index] = (CHAR16)First;
      Out[Index + 1] = (CHAR16)Second;
      Index += 2;
      break;
    }
    UINT64 Fourth = Format[Index + 3];
    if (!Plain((UINT8)Fourth)) {
      Out[Index] = (CHAR16)First;
      Out[Index + 1] = (CHAR16)Second;
      Out[Index + 2] = (CHAR16)Third;
      Index += 3;
      break;
    }
    UINT64 Four = First | (Second << 16) | (Third << 32) | (Fourth << 48);  // little-endian order
    __builtin_memcpy(Out + Index, &Four, sizeof(Four));
    Index += 4;
  }
  State.Count += Index;
  return Index;
}

// The format's characters, 8-bit or UTF-16.
struct FORMAT_CURSOR {
  const UINT8 *At;
  UINTN Step;  // bytes a character: 1 or 2
  CHAR16 Peek() const { return Step == 1 ? (CHAR16)*At : *(const CHAR16 *)(const VOID *)At; }
  void Skip() { At += Step; }
};

UINTN FormatV(CHAR16 *Buffer, UINTN BufferSize, FORMAT_CURSOR f, va_list Args) {
  if (Buffer == nullptr) return 0;
  PRINT_STATE State{Buffer, 0, LimitForSize(BufferSize)};
  // The argument list is copied so that it can be handed on by address on every target.
  va_list Ap;
  va_copy(Ap, Args);

  while (f.At != nullptr) {
    // The characters up to the next "%" go as they are.
    if (f.Step == 1) {
      f.At += PutLiteral(State, f.At);
    } else {
      f.At += PutLiteral(State, (const CHAR16 *)(const VOID *)f.At) * sizeof(CHAR16);
    }
    if (f.Peek() == 0 || !HasRoom(State)) break;
    f.Skip();  // the "%"
    FORMAT_FLAGS Flags;
    bool Reading = true;
    while (Reading) {
      switch (f.Peek()) {
        case u'-': Flags.LeftJustify = true; f.Skip(); break;
        case u'+':
        case u' ': f.Skip(); break;
        case u',': Flags.Comma = true; f.Skip(); break;
        case u'l':
        case u'L': Flags.Long = true; f.Skip(); break;
        case u'*': Flags.Width = va_arg(Ap, UINT32); f.Skip(); break;
        case u'0': Flags.ZeroPad = true; [[fallthrough]];
        case u'1': case u'2': case u'3': case u'4': case u'5':
        case u'6': case u'7': case u'8': case u'9': {
          UINTN Width = 0;
          for (; f.Peek() >= u'0' && f.Peek() <= u'9'; f.Skip()) {
            // Widths beyond any buffer are meaningless; saturate instead of wrapping.
            if (Width < 0x0FFFFFFF) Width = Width * 10 + (UINTN)(f.Peek() - u'0');
          }
          Flags.Width = Width;
          break;
        }
        default: Reading = false; break;
      }
    }

    CHAR16 Conversion = f.Peek();
    if (Conversion == 0) break;  // a format ending inside a conversion prints nothing more
    f.Skip();
    switch (Conversion) {
      case u's':
      case u'S': PutWideString(State, va_arg(Ap, const CHAR16 *), Flags.Width); break;
      case u'a': PutAsciiString(State, va_arg(Ap, const CHAR8 *), Flags.Width); break;
      case u'c': PutChar(State, (CHAR16)(va_arg(Ap, UINT32) & 0xFFFFu)); break;
      case u'd':
      case u'x':
      case u'X': {
        if (Conversion == u'X') {
          Flags.ZeroPad = true;
          Flags.Width = 16;
        }
        UINT64 Value = Flags.Long ? va_arg(Ap, UINT64) : (UINT64)va_arg(Ap, UINT32);
        PutNumber(State, Value, Conversion != u'd', Flags);
        break;
      }
      case u'g': PutGuid(State, va_arg(Ap, const EFI_GUID *)); break;
      case u'r': PutStatus(State, va_arg(Ap, EFI_STATUS)); break;
      case u't': PutTime(State, va_arg(Ap, const EFI_TIME *)); break;
      default: PutChar(State, Conversion); break;  // "%%" and unknown conversions
    }
  }
  va_end(Ap);

  Buffer[State.Count] = 0;
  return State.Count + 1;
}

}  // namespace

UINTN BufferPrintV(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, va_list Args) {
  return FormatV(Buffer, BufferSize, FORMAT_CURSOR{(const UINT8 *)Format, sizeof(CHAR16)}, Args);
}

UINTN BufferPrintV(CHAR16 *Buffer, UINTN BufferSize, const CHAR8 *Format, va_list Args) {
  return FormatV(Buffer, BufferSize, FORMAT_CURSOR{(const UINT8 *)Format, 1}, Args);
}

UINTN BufferPrint(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, ...) {
  va_list Args;
  va_start(Args, Format);
  UINTN Result = BufferPrintV(Buffer, BufferSize, Format, Args);
  va_end(Args);
  return Result;
}

UINTN BufferPrint(CHAR16 *Buffer, UINTN BufferSize, const CHAR8 *Format, ...) {
  va_list Args;
  va_start(Args, Format);
  UINTN Result = BufferPrintV(Buffer, BufferSize, Format, Args);
  va_end(Args);
  return Result;
}

UINTN StatusToText(EFI_STATUS Status, CHAR16 *Buffer, UINTN BufferSize) {
  return BufferPrint(Buffer, BufferSize, "%r", Status) - 1;
}

UINTN GuidToText(const EFI_GUID *Guid, CHAR16 *Buffer, UINTN BufferSize) {
  return BufferPrint(Buffer, BufferSize, "%g", Guid) - 1;
}
