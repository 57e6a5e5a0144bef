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

struct STATUS_TEXT {
  UINT32 Code;
  const CHAR8 *Text;
};

constexpr STATUS_TEXT STATUS_TEXTS[] = {
    {0x00000000u, "Success"},
    {0x00000001u, "Warning Unknown Glyph"},
    {0x00000002u, "Warning Delete Failure"},
    {0x00000003u, "Warning Write Failure"},
    {0x00000004u, "Warning Buffer Too Small"},
    {0x80000001u, "Load Error"},
    {0x80000002u, "Invalid Parameter"},
    {0x80000003u, "Unsupported"},
    {0x80000004u, "Bad Buffer Size"},
    {0x80000005u, "Buffer Too Small"},
    {0x80000006u, "Not Ready"},
    {0x80000007u, "Device Error"},
    {0x80000008u, "Write Protected"},
    {0x80000009u, "Out of Resources"},
    {0x8000000Au, "Volume Corrupt"},
    {0x8000000Bu, "Volume Full"},
    {0x8000000Cu, "No Media"},
    {0x8000000Du, "Media changed"},
    {0x8000000Eu, "Not Found"},
    {0x8000000Fu, "Access Denied"},
    {0x80000010u, "No Response"},
    {0x80000011u, "No mapping"},
    {0x80000012u, "Time out"},
    {0x80000013u, "Not started"},
    {0x80000014u, "Already started"},
    {0x80000015u, "Aborted"},
    {0x80000016u, "ICMP Error"},
    {0x80000017u, "TFTP Error"},
    {0x80000018u, "Protocol Error"},
    {0x00000000u, nullptr},
};

// Divides Value by 10 in place and returns the remainder. Works in 16-bit pieces so
// that the IA32 image needs no 64-bit division helper.
UINT32 DivideBy10(UINT64 &Value) {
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

void PutWideString(PRINT_STATE &State, const CHAR16 *Text, UINTN Width) {
  UINTN Copied = 0;
  if (Text == nullptr) {
    for (const CHAR8 *p = NULL_STRING_TEXT; *p != 0 && HasRoom(State); ++p, ++Copied) PutChar(State, (CHAR16)*p);
  } else {
    for (; *Text != 0 && HasRoom(State); ++Text, ++Copied) PutChar(State, *Text);
  }
  for (; Copied < Width && HasRoom(State); ++Copied) PutChar(State, u' ');
}

void PutAsciiString(PRINT_STATE &State, const CHAR8 *Text, UINTN Width) {
  if (Text == nullptr) Text = NULL_STRING_TEXT;
  UINTN Copied = 0;
  for (; *Text != 0 && HasRoom(State); ++Text, ++Copied) PutChar(State, (CHAR16)(UINT8)*Text);
  for (; Copied < Width && HasRoom(State); ++Copied) PutChar(State, u' ');
}

// Appends text formatted with the room that is left and advances the position.
void PutFormatted(PRINT_STATE &State, const CHAR16 *Format, ...) {
  va_list Args;
  va_start(Args, Format);
  UINTN Written = BufferPrintV(State.Buffer + State.Count, RemainingSize(State), Format, Args);
  va_end(Args);
  State.Count += Written - 1;
}

void PutStatus(PRINT_STATE &State, EFI_STATUS Status) {
  UINT32 Code = EfiStatusCode32(Status);
  for (const STATUS_TEXT *Row = STATUS_TEXTS; Row->Text != nullptr; ++Row) {
    if (Row->Code == Code) {
      PutFormatted(State, u"%a", Row->Text);
      return;
    }
  }
  PutFormatted(State, u"%X", Code);
}

void PutGuid(PRINT_STATE &State, const EFI_GUID *Guid) {
  if (Guid == nullptr) return;
  PutFormatted(State, u"%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", Guid->Data1, (UINT32)Guid->Data2,
               (UINT32)Guid->Data3, (UINT32)Guid->Data4[0], (UINT32)Guid->Data4[1], (UINT32)Guid->Data4[2],
               (UINT32)Guid->Data4[3], (UINT32)Guid->Data4[4], (UINT32)Guid->Data4[5], (UINT32)Guid->Data4[6],
               (UINT32)Guid->Data4[7]);
}

// A NULL time prints nothing, like a NULL GUID.
void PutTime(PRINT_STATE &State, const EFI_TIME *Time) {
  if (Time == nullptr) return;
  PutFormatted(State, u"%02d/%02d/%04d  %02d:%02d", (UINT32)Time->Month, (UINT32)Time->Day, (UINT32)Time->Year,
               (UINT32)Time->Hour, (UINT32)Time->Minute);
}

}  // namespace

UINTN BufferPrintV(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, va_list Args) {
  if (Buffer == nullptr) return 0;
  PRINT_STATE State{Buffer, 0, LimitForSize(BufferSize)};
  // The argument list is copied so that it can be handed on by address on every target.
  va_list Ap;
  va_copy(Ap, Args);

  const CHAR16 *f = Format;
  while (f != nullptr && *f != 0 && HasRoom(State)) {
    if (*f != u'%') {
      PutChar(State, *f++);
      continue;
    }
    ++f;
    FORMAT_FLAGS Flags;
    bool Reading = true;
    while (Reading) {
      switch (*f) {
        case u'-': Flags.LeftJustify = true; ++f; break;
        case u'+':
        case u' ': ++f; break;
        case u',': Flags.Comma = true; ++f; break;
        case u'l':
        case u'L': Flags.Long = true; ++f; break;
        case u'*': Flags.Width = va_arg(Ap, UINT32); ++f; break;
        case u'0': Flags.ZeroPad = true; [[fallthrough]];
        case u'1': case u'2': case u'3': case u'4': case u'5':
        case u'6': case u'7': case u'8': case u'9': {
          UINTN Width = 0;
          for (; *f >= u'0' && *f <= u'9'; ++f) {
            // Widths beyond any buffer are meaningless; saturate instead of wrapping.
            if (Width < 0x0FFFFFFF) Width = Width * 10 + (UINTN)(*f - u'0');
          }
          Flags.Width = Width;
          break;
        }
        default: Reading = false; break;
      }
    }

    CHAR16 Conversion = *f;
    if (Conversion == 0) break;  // a format ending inside a conversion prints nothing more
    ++f;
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
        CHAR16 Digits[NUMBER_BUFFER_CHARS];
        for (const CHAR16 *p = NumberText(Digits, Value, Conversion != u'd', Flags); *p != 0; ++p) PutChar(State, *p);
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

UINTN BufferPrint(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, ...) {
  va_list Args;
  va_start(Args, Format);
  UINTN Result = BufferPrintV(Buffer, BufferSize, Format, Args);
  va_end(Args);
  return Result;
}

UINTN StatusToText(EFI_STATUS Status, CHAR16 *Buffer, UINTN BufferSize) {
  return BufferPrint(Buffer, BufferSize, u"%r", Status) - 1;
}

UINTN GuidToText(const EFI_GUID *Guid, CHAR16 *Buffer, UINTN BufferSize) {
  return BufferPrint(Buffer, BufferSize, u"%g", Guid) - 1;
}
