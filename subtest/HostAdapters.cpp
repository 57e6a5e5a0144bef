// Host adapter discovery and selection, and the ListDevices sub-test.
#include "diaglib/DiagOutput.h"
#include "efiutil/DevicePathText.h"
#include "efiutil/EfiDriverLib.h"
#include "ohci/Ohci.h"
#include "pci/PciSupportLib.h"
#include "subtest/SubTests.h"

namespace {

constexpr UINT16 kMemoryAndBusMaster = EFI_PCI_COMMAND_MEMORY_SPACE | EFI_PCI_COMMAND_BUS_MASTER;

// Whether the adapter's register block identifies itself as a 1394 controller.
bool RegisterBlockIs1394(const FIREWIRE_HOST_ADAPTER *Cursor, UINT64 BaseAddress, UINT64 Size) {
  // The BAR holds a bus address; the processor reaches it through its root bridge's
  // memory window, shifted by the window's translation offset (0 on most machines).
  UINT64 HostAddress = BaseAddress;
  const BOOLEAN Forwarded = PciRootBridgeMemoryToHost(Cursor->Segment, Cursor->Bus, BaseAddress, Size, &HostAddress);
  // The block must be reachable with a native address of this target: a 32-bit firmware
  // cannot reach a block placed above 4 GB. The adapter then counts as not configured
  // correctly; the debug log says why.
  if (HostAddress + OHCI_BusID > (UINT64)(UINTN)-1) {
    LogPrint("Firewire Host Adapter %d (S%02x:B%02x:D%02x:F%02x): BAR 0 (0x%lx) is above 4GB, out of this "
             "firmware's reach.\r\n",
             Cursor->Number, Cursor->Segment, Cursor->Bus, Cursor->Device, Cursor->Function, HostAddress);
    return false;
  }
  // Nor is a block that its root bridge does not forward (a BAR left holding its sizing
  // probe, say, just below 4 GB where the boot flash lives): no read goes there.
  if (!Forwarded) {
    LogPrint(u"Firewire Host Adapter %d (S%02x:B%02x:D%02x:F%02x): BAR 0 (0x%lx) lies outside the memory windows "
             u"of its root bridge.\r\n",
             Cursor->Number, Cursor->Segment, Cursor->Bus, Cursor->Device, Cursor->Function, BaseAddress);
    return false;
  }
  return OhciReadBusId((VOID *)(UINTN)HostAddress) == OHCI_BUS_ID_1394;
}

}  // namespace

VOID BeginHostAdapterWalk(FIREWIRE_HOST_ADAPTER *Cursor) {
  Cursor->Segment = 0xFFFFFFFF;
  Cursor->Bus = 0xFFFFFFFF;
  Cursor->Device = 0xFFFFFFFF;
  Cursor->Function = 0xFFFFFFFF;
  Cursor->Number = 0;
  Cursor->SelectedCount = 0;
}

EFI_STATUS FindNextHostAdapter(FIREWIRE_HOST_ADAPTER *Cursor, FIREWIRE_TEST_CONFIG *Config) {
  for (;;) {
    EFI_STATUS Status = OhciNextAdapter(&Cursor->Segment, &Cursor->Bus, &Cursor->Device, &Cursor->Function);
    if (Status == EFI_NOT_FOUND) {
      if (Cursor->Number == 0) {
        DiagPrintError("Firewire Host Adapter Not Found.\r\n");
        Config->ErrorCode = FIREWIRE_ERROR_NOT_FOUND;
      } else if (Cursor->SelectedCount == 0) {
        DiagPrintError("Firewire Host Adapter Not Selected For Test.\r\n");
        Config->ErrorCode = FIREWIRE_ERROR_NOT_SELECTED;
      }
      return EFI_NOT_FOUND;
    }
    if (EFI_ERROR(Status)) {
      DiagPrintError("Failed EnumeratePCISubsystem() (%r)\r\n", Status);
      Config->ErrorCode = FIREWIRE_ERROR_PCI_ENUMERATION;
      return Status;
    }

    Cursor->Number++;
    UINT32 Index = Cursor->Number - 1;
    if (Index >= 32 || (Config->HcSelBitmap & (1u << Index)) == 0) {
      continue;
    }

    if (Config->DevicePath != nullptr) {
      // As this module lists it, or as the firmware writes it.
      EFI_DEVICE_PATH_PROTOCOL *Path =
          PciFunctionDevicePath(Cursor->Segment, Cursor->Bus, Cursor->Device, Cursor->Function);
      if (Path == nullptr || !DevicePathTextMatches(Path, Config->DevicePath)) {
        continue;
      }
    }

    BOOLEAN IsMemory = FALSE;
    BOOLEAN Is64Bit = FALSE;
    BOOLEAN Prefetchable = FALSE;
    UINT64 BaseAddress = 0;
    UINT64 Size = 0;
    Status = CheckGetPCIDeviceBAR(Cursor->Segment, Cursor->Bus, Cursor->Device, Cursor->Function,
                                  PCI_BASE_ADDRESS_0_OFFSET, &IsMemory, &Is64Bit, &Prefetchable, &BaseAddress, &Size);
    if (EFI_ERROR(Status)) {
      DiagPrintError("Failed CheckGetPCIDeviceBAR() at (S%02x:B%02x:D%02x:F%02x) (%r)\r\n", Cursor->Segment,
                     Cursor->Bus, Cursor->Device, Cursor->Function, Status);
      Config->ErrorCode = FIREWIRE_ERROR_PCI_BAR;
      return Status;
    }

    UINT16 Command = 0;
    Status = PciConfigRead16(Cursor->Segment, Cursor->Bus, Cursor->Device, Cursor->Function, PCI_COMMAND_OFFSET,
                             &Command);
    if (EFI_ERROR(Status)) {
      DiagPrintError("Failed PciConfigRead16() of PCI 'Command' register at (S%02x:B%02x:D%02x:F%02x) (%r)\r\n",
                     Cursor->Segment, Cursor->Bus, Cursor->Device, Cursor->Function, Status);
      Config->ErrorCode = FIREWIRE_ERROR_SOFTWARE;
      return Status;
    }
    if ((Command & kMemoryAndBusMaster) != kMemoryAndBusMaster) {
      Command |= kMemoryAndBusMaster;
      Status = PciConfigWrite16(Cursor->Segment, Cursor->Bus, Cursor->Device, Cursor->Function, PCI_COMMAND_OFFSET,
                                &Command);
      if (EFI_ERROR(Status)) {
        DiagPrintError(
            "Failed Setting 'BusMaster' And 'MemorySpace' at Firewire Host Adapter %d (S%02x:B%02x:D%02x:F%02x) "
            "(%r)\r\n",
            Cursor->Number, Cursor->Segment, Cursor->Bus, Cursor->Device, Cursor->Function, Status);
        Config->ErrorCode = FIREWIRE_ERROR_SOFTWARE;
        return Status;
      }
    }

    if (IsMemory && BaseAddress != 0 && Size >= OHCI_REGISTER_BLOCK_SIZE &&
        RegisterBlockIs1394(Cursor, BaseAddress, Size)) {
      Cursor->SelectedCount++;
      return EFI_SUCCESS;
    }
    DiagPrintError("Firewire Host Adapter %d Not Configured Correctly : (S%02x:B%02x:D%02x:F%02x)\r\n",
                   Cursor->Number, Cursor->Segment, Cursor->Bus, Cursor->Device, Cursor->Function);
    Config->ErrorCode = FIREWIRE_ERROR_NOT_CONFIGURED;
    return EFI_DEVICE_ERROR;
  }
}

CHAR16 *GetHostAdapterDevicePathText(UINT32 Segment, UINT32 Bus, UINT32 Device, UINT32 Function) {
  EFI_DEVICE_PATH_PROTOCOL *DevicePath = PciFunctionDevicePath(Segment, Bus, Device, Function);
  return DevicePath != nullptr ? DevicePathText(DevicePath) : nullptr;
}

EFI_STATUS ListHostAdapters(FIREWIRE_TEST_CONFIG *Config) {
  DiagPrint("Firewire Host Adapters List:\r\n");
  FIREWIRE_HOST_ADAPTER Cursor;
  BeginHostAdapterWalk(&Cursor);
  UINT32 Index = 0;
  for (;;) {
    EFI_STATUS Status = OhciNextAdapter(&Cursor.Segment, &Cursor.Bus, &Cursor.Device, &Cursor.Function);
    if (Status == EFI_NOT_FOUND) {
      return EFI_SUCCESS;
    }
    if (EFI_ERROR(Status)) {
      DiagPrintError("Failed EnumeratePCISubsystem() (%r)\r\n", Status);
      Config->ErrorCode = FIREWIRE_ERROR_PCI_ENUMERATION;
      return Status;
    }
    CHAR16 *Text = GetHostAdapterDevicePathText(Cursor.Segment, Cursor.Bus, Cursor.Device, Cursor.Function);
    DiagPrint("%d - '%s'\r\n", Index, Text);
    if (Text != nullptr) {
      gBS->FreePool(Text);
    }
    DiagTrace("%d - (S%02x:B%02x:D%02x:F%02x)\r\n", Index, Cursor.Segment, Cursor.Bus, Cursor.Device,
              Cursor.Function);
    Index++;
  }
}
