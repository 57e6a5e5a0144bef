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
