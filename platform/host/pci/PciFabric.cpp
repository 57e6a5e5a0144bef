// The emulated PCI fabric: configuration spaces, BARs, bridges, routing and MMIO windows.
#include "platform/host/pci/PciFabric.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace host {

namespace {

void PutLe(std::vector<uint8_t> &Bytes, size_t At, uint64_t Value, int Count) {
  for (int i = 0; i < Count; ++i) Bytes[At + i] = (uint8_t)(Value >> (8 * i));
}

bool IsPowerOfTwo(uint64_t Value) { return Value != 0 && (Value & (Value - 1)) == 0; }

uint64_t AlignUp(uint64_t Value, uint64_t Alignment) { return (Value + Alignment - 1) & ~(Alignment - 1); }

// The bits of the Command register that software may write (I/O, memory, bus master,
// parity error response, SERR#, interrupt disable).
// The windows of root bridges described without descriptors, one slot per bridge.
constexpr uint64_t kDefaultMemoryBase = 0x80000000ull, kDefaultMemorySize = 0x10000000ull;
constexpr uint32_t kDefaultMemoryWindows = 6;  // up to 0xDFFFFFFF
constexpr uint64_t kDefaultIoBase = 0x1000, kDefaultIoSize = 0x1000;
constexpr uint32_t kDefaultIoWindows = 15;  // up to 0xFFFF

constexpr uint16_t kCommandWritable = EFI_PCI_COMMAND_IO_SPACE | EFI_PCI_COMMAND_MEMORY_SPACE |
                                      EFI_PCI_COMMAND_BUS_MASTER | EFI_PCI_COMMAND_PARITY_ERROR_RESPOND |
                                      EFI_PCI_COMMAND_SERR | EFI_PCI_COMMAND_INTERRUPT_DISABLE;

}  // namespace

std::string ToString(const PciLocation &L) {
  char Text[40];
  std::snprintf(Text, sizeof Text, "S%02x:B%02x:D%02x:F%02x", L.Segment, L.Bus, L.Device, L.Function);
  return Text;
}

// ---- ACPI descriptors ----------------------------------------------------------

AcpiDescriptor AcpiDescriptor::Qword(uint8_t ResourceType, uint64_t Minimum, uint64_t Maximum,
                                     uint64_t TranslationOffset, uint8_t SpecificFlags) {
  AcpiDescriptor D;
  D.Bytes.assign(ACPI_QWORD_SIZE, 0);
  D.Bytes[0] = ACPI_ADDRESS_SPACE_DESCRIPTOR;
  PutLe(D.Bytes, 1, ACPI_QWORD_SIZE - 3, 2);
  D.Bytes[3] = ResourceType;
  D.Bytes[4] = 0x0C;  // general flags: minimum and maximum fixed
  D.Bytes[5] = SpecificFlags;
  PutLe(D.Bytes, 6, 0, 8);  // granularity
  PutLe(D.Bytes, 14, Minimum, 8);
  PutLe(D.Bytes, 22, Maximum, 8);
  PutLe(D.Bytes, 30, TranslationOffset, 8);
  PutLe(D.Bytes, 38, Maximum >= Minimum ? Maximum - Minimum + 1 : 0, 8);
  return D;
}

AcpiDescriptor AcpiDescriptor::Bus(uint64_t Minimum, uint64_t Maximum, uint64_t TranslationOffset) {
  return Qword(ACPI_ADDRESS_SPACE_TYPE_BUS, Minimum, Maximum, TranslationOffset);
}
AcpiDescriptor AcpiDescriptor::Io(uint64_t Minimum, uint64_t Maximum, uint64_t TranslationOffset) {
  return Qword(ACPI_ADDRESS_SPACE_TYPE_IO, Minimum, Maximum, TranslationOffset);
}
AcpiDescriptor AcpiDescriptor::Memory(uint64_t Minimum, uint64_t Maximum, uint64_t TranslationOffset,
                                      bool Prefetchable) {
  return Qword(ACPI_ADDRESS_SPACE_TYPE_MEM, Minimum, Maximum, TranslationOffset, Prefetchable ? 0x06 : 0x00);
}
AcpiDescriptor AcpiDescriptor::Raw(std::vector<uint8_t> Bytes) {
  AcpiDescriptor D;
  D.Bytes = std::move(Bytes);
  return D;
}

// ---- Functions -----------------------------------------------------------------

PciFunction::PciFunction(PciBus &Parent, uint32_t Device, uint32_t Function)
    : Parent_(Parent), Device_(Device), Function_(Function) {}

uint32_t PciFunction::Peek(uint32_t Offset, uint32_t Bytes) const {
  Bytes = std::min<uint32_t>(Bytes, 4);
  uint32_t Value = 0;
  for (uint32_t i = 0; i < Bytes && Offset + i < Data_.size(); ++i) Value |= (uint32_t)Data_[Offset + i] << (8 * i);
  return Value;
}

void PciFunction::Poke(uint32_t Offset, uint32_t Bytes, uint32_t Value) {
  Bytes = std::min<uint32_t>(Bytes, 4);
  for (uint32_t i = 0; i < Bytes && Offset + i < Data_.size(); ++i) Data_[Offset + i] = (uint8_t)(Value >> (8 * i));
  NoteBusNumberWrite(Offset, Bytes);
}

void PciFunction::NoteBusNumberWrite(uint32_t Offset, uint32_t Bytes) {
  // Primary, secondary and subordinate bus numbers of a bridge: routing follows them.
  if (Offset < PCI_BRIDGE_SUBORDINATE_BUS_REGISTER_OFFSET + 1 && Offset + Bytes > PCI_BRIDGE_PRIMARY_BUS_REGISTER_OFFSET &&
      IsBridge()) {
    Parent_.Root().Fabric().BusNumbersChanged();
  }
}

void PciFunction::SetWriteMask(uint32_t Offset, uint32_t Bytes, uint32_t Mask) {
  Bytes = std::min<uint32_t>(Bytes, 4);
  for (uint32_t i = 0; i < Bytes && Offset + i < WriteMask_.size(); ++i) WriteMask_[Offset + i] = (uint8_t)(Mask >> (8 * i));
}

void PciFunction::SetInterruptLevel(bool Level) {
  const uint16_t Status = (uint16_t)Peek(PCI_STATUS_OFFSET, 2);
  Poke(PCI_STATUS_OFFSET, 2, Level ? Status | EFI_PCI_STATUS_INTERRUPT : Status & ~EFI_PCI_STATUS_INTERRUPT);
}

bool PciFunction::InterruptAsserted() const {
  return Peek(PCI_INT_PIN_OFFSET, 1) != 0 && (Peek(PCI_STATUS_OFFSET, 2) & EFI_PCI_STATUS_INTERRUPT) != 0 &&
         (Command() & EFI_PCI_COMMAND_INTERRUPT_DISABLE) == 0;
}

void PciFunction::SetWriteOneToClear(uint32_t Offset, uint32_t Bytes, uint32_t Mask) {
  Bytes = std::min<uint32_t>(Bytes, 4);
  for (uint32_t i = 0; i < Bytes && Offset + i < WriteOneToClear_.size(); ++i) {
    WriteOneToClear_[Offset + i] = (uint8_t)(Mask >> (8 * i));
  }
}

uint32_t PciFunction::ConfigRead(uint32_t Offset, uint32_t Bytes) const {
  if (Offset >= ConfigSize_) return Bytes >= 4 ? 0xFFFFFFFFu : ((1u << (8 * Bytes)) - 1);
  return Peek(Offset, Bytes);
}

void PciFunction::ConfigWrite(uint32_t Offset, uint32_t Bytes, uint32_t Value) {
  if (Offset >= ConfigSize_) return;
  for (uint32_t i = 0; i < Bytes && Offset + i < ConfigSize_; ++i) {
    uint8_t Written = (uint8_t)(Value >> (8 * i));
    uint8_t &Byte = Data_[Offset + i];
    uint8_t Mask = WriteMask_[Offset + i];
    uint8_t Clear = WriteOneToClear_[Offset + i];
    Byte = (uint8_t)((Byte & ~Mask) | (Written & Mask));
    Byte = (uint8_t)(Byte & ~(Written & Clear));
  }
  NoteBusNumberWrite(Offset, Bytes);
}

void PciFunction::BuildBars(const std::vector<PciBarSpec> &Bars, uint32_t MaxSlots) {
  uint32_t Slot = 0;
  for (const PciBarSpec &Desc : Bars) {
    uint32_t Slots = Desc.Kind == PciBarKind::Memory64 ? 2 : 1;
    if (Slot + Slots > MaxSlots) throw std::invalid_argument("PCI function: too many BARs");
    uint32_t Offset = PCI_BASE_ADDRESS_0_OFFSET + 4 * Slot;
    switch (Desc.Kind) {
      case PciBarKind::None: break;
      case PciBarKind::Io: {
        if (!IsPowerOfTwo(Desc.Size) || Desc.Size < 4 || Desc.Size > 0x10000000ull) {
          throw std::invalid_argument("PCI I/O BAR: size must be a power of two from 4");
        }
        uint32_t Mask = (uint32_t)~(Desc.Size - 1) & ~PCI_BAR_IO_ENCODING_MASK;
        if (Desc.Io16) Mask &= 0xFFFF;
        Poke(Offset, 4, PCI_BAR_IO_SPACE);
        SetWriteMask(Offset, 4, Mask);
        break;
      }
      case PciBarKind::Memory32: {
        if (!IsPowerOfTwo(Desc.Size) || Desc.Size < 16 || Desc.Size > 0x80000000ull) {
          throw std::invalid_argument("PCI memory BAR: size must be a power of two from 16");
        }
        Poke(Offset, 4, Desc.Prefetchable ? PCI_BAR_MEM_PREFETCHABLE : 0);
        SetWriteMask(Offset, 4, (uint32_t)~(Desc.Size - 1) & ~PCI_BAR_MEM_ENCODING_MASK);
        break;
      }
      case PciBarKind::Memory64: {
        if (!IsPowerOfTwo(Desc.Size) || Desc.Size < 16) {
          throw std::invalid_argument("PCI 64-bit BAR: size must be a power of two from 16");
        }
        uint64_t Mask = ~(Desc.Size - 1) & ~(uint64_t)PCI_BAR_MEM_ENCODING_MASK;
        Poke(Offset, 4, PCI_BAR_MEM_TYPE_64 | (Desc.Prefetchable ? PCI_BAR_MEM_PREFETCHABLE : 0));
        SetWriteMask(Offset, 4, (uint32_t)Mask);
        SetWriteMask(Offset + 4, 4, (uint32_t)(Mask >> 32));
        break;
      }
    }
    PciBarSpec Placed = Desc;
    BarSpecs_.resize(Slot + 1);
    BarSpecs_[Slot] = Placed;
    Slot += Slots;
  }
}

std::optional<PciFunction::BarState> PciFunction::Bar(uint32_t Index) const {
  if (Index >= BarSpecs_.size() || BarSpecs_[Index].Kind == PciBarKind::None) return std::nullopt;
  const PciBarSpec &Desc = BarSpecs_[Index];
  BarState State;
  State.Kind = Desc.Kind;
  State.Offset = PCI_BASE_ADDRESS_0_OFFSET + 4 * Index;
  State.Size = Desc.Size;
  uint64_t Raw = Peek(State.Offset, 4);
  if (Desc.Kind == PciBarKind::Memory64) Raw |= (uint64_t)Peek(State.Offset + 4, 4) << 32;
  State.Base = Raw & ~(uint64_t)(Desc.Kind == PciBarKind::Io ? PCI_BAR_IO_ENCODING_MASK : PCI_BAR_MEM_ENCODING_MASK);
  return State;
}

void PciFunction::AttachMmio(uint32_t Index, std::shared_ptr<MmioDevice> Device) {
  auto State = Bar(Index);
  if (!State || State->Kind == PciBarKind::Io) throw std::invalid_argument("AttachMmio: not a memory BAR");
  Mmio_[Index] = std::move(Device);
}

void PciFunction::AttachMmio(uint32_t Index, MmioDevice &Device) {
  AttachMmio(Index, std::shared_ptr<MmioDevice>(&Device, [](MmioDevice *) {}));
}

PciLocation PciFunction::Location() const {
  return PciLocation{Parent_.Root().Segment(), Parent_.Number(), Device_, Function_};
}

std::vector<uint8_t> PciFunction::DevicePathBytes() const {
  std::vector<const PciFunction *> Path;
  for (const PciFunction *F = this; F != nullptr; F = F->Parent_.Upstream()) Path.push_back(F);
  std::vector<uint8_t> Bytes = Parent_.Root().DevicePathBytes();
  Bytes.resize(Bytes.size() - sizeof(EFI_DEVICE_PATH_PROTOCOL));  // drop the end node
  for (auto It = Path.rbegin(); It != Path.rend(); ++It) {
    const uint8_t Node[sizeof(PCI_DEVICE_PATH)] = {HARDWARE_DEVICE_PATH, HW_PCI_DP, sizeof(PCI_DEVICE_PATH), 0,
                                                   (uint8_t)(*It)->Function_, (uint8_t)(*It)->Device_};
    Bytes.insert(Bytes.end(), Node, Node + sizeof Node);
  }
  const uint8_t End[4] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  Bytes.insert(Bytes.end(), End, End + 4);
  return Bytes;
}

// ---- Buses and bridges ---------------------------------------------------------

namespace {

void BuildCommonHeader(PciFunction &F, uint16_t VendorId, uint16_t DeviceId, uint32_t ClassCode, uint8_t Revision,
                       uint8_t HeaderType) {
  F.Poke(PCI_VENDOR_ID_OFFSET, 2, VendorId);
  F.Poke(PCI_DEVICE_ID_OFFSET, 2, DeviceId);
  F.Poke(PCI_REVISION_ID_OFFSET, 1, Revision);
  F.Poke(PCI_CLASSCODE_OFFSET, 3, ClassCode);
  F.Poke(PCI_HEADER_TYPE_OFFSET, 1, HeaderType);
  F.SetWriteMask(PCI_COMMAND_OFFSET, 2, kCommandWritable);
  F.SetWriteOneToClear(PCI_STATUS_OFFSET, 2, EFI_PCI_STATUS_WRITE_ONE_TO_CLEAR);
  F.SetWriteMask(PCI_CACHELINE_SIZE_OFFSET, 1, 0xFF);
  F.SetWriteMask(PCI_LATENCY_TIMER_OFFSET, 1, 0xFF);
  F.SetWriteMask(PCI_INT_LINE_OFFSET, 1, 0xFF);
}

}  // namespace

PciFunction &PciBus::AddFunction(uint32_t Device, uint32_t Function, const PciFunctionSpec &Desc) {
  if (Device > PCI_MAX_DEVICE || Function > PCI_MAX_FUNC) throw std::invalid_argument("PCI function: bad position");
  if (At(Device, Function) != nullptr) throw std::invalid_argument("PCI function: position taken");
  if (Desc.ConfigSize != PCI_CONFIG_SPACE_SIZE && Desc.ConfigSize != PCI_EXP_CONFIG_SPACE_SIZE) {
    throw std::invalid_argument("PCI function: configuration space is 256 or 4096 bytes");
  }
  auto F = std::make_unique<PciFunction>(*this, Device, Function);
  BuildCommonHeader(*F, Desc.VendorId, Desc.DeviceId, Desc.ClassCode, Desc.RevisionId, HEADER_TYPE_DEVICE);
  F->Poke(PCI_STATUS_OFFSET, 2, Desc.Status);
  F->Poke(PCI_SUBSYSTEM_VENDOR_ID_OFFSET, 2, Desc.SubsystemVendorId);
  F->Poke(PCI_SUBSYSTEM_ID_OFFSET, 2, Desc.SubsystemId);
  F->Poke(PCI_INT_PIN_OFFSET, 1, Desc.InterruptPin);
  F->BuildBars(Desc.Bars, PCI_MAX_BAR);
  for (const auto &[Offset, Bytes] : Desc.ConfigBytes) {
    if (Offset + Bytes.size() > PCI_EXP_CONFIG_SPACE_SIZE) throw std::invalid_argument("PCI function: ConfigBytes");
    for (size_t i = 0; i < Bytes.size(); ++i) F->Data_[Offset + i] = Bytes[i];
  }
  F->ConfigSize_ = Desc.ConfigSize;
  F->PublishPciIo_ = Desc.PublishPciIo;
  F->PublishDevicePath_ = Desc.PublishDevicePath;
  F->MultiFunction_ = Desc.MultiFunction;
  if (Desc.Command) F->Poke(PCI_COMMAND_OFFSET, 2, *Desc.Command);
  else {
    uint16_t Command = 0;
    for (const PciBarSpec &Bar : Desc.Bars) {
      if (Bar.Kind == PciBarKind::Io) Command |= EFI_PCI_COMMAND_IO_SPACE;
      if (Bar.Kind == PciBarKind::Memory32 || Bar.Kind == PciBarKind::Memory64) Command |= EFI_PCI_COMMAND_MEMORY_SPACE;
    }
    F->Poke(PCI_COMMAND_OFFSET, 2, Command);
  }
  PciFunction &Ref = *F;
  Slots_[Device * (PCI_MAX_FUNC + 1) + Function] = &Ref;
  Functions_[{Device, Function}] = std::move(F);
  return Ref;
}

namespace {

// The bridge below Bus (other than the ancestors of the bus a new bridge goes on) whose bus
// range [secondary, subordinate] overlaps [Low, High], or NULL.
const PciBridge *BridgeClaiming(const PciBus &Bus, uint32_t Low, uint32_t High, const PciBus &NewParent) {
  for (const auto &[Position, F] : Bus.Functions()) {
    if (!F->IsBridge()) continue;
    const PciBridge &B = static_cast<const PciBridge &>(*F);
    bool Ancestor = false;
    for (const PciBus *Up = &NewParent; Up != nullptr && !Ancestor; Up = Up->Upstream() ? &Up->Upstream()->ParentBus() : nullptr) {
      Ancestor = Up->Upstream() == &B;
    }
    if (!Ancestor && B.SecondaryBusNumber() <= High && Low <= B.SubordinateBusNumber()) return &B;
    if (const PciBridge *Below = BridgeClaiming(B.SecondaryBus(), Low, High, NewParent)) return Below;
  }
  return nullptr;
}

std::string BridgeName(uint32_t Bus, uint32_t Device, uint32_t Function) {
  char Buf[48];
  std::snprintf(Buf, sizeof Buf, "PCI bridge %02x:%02x.%x", Bus, Device, Function);
  return Buf;
}

}  // namespace

PciBridge &PciBus::AddBridge(uint32_t Device, uint32_t Function, const PciBridgeSpec &Desc) {
  if (Device > PCI_MAX_DEVICE || Function > PCI_MAX_FUNC) throw std::invalid_argument("PCI bridge: bad position");
  if (At(Device, Function) != nullptr) throw std::invalid_argument("PCI bridge: position taken");
  // Bus numbers as enumerating firmware leaves them: each bridge's buses lie above the bus
  // it sits on and inside its upstream bridge's range, and no two bridges claim one bus.
  // Anything else routes configuration cycles to two places or to none.
  const uint32_t Own = Number();
  const std::string Name = BridgeName(Own, Device, Function);
  auto Refuse = [&](const std::string &Why) { throw std::invalid_argument(Name + ": " + Why); };
  if (Desc.SubordinateBus < Desc.SecondaryBus) Refuse("subordinate bus below its secondary bus");
  if (Desc.SecondaryBus <= Own) {
    Refuse("secondary bus " + std::to_string(Desc.SecondaryBus) + " is not above the bus it sits on (" +
           std::to_string(Own) + ")");
  }
  if (Desc.PrimaryBus && *Desc.PrimaryBus != Own) {
    Refuse("primary bus " + std::to_string(*Desc.PrimaryBus) + " is not the bus it sits on (" + std::to_string(Own) +
           ")");
  }
  if (Upstream_ != nullptr && Desc.SubordinateBus > Upstream_->SubordinateBusNumber()) {
    Refuse("buses up to " + std::to_string(Desc.SubordinateBus) + " lie beyond its upstream bridge's subordinate bus " +
           std::to_string(Upstream_->SubordinateBusNumber()));
  }
  if (const PciBridge *Other = BridgeClaiming(Root_.RootBus(), Desc.SecondaryBus, Desc.SubordinateBus, *this)) {
    const PciLocation L = Other->Location();
    Refuse("buses " + std::to_string(Desc.SecondaryBus) + " to " + std::to_string(Desc.SubordinateBus) +
           " overlap those of " + BridgeName(L.Bus, L.Device, L.Function));
  }
  auto B = std::make_unique<PciBridge>(*this, Device, Function);
  BuildCommonHeader(*B, Desc.VendorId, Desc.DeviceId, Desc.ClassCode, 0, HEADER_TYPE_PCI_TO_PCI_BRIDGE);
  B->BuildBars(Desc.Bars, 2);
  B->Poke(PCI_BRIDGE_PRIMARY_BUS_REGISTER_OFFSET, 1, Desc.PrimaryBus ? *Desc.PrimaryBus : Number());
  B->Poke(PCI_BRIDGE_SECONDARY_BUS_REGISTER_OFFSET, 1, Desc.SecondaryBus);
  B->Poke(PCI_BRIDGE_SUBORDINATE_BUS_REGISTER_OFFSET, 1, Desc.SubordinateBus);
  B->SetWriteMask(PCI_BRIDGE_PRIMARY_BUS_REGISTER_OFFSET, 4, 0xFFFFFFFF);  // bus numbers, secondary latency
  B->SetWriteMask(PCI_BRIDGE_IO_BASE_OFFSET, 2, 0xF0F0);
  B->SetWriteOneToClear(PCI_BRIDGE_STATUS_REGISTER_OFFSET, 2, EFI_PCI_STATUS_WRITE_ONE_TO_CLEAR);
  B->SetWriteMask(PCI_BRIDGE_MEMORY_BASE_OFFSET, 4, 0xFFF0FFF0);
  B->SetWriteMask(PCI_BRIDGE_PREFETCHABLE_MEMORY_BASE_OFFSET, 4, 0xFFF0FFF0);
  B->Poke(PCI_BRIDGE_PREFETCHABLE_MEMORY_BASE_OFFSET, 4, 0x00010001);  // 64-bit prefetchable window
  B->SetWriteMask(PCI_BRIDGE_PREFETCHABLE_BASE_UPPER32_OFFSET, 4, 0xFFFFFFFF);
  B->SetWriteMask(PCI_BRIDGE_PREFETCHABLE_LIMIT_UPPER32_OFFSET, 4, 0xFFFFFFFF);
  B->SetWriteMask(PCI_BRIDGE_IO_BASE_UPPER16_OFFSET, 4, 0xFFFFFFFF);
  B->SetWriteMask(PCI_BRIDGE_CONTROL_REGISTER_OFFSET, 2, 0x0FFF);
  B->Poke(PCI_BRIDGE_IO_BASE_OFFSET, 2, 0x0101);  // 32-bit I/O addressing
  B->PublishPciIo_ = Desc.PublishPciIo;
  B->PublishDevicePath_ = Desc.PublishDevicePath;
  B->Command_ = Desc.Command;
  PciBridge &Ref = *B;
  Slots_[Device * (PCI_MAX_FUNC + 1) + Function] = &Ref;
  Functions_[{Device, Function}] = std::move(B);
  Root_.Fabric().BusNumbersChanged();
  return Ref;
}

uint32_t PciBus::Number() const {
  return Upstream_ != nullptr ? Upstream_->SecondaryBusNumber() : Root_.RootBusNumber();
}

PciBridge::PciBridge(PciBus &Parent, uint32_t Device, uint32_t Function)
    : PciFunction(Parent, Device, Function), Secondary_(Parent.Root(), this) {}

bool PciBridge::ForwardsMemory(uint64_t Address) const {
  if (!MemorySpaceEnabled()) return false;
  uint64_t Base = (uint64_t)(Peek(PCI_BRIDGE_MEMORY_BASE_OFFSET, 2) & 0xFFF0) << 16;
  uint64_t Limit = ((uint64_t)(Peek(PCI_BRIDGE_MEMORY_LIMIT_OFFSET, 2) & 0xFFF0) << 16) | 0xFFFFF;
  if (Base <= Limit && Address >= Base && Address <= Limit) return true;
  uint64_t PBase = ((uint64_t)(Peek(PCI_BRIDGE_PREFETCHABLE_MEMORY_BASE_OFFSET, 2) & 0xFFF0) << 16) |
                   ((uint64_t)Peek(PCI_BRIDGE_PREFETCHABLE_BASE_UPPER32_OFFSET, 4) << 32);
  uint64_t PLimit = ((uint64_t)(Peek(PCI_BRIDGE_PREFETCHABLE_MEMORY_LIMIT_OFFSET, 2) & 0xFFF0) << 16) | 0xFFFFF |
                    ((uint64_t)Peek(PCI_BRIDGE_PREFETCHABLE_LIMIT_UPPER32_OFFSET, 4) << 32);
  return PBase <= PLimit && Address >= PBase && Address <= PLimit;
}

// ---- Root bridges --------------------------------------------------------------

PciRootBridge::PciRootBridge(PciFabric &Fabric, uint32_t Index, const PciRootBridgeSpec &Desc)
    : Fabric_(Fabric), Index_(Index), Spec_(Desc), Bus_(*this, nullptr) {
  if (Spec_.RootBus > PCI_MAX_BUS) throw std::invalid_argument("PCI root bridge: root bus above 255");
  std::vector<AcpiDescriptor> Descriptors = Spec_.Descriptors;
  if (Descriptors.empty() && !Spec_.EndTagOnly) {
    // Windows of its own: no two root bridges without descriptors share an address.
    Descriptors = {AcpiDescriptor::Bus(Spec_.RootBus, 0xFF)};
    if (Index < kDefaultIoWindows)
      Descriptors.push_back(AcpiDescriptor::Io(kDefaultIoBase + Index * kDefaultIoSize,
                                               kDefaultIoBase + (Index + 1) * kDefaultIoSize - 1));
    if (Index < kDefaultMemoryWindows)
      Descriptors.push_back(AcpiDescriptor::Memory(kDefaultMemoryBase + Index * kDefaultMemorySize,
                                                   kDefaultMemoryBase + (Index + 1) * kDefaultMemorySize - 1));
  }
  for (const AcpiDescriptor &D : Descriptors) {
    Resources_.insert(Resources_.end(), D.Bytes.begin(), D.Bytes.end());
    // The first memory and I/O windows serve BARs placed by the fabric.
    if (D.Bytes.size() == ACPI_QWORD_SIZE && D.Bytes[0] == ACPI_ADDRESS_SPACE_DESCRIPTOR) {
      uint64_t Min = 0, Max = 0, Tra = 0;
      for (int i = 7; i >= 0; --i) {
        Min = (Min << 8) | D.Bytes[14 + i];
        Max = (Max << 8) | D.Bytes[22 + i];
        Tra = (Tra << 8) | D.Bytes[30 + i];
      }
      if (D.Bytes[3] == ACPI_ADDRESS_SPACE_TYPE_MEM) {
        MemoryWindows_.push_back({Min + Tra, Max + Tra});
        MemoryTranslations_.push_back(Tra);
        if (MemoryEnd_ == 0) {
          NextMemory_ = Min;
          MemoryEnd_ = Max + 1;
        }
      } else if (D.Bytes[3] == ACPI_ADDRESS_SPACE_TYPE_IO) {
        IoWindows_.push_back({Min + Tra, Max + Tra});
        if (IoEnd_ == 0) {
          NextIo_ = Min;
          IoEnd_ = Max + 1;
        }
      }
    }
  }
  Resources_.push_back(ACPI_END_TAG_DESCRIPTOR);
  Resources_.push_back(0);  // checksum
}

std::optional<uint64_t> PciRootBridge::MemoryBusAddress(uint64_t HostAddress) const {
  for (size_t i = 0; i < MemoryWindows_.size(); ++i) {
    const Range &W = MemoryWindows_[i];
    if (HostAddress >= W.first && HostAddress <= W.second) return HostAddress - MemoryTranslations_[i];
  }
  return std::nullopt;
}

std::optional<uint64_t> PciRootBridge::MemoryHostAddress(uint64_t BusAddress) const {
  for (size_t i = 0; i < MemoryWindows_.size(); ++i) {
    const uint64_t Tra = MemoryTranslations_[i];
    if (BusAddress >= MemoryWindows_[i].first - Tra && BusAddress <= MemoryWindows_[i].second - Tra)
      return BusAddress + Tra;
  }
  return std::nullopt;
}

namespace {

// What is left of a window from Next to End (one past its last address), as a refusal says it.
std::string FreeRoom(uint64_t Next, uint64_t End) {
  if (End == 0) return " (it has none)";
  if (Next >= End) return " (it is full)";
  char Text[64];
  std::snprintf(Text, sizeof Text, " (free: 0x%llX to 0x%llX)", (unsigned long long)Next, (unsigned long long)(End - 1));
  return Text;
}

}  // namespace

uint64_t PciRootBridge::AllocateMemory(uint64_t Size) {
  uint64_t Base = AlignUp(NextMemory_, std::max<uint64_t>(Size, 16));
  if (MemoryEnd_ == 0 || Base + Size > MemoryEnd_ || Base + Size < Base) {
    throw std::invalid_argument("does not fit the memory window of PCI root bridge " + std::to_string(Index_) +
                                FreeRoom(NextMemory_, MemoryEnd_));
  }
  NextMemory_ = Base + Size;
  return Base;
}

uint64_t PciRootBridge::AllocateIo(uint64_t Size) {
  uint64_t Base = AlignUp(NextIo_, std::max<uint64_t>(Size, 4));
  if (IoEnd_ == 0 || Base + Size > IoEnd_ || Base + Size < Base) {
    throw std::invalid_argument("does not fit the I/O window of PCI root bridge " + std::to_string(Index_) +
                                FreeRoom(NextIo_, IoEnd_));
  }
  NextIo_ = Base + Size;
  return Base;
}

std::vector<uint8_t> PciRootBridge::DevicePathBytes() const {
  if (const auto &X = Spec_.ExpandedAcpi) {
    // Header, HID, UID, CID, then HIDSTR, UIDSTR and CIDSTR, each with its terminator.
    std::vector<uint8_t> Bytes(16, 0);
    for (const std::string *Text : {&X->HidStr, &X->UidStr, &X->CidStr}) {
      Bytes.insert(Bytes.end(), Text->begin(), Text->end());
      Bytes.push_back(0);
    }
    Bytes[0] = ACPI_DEVICE_PATH;
    Bytes[1] = ACPI_EXTENDED_DP;
    PutLe(Bytes, 2, Bytes.size(), 2);
    PutLe(Bytes, 4, X->Hid, 4);
    PutLe(Bytes, 8, Spec_.Uid, 4);
    PutLe(Bytes, 12, X->Cid, 4);
    const uint8_t End[4] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
    Bytes.insert(Bytes.end(), End, End + 4);
    return Bytes;
  }
  std::vector<uint8_t> Bytes(sizeof(ACPI_HID_DEVICE_PATH) + sizeof(EFI_DEVICE_PATH_PROTOCOL), 0);
  Bytes[0] = ACPI_DEVICE_PATH;
  Bytes[1] = ACPI_DP;
  Bytes[2] = sizeof(ACPI_HID_DEVICE_PATH);
  PutLe(Bytes, 4, EisaPnpId(Spec_.PciExpress ? 0x0A08 : 0x0A03), 4);
  PutLe(Bytes, 8, Spec_.Uid, 4);
  Bytes[12] = END_DEVICE_PATH_TYPE;
  Bytes[13] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  Bytes[14] = 4;
  return Bytes;
}

namespace {

// The bus below Bus that a type 1 cycle for bus number Number reaches: the first bridge
// (in position order) whose [secondary, subordinate] range holds it takes the cycle.
const PciBus *RouteBelow(const PciBus &Bus, uint32_t Number) {
  for (const auto &[Position, F] : Bus.Functions()) {
    if (!F->IsBridge()) continue;
    const PciBridge &B = static_cast<const PciBridge &>(*F);
    uint32_t Secondary = B.SecondaryBusNumber();
    uint32_t Subordinate = B.SubordinateBusNumber();
    if (Secondary == 0 || Secondary <= Bus.Number() || Number < Secondary || Number > Subordinate) continue;
    if (Number == Secondary) return &B.SecondaryBus();
    return RouteBelow(B.SecondaryBus(), Number);
  }
  return nullptr;
}

}  // namespace

void PciRootBridge::RebuildRoutes() const {
  for (uint32_t Number = 0; Number <= PCI_MAX_BUS; ++Number)
    Routes_[Number] = Number == Spec_.RootBus ? &Bus_ : RouteBelow(Bus_, Number);
  RoutesAt_ = Fabric_.BusNumbering();
}

const PciBus *PciRootBridge::RoutedBus(uint32_t Bus) const {
  if (Bus > PCI_MAX_BUS) return nullptr;
  if (RoutesAt_ != Fabric_.BusNumbering()) RebuildRoutes();
  return Routes_[Bus];
}

// ---- The fabric ----------------------------------------------------------------

PciRootBridge &PciFabric::AddRootBridge(const PciRootBridgeSpec &Desc) {
  auto Bridge = std::make_unique<PciRootBridge>(*this, (uint32_t)RootBridges_.size(), Desc);
  // One address belongs to one root bridge: the host routes it to that bridge alone.
  auto Refuse = [&](const char *Kind, const PciRootBridge &Other, PciRootBridge::Range A, PciRootBridge::Range B) {
    char Text[200];
    std::snprintf(Text, sizeof Text,
                  "PCI root bridges %u and %u: %s windows [0x%llx, 0x%llx] and [0x%llx, 0x%llx] overlap", Other.Index(),
                  Bridge->Index(), Kind, (unsigned long long)B.first, (unsigned long long)B.second,
                  (unsigned long long)A.first, (unsigned long long)A.second);
    throw std::invalid_argument(Text);
  };
  auto Overlap = [](PciRootBridge::Range A, PciRootBridge::Range B) { return A.first <= B.second && B.first <= A.second; };
  for (const auto &Other : RootBridges_) {
    for (const auto &A : Bridge->MemoryWindows())
      for (const auto &B : Other->MemoryWindows())
        if (Overlap(A, B)) Refuse("memory", *Other, A, B);
    for (const auto &A : Bridge->IoWindows())
      for (const auto &B : Other->IoWindows())
        if (Overlap(A, B)) Refuse("I/O", *Other, A, B);
  }
  RootBridges_.push_back(std::move(Bridge));
  return *RootBridges_.back();
}

PciFunction *PciFabric::Find(const PciLocation &L) const {
  for (const auto &R : RootBridges_) {
    if (R->Segment() != L.Segment) continue;
    if (PciFunction *F = R->Route(L.Bus, L.Device, L.Function)) return F;
  }
  return nullptr;
}

namespace {

template <typename Visit>
void ForEachFunction(const PciBus &Bus, Visit &&V) {
  for (const auto &[Position, F] : Bus.Functions()) {
    V(*F);
    if (F->IsBridge()) ForEachFunction(static_cast<const PciBridge &>(*F).SecondaryBus(), V);
  }
}

struct Window {
  uint64_t Low = ~0ull;
  uint64_t High = 0;  // one past the end
  void Add(uint64_t Base, uint64_t Size) {
    Low = std::min(Low, Base);
    High = std::max(High, Base + Size);
  }
  bool Empty() const { return High == 0; }
};

}  // namespace

void PciFabric::AssignResources() {
  if (Completed_) return;
  Completed_ = true;
  for (auto &Root : RootBridges_) {
    // BAR addresses and multi-function bits.
    ForEachFunction(Root->RootBus(), [&](const PciFunction &Const) {
      PciFunction &F = const_cast<PciFunction &>(Const);
      for (uint32_t Slot = 0; Slot < F.BarSpecs_.size(); ++Slot) {
        const PciBarSpec &Desc = F.BarSpecs_[Slot];
        if (Desc.Kind == PciBarKind::None) continue;
        uint32_t Offset = PCI_BASE_ADDRESS_0_OFFSET + 4 * Slot;
        uint64_t Address = 0;
        if (Desc.Address) {
          Address = *Desc.Address;
        } else {
          try {
            Address = Desc.Kind == PciBarKind::Io ? Root->AllocateIo(Desc.Size) : Root->AllocateMemory(Desc.Size);
          } catch (const std::invalid_argument &E) {
            const PciLocation L = F.Location();
            char Bar[64], Where[32];
            std::snprintf(Bar, sizeof Bar, "BAR %u (0x%llx bytes) ", Slot, static_cast<unsigned long long>(Desc.Size));
            std::snprintf(Where, sizeof Where, "of %02x:%02x.%x ", L.Bus, L.Device, L.Function);
            throw PciBarRefusal(Bar + std::string(Where) + E.what(), L, Bar + std::string(E.what()));
          }
        }
        uint32_t Low = F.Peek(Offset, 4);
        uint32_t Encoding = Desc.Kind == PciBarKind::Io ? PCI_BAR_IO_ENCODING_MASK : PCI_BAR_MEM_ENCODING_MASK;
        F.Poke(Offset, 4, (Low & Encoding) | ((uint32_t)Address & ~Encoding));
        if (Desc.Kind == PciBarKind::Memory64) F.Poke(Offset + 4, 4, (uint32_t)(Address >> 32));
      }
      if (F.Function_ == 0) {
        bool Multi = false;
        for (uint32_t Fn = 1; Fn <= PCI_MAX_FUNC; ++Fn) Multi = Multi || F.Parent_.At(F.Device_, Fn) != nullptr;
        if (F.MultiFunction_) Multi = *F.MultiFunction_;
        uint32_t Header = F.Peek(PCI_HEADER_TYPE_OFFSET, 1);
        F.Poke(PCI_HEADER_TYPE_OFFSET, 1, Multi ? (Header | HEADER_TYPE_MULTI_FUNCTION) : (Header & HEADER_LAYOUT_CODE));
      }
    });
    // Bridge windows that cover everything behind each bridge; decoding and mastering on.
    ForEachFunction(Root->RootBus(), [&](const PciFunction &Const) {
      if (!Const.IsBridge()) return;
      PciBridge &B = static_cast<PciBridge &>(const_cast<PciFunction &>(Const));
      Window Memory, Prefetch, Io;
      ForEachFunction(B.SecondaryBus(), [&](const PciFunction &Child) {
        for (uint32_t Slot = 0; Slot < Child.BarSpecs_.size(); ++Slot) {
          auto State = Child.Bar(Slot);
          if (!State) continue;
          if (State->Kind == PciBarKind::Io) Io.Add(State->Base, State->Size);
          else if (State->Base + State->Size > 0x100000000ull) Prefetch.Add(State->Base, State->Size);
          else Memory.Add(State->Base, State->Size);
        }
      });
      if (Memory.Empty()) {
        B.Poke(PCI_BRIDGE_MEMORY_BASE_OFFSET, 4, 0x0000FFF0);  // base above limit: closed
      } else {
        B.Poke(PCI_BRIDGE_MEMORY_BASE_OFFSET, 2, (uint32_t)(Memory.Low >> 16) & 0xFFF0);
        B.Poke(PCI_BRIDGE_MEMORY_LIMIT_OFFSET, 2, (uint32_t)((Memory.High - 1) >> 16) & 0xFFF0);
      }
      if (Prefetch.Empty()) {
        B.Poke(PCI_BRIDGE_PREFETCHABLE_MEMORY_BASE_OFFSET, 4, 0x0001FFF1);
      } else {
        B.Poke(PCI_BRIDGE_PREFETCHABLE_MEMORY_BASE_OFFSET, 2, ((uint32_t)(Prefetch.Low >> 16) & 0xFFF0) | 1);
        B.Poke(PCI_BRIDGE_PREFETCHABLE_MEMORY_LIMIT_OFFSET, 2, ((uint32_t)((Prefetch.High - 1) >> 16) & 0xFFF0) | 1);
        B.Poke(PCI_BRIDGE_PREFETCHABLE_BASE_UPPER32_OFFSET, 4, (uint32_t)(Prefetch.Low >> 32));
        B.Poke(PCI_BRIDGE_PREFETCHABLE_LIMIT_UPPER32_OFFSET, 4, (uint32_t)((Prefetch.High - 1) >> 32));
      }
      if (!Io.Empty()) {
        B.Poke(PCI_BRIDGE_IO_BASE_OFFSET, 1, ((uint32_t)(Io.Low >> 8) & 0xF0) | 1);
        B.Poke(PCI_BRIDGE_IO_LIMIT_OFFSET, 1, ((uint32_t)((Io.High - 1) >> 8) & 0xF0) | 1);
        B.Poke(PCI_BRIDGE_IO_BASE_UPPER16_OFFSET, 2, (uint32_t)(Io.Low >> 16));
        B.Poke(PCI_BRIDGE_IO_LIMIT_UPPER16_OFFSET, 2, (uint32_t)((Io.High - 1) >> 16));
      }
      B.Poke(PCI_COMMAND_OFFSET, 2,
             B.Command_ ? *B.Command_
                        : EFI_PCI_COMMAND_IO_SPACE | EFI_PCI_COMMAND_MEMORY_SPACE | EFI_PCI_COMMAND_BUS_MASTER);
    });
  }
}

MmioDevice *PciFabric::DecodeMemory(uint64_t HostAddress, uint64_t *Offset) const {
  for (auto &Root : RootBridges_) {
    // The host sends it to the bridge whose window holds it (or to none), which puts the
    // bus address on its buses: that is what BARs and bridge windows decode.
    const std::optional<uint64_t> BusAddress = Root->MemoryBusAddress(HostAddress);
    if (!BusAddress) continue;
    const uint64_t Address = *BusAddress;
    MmioDevice *Target = nullptr;
    ForEachFunction(Root->RootBus(), [&](const PciFunction &F) {
      if (Target != nullptr || F.Mmio_.empty() || !F.MemorySpaceEnabled()) return;
      for (const auto &[Slot, Handler] : F.Mmio_) {
        auto State = F.Bar(Slot);
        if (!State || Address < State->Base || Address - State->Base >= State->Size) continue;
        bool Forwarded = true;
        for (const PciBridge *B = F.ParentBus().Upstream(); B != nullptr && Forwarded; B = B->ParentBus().Upstream()) {
          Forwarded = B->ForwardsMemory(Address);
        }
        if (!Forwarded) continue;
        *Offset = Address - State->Base;
        Target = Handler.get();
        return;
      }
    });
    if (Target != nullptr) return Target;
  }
  return nullptr;
}

bool PciFabric::MmioRead32(uint64_t Address, uint32_t *Value) {
  uint64_t Offset = 0;
  MmioDevice *Target = DecodeMemory(Address, &Offset);
  if (Target == nullptr) return false;
  *Value = Target->Read32(Offset);
  return true;
}

bool PciFabric::MmioWrite32(uint64_t Address, uint32_t Value) {
  uint64_t Offset = 0;
  MmioDevice *Target = DecodeMemory(Address, &Offset);
  if (Target == nullptr) return false;
  Target->Write32(Offset, Value);
  return true;
}

// ---- Configuration accesses, faults and the log --------------------------------

void PciFabric::FailNthAccess(uint64_t Nth, EFI_STATUS Status) {
  PciAccessFault Fault;
  Fault.Nth = Nth;
  Fault.Status = Status;
  Faults_.push_back(Fault);
}

void PciFabric::FailFunction(const PciLocation &Location, EFI_STATUS Status) {
  PciAccessFault Fault;
  Fault.Location = Location;
  Fault.Status = Status;
  Faults_.push_back(Fault);
}

EFI_STATUS PciFabric::OneAccess(PciRootBridge &Root, bool ViaPciIo, bool Write, uint32_t Bus, uint32_t Device,
                                uint32_t FunctionNumber, uint32_t Offset, uint32_t Bytes, uint64_t Address,
                                uint8_t *Item) {
  PciAccessRecord R;
  R.Sequence = ++Sequence_;
  R.Location = PciLocation{Root.Segment(), Bus, Device, FunctionNumber};
  PciFunction *F = Root.Route(Bus, Device, FunctionNumber);
  if (Write) {
    for (uint32_t i = 0; i < Bytes; ++i) R.Value |= (uint32_t)Item[i] << (8 * i);
    if (F != nullptr && KeepLog_) R.Before = F->ConfigRead(Offset, Bytes);
  }

  for (PciAccessFault &Fault : Faults_) {
    if (Fault.Location && *Fault.Location != R.Location) continue;
    if (Fault.Offset && *Fault.Offset != Offset) continue;
    if (Fault.Access == PciAccessFault::Kind::Read && Write) continue;
    if (Fault.Access == PciAccessFault::Kind::Write && !Write) continue;
    ++Fault.Seen;
    if (Fault.Nth == 0 || Fault.Seen == Fault.Nth) {
      R.Status = Fault.Status;
      break;
    }
  }

  if (!EFI_ERROR(R.Status)) {
    if (Write) {
      if (F != nullptr) F->ConfigWrite(Offset, Bytes, R.Value);
    } else {
      R.Value = F != nullptr ? F->ConfigRead(Offset, Bytes) : (Bytes >= 4 ? 0xFFFFFFFFu : (1u << (8 * Bytes)) - 1);
      for (uint32_t i = 0; i < Bytes; ++i) Item[i] = (uint8_t)(R.Value >> (8 * i));
    }
  }
  if (KeepLog_) {
    R.RootBridge = Root.Index();
    R.ViaPciIo = ViaPciIo;
    R.Write = Write;
    R.Offset = Offset;
    R.Bytes = Bytes;
    R.Address = Address;
    R.Present = F != nullptr;
    Log_.push_back(R);
  }
  return R.Status;
}

EFI_STATUS PciFabric::ConfigAccess(PciRootBridge &Root, bool Write, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width,
                                   uint64_t Address, UINTN Count, void *Buffer) {
  if (Buffer == nullptr || Width > EfiPciWidthUint64) return EFI_INVALID_PARAMETER;
  const uint32_t Bytes = 1u << Width;
  const uint32_t Register = (uint32_t)(Address & 0xFF);
  const uint32_t FunctionNumber = (uint32_t)((Address >> 8) & 0xFF);
  const uint32_t Device = (uint32_t)((Address >> 16) & 0xFF);
  const uint32_t Bus = (uint32_t)((Address >> 24) & 0xFF);
  const uint32_t Extended = (uint32_t)(Address >> 32);
  const uint32_t Offset = Extended != 0 ? Extended : Register;
  if (FunctionNumber > PCI_MAX_FUNC || Device > PCI_MAX_DEVICE) return EFI_INVALID_PARAMETER;
  if (Offset % Bytes != 0 || (uint64_t)Offset + (uint64_t)Bytes * Count > PCI_EXP_CONFIG_SPACE_SIZE) {
    return EFI_INVALID_PARAMETER;
  }
  uint8_t *Item = static_cast<uint8_t *>(Buffer);
  for (UINTN i = 0; i < Count; ++i) {
    for (uint32_t Part = 0; Part < Bytes; Part += 4) {
      uint32_t PartBytes = std::min<uint32_t>(Bytes, 4);
      uint32_t At = Offset + (uint32_t)i * Bytes + Part;
      EFI_STATUS Status = OneAccess(Root, false, Write, Bus, Device, FunctionNumber, At, PartBytes, Address, Item);
      if (EFI_ERROR(Status)) return Status;
      Item += PartBytes;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS PciFabric::FunctionConfigAccess(PciFunction &F, bool Write, uint32_t Width, uint32_t Offset, UINTN Count,
                                           void *Buffer) {
  if (Buffer == nullptr || Width > EfiPciWidthUint64) return EFI_INVALID_PARAMETER;
  const uint32_t Bytes = 1u << Width;
  if (Offset % Bytes != 0 || (uint64_t)Offset + (uint64_t)Bytes * Count > PCI_EXP_CONFIG_SPACE_SIZE) {
    return EFI_UNSUPPORTED;
  }
  PciLocation L = F.Location();
  uint8_t *Item = static_cast<uint8_t *>(Buffer);
  for (UINTN i = 0; i < Count; ++i) {
    for (uint32_t Part = 0; Part < Bytes; Part += 4) {
      uint32_t PartBytes = std::min<uint32_t>(Bytes, 4);
      uint32_t At = Offset + (uint32_t)i * Bytes + Part;
      EFI_STATUS Status = OneAccess(F.ParentBus().Root(), true, Write, L.Bus, L.Device, L.Function, At, PartBytes,
                                    EfiPciAddress(L.Bus, L.Device, L.Function, At), Item);
      if (EFI_ERROR(Status)) return Status;
      Item += PartBytes;
    }
  }
  return EFI_SUCCESS;
}

const std::vector<PciAccessRecord> &PciFabric::Log() const {
  if (!KeepLog_) throw std::logic_error("PCI access log read while it is not kept (PciFabric::KeepLog)");
  return Log_;
}

std::vector<PciAccessRecord> PciFabric::Writes() const {
  std::vector<PciAccessRecord> Out;
  for (const PciAccessRecord &R : Log()) {
    if (R.Write) Out.push_back(R);
  }
  return Out;
}

std::map<PciLocation, uint64_t> PciFabric::AbsentReadCounts() const {
  std::map<PciLocation, uint64_t> Counts;
  for (const PciAccessRecord &R : Log()) {
    if (!R.Write && !R.Present && !R.ViaPciIo) ++Counts[R.Location];
  }
  return Counts;
}

std::vector<std::string> PciFabric::UnexpectedWrites() const {
  std::vector<std::string> Problems;
  std::map<std::pair<PciLocation, uint32_t>, uint32_t> Pending;  // BAR dword -> value before its probe
  auto Describe = [](const PciAccessRecord &R, const char *What) {
    char Text[160];
    std::snprintf(Text, sizeof Text, "#%llu %s %s+0x%03x/%u value 0x%08x (was 0x%08x): %s",
                  (unsigned long long)R.Sequence, R.Write ? "write" : "read", ToString(R.Location).c_str(), R.Offset,
                  R.Bytes, R.Value, R.Before, What);
    return std::string(Text);
  };
  for (const PciAccessRecord &R : Log()) {
    if (!R.Write) continue;
    if (!R.Present) {
      Problems.push_back(Describe(R, "write to an absent function"));
      continue;
    }
    PciFunction *F = Find(R.Location);
    uint32_t LastBar = F != nullptr && F->IsBridge() ? PCI_BASE_ADDRESS_1_OFFSET : PCI_BASE_ADDRESS_5_OFFSET;
    if (R.Offset >= PCI_BASE_ADDRESS_0_OFFSET && R.Offset <= LastBar) {
      auto Key = std::make_pair(R.Location, R.Offset);
      auto It = Pending.find(Key);
      if (R.Bytes != 4) {
        Problems.push_back(Describe(R, "partial BAR write"));
      } else if (R.Value == PCI_BAR_SIZE_PROBE) {
        if (It == Pending.end()) Pending[Key] = R.Before;
      } else if (It != Pending.end() && It->second == R.Value) {
        Pending.erase(It);
      } else if (It == Pending.end() && R.Value == R.Before) {
        // Rewriting the value the register holds (half of a 64-bit restore whose probe failed).
      } else {
        Problems.push_back(Describe(R, "BAR write that is neither the probe nor its restore"));
      }
      continue;
    }
    bool Allowed = true;
    for (uint32_t i = 0; i < R.Bytes && Allowed; ++i) {
      uint32_t At = R.Offset + i;
      uint8_t Written = (uint8_t)(R.Value >> (8 * i));
      uint8_t Before = (uint8_t)(R.Before >> (8 * i));
      if (At == PCI_COMMAND_OFFSET) {
        Allowed = ((Written ^ Before) & ~(EFI_PCI_COMMAND_MEMORY_SPACE | EFI_PCI_COMMAND_BUS_MASTER)) == 0;
      } else if (At == PCI_COMMAND_OFFSET + 1) {
        Allowed = Written == Before;
      } else if (At == PCI_STATUS_OFFSET || At == PCI_STATUS_OFFSET + 1) {
        uint8_t Clears = (uint8_t)(EFI_PCI_STATUS_WRITE_ONE_TO_CLEAR >> (8 * (At - PCI_STATUS_OFFSET)));
        Allowed = (Written & Clears & Before) == 0;  // clears no status bit that is set
      } else {
        Allowed = false;
      }
    }
    if (!Allowed) Problems.push_back(Describe(R, "write outside the Command bits, the BAR probe and its restore"));
  }
  for (const auto &[Key, Value] : Pending) {
    char Text[120];
    std::snprintf(Text, sizeof Text, "%s+0x%03x: BAR probe never restored to 0x%08x", ToString(Key.first).c_str(),
                  Key.second, Value);
    Problems.push_back(Text);
  }
  return Problems;
}

}  // namespace host
