// Text routines. Texts are zero-terminated; CHAR16 unless "Ascii".
// Case folding is ASCII only, except TextToLower with the Unicode Collation protocol.
#pragma once

#include "uefi/Uefi.h"

UINTN TextLength(const CHAR16 *Text);
UINTN TextSize(const CHAR16 *Text);  // (length + 1) * 2
VOID TextCopy(CHAR16 *Destination, const CHAR16 *Source);
VOID TextAppend(CHAR16 *Destination, const CHAR16 *Source);
// Writes exactly SizeInBytes / 2 characters: the source, then zeros; no terminator of its own.
VOID TextCopyBounded(CHAR16 *Destination, const CHAR16 *Source, UINTN SizeInBytes);
INTN TextCompare(const CHAR16 *A, const CHAR16 *B);
UINTN AsciiLength(const CHAR8 *Text);
CHAR8 *AsciiCopy(CHAR8 *Destination, const CHAR8 *Source);  // returns the position after the terminator
CHAR16 *AsciiToText(const CHAR8 *Source, CHAR16 *Destination, UINTN DestinationSize);
BOOLEAN IsWhiteSpace(CHAR16 Character);
BOOLEAN IsBlank(CHAR16 Character);  // space or tab

CHAR16 *FindChar(const CHAR16 *Text, CHAR16 Character);
CHAR16 *FindLastChar(const CHAR16 *Text, CHAR16 Character);
CHAR16 *FindText(const CHAR16 *Text, const CHAR16 *Pattern);
CHAR16 *FindCharNoCase(const CHAR16 *Text, CHAR16 Character);
CHAR16 *FindTextNoCase(const CHAR16 *Text, const CHAR16 *Pattern);
CHAR16 *TextToLower(CHAR16 *Text);
CHAR16 CharToLower(CHAR16 Character);
CHAR8 AsciiCharToLower(CHAR8 Character);
INTN TextCompareNoCase(const CHAR16 *A, const CHAR16 *B);
INTN TextCompareNoCaseN(const CHAR16 *A, const CHAR16 *B, UINTN Count);
INTN AsciiCompareNoCase(const CHAR8 *A, const CHAR8 *B);

// Splits Text in place at any of the Delimiters; NULL Text continues from *Position.
CHAR16 *NextToken(CHAR16 *Text, const CHAR16 *Delimiters, CHAR16 **Position);

// Decimal (or hexadecimal by default, with "0x" or an "h" suffix) as people type it; the
// 32-bit result sign-extended. *End (if asked for) shows where the scan stopped.
INT64 ParseNumber(const CHAR16 *Text, const CHAR16 **End, BOOLEAN HexadecimalDefault);
