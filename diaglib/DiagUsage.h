// The catalog XML and the usage texts, both drawn from a module descriptor.
#pragma once

#include "diaglib/DiagTestTable.h"

// Writes the catalog: to the file FilePath on the module volume (a UTF-16 file that
// starts with a byte-order mark), or to the console when FilePath is NULL or empty or the
// file cannot be opened. Returns TRUE exactly when the catalog went to the console.
BOOLEAN DiagPrintCatalog(const DIAG_MODULE_DESCRIPTOR *Descriptor, const CHAR16 *FilePath);

// Prints the general usage: the usage line naming each of the option names that follow
// the descriptor (a NULL-terminated list of const CHAR16 *), a help line for each of them
// that the framework option table explains, and the usage line of every test.
VOID DiagPrintUsage(const DIAG_MODULE_DESCRIPTOR *Descriptor, ...);

// Prints the usage of one test. FALSE, with nothing printed, when the descriptor or the
// name is missing or empty or no test has that name.
BOOLEAN DiagPrintTestUsage(const DIAG_MODULE_DESCRIPTOR *Descriptor, const CHAR16 *TestName);

// "-test=NAME" followed by the usage piece of each argument, in BufferSize bytes (cut to
// fit, always terminated). An empty text for a NULL test. Returns Buffer.
CHAR16 *DiagTestUsageLine(const DIAG_TEST *Test, UINTN BufferSize, CHAR16 *Buffer);
// The usage piece of one argument, e.g. " [-PortCount=INT]"; empty for NULL. Returns Buffer.
CHAR16 *DiagArgumentUsage(const DIAG_ARGUMENT *Argument, UINTN BufferSize, CHAR16 *Buffer);
// The explanatory line of one argument: head, range, allowed values, default. Returns Buffer.
CHAR16 *DiagArgumentHelp(const DIAG_ARGUMENT *Argument, UINTN BufferSize, CHAR16 *Buffer);
