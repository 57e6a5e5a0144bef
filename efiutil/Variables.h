// Firmware variables.
#pragma once

#include "uefi/Uefi.h"

// Walks the variable names for the first one equal to Name, whatever its vendor GUID, and
// reads its value into Data (Size bytes) unless Data is NULL. *Found says whether it exists.
EFI_STATUS GetVariableByName(const CHAR16 *Name, BOOLEAN *Found, UINTN *Size, VOID *Data);
