// Aligned, zero-filled pool blocks below 4 GB.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "diaglib/DiagOutput.h"
#include "platform/host/FileVolume.h"
#include "platform/host/LoadedImage.h"
#include "platform/host/TempDir.h"
#include "tests/pci/PciFixture.h"

namespace {

using AlignedBufferTest = PciLayerTest;

TEST_F(AlignedBufferTest, AlignedZeroFilledAndBelow4GB) {
  struct Case {
    UINTN Size, Alignment;
  };
  const Case Cases[] = {{0x800, 2048}, {64, 16}, {0x1000, 4}, {100, 3}, {1, 1}, {0x2000, 0x1000}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(testing::Message() << "size " << C.Size << ", alignment " << C.Alignment);
    // A dirty pool block first, so that the zero fill shows.
    void *Dirty = nullptr;
    ASSERT_EQ(gBS->AllocatePool(EfiBootServicesData, C.Size + C.Alignment, &Dirty), EFI_SUCCESS);
    std::memset(Dirty, 0xA5, C.Size + C.Alignment);
    gBS->FreePool(Dirty);

    VOID *Raw = nullptr;
    VOID *Aligned = nullptr;
    ASSERT_EQ(AllocateAlignedBuffer(C.Size, &Raw, C.Alignment, &Aligned), EFI_SUCCESS);
    const uintptr_t R = (uintptr_t)Raw, A = (uintptr_t)Aligned;
    EXPECT_EQ(A % C.Alignment, 0u);
    EXPECT_GE(A, R);
    EXPECT_LT(A - R, C.Alignment);
    EXPECT_LE((uint64_t)R + C.Size + C.Alignment - 1, 0xFFFFFFFFull);
    EXPECT_TRUE(Firmware.Pool().IsLive(R, C.Size + C.Alignment));
    const uint8_t *Bytes = (const uint8_t *)Raw;
    for (UINTN i = 0; i < C.Size + C.Alignment; ++i) ASSERT_EQ(Bytes[i], 0) << i;
    if (R % C.Alignment == 0) {
      EXPECT_EQ(A, R);  // an aligned block is used as it is
    }
    gBS->FreePool(Raw);
  }
}

TEST_F(AlignedBufferTest, RefusedRequestsAndPoolFailures) {
  VOID *Raw = (VOID *)0x1;
  VOID *Aligned = (VOID *)0x1;
  const uint64_t Allocations = Firmware.Pool().AllocationCount();
  EXPECT_EQ(AllocateAlignedBuffer(0, &Raw, 16, &Aligned), EFI_INVALID_PARAMETER);
  EXPECT_EQ(AllocateAlignedBuffer(16, nullptr, 16, &Aligned), EFI_INVALID_PARAMETER);
  EXPECT_EQ(AllocateAlignedBuffer(16, &Raw, 16, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(AllocateAlignedBuffer(16, &Raw, 0, &Aligned), EFI_INVALID_PARAMETER);
  EXPECT_EQ(AllocateAlignedBuffer((UINTN)-8, &Raw, 16, &Aligned), EFI_INVALID_PARAMETER);  // Size + Alignment wraps
  EXPECT_EQ(Raw, (VOID *)0x1);
  EXPECT_EQ(Firmware.Pool().AllocationCount(), Allocations);

  Firmware.Pool().FailNthAllocation(1);
  EXPECT_EQ(AllocateAlignedBuffer(0x800, &Raw, 2048, &Aligned), EFI_OUT_OF_RESOURCES);
}

// A pool that hands out host heap blocks, which lie above 4 GB on a 64-bit host.
std::set<void *> gHighBlocks;
uintptr_t gLastHighBlock = 0;
EFI_STATUS EFIAPI HighAllocatePool(EFI_MEMORY_TYPE, UINTN Size, VOID **Buffer) {
  *Buffer = std::malloc(Size);
  gHighBlocks.insert(*Buffer);
  gLastHighBlock = (uintptr_t)*Buffer;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI HighFreePool(VOID *Buffer) {
  if (gHighBlocks.erase(Buffer) == 0) return EFI_INVALID_PARAMETER;
  std::free(Buffer);
  return EFI_SUCCESS;
}

TEST_F(AlignedBufferTest, ABlockReachingAbove4GBIsGivenBackAndLogged) {
  // The debug log on a volume of its own.
  host::TempDir Dir("pci-log-");
  Dir.Write("EFI/Tools/Pallistor.efi", "");
  auto Volume = std::make_unique<host::FileVolume>(Firmware, Dir.Path());
  auto Image = std::make_unique<host::LoadedImage>(Firmware, Volume->DeviceHandle());
  ASSERT_EQ(InitializeDebugLog(Image->Handle(), Firmware.SystemTable()), EFI_SUCCESS);

  EFI_BOOT_SERVICES *Bs = Firmware.BootServices();
  const auto SavedAllocate = Bs->AllocatePool;
  const auto SavedFree = Bs->FreePool;
  Bs->AllocatePool = HighAllocatePool;
  Bs->FreePool = HighFreePool;
  VOID *Raw = nullptr;
  VOID *Aligned = nullptr;
  const EFI_STATUS Status = AllocateAlignedBuffer(0x800, &Raw, 2048, &Aligned);
  Bs->AllocatePool = SavedAllocate;
  Bs->FreePool = SavedFree;
  const std::string Log = Dir.Read("EFI/Tools/Debug.log");

  // The log goes back to having no volume before the volume goes.
  host::LoadedImage Detached(Firmware, nullptr);
  InitializeDebugLog(Detached.Handle(), Firmware.SystemTable());
  Image.reset();
  Volume.reset();

  if (Status == EFI_SUCCESS && (uintptr_t)Raw + 0x1000 - 1 <= 0xFFFFFFFFu) {
    HighFreePool(Raw);
    GTEST_SKIP() << "the host heap lies below 4 GB";
  }
  EXPECT_EQ(Status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Raw, nullptr);
  EXPECT_TRUE(gHighBlocks.empty());
  // The whole address, not its low half; the line has no line end of its own.
  char Expected[80];
  std::snprintf(Expected, sizeof Expected, "AllocateAlignedBuffer(): Buffer(0x%llX) is above 4GB.",
                (unsigned long long)gLastHighBlock);
  EXPECT_NE(Log.find(Expected), std::string::npos) << Log;
}

}  // namespace
