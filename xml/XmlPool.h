// Pool allocation for the XML reader and the pattern matcher (internal).
#pragma once

#include "efiutil/EfiDriverLib.h"
#include "efiutil/Strings.h"

// A block of Size bytes from the boot-services data pool, zero-filled when Zero is TRUE.
// Returns the pool's status; *Buffer is NULL on failure.
inline EFI_STATUS XmlPoolAllocate(UINTN Size, BOOLEAN Zero, VOID **Buffer) {
  *Buffer = nullptr;
  EFI_STATUS Status = gBS->AllocatePool(EfiBootServicesData, Size, Buffer);
  if (EFI_ERROR(Status)) {
    *Buffer = nullptr;
    return Status;
  }
  if (*Buffer == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (Zero) {
    MemFill(*Buffer, Size, 0);
  }
  return EFI_SUCCESS;
}

inline VOID XmlPoolFree(VOID *Buffer) {
  if (Buffer != nullptr) {
    gBS->FreePool(Buffer);
  }
}
