// The BAR check: layout walk, decoding, sizing by the probe, and what it leaves behind.
#include "tests/pci/PciFixture.h"
#include "uefi/Mmio.h"

namespace {

using host::PciBarKind;
using host::PciBarSpec;

struct BarResult {
  EFI_STATUS Status;
  BOOLEAN IsMemory = 0xEE, Is64Bit = 0xEE, Prefetchable = 0xEE;
  UINT64 Base = 0xEEEE, Size = 0xEEEE;
};

BarResult Check(UINT32 BarOffset, host::PciLocation L = {0, 0, 4, 0}) {
  BarResult R;
  R.Status = CheckGetPCIDeviceBAR(L.Segment, L.Bus, L.Device, L.Function, BarOffset, &R.IsMemory, &R.Is64Bit,
                                  &R.Prefetchable, &R.Base, &R.Size);
  return R;
}

struct BarCase {
  const char *Name;
  std::vector<PciBarSpec> Bars;
  UINT32 BarOffset;
  EFI_STATUS Status;
  BOOLEAN IsMemory, Is64Bit, Prefetchable;  // Prefetchable 0xEE: left as it was
  UINT64 Base, Size;
};

using BarTest = PciLayerTest;

TEST_F(BarTest, DecodesAndSizesEveryKindOfBar) {
  const PciBarSpec Io = {.Kind = PciBarKind::Io, .Size = 0x100, .Address = 0xE000};
  const PciBarSpec Io16 = {.Kind = PciBarKind::Io, .Size = 0x20, .Address = 0x1020, .Io16 = true};
  const PciBarSpec Mem = {.Kind = PciBarKind::Memory32, .Size = 0x1000, .Address = 0xF7E00000};
  const PciBarSpec Small = {.Kind = PciBarKind::Memory32, .Size = 0x400, .Address = 0xF7E01000};
  const PciBarSpec Prefetch = {.Kind = PciBarKind::Memory32, .Size = 0x100000, .Address = 0xE0000000,
                               .Prefetchable = true};
  const PciBarSpec Wide = {.Kind = PciBarKind::Memory64, .Size = 0x4000, .Address = 0xF7E04000, .Prefetchable = true};
  const PciBarSpec High = {.Kind = PciBarKind::Memory64, .Size = 0x200000000ull, .Address = 0x800000000ull};
  const PciBarSpec None = {};
  const BarCase Cases[] = {
      {"I/O", {Io}, 0x10, EFI_SUCCESS, FALSE, FALSE, 0xEE, 0xE000, 0x100},
      {"I/O decoding 16 bits", {Io16}, 0x10, EFI_SUCCESS, FALSE, FALSE, 0xEE, 0x1020, 0x20},
      {"32-bit memory", {Mem}, 0x10, EFI_SUCCESS, TRUE, FALSE, FALSE, 0xF7E00000, 0x1000},
      {"small memory", {Small}, 0x10, EFI_SUCCESS, TRUE, FALSE, FALSE, 0xF7E01000, 0x400},
      {"prefetchable", {Prefetch}, 0x10, EFI_SUCCESS, TRUE, FALSE, TRUE, 0xE0000000, 0x100000},
      {"64-bit", {Wide}, 0x10, EFI_SUCCESS, TRUE, TRUE, TRUE, 0xF7E04000, 0x4000},
      {"64-bit above 4 GB", {High}, 0x10, EFI_SUCCESS, TRUE, TRUE, FALSE, 0x800000000ull, 0x200000000ull},
      {"upper half of a 64-bit BAR", {Wide, Mem}, 0x14, EFI_INVALID_PARAMETER, 0xEE, 0xEE, 0xEE, 0xEEEE, 0xEEEE},
      {"the BAR after a 64-bit BAR", {Wide, Mem}, 0x18, EFI_SUCCESS, TRUE, FALSE, FALSE, 0xF7E00000, 0x1000},
      {"BAR 5 after unused slots", {None, None, None, None, None, Io}, 0x24, EFI_SUCCESS, FALSE, FALSE, 0xEE, 0xE000,
       0x100},
      {"unused BAR", {Mem}, 0x14, EFI_SUCCESS, TRUE, FALSE, FALSE, 0, 0},
      {"beyond BAR 5", {Mem}, 0x28, EFI_INVALID_PARAMETER, 0xEE, 0xEE, 0xEE, 0xEEEE, 0xEEEE},
      {"not a BAR start", {Mem}, 0x12, EFI_INVALID_PARAMETER, 0xEE, 0xEE, 0xEE, 0xEEEE, 0xEEEE},
      {"below the BARs", {Mem}, 0x0C, EFI_INVALID_PARAMETER, 0xEE, 0xEE, 0xEE, 0xEEEE, 0xEEEE},
  };
  for (const BarCase &C : Cases) {
    SCOPED_TRACE(C.Name);
    host::PciFabric Local;
    Local.KeepLog();
    host::PciFunctionSpec Desc = Function(0x104C, 0x8023, kOhciClass, C.Bars);
    Desc.Status = EFI_PCI_STATUS_CAPABILITY | EFI_PCI_STATUS_RECEIVED_MASTER_ABORT;
    auto &F = Local.AddRootBridge().RootBus().AddFunction(4, 0, Desc);
    ASSERT_EQ(Local.Publish(Firmware.BootServices()), EFI_SUCCESS);
    ASSERT_EQ(InitializeEfiPciSupportLib(), EFI_SUCCESS);
    const auto Before = F.Peek(PCI_COMMAND_OFFSET, 4);
    std::vector<uint32_t> Bars;
    for (uint32_t Offset = 0x10; Offset <= 0x24; Offset += 4) Bars.push_back(F.Peek(Offset, 4));
    Local.ClearLog();

    BarResult R = Check(C.BarOffset);
    EXPECT_EQ(R.Status, C.Status);
    EXPECT_EQ(R.IsMemory, C.IsMemory);
    EXPECT_EQ(R.Is64Bit, C.Is64Bit);
    EXPECT_EQ(R.Prefetchable, C.Prefetchable);
    EXPECT_EQ(R.Base, C.Base);
    EXPECT_EQ(R.Size, C.Size);

    // Everything as it was, status bits included; only the probe and its restore were written,
    // with memory decoding off in between.
    EXPECT_EQ(F.Peek(PCI_COMMAND_OFFSET, 4), Before);
    for (uint32_t i = 0; i < Bars.size(); ++i) EXPECT_EQ(F.Peek(0x10 + 4 * i, 4), Bars[i]) << i;
    EXPECT_TRUE(Local.UnexpectedWrites().empty()) << Local.UnexpectedWrites()[0];
    // The first write turns memory decoding off, the last puts the Command register back,
    // and the BAR is written only in between.
    const auto Writes = Local.Writes();
    if (C.Status == EFI_SUCCESS) {
      ASSERT_GE(Writes.size(), 4u);
      EXPECT_EQ(Writes.front().Offset, PCI_COMMAND_OFFSET);
      EXPECT_EQ(Writes.front().Value & EFI_PCI_COMMAND_MEMORY_SPACE, 0u);
      EXPECT_EQ(Writes.back().Offset, PCI_COMMAND_OFFSET);
      EXPECT_EQ(Writes.back().Value & 0xFFFF, Before & 0xFFFF);
      for (size_t i = 1; i + 1 < Writes.size(); ++i) {
        EXPECT_TRUE(Writes[i].Offset == C.BarOffset || Writes[i].Offset == C.BarOffset + 4) << Writes[i].Offset;
      }
    } else {
      EXPECT_TRUE(Writes.empty());
    }
    ReleaseEfiPciSupportLib();
    Local.Unpublish();
  }
}

TEST_F(BarTest, OutPointersAreRequired) {
  Fabric.AddRootBridge().RootBus().AddFunction(4, 0, Function(1, 2, kOhciClass));
  Boot();
  BOOLEAN A, B, C;
  UINT64 Base, Size;
  EXPECT_EQ(CheckGetPCIDeviceBAR(0, 0, 4, 0, 0x10, nullptr, &B, &C, &Base, &Size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CheckGetPCIDeviceBAR(0, 0, 4, 0, 0x10, &A, &B, nullptr, &Base, &Size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(CheckGetPCIDeviceBAR(0, 0, 4, 0, 0x10, &A, &B, &C, &Base, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Fabric.Log().empty());
}

TEST_F(BarTest, AFailedAccessEndsTheCheckWithItsStatusAndTheDeviceIsPutBack) {
  const PciBarSpec Wide = {.Kind = PciBarKind::Memory64, .Size = 0x4000, .Address = 0xF7E04000};
  const PciBarSpec Mem = {.Kind = PciBarKind::Memory32, .Size = 0x800, .Address = 0xF7E00000};
  auto &F = Fabric.AddRootBridge().RootBus().AddFunction(4, 0, Function(0x104C, 0x8023, kOhciClass, {Wide, Mem}));
  Boot();
  const uint32_t Command = F.Peek(PCI_COMMAND_OFFSET, 4);
  const uint64_t Bar64 = F.Peek(0x10, 4) | (uint64_t)F.Peek(0x14, 4) << 32;
  const uint32_t Bar32 = F.Peek(0x18, 4);

  for (UINT32 BarOffset : {0x10u, 0x18u}) {
    Fabric.ClearLog();
    ASSERT_EQ(Check(BarOffset).Status, EFI_SUCCESS);
    const size_t Accesses = Fabric.Log().size();
    for (size_t N = 1; N <= Accesses; ++N) {
      SCOPED_TRACE(testing::Message() << "BAR 0x" << std::hex << BarOffset << ", access " << std::dec << N);
      Fabric.ClearLog();
      Fabric.FailNthAccess(N, EFI_DEVICE_ERROR);
      EXPECT_EQ(Check(BarOffset).Status, EFI_DEVICE_ERROR);
      Fabric.ClearFaults();
      // Whatever failed before the restores is put back by them; a failed restore itself
      // leaves its register as the probe had it, and then memory decoding stays off.
      ASSERT_GE(Fabric.Log().size(), N);
      const auto &Failed = Fabric.Log()[N - 1];
      ASSERT_TRUE(EFI_ERROR(Failed.Status));
      const bool CommandRestoreFailed = Failed.Write && Failed.Offset == PCI_COMMAND_OFFSET &&
                                        (Failed.Value & EFI_PCI_COMMAND_MEMORY_SPACE) != 0;
      const bool BarRestoreFailed = Failed.Write && Failed.Offset >= 0x10 && Failed.Value != 0xFFFFFFFFu;
      if (!CommandRestoreFailed && !BarRestoreFailed) EXPECT_EQ(F.Peek(PCI_COMMAND_OFFSET, 4), Command);
      else EXPECT_EQ(F.Peek(PCI_COMMAND_OFFSET, 4), Command & ~(uint32_t)EFI_PCI_COMMAND_MEMORY_SPACE);
      if (!BarRestoreFailed) {
        EXPECT_EQ(F.Peek(0x10, 4) | (uint64_t)F.Peek(0x14, 4) << 32, Bar64);
        EXPECT_EQ(F.Peek(0x18, 4), Bar32);
        EXPECT_TRUE(Fabric.UnexpectedWrites().empty()) << Fabric.UnexpectedWrites()[0];
      }
      // The next round starts from the device as it was.
      F.Poke(PCI_COMMAND_OFFSET, 4, Command);
      F.Poke(0x10, 4, (uint32_t)Bar64);
      F.Poke(0x14, 4, (uint32_t)(Bar64 >> 32));
      F.Poke(0x18, 4, Bar32);
    }
  }
}

class BlockModel : public host::MmioDevice {
 public:
  UINT32 Read32(uint64_t Offset) override { return Offset == 0x1C ? 0x31333934u : (UINT32)Offset; }
  void Write32(uint64_t, UINT32) override {}
};

TEST_F(BarTest, TheRegisterBlockAnswersAtTheBaseTheCheckReports) {
  BlockModel Model;
  auto &Bridge = Fabric.AddRootBridge().RootBus().AddBridge(0x1E, 0, {.SecondaryBus = 1, .SubordinateBus = 1});
  auto &F = Bridge.SecondaryBus().AddFunction(0, 0, Function(0x104C, 0x8023, kOhciClass,
                                                             {{.Kind = PciBarKind::Memory32, .Size = 0x800}}));
  F.AttachMmio(0, Model);
  Boot();
  BarResult R = Check(0x10, {0, 1, 0, 0});
  ASSERT_EQ(R.Status, EFI_SUCCESS);
  EXPECT_EQ(R.Size, 0x800u);
  EXPECT_EQ(MmioRead32((UINTN)R.Base + 0x1C), 0x31333934u);
  EXPECT_EQ(MmioRead32((UINTN)R.Base + 0x7FC), 0x7FCu);
}

}  // namespace
