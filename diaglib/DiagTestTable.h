// The module's test table, its descriptor, and the per-run option list with the
// validation of a run's options against the declared arguments of its test.
#pragma once

#include "uefi/Uefi.h"

// Value type of a declared argument.
enum DIAG_ARGUMENT_TYPE : UINT32 {
  DIAG_ARG_NONE = 0,
  DIAG_ARG_STR = 1,
  DIAG_ARG_INT = 2,
  DIAG_ARG_UINT64 = 3,
  DIAG_ARG_BOOL = 4,
};

// One declared argument of a test. Tables of arguments end with a row whose Name is NULL.
struct DIAG_ARGUMENT {
  const CHAR16 *Name;         // option name including its leading "-"
  const CHAR16 *Description;  // one-line help
  DIAG_ARGUMENT_TYPE Type;
  const CHAR16 *Value;        // default value as text, or NULL
  const CHAR16 *Low;          // lowest allowed value as text, or NULL
  const CHAR16 *High;         // highest allowed value as text, or NULL
  const CHAR16 *const *List;  // NULL-terminated allowed values, or NULL
  BOOLEAN Required;
};

// One test. Tables of tests end with a row whose Name is NULL. Arguments NULL: declares nothing.
struct DIAG_TEST {
  const CHAR16 *Name;
  const CHAR16 *Description;
  const DIAG_ARGUMENT *Arguments;
};

inline constexpr UINTN DIAG_VERSION_CHARS = 256;

// What the module offers: name, image file name, version text and the test table.
struct DIAG_MODULE_DESCRIPTOR {
  const CHAR16 *Name;
  const CHAR16 *FileName;
  CHAR16 Version[DIAG_VERSION_CHARS];  // empty until module start-up writes it
  const DIAG_TEST *Tests;
};

// The module's descriptor ("Pallistor", "Pallistor.efi", the six tests). Only Version is
// ever written, once, at start-up.
extern DIAG_MODULE_DESCRIPTOR gDiagModuleDescriptor;

// The options every module of this framework accepts; used by the usage text only.
extern const DIAG_ARGUMENT gDiagFrameworkOptions[];

// ---- The per-run option list ----

// One recorded option. Value holds the value text pointer (0 when the option came without
// a value) until validation converts it to a number or a BOOLEAN by the declared type.
struct DIAG_OPTION {
  const CHAR16 *Name;  // the declared name, e.g. "-Retries"
  UINT64 Value;
};

inline constexpr UINTN DIAG_MAX_OPTIONS = 64;

// The value text of an entry that has not been converted (or is of a text type).
inline const CHAR16 *DiagOptionText(const DIAG_OPTION *Option) {
  return (const CHAR16 *)(UINTN)Option->Value;
}
// The converted value of a DIAG_ARG_INT entry.
inline INT32 DiagOptionInt(const DIAG_OPTION *Option) { return (INT32)(UINT32)Option->Value; }

// Appends an entry (the list keeps the texts' pointers, not copies) and returns it;
// NULL when the list already holds DIAG_MAX_OPTIONS entries.
DIAG_OPTION *DiagAddOption(const CHAR16 *Name, const CHAR16 *ValueText);
// Empties the option list.
VOID DiagClearOptions();
// The number of entries in the option list.
UINTN DiagOptionCount();

// ---- Look-ups; all names are compared without regard to case ----

// The first test row whose Name equals Name, or NULL (also for a NULL table or name).
const DIAG_TEST *DiagFindTest(const DIAG_TEST *Tests, const CHAR16 *Name);
// The first argument row whose Name equals Name, or NULL (also for a NULL table or name).
const DIAG_ARGUMENT *DiagFindArgument(const DIAG_ARGUMENT *Arguments, const CHAR16 *Name);
// The Occurrence-th entry (from 0, in list order) named Name, or NULL.
DIAG_OPTION *DiagFindOption(const CHAR16 *Name, UINTN Occurrence);
// TRUE when Text equals one of the entries of List; FALSE for a NULL list or text.
BOOLEAN DiagIsAllowedValue(const CHAR16 *const *List, const CHAR16 *Text);

// Reads a boolean word. NULL, "", "false", "0", "no": FALSE; "true", "1", "yes": TRUE;
// EFI_SUCCESS with *Result stored. Any other text: EFI_INVALID_PARAMETER, nothing stored.
EFI_STATUS DiagParseBoolean(const CHAR16 *Text, BOOLEAN *Result);

// Validates the recorded options of the test TestName against its declared arguments:
// adds defaults for arguments not given, converts values by type, checks lists and bounds.
// Returns TRUE when the options are acceptable; each problem is printed with DiagPrintError
// where it is found and gives FALSE.
BOOLEAN DiagValidateTestArguments(const DIAG_MODULE_DESCRIPTOR *Descriptor, const CHAR16 *TestName);
