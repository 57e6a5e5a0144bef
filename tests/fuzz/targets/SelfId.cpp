// Self-ID buffers as a controller leaves them: the first four input bytes are the
// SelfIDCount register (its byte count, generation and error bit), the rest the buffer's
// contents (header quadlet first). The buffer is judged and the last phy_ID taken.
#include <cstring>

#include "ohci/Ohci.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

constexpr uint64_t kBase = 0xFE000000;  // the register block

struct Controller {
  Controller() {
    host::Firmware &Fw = fuzz::Host::Get().Fw;
    host::Firmware::Scope Scope(Fw);
    if (Fw.Pool().Allocate(EfiBootServicesData, 4096, &Raw) != EFI_SUCCESS) fuzz::Finding("no buffer");
    Buffer = (uint8_t *)(((uintptr_t)Raw + 2047) & ~(uintptr_t)2047);
    Fw.Mmio().Map(
        kBase, 0x800,
        [this](uint64_t Offset) -> UINT32 {
          if (Offset == OHCI_SelfIDBuffer) return (UINT32)(uintptr_t)Buffer;
          if (Offset == OHCI_SelfIDCount) return Count;
          return 0;
        },
        [](uint64_t, UINT32) {}, "fuzzed Self-ID registers");
  }
  VOID *Raw = nullptr;
  uint8_t *Buffer = nullptr;
  UINT32 Count = 0;
};

}  // namespace

FUZZ_ENTRY {
  static Controller C;
  fuzz::Reader In(Data, Size);
  C.Count = (UINT32)In.Bytes(4);
  size_t Got = 0;
  const uint8_t *Body = In.Take(2048, &Got);
  std::memset(C.Buffer, 0, 2048);
  std::memcpy(C.Buffer, Body, Got);
  fuzz::Host::Get().Check([&] {
    BOOLEAN Valid = FALSE;
    const EFI_STATUS Status = ValidateSelfIDPktArray((VOID *)(UINTN)kBase, &Valid);
    if (Status != EFI_SUCCESS && Status != EFI_NOT_READY) fuzz::Finding("an undocumented status");
    OHCI_HOST_CONTROLLER Hc{};
    Hc.OhciBase = (VOID *)(UINTN)kBase;
    const UINT32 Last = GetLastSelfIdPhyId(&Hc);
    if (Last != OHCI_NO_PHY_ID && Last > 63) fuzz::Finding("a phy_ID above 63");
  });
  return 0;
}
