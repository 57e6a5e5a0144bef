// The firmware driver library the module rests on: it records the firmware tables
// for the memory, pool and console routines. Implemented in EfiDriverLib.cpp
// and linked into every build of the module.
#pragma once

#include "uefi/Uefi.h"

extern EFI_HANDLE gImageHandle;
extern EFI_SYSTEM_TABLE *gST;
extern EFI_BOOT_SERVICES *gBS;
extern EFI_RUNTIME_SERVICES *gRT;

// Records the three firmware tables. EFI_SUCCESS for a valid system table;
// EFI_INVALID_PARAMETER when the system table or one of its service tables is NULL.
EFI_STATUS EfiInitializeDriverLib(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
