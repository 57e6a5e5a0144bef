// What the emulated controller refuses as a real one does, each reported as a violation:
// DMA while the PCI function may not master the bus, and register access beyond the host
// bus clock's registers before link power is on.
#include "tests/ohci/OhciFixture.h"

namespace {

using namespace ohcitest;

class HardwareRules : public OhciMachine {
 protected:
  // The violations reported so far, taken off the log.
  std::vector<std::string> TakeViolations() {
    std::vector<std::string> V = Fw.Violations().All();
    Fw.Violations().Clear();
    return V;
  }
};

TEST_F(HardwareRules, WithoutBusMasterTheSelfIdPacketsNeverReachMemory) {
  Build();
  Wire->AttachDevice(*Hc);
  host::PciFunction &Fn = *Fabric.Find({0, 0, kDevice, 0});
  Fn.Poke(PCI_COMMAND_OFFSET, 2, Fn.Command() & ~EFI_PCI_COMMAND_BUS_MASTER);
  OHCI_HOST_CONTROLLER *Record = nullptr;
  // Every bus reset's Self-ID phase is refused, so the start runs out of attempts.
  EXPECT_EQ(OpenAndStart1394HostController(0, 0, kDevice, 0, &Record), EFI_TIMEOUT);
  EXPECT_EQ(Hc->SelfIdPhasesStored(), 0u);
  const auto V = TakeViolations();
  ASSERT_FALSE(V.empty());
  for (const auto &Text : V)
    EXPECT_NE(Text.find("OHCI Self-ID reception: DMA at 0x"), std::string::npos) << Text;
  EXPECT_NE(V[0].find("while the PCI Command register has Bus Master enable off"), std::string::npos) << V[0];
  EXPECT_EQ(HeldBlocks(), 0u);
}

TEST_F(HardwareRules, ABridgeThatMayNotMasterStopsTheDmaOfWhatIsBehindIt) {
  host::PciBridgeSpec Desc;
  Desc.SecondaryBus = Desc.SubordinateBus = 1;
  auto &Bridge = Root->RootBus().AddBridge(0x1E, 0, Desc);
  Hc = &Wire->AddController(Bridge.SecondaryBus(), 0, 0);
  Start();
  host::PciFunction &Fn = *Fabric.Find({0, 1, 0, 0});
  Fn.Poke(PCI_COMMAND_OFFSET, 2, Fn.Command() | EFI_PCI_COMMAND_MEMORY_SPACE | EFI_PCI_COMMAND_BUS_MASTER);
  OHCI_HOST_CONTROLLER *Record = nullptr;
  ASSERT_EQ(OpenAndStart1394HostController(0, 1, 0, 0, &Record), EFI_SUCCESS);
  ASSERT_EQ(Close1394HostController(Record), EFI_SUCCESS);
  EXPECT_TRUE(TakeViolations().empty());
  Bridge.Poke(PCI_COMMAND_OFFSET, 2, Bridge.Command() & ~EFI_PCI_COMMAND_BUS_MASTER);
  EXPECT_EQ(OpenAndStart1394HostController(0, 1, 0, 0, &Record), EFI_TIMEOUT);
  EXPECT_FALSE(TakeViolations().empty());
}

TEST_F(HardwareRules, AnArContextWithoutBusMasterFetchesNothing) {
  Build();
  PowerLink();
  OHCI_AR_CONTEXT Ar{};
  ASSERT_EQ(AllocateArContext(&Ar, 8192, 1024), EFI_SUCCESS);
  BuildArDescriptorProgram(&Ar);
  host::PciFunction &Fn = *Fabric.Find({0, 0, kDevice, 0});
  Fn.Poke(PCI_COMMAND_OFFSET, 2, Fn.Command() & ~EFI_PCI_COMMAND_BUS_MASTER);
  StartArContext(Base(), OHCI_AsReqRcvContextBase, Ar.Descriptors);
  EXPECT_TRUE(Hc->ArRequest().Program.empty());
  EXPECT_EQ(Hc->ArRequest().Control & OHCI_ContextControl_active, 0u);
  const auto V = TakeViolations();
  ASSERT_EQ(V.size(), 1u);
  EXPECT_NE(V[0].find("OHCI AR context: DMA at 0x"), std::string::npos) << V[0];
  OhciRegWrite(Base(), OHCI_HCControlSet, OHCI_HCControl_softReset);
  Fw.Clock().Advance(100);
  FreeAlignedBuffer(Ar.DescriptorRawBuffer);
  FreeAlignedBuffer(Ar.DataRawBuffer);
}

TEST_F(HardwareRules, BeforeLinkPowerOnlyTheHostBusClockRegistersAnswer) {
  host::OhciController::Config Config;
  Config.IsoXmitContexts = 6;
  Config.IsoRecvContexts = 3;
  Build(Config);
  // Version to VendorID, HCControl and the interrupt registers answer at once, also while
  // LPS is still coming up: a driver counts the isochronous contexts by their masks then.
  EXPECT_EQ(OhciRegRead(Base(), OHCI_Version), 0x01010010u);
  EXPECT_EQ(OhciRegRead(Base(), OHCI_BusID), 0x31333934u);
  OhciRegWrite(Base(), OHCI_HCControlSet, OHCI_HCControl_LPS);
  EXPECT_EQ(OhciRegRead(Base(), OHCI_HCControlSet) & OHCI_HCControl_LPS, 0u);
  struct Probe {
    UINT32 Set, Clear, Expected;
  };
  for (const Probe &P : {Probe{OHCI_IsoXmitIntMaskSet, OHCI_IsoXmitIntMaskClear, 0x3Fu},
                         Probe{OHCI_IsoRecvIntMaskSet, OHCI_IsoRecvIntMaskClear, 0x7u},
                         Probe{OHCI_IntMaskSet, OHCI_IntMaskClear, 0xFFFFFFFFu}}) {
    OhciRegWrite(Base(), P.Set, 0xFFFFFFFFu);
    EXPECT_EQ(OhciRegRead(Base(), P.Set), P.Expected);
    OhciRegWrite(Base(), P.Clear, 0xFFFFFFFFu);
    EXPECT_EQ(OhciRegRead(Base(), P.Set), 0u);
  }
  EXPECT_TRUE(TakeViolations().empty());

  struct Row {
    UINT32 Offset;
    const char *Name;
  };
  const Row Rows[] = {{OHCI_LinkControlSet, "LinkControlSet"}, {OHCI_NodeID, "NodeID"}, {OHCI_PhyControl, "PhyControl"},
                      {OHCI_SelfIDCount, "SelfIDCount"}, {OHCI_ArRequestContextControlSet, "AR Request ContextControlSet"},
                      {OHCI_AtRequestCommandPtr, "AT Request CommandPtr"},
                      {OHCI_IsochronousCycleTimer, "IsochronousCycleTimer"}};
  for (const Row &R : Rows) {
    SCOPED_TRACE(R.Name);
    OhciRegWrite(Base(), OHCI_IntEventClear, OHCI_Int_regAccessFail);
    EXPECT_EQ(OhciRegRead(Base(), R.Offset), 0xFFFFFFFFu);
    // The failed access is an event software can see.
    EXPECT_EQ(OhciRegRead(Base(), OHCI_IntEventSet) & OHCI_Int_regAccessFail, OHCI_Int_regAccessFail);
    OhciRegWrite(Base(), R.Offset, 0);
    const auto V = TakeViolations();
    ASSERT_EQ(V.size(), 2u);
    EXPECT_NE(V[0].find("OHCI register read at offset 0x"), std::string::npos) << V[0];
    EXPECT_NE(V[0].find(std::string("(") + R.Name + ") while HCControl.LPS is 0"), std::string::npos) << V[0];
    EXPECT_NE(V[1].find("OHCI register write at offset"), std::string::npos) << V[1];
  }
  // A PHY request written before link power is refused, not held back.
  OhciRegWrite(Base(), OHCI_PhyControl, OHCI_PhyControl_rdReg | (2u << OHCI_PhyControl_regAddrShift));
  EXPECT_EQ(TakeViolations().size(), 1u);
  Fw.Clock().Advance(Hc->Times().LpsUs);
  EXPECT_EQ(OhciRegRead(Base(), OHCI_PhyControl) & OHCI_PhyControl_rdReg, 0u);
  EXPECT_TRUE(TakeViolations().empty());
}

}  // namespace
