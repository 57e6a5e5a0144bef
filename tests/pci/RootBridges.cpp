// The root-bridge table: descriptors, bridge choice, start-up failures and release.
#include "tests/pci/PciFixture.h"

namespace {

using host::AcpiDescriptor;

struct Range {
  uint64_t Base;
  uint64_t Limit;
  bool operator==(const Range &) const = default;
};

std::vector<Range> Ranges(const UINT64 *Base, const UINT64 *Limit, UINT32 Count) {
  std::vector<Range> Out;
  EXPECT_EQ(Base == nullptr, Count == 0);
  EXPECT_EQ(Limit == nullptr, Count == 0);
  for (UINT32 i = 0; i < Count; ++i) Out.push_back({Base[i], Limit[i]});
  return Out;
}

struct DescriptorCase {
  const char *Name;
  std::vector<AcpiDescriptor> Descriptors;
  std::vector<Range> Bus, Io, Mem;
};

using RootBridgeTableTest = PciLayerTest;

TEST_F(RootBridgeTableTest, DescriptorListsGiveRangesInTheirOrder) {
  // A DWORD address space descriptor (large item, 0x87), an IRQ small item, a 0x8A tag whose
  // length is not 43, and a QWORD descriptor of another resource type count for nothing.
  const std::vector<uint8_t> Dword = {0x87, 0x17, 0x00, 0x00, 0x0C, 0x00, 0, 0, 0, 0, 0, 0, 0, 0,
                                      0,    0,    0,    0,    0,    0,    0, 0, 0, 0, 0, 0};
  const std::vector<uint8_t> Irq = {0x22, 0x08, 0x00};
  std::vector<uint8_t> ShortQword(3 + 0x10, 0);
  ShortQword[0] = 0x8A;
  ShortQword[1] = 0x10;
  ShortQword[3] = ACPI_ADDRESS_SPACE_TYPE_BUS;
  const std::vector<DescriptorCase> Cases = {
      {"end tag only", {AcpiDescriptor::Raw({})}, {}, {}, {}},
      {"one of each",
       {AcpiDescriptor::Bus(0, 0x7F), AcpiDescriptor::Io(0x2000, 0x2FFF), AcpiDescriptor::Memory(0xC0000000, 0xCFFFFFFF)},
       {{0, 0x7F}},
       {{0x2000, 0x2FFF}},
       {{0xC0000000, 0xCFFFFFFF}}},
      {"translation offsets carry into the upper half",
       {AcpiDescriptor::Memory(0xFFFFFFF0, 0xFFFFFFFF, 0x20), AcpiDescriptor::Bus(0x10, 0x1F, 0x100)},
       {{0x110, 0x11F}},
       {},
       {{0x100000010ull, 0x10000001Full}}},
      {"other kinds mixed in",
       {AcpiDescriptor::Raw(Irq), AcpiDescriptor::Memory(0xE0000000, 0xE00FFFFF), AcpiDescriptor::Raw(Dword),
        AcpiDescriptor::Raw(ShortQword), AcpiDescriptor::Qword(0xC0, 1, 2), AcpiDescriptor::Bus(0x20, 0x2F),
        AcpiDescriptor::Memory(0xF0000000, 0xF0FFFFFF, 0, true), AcpiDescriptor::Io(0x0, 0xFFF)},
       {{0x20, 0x2F}},
       {{0x0, 0xFFF}},
       {{0xE0000000, 0xE00FFFFF}, {0xF0000000, 0xF0FFFFFF}}},
  };
  for (const DescriptorCase &C : Cases) {
    SCOPED_TRACE(C.Name);
    host::PciFabric Local;
    auto &Root = Local.AddRootBridge({.Descriptors = C.Descriptors});
    PCI_ROOT_BRIDGE_INFO Info = {};
    ASSERT_EQ(ParseRootBridgeResources(Root.Protocol(), &Info), EFI_SUCCESS);
    EXPECT_EQ(Info.RootBridgeIo, Root.Protocol());
    EXPECT_EQ(Ranges(Info.BusBase, Info.BusLimit, Info.BusRangeCount), C.Bus);
    EXPECT_EQ(Ranges(Info.IoBase, Info.IoLimit, Info.IoRangeCount), C.Io);
    EXPECT_EQ(Ranges(Info.MemBase, Info.MemLimit, Info.MemRangeCount), C.Mem);
    // An entry that is not fresh is refused.
    EXPECT_EQ(ParseRootBridgeResources(Root.Protocol(), &Info), EFI_INVALID_PARAMETER);
    for (UINT64 *Array : {Info.BusBase, Info.BusLimit, Info.IoBase, Info.IoLimit, Info.MemBase, Info.MemLimit}) {
      if (Array != nullptr) gBS->FreePool(Array);
    }
  }
  PCI_ROOT_BRIDGE_INFO Info = {};
  EXPECT_EQ(ParseRootBridgeResources(nullptr, &Info), EFI_INVALID_PARAMETER);
}

TEST_F(RootBridgeTableTest, FirstBridgeOfASegmentThatClaimsABusServesIt) {
  auto &Empty = Fabric.AddRootBridge({.Segment = 0, .Descriptors = {AcpiDescriptor::Raw({})}});
  auto &First = Fabric.AddRootBridge({.Segment = 0, .Descriptors = {AcpiDescriptor::Bus(0, 0x1F)}});
  auto &Second = Fabric.AddRootBridge({.Segment = 0, .RootBus = 0x10,
                                       .Descriptors = {AcpiDescriptor::Bus(0x10, 0x3F)}});
  auto &Other = Fabric.AddRootBridge({.Segment = 3, .Descriptors = {AcpiDescriptor::Bus(0, 0xFF)}});
  Boot();
  EXPECT_EQ(RootBridgeCount, 4u);
  EXPECT_EQ(HighestSegment, 3u);
  EXPECT_EQ(RootBridgeTable[0].RootBridgeIo, Empty.Protocol());
  EXPECT_EQ(RootBridgeTable[0].BusRangeCount, 0u);
  EXPECT_EQ(GetPciRootBridgeIo(0, 0x00), First.Protocol());
  EXPECT_EQ(GetPciRootBridgeIo(0, 0x1F), First.Protocol());  // shared: the earlier handle wins
  EXPECT_EQ(GetPciRootBridgeIo(0, 0x20), Second.Protocol());
  EXPECT_EQ(GetPciRootBridgeIo(0, 0x40), nullptr);
  EXPECT_EQ(GetPciRootBridgeIo(3, 0xFF), Other.Protocol());
  EXPECT_EQ(GetPciRootBridgeIo(1, 0), nullptr);
  EXPECT_EQ(GetPciRootBridgeIo(4, 0), nullptr);
}

// A BAR holds a bus address: the memory ranges are compared on the bus side, and the
// processor's address is the bus address plus the holding range's translation offset.
TEST_F(RootBridgeTableTest, MemoryRangesHoldBusAddressesShiftedByTheirTranslation) {
  Fabric.AddRootBridge({.Segment = 0,
                        .Descriptors = {AcpiDescriptor::Bus(0, 0x0F), AcpiDescriptor::Memory(0x80000000, 0x8FFFFFFF),
                                        AcpiDescriptor::Memory(0x40000000, 0x4FFFFFFF, 0x100000000ull)}});
  Fabric.AddRootBridge({.Segment = 0, .RootBus = 0x10, .Descriptors = {AcpiDescriptor::Bus(0x10, 0x1F)}});
  Boot();
  struct Case {
    uint32_t Bus;
    uint64_t Base, Size;
    bool Forwarded;
    uint64_t Host;
  };
  const Case Cases[] = {
      {0, 0x80000000, 0x800, true, 0x80000000},         // untranslated
      {0, 0x40001000, 0x800, true, 0x140001000ull},     // translated, the carry included
      {0, 0x4FFFF800, 0x800, true, 0x14FFFF800ull},     // the range's last bytes
      {0, 0x4FFFFC00, 0x800, false, 0},                 // runs past the range
      {0, 0x140001000ull, 0x800, false, 0},             // the host address is no bus address
      {0, 0x90000000, 0x800, false, 0},                 // between the ranges
      {0x10, 0xF0000000, 0x800, true, 0xF0000000},      // a bridge without memory ranges tells nothing
      {0x20, 0x80000000, 0x800, false, 0},              // no bridge decodes the bus
  };
  for (const Case &C : Cases) {
    UINT64 Host = 0;
    EXPECT_EQ(PciRootBridgeMemoryToHost(0, C.Bus, C.Base, C.Size, &Host), C.Forwarded) << std::hex << C.Base;
    if (C.Forwarded) {
      EXPECT_EQ(Host, C.Host) << std::hex << C.Base;
    }
  }
  // The host side of the same ranges, as the table keeps them.
  EXPECT_TRUE(PciRootBridgeDecodesMemory(0, 0, 0x140001000ull, 0x800));
  EXPECT_FALSE(PciRootBridgeDecodesMemory(0, 0, 0x40001000, 0x800));
  EXPECT_TRUE(PciRootBridgeDecodesMemory(0, 0x10, 0xF0000000, 0x800));
}

TEST_F(RootBridgeTableTest, StartUpWithoutRootBridges) {
  EXPECT_EQ(InitializeEfiPciSupportLib(), EFI_NOT_FOUND);
  EXPECT_EQ(RootBridgeTable, nullptr);
  EXPECT_EQ(HighestSegment, PCI_NO_SEGMENT);
  UINT16 Value = 0;
  EXPECT_EQ(PciConfigRead16(0, 0, 0, 0, 0, &Value), EFI_NOT_FOUND);

  // A search that succeeds with no handle at all.
  Firmware.BootServices()->LocateHandleBuffer = [](EFI_LOCATE_SEARCH_TYPE, const EFI_GUID *, VOID *, UINTN *Count,
                                                   EFI_HANDLE **Buffer) -> EFI_STATUS {
    *Count = 0;
    *Buffer = nullptr;
    return EFI_SUCCESS;
  };
  EXPECT_EQ(InitializeEfiPciSupportLib(), EFI_PROTOCOL_ERROR);
  EXPECT_EQ(RootBridgeTable, nullptr);
}

TEST_F(RootBridgeTableTest, EveryFailureOfStartUpReleasesTheWholeTable) {
  Fabric.AddRootBridge({.Segment = 0});
  Fabric.AddRootBridge({.Segment = 1, .Descriptors = {AcpiDescriptor::Bus(0, 0), AcpiDescriptor::Io(0, 0xFFF)}});
  auto &Third = Fabric.AddRootBridge({.Segment = 1, .RootBus = 1, .Descriptors = {AcpiDescriptor::Bus(1, 1)}});
  ASSERT_EQ(Fabric.Publish(Firmware.BootServices()), EFI_SUCCESS);
  const size_t Before = Firmware.Pool().LiveBlocks();

  auto ExpectEmpty = [&] {
    EXPECT_EQ(RootBridgeTable, nullptr);
    EXPECT_EQ(RootBridgeCount, 0u);
    EXPECT_EQ(HighestSegment, PCI_NO_SEGMENT);
    EXPECT_EQ(Firmware.Pool().LiveBlocks(), Before);
  };

  // Each pool allocation of the start-up in turn (handle buffer, table, range arrays).
  const uint64_t Start = Firmware.Pool().AllocationCount();
  ASSERT_EQ(InitializeEfiPciSupportLib(), EFI_SUCCESS);
  const uint64_t Allocations = Firmware.Pool().AllocationCount() - Start;
  EXPECT_EQ(Allocations, 1u + 1u + 6u + 4u + 2u);
  ReleaseEfiPciSupportLib();
  for (uint64_t N = 1; N <= Allocations; ++N) {
    SCOPED_TRACE(N);
    Firmware.Pool().FailNthAllocation(N);
    EXPECT_EQ(InitializeEfiPciSupportLib(), EFI_OUT_OF_RESOURCES);
    Firmware.Pool().FailNthAllocation(0);
    ExpectEmpty();
  }

  // A failing HandleProtocol or Configuration of the last bridge.
  Firmware.Faults().Fail(host::Service::HandleProtocol, EFI_UNSUPPORTED, 2, 1, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID);
  EXPECT_EQ(InitializeEfiPciSupportLib(), EFI_UNSUPPORTED);
  ExpectEmpty();
  Firmware.Faults().Clear();
  Third.SetConfigurationStatus(EFI_DEVICE_ERROR);
  EXPECT_EQ(InitializeEfiPciSupportLib(), EFI_DEVICE_ERROR);
  ExpectEmpty();

  // A good start-up after all that, started again from empty, and released twice.
  Third.SetConfigurationStatus(std::nullopt);
  ASSERT_EQ(InitializeEfiPciSupportLib(), EFI_SUCCESS);
  ASSERT_EQ(InitializeEfiPciSupportLib(), EFI_SUCCESS);
  EXPECT_EQ(RootBridgeCount, 3u);
  EXPECT_EQ(HighestSegment, 1u);
  EXPECT_EQ(Firmware.Pool().LiveBlocks(), Before + 1 + 6 + 4 + 2);
  ReleaseEfiPciSupportLib();
  ReleaseEfiPciSupportLib();
  ExpectEmpty();
}

}  // namespace
