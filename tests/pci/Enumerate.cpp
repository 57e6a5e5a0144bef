// Enumeration of PCI functions: order, match rules, the cursor, absent positions.
#include <set>

#include "tests/pci/PciFixture.h"

namespace {

using host::AcpiDescriptor;
using host::PciLocation;

const PCI_CONFIG_MATCH kSubClass1394 = {0x0A, 2, 0x0C00};
const PCI_CONFIG_MATCH kProgIfOhci = {0x09, 1, 0x10};
const PCI_CONFIG_MATCH *const kOhciRules[] = {&kSubClass1394, &kProgIfOhci, nullptr};
const PCI_CONFIG_MATCH kSubsystem = {0x2C, 8, 0x56781234};  // subsystem IDs and an empty CIS pointer
const PCI_CONFIG_MATCH *const kSubsystemRules[] = {&kSubsystem, nullptr};
const PCI_CONFIG_MATCH kBadWidth = {0x00, 3, 0};
const PCI_CONFIG_MATCH *const kBadWidthRules[] = {&kBadWidth, nullptr};
const PCI_CONFIG_MATCH *const kNoRules[] = {nullptr};

constexpr uint32_t kFarSegment = 0x10000;

// Segment 0: a root bridge for buses 0-15 with two bridges below it and a second root
// bridge for bus 0x40; segment 0x10000: one more, with nothing in between.
class EnumerateTest : public PciLayerTest {
 protected:
  void SetUp() override {
    PciLayerTest::SetUp();
    auto &A = Fabric.AddRootBridge({.Segment = 0, .Descriptors = {AcpiDescriptor::Bus(0, 0x0F)}});
    A.RootBus().AddFunction(0, 0, Function(0x8086, 0x0100, 0x060000));
    auto &Bridge = A.RootBus().AddBridge(0x1C, 0, {.SecondaryBus = 1, .SubordinateBus = 2});
    A.RootBus().AddFunction(0x1F, 0, Function(0x8086, 0x0200, 0x060100));
    A.RootBus().AddFunction(0x1F, 3, Function(0x8086, 0x0203, 0x0C0500));
    Bridge.SecondaryBus().AddFunction(0, 0, Function(0x104C, 0x8023, kOhciClass));
    Bridge.SecondaryBus().AddFunction(0, 1, Function(0x104C, 0x8024, kOhciClass));
    Bridge.SecondaryBus().AddFunction(5, 0, Function(0x104C, 0x8019, 0x0C0000));
    auto &Inner = Bridge.SecondaryBus().AddBridge(8, 0, {.SecondaryBus = 2, .SubordinateBus = 2});
    Inner.SecondaryBus().AddFunction(0, 0, Function(0x1106, 0x3044, kOhciClass));
    auto &B = Fabric.AddRootBridge({.Segment = 0, .RootBus = 0x40, .Descriptors = {AcpiDescriptor::Bus(0x40, 0x40)}});
    B.RootBus().AddFunction(2, 0, Function(0x14E4, 0x1600, 0x020000));
    auto &C = Fabric.AddRootBridge({.Segment = kFarSegment, .Descriptors = {AcpiDescriptor::Bus(0, 0)}});
    host::PciFunctionSpec Far = Function(0x1217, 0x00F7, kOhciClass);
    Far.SubsystemVendorId = 0x1234;
    Far.SubsystemId = 0x5678;
    C.RootBus().AddFunction(3, 0, Far);
    Boot();
  }

  // Every match from the start to EFI_NOT_FOUND.
  std::vector<PciLocation> Walk(const PCI_CONFIG_MATCH *const *List, BOOLEAN MatchAny, BOOLEAN Invert,
                                EFI_STATUS *Final = nullptr) {
    std::vector<PciLocation> Found;
    UINT32 S = 0xFFFFFFFF, B = 0xFFFFFFFF, D = 0xFFFFFFFF, F = 0xFFFFFFFF;
    EFI_STATUS Status;
    while ((Status = EnumeratePCISubsystem(&S, &B, &D, &F, List, MatchAny, Invert)) == EFI_SUCCESS) {
      Found.push_back({S, B, D, F});
      if (Found.size() > 100) break;
    }
    if (Final != nullptr) *Final = Status;
    else EXPECT_EQ(Status, EFI_NOT_FOUND);
    return Found;
  }

  const std::vector<PciLocation> All = {
      {0, 0, 0, 0},    {0, 0, 0x1C, 0}, {0, 0, 0x1F, 0}, {0, 0, 0x1F, 3},          {0, 1, 0, 0},
      {0, 1, 0, 1},    {0, 1, 5, 0},    {0, 1, 8, 0},    {0, 2, 0, 0},             {0, 0x40, 2, 0},
      {kFarSegment, 0, 3, 0}};
};

TEST_F(EnumerateTest, EveryPresentFunctionInLocationOrderReadingEachAbsentPositionOnce) {
  EXPECT_EQ(Walk(nullptr, FALSE, FALSE), All);

  // Buses 0-15 and 0x40 of segment 0 and bus 0 of the far segment; nothing else is read.
  const size_t Positions = (16 + 1 + 1) * 32 * 8;
  auto Absent = Fabric.AbsentReadCounts();
  EXPECT_EQ(Absent.size(), Positions - All.size());
  for (const auto &[Location, Count] : Absent) {
    ASSERT_EQ(Count, 1u) << host::ToString(Location);
  }
  for (const auto &R : Fabric.Log()) {
    ASSERT_TRUE(R.Location.Bus < 0x10 || R.Location.Bus == 0x40) << host::ToString(R.Location);
    ASSERT_FALSE(R.Write);
  }
}

TEST_F(EnumerateTest, MatchRulesAnyAndInvert) {
  struct Case {
    const char *Name;
    const PCI_CONFIG_MATCH *const *List;
    BOOLEAN MatchAny, Invert;
    std::vector<PciLocation> Expected;
  };
  const std::vector<PciLocation> Ohci = {{0, 1, 0, 0}, {0, 1, 0, 1}, {0, 2, 0, 0}, {kFarSegment, 0, 3, 0}};
  const Case Cases[] = {
      {"all rules", kOhciRules, FALSE, FALSE, Ohci},
      {"any rule", kOhciRules, TRUE, FALSE, {{0, 1, 0, 0}, {0, 1, 0, 1}, {0, 1, 5, 0}, {0, 2, 0, 0},
                                             {kFarSegment, 0, 3, 0}}},
      {"some rule fails", kOhciRules, FALSE, TRUE, {{0, 0, 0, 0}, {0, 0, 0x1C, 0}, {0, 0, 0x1F, 0}, {0, 0, 0x1F, 3},
                                                    {0, 1, 5, 0}, {0, 1, 8, 0}, {0, 0x40, 2, 0}}},
      {"every rule fails", kOhciRules, TRUE, TRUE, {{0, 0, 0, 0}, {0, 0, 0x1C, 0}, {0, 0, 0x1F, 0}, {0, 0, 0x1F, 3},
                                                    {0, 1, 8, 0}, {0, 0x40, 2, 0}}},
      {"empty list, inverted", kNoRules, FALSE, TRUE, All},
      {"eight-byte rule", kSubsystemRules, FALSE, FALSE, {{kFarSegment, 0, 3, 0}}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_EQ(Walk(C.List, C.MatchAny, C.Invert), C.Expected);
  }

  EFI_STATUS Status;
  EXPECT_TRUE(Walk(kBadWidthRules, FALSE, FALSE, &Status).empty());
  EXPECT_EQ(Status, EFI_INVALID_PARAMETER);
}

TEST_F(EnumerateTest, TheCursorMustNameTheLastMatch) {
  UINT32 S = 0xFFFFFFFF, B = 0xFFFFFFFF, D = 0xFFFFFFFF, F = 0xFFFFFFFF;
  EXPECT_EQ(EnumeratePCISubsystem(nullptr, &B, &D, &F, kOhciRules, FALSE, FALSE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(EnumeratePCISubsystem(&S, &B, &D, nullptr, kOhciRules, FALSE, FALSE), EFI_INVALID_PARAMETER);

  // A failing read ends the walk with its status and leaves the cursor alone.
  Fabric.FailFunction({0, 1, 0, 0}, EFI_DEVICE_ERROR);
  EXPECT_EQ(EnumeratePCISubsystem(&S, &B, &D, &F, kOhciRules, FALSE, FALSE), EFI_DEVICE_ERROR);
  EXPECT_EQ(S & B & D & F, 0xFFFFFFFFu);
  Fabric.ClearFaults();

  // The last match of the far segment, then the end: the cursor keeps the match.
  S = kFarSegment, B = 0, D = 3, F = 0;
  EXPECT_EQ(EnumeratePCISubsystem(&S, &B, &D, &F, kOhciRules, FALSE, FALSE), EFI_NOT_FOUND);
  EXPECT_EQ((PciLocation{S, B, D, F}), (PciLocation{kFarSegment, 0, 3, 0}));

  // A cursor on a function that does not match, or on an empty position: refused without searching.
  for (PciLocation Bad : {PciLocation{0, 0, 0x1F, 3}, PciLocation{0, 1, 0, 2}}) {
    Fabric.ClearLog();
    S = Bad.Segment, B = Bad.Bus, D = Bad.Device, F = Bad.Function;
    EXPECT_EQ(EnumeratePCISubsystem(&S, &B, &D, &F, kOhciRules, FALSE, FALSE), EFI_INVALID_PARAMETER);
    EXPECT_EQ((PciLocation{S, B, D, F}), Bad);
    for (const auto &R : Fabric.Log()) EXPECT_EQ(R.Location, Bad);
  }

  // Resuming from a match in the middle continues after it.
  S = 0, B = 1, D = 0, F = 1;
  ASSERT_EQ(EnumeratePCISubsystem(&S, &B, &D, &F, kOhciRules, FALSE, FALSE), EFI_SUCCESS);
  EXPECT_EQ((PciLocation{S, B, D, F}), (PciLocation{0, 2, 0, 0}));

  // No root bridge at all: nothing to find.
  ReleaseEfiPciSupportLib();
  S = B = D = F = 0xFFFFFFFF;
  EXPECT_EQ(EnumeratePCISubsystem(&S, &B, &D, &F, nullptr, FALSE, FALSE), EFI_NOT_FOUND);
}

}  // namespace
