// The formatted output engine: UTF-16 text from a format and its arguments.
//
// Conversions: %s %S (CHAR16 text), %a (8-bit text), %c, %d, %x, %X, %g (EFI_GUID *),
// %r (EFI_STATUS), %t (EFI_TIME *), %%. Flags: - + space , 0 width * l L.
// Argument types, the same on every target: %d and %x take UINT32 (UINT64 with "l"),
// %c takes UINT32, %r takes EFI_STATUS, %s/%a/%g/%t take pointers. Pass UINTN values
// through an explicit cast to UINT32 or UINT64.
#pragma once

#include <stdarg.h>

#include "uefi/UefiBase.h"

// Formats into Buffer, at most BufferSize / 2 - 1 characters and a terminator
// (a size of 0 or 1 byte sets no limit). Returns the characters written plus one;
// a NULL Buffer writes nothing and returns 0. Never fails: longer output is cut.
// A format ending right after "%" or its flags ends the text there. %t of NULL prints nothing.
UINTN BufferPrint(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, ...);
UINTN BufferPrintV(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, va_list Args);
// The same with an 8-bit format (each byte is one character), so that a format written
// in ASCII is stored at one byte a character; the output is UTF-16 all the same.
UINTN BufferPrint(CHAR16 *Buffer, UINTN BufferSize, const CHAR8 *Format, ...);
UINTN BufferPrintV(CHAR16 *Buffer, UINTN BufferSize, const CHAR8 *Format, va_list Args);

// The %r and %g conversions on their own; each returns the length of the text written.
UINTN StatusToText(EFI_STATUS Status, CHAR16 *Buffer, UINTN BufferSize);
UINTN GuidToText(const EFI_GUID *Guid, CHAR16 *Buffer, UINTN BufferSize);
