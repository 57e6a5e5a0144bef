// The boot-services pool: tracking, failure switch, bad frees, addresses below 4 GB.
#include <cstring>

#include "Fixture.h"

namespace {

using PoolTest = FirmwareTest;

TEST_F(PoolTest, TracksLiveBlocksAndBytesBelow4G) {
  const size_t Base = Fw.Pool().LiveBlocks();
  void *A = nullptr, *B = nullptr, *C = nullptr;
  ASSERT_EQ(Bs->AllocatePool(EfiBootServicesData, 10, &A), EFI_SUCCESS);
  ASSERT_EQ(Bs->AllocatePool(EfiBootServicesData, 4000, &B), EFI_SUCCESS);
  ASSERT_EQ(Bs->AllocatePool(EfiBootServicesData, 0, &C), EFI_SUCCESS);
  for (void *P : {A, B, C}) {
    EXPECT_LT(uint64_t(reinterpret_cast<uintptr_t>(P)) + 4000, uint64_t(1) << 32);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(P) % 8, 0u);
  }
  EXPECT_NE(A, C);
  EXPECT_EQ(Fw.Pool().LiveBlocks(), Base + 3);
  EXPECT_EQ(Fw.Pool().LiveBytes(), 4010u);
  std::memset(B, 0x5A, 4000);  // the whole block is usable
  EXPECT_TRUE(Fw.Pool().IsLive(reinterpret_cast<uintptr_t>(B) + 3990, 10));
  EXPECT_FALSE(Fw.Pool().IsLive(reinterpret_cast<uintptr_t>(B) + 3990, 11));
  EXPECT_EQ(Bs->FreePool(B), EFI_SUCCESS);
  EXPECT_FALSE(Fw.Pool().IsLive(reinterpret_cast<uintptr_t>(B), 1));
  EXPECT_EQ(Fw.Pool().LiveBytes(), 10u);
  EXPECT_EQ(Bs->FreePool(A), EFI_SUCCESS);
  EXPECT_EQ(Bs->FreePool(C), EFI_SUCCESS);
  EXPECT_EQ(Fw.Pool().LiveBlocks(), Base);
  EXPECT_EQ(Fw.Pool().LiveBytes(), 0u);
}

TEST_F(PoolTest, FreedMemoryIsReusedOnceTheArenaRunsOut) {
  host::Firmware::Options O;
  O.PoolArenaBytes = 1 << 16;
  host::Firmware Small(O);
  EFI_BOOT_SERVICES *SBs = Small.BootServices();
  // Far more than the arena holds in total, so freed spans must be handed out again.
  for (int i = 0; i < 200; ++i) {
    void *P = nullptr;
    ASSERT_EQ(SBs->AllocatePool(EfiBootServicesData, 1000, &P), EFI_SUCCESS) << i;
    ASSERT_EQ(SBs->FreePool(P), EFI_SUCCESS);
  }
  void *Big = nullptr;
  EXPECT_EQ(SBs->AllocatePool(EfiBootServicesData, 1 << 17, &Big), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(Small.Violations().Empty()) << Small.Violations().Joined();
}

TEST_F(PoolTest, NthAllocationFails) {
  void *P[4] = {};
  Fw.Pool().FailNthAllocation(2);
  EXPECT_EQ(Bs->AllocatePool(EfiBootServicesData, 8, &P[0]), EFI_SUCCESS);
  EXPECT_EQ(Bs->AllocatePool(EfiBootServicesData, 8, &P[1]), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Bs->AllocatePool(EfiBootServicesData, 8, &P[2]), EFI_SUCCESS);
  Fw.Pool().FailNthAllocation(1, /*AndAfter=*/true);
  EXPECT_EQ(Bs->AllocatePool(EfiBootServicesData, 8, &P[3]), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Bs->AllocatePool(EfiBootServicesData, 8, &P[3]), EFI_OUT_OF_RESOURCES);
  Fw.Pool().FailNthAllocation(0);
  EXPECT_EQ(Bs->AllocatePool(EfiBootServicesData, 8, &P[3]), EFI_SUCCESS);
  for (void *Q : {P[0], P[2], P[3]}) EXPECT_EQ(Bs->FreePool(Q), EFI_SUCCESS);
  EXPECT_EQ(Fw.Pool().LiveBytes(), 0u);
}

TEST_F(PoolTest, FreeOfAnythingButALiveBlockIsAViolation) {
  void *P = nullptr;
  ASSERT_EQ(Bs->AllocatePool(EfiBootServicesData, 32, &P), EFI_SUCCESS);
  int OnStack = 0;
  EXPECT_EQ(Bs->FreePool(static_cast<char *>(P) + 8), EFI_INVALID_PARAMETER);  // inside a block
  EXPECT_EQ(Bs->FreePool(&OnStack), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->FreePool(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->FreePool(P), EFI_SUCCESS);
  EXPECT_EQ(Bs->FreePool(P), EFI_INVALID_PARAMETER);  // twice
  EXPECT_EQ(TakeViolations().size(), 4u);
  EXPECT_EQ(Bs->AllocatePool(EfiBootServicesData, 8, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(TakeViolations().size(), 1u);
}

// Pages: below 4 GB unless the machine has memory above it, the ceiling of
// AllocateMaxAddress kept, and each allocation freed only as it was made.
TEST_F(PoolTest, PagesBelowAndAbove4GB) {
  const uint64_t k4G = 1ull << 32;
  for (bool High : {false, true}) {
    if (High && sizeof(void *) < 8) continue;  // a 32-bit firmware has no memory above 4 GB
    SCOPED_TRACE(High ? "memory above 4 GB" : "memory below 4 GB only");
    Fw.Pool().PlacePoolAbove4G(High);
    void *P = nullptr;
    ASSERT_EQ(Bs->AllocatePool(EfiBootServicesData, 64, &P), EFI_SUCCESS);
    EXPECT_EQ(reinterpret_cast<uint64_t>(P) >= k4G, High);
    EFI_PHYSICAL_ADDRESS Any = 0, Low = 0xFFFFFFFF, Tiny = 0xFFFFF;
    ASSERT_EQ(Bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 2, &Any), EFI_SUCCESS);
    EXPECT_EQ(Any >= k4G, High);
    ASSERT_EQ(Bs->AllocatePages(AllocateMaxAddress, EfiBootServicesData, 3, &Low), EFI_SUCCESS);
    EXPECT_LE(Low + 3 * 4096 - 1, 0xFFFFFFFFull);
    EXPECT_EQ(Low % 4096, 0u);
    std::memset(reinterpret_cast<void *>(Low), 0x5A, 3 * 4096);  // every page is usable
    EXPECT_TRUE(Fw.Pool().IsLive(Low, 3 * 4096));
    EXPECT_EQ(Bs->AllocatePages(AllocateMaxAddress, EfiBootServicesData, 1, &Tiny), EFI_NOT_FOUND);
    EFI_PHYSICAL_ADDRESS At = Low;
    EXPECT_EQ(Bs->AllocatePages(AllocateAddress, EfiBootServicesData, 1, &At), EFI_NOT_FOUND);
    // Freed as allocated: the pages' own count, never FreePool; a pool block never FreePages.
    EXPECT_EQ(Bs->FreePages(Low, 2), EFI_NOT_FOUND);
    EXPECT_EQ(Bs->FreePool(reinterpret_cast<void *>(Low)), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Bs->FreePages(reinterpret_cast<uint64_t>(P), 1), EFI_NOT_FOUND);
    EXPECT_EQ(TakeViolations().size(), 3u);
    EXPECT_EQ(Bs->FreePages(Low, 3), EFI_SUCCESS);
    EXPECT_EQ(Bs->FreePages(Any, 2), EFI_SUCCESS);
    EXPECT_EQ(Bs->FreePages(Any, 2), EFI_NOT_FOUND);  // twice
    EXPECT_EQ(TakeViolations().size(), 1u);
    EXPECT_EQ(Bs->FreePool(P), EFI_SUCCESS);
  }
  Fw.Pool().PlacePoolAbove4G(false);
  EXPECT_EQ(Fw.Pool().LiveBytes(), 0u);
}

TEST_F(PoolTest, WritingPastABlockIsReportedAtFree) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer catches the overrun itself";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "the sanitizer catches the overrun itself";
#endif
#endif
  void *P = nullptr;
  ASSERT_EQ(Bs->AllocatePool(EfiBootServicesData, 13, &P), EFI_SUCCESS);
  static_cast<UINT8 *>(P)[13] = 0;
  EXPECT_EQ(Bs->FreePool(P), EFI_SUCCESS);
  auto V = TakeViolations();
  ASSERT_EQ(V.size(), 1u);
  EXPECT_NE(V[0].find("beyond its end"), std::string::npos);
}

TEST_F(PoolTest, SetMemAndOverlappingCopyMem) {
  UINT8 Buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  Bs->CopyMem(Buf + 2, Buf, 5);
  const UINT8 Want[8] = {1, 2, 1, 2, 3, 4, 5, 8};
  EXPECT_EQ(std::memcmp(Buf, Want, 8), 0);
  Bs->SetMem(Buf, 3, 0xEE);
  EXPECT_EQ(Buf[0], 0xEE);
  EXPECT_EQ(Buf[2], 0xEE);
  EXPECT_EQ(Buf[3], 2);
}

}  // namespace
