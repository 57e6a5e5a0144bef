// The fixture of the PCI layer's tests: an emulated firmware with a PCI fabric, the
// driver library pointed at it, and a check that the pool ends where it started.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "efiutil/EfiDriverLib.h"
#include "pci/PciSupportInternal.h"
#include "platform/host/Firmware.h"
#include "platform/host/pci/PciFabric.h"

// Machine descriptions are written with designated initializers that leave the other fields at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

class PciLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(EfiInitializeDriverLib(nullptr, Firmware.SystemTable()), EFI_SUCCESS);
    PoolBlocks = Firmware.Pool().LiveBlocks();
    Fabric.KeepLog();
  }
  void TearDown() override {
    ReleaseEfiPciSupportLib();
    EXPECT_EQ(Firmware.Pool().LiveBlocks(), PoolBlocks) << "pool blocks left behind";
    EXPECT_TRUE(Firmware.Violations().Empty()) << Firmware.Violations().Joined();
    Fabric.Remove();
  }

  // Publishes the fabric, builds the root-bridge table and starts the log afresh.
  void Boot() {
    ASSERT_EQ(Fabric.Install(Firmware), EFI_SUCCESS);
    ASSERT_EQ(InitializeEfiPciSupportLib(), EFI_SUCCESS);
    Fabric.ClearLog();
  }

  host::Firmware Firmware;
  host::PciFabric Fabric;
  size_t PoolBlocks = 0;
};

// The description of a function with identity and class code.
inline host::PciFunctionSpec Function(uint16_t Vendor, uint16_t Device, uint32_t ClassCode,
                                      std::vector<host::PciBarSpec> Bars = {}) {
  host::PciFunctionSpec Desc;
  Desc.VendorId = Vendor;
  Desc.DeviceId = Device;
  Desc.ClassCode = ClassCode;
  Desc.Bars = std::move(Bars);
  return Desc;
}

inline constexpr uint32_t kOhciClass = 0x0C0010;
