// The emulated PCI fabric on its own: what the module's PCI layer relies on.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/host/pci/PciFabric.h"

// Machine descriptions are written with designated initializers that leave the other fields at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using host::AcpiDescriptor;
using host::PciBarKind;
using host::PciFabric;
using host::PciLocation;

uint32_t Read(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *P, uint32_t Bus, uint32_t Dev, uint32_t Fn, uint32_t Offset,
              EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width = EfiPciWidthUint32, EFI_STATUS *StatusOut = nullptr) {
  uint32_t Value = 0x5A5A5A5A;
  EFI_STATUS Status = P->Pci.Read(P, Width, EfiPciAddress(Bus, Dev, Fn, Offset), 1, &Value);
  if (StatusOut != nullptr) *StatusOut = Status;
  else EXPECT_EQ(Status, EFI_SUCCESS);
  uint32_t Mask = Width == EfiPciWidthUint8 ? 0xFF : Width == EfiPciWidthUint16 ? 0xFFFF : 0xFFFFFFFF;
  return Value & Mask;
}

EFI_STATUS Write(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *P, uint32_t Bus, uint32_t Dev, uint32_t Fn, uint32_t Offset,
                 uint32_t Value, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width = EfiPciWidthUint32) {
  return P->Pci.Write(P, Width, EfiPciAddress(Bus, Dev, Fn, Offset), 1, &Value);
}

TEST(PciFabric, ConfigurationListEncodesQwordDescriptorsAndOtherKinds) {
  PciFabric Fabric;
  auto &Root = Fabric.AddRootBridge({.Segment = 2,
                                     .Descriptors = {AcpiDescriptor::Raw({0x22, 0x01, 0x00}),
                                                     AcpiDescriptor::Bus(0x10, 0x1F, 0x100),
                                                     AcpiDescriptor::Memory(0xA0000000, 0xA0FFFFFF)}});
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *P = Root.Protocol();
  EXPECT_EQ(P->SegmentNumber, 2u);
  VOID *Resources = nullptr;
  ASSERT_EQ(P->Configuration(P, &Resources), EFI_SUCCESS);
  const uint8_t *B = static_cast<const uint8_t *>(Resources);
  EXPECT_EQ(B[0], 0x22);  // the small item comes first, as given
  const uint8_t *Q = B + 3;
  EXPECT_EQ(Q[0], 0x8A);
  EXPECT_EQ(Q[1] | (Q[2] << 8), 43);
  EXPECT_EQ(Q[3], ACPI_ADDRESS_SPACE_TYPE_BUS);
  uint64_t Min = 0, Max = 0, Tra = 0;
  std::memcpy(&Min, Q + 14, 8);
  std::memcpy(&Max, Q + 22, 8);
  std::memcpy(&Tra, Q + 30, 8);
  EXPECT_EQ(Min, 0x10u);
  EXPECT_EQ(Max, 0x1Fu);
  EXPECT_EQ(Tra, 0x100u);
  EXPECT_EQ(Q[46 + 3], ACPI_ADDRESS_SPACE_TYPE_MEM);
  EXPECT_EQ(Q[92], ACPI_END_TAG_DESCRIPTOR);

  Root.SetConfigurationStatus(EFI_DEVICE_ERROR);
  EXPECT_EQ(P->Configuration(P, &Resources), EFI_DEVICE_ERROR);
}

TEST(PciFabric, BridgesRouteByTheirBusNumberRegisters) {
  PciFabric Fabric;
  auto &Root = Fabric.AddRootBridge();
  auto &Bridge = Root.RootBus().AddBridge(0x1C, 0, {.SecondaryBus = 3, .SubordinateBus = 5});
  auto &Inner = Bridge.SecondaryBus().AddBridge(0, 0, {.SecondaryBus = 5, .SubordinateBus = 5});
  Inner.SecondaryBus().AddFunction(2, 0, {.VendorId = 0x1111, .DeviceId = 0x2222});
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *P = Root.Protocol();

  EXPECT_EQ(Read(P, 5, 2, 0, 0), 0x22221111u);
  EXPECT_EQ(Read(P, 4, 2, 0, 0), 0xFFFFFFFFu);  // inside the range, but no bus 4 below
  EXPECT_EQ(Read(P, 0, 0x1C, 0, PCI_HEADER_TYPE_OFFSET, EfiPciWidthUint8), HEADER_TYPE_PCI_TO_PCI_BRIDGE);
  EXPECT_EQ(Read(P, 0, 0x1C, 0, PCI_BRIDGE_PRIMARY_BUS_REGISTER_OFFSET), 0x00050300u);
  EXPECT_EQ(Fabric.Find({0, 5, 2, 0})->Location(), (PciLocation{0, 5, 2, 0}));

  // Renumbering the buses moves what lies behind the bridges.
  ASSERT_EQ(Write(P, 0, 0x1C, 0, PCI_BRIDGE_SUBORDINATE_BUS_REGISTER_OFFSET, 9, EfiPciWidthUint8), EFI_SUCCESS);
  ASSERT_EQ(Write(P, 3, 0, 0, PCI_BRIDGE_SECONDARY_BUS_REGISTER_OFFSET, 8, EfiPciWidthUint8), EFI_SUCCESS);
  ASSERT_EQ(Write(P, 3, 0, 0, PCI_BRIDGE_SUBORDINATE_BUS_REGISTER_OFFSET, 8, EfiPciWidthUint8), EFI_SUCCESS);
  EXPECT_EQ(Read(P, 5, 2, 0, 0), 0xFFFFFFFFu);
  EXPECT_EQ(Read(P, 8, 2, 0, 0), 0x22221111u);
  // A bridge whose secondary bus is 0 forwards nothing.
  ASSERT_EQ(Write(P, 0, 0x1C, 0, PCI_BRIDGE_SECONDARY_BUS_REGISTER_OFFSET, 0, EfiPciWidthUint8), EFI_SUCCESS);
  EXPECT_EQ(Read(P, 3, 0, 0, 0), 0xFFFFFFFFu);
  // A bridge added after cycles were routed, and bus numbers set directly, count as well.
  auto &Late = Root.RootBus().AddBridge(0x1D, 0, {.SecondaryBus = 0x20, .SubordinateBus = 0x20});
  Late.SecondaryBus().AddFunction(0, 0, {.VendorId = 0x3333, .DeviceId = 0x4444});
  EXPECT_EQ(Read(P, 0x20, 0, 0, 0), 0x44443333u);
  Late.Poke(PCI_BRIDGE_SECONDARY_BUS_REGISTER_OFFSET, 2, 0x2121);
  EXPECT_EQ(Read(P, 0x20, 0, 0, 0), 0xFFFFFFFFu);
  EXPECT_EQ(Read(P, 0x21, 0, 0, 0), 0x44443333u);
}

TEST(PciFabric, AccessLogIsKeptOnlyWhenAsked) {
  PciFabric Fabric;
  auto &Root = Fabric.AddRootBridge();
  Root.RootBus().AddFunction(0, 0);
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *P = Root.Protocol();
  EXPECT_EQ(Read(P, 0, 0, 0, 0), 0x00018086u);
  // Reading an empty log that nobody kept would let every check on it pass.
  EXPECT_THROW(Fabric.Log(), std::logic_error);
  EXPECT_THROW(Fabric.UnexpectedWrites(), std::logic_error);
  Fabric.KeepLog();
  EXPECT_TRUE(Fabric.Log().empty());
  ASSERT_EQ(Write(P, 0, 0, 0, PCI_COMMAND_OFFSET, 0x0002, EfiPciWidthUint16), EFI_SUCCESS);
  ASSERT_EQ(Fabric.Log().size(), 1u);
  EXPECT_TRUE(Fabric.Log()[0].Write);
  EXPECT_EQ(Fabric.Log()[0].Before, 0u);
  EXPECT_EQ(Fabric.Log()[0].Value, 0x0002u);
}

TEST(PciFabric, AddressingWidthsAndExtendedRegisters) {
  PciFabric Fabric;
  Fabric.KeepLog();
  auto &Root = Fabric.AddRootBridge();
  auto &F = Root.RootBus().AddFunction(1, 0, {.VendorId = 0xABCD, .DeviceId = 0x1234,
                                              .ConfigBytes = {{0x100, {0x01, 0x00, 0x01, 0x15}}}});
  Root.RootBus().AddFunction(2, 0, {.ConfigSize = PCI_CONFIG_SPACE_SIZE});
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *P = Root.Protocol();
  EXPECT_EQ(Read(P, 0, 1, 0, 1, EfiPciWidthUint8), 0xABu);
  EXPECT_EQ(Read(P, 0, 1, 0, 2, EfiPciWidthUint16), 0x1234u);
  // Offsets from 0x100 only through ExtendedRegister; Register alone cannot name them.
  EXPECT_EQ(Read(P, 0, 1, 0, 0x100), 0x15010001u);
  UINT64 Address = ((UINT64)0x100 << 32) | EfiPciAddress(0, 1, 0, 0x08);
  uint32_t Value = 0;
  ASSERT_EQ(P->Pci.Read(P, EfiPciWidthUint32, Address, 1, &Value), EFI_SUCCESS);
  EXPECT_EQ(Value, 0x15010001u);  // ExtendedRegister wins over Register
  EXPECT_EQ(Fabric.Log().back().Offset, 0x100u);
  // A conventional function answers all ones beyond 0xFF.
  EXPECT_EQ(Read(P, 0, 2, 0, 0x100), 0xFFFFFFFFu);
  // Misaligned, out-of-range or NULL requests are refused.
  EFI_STATUS Status;
  Read(P, 0, 1, 0, 2, EfiPciWidthUint32, &Status);
  EXPECT_EQ(Status, EFI_INVALID_PARAMETER);
  Read(P, 0, 1, 0, 0xFFE, EfiPciWidthUint32, &Status);
  EXPECT_EQ(Status, EFI_INVALID_PARAMETER);
  EXPECT_EQ(P->Pci.Read(P, EfiPciWidthUint32, 0, 1, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(P->Pci.Read(P, EfiPciWidthFifoUint8, 0, 1, &Value), EFI_INVALID_PARAMETER);
  // Read-only identity, writable command bits only.
  ASSERT_EQ(Write(P, 0, 1, 0, 0, 0), EFI_SUCCESS);
  EXPECT_EQ(Read(P, 0, 1, 0, 0), 0x1234ABCDu);
  ASSERT_EQ(Write(P, 0, 1, 0, PCI_COMMAND_OFFSET, 0xFFFF, EfiPciWidthUint16), EFI_SUCCESS);
  EXPECT_EQ(F.Command(), 0x0547u);
}

TEST(PciFabric, StatusBitsClearOnlyWhenWrittenWithOne) {
  PciFabric Fabric;
  auto &Root = Fabric.AddRootBridge();
  auto &F = Root.RootBus().AddFunction(0, 0, {.Status = EFI_PCI_STATUS_CAPABILITY |
                                                        EFI_PCI_STATUS_RECEIVED_MASTER_ABORT});
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *P = Root.Protocol();
  ASSERT_EQ(Write(P, 0, 0, 0, PCI_COMMAND_OFFSET, 0x00000002), EFI_SUCCESS);
  EXPECT_EQ(F.Peek(PCI_STATUS_OFFSET, 2), 0x2010u);
  ASSERT_EQ(Write(P, 0, 0, 0, PCI_COMMAND_OFFSET, 0x20100002), EFI_SUCCESS);
  EXPECT_EQ(F.Peek(PCI_STATUS_OFFSET, 2), 0x0010u);
}

struct BarCase {
  const char *Name;
  host::PciBarSpec Bar;
  uint32_t LowReadBack;
  uint32_t HighReadBack;  // 64-bit BARs only
};

TEST(PciFabric, BarsSizeByTheAllOnesProbe) {
  const BarCase Cases[] = {
      {"io 256", {.Kind = PciBarKind::Io, .Size = 0x100}, 0xFFFFFF01, 0},
      {"io16 32", {.Kind = PciBarKind::Io, .Size = 0x20, .Io16 = true}, 0x0000FFE1, 0},
      {"mem32 4K", {.Kind = PciBarKind::Memory32, .Size = 0x1000}, 0xFFFFF000, 0},
      {"mem32 pf 1M", {.Kind = PciBarKind::Memory32, .Size = 0x100000, .Prefetchable = true}, 0xFFF00008, 0},
      {"mem64 16K", {.Kind = PciBarKind::Memory64, .Size = 0x4000, .Prefetchable = true}, 0xFFFFC00C, 0xFFFFFFFF},
      {"mem64 8G", {.Kind = PciBarKind::Memory64, .Size = 0x200000000ull, .Address = 0x400000000ull},
       0x00000004, 0xFFFFFFFE},
  };
  for (const BarCase &C : Cases) {
    SCOPED_TRACE(C.Name);
    PciFabric Fabric;
    auto &Root = Fabric.AddRootBridge();
    auto &F = Root.RootBus().AddFunction(3, 0, {.Bars = {C.Bar}});
    Fabric.AssignResources();
    EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *P = Root.Protocol();
    uint32_t Before = Read(P, 0, 3, 0, 0x10);
    EXPECT_EQ(Before & 0xF, C.LowReadBack & 0xF);  // type bits are read-only
    ASSERT_EQ(Write(P, 0, 3, 0, 0x10, 0xFFFFFFFF), EFI_SUCCESS);
    EXPECT_EQ(Read(P, 0, 3, 0, 0x10), C.LowReadBack);
    if (C.Bar.Kind == PciBarKind::Memory64) {
      ASSERT_EQ(Write(P, 0, 3, 0, 0x14, 0xFFFFFFFF), EFI_SUCCESS);
      EXPECT_EQ(Read(P, 0, 3, 0, 0x14), C.HighReadBack);
    }
    EXPECT_EQ(F.Bar(0)->Size, C.Bar.Size);
  }
}

TEST(PciFabric, MultiFunctionBitAndDevicePaths) {
  PciFabric Fabric;
  auto &Root = Fabric.AddRootBridge({.Uid = 7});
  auto &Bridge = Root.RootBus().AddBridge(0x1E, 0, {.SecondaryBus = 1, .SubordinateBus = 1});
  Bridge.SecondaryBus().AddFunction(4, 0);
  auto &F1 = Bridge.SecondaryBus().AddFunction(4, 1);
  Root.RootBus().AddFunction(2, 0);
  Fabric.AssignResources();
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *P = Root.Protocol();
  EXPECT_EQ(Read(P, 1, 4, 0, PCI_HEADER_TYPE_OFFSET, EfiPciWidthUint8), 0x80u);
  EXPECT_EQ(Read(P, 0, 2, 0, PCI_HEADER_TYPE_OFFSET, EfiPciWidthUint8), 0x00u);

  const std::vector<uint8_t> Expected = {
      0x02, 0x01, 12, 0, 0xD0, 0x41, 0x03, 0x0A, 7, 0, 0, 0,  // PciRoot(0x7)
      0x01, 0x01, 6,  0, 0x00, 0x1E,                          // Pci(0x1E,0x0)
      0x01, 0x01, 6,  0, 0x01, 0x04,                          // Pci(0x4,0x1)
      0x7F, 0xFF, 4,  0};
  EXPECT_EQ(F1.DevicePathBytes(), Expected);
}

TEST(PciFabric, FaultsFailTheChosenAccesses) {
  PciFabric Fabric;
  Fabric.KeepLog();
  auto &Root = Fabric.AddRootBridge();
  Root.RootBus().AddFunction(0, 0);
  Root.RootBus().AddFunction(1, 0);
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *P = Root.Protocol();
  Fabric.FailNthAccess(2, EFI_TIMEOUT);
  EFI_STATUS Status;
  Read(P, 0, 0, 0, 0, EfiPciWidthUint32, &Status);
  EXPECT_EQ(Status, EFI_SUCCESS);
  Read(P, 0, 0, 0, 0, EfiPciWidthUint32, &Status);
  EXPECT_EQ(Status, EFI_TIMEOUT);
  Read(P, 0, 0, 0, 0, EfiPciWidthUint32, &Status);
  EXPECT_EQ(Status, EFI_SUCCESS);
  Fabric.ClearFaults();
  Fabric.FailFunction({0, 0, 1, 0});
  Read(P, 0, 1, 0, 0, EfiPciWidthUint32, &Status);
  EXPECT_EQ(Status, EFI_DEVICE_ERROR);
  Read(P, 0, 0, 0, 0, EfiPciWidthUint32, &Status);
  EXPECT_EQ(Status, EFI_SUCCESS);
  EXPECT_EQ(Fabric.Log().size(), 5u);
  EXPECT_EQ(Fabric.Log()[3].Status, EFI_DEVICE_ERROR);
}

TEST(PciFabric, WriteCheckerAcceptsCommandBitsAndRestoredProbesOnly) {
  PciFabric Fabric;
  Fabric.KeepLog();
  auto &Root = Fabric.AddRootBridge();
  Root.RootBus().AddFunction(0, 0, {.Command = 0, .Bars = {{.Kind = PciBarKind::Memory32, .Size = 0x800}}});
  Fabric.AssignResources();
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *P = Root.Protocol();
  uint32_t Bar = Read(P, 0, 0, 0, 0x10);
  ASSERT_EQ(Write(P, 0, 0, 0, PCI_COMMAND_OFFSET, 0x0006, EfiPciWidthUint16), EFI_SUCCESS);
  ASSERT_EQ(Write(P, 0, 0, 0, 0x10, 0xFFFFFFFF), EFI_SUCCESS);
  EXPECT_EQ(Fabric.UnexpectedWrites().size(), 1u);  // the probe is still open
  ASSERT_EQ(Write(P, 0, 0, 0, 0x10, Bar), EFI_SUCCESS);
  EXPECT_TRUE(Fabric.UnexpectedWrites().empty());

  ASSERT_EQ(Write(P, 0, 0, 0, PCI_COMMAND_OFFSET, 0x0007, EfiPciWidthUint16), EFI_SUCCESS);  // I/O space
  ASSERT_EQ(Write(P, 0, 0, 0, PCI_LATENCY_TIMER_OFFSET, 0x40, EfiPciWidthUint8), EFI_SUCCESS);
  ASSERT_EQ(Write(P, 0, 0, 0, 0x10, 0x12345000), EFI_SUCCESS);
  ASSERT_EQ(Write(P, 0, 9, 0, PCI_COMMAND_OFFSET, 0x0002, EfiPciWidthUint16), EFI_SUCCESS);  // nobody there
  EXPECT_EQ(Fabric.UnexpectedWrites().size(), 4u);
}

class RecordingModel : public host::MmioDevice {
 public:
  UINT32 Read32(uint64_t Offset) override { return 0x31333900u + (uint32_t)Offset; }
  void Write32(uint64_t Offset, UINT32 Value) override { Writes.push_back({Offset, Value}); }
  std::vector<std::pair<uint64_t, uint32_t>> Writes;
};

TEST(PciFabric, MmioReachesTheModelWhileDecodingIsOn) {
  PciFabric Fabric;
  auto &Root = Fabric.AddRootBridge();
  auto &Bridge = Root.RootBus().AddBridge(1, 0, {.SecondaryBus = 1, .SubordinateBus = 1});
  auto &F = Bridge.SecondaryBus().AddFunction(0, 0, {.Bars = {{.Kind = PciBarKind::Memory32, .Size = 0x800}}});
  auto Model = std::make_shared<RecordingModel>();
  F.AttachMmio(0, Model);
  Fabric.AssignResources();
  uint64_t Base = F.Bar(0)->Base;
  ASSERT_NE(Base, 0u);
  uint32_t Value = 0;
  ASSERT_TRUE(Fabric.MmioRead32(Base + 0x1C, &Value));
  EXPECT_EQ(Value, 0x3133391Cu);
  ASSERT_TRUE(Fabric.MmioWrite32(Base + 0x50, 7));
  ASSERT_EQ(Model->Writes.size(), 1u);
  EXPECT_EQ(Model->Writes[0], (std::pair<uint64_t, uint32_t>{0x50, 7}));
  EXPECT_FALSE(Fabric.MmioRead32(Base + 0x800, &Value));

  F.Poke(PCI_COMMAND_OFFSET, 2, 0);  // memory decoding off
  EXPECT_FALSE(Fabric.MmioRead32(Base, &Value));
  F.Poke(PCI_COMMAND_OFFSET, 2, EFI_PCI_COMMAND_MEMORY_SPACE);
  Bridge.Poke(PCI_COMMAND_OFFSET, 2, 0);  // the bridge stops forwarding
  EXPECT_FALSE(Fabric.MmioRead32(Base, &Value));
}

// The host sends a memory access to the root bridge whose window holds it, and to no
// other: a BAR outside every window of its bridge does not decode, wherever it points.
TEST(PciFabric, MemoryDecodesOnlyInsideTheRootBridgesWindows) {
  PciFabric Fabric;
  auto &Root = Fabric.AddRootBridge({.Descriptors = {AcpiDescriptor::Bus(0, 0),
                                                     AcpiDescriptor::Memory(0x80000000, 0x8FFFFFFF),
                                                     AcpiDescriptor::Memory(0x100000000ull, 0x1FFFFFFFFull)}});
  struct Row {
    PciBarKind Kind;
    uint64_t Address;
    bool Decodes;
  };
  const Row Rows[] = {{PciBarKind::Memory32, 0x80000000, true},          {PciBarKind::Memory32, 0x8FFFF800, true},
                      {PciBarKind::Memory32, 0x90000000, false},         {PciBarKind::Memory32, 0xFFFFF800, false},
                      {PciBarKind::Memory64, 0x100004000ull, true},      {PciBarKind::Memory64, 0x200000000ull, false}};
  uint32_t Device = 0;
  std::vector<std::pair<uint64_t, bool>> Expect;
  for (const Row &R : Rows) {
    auto &F = Root.RootBus().AddFunction(Device++, 0, {.Bars = {{.Kind = R.Kind, .Size = 0x800, .Address = R.Address}}});
    F.AttachMmio(0, std::make_shared<RecordingModel>());
    Expect.push_back({R.Address, R.Decodes});
  }
  Fabric.AssignResources();
  for (const auto &[Address, Decodes] : Expect) {
    uint32_t Value = 0;
    EXPECT_EQ(Fabric.MmioRead32(Address + 0x1C, &Value), Decodes) << std::hex << Address;
  }
}

// A window with a translation offset: the BARs hold bus addresses inside [minimum,
// maximum], and the host reaches them at those addresses plus the offset, through the
// PCI-to-PCI bridges' windows (bus addresses too) on the way.
TEST(PciFabric, TranslatedWindowsTakeBusAddressesInTheBars) {
  PciFabric Fabric;
  constexpr uint64_t kTra = 0x80000000;
  auto &Root = Fabric.AddRootBridge(
      {.Descriptors = {AcpiDescriptor::Bus(0, 1), AcpiDescriptor::Memory(0x40000000, 0x4FFFFFFF, kTra)}});
  EXPECT_EQ(Root.MemoryWindows()[0], (std::pair<uint64_t, uint64_t>{0xC0000000, 0xCFFFFFFF}));
  auto &Bridge = Root.RootBus().AddBridge(1, 0, {.SecondaryBus = 1, .SubordinateBus = 1});
  auto &Assigned = Bridge.SecondaryBus().AddFunction(0, 0, {.Bars = {{.Kind = PciBarKind::Memory32, .Size = 0x800}}});
  auto &AtHost = Root.RootBus().AddFunction(
      2, 0, {.Bars = {{.Kind = PciBarKind::Memory32, .Size = 0x800, .Address = 0xC0010000}}});
  auto Model = std::make_shared<RecordingModel>();
  Assigned.AttachMmio(0, Model);
  AtHost.AttachMmio(0, std::make_shared<RecordingModel>());
  Fabric.AssignResources();

  const uint64_t Base = Assigned.Bar(0)->Base;
  EXPECT_EQ(Base, 0x40000000u);
  EXPECT_EQ(Root.MemoryHostAddress(Base), Base + kTra);
  EXPECT_EQ(Root.MemoryBusAddress(Base + kTra + 0x10), Base + 0x10);
  EXPECT_EQ(Root.MemoryHostAddress(0xC0010000), std::nullopt);
  uint32_t Value = 0;
  EXPECT_TRUE(Fabric.MmioRead32(Base + kTra + 0x1C, &Value));
  EXPECT_EQ(Value, 0x3133391Cu);
  EXPECT_TRUE(Fabric.MmioWrite32(Base + kTra + 0x40, 7));
  EXPECT_EQ(Model->Writes, (std::vector<std::pair<uint64_t, uint32_t>>{{0x40, 7}}));
  EXPECT_FALSE(Fabric.MmioRead32(Base + 0x1C, &Value));  // the bus address is not a host address here
  // A BAR that holds the host address lies outside the window on the bus side.
  EXPECT_FALSE(Fabric.MmioRead32(0xC0010000 + 0x1C, &Value));
}

TEST(PciFabric, RootBridgesWithoutDescriptorsGetWindowsOfTheirOwn) {
  PciFabric Fabric;
  std::vector<host::PciFunction *> Functions;
  for (uint32_t Segment = 0; Segment < 3; ++Segment) {
    auto &Root = Fabric.AddRootBridge({.Segment = Segment, .Uid = Segment});
    ASSERT_EQ(Root.MemoryWindows().size(), 1u);
    ASSERT_EQ(Root.IoWindows().size(), 1u);
    Functions.push_back(&Root.RootBus().AddFunction(1, 0, {.Bars = {{.Kind = PciBarKind::Memory32, .Size = 0x800}}}));
  }
  // Memory and I/O windows one after the other, no two overlapping.
  const auto &Roots = Fabric.RootBridges();
  EXPECT_EQ(Roots[0]->MemoryWindows()[0], (std::pair<uint64_t, uint64_t>{0x80000000, 0x8FFFFFFF}));
  EXPECT_EQ(Roots[1]->MemoryWindows()[0], (std::pair<uint64_t, uint64_t>{0x90000000, 0x9FFFFFFF}));
  EXPECT_EQ(Roots[2]->IoWindows()[0], (std::pair<uint64_t, uint64_t>{0x3000, 0x3FFF}));
  Fabric.AssignResources();
  EXPECT_NE(Functions[0]->Bar(0)->Base, Functions[1]->Bar(0)->Base);
  for (size_t i = 0; i < Functions.size(); ++i) EXPECT_TRUE(Roots[i]->DecodesMemory(Functions[i]->Bar(0)->Base));

  // An empty list that is meant as one: the End Tag alone, no window at all.
  auto &Bare = Fabric.AddRootBridge({.Segment = 3, .EndTagOnly = true});
  EXPECT_TRUE(Bare.MemoryWindows().empty());
  EXPECT_EQ(Bare.ResourceBytes(), (std::vector<uint8_t>{ACPI_END_TAG_DESCRIPTOR, 0}));
}

TEST(PciFabric, OverlappingWindowsOfTwoRootBridgesAreRefused) {
  struct Row {
    const char *Name;
    AcpiDescriptor A, B;
    bool Refused;
  };
  const Row Rows[] = {
      {"the same memory window", AcpiDescriptor::Memory(0x80000000, 0x8FFFFFFF),
       AcpiDescriptor::Memory(0x80000000, 0x8FFFFFFF), true},
      {"memory windows that share one byte", AcpiDescriptor::Memory(0x80000000, 0x8FFFFFFF),
       AcpiDescriptor::Memory(0x8FFFFFFF, 0x9FFFFFFF), true},
      {"a translation that moves them apart", AcpiDescriptor::Memory(0x80000000, 0x8FFFFFFF),
       AcpiDescriptor::Memory(0x80000000, 0x8FFFFFFF, 0x10000000), false},
      {"I/O windows", AcpiDescriptor::Io(0x1000, 0x1FFF), AcpiDescriptor::Io(0x1800, 0x27FF), true},
      {"bus ranges, which may overlap", AcpiDescriptor::Bus(0, 0x7F), AcpiDescriptor::Bus(0x40, 0xFF), false},
  };
  for (const Row &R : Rows) {
    SCOPED_TRACE(R.Name);
    PciFabric Fabric;
    Fabric.AddRootBridge({.Segment = 0, .Descriptors = {AcpiDescriptor::Bus(0, 0), R.A}});
    if (R.Refused) {
      EXPECT_THROW(Fabric.AddRootBridge({.Segment = 1, .Descriptors = {AcpiDescriptor::Bus(0, 0), R.B}}),
                   std::invalid_argument);
      EXPECT_EQ(Fabric.RootBridges().size(), 1u);
    } else {
      EXPECT_NO_THROW(Fabric.AddRootBridge({.Segment = 0, .Descriptors = {R.B}}));
    }
  }
}

}  // namespace

#include "tests/pci/PciFixture.h"

namespace {

using PciFabricHandles = PciLayerTest;

TEST_F(PciFabricHandles, ABusDriverHandlePerFunctionWithLocationAndDevicePath) {
  auto &Root = Fabric.AddRootBridge({.Segment = 1, .Uid = 2});
  auto &Bridge = Root.RootBus().AddBridge(0x1E, 0, {.SecondaryBus = 4, .SubordinateBus = 4});
  Bridge.SecondaryBus().AddFunction(3, 0, Function(0x104C, 0x8023, kOhciClass));
  host::PciFunctionSpec Hidden = Function(0x8086, 1, 0x0C0500);
  Hidden.PublishPciIo = false;
  Root.RootBus().AddFunction(0x1F, 3, Hidden);
  host::PciFunctionSpec NoPath = Function(0x8086, 2, 0x060100);
  NoPath.PublishDevicePath = false;
  Root.RootBus().AddFunction(0x1F, 0, NoPath);
  Boot();

  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  ASSERT_EQ(gBS->LocateHandleBuffer(ByProtocol, &EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID, nullptr, &Count, &Handles),
            EFI_SUCCESS);
  ASSERT_EQ(Count, 1u);
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  ASSERT_EQ(gBS->HandleProtocol(Handles[0], &EFI_DEVICE_PATH_PROTOCOL_GUID, (VOID **)&Path), EFI_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>((uint8_t *)Path, (uint8_t *)Path + 16), Root.DevicePathBytes());
  gBS->FreePool(Handles);

  ASSERT_EQ(gBS->LocateHandleBuffer(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &Count, &Handles), EFI_SUCCESS);
  ASSERT_EQ(Count, 3u);  // the bridge, 1F.0 and the controller; not the hidden function
  const PciLocation Expected[] = {{1, 0, 0x1E, 0}, {1, 0, 0x1F, 0}, {1, 4, 3, 0}};
  for (UINTN i = 0; i < Count; ++i) {
    SCOPED_TRACE(i);
    EFI_PCI_IO_PROTOCOL *PciIo = nullptr;
    ASSERT_EQ(gBS->HandleProtocol(Handles[i], &EFI_PCI_IO_PROTOCOL_GUID, (VOID **)&PciIo), EFI_SUCCESS);
    UINTN S = 9, B = 9, D = 9, F = 9;
    ASSERT_EQ(PciIo->GetLocation(PciIo, &S, &B, &D, &F), EFI_SUCCESS);
    EXPECT_EQ((PciLocation{(uint32_t)S, (uint32_t)B, (uint32_t)D, (uint32_t)F}), Expected[i]);
    UINT16 Vendor = 0;
    ASSERT_EQ(PciIo->Pci.Read(PciIo, EfiPciWidthUint16, 0, 1, &Vendor), EFI_SUCCESS);
    EXPECT_EQ(Vendor, Fabric.Find(Expected[i])->Peek(0, 2));
    EFI_STATUS PathStatus = gBS->HandleProtocol(Handles[i], &EFI_DEVICE_PATH_PROTOCOL_GUID, (VOID **)&Path);
    EXPECT_EQ(PathStatus == EFI_SUCCESS, i != 1);
  }
  ASSERT_EQ(gBS->HandleProtocol(Handles[2], &EFI_DEVICE_PATH_PROTOCOL_GUID, (VOID **)&Path), EFI_SUCCESS);
  const std::vector<uint8_t> ControllerPath = {0x02, 0x01, 12, 0, 0xD0, 0x41, 0x03, 0x0A, 2, 0, 0, 0,
                                               0x01, 0x01, 6,  0, 0x00, 0x1E, 0x01, 0x01, 6, 0,
                                               0x00, 0x03, 0x7F, 0xFF, 4,  0};  // Pci(0x3,0x0): function first
  EXPECT_EQ(std::vector<uint8_t>((uint8_t *)Path, (uint8_t *)Path + ControllerPath.size()), ControllerPath);
  gBS->FreePool(Handles);
}

}  // namespace
