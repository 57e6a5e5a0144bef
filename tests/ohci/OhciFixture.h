// A machine for the OHCI layer's tests: the emulated firmware, one root bridge with an
// OHCI controller at S00:B00:D03:F00 (its PHY on a cable bus of its own), the module's
// PCI support started on it, and register accesses routed to the fabric.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "efiutil/EfiDriverLib.h"
#include "ohci/OhciInternal.h"
#include "pci/PciSupportLib.h"
#include "platform/host/Firmware.h"
#include "platform/host/ohci/FireWire.h"
#include "platform/host/pci/PciFabric.h"

namespace ohcitest {

inline constexpr uint32_t kDevice = 3;

class OhciMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    EfiInitializeDriverLib(nullptr, Fw.SystemTable());
    Root = &Fabric.AddRootBridge();
    Wire = std::make_unique<host::FireWire>(Fw.Clock(), Fw.Dma());
  }

  void TearDown() override {
    ReleaseEfiPciSupportLib();
    Fabric.Remove();
    EXPECT_TRUE(Fw.Violations().Empty()) << Fw.Violations().Joined();
  }

  // Adds the controller (before Publish) and starts the machine.
  host::OhciController &Build(const host::OhciController::Config &Config = {},
                              const host::PciFunctionSpec &Spec = host::OhciFunctionSpec()) {
    Hc = &Wire->AddController(Root->RootBus(), kDevice, 0, Config, Spec);
    Start();
    return *Hc;
  }
  void Start() {
    ASSERT_EQ(Fabric.Install(Fw), EFI_SUCCESS);
    ASSERT_EQ(InitializeEfiPciSupportLib(), EFI_SUCCESS);
    Baseline = Fw.Pool().LiveBlocks();
  }

  // The register block as the module sees it.
  VOID *Base() const { return (VOID *)(UINTN)Fabric.Find({0, 0, kDevice, 0})->Bar(0)->Base; }
  uint64_t Now() { return Fw.Clock().Now(); }
  // Pool blocks the module holds beyond the machine's own.
  size_t HeldBlocks() { return Fw.Pool().LiveBlocks() - Baseline; }

  host::Firmware Fw;
  host::PciFabric Fabric;
  host::PciRootBridge *Root = nullptr;
  std::unique_ptr<host::FireWire> Wire;
  host::OhciController *Hc = nullptr;
  size_t Baseline = 0;

};

}  // namespace ohcitest
