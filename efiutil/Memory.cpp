// Memory compare, fill and copy, and the pool allocation helpers.
#include "efiutil/Memory.h"

#include "efiutil/EfiDriverLib.h"

INTN MemCompare(const VOID *A, const VOID *B, UINTN Count) {
  const UINT8 *a = (const UINT8 *)A;
  const UINT8 *b = (const UINT8 *)B;
  for (UINTN i = 0; i < Count; ++i) {
    if (a[i] != b[i]) return (INTN)a[i] - (INTN)b[i];
  }
  return 0;
}

BOOLEAN GuidCompare(const EFI_GUID *A, const EFI_GUID *B) { return MemCompare(A, B, sizeof(EFI_GUID)) == 0; }

VOID MemFill(VOID *Buffer, UINTN Size, UINT8 Value) { gBS->SetMem(Buffer, Size, Value); }

VOID MemCopy(VOID *Destination, const VOID *Source, UINTN Length) { gBS->CopyMem(Destination, Source, Length); }

VOID *AllocZeroedBuffer(UINTN Size) {
  VOID *Block = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, Size, &Block))) return nullptr;
  MemFill(Block, Size, 0);
  return Block;
}

VOID *AllocCopiedBuffer(UINTN Size, const VOID *Source) {
  VOID *Block = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, Size, &Block))) return nullptr;
  MemCopy(Block, Source, Size);
  return Block;
}
