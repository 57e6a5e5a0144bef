// A machine for the OHCI layer's tests: the emulated firmware with the module's volume
// (for the debug log), one root bridge with an OHCI controller at S00:B00:D03:F00 (its
// PHY on a cable bus of its own), and the module's PCI support started on it.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "diaglib/DiagOutput.h"
#include "efiutil/EfiDriverLib.h"
#include "ohci/OhciInternal.h"
#include "pci/PciSupportLib.h"
#include "platform/host/FileVolume.h"
#include "platform/host/Firmware.h"
#include "platform/host/LoadedImage.h"
#include "platform/host/TempDir.h"
#include "platform/host/ohci/FireWire.h"
#include "platform/host/pci/PciFabric.h"

namespace ohcitest {

inline constexpr uint32_t kDevice = 3;

class OhciMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    EfiInitializeDriverLib(Image.Handle(), Fw.SystemTable());
    ClearLog();  // creates \EFI\Tools, where the log goes
    ASSERT_EQ(InitializeDebugLog(Image.Handle(), Fw.SystemTable()), EFI_SUCCESS);
    // Memory windows below 4 GB and above it, as a machine with 64-bit BARs has them.
    host::PciRootBridgeSpec Desc;
    Desc.Descriptors = {host::AcpiDescriptor::Bus(0, 0xFF), host::AcpiDescriptor::Io(0x1000, 0xFFFF),
                        host::AcpiDescriptor::Memory(0x80000000ull, 0xDFFFFFFFull),
                        host::AcpiDescriptor::Memory(0x100000000ull, 0x1FFFFFFFFull, 0, true)};
    Root = &Fabric.AddRootBridge(Desc);
    Wire = std::make_unique<host::FireWire>(Fw.Clock(), Fw.Dma());
  }

  void TearDown() override {
    ReleaseEfiPciSupportLib();
    Fabric.Remove();
    EXPECT_TRUE(Fw.Violations().Empty()) << Fw.Violations().Joined();
  }

  // Adds the controller (before Publish) and starts the machine.
  host::OhciController &Build(const host::OhciController::Config &Config = {},
                              const host::PciFunctionSpec &Desc = host::OhciFunctionSpec()) {
    Hc = &Wire->AddController(Root->RootBus(), kDevice, 0, Config, Desc);
    Start();
    // What the adapter walk leaves before the controller is opened: decoding and mastering.
    host::PciFunction &Fn = *Fabric.Find({0, 0, kDevice, 0});
    Fn.Poke(PCI_COMMAND_OFFSET, 2, Fn.Command() | EFI_PCI_COMMAND_MEMORY_SPACE | EFI_PCI_COMMAND_BUS_MASTER);
    return *Hc;
  }
  void Start() {
    ASSERT_EQ(Fabric.Install(Fw), EFI_SUCCESS);
    ASSERT_EQ(InitializeEfiPciSupportLib(), EFI_SUCCESS);
    Baseline = Fw.Pool().LiveBlocks();
  }

  // Link power on, as TurnOnLPS leaves it: the registers beyond HCControl answer from now on.
  void PowerLink() {
    OhciRegWrite(Base(), OHCI_HCControlSet, OHCI_HCControl_LPS);
    Fw.Clock().Advance(Hc->Times().LpsUs);
  }
  // The register block as the module sees it.
  VOID *Base() const { return (VOID *)(UINTN)Fabric.Find({0, 0, kDevice, 0})->Bar(0)->Base; }
  uint64_t Now() { return Fw.Clock().Now(); }
  // The debug log's lines since the last ClearLog, without their time stamps.
  std::vector<std::string> Log() const {
    std::string Text = Dir.Read("EFI/Tools/Debug.log");
    std::vector<std::string> Lines;
    for (size_t At = 0; At < Text.size();) {
      size_t End = Text.find("\r\n", At);
      std::string Line = Text.substr(At, End == std::string::npos ? std::string::npos : End - At);
      size_t Stamp = Line.find("  ");
      Lines.push_back(Stamp == std::string::npos ? Line : Line.substr(Stamp + 2));
      At = End == std::string::npos ? Text.size() : End + 2;
    }
    return Lines;
  }
  void ClearLog() { Dir.Write("EFI/Tools/Debug.log", ""); }
  // The log holds exactly these lines (and ClearLog for the next check).
  void ExpectLog(const std::vector<std::string> &Lines) {
    EXPECT_EQ(Log(), Lines);
    ClearLog();
  }

  // Pool blocks the module holds beyond the machine's own.
  size_t HeldBlocks() { return Fw.Pool().LiveBlocks() - Baseline; }

  host::Firmware Fw;
  host::TempDir Dir{"ohci-"};
  host::FileVolume Volume{Fw, Dir.Path()};
  host::LoadedImage Image{Fw, Volume.DeviceHandle()};
  host::PciFabric Fabric;
  host::PciRootBridge *Root = nullptr;
  std::unique_ptr<host::FireWire> Wire;
  host::OhciController *Hc = nullptr;
  size_t Baseline = 0;

};

}  // namespace ohcitest
