// The field tool's output: plain text for people, the Shell's standard format for scripts.
#include <stdarg.h>

#include "efiutil/EfiDriverLib.h"
#include "efiutil/Print.h"
#include "platform/efi/fwinfo/FwInfo.h"

namespace {

constexpr UINTN kLineChars = 1024;
constexpr UINT32 kLabelWidth = 16;

BOOLEAN gSfo = FALSE;
CHAR16 gLine[kLineChars];  // the standard-format row being built
UINTN gLineLength = 0;
CHAR16 gPiece[kLineChars];
const OUT_COLUMN *gColumns = nullptr;
UINTN gColumnCount = 0;
UINTN gCell = 0;
const CHAR16 *gTable = nullptr;

VOID Write(const CHAR16 *Text) {
  if (gST != nullptr && gST->ConOut != nullptr) gST->ConOut->OutputString(gST->ConOut, const_cast<CHAR16 *>(Text));
}

VOID Format(const CHAR8 *Format, va_list Args) { BufferPrintV(gPiece, sizeof gPiece, Format, Args); }

VOID LineAdd(CHAR16 C) {
  if (gLineLength + 1 < kLineChars) gLine[gLineLength++] = C;
  gLine[gLineLength] = 0;
}

VOID LineStart(const CHAR16 *Table) {
  gLineLength = 0;
  gLine[0] = 0;
  for (; *Table != 0; ++Table) LineAdd(*Table);
}

// ,"value" with quotes and carets escaped.
VOID LineAddValue(const CHAR16 *Value) {
  LineAdd(',');
  LineAdd('"');
  for (; *Value != 0; ++Value) {
    if (*Value == '"' || *Value == '^') LineAdd('^');
    LineAdd(*Value);
  }
  LineAdd('"');
}

VOID LineEnd() {
  LineAdd('\r');
  LineAdd('\n');
  Write(gLine);
  gLineLength = 0;
}

// Plain text: Text, then blanks up to Width characters, at least one.
VOID WritePadded(const CHAR16 *Text, UINT32 Width) {
  CHAR16 Cell[kLineChars];
  UINTN N = 0;
  for (; Text[N] != 0 && N + 2 < kLineChars; ++N) Cell[N] = Text[N];
  do {
    Cell[N++] = ' ';
  } while (N < Width && N + 1 < kLineChars);
  Cell[N] = 0;
  Write(Cell);
}

VOID WritePadded(const CHAR8 *Text, UINT32 Width) {
  CHAR16 Wide[kLineChars];
  BufferPrint(Wide, sizeof Wide, u"%a", Text);
  WritePadded(Wide, Width);
}

}  // namespace

VOID OutBegin(BOOLEAN Sfo) {
  gSfo = Sfo;
  if (!Sfo) return;
  LineStart(u"ShellCommand");
  LineAddValue(u"fwinfo");
  LineEnd();
}

BOOLEAN OutIsSfo() { return gSfo; }

VOID OutText(const CHAR8 *FormatText, ...) {
  if (gSfo) return;
  va_list Args;
  va_start(Args, FormatText);
  Format(FormatText, Args);
  va_end(Args);
  Write(gPiece);
}

VOID OutMessage(const CHAR8 *FormatText, ...) {
  va_list Args;
  va_start(Args, FormatText);
  Format(FormatText, Args);
  va_end(Args);
  Write(gPiece);
}

VOID RecordBegin(const CHAR16 *Table, const CHAR8 *TitleFormat, ...) {
  if (gSfo) {
    LineStart(Table);
    return;
  }
  va_list Args;
  va_start(Args, TitleFormat);
  Format(TitleFormat, Args);
  va_end(Args);
  Write(gPiece);
  Write(u"\r\n");
}

VOID RecordField(const CHAR8 *Label, const CHAR8 *FormatText, ...) {
  va_list Args;
  va_start(Args, FormatText);
  Format(FormatText, Args);
  va_end(Args);
  if (gSfo) {
    LineAddValue(gPiece);
    return;
  }
  CHAR16 Head[kLineChars];
  BufferPrint(Head, sizeof Head, u"  %a:", Label);
  WritePadded(Head, kLabelWidth + 4);
  Write(gPiece);
  Write(u"\r\n");
}

VOID RecordEnd() {
  if (gSfo) LineEnd();
}

VOID TableBegin(const CHAR16 *Table, const OUT_COLUMN *Columns, UINTN Count) {
  gColumns = Columns;
  gColumnCount = Count;
  gCell = 0;
  gTable = Table;
  if (gSfo) return;
  for (UINTN I = 0; I < Count; ++I) {
    if (I + 1 < Count) {
      WritePadded(Columns[I].Label, Columns[I].Width);
    } else {
      OutText("%a", Columns[I].Label);
    }
  }
  Write(u"\r\n");
}

VOID TableCell(const CHAR8 *FormatText, ...) {
  va_list Args;
  va_start(Args, FormatText);
  Format(FormatText, Args);
  va_end(Args);
  if (gSfo) {
    if (gCell == 0) LineStart(gTable);
    LineAddValue(gPiece);
  } else if (gCell + 1 < gColumnCount) {
    WritePadded(gPiece, gColumns[gCell].Width);
  } else {
    Write(gPiece);
  }
  ++gCell;
}

VOID TableRowEnd() {
  gCell = 0;
  if (gSfo) {
    LineEnd();
  } else {
    Write(u"\r\n");
  }
}
