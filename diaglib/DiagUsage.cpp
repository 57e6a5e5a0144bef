// The catalog XML and the usage texts of a module descriptor.
#include "diaglib/DiagUsage.h"

#include <stdarg.h>

#include "diaglib/DiagOutput.h"
#include "efiutil/FileIo.h"
#include "efiutil/Print.h"
#include "efiutil/Strings.h"

namespace {

// Words for each DIAG_ARGUMENT_TYPE, by value.
constexpr const CHAR16 *kCatalogWords[] = {u"", u"string", u"integer", u"integer64", u"boolean"};
constexpr const CHAR16 *kUsageWords[] = {u"", u"STR", u"INT", u"UINT64", u"BOOL"};

const CHAR16 *TypeWord(const CHAR16 *const (&Words)[5], DIAG_ARGUMENT_TYPE Type) {
  return (UINT32)Type < 5 ? Words[Type] : u"";
}

// Appends formatted pieces to a text in a fixed buffer; what does not fit is cut.
class TextBuilder {
 public:
  TextBuilder(CHAR16 *Buffer, UINTN BufferSize) : Buffer_(Buffer), Chars_(BufferSize / sizeof(CHAR16)) {
    if (Chars_ > 0) {
      Buffer_[0] = 0;
    }
  }

  VOID Append(const CHAR8 *Format, ...) {
    // At least two characters of room: the formatting engine sets no limit below that.
    if (Chars_ < 2 || Chars_ - Length_ < 2) {
      return;
    }
    va_list Args;
    va_start(Args, Format);
    BufferPrintV(Buffer_ + Length_, (Chars_ - Length_) * sizeof(CHAR16), Format, Args);
    va_end(Args);
    Length_ += TextLength(Buffer_ + Length_);
  }

  CHAR16 *Text() const { return Buffer_; }

 private:
  CHAR16 *Buffer_;
  UINTN Chars_;
  UINTN Length_ = 0;
};

// Where the catalog goes: a file opened for writing, or the console.
class CatalogSink {
 public:
  CatalogSink(EFI_FILE_PROTOCOL *File) : File_(File) {}

  VOID Write(const CHAR16 *Text) {
    if (File_ != NULL) {
      FileWriteText(File_, Text);  // a failing piece is not reported
    } else {
      DiagPrintAttr(DIAG_ATTR_WHITE, "%s", Text);
    }
  }

 private:
  EFI_FILE_PROTOCOL *File_;
};

constexpr UINTN kLineChars = 1000;  // a console or manager line: 999 characters

VOID WriteArgumentElement(CatalogSink &Sink, const DIAG_ARGUMENT *Argument) {
  CHAR16 Line[kLineChars];
  TextBuilder Builder(Line, sizeof(Line));
  Builder.Append("  <ARGUMENT Name=\"%s\" Value=\"%s\" Type=\"%s\" Description=\"%s\" Required=\"%s\"", Argument->Name,
                 Argument->Value != NULL ? Argument->Value : u"", TypeWord(kCatalogWords, Argument->Type),
                 Argument->Description != NULL ? Argument->Description : u"",
                 Argument->Required ? u"true" : u"false");
  if (Argument->Low != NULL) {
    Builder.Append(" Low=\"%s\"", Argument->Low);
  }
  if (Argument->High != NULL) {
    Builder.Append(" High=\"%s\"", Argument->High);
  }
  if (Argument->List != NULL) {
    Builder.Append(" List=\"");
    for (const CHAR16 *const *Entry = Argument->List; *Entry != NULL; Entry++) {
      Builder.Append(Entry == Argument->List ? "%s" : ",%s", *Entry);
    }
    Builder.Append("\"");
  }
  Builder.Append(" />\r\n");
  Sink.Write(Builder.Text());
}

VOID WriteCatalog(CatalogSink &Sink, const DIAG_MODULE_DESCRIPTOR *Descriptor, BOOLEAN ToConsole) {
  CHAR16 Line[kLineChars];
  BufferPrint(Line, sizeof(Line), "<DIAGNOSTIC Name=\"%s\" FileName=\"%s\" Version=\"%s\">\r\n", Descriptor->Name,
              Descriptor->FileName, Descriptor->Version);
  Sink.Write(Line);
  for (const DIAG_TEST *Test = Descriptor->Tests; Test != NULL && Test->Name != NULL; Test++) {
    BufferPrint(Line, sizeof(Line), " <TEST Name=\"%s\" Description=\"%s\">\r\n", Test->Name,
                Test->Description != NULL ? Test->Description : u"");
    Sink.Write(Line);
    for (const DIAG_ARGUMENT *Argument = Test->Arguments; Argument != NULL && Argument->Name != NULL; Argument++) {
      WriteArgumentElement(Sink, Argument);
    }
    Sink.Write(u" </TEST>\r\n");
  }
  Sink.Write(ToConsole ? u"</DIAGNOSTIC>\r\n" : u"</DIAGNOSTIC>");
}

}  // namespace

BOOLEAN DiagPrintCatalog(const DIAG_MODULE_DESCRIPTOR *Descriptor, const CHAR16 *FilePath) {
  EFI_FILE_PROTOCOL *Root = NULL;
  EFI_FILE_PROTOCOL *File = NULL;
  if (FilePath != NULL && FilePath[0] != 0) {
    if (EFI_ERROR(FileOpenForWrite(FilePath, TRUE, &Root, &File))) {
      FileClose(&Root, &File);
    }
  }
  BOOLEAN ToConsole = File == NULL;
  DiagTrace("printing catalog to %s\r\n", ToConsole ? u"console" : FilePath);
  if (Descriptor != NULL) {
    CatalogSink Sink(File);
    WriteCatalog(Sink, Descriptor, ToConsole);
  }
  FileClose(&Root, &File);
  return ToConsole;
}

CHAR16 *DiagArgumentUsage(const DIAG_ARGUMENT *Argument, UINTN BufferSize, CHAR16 *Buffer) {
  TextBuilder Builder(Buffer, BufferSize);
  if (Argument == NULL || Argument->Name == NULL) {
    return Buffer;
  }
  if (Argument->Type == DIAG_ARG_NONE) {
    Builder.Append(Argument->Required ? " %s" : " [%s]", Argument->Name);
  } else {
    Builder.Append(Argument->Required ? " %s=%s" : " [%s=%s]", Argument->Name, TypeWord(kUsageWords, Argument->Type));
  }
  return Buffer;
}

CHAR16 *DiagTestUsageLine(const DIAG_TEST *Test, UINTN BufferSize, CHAR16 *Buffer) {
  TextBuilder Builder(Buffer, BufferSize);
  if (Test == NULL || Test->Name == NULL) {
    return Buffer;
  }
  Builder.Append("-test=%s", Test->Name);
  for (const DIAG_ARGUMENT *Argument = Test->Arguments; Argument != NULL && Argument->Name != NULL; Argument++) {
    CHAR16 Piece[256];
    Builder.Append("%s", DiagArgumentUsage(Argument, sizeof(Piece), Piece));
  }
  return Buffer;
}

CHAR16 *DiagArgumentHelp(const DIAG_ARGUMENT *Argument, UINTN BufferSize, CHAR16 *Buffer) {
  TextBuilder Builder(Buffer, BufferSize);
  if (Argument == NULL || Argument->Name == NULL) {
    return Buffer;
  }
  const CHAR16 *Description = Argument->Description != NULL ? Argument->Description : u"";

  CHAR16 Head[128];
  TextBuilder HeadText(Head, sizeof(Head));
  if (Argument->Type == DIAG_ARG_NONE) {
    HeadText.Append("%s: %s", Argument->Name, Description);
  } else {
    HeadText.Append("%s=%s: %s", Argument->Name, TypeWord(kUsageWords, Argument->Type), Description);
  }

  CHAR16 Range[64];
  TextBuilder RangeText(Range, sizeof(Range));
  if (Argument->Low != NULL && Argument->High != NULL) {
    RangeText.Append(" Value range=%s..%s.", Argument->Low, Argument->High);
  } else if (Argument->Low != NULL) {
    RangeText.Append(" Value range=%s or higher.", Argument->Low);
  } else if (Argument->High != NULL) {
    RangeText.Append(" Value range=%s or lower.", Argument->High);
  }

  CHAR16 Allowed[256];
  TextBuilder AllowedText(Allowed, sizeof(Allowed));
  if (Argument->List != NULL) {
    AllowedText.Append(" Possible values=");
    for (const CHAR16 *const *Entry = Argument->List; *Entry != NULL; Entry++) {
      AllowedText.Append(Entry == Argument->List ? "%s" : "|%s", *Entry);
    }
    AllowedText.Append(".");
  }

  CHAR16 Default[64];
  TextBuilder DefaultText(Default, sizeof(Default));
  if (Argument->Value != NULL) {
    switch (Argument->Type) {
      case DIAG_ARG_INT:
      case DIAG_ARG_UINT64:
        DefaultText.Append(" Default=%s.", Argument->Value);
        break;
      case DIAG_ARG_BOOL: {
        BOOLEAN Flag = FALSE;  // a text that is no boolean word shows as false
        DiagParseBoolean(Argument->Value, &Flag);
        DefaultText.Append(" Default=%s.", Flag ? u"true" : u"false");
        break;
      }
      default:
        DefaultText.Append(" Default=\"%s\".", Argument->Value);
        break;
    }
  }

  Builder.Append("%s%s%s%s", Head, Range, Allowed, Default);
  return Buffer;
}

BOOLEAN DiagPrintTestUsage(const DIAG_MODULE_DESCRIPTOR *Descriptor, const CHAR16 *TestName) {
  if (Descriptor == NULL || TestName == NULL || TestName[0] == 0) {
    return FALSE;
  }
  const DIAG_TEST *Test = DiagFindTest(Descriptor->Tests, TestName);
  if (Test == NULL) {
    return FALSE;
  }
  DiagPrintAttr(DIAG_ATTR_WHITE, "%s's %s test:\r\n  %s\r\n", Descriptor->Name, Test->Name,
                Test->Description != NULL ? Test->Description : u"");
  CHAR16 Line[1024];
  DiagPrintAttr(DIAG_ATTR_WHITE, "Usage: %s %s\r\n", Descriptor->Name, DiagTestUsageLine(Test, sizeof(Line), Line));
  for (const DIAG_ARGUMENT *Argument = Test->Arguments; Argument != NULL && Argument->Name != NULL; Argument++) {
    DiagPrintAttr(DIAG_ATTR_WHITE, "  %s\r\n", DiagArgumentHelp(Argument, sizeof(Line), Line));
  }
  return TRUE;
}

VOID DiagPrintUsage(const DIAG_MODULE_DESCRIPTOR *Descriptor, ...) {
  if (Descriptor == NULL) {
    return;
  }
  CHAR16 UsageLine[512];
  CHAR16 Detail[1024];
  TextBuilder Usage(UsageLine, sizeof(UsageLine));
  TextBuilder DetailText(Detail, sizeof(Detail));
  Usage.Append("Usage: %s <test>", Descriptor->Name);

  va_list Names;
  va_start(Names, Descriptor);
  for (const CHAR16 *Name = va_arg(Names, const CHAR16 *); Name != NULL; Name = va_arg(Names, const CHAR16 *)) {
    Usage.Append(" | %s", Name);
    const DIAG_ARGUMENT *Option = DiagFindArgument(gDiagFrameworkOptions, Name);
    if (Option != NULL) {
      DetailText.Append("  %s: %s\r\n", Name, Option->Description);
    }
  }
  va_end(Names);

  Usage.Append("\r\n");
  DiagPrintAttr(DIAG_ATTR_WHITE, "%s", UsageLine);
  if (Detail[0] != 0) {
    DiagPrintAttr(DIAG_ATTR_WHITE, "%s", Detail);
  }
  if (Descriptor->Tests != NULL) {
    DiagPrintAttr(DIAG_ATTR_WHITE, "  Available tests are:\r\n");
    for (const DIAG_TEST *Test = Descriptor->Tests; Test->Name != NULL; Test++) {
      CHAR16 Line[1024];
      DiagPrintAttr(DIAG_ATTR_WHITE, "  %s\r\n", DiagTestUsageLine(Test, sizeof(Line), Line));
    }
  }
}
