// The per-run option list, the table look-ups and the validation of a run's options
// against the arguments that its test declares.
#include "diaglib/DiagOutput.h"
#include "diaglib/DiagTestTable.h"
#include "efiutil/Strings.h"

namespace {

constinit DIAG_OPTION gOptions[DIAG_MAX_OPTIONS] = {};
constinit UINTN gOptionCount = 0;

// Names and allowed values are compared in lower-cased working copies of this size.
constexpr UINTN kCompareChars = 128;

// Copies Text into Copy (kCompareChars) and lower-cases it; FALSE when it does not fit.
BOOLEAN LowerCopy(const CHAR16 *Text, CHAR16 *Copy) {
  UINTN Length = TextLength(Text);
  if (Length >= kCompareChars) {
    return FALSE;
  }
  for (UINTN Index = 0; Index <= Length; Index++) {
    Copy[Index] = Text[Index];
  }
  TextToLower(Copy);
  return TRUE;
}

// Equality without regard to case. A text too long for the working copy equals nothing:
// no name or allowed value of a table is that long.
BOOLEAN NamesEqual(const CHAR16 *A, const CHAR16 *B) {
  if (A == NULL || B == NULL) {
    return FALSE;
  }
  CHAR16 LowerA[kCompareChars];
  CHAR16 LowerB[kCompareChars];
  if (!LowerCopy(A, LowerA) || !LowerCopy(B, LowerB)) {
    return FALSE;
  }
  return TextCompare(LowerA, LowerB) == 0;
}

// A missing text compared as an empty one.
const CHAR16 *Shown(const CHAR16 *Text) { return Text != NULL ? Text : u""; }

// Converts Text by the declared type into Option->Value; FALSE (reported) when it is not
// of that type.
BOOLEAN ConvertValue(const DIAG_ARGUMENT *Argument, DIAG_OPTION *Option, const CHAR16 *Text) {
  switch (Argument->Type) {
    case DIAG_ARG_INT:
    case DIAG_ARG_UINT64: {
      // An empty text leaves the parser without an end position: it is not an integer.
      const CHAR16 *End = NULL;
      INT64 Number = ParseNumber(Text, &End, FALSE);
      if (Text == NULL || End == NULL || *End != 0) {
        DiagPrintError("Integer argument required for %s option ('%s' was given)\r\n", Argument->Name, Text);
        return FALSE;
      }
      Option->Value = Argument->Type == DIAG_ARG_INT ? (UINT64)(UINT32)Number : (UINT64)Number;
      return TRUE;
    }
    case DIAG_ARG_BOOL: {
      BOOLEAN Flag = FALSE;
      if (EFI_ERROR(DiagParseBoolean(Text, &Flag))) {
        DiagPrintError("Boolean argument required for %s option ('%s' was given)\r\n", Argument->Name, Text);
        return FALSE;
      }
      Option->Value = Flag;
      return TRUE;
    }
    default:
      return TRUE;  // text types keep their text
  }
}

// Sign of the comparison of a converted value (or value text) with a bound text.
INTN CompareWithBound(const DIAG_ARGUMENT *Argument, const DIAG_OPTION *Option, const CHAR16 *Text,
                      const CHAR16 *Bound) {
  switch (Argument->Type) {
    case DIAG_ARG_INT: {
      INT32 Value = (INT32)(UINT32)Option->Value;
      INT32 Limit = (INT32)(UINT32)ParseNumber(Bound, NULL, FALSE);
      return Value < Limit ? -1 : (Value > Limit ? 1 : 0);
    }
    case DIAG_ARG_UINT64: {
      UINT64 Value = Option->Value;
      UINT64 Limit = (UINT64)ParseNumber(Bound, NULL, FALSE);
      return Value < Limit ? -1 : (Value > Limit ? 1 : 0);
    }
    case DIAG_ARG_STR:
      return TextCompareNoCase(Shown(Text), Bound);
    default:
      return 0;
  }
}

// Checks one entry of a declared argument (steps: value, list, conversion, range).
BOOLEAN CheckOption(const DIAG_ARGUMENT *Argument, DIAG_OPTION *Option, BOOLEAN IsDefault) {
  if (!IsDefault && Argument->Type != DIAG_ARG_NONE && Option->Value == 0) {
    if (Argument->Value == NULL) {
      DiagPrintError("Missing argument for %s option\r\n", Argument->Name);
      return FALSE;
    }
    Option->Value = (UINT64)(UINTN)Argument->Value;
  }
  const CHAR16 *Text = DiagOptionText(Option);
  if (Argument->List != NULL && !DiagIsAllowedValue(Argument->List, Text)) {
    DiagPrintError("option %s for argument %s is not within list of allowed values\r\n", Text, Argument->Name);
    return FALSE;
  }
  if (!ConvertValue(Argument, Option, Text)) {
    return FALSE;
  }
  BOOLEAN InRange = TRUE;
  if (Argument->Low != NULL && CompareWithBound(Argument, Option, Text, Argument->Low) < 0) {
    DiagPrintError("Option %s argument should be above minimum value of %s\r\n", Argument->Name, Argument->Low);
    InRange = FALSE;
  }
  if (Argument->High != NULL && CompareWithBound(Argument, Option, Text, Argument->High) > 0) {
    DiagPrintError("Option %s argument should be below maximum value of %s\r\n", Argument->Name, Argument->High);
    InRange = FALSE;
  }
  return InRange;
}

}  // namespace

DIAG_OPTION *DiagAddOption(const CHAR16 *Name, const CHAR16 *ValueText) {
  if (gOptionCount >= DIAG_MAX_OPTIONS) {
    return NULL;
  }
  DIAG_OPTION *Option = &gOptions[gOptionCount++];
  Option->Name = Name;
  Option->Value = (UINT64)(UINTN)ValueText;
  return Option;
}

VOID DiagClearOptions() { gOptionCount = 0; }

UINTN DiagOptionCount() { return gOptionCount; }

const DIAG_TEST *DiagFindTest(const DIAG_TEST *Tests, const CHAR16 *Name) {
  if (Tests == NULL || Name == NULL) {
    return NULL;
  }
  for (const DIAG_TEST *Test = Tests; Test->Name != NULL; Test++) {
    if (NamesEqual(Test->Name, Name)) {
      return Test;
    }
  }
  return NULL;
}

const DIAG_ARGUMENT *DiagFindArgument(const DIAG_ARGUMENT *Arguments, const CHAR16 *Name) {
  if (Arguments == NULL || Name == NULL) {
    return NULL;
  }
  for (const DIAG_ARGUMENT *Argument = Arguments; Argument->Name != NULL; Argument++) {
    if (NamesEqual(Argument->Name, Name)) {
      return Argument;
    }
  }
  return NULL;
}

DIAG_OPTION *DiagFindOption(const CHAR16 *Name, UINTN Occurrence) {
  for (UINTN Index = 0; Index < gOptionCount; Index++) {
    if (NamesEqual(gOptions[Index].Name, Name)) {
      if (Occurrence == 0) {
        return &gOptions[Index];
      }
      Occurrence--;
    }
  }
  return NULL;
}

BOOLEAN DiagIsAllowedValue(const CHAR16 *const *List, const CHAR16 *Text) {
  if (List == NULL || Text == NULL) {
    return FALSE;
  }
  for (; *List != NULL; List++) {
    if (NamesEqual(*List, Text)) {
      return TRUE;
    }
  }
  return FALSE;
}

EFI_STATUS DiagParseBoolean(const CHAR16 *Text, BOOLEAN *Result) {
  static constexpr const CHAR16 *kFalseWords[] = {u"false", u"0", u"no"};
  static constexpr const CHAR16 *kTrueWords[] = {u"true", u"1", u"yes"};
  if (Result == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  if (Text == NULL || Text[0] == 0) {
    *Result = FALSE;
    return EFI_SUCCESS;
  }
  for (const CHAR16 *Word : kFalseWords) {
    if (NamesEqual(Word, Text)) {
      *Result = FALSE;
      return EFI_SUCCESS;
    }
  }
  for (const CHAR16 *Word : kTrueWords) {
    if (NamesEqual(Word, Text)) {
      *Result = TRUE;
      return EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER;
}

BOOLEAN DiagValidateTestArguments(const DIAG_MODULE_DESCRIPTOR *Descriptor, const CHAR16 *TestName) {
  const DIAG_TEST *Test = Descriptor != NULL ? DiagFindTest(Descriptor->Tests, TestName) : NULL;
  if (Test == NULL) {
    DiagPrintError("Unknown Test %s selected\r\n", TestName);
    return FALSE;
  }
  if (Test->Arguments == NULL) {
    DiagTrace("test %s carries no known arguments\r\n", TestName);
    return TRUE;
  }
  for (const DIAG_ARGUMENT *Argument = Test->Arguments; Argument->Name != NULL; Argument++) {
    for (UINTN Occurrence = 0;; Occurrence++) {
      DIAG_OPTION *Option = DiagFindOption(Argument->Name, Occurrence);
      BOOLEAN IsDefault = FALSE;
      if (Option == NULL) {
        if (Occurrence > 0) {
          break;
        }
        if (Argument->Required) {
          DiagPrintError("Missing mandatory option %s\r\n", Argument->Name);
          return FALSE;
        }
        Option = DiagAddOption(Argument->Name, Argument->Value);
        if (Option == NULL) {
          DiagPrintError("Too many options for %s\r\n", Argument->Name);
          return FALSE;
        }
        if (Argument->Value == NULL) {
          break;  // an optional argument without a default stays absent: nothing to check
        }
        IsDefault = TRUE;
      }
      if (!CheckOption(Argument, Option, IsDefault)) {
        return FALSE;
      }
    }
  }
  return TRUE;
}
