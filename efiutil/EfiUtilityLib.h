// Start-up of the firmware utility library.
#pragma once

#include "uefi/Uefi.h"

// The Unicode Collation interface found at start-up, or NULL.
extern EFI_UNICODE_COLLATION_PROTOCOL *gUnicodeCollation;

// Records the tables, starts the driver library, finds Unicode Collation and runs
// InitializeDebugLog, whose status it returns.
EFI_STATUS InitializeEfiUtilityLib(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
