// Strings, memory and conversions. Texts are zero-terminated; CHAR16 unless "Ascii".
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
INTN MemCompare(const VOID *A, const VOID *B, UINTN Count);
BOOLEAN GuidCompare(const EFI_GUID *A, const EFI_GUID *B);
BOOLEAN IsWhiteSpace(CHAR16 Character);
UINT64 RShiftU64(UINT64 Value, UINTN Count);
UINT64 LShiftU64(UINT64 Value, UINTN Count);

// Memory fill and copy through the boot services.
VOID MemFill(VOID *Buffer, UINTN Size, UINT8 Value);
VOID MemCopy(VOID *Destination, const VOID *Source, UINTN Length);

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

// The command-line scanner. Scan holds the working copy (a pool block) and the cursor.
struct OPTION_SCAN {
  CHAR16 *Copy;    // pool copy of the command line; freed by EndOptionScan
  CHAR16 *Cursor;  // current position inside Copy
};
EFI_STATUS BeginOptionScan(const CHAR16 *CommandLine, OPTION_SCAN *Scan);
// 0: no option left; 1 or 2: an option (2 when its value ran to the end of the text).
// Names are lower-cased in place, values kept; blanks are space and tab.
UINTN GetNextOption(OPTION_SCAN *Scan, CHAR16 **Name, CHAR16 **Value);
VOID EndOptionScan(OPTION_SCAN *Scan);

// Decimal (or hexadecimal by default, with "0x" or an "h" suffix) as people type it; the
// 32-bit result sign-extended. *End (if asked for) shows where the scan stopped.
INT64 ParseNumber(const CHAR16 *Text, const CHAR16 **End, BOOLEAN HexadecimalDefault);
// Path is a buffer of 512 CHAR16; made absolute against the home directory and normalised.
VOID CompletePath(CHAR16 *Path);
// Path is a buffer of 512 CHAR16: split at "\", "." and empty pieces dropped, ".." removes
// the piece before it (nothing at the root), rejoined with a "\" before every piece.
// A path of no pieces becomes the empty text.
VOID NormalizePath(CHAR16 *Path);
EFI_STATUS GetVariableByName(const CHAR16 *Name, BOOLEAN *Found, UINTN *Size, VOID *Data);

EFI_STATUS ReadKeyNoWait(EFI_INPUT_KEY *Key);
BOOLEAN CheckUserInterrupt(UINT16 *ScanCode);
BOOLEAN WaitForKey(EFI_INPUT_KEY *Key);
BOOLEAN WaitForEnter();
