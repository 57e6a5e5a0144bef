// Zero-filled, aligned pool blocks below 4 GB for the controller's 32-bit DMA addresses.
#include "diaglib/DiagOutput.h"
#include "efiutil/EfiDriverLib.h"
#include "efiutil/Strings.h"
#include "pci/PciSupportLib.h"

EFI_STATUS AllocateAlignedBuffer(UINTN Size, VOID **RawBuffer, UINTN Alignment, VOID **AlignedBuffer) {
  if (Size == 0 || Alignment == 0 || RawBuffer == nullptr || AlignedBuffer == nullptr) return EFI_INVALID_PARAMETER;
  if (Size > (UINTN)-1 - Alignment) return EFI_INVALID_PARAMETER;  // Size + Alignment must fit
  const UINTN Total = Size + Alignment;

  EFI_STATUS Status = gBS->AllocatePool(EfiBootServicesData, Total, RawBuffer);
  if (EFI_ERROR(Status)) return Status;

  const UINTN Raw = (UINTN)*RawBuffer;
  if ((UINT64)Raw + (UINT64)Total - 1 > 0xFFFFFFFFull) {
    LogPrint("AllocateAlignedBuffer(): Buffer(0x%lx) is above 4GB.", (UINT64)Raw);
    gBS->FreePool(*RawBuffer);
    *RawBuffer = nullptr;
    return EFI_OUT_OF_RESOURCES;
  }

  MemFill(*RawBuffer, Total, 0);
  const UINTN Remainder = Raw % Alignment;
  *AlignedBuffer = (VOID *)(Remainder == 0 ? Raw : Raw - Remainder + Alignment);
  return EFI_SUCCESS;
}
