// The MMIO bus behind the hardware seam, and DMA into pool memory.
#include "Fixture.h"
#include "uefi/Mmio.h"

namespace {

using MmioDmaTest = FirmwareTest;

class Registers : public host::MmioDevice {
 public:
  UINT32 Read32(uint64_t Offset) override { return Offset == 0 ? 0x01010000u : Store[Offset / 4 % 4]; }
  void Write32(uint64_t Offset, UINT32 Value) override { Store[Offset / 4 % 4] = Value; }
  UINT32 Store[4] = {};
};

TEST_F(MmioDmaTest, SeamAccessesReachTheRegionThatDecodesThem) {
  Registers Dev;
  ASSERT_TRUE(Fw.Mmio().Map(0xFEB00000, 0x800, &Dev, "ohci0"));
  EXPECT_FALSE(Fw.Mmio().Map(0xFEB007FC, 0x10, &Dev, "overlap"));
  EXPECT_EQ(MmioRead32(0xFEB00000), 0x01010000u);
  MmioWrite32(0xFEB00008, 0xABCD);
  EXPECT_EQ(Dev.Store[2], 0xABCDu);
  EXPECT_EQ(MmioRead32(0xFEB00008), 0xABCDu);
  EXPECT_EQ(Fw.Mmio().RegionAt(0xFEB007FF), "ohci0");
  ASSERT_TRUE(Fw.Mmio().Move(0xFEB00000, 0xD0000000));
  EXPECT_EQ(MmioRead32(0xD0000008), 0xABCDu);
  EXPECT_TRUE(Fw.Violations().Empty());

  // Nothing decodes here any more; the last quadlet of the region still decodes; unaligned is refused.
  EXPECT_EQ(MmioRead32(0xFEB00008), 0xFFFFFFFFu);
  MmioWrite32(0xD0000800, 1);
  EXPECT_EQ(MmioRead32(0xD00007FC), Dev.Store[3]);
  EXPECT_EQ(MmioRead32(0xD0000002), 0xFFFFFFFFu);
  EXPECT_EQ(TakeViolations().size(), 3u);

  // A decoder gets the addresses no region claims.
  Fw.Mmio().AddDecoder([](uint64_t A, UINT32 *V) { return A == 0x1000 ? (*V = 7, true) : false; },
                       [](uint64_t, UINT32) { return false; });
  EXPECT_EQ(MmioRead32(0x1000), 7u);
  EXPECT_TRUE(Fw.Violations().Empty());
}

TEST_F(MmioDmaTest, TheNewestFirmwareOwnsTheSeam) {
  Registers Outer, Inner;
  ASSERT_TRUE(Fw.Mmio().Map(0x10000, 0x100, &Outer, "outer"));
  Outer.Store[1] = 1;
  {
    host::Firmware Second;
    ASSERT_TRUE(Second.Mmio().Map(0x10000, 0x100, &Inner, "inner"));
    Inner.Store[1] = 2;
    EXPECT_EQ(MmioRead32(0x10004), 2u);
  }
  EXPECT_EQ(MmioRead32(0x10004), 1u);
}

TEST_F(MmioDmaTest, DmaGoesOnlyIntoLivePoolBlocks) {
  void *Buf = nullptr;
  ASSERT_EQ(Bs->AllocatePool(EfiBootServicesData, 64, &Buf), EFI_SUCCESS);
  const uint64_t Phys = reinterpret_cast<uintptr_t>(Buf);
  EXPECT_TRUE(Fw.Dma().Write32(Phys + 60, 0x11223344, "ohci0"));
  EXPECT_EQ(static_cast<UINT8 *>(Buf)[60], 0x44);  // little-endian, as the controller writes it
  EXPECT_EQ(Fw.Dma().Read32(Phys + 60), 0x11223344u);
  EXPECT_TRUE(Fw.Violations().Empty());

  EXPECT_FALSE(Fw.Dma().Write32(Phys + 62, 0, "ohci0"));  // runs past the block
  EXPECT_EQ(Bs->FreePool(Buf), EFI_SUCCESS);
  EXPECT_FALSE(Fw.Dma().Write32(Phys, 0, "ohci0"));  // freed
  UINT32 Local = 0;
  EXPECT_FALSE(Fw.Dma().Write32(reinterpret_cast<uintptr_t>(&Local), 1, "ohci0"));  // not pool memory
  EXPECT_EQ(Local, 0u);
  auto V = TakeViolations();
  ASSERT_EQ(V.size(), 3u);
  EXPECT_NE(V[0].find("past the end"), std::string::npos);
  EXPECT_NE(V[1].find("freed"), std::string::npos);
}

}  // namespace
