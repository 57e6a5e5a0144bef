// The device path of a PCI function, found through the firmware's PCI I/O handles.
#include "efiutil/EfiDriverLib.h"
#include "pci/PciSupportLib.h"

EFI_DEVICE_PATH_PROTOCOL *PciFunctionDevicePath(UINT32 Segment, UINT32 Bus, UINT32 Device, UINT32 Function) {
  UINTN HandleCount = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &HandleCount, &Handles))) {
    return nullptr;
  }
  EFI_DEVICE_PATH_PROTOCOL *DevicePath = nullptr;
  for (UINTN i = 0; i < HandleCount; ++i) {
    EFI_PCI_IO_PROTOCOL *PciIo = nullptr;
    UINTN S = 0, B = 0, D = 0, F = 0;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[i], &EFI_PCI_IO_PROTOCOL_GUID, (VOID **)&PciIo)) ||
        EFI_ERROR(PciIo->GetLocation(PciIo, &S, &B, &D, &F))) {
      gBS->FreePool(Handles);
      return nullptr;
    }
    if (S == Segment && B == Bus && D == Device && F == Function) {
      if (EFI_ERROR(gBS->HandleProtocol(Handles[i], &EFI_DEVICE_PATH_PROTOCOL_GUID, (VOID **)&DevicePath))) {
        gBS->FreePool(Handles);
        return nullptr;
      }
      break;
    }
  }
  gBS->FreePool(Handles);
  return DevicePath;
}
