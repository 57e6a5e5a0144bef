#include "platform/host/seam/HostSeam.h"

#include "uefi/Mmio.h"

namespace {
PALLISTOR_MMIO_READ32 gRead = nullptr;
PALLISTOR_MMIO_WRITE32 gWrite = nullptr;
VOID *gContext = nullptr;
UINT64 gStray = 0;
}  // namespace

extern "C" {
VOID PallistorSeamSetMmio(PALLISTOR_MMIO_READ32 Read, PALLISTOR_MMIO_WRITE32 Write, VOID *Context) {
  gRead = Read;
  gWrite = Write;
  gContext = Context;
}

UINT64 PallistorSeamStrayAccesses() { return gStray; }

__attribute__((visibility("default"))) UINT32 MmioRead32(UINTN Address) {
  if (gRead == nullptr) {
    ++gStray;
    return 0xFFFFFFFFu;
  }
  return gRead(gContext, Address);
}

__attribute__((visibility("default"))) VOID MmioWrite32(UINTN Address, UINT32 Value) {
  if (gWrite == nullptr) {
    ++gStray;
    return;
  }
  gWrite(gContext, Address, Value);
}
}
