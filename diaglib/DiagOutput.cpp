// Console, trace and debug-log output.
//
// While the diagnostics manager has registered its interface, every formatted line goes to
// its OutputText and nowhere else. Without it, lines go to ConOut, StdErr and the debug log
// as the console switch and the debug level decide. The log itself (LogWrite, LogPrint)
// is written by the utility library (efiutil/DebugLog). All line buffers live on the stack;
// nothing here allocates pool memory.
#include "diaglib/DiagOutput.h"

#include "diaglib/DiagFramework.h"
#include "efiutil/Print.h"
#include "efiutil/Strings.h"

namespace {

constexpr UINTN kConsoleLineBytes = 2000;  // 999 characters and the terminator

// Output state.
BOOLEAN mConsoleOutput = TRUE;
DIAG_DEBUG_LEVEL mDebugLevel = DIAG_DEBUG_OFF;

// SetAttribute (when Attribute is not 0), the line, then back to light grey.
VOID WriteToConsole(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Console, const CHAR16 *Line, UINTN Attribute) {
  if (Attribute != 0) Console->SetAttribute(Console, Attribute);
  Console->OutputString(Console, Line);
  if (Attribute != 0) Console->SetAttribute(Console, DIAG_ATTR_NORMAL);
}

// Formats one line into a 2000-byte stack buffer and hands it to DiagOutput.
template <typename FORMAT_CHAR>
EFI_STATUS FormatAndOutput(BOOLEAN ToConsole, BOOLEAN ToErrorConsole, UINTN Attribute, const FORMAT_CHAR *Format,
                           va_list Args) {
  CHAR16 Line[kConsoleLineBytes / sizeof(CHAR16)];
  BufferPrintV(Line, sizeof(Line), Format, Args);
  return DiagOutput(Line, ToConsole, ToErrorConsole, Attribute);
}

}  // namespace

EFI_STATUS DiagOutput(const CHAR16 *Text, BOOLEAN ToConsole, BOOLEAN ToErrorConsole, UINTN Attribute) {
  EFI_UEFI_QVR_MANAGER_PROTOCOL *Manager = DiagGetManager();
  if (Manager != nullptr) {
    Manager->OutputText(Text);
    return EFI_SUCCESS;
  }
  CHAR16 Line[kConsoleLineBytes / sizeof(CHAR16)];
  BufferPrint(Line, sizeof(Line), "%s", Text);

  EFI_SYSTEM_TABLE *SystemTable = DiagGetSystemTable();
  if (SystemTable != nullptr) {
    if (ToErrorConsole) {
      if (SystemTable->StdErr != nullptr) {
        WriteToConsole(SystemTable->StdErr, Line, Attribute);
      } else {
        ToConsole = TRUE;
      }
    }
    if (ToConsole && SystemTable->ConOut != nullptr) WriteToConsole(SystemTable->ConOut, Line, Attribute);
  }
  LogWrite(Line);
  return EFI_SUCCESS;
}

EFI_STATUS DiagPrint(const CHAR16 *Format, ...) {
  va_list Args;
  va_start(Args, Format);
  FormatAndOutput(mConsoleOutput, FALSE, 0, Format, Args);
  va_end(Args);
  return EFI_SUCCESS;
}

EFI_STATUS DiagPrintAttr(UINTN Attribute, const CHAR16 *Format, ...) {
  va_list Args;
  va_start(Args, Format);
  FormatAndOutput(mConsoleOutput, FALSE, Attribute, Format, Args);
  va_end(Args);
  return EFI_SUCCESS;
}

EFI_STATUS DiagPrintError(const CHAR16 *Format, ...) {
  va_list Args;
  va_start(Args, Format);
  FormatAndOutput(FALSE, mConsoleOutput, DIAG_ATTR_ERROR, Format, Args);
  va_end(Args);
  return EFI_SUCCESS;
}

EFI_STATUS DiagLog(const CHAR16 *Format, ...) {
  va_list Args;
  va_start(Args, Format);
  FormatAndOutput(FALSE, FALSE, 0, Format, Args);
  va_end(Args);
  return EFI_SUCCESS;
}

EFI_STATUS DiagTrace(const CHAR16 *Format, ...) {
  if (mDebugLevel == DIAG_DEBUG_OFF) return EFI_SUCCESS;
  va_list Args;
  va_start(Args, Format);
  FormatAndOutput(mConsoleOutput && mDebugLevel == DIAG_DEBUG_ALL, FALSE, DIAG_ATTR_TRACE, Format, Args);
  va_end(Args);
  return EFI_SUCCESS;
}

EFI_STATUS DiagPrint(const CHAR8 *Format, ...) {
  va_list Args;
  va_start(Args, Format);
  FormatAndOutput(mConsoleOutput, FALSE, 0, Format, Args);
  va_end(Args);
  return EFI_SUCCESS;
}

EFI_STATUS DiagPrintAttr(UINTN Attribute, const CHAR8 *Format, ...) {
  va_list Args;
  va_start(Args, Format);
  FormatAndOutput(mConsoleOutput, FALSE, Attribute, Format, Args);
  va_end(Args);
  return EFI_SUCCESS;
}

EFI_STATUS DiagPrintError(const CHAR8 *Format, ...) {
  va_list Args;
  va_start(Args, Format);
  FormatAndOutput(FALSE, mConsoleOutput, DIAG_ATTR_ERROR, Format, Args);
  va_end(Args);
  return EFI_SUCCESS;
}

EFI_STATUS DiagLog(const CHAR8 *Format, ...) {
  va_list Args;
  va_start(Args, Format);
  FormatAndOutput(FALSE, FALSE, 0, Format, Args);
  va_end(Args);
  return EFI_SUCCESS;
}

EFI_STATUS DiagTrace(const CHAR8 *Format, ...) {
  if (mDebugLevel == DIAG_DEBUG_OFF) return EFI_SUCCESS;
  va_list Args;
  va_start(Args, Format);
  FormatAndOutput(mConsoleOutput && mDebugLevel == DIAG_DEBUG_ALL, FALSE, DIAG_ATTR_TRACE, Format, Args);
  va_end(Args);
  return EFI_SUCCESS;
}

VOID DiagSetConsoleOutput(BOOLEAN On) { mConsoleOutput = On; }

BOOLEAN DiagGetConsoleOutput() { return mConsoleOutput; }

VOID DiagSetDebugLevel(CHAR16 *Text) {
  if (Text == nullptr || Text[0] == 0) {
    mDebugLevel = DIAG_DEBUG_ALL;
    return;
  }
  TextToLower(Text);
  if (TextCompare(Text, u"false") == 0 || TextCompare(Text, u"off") == 0 || TextCompare(Text, u"no") == 0 ||
      TextCompare(Text, u"0") == 0) {
    mDebugLevel = DIAG_DEBUG_OFF;
  } else if (TextCompare(Text, u"log") == 0 || TextCompare(Text, u"1") == 0) {
    mDebugLevel = DIAG_DEBUG_LOG;
  } else {
    mDebugLevel = DIAG_DEBUG_ALL;
  }
}

DIAG_DEBUG_LEVEL DiagGetDebugLevel() { return mDebugLevel; }
