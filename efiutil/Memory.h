// Memory compare, fill and copy, and allocation from the boot-services data pool.
#pragma once

#include "uefi/Uefi.h"

INTN MemCompare(const VOID *A, const VOID *B, UINTN Count);
BOOLEAN GuidCompare(const EFI_GUID *A, const EFI_GUID *B);

// Memory fill and copy through the boot services.
VOID MemFill(VOID *Buffer, UINTN Size, UINT8 Value);
VOID MemCopy(VOID *Destination, const VOID *Source, UINTN Length);

// Zero-filled and copying allocations from the boot-services data pool; NULL on failure.
// Usable once InitializeEfiUtilityLib has recorded the boot services; the owner frees the
// block with FreePool.
VOID *AllocZeroedBuffer(UINTN Size);
VOID *AllocCopiedBuffer(UINTN Size, const VOID *Source);
