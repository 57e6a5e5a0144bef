// Our UEFI definitions against the values the UEFI specification fixes.
#include <gtest/gtest.h>

#include "uefi/Uefi.h"

TEST(UefiDefinitions, StatusCodesAndTheir32BitForm) {
  EXPECT_EQ(EfiStatusCode32(EFI_SUCCESS), 0u);
  EXPECT_EQ(EfiStatusCode32(EFI_INVALID_PARAMETER), 0x80000002u);
  EXPECT_EQ(EfiStatusCode32(EFI_NOT_FOUND), 0x8000000Eu);
  EXPECT_EQ(EfiStatusCode32(EFI_TIMEOUT), 0x80000012u);
  EXPECT_EQ(EfiStatusCode32(EFI_WARN_BUFFER_TOO_SMALL), 4u);
  EXPECT_TRUE(EFI_ERROR(EFI_ABORTED));
  EXPECT_FALSE(EFI_ERROR(EFI_WARN_DELETE_FAILURE));
}

TEST(UefiDefinitions, PciConfigurationAddress) {
  EXPECT_EQ(EfiPciAddress(0x12, 0x1F, 7, 0x3C), 0x121F073Cull);
  // Offsets beyond 0xFF go to ExtendedRegister.
  EXPECT_EQ(EfiPciAddress(1, 2, 3, 0x100), 0x0000010001020300ull);
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_PCI_ADDRESS a{};
  UINT64 v = EfiPciAddress(0xAB, 3, 1, 0x10);
  static_assert(sizeof a == sizeof v);
  __builtin_memcpy(&a, &v, sizeof a);
  EXPECT_EQ(a.Bus, 0xAB);
  EXPECT_EQ(a.Device, 3);
  EXPECT_EQ(a.Function, 1);
  EXPECT_EQ(a.Register, 0x10);
  EXPECT_EQ(a.ExtendedRegister, 0u);
}

TEST(UefiDefinitions, DevicePathNodeHelpers) {
  UINT8 bytes[] = {0x01, 0x01, 0x06, 0x00, 0x00, 0x1E, 0x7F, 0xFF, 0x04, 0x00};
  auto *node = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(bytes);
  EXPECT_EQ(DevicePathNodeLength(node), 6);
  EXPECT_FALSE(IsDevicePathEnd(node));
  EXPECT_TRUE(IsDevicePathEnd(NextDevicePathNode(node)));
  EXPECT_EQ(EisaPnpId(0x0A03), 0x0A0341D0u);
}
