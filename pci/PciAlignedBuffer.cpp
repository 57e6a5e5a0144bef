// Zero-filled, aligned blocks below 4 GB for the controller's 32-bit DMA addresses.
#include "diaglib/DiagOutput.h"
#include "efiutil/EfiDriverLib.h"
#include "efiutil/Memory.h"
#include "pci/PciSupportLib.h"

namespace {

// The unit in which page counts are worked out and in which AllocatePages and FreePages deal.
constexpr UINTN PAGE_SIZE = 4096;
constexpr UINTN PAGE_BLOCK_HEADER = 16;            // the page count, kept at the block's start
constexpr EFI_PHYSICAL_ADDRESS DMA_CEILING = 0xFFFFFFFF;  // the controller's addresses are 32 bits

// A 64-bit image's firmware may place pool above 4 GB; pages can be asked for below it.
constexpr bool DMA_FROM_PAGES = sizeof(UINTN) == 8;

BOOLEAN BadRequest(UINTN Size, VOID **RawBuffer, UINTN Alignment, VOID **AlignedBuffer, UINTN Extra) {
  if (Size == 0 || Alignment == 0 || RawBuffer == nullptr || AlignedBuffer == nullptr) return TRUE;
  return Size > (UINTN)-1 - Alignment - Extra ? TRUE : FALSE;  // the whole block's size must fit
}

// Uses the remainder and not a bit mask, so the alignment need not be a power of two. Address
// 0x1010 with alignment 0x1000 has remainder 0x10 and becomes 0x2000; 0x2000 stays as it is.
VOID *AlignUp(UINTN Address, UINTN Alignment) {
  const UINTN Remainder = Address % Alignment;
  return (VOID *)(Remainder == 0 ? Address : Address - Remainder + Alignment);
}

}  // namespace

EFI_STATUS AllocateAlignedPoolBuffer(UINTN Size, VOID **RawBuffer, UINTN Alignment, VOID **AlignedBuffer) {
  if (BadRequest(Size, RawBuffer, Alignment, AlignedBuffer, 0)) return EFI_INVALID_PARAMETER;
  // AlignUp moves the start by at most Alignment - 1 bytes, so Size bytes still fit behind it.
  const UINTN Total = Size + Alignment;

  EFI_STATUS Status = gBS->AllocatePool(EfiBootServicesData, Total, RawBuffer);
  if (EFI_ERROR(Status)) return Status;

  const UINTN Raw = (UINTN)*RawBuffer;
  // Tests the block's last byte, in 64 bits so that the sum cannot wrap in a 32-bit image.
  if ((UINT64)Raw + (UINT64)Total - 1 > 0xFFFFFFFFull) {
    LogPrint("AllocateAlignedBuffer(): Buffer(0x%lx) is above 4GB.", (UINT64)Raw);
    gBS->FreePool(*RawBuffer);
    *RawBuffer = nullptr;
    return EFI_OUT_OF_RESOURCES;
  }

  MemFill(*RawBuffer, Total, 0);
  *AlignedBuffer = AlignUp(Raw, Alignment);
  return EFI_SUCCESS;
}

EFI_STATUS AllocateAlignedPageBuffer(UINTN Size, VOID **RawBuffer, UINTN Alignment, VOID **AlignedBuffer) {
  if (BadRequest(Size, RawBuffer, Alignment, AlignedBuffer, PAGE_BLOCK_HEADER + PAGE_SIZE))
    return EFI_INVALID_PARAMETER;
  // Rounds up to whole pages: Size 4096 with Alignment 4096 needs 8208 bytes and gets 3 pages.
  const UINTN Pages = (PAGE_BLOCK_HEADER + Size + Alignment + PAGE_SIZE - 1) / PAGE_SIZE;

  // On input the highest address the block may reach, on return its base.
  EFI_PHYSICAL_ADDRESS Address = DMA_CEILING;
  EFI_STATUS Status = gBS->AllocatePages(AllocateMaxAddress, EfiBootServicesData, Pages, &Address);
  if (EFI_ERROR(Status)) return Status;

  VOID *Block = (VOID *)(UINTN)Address;
  // The fill must come before the page count is stored, or it would erase it.
  MemFill(Block, Pages * PAGE_SIZE, 0);
  *(UINT64 *)Block = Pages;
  *RawBuffer = Block;
  *AlignedBuffer = AlignUp((UINTN)Address + PAGE_BLOCK_HEADER, Alignment);
  return EFI_SUCCESS;
}

// Takes the raw pointer, not the aligned one, because the page count is read from the block's
// first 8 bytes.
VOID FreeAlignedPageBuffer(VOID *RawBuffer) {
  gBS->FreePages((EFI_PHYSICAL_ADDRESS)(UINTN)RawBuffer, (UINTN)*(const UINT64 *)RawBuffer);
}

EFI_STATUS AllocateAlignedBuffer(UINTN Size, VOID **RawBuffer, UINTN Alignment, VOID **AlignedBuffer) {
  if (DMA_FROM_PAGES) return AllocateAlignedPageBuffer(Size, RawBuffer, Alignment, AlignedBuffer);
  return AllocateAlignedPoolBuffer(Size, RawBuffer, Alignment, AlignedBuffer);
}

// Chooses by the same constant as AllocateAlignedBuffer, so a block returns to the allocator it
// came from.
VOID FreeAlignedBuffer(VOID *RawBuffer) {
  if (DMA_FROM_PAGES) {
    FreeAlignedPageBuffer(RawBuffer);
  } else {
    gBS->FreePool(RawBuffer);
  }
}
