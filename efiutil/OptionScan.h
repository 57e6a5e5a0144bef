// The command-line scanner. Scan holds the working copy (a pool block) and the cursor.
#pragma once

#include "uefi/Uefi.h"

struct OPTION_SCAN {
  CHAR16 *Copy;    // pool copy of the command line; freed by EndOptionScan
  CHAR16 *Cursor;  // current position inside Copy
};
EFI_STATUS BeginOptionScan(const CHAR16 *CommandLine, OPTION_SCAN *Scan);
// 0: no option left; 1 or 2: an option (2 when its value ran to the end of the text).
// Names are lower-cased in place, values kept; blanks are space and tab.
UINTN GetNextOption(OPTION_SCAN *Scan, CHAR16 **Name, CHAR16 **Value);
VOID EndOptionScan(OPTION_SCAN *Scan);
