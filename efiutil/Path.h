// Paths on the module volume.
#pragma once

#include "uefi/Uefi.h"

// Path is a buffer of 512 CHAR16; made absolute against the home directory and normalised.
VOID CompletePath(CHAR16 *Path);
// Path is a buffer of 512 CHAR16: split at "\", "." and empty pieces dropped, ".." removes
// the piece before it (nothing at the root), rejoined with a "\" before every piece.
// A path of no pieces becomes the empty text.
VOID NormalizePath(CHAR16 *Path);
