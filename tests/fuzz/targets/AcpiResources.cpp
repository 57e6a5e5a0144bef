// The ACPI resource descriptors of the root bridges, as their Configuration() gives them:
// any descriptors, framed as ACPI frames them (small items by their length bits, large
// items by their 16-bit length) and ended by an end tag. The root-bridge table is built
// from one or two such bridges, configuration reads are routed through it, and it is
// released again.
#include <cstring>

#include "pci/PciSupportLib.h"
#include "tests/fuzz/FuzzSupport.h"
#include "uefi/Protocols.h"

namespace {

struct Bridge {
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL Protocol{};
  std::vector<uint8_t> Descriptors;
  EFI_HANDLE Handle = nullptr;
};

EFI_STATUS EFIAPI Configuration(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, VOID **Resources) {
  *Resources = reinterpret_cast<Bridge *>(This)->Descriptors.data();
  return EFI_SUCCESS;
}

// No function answers: reads give all ones.
EFI_STATUS EFIAPI PciRead(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width, UINT64,
                          UINTN Count, VOID *Buffer) {
  std::memset(Buffer, 0xFF, ((size_t)1 << (Width & 3)) * Count);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI PciWrite(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH, UINT64, UINTN,
                           VOID *) {
  return EFI_SUCCESS;
}

// Descriptors from the input, up to the first one the input cannot hold whole.
std::vector<uint8_t> Frame(fuzz::Reader &In) {
  std::vector<uint8_t> Out;
  while (In.Left() > 0) {
    const uint8_t Tag = In.Byte();
    if (Tag == 0x79) break;  // the end tag
    size_t Body = 0;
    std::vector<uint8_t> Head = {Tag};
    if ((Tag & 0x80) != 0) {
      if (In.Left() < 2) break;
      const uint16_t Length = (uint16_t)In.Bytes(2);
      Head.push_back((uint8_t)(Length & 0xFF));
      Head.push_back((uint8_t)(Length >> 8));
      Body = Length;
    } else {
      Body = Tag & 0x07;
    }
    if (In.Left() < Body) break;
    size_t Got = 0;
    const uint8_t *P = In.Take(Body, &Got);
    Out.insert(Out.end(), Head.begin(), Head.end());
    Out.insert(Out.end(), P, P + Got);
  }
  Out.insert(Out.end(), {0x79, 0x00});
  return Out;
}

// Two root bridges on handles of their own, for the whole process.
Bridge *Bridges() {
  static Bridge *B = [] {
    static Bridge Both[2];
    host::Firmware::Scope Scope(fuzz::Host::Get().Fw);
    for (Bridge &One : Both) {
      One.Protocol.Configuration = Configuration;
      One.Protocol.Pci.Read = PciRead;
      One.Protocol.Pci.Write = PciWrite;
      One.Handle = fuzz::Host::Get().Fw.Handles().Create({{EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID, &One.Protocol}});
    }
    return Both;
  }();
  return B;
}

}  // namespace

FUZZ_ENTRY {
  fuzz::Reader In(Data, Size);
  Bridge *B = Bridges();
  B[0].Protocol.SegmentNumber = In.Byte() & 3;
  B[1].Protocol.SegmentNumber = In.Byte() & 3;
  B[0].Descriptors = Frame(In);
  B[1].Descriptors = Frame(In);
  fuzz::Host::Get().Check([&] {
    if (InitializeEfiPciSupportLib() == EFI_SUCCESS) {
      for (UINT32 Segment = 0; Segment < 4; ++Segment)
        for (UINT32 Bus : {0u, 1u, 0x7Fu, 0xFFu}) {
          UINT32 Value = 0;
          const EFI_STATUS Status = PciConfigRead32(Segment, Bus, 0, 0, 0, &Value);
          if (Status == EFI_SUCCESS && Value != 0xFFFFFFFF) fuzz::Finding("a read that no bridge answered");
        }
    }
    ReleaseEfiPciSupportLib();
  });
  return 0;
}
