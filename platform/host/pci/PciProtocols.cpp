// The firmware interfaces of the emulated PCI fabric: EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL per
// root bridge, EFI_PCI_IO_PROTOCOL and device paths per function, as a PCI host bridge
// driver and a PCI bus driver install them.
#include <algorithm>
#include <cstring>

#include "platform/host/Firmware.h"
#include "platform/host/pci/PciFabric.h"

namespace host {

namespace {

PciRootBridge::Instance *RootOf(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This) {
  return reinterpret_cast<PciRootBridge::Instance *>(This);
}

EFI_STATUS EFIAPI RootPciRead(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width,
                              UINT64 Address, UINTN Count, VOID *Buffer) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  PciRootBridge &Root = *RootOf(This)->Owner;
  return Root.Fabric().ConfigAccess(Root, false, Width, Address, Count, Buffer);
}

EFI_STATUS EFIAPI RootPciWrite(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width,
                               UINT64 Address, UINTN Count, VOID *Buffer) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  PciRootBridge &Root = *RootOf(This)->Owner;
  return Root.Fabric().ConfigAccess(Root, true, Width, Address, Count, Buffer);
}

EFI_STATUS EFIAPI RootConfiguration(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *This, VOID **Resources) {
  if (This == nullptr || Resources == nullptr) return EFI_INVALID_PARAMETER;
  PciRootBridge &Root = *RootOf(This)->Owner;
  if (auto Failure = Root.ConfigurationStatus()) return *Failure;
  *Resources = const_cast<uint8_t *>(Root.ResourceBytes().data());
  return EFI_SUCCESS;
}

// Memory and I/O space of the root bridge are not emulated through this interface.
EFI_STATUS EFIAPI RootPollUnsupported(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH, UINT64,
                                      UINT64, UINT64, UINT64, UINT64 *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI RootAccessUnsupported(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH,
                                        UINT64, UINTN, VOID *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI RootCopyUnsupported(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH,
                                      UINT64, UINT64, UINTN) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI RootMapUnsupported(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_OPERATION,
                                     VOID *, UINTN *, EFI_PHYSICAL_ADDRESS *, VOID **) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI RootUnmapUnsupported(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *, VOID *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI RootAllocateUnsupported(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *, EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE,
                                          UINTN, VOID **, UINT64) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI RootFreeUnsupported(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *, UINTN, VOID *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI RootFlush(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI RootGetAttributes(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *, UINT64 *Supports, UINT64 *Attributes) {
  if (Supports == nullptr && Attributes == nullptr) return EFI_INVALID_PARAMETER;
  if (Supports != nullptr) *Supports = 0;
  if (Attributes != nullptr) *Attributes = 0;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI RootSetAttributes(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *, UINT64, UINT64 *, UINT64 *) {
  return EFI_UNSUPPORTED;
}

PciFabric::FunctionHandle *HandleOf(EFI_PCI_IO_PROTOCOL *This) {
  return reinterpret_cast<PciFabric::FunctionHandle *>(This);
}

EFI_STATUS EFIAPI FunctionPciRead(EFI_PCI_IO_PROTOCOL *This, UINT32 Width, UINT32 Offset, UINTN Count, VOID *Buffer) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  auto *H = HandleOf(This);
  return H->Fabric->FunctionConfigAccess(*H->Function, false, Width, Offset, Count, Buffer);
}

EFI_STATUS EFIAPI FunctionPciWrite(EFI_PCI_IO_PROTOCOL *This, UINT32 Width, UINT32 Offset, UINTN Count, VOID *Buffer) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  auto *H = HandleOf(This);
  return H->Fabric->FunctionConfigAccess(*H->Function, true, Width, Offset, Count, Buffer);
}

EFI_STATUS EFIAPI FunctionGetLocation(EFI_PCI_IO_PROTOCOL *This, UINTN *Segment, UINTN *Bus, UINTN *Device,
                                      UINTN *Function) {
  if (This == nullptr || Segment == nullptr || Bus == nullptr || Device == nullptr || Function == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  PciLocation L = HandleOf(This)->Function->Location();
  *Segment = L.Segment;
  *Bus = L.Bus;
  *Device = L.Device;
  *Function = L.Function;
  return EFI_SUCCESS;
}

}  // namespace

EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *PciRootBridge::Protocol() {
  if (!Instance_) {
    Instance_ = std::make_unique<Instance>();
    EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL &P = Instance_->Protocol;
    std::memset(&P, 0, sizeof P);
    P.ParentHandle = nullptr;
    P.PollMem = RootPollUnsupported;
    P.PollIo = RootPollUnsupported;
    P.Mem = {RootAccessUnsupported, RootAccessUnsupported};
    P.Io = {RootAccessUnsupported, RootAccessUnsupported};
    P.Pci = {RootPciRead, RootPciWrite};
    P.CopyMem = RootCopyUnsupported;
    P.Map = RootMapUnsupported;
    P.Unmap = RootUnmapUnsupported;
    P.AllocateBuffer = RootAllocateUnsupported;
    P.FreeBuffer = RootFreeUnsupported;
    P.Flush = RootFlush;
    P.GetAttributes = RootGetAttributes;
    P.SetAttributes = RootSetAttributes;
    P.Configuration = RootConfiguration;
    P.SegmentNumber = Spec_.Segment;
    Instance_->Owner = this;
    Instance_->DevicePath = DevicePathBytes();
  }
  return &Instance_->Protocol;
}

PciRootBridge::~PciRootBridge() = default;
PciFabric::PciFabric() = default;
PciFabric::~PciFabric() { DisconnectMmio(); }

void PciFabric::ConnectMmio(MmioBus &Bus) {
  DisconnectMmio();
  Bus_ = &Bus;
  Decoder_ = Bus.AddDecoder([this](uint64_t Address, UINT32 *Value) { return MmioRead32(Address, Value); },
                            [this](uint64_t Address, UINT32 Value) { return MmioWrite32(Address, Value); });
}

void PciFabric::DisconnectMmio() {
  if (Bus_ != nullptr) Bus_->RemoveDecoder(Decoder_);
  Bus_ = nullptr;
  Decoder_ = 0;
}

EFI_STATUS PciFabric::Install(Firmware &Firmware) {
  EFI_STATUS Status = Publish(Firmware.BootServices());
  if (!EFI_ERROR(Status)) ConnectMmio(Firmware.Mmio());
  return Status;
}

void PciFabric::Remove() {
  DisconnectMmio();
  Unpublish();
}

EFI_STATUS PciFabric::Publish(EFI_BOOT_SERVICES *BootServices) {
  AssignResources();
  BootServices_ = BootServices;
  auto Install = [&](EFI_HANDLE *Handle, const EFI_GUID *Guid, void *Interface) {
    EFI_STATUS Status = BootServices->InstallProtocolInterface(Handle, Guid, EFI_NATIVE_INTERFACE, Interface);
    if (!EFI_ERROR(Status)) Installed_.push_back({*Handle, Guid, Interface});
    return Status;
  };

  for (auto &Root : RootBridges_) {
    if (!Root->Spec_.Publish) continue;
    EFI_HANDLE Handle = nullptr;
    EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *P = Root->Protocol();
    EFI_STATUS Status = Install(&Handle, &EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID, P);
    if (EFI_ERROR(Status)) return Status;
    Status = Install(&Handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, Root->Instance_->DevicePath.data());
    if (EFI_ERROR(Status)) return Status;
  }

  // The bus driver's handles, in the order of the functions' locations.
  std::vector<PciFunction *> Functions;
  for (auto &Root : RootBridges_) {
    std::vector<const PciBus *> Buses = {&Root->RootBus()};
    for (size_t i = 0; i < Buses.size(); ++i) {
      for (const auto &[Position, F] : Buses[i]->Functions()) {
        Functions.push_back(F.get());
        if (F->IsBridge()) Buses.push_back(&static_cast<PciBridge &>(*F).SecondaryBus());
      }
    }
  }
  std::stable_sort(Functions.begin(), Functions.end(),
                   [](const PciFunction *A, const PciFunction *B) { return A->Location() < B->Location(); });
  for (PciFunction *F : Functions) {
    if (!F->PublishPciIo_) continue;
    auto H = std::make_unique<FunctionHandle>();
    std::memset(&H->Protocol, 0, sizeof H->Protocol);
    H->Protocol.Pci = {FunctionPciRead, FunctionPciWrite};
    H->Protocol.GetLocation = FunctionGetLocation;
    H->Fabric = this;
    H->Function = F;
    H->DevicePath = F->DevicePathBytes();
    EFI_HANDLE Handle = nullptr;
    EFI_STATUS Status = Install(&Handle, &EFI_PCI_IO_PROTOCOL_GUID, &H->Protocol);
    if (EFI_ERROR(Status)) return Status;
    if (F->PublishDevicePath_) {
      Status = Install(&Handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, H->DevicePath.data());
      if (EFI_ERROR(Status)) return Status;
    }
    Handles_.push_back(std::move(H));
  }
  return EFI_SUCCESS;
}

void PciFabric::Unpublish() {
  if (BootServices_ == nullptr) return;
  for (auto It = Installed_.rbegin(); It != Installed_.rend(); ++It) {
    BootServices_->UninstallProtocolInterface(It->Handle, It->Guid, It->Interface);
  }
  Installed_.clear();
  Handles_.clear();
}

}  // namespace host
