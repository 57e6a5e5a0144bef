// Handle database semantics as the UEFI boot services give them.
#include "Fixture.h"

namespace {

using HandleDatabaseTest = FirmwareTest;

int IfaceA, IfaceB, IfaceC;

TEST_F(HandleDatabaseTest, InstallMultipleIsAllOrNothing) {
  EFI_HANDLE H = nullptr;
  const size_t Before = Fw.Handles().HandleCount();
  // The second pair names a protocol already in the list: nothing may stay installed.
  EXPECT_EQ(Bs->InstallMultipleProtocolInterfaces(&H, &kGuidA, &IfaceA, &kGuidA, &IfaceB, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(H, nullptr);
  EXPECT_EQ(Fw.Handles().HandleCount(), Before);
  VOID *I = nullptr;
  EXPECT_EQ(Bs->LocateProtocol(&kGuidA, nullptr, &I), EFI_NOT_FOUND);

  ASSERT_EQ(Bs->InstallMultipleProtocolInterfaces(&H, &kGuidA, &IfaceA, &kGuidB, &IfaceB, nullptr), EFI_SUCCESS);
  ASSERT_NE(H, nullptr);
  // On an existing handle a failure leaves what was there.
  EXPECT_EQ(Bs->InstallMultipleProtocolInterfaces(&H, &kGuidC, &IfaceC, &kGuidB, &IfaceB, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->HandleProtocol(H, &kGuidC, &I), EFI_UNSUPPORTED);
  EXPECT_EQ(I, nullptr);
  EXPECT_EQ(Bs->HandleProtocol(H, &kGuidB, &I), EFI_SUCCESS);
  EXPECT_EQ(I, &IfaceB);
}

TEST_F(HandleDatabaseTest, UninstallMultipleIsAllOrNothingAndTheLastProtocolTakesTheHandle) {
  EFI_HANDLE H = nullptr;
  ASSERT_EQ(Bs->InstallMultipleProtocolInterfaces(&H, &kGuidA, &IfaceA, &kGuidB, &IfaceB, nullptr), EFI_SUCCESS);
  // The wrong interface for B: A must stay.
  EXPECT_EQ(Bs->UninstallMultipleProtocolInterfaces(H, &kGuidA, &IfaceA, &kGuidB, &IfaceC, nullptr),
            EFI_INVALID_PARAMETER);
  VOID *I = nullptr;
  EXPECT_EQ(Bs->HandleProtocol(H, &kGuidA, &I), EFI_SUCCESS);
  EXPECT_EQ(Bs->UninstallMultipleProtocolInterfaces(H, &kGuidB, &IfaceB, &kGuidA, &IfaceA, nullptr), EFI_SUCCESS);
  EXPECT_FALSE(Fw.Handles().IsHandle(H));
  EXPECT_EQ(Bs->HandleProtocol(H, &kGuidA, &I), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->UninstallMultipleProtocolInterfaces(H, &kGuidA, &IfaceA, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(HandleDatabaseTest, SingleInterfaceServices) {
  EFI_HANDLE H = nullptr;
  EXPECT_EQ(Bs->InstallProtocolInterface(&H, &kGuidA, EFI_NATIVE_INTERFACE, &IfaceA), EFI_SUCCESS);
  EXPECT_EQ(Bs->InstallProtocolInterface(&H, &kGuidA, EFI_NATIVE_INTERFACE, &IfaceB), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->InstallProtocolInterface(nullptr, &kGuidA, EFI_NATIVE_INTERFACE, &IfaceA), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->UninstallProtocolInterface(H, &kGuidA, &IfaceB), EFI_NOT_FOUND);
  EXPECT_EQ(Bs->ReinstallProtocolInterface(H, &kGuidA, &IfaceA, &IfaceB), EFI_SUCCESS);
  VOID *I = nullptr;
  EXPECT_EQ(Bs->OpenProtocol(H, &kGuidA, &I, nullptr, nullptr, 0x02), EFI_SUCCESS);
  EXPECT_EQ(I, &IfaceB);
  EXPECT_EQ(Bs->OpenProtocol(H, &kGuidB, nullptr, nullptr, nullptr, 0x04), EFI_UNSUPPORTED);
  EXPECT_EQ(Bs->UninstallProtocolInterface(H, &kGuidA, &IfaceB), EFI_SUCCESS);
  EXPECT_FALSE(Fw.Handles().IsHandle(H));
}

TEST_F(HandleDatabaseTest, LocateFindsHandlesInCreationOrderWithAPoolBuffer) {
  EFI_HANDLE H1 = nullptr, H2 = nullptr, H3 = nullptr;
  ASSERT_EQ(Bs->InstallMultipleProtocolInterfaces(&H1, &kGuidA, &IfaceA, nullptr), EFI_SUCCESS);
  ASSERT_EQ(Bs->InstallMultipleProtocolInterfaces(&H2, &kGuidB, &IfaceB, nullptr), EFI_SUCCESS);
  ASSERT_EQ(Bs->InstallMultipleProtocolInterfaces(&H3, &kGuidA, &IfaceC, nullptr), EFI_SUCCESS);
  VOID *I = nullptr;
  EXPECT_EQ(Bs->LocateProtocol(&kGuidA, nullptr, &I), EFI_SUCCESS);
  EXPECT_EQ(I, &IfaceA);

  UINTN N = 99;
  EFI_HANDLE *Buf = nullptr;
  ASSERT_EQ(Bs->LocateHandleBuffer(ByProtocol, &kGuidA, nullptr, &N, &Buf), EFI_SUCCESS);
  ASSERT_EQ(N, 2u);
  EXPECT_EQ(Buf[0], H1);
  EXPECT_EQ(Buf[1], H3);
  EXPECT_TRUE(Fw.Pool().IsLive(reinterpret_cast<uintptr_t>(Buf), 2 * sizeof(EFI_HANDLE)));
  EXPECT_EQ(Bs->FreePool(Buf), EFI_SUCCESS);

  EXPECT_EQ(Bs->LocateHandleBuffer(ByProtocol, &kGuidC, nullptr, &N, &Buf), EFI_NOT_FOUND);
  EXPECT_EQ(N, 0u);
  EXPECT_EQ(Buf, nullptr);
  EXPECT_EQ(Bs->LocateHandleBuffer(ByProtocol, nullptr, nullptr, &N, &Buf), EFI_INVALID_PARAMETER);
  Fw.Pool().FailNthAllocation(1);
  EXPECT_EQ(Bs->LocateHandleBuffer(ByProtocol, &kGuidA, nullptr, &N, &Buf), EFI_OUT_OF_RESOURCES);

  UINTN Size = sizeof(EFI_HANDLE);
  EFI_HANDLE Two[2];
  EXPECT_EQ(Bs->LocateHandle(ByProtocol, &kGuidA, nullptr, &Size, Two), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 2 * sizeof(EFI_HANDLE));
  EXPECT_EQ(Bs->LocateHandle(ByProtocol, &kGuidA, nullptr, &Size, Two), EFI_SUCCESS);
  EXPECT_EQ(Two[1], H3);
}

TEST_F(HandleDatabaseTest, DuplicateDevicePathOnANewHandleIsAlreadyStarted) {
  static UINT8 Path[] = {0x04, 0x04, 0x08, 0x00, 'a', 0, 0, 0, 0x7F, 0xFF, 0x04, 0x00};
  static UINT8 Same[sizeof Path];
  std::copy(std::begin(Path), std::end(Path), Same);
  EFI_HANDLE H1 = nullptr, H2 = nullptr;
  ASSERT_EQ(Bs->InstallMultipleProtocolInterfaces(&H1, &EFI_DEVICE_PATH_PROTOCOL_GUID, Path, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Bs->InstallMultipleProtocolInterfaces(&H2, &EFI_DEVICE_PATH_PROTOCOL_GUID, Same, &kGuidA, &IfaceA,
                                                  nullptr),
            EFI_ALREADY_STARTED);
  EXPECT_EQ(H2, nullptr);
}

TEST_F(HandleDatabaseTest, InjectedFailuresHitTheChosenCall) {
  Fw.Faults().Fail(host::Service::HandleProtocol, EFI_DEVICE_ERROR, /*Skip=*/1, /*Times=*/1, kGuidA);
  EFI_HANDLE H = Fw.Handles().Create({{kGuidA, &IfaceA}, {kGuidB, &IfaceB}});
  VOID *I = nullptr;
  EXPECT_EQ(Bs->HandleProtocol(H, &kGuidB, &I), EFI_SUCCESS);  // another GUID: not counted
  EXPECT_EQ(Bs->HandleProtocol(H, &kGuidA, &I), EFI_SUCCESS);  // skipped
  EXPECT_EQ(Bs->HandleProtocol(H, &kGuidA, &I), EFI_DEVICE_ERROR);
  EXPECT_EQ(Bs->HandleProtocol(H, &kGuidA, &I), EFI_SUCCESS);
  EXPECT_EQ(Fw.Faults().Calls(host::Service::HandleProtocol), 4u);
}

}  // namespace
