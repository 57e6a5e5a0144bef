// PHY register access through PhyControl, link power and link enable.
#include "tests/ohci/OhciFixture.h"

namespace {

using ohcitest::OhciMachine;

class PhyAccess : public OhciMachine {
 protected:
  void SetUp() override {
    OhciMachine::SetUp();
    Build();
    // The link-PHY interface is powered, as after TurnOnLPS.
    Hc->Times().LpsUs = 0;
    OhciRegWrite(Base(), OHCI_HCControlSet, OHCI_HCControl_LPS);
  }
  size_t PhyControlWrites() { return Hc->WritesTo(OHCI_PhyControl).size(); }
};

TEST_F(PhyAccess, ReadAndWriteReachThePhyRegisters) {
  Hc->Phy().SetConnected(1, true);
  EXPECT_EQ(PhyRegWrite(Base(), PHY_REG_PAGE_PORT_SELECT, 1), EFI_SUCCESS);
  UINT8 Value = 0;
  EXPECT_EQ(PhyRegRead(Base(), PHY_REG_PORT_STATUS, &Value), EFI_SUCCESS);
  EXPECT_NE(Value & PHY_Connected, 0);
  EXPECT_EQ(PhyRegRead(Base(), PHY_REG_TOTAL_PORTS, &Value), EFI_SUCCESS);
  EXPECT_EQ(Value, 0xE3);
  // Register 15 is in range (page 1 shows the product ID there).
  EXPECT_EQ(PhyRegRead(Base(), 15, &Value), EFI_SUCCESS);
  // The request words: rdReg with regAddr; wrReg with regAddr and wrData.
  auto Writes = Hc->WritesTo(OHCI_PhyControl);
  ASSERT_EQ(Writes.size(), 4u);
  EXPECT_EQ(Writes[0].Value, 0x4701u);
  EXPECT_EQ(Writes[1].Value, 0x8800u);
  EXPECT_EQ(Writes[3].Value, 0x8F00u);
}

TEST_F(PhyAccess, ControllerFormsUseTheRecordsBase) {
  OHCI_HOST_CONTROLLER Record{};
  Record.OhciBase = Base();
  EXPECT_EQ(HcPhyRegWrite(&Record, PHY_REG_LCTRL_CONTENDER, PHY_LCtrl | PHY_Contender), EFI_SUCCESS);
  UINT8 Value = 0;
  EXPECT_EQ(HcPhyRegRead(&Record, PHY_REG_LCTRL_CONTENDER, &Value), EFI_SUCCESS);
  EXPECT_EQ(Value & 0xC0, 0xC0);
  EXPECT_EQ(HcPhyRegRead(nullptr, PHY_REG_TOTAL_PORTS, &Value), EFI_INVALID_PARAMETER);
}

TEST_F(PhyAccess, BadArgumentsAreRefusedBeforeThePhyIsTouched) {
  UINT8 Value = 0x5A;
  const std::string Range = "Physical Register Address of Firewrie Host Controller should be in (0, 0xF].";
  struct Row {
    VOID *Base;
    UINT32 Reg;
    UINT8 *Out;
    std::vector<std::string> Lines;  // of the read, then of the write
  } Rows[] = {{nullptr, 2, &Value,
               {"PhyRegRead(): OHCI Base Address Should NOT be 0.", "PhyRegWrite(): OHCI Base Address Should NOT be 0."}},
              {Base(), 0, &Value, {"PhyRegRead(): " + Range, "PhyRegWrite(): " + Range}},
              {Base(), 16, &Value, {"PhyRegRead(): " + Range, "PhyRegWrite(): " + Range}},
              {Base(), 2, nullptr, {"PhyRegRead(): prdData Must Be Non-NULL."}}};
  for (const Row &R : Rows) {
    EXPECT_EQ(PhyRegRead(R.Base, R.Reg, R.Out), EFI_INVALID_PARAMETER) << R.Reg;
    if (R.Out != nullptr) {
      EXPECT_EQ(PhyRegWrite(R.Base, R.Reg, 1), EFI_INVALID_PARAMETER) << R.Reg;
    }
    ExpectLog(R.Lines);
  }
  EXPECT_EQ(PhyControlWrites(), 0u);
  EXPECT_EQ(Value, 0x5A);
}

TEST_F(PhyAccess, WriteSendsTheLowBitsOfDataAndAddress) {
  // UINT8 Data carries 8 bits; regAddr carries RegAddr 1..15 as is.
  EXPECT_EQ(PhyRegWrite(Base(), 0xF, 0xA5), EFI_SUCCESS);
  EXPECT_EQ(Hc->WritesTo(OHCI_PhyControl).back().Value, 0x4FA5u);
  ASSERT_FALSE(Hc->Phy().Writes().empty());
  EXPECT_EQ(Hc->Phy().Writes().back().Addr, 0xFu);
  EXPECT_EQ(Hc->Phy().Writes().back().Value, 0xA5);
}

TEST_F(PhyAccess, BusyInterfaceTimesOutWithoutARequest) {
  Hc->Fault().PhyInterfaceStuckBusy = true;
  UINT8 Value = 0x5A;
  uint64_t Start = Now();
  EXPECT_EQ(PhyRegRead(Base(), 2, &Value), EFI_TIMEOUT);
  EXPECT_EQ(Now() - Start, 100u * 10);  // 100 stalls of 10 us after the first look
  EXPECT_EQ(PhyRegWrite(Base(), 2, 1), EFI_TIMEOUT);
  EXPECT_EQ(PhyRegSetBits(Base(), 1, PHY_IBR), EFI_TIMEOUT);
  EXPECT_EQ(PhyControlWrites(), 0u);
  EXPECT_EQ(Value, 0x5A);
  ExpectLog({});  // timeouts of the handshake are not logged here
}

TEST_F(PhyAccess, UnansweredReadTimesOutAfterOneHundredLooks) {
  Hc->Fault().RdDoneNever = true;
  UINT8 Value = 0x5A;
  uint64_t Start = Now();
  EXPECT_EQ(PhyRegRead(Base(), 2, &Value), EFI_TIMEOUT);
  EXPECT_EQ(Now() - Start, 100u * 10);  // idle at once, then 100 stalls before giving up
  EXPECT_EQ(Value, 0x5A);
  // PhyRegSetBits writes nothing when its read fails.
  EXPECT_EQ(PhyRegSetBits(Base(), 1, PHY_IBR), EFI_TIMEOUT);
  EXPECT_EQ(PhyControlWrites(), 2u);
  EXPECT_TRUE(Hc->Phy().Writes().empty());
}

TEST_F(PhyAccess, AnswerForAnotherRegisterIsADeviceError) {
  Hc->Fault().ReplyForOtherRegister = true;  // rdAddr 3 for a request of register 2
  UINT8 Value = 0x5A;
  EXPECT_EQ(PhyRegRead(Base(), 2, &Value), EFI_DEVICE_ERROR);
  EXPECT_EQ(Value, 0x5A);
  EXPECT_EQ(PhyRegSetBits(Base(), 4, PHY_LCtrl), EFI_DEVICE_ERROR);
  EXPECT_TRUE(Hc->Phy().Writes().empty());
  ExpectLog({});
}

TEST_F(PhyAccess, SlowWriteTimesOutAndTheNextAccessWaitsForIt) {
  Hc->Times().PhyAccessUs = 1500;  // longer than the 1 ms a write waits
  EXPECT_EQ(PhyRegWrite(Base(), 4, PHY_LCtrl), EFI_TIMEOUT);
  EXPECT_TRUE(Hc->Phy().Writes().empty());
  // The next access finds wrReg still set and waits until the interface is idle.
  UINT8 Value = 0;
  Hc->Times().PhyAccessUs = 4;
  EXPECT_EQ(PhyRegRead(Base(), 4, &Value), EFI_SUCCESS);
  EXPECT_EQ(Value & PHY_LCtrl, PHY_LCtrl);
}

TEST_F(PhyAccess, SetBitsReadsOrsAndWritesBack) {
  Hc->Phy().WriteRegister(PHY_REG_1394A_FEATURES, PHY_Enab_multi);
  EXPECT_EQ(PhyRegSetBits(Base(), PHY_REG_1394A_FEATURES, PHY_Enab_accel), EFI_SUCCESS);
  EXPECT_EQ(Hc->Phy().ReadRegister(PHY_REG_1394A_FEATURES), PHY_Enab_accel | PHY_Enab_multi);
}

// TurnOnLPS and TurnOnLinkEnable: the first look after 50 ms, three looks in all.
struct PowerRow {
  const char *Name;
  EFI_STATUS (*Fn)(VOID *);
  UINT32 Bits;   // written to HCControlSet
  UINT32 Awaited;
  const char *Line;
};

TEST_F(PhyAccess, LinkPowerAndLinkEnableWaitInFiftyMillisecondSteps) {
  const PowerRow Rows[] = {
      {"TurnOnLPS", TurnOnLPS, OHCI_HCControl_LPS | OHCI_HCControl_postedWriteEnable, OHCI_HCControl_LPS,
       "TurnOnLPS() EFI_TIMEOUT. (OhciBase == 0x%x)"},
      {"TurnOnLinkEnable", TurnOnLinkEnable, OHCI_HCControl_linkEnable, OHCI_HCControl_linkEnable,
       "TurnOnLinkEnable() EFI_TIMEOUT. (OhciBase == 0x%x)"},
  };
  for (const PowerRow &Row : Rows) {
    SCOPED_TRACE(Row.Name);
    ClearLog();
    OhciRegWrite(Base(), OHCI_HCControlClear, OHCI_HCControl_LPS | OHCI_HCControl_linkEnable);
    // At once: still only seen after the first 50 ms stall.
    Hc->Times().LpsUs = Hc->Times().LinkEnableUs = 0;
    uint64_t Start = Now();
    EXPECT_EQ(Row.Fn(Base()), EFI_SUCCESS);
    EXPECT_EQ(Now() - Start, 50000u);
    EXPECT_EQ(Hc->WritesTo(OHCI_HCControlSet).back().Value, Row.Bits);
    EXPECT_EQ(Hc->HcControl() & Row.Bits, Row.Bits);
    // Within the third look.
    OhciRegWrite(Base(), OHCI_HCControlClear, Row.Awaited);
    Hc->Times().LpsUs = Hc->Times().LinkEnableUs = 120000;
    Start = Now();
    EXPECT_EQ(Row.Fn(Base()), EFI_SUCCESS);
    EXPECT_EQ(Now() - Start, 150000u);
    // Never.
    OhciRegWrite(Base(), OHCI_HCControlClear, Row.Awaited);
    Hc->Fault().LpsNeverSets = Hc->Fault().LinkEnableNeverSets = true;
    Start = Now();
    EXPECT_EQ(Row.Fn(Base()), EFI_TIMEOUT);
    EXPECT_EQ(Now() - Start, 150000u);
    char Line[96];
    std::snprintf(Line, sizeof Line, Row.Line, (unsigned)(uintptr_t)Base());
    ExpectLog({Line});
    Hc->Fault().LpsNeverSets = Hc->Fault().LinkEnableNeverSets = false;
  }
}

TEST_F(PhyAccess, PollHelperLooksFirstOnlyWhenAsked) {
  // softReset is clear: a look-first wait succeeds without a stall, a stall-first one after one.
  uint64_t Start = Now();
  UINT32 Last = 0;
  EXPECT_EQ(OhciWaitForBits(Base(), OHCI_HCControlSet, OHCI_HCControl_softReset, OHCI_WAIT_BITS_CLEAR, 5, 7,
                            OHCI_LOOK_FIRST, &Last),
            EFI_SUCCESS);
  EXPECT_EQ(Now(), Start);
  EXPECT_NE(Last & OHCI_HCControl_LPS, 0u);
  EXPECT_EQ(OhciWaitForBits(Base(), OHCI_HCControlSet, OHCI_HCControl_softReset, OHCI_WAIT_BITS_CLEAR, 5, 7,
                            OHCI_STALL_FIRST, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(Now(), Start + 7);
  // Count 0 with stall first: no look at all, a timeout.
  EXPECT_EQ(OhciWaitForBits(Base(), OHCI_HCControlSet, OHCI_HCControl_LPS, OHCI_WAIT_BITS_SET, 0, 7,
                            OHCI_STALL_FIRST, nullptr),
            EFI_TIMEOUT);
}

}  // namespace
