// Message file lookup: one numbered text in one language from an XML message file.
#pragma once

#include "uefi/Uefi.h"

// On success *Text is a new pool copy of the message, which the caller frees.
// Falls back to "eng" and to the "x_" file beside FilePath when a try ends in EFI_NOT_FOUND.
EFI_STATUS DiagGetMessage(const CHAR8 *Language, UINT32 MessageNumber, const CHAR16 *FilePath, CHAR16 **Text);
EFI_STATUS DiagGetMessageFromFile(const CHAR8 *Language, UINT32 MessageNumber, const CHAR16 *FilePath,
                                  CHAR16 **Text);
