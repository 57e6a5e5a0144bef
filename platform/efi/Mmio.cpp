// The hardware seam of the firmware image: device registers are read and written with
// single volatile 32-bit accesses at their physical addresses (identity-mapped in UEFI).
#include "uefi/Mmio.h"

extern "C" UINT32 MmioRead32(UINTN Address) {
  return *(volatile UINT32 *)Address;
}

extern "C" VOID MmioWrite32(UINTN Address, UINT32 Value) {
  *(volatile UINT32 *)Address = Value;
}
