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

// The two forms, and the one a build of this word size uses.
struct Form {
  const char *Name;
  EFI_STATUS (*Allocate)(UINTN, VOID **, UINTN, VOID **);
  void (*Free)(VOID *);
};
const Form Forms[] = {
    {"pool", AllocateAlignedPoolBuffer, [](VOID *Raw) { gBS->FreePool(Raw); }},
    {"pages", AllocateAlignedPageBuffer, FreeAlignedPageBuffer},
    {"this build's", AllocateAlignedBuffer, FreeAlignedBuffer},
};

TEST_F(AlignedBufferTest, AlignedZeroFilledAndBelow4GB) {
  struct Case {
    UINTN Size, Alignment;
  };
  const Case Cases[] = {{0x800, 2048}, {64, 16}, {0x1000, 4}, {100, 3}, {1, 1}, {0x2000, 0x1000}};
  for (const Form &F : Forms) {
    for (const Case &C : Cases) {
      SCOPED_TRACE(testing::Message() << F.Name << ", size " << C.Size << ", alignment " << C.Alignment);
      // Dirty memory first, so that the zero fill shows.
      void *Dirty = nullptr;
      ASSERT_EQ(gBS->AllocatePool(EfiBootServicesData, 0x4000, &Dirty), EFI_SUCCESS);
      std::memset(Dirty, 0xA5, 0x4000);
      gBS->FreePool(Dirty);
      EFI_PHYSICAL_ADDRESS DirtyPages = 0;
      ASSERT_EQ(gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, 4, &DirtyPages), EFI_SUCCESS);
      std::memset((void *)(uintptr_t)DirtyPages, 0xA5, 0x4000);
      gBS->FreePages(DirtyPages, 4);

      VOID *Raw = nullptr;
      VOID *Aligned = nullptr;
      ASSERT_EQ(F.Allocate(C.Size, &Raw, C.Alignment, &Aligned), EFI_SUCCESS);
      const uintptr_t R = (uintptr_t)Raw, A = (uintptr_t)Aligned;
      EXPECT_EQ(A % C.Alignment, 0u);
      EXPECT_GE(A, R);
      EXPECT_LE((uint64_t)A + C.Size - 1, 0xFFFFFFFFull);
      uintptr_t Start = 0;
      const host::Pool::Block *B = Firmware.Pool().Find(R, &Start);
      ASSERT_NE(B, nullptr);
      EXPECT_EQ(Start, R);
      EXPECT_LE(A + C.Size, R + B->Size);  // Size bytes follow the aligned address
      const uint8_t *Bytes = (const uint8_t *)Aligned;
      for (UINTN i = 0; i < C.Size; ++i) ASSERT_EQ(Bytes[i], 0) << i;
      if (!B->Pages) {
        EXPECT_LT(A - R, C.Alignment);
        if (R % C.Alignment == 0) {
          EXPECT_EQ(A, R);  // an aligned block is used as it is
        }
      }
      F.Free(Raw);
    }
  }
}

// A machine with much memory: pool comes from above 4 GB. The pool form refuses it (its
// block reaches above 4 GB); the page form and so a 64-bit build still get memory below.
TEST_F(AlignedBufferTest, PoolAbove4GB) {
  if (sizeof(void *) < 8) GTEST_SKIP() << "a 32-bit firmware has no memory above 4 GB";
  Firmware.Pool().PlacePoolAbove4G(true);
  VOID *Probe = nullptr;
  ASSERT_EQ(gBS->AllocatePool(EfiBootServicesData, 16, &Probe), EFI_SUCCESS);
  EXPECT_GT((uint64_t)(uintptr_t)Probe, 0xFFFFFFFFull);
  gBS->FreePool(Probe);

  VOID *Raw = (VOID *)0x1;
  VOID *Aligned = nullptr;
  EXPECT_EQ(AllocateAlignedPoolBuffer(0x800, &Raw, 2048, &Aligned), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Raw, nullptr);
  for (const Form *F : {&Forms[1], &Forms[2]}) {
    SCOPED_TRACE(F->Name);
    ASSERT_EQ(F->Allocate(0x800, &Raw, 2048, &Aligned), EFI_SUCCESS);
    EXPECT_LE((uint64_t)(uintptr_t)Aligned + 0x800 - 1, 0xFFFFFFFFull);
    EXPECT_TRUE(Firmware.Pool().Find((uintptr_t)Raw)->Pages);
    F->Free(Raw);
  }
  Firmware.Pool().PlacePoolAbove4G(false);
}

TEST_F(AlignedBufferTest, RefusedRequestsAndFirmwareFailures) {
  for (const Form &F : Forms) {
    SCOPED_TRACE(F.Name);
    VOID *Raw = (VOID *)0x1;
    VOID *Aligned = (VOID *)0x1;
    const uint64_t Allocations = Firmware.Pool().AllocationCount();
    EXPECT_EQ(F.Allocate(0, &Raw, 16, &Aligned), EFI_INVALID_PARAMETER);
    EXPECT_EQ(F.Allocate(16, nullptr, 16, &Aligned), EFI_INVALID_PARAMETER);
    EXPECT_EQ(F.Allocate(16, &Raw, 16, nullptr), EFI_INVALID_PARAMETER);
    EXPECT_EQ(F.Allocate(16, &Raw, 0, &Aligned), EFI_INVALID_PARAMETER);
    EXPECT_EQ(F.Allocate((UINTN)-8, &Raw, 16, &Aligned), EFI_INVALID_PARAMETER);  // the block's size wraps
    EXPECT_EQ(Raw, (VOID *)0x1);
    EXPECT_EQ(Firmware.Pool().AllocationCount(), Allocations);

    Firmware.Pool().FailNthAllocation(1);
    EXPECT_EQ(F.Allocate(0x800, &Raw, 2048, &Aligned), EFI_OUT_OF_RESOURCES);
  }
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
  const EFI_STATUS Status = AllocateAlignedPoolBuffer(0x800, &Raw, 2048, &Aligned);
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
