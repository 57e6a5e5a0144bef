// The emulated PCI fabric: segments, host (root) bridges that publish
// EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL with their ACPI QWORD descriptors, PCI-to-PCI bridges
// that route configuration cycles by their bus number registers, functions with 4 KB
// configuration spaces and BARs that size by the all-ones probe, the handles a PCI bus
// driver publishes (EFI_PCI_IO_PROTOCOL and device paths), memory-mapped BAR windows
// that device models serve, injected faults and an access log.
//
// Building: PciFabric::AddRootBridge, then PciBus::AddFunction / PciBus::AddBridge on
// a root bridge's bus or a bridge's secondary bus; PciFunction::AttachMmio plugs a
// device model into a memory BAR; PciFabric::Publish installs the protocols through the
// firmware's boot services. See docs/pci-emulation.md.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/host/MmioBus.h"
#include "uefi/Pci.h"
#include "uefi/Uefi.h"

namespace host {

class Firmware;

class PciFabric;
class PciRootBridge;
class PciBus;
class PciFunction;

// A function's location as configuration cycles and GetLocation name it.
struct PciLocation {
  uint32_t Segment = 0;
  uint32_t Bus = 0;
  uint32_t Device = 0;
  uint32_t Function = 0;
  auto operator<=>(const PciLocation &) const = default;
};
std::string ToString(const PciLocation &Location);  // "S00:B01:D1f:F7"

// A BAR that AssignResources cannot place: the function's location, and what is wrong
// without it ("BAR 0 (0x800 bytes) does not fit ...") for a caller that names the function
// its own way.
struct PciBarRefusal : std::invalid_argument {
  PciBarRefusal(const std::string &What, const PciLocation &Where, std::string Why)
      : std::invalid_argument(What), Location(Where), Reason(std::move(Why)) {}
  PciLocation Location;
  std::string Reason;
};

// ---- ACPI resource descriptors of a root bridge --------------------------------
inline constexpr size_t ACPI_QWORD_SIZE = 46;  // a QWORD address space descriptor, tag and length included

struct AcpiDescriptor {
  // A QWORD address space descriptor (tag 0x8A, length 43) of ResourceType 0 memory,
  // 1 I/O, 2 bus number range (or any other type byte).
  static AcpiDescriptor Qword(uint8_t ResourceType, uint64_t Minimum, uint64_t Maximum,
                              uint64_t TranslationOffset = 0, uint8_t SpecificFlags = 0);
  static AcpiDescriptor Bus(uint64_t Minimum, uint64_t Maximum, uint64_t TranslationOffset = 0);
  static AcpiDescriptor Io(uint64_t Minimum, uint64_t Maximum, uint64_t TranslationOffset = 0);
  static AcpiDescriptor Memory(uint64_t Minimum, uint64_t Maximum, uint64_t TranslationOffset = 0,
                               bool Prefetchable = false);
  // Any other descriptor, as raw bytes (a DWORD address space descriptor, a small item,
  // a 0x8A tag with another length...).
  static AcpiDescriptor Raw(std::vector<uint8_t> Bytes);
  std::vector<uint8_t> Bytes;
};

// ---- Base address registers ----------------------------------------------------
enum class PciBarKind { None, Io, Memory32, Memory64 };

struct PciBarSpec {
  PciBarKind Kind = PciBarKind::None;
  uint64_t Size = 0;                 // a power of two: >= 4 for I/O, >= 16 for memory
  std::optional<uint64_t> Address;   // assigned from the root bridge's windows when absent
  bool Prefetchable = false;
  bool Io16 = false;                 // an I/O BAR that decodes 16 address bits only
};

// ---- Functions -----------------------------------------------------------------
struct PciFunctionSpec {
  uint16_t VendorId = 0x8086;
  uint16_t DeviceId = 0x0001;
  uint32_t ClassCode = 0xFF0000;     // base class << 16 | sub-class << 8 | programming interface
  uint8_t RevisionId = 0;
  uint16_t SubsystemVendorId = 0;
  uint16_t SubsystemId = 0;
  // Memory and I/O decoding for the BARs present, bus mastering off, as the boot
  // firmware leaves a device it has assigned, unless given.
  std::optional<uint16_t> Command;
  uint16_t Status = 0;
  uint8_t InterruptPin = 1;
  std::vector<PciBarSpec> Bars;      // BAR 0, 1, ...; a 64-bit BAR takes two slots
  uint32_t ConfigSize = PCI_EXP_CONFIG_SPACE_SIZE;  // 256 for a conventional PCI function
  // Raw bytes placed into configuration space after the header is built (read-only
  // unless Writable), e.g. capabilities or extended capabilities at 0x100.
  std::map<uint32_t, std::vector<uint8_t>> ConfigBytes;
  std::optional<bool> MultiFunction; // header type bit 7 of function 0; derived when absent
  bool PublishPciIo = true;          // the bus driver gives the function a handle
  bool PublishDevicePath = true;     // ... with a device path on it
};

struct PciBridgeSpec {
  uint8_t SecondaryBus = 1;
  uint8_t SubordinateBus = 1;
  std::optional<uint8_t> PrimaryBus; // the parent bus when absent
  uint16_t VendorId = 0x8086;
  uint16_t DeviceId = 0x244E;
  uint32_t ClassCode = 0x060400;     // PCI-to-PCI bridge
  std::vector<PciBarSpec> Bars;      // at most BAR 0 and 1
  // The Command register as the boot firmware leaves it; absent: I/O, memory and bus
  // mastering on (with bus mastering off, nothing behind the bridge reaches memory).
  std::optional<uint16_t> Command;
  bool PublishPciIo = true;
  bool PublishDevicePath = true;
};

// A device model behind a memory BAR is an MmioDevice of the firmware's MMIO bus
// (Read32/Write32 at offsets relative to the BAR's current base).

// One PCI function (a device function or a bridge) with its configuration space.
class PciFunction {
 public:
  PciFunction(PciBus &Parent, uint32_t Device, uint32_t Function);
  virtual ~PciFunction() = default;
  PciFunction(const PciFunction &) = delete;
  PciFunction &operator=(const PciFunction &) = delete;

  // Configuration space as the bus sees it: reads of absent space give all ones,
  // writes keep read-only bits and clear write-one-to-clear bits written with 1.
  uint32_t ConfigRead(uint32_t Offset, uint32_t Bytes) const;
  void ConfigWrite(uint32_t Offset, uint32_t Bytes, uint32_t Value);
  // Direct access for tests and device models, bypassing write masks and the log.
  uint32_t Peek(uint32_t Offset, uint32_t Bytes) const;
  void Poke(uint32_t Offset, uint32_t Bytes, uint32_t Value);
  // Which bits of a byte software may write, and which a written 1 clears.
  void SetWriteMask(uint32_t Offset, uint32_t Bytes, uint32_t Mask);
  void SetWriteOneToClear(uint32_t Offset, uint32_t Bytes, uint32_t Mask);

  uint16_t Command() const { return (uint16_t)Peek(PCI_COMMAND_OFFSET, 2); }
  bool MemorySpaceEnabled() const { return (Command() & EFI_PCI_COMMAND_MEMORY_SPACE) != 0; }
  bool BusMasterEnabled() const { return (Command() & EFI_PCI_COMMAND_BUS_MASTER) != 0; }
  // The function's interrupt: a device model drives its level, which Status.InterruptStatus
  // shows; the pin (Interrupt Pin register) is asserted while the Command register's
  // Interrupt Disable is clear.
  void SetInterruptLevel(bool Level);
  bool InterruptAsserted() const;

  // The BAR that starts at slot Index (0-5), as the register holds it now.
  struct BarState {
    PciBarKind Kind = PciBarKind::None;
    uint32_t Offset = 0;
    uint64_t Size = 0;
    uint64_t Base = 0;  // the current address bits of the register
  };
  std::optional<BarState> Bar(uint32_t Index) const;
  // Serves the memory window of BAR Index with Device: the fabric hands it every MMIO
  // access inside the BAR's current window while memory decoding is on along the path.
  // The first form keeps the model alive; the second leaves its lifetime to the caller.
  void AttachMmio(uint32_t Index, std::shared_ptr<MmioDevice> Device);
  void AttachMmio(uint32_t Index, MmioDevice &Device);

  // Where the function sits now (the bus number follows the bridges' registers).
  PciLocation Location() const;
  uint32_t DeviceNumber() const { return Device_; }
  uint32_t FunctionNumber() const { return Function_; }
  PciBus &ParentBus() const { return Parent_; }
  virtual bool IsBridge() const { return false; }

  // The device path a PCI bus driver gives the function: PciRoot(uid), one Pci node per
  // bridge on the way, then Pci(device, function), then the end node.
  std::vector<uint8_t> DevicePathBytes() const;

 protected:
  friend class PciBus;
  friend class PciFabric;
  void BuildBars(const std::vector<PciBarSpec> &Bars, uint32_t MaxSlots);
  void NoteBusNumberWrite(uint32_t Offset, uint32_t Bytes);
  PciBus &Parent_;
  uint32_t Device_;
  uint32_t Function_;
  uint32_t ConfigSize_ = PCI_EXP_CONFIG_SPACE_SIZE;
  std::array<uint8_t, PCI_EXP_CONFIG_SPACE_SIZE> Data_{};
  std::array<uint8_t, PCI_EXP_CONFIG_SPACE_SIZE> WriteMask_{};
  std::array<uint8_t, PCI_EXP_CONFIG_SPACE_SIZE> WriteOneToClear_{};
  std::vector<PciBarSpec> BarSpecs_;
  std::map<uint32_t, std::shared_ptr<MmioDevice>> Mmio_;  // by BAR slot
  bool PublishPciIo_ = true;
  bool PublishDevicePath_ = true;
  std::optional<bool> MultiFunction_;
};

// One bus segment of the tree: the root bus of a root bridge or a bridge's secondary bus.
class PciBus {
 public:
  PciBus(PciRootBridge &Root, class PciBridge *Upstream) : Root_(Root), Upstream_(Upstream) {}
  PciBus(const PciBus &) = delete;
  PciBus &operator=(const PciBus &) = delete;

  // Adds a function at Device (0-31), Function (0-7); the position must be free.
  PciFunction &AddFunction(uint32_t Device, uint32_t Function, const PciFunctionSpec &Desc = {});
  // Adds a PCI-to-PCI bridge at Device, Function; its secondary bus is Bridge.SecondaryBus().
  class PciBridge &AddBridge(uint32_t Device, uint32_t Function, const PciBridgeSpec &Desc = {});

  PciFunction *At(uint32_t Device, uint32_t Function) const {
    return Device <= PCI_MAX_DEVICE && Function <= PCI_MAX_FUNC ? Slots_[Device * (PCI_MAX_FUNC + 1) + Function]
                                                                : nullptr;
  }
  const std::map<std::pair<uint32_t, uint32_t>, std::unique_ptr<PciFunction>> &Functions() const {
    return Functions_;
  }
  // The bus number this bus answers to now: the root bus number of the root bridge, or
  // the upstream bridge's secondary bus number register.
  uint32_t Number() const;
  PciRootBridge &Root() const { return Root_; }
  class PciBridge *Upstream() const { return Upstream_; }

 private:
  PciRootBridge &Root_;
  class PciBridge *Upstream_;
  std::map<std::pair<uint32_t, uint32_t>, std::unique_ptr<PciFunction>> Functions_;
  std::array<PciFunction *, (PCI_MAX_DEVICE + 1) * (PCI_MAX_FUNC + 1)> Slots_{};  // by device * 8 + function
};

// A PCI-to-PCI bridge: a type 1 header whose bus number registers route configuration
// cycles (type 1 cycles for buses in [secondary, subordinate], type 0 on the secondary).
class PciBridge : public PciFunction {
 public:
  PciBridge(PciBus &Parent, uint32_t Device, uint32_t Function);
  bool IsBridge() const override { return true; }
  PciBus &SecondaryBus() { return Secondary_; }
  const PciBus &SecondaryBus() const { return Secondary_; }
  uint32_t SecondaryBusNumber() const { return Peek(PCI_BRIDGE_SECONDARY_BUS_REGISTER_OFFSET, 1); }
  uint32_t SubordinateBusNumber() const { return Peek(PCI_BRIDGE_SUBORDINATE_BUS_REGISTER_OFFSET, 1); }
  // Whether the bridge forwards a memory access to Address downstream.
  bool ForwardsMemory(uint64_t Address) const;

 private:
  friend class PciBus;
  friend class PciFabric;
  PciBus Secondary_;
  std::optional<uint16_t> Command_;  // the boot firmware's Command value, when given
};

// ---- Root bridges --------------------------------------------------------------
// An expanded ACPI node (AcpiEx) for the root bridge's device path instead of the plain
// one: compressed EISA identifiers and the three texts (UID is the bridge's Uid).
struct ExpandedAcpiSpec {
  uint32_t Hid = 0;
  uint32_t Cid = 0;
  std::string HidStr, UidStr, CidStr;
};

struct PciRootBridgeSpec {
  uint32_t Segment = 0;
  uint32_t Uid = 0;                  // PciRoot(Uid) in device paths
  uint32_t RootBus = 0;              // the bus number of the bridge's own bus
  // The Configuration() list. Empty: a bus range [RootBus, 0xFF] and, for the root
  // bridge with index i (in the order they were added), windows of its own: memory
  // [0x80000000 + i * 256 MB, + 256 MB - 1] for i < 6 and I/O [0x1000 + i * 4 KB,
  // + 4 KB - 1] for i < 15, so that no two bridges' defaults overlap. Memory and I/O
  // windows of two root bridges that overlap are refused (std::invalid_argument).
  std::vector<AcpiDescriptor> Descriptors;
  bool EndTagOnly = false;           // an empty Descriptors list is the End Tag alone, not the defaults
  bool PciExpress = false;           // HID PNP0A08 rather than PNP0A03
  std::optional<ExpandedAcpiSpec> ExpandedAcpi;  // an AcpiEx node instead (PciExpress unused)
  std::optional<EFI_STATUS> ConfigurationStatus;  // a failing Configuration()
  bool Publish = true;               // install the protocol at all
};

class PciRootBridge {
 public:
  PciRootBridge(PciFabric &Fabric, uint32_t Index, const PciRootBridgeSpec &Desc);
  ~PciRootBridge();
  PciRootBridge(const PciRootBridge &) = delete;
  PciRootBridge &operator=(const PciRootBridge &) = delete;

  PciBus &RootBus() { return Bus_; }
  uint32_t Segment() const { return Spec_.Segment; }
  uint32_t Uid() const { return Spec_.Uid; }
  uint32_t RootBusNumber() const { return Spec_.RootBus; }
  uint32_t Index() const { return Index_; }
  PciFabric &Fabric() const { return Fabric_; }
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *Protocol();
  // A status that Configuration() returns instead of the descriptor list.
  std::optional<EFI_STATUS> ConfigurationStatus() const { return Spec_.ConfigurationStatus; }
  void SetConfigurationStatus(std::optional<EFI_STATUS> Status) { Spec_.ConfigurationStatus = Status; }
  // The encoded descriptor list that Configuration() hands out (End Tag included).
  const std::vector<uint8_t> &ResourceBytes() const { return Resources_; }
  std::vector<uint8_t> DevicePathBytes() const;  // its ACPI node (PciRoot(Uid)) and the end node
  // The function that a configuration cycle for Bus, Device, Function reaches, or NULL.
  PciFunction *Route(uint32_t Bus, uint32_t Device, uint32_t Function) const {
    const PciBus *Reached = RoutedBus(Bus);
    return Reached != nullptr ? Reached->At(Device, Function) : nullptr;
  }
  // The bus that configuration cycles for bus number Bus reach now, or NULL.
  const PciBus *RoutedBus(uint32_t Bus) const;

  // The memory and I/O windows of the descriptors, as host addresses (minimum and
  // maximum plus the translation offset), first to last, in [base, limit] pairs.
  using Range = std::pair<uint64_t, uint64_t>;
  const std::vector<Range> &MemoryWindows() const { return MemoryWindows_; }
  const std::vector<Range> &IoWindows() const { return IoWindows_; }
  // Whether the bridge forwards a memory access at Address to its buses: only inside
  // one of its memory windows.
  bool DecodesMemory(uint64_t Address) const { return MemoryBusAddress(Address).has_value(); }
  // The host sees a memory window at the bus addresses [minimum, maximum] plus the
  // translation offset: the bus address that a host access at HostAddress becomes, and
  // the host address at which the bus address BusAddress is reached; none outside every
  // memory window.
  std::optional<uint64_t> MemoryBusAddress(uint64_t HostAddress) const;
  std::optional<uint64_t> MemoryHostAddress(uint64_t BusAddress) const;

  // Address allocation for BARs without a fixed address: bump allocation inside the
  // first memory and I/O windows of the descriptors, in bus addresses (what a BAR holds).
  uint64_t AllocateMemory(uint64_t Size);
  uint64_t AllocateIo(uint64_t Size);

  // The installed protocol, first so that its This pointer leads back to the owner.
  struct Instance {
    EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL Protocol;
    PciRootBridge *Owner;
    std::vector<uint8_t> DevicePath;
  };

 private:
  friend class PciFabric;
  PciFabric &Fabric_;
  uint32_t Index_;
  PciRootBridgeSpec Spec_;
  PciBus Bus_;
  std::vector<uint8_t> Resources_;
  std::unique_ptr<Instance> Instance_;
  std::vector<Range> MemoryWindows_, IoWindows_;
  std::vector<uint64_t> MemoryTranslations_;  // the translation offset of each memory window
  uint64_t NextMemory_ = 0, MemoryEnd_ = 0, NextIo_ = 0, IoEnd_ = 0;
  // The bus each bus number reaches, worked out from the bridges' bus number registers
  // as they stood at the fabric's bus numbering RoutesAt_.
  void RebuildRoutes() const;
  mutable std::array<const PciBus *, PCI_MAX_BUS + 1> Routes_{};
  mutable uint64_t RoutesAt_ = ~0ull;
};

// ---- The access log and faults -------------------------------------------------
struct PciAccessRecord {
  uint64_t Sequence = 0;
  uint32_t RootBridge = 0;           // index of the root bridge that took the access
  bool ViaPciIo = false;             // through a function's EFI_PCI_IO_PROTOCOL
  bool Write = false;
  PciLocation Location;
  uint32_t Offset = 0;
  uint32_t Bytes = 0;
  uint64_t Address = 0;              // the raw EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_PCI_ADDRESS
  bool Present = false;              // a function decoded the cycle
  uint32_t Value = 0;                // read: the value returned; write: the value written
  uint32_t Before = 0;               // write: the register's value before the write
  EFI_STATUS Status = EFI_SUCCESS;
};

// A configuration access that fails. Each field narrows the accesses it applies to;
// Nth 0 fails every access it applies to, Nth N only the N-th of them (counted from
// the rule's installation).
struct PciAccessFault {
  std::optional<PciLocation> Location;
  std::optional<uint32_t> Offset;
  enum class Kind { Any, Read, Write } Access = Kind::Any;
  uint64_t Nth = 0;
  EFI_STATUS Status = EFI_DEVICE_ERROR;
  uint64_t Seen = 0;
};

class PciFabric {
 public:
  PciFabric();
  ~PciFabric();
  PciFabric(const PciFabric &) = delete;
  PciFabric &operator=(const PciFabric &) = delete;

  PciRootBridge &AddRootBridge(const PciRootBridgeSpec &Desc = {});
  const std::vector<std::unique_ptr<PciRootBridge>> &RootBridges() const { return RootBridges_; }
  // The function at a location as configuration cycles reach it now, or NULL.
  PciFunction *Find(const PciLocation &Location) const;

  // Completes the machine as the boot firmware leaves it: BAR addresses, bridge windows
  // with decoding and mastering on, multi-function bits. Once; later calls do nothing.
  // A BAR without an address that fits no window is refused with a PciBarRefusal.
  void AssignResources();
  // AssignResources, then installs
  // EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL (with a device path) on one handle per root bridge
  // and EFI_PCI_IO_PROTOCOL with a device path on one handle per published function.
  // Returns the first failing status of InstallProtocolInterface.
  EFI_STATUS Publish(EFI_BOOT_SERVICES *BootServices);
  // Takes the installed protocols off their handles again.
  void Unpublish();

  // Memory-mapped accesses to BAR windows at host addresses; false when no function
  // decodes Address.
  bool MmioRead32(uint64_t Address, uint32_t *Value);
  bool MmioWrite32(uint64_t Address, uint32_t Value);
  // The device model whose BAR window decodes the host address HostAddress (inside a
  // memory window of a root bridge, which passes it on as a bus address; memory decoding
  // on, forwarded by every bridge on the way) and the offset into it; NULL when none does.
  MmioDevice *DecodeMemory(uint64_t HostAddress, uint64_t *Offset) const;
  // Makes the fabric a decoder of Bus, so that the module's MmioRead32/MmioWrite32 reach
  // the device models; Disconnect (also done by the destructor) takes it off again. The
  // bus must outlive the connection.
  void ConnectMmio(MmioBus &Bus);
  void DisconnectMmio();

  // The machine on a firmware: Publish through its boot services and ConnectMmio to its
  // MMIO bus. Remove undoes both; call it while the firmware is still alive.
  EFI_STATUS Install(Firmware &Firmware);
  void Remove();

  // Faults.
  void AddFault(const PciAccessFault &Fault) { Faults_.push_back(Fault); }
  void FailNthAccess(uint64_t Nth, EFI_STATUS Status = EFI_DEVICE_ERROR);
  void FailFunction(const PciLocation &Location, EFI_STATUS Status = EFI_DEVICE_ERROR);
  void ClearFaults() { Faults_.clear(); }

  // The access log: kept from KeepLog() on (nothing is recorded before); asking for it, or
  // for what is read from it, while it is not kept is refused (std::logic_error).
  void KeepLog(bool Keep = true) { KeepLog_ = Keep; }
  bool LogKept() const { return KeepLog_; }
  const std::vector<PciAccessRecord> &Log() const;
  void ClearLog() { Log_.clear(); }
  std::vector<PciAccessRecord> Writes() const;
  // Reads through the root bridges per location of an absent function.
  std::map<PciLocation, uint64_t> AbsentReadCounts() const;
  // Every write that is not a change of the Command register's Memory Space and Bus
  // Master bits, a BAR's all-ones probe or the restore of the value it held before the
  // probe; and every probe left unrestored. Empty when the log keeps to that.
  std::vector<std::string> UnexpectedWrites() const;

  // A bridge's bus number registers changed, or a bridge was added: configuration cycles
  // are routed afresh.
  void BusNumbersChanged() { ++BusNumbering_; }
  uint64_t BusNumbering() const { return BusNumbering_; }

  // Used by the protocol thunks.
  EFI_STATUS ConfigAccess(PciRootBridge &Root, bool Write, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width,
                          uint64_t Address, UINTN Count, void *Buffer);
  EFI_STATUS FunctionConfigAccess(PciFunction &Function, bool Write, uint32_t Width, uint32_t Offset, UINTN Count,
                                  void *Buffer);

  // A bus driver's handle of one function: its EFI_PCI_IO_PROTOCOL (first, so that This
  // leads back here) and its device path.
  struct FunctionHandle {
    EFI_PCI_IO_PROTOCOL Protocol;
    PciFabric *Fabric;
    PciFunction *Function;
    std::vector<uint8_t> DevicePath;
  };

 private:
  EFI_STATUS OneAccess(PciRootBridge &Root, bool ViaPciIo, bool Write, uint32_t Bus, uint32_t Device,
                       uint32_t FunctionNumber, uint32_t Offset, uint32_t Bytes, uint64_t Address, uint8_t *Item);
  std::vector<std::unique_ptr<PciRootBridge>> RootBridges_;
  std::vector<PciAccessFault> Faults_;
  std::vector<PciAccessRecord> Log_;
  bool KeepLog_ = false;
  uint64_t Sequence_ = 0;
  uint64_t BusNumbering_ = 0;
  EFI_BOOT_SERVICES *BootServices_ = nullptr;
  std::vector<std::unique_ptr<FunctionHandle>> Handles_;
  struct Installed {
    EFI_HANDLE Handle;
    const EFI_GUID *Guid;
    void *Interface;
  };
  std::vector<Installed> Installed_;
  bool Completed_ = false;
  MmioBus *Bus_ = nullptr;
  uint64_t Decoder_ = 0;
};

}  // namespace host
