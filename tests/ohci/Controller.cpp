// Opening, starting and closing a controller on the emulated machine, every fault of the
// start, and the buffers' lifetime against the controller's DMA.
#include "tests/ohci/OhciFixture.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using ohcitest::kDevice;
using ohcitest::OhciMachine;

// The remainder form takes any nonzero A, not just a power of two.
bool Aligned(const void *P, uintptr_t A) { return ((uintptr_t)P % A) == 0; }

class ControllerTest : public OhciMachine {
 protected:
  // Opens function 0 of kDevice on bus 0. On success the caller owns the record and has to hand it
  // to Close1394HostController, which is why the tests count the held blocks after closing.
  EFI_STATUS Open(OHCI_HOST_CONTROLLER **Out) { return OpenAndStart1394HostController(0, 0, kDevice, 0, Out); }
};

TEST_F(ControllerTest, StartBringsTheControllerFullyUp) {
  Build();
  auto Device = Wire->AttachDevice(*Hc);
  (void)Device;
  OHCI_HOST_CONTROLLER *Record = nullptr;
  uint64_t Start = Now();
  ASSERT_EQ(Open(&Record), EFI_SUCCESS);
  ASSERT_NE(Record, nullptr);
  EXPECT_GE(Now() - Start, 150000u);  // LPS, link enable and the Self-ID phase each wait 50 ms at least
  EXPECT_EQ(Record->OhciBase, Base());
  EXPECT_EQ(Record->PriReqMask, 0x3Fu);
  EXPECT_EQ(Record->IsoXmitContextMask, 0xFFu);  // 8 IT and 4 IR contexts unless the description says
  EXPECT_EQ(Record->IsoRecvContextMask, 0xFu);
  EXPECT_TRUE(Aligned(Record->SelfIdBuffer, 2048));
  EXPECT_EQ(Record->AtRequest.Size, 4096u);
  EXPECT_TRUE(Aligned(Record->AtResponse.Buffer, 16));
  EXPECT_EQ(HeldBlocks(), 8u);  // the record and its seven buffers

  // The controller state the start leaves.
  uint32_t HcControl = OhciRegRead(Base(), OHCI_HCControlSet);
  EXPECT_EQ(HcControl & (OHCI_HCControl_LPS | OHCI_HCControl_linkEnable | OHCI_HCControl_postedWriteEnable |
                         OHCI_HCControl_aPhyEnhanceEnable | OHCI_HCControl_noByteSwapData),
            OHCI_HCControl_LPS | OHCI_HCControl_linkEnable | OHCI_HCControl_postedWriteEnable |
                OHCI_HCControl_aPhyEnhanceEnable);
  EXPECT_EQ(Hc->LinkControl() & 0x00300600, OHCI_LinkControl_rcvSelfID | OHCI_LinkControl_cycleMaster);
  EXPECT_EQ(OhciRegRead(Base(), OHCI_SelfIDBuffer), (UINT32)(uintptr_t)Record->SelfIdBuffer);
  EXPECT_EQ(OhciRegRead(Base(), OHCI_IntMaskSet), 0u);
  EXPECT_EQ(OhciRegRead(Base(), OHCI_IsoXmitIntMaskSet), 0u);
  EXPECT_EQ(OhciRegRead(Base(), OHCI_FairnessControl), 0u);
  EXPECT_EQ(Hc->WritesTo(OHCI_ATRetries).back().Value, 0x00C8082Fu);
  EXPECT_EQ(Hc->WritesTo(OHCI_PhysicalUpperBound).back().Value, 0x00010000u);
  EXPECT_EQ(Hc->WritesTo(OHCI_InitialBandwidthAvailable).back().Value, 4915u);
  EXPECT_EQ(Hc->WritesTo(OHCI_InitialChannelsAvailableHi).back().Value, 0xFFFFFFFEu);
  EXPECT_EQ(Hc->WritesTo(OHCI_IsochronousCycleTimer).back().Value, 0x02000000u);
  for (UINT32 Filter : {OHCI_AsReqFilterHiSet, OHCI_AsReqFilterLoSet, OHCI_PhyReqFilterHiSet, OHCI_PhyReqFilterLoSet})
    EXPECT_EQ(OhciRegRead(Base(), Filter), 0xFFFFFFFFu);
  // The PHY: LCtrl and Contender, RHB, the 1394a enhancements.
  EXPECT_EQ(Hc->Phy().ReadRegister(PHY_REG_LCTRL_CONTENDER) & 0xC0, 0xC0);
  EXPECT_TRUE(Hc->Phy().RootHoldoff());
  EXPECT_EQ(Hc->Phy().ReadRegister(PHY_REG_1394A_FEATURES) & 3, 3);
  // A valid Self-ID set of two nodes, the local node root: two leaves would contend,
  // and RHB wins it (the device would win otherwise).
  EXPECT_EQ(GetLastSelfIdPhyId(Record), 1u);
  EXPECT_TRUE(Hc->Phy().IsRoot());
  EXPECT_NE(OhciRegRead(Base(), OHCI_NodeID) & OHCI_NodeID_root, 0u);

  // Both AR contexts run the INPUT_MORE programs they fetched from memory.
  for (const auto *Ctx : {&Hc->ArRequest(), &Hc->ArResponse()}) {
    const OHCI_AR_CONTEXT &Ar = Ctx == &Hc->ArRequest() ? Record->ArRequest : Record->ArResponse;
    EXPECT_EQ(Ctx->Control & (OHCI_ContextControl_run | OHCI_ContextControl_active | OHCI_ContextControl_dead),
              OHCI_ContextControl_run | OHCI_ContextControl_active);
    EXPECT_EQ(Ctx->CommandPtr, (UINT32)(uintptr_t)Ar.Descriptors | 1);
    ASSERT_EQ(Ctx->Program.size(), 8u);
    for (size_t i = 0; i < 8; ++i) {
      EXPECT_EQ(Ctx->Program[i][0], 0x283C0000u | 1024);
      EXPECT_EQ(Ctx->Program[i][1], (UINT32)(uintptr_t)Ar.Data + 1024 * i);
      EXPECT_EQ(Ctx->Program[i][2], i < 7 ? (UINT32)(uintptr_t)&Ar.Descriptors[i + 1] | 1 : 0u);
      EXPECT_EQ(Ctx->Program[i][3], 1024u);
    }
  }

  // The controller rewrites the Self-ID buffer when the bus resets on its own: the header
  // quadlet first, its generation one up and the same as SelfIDCount's.
  UINT32 Generation = (OhciRegRead(Base(), OHCI_SelfIDCount) >> 16) & 0xFF;
  Wire->AttachDevice(*Hc);
  Fw.Clock().Advance(1000);
  EXPECT_EQ(GetLastSelfIdPhyId(Record), 2u);
  UINT32 Count = OhciRegRead(Base(), OHCI_SelfIDCount);
  EXPECT_EQ((Count >> 16) & 0xFF, (Generation + 1) & 0xFF);
  EXPECT_EQ(Count & 0x7FC, 4u + 3 * 8);
  EXPECT_EQ((((UINT32 *)Record->SelfIdBuffer)[0] >> 16) & 0xFF, (Generation + 1) & 0xFF);

  unsigned Resets = Hc->SoftResetsCompleted();
  EXPECT_FALSE(Hc->Stopped());
  EXPECT_EQ(Close1394HostController(Record), EFI_SUCCESS);
  EXPECT_EQ(Hc->SoftResetsCompleted(), Resets + 1);
  EXPECT_TRUE(Hc->Stopped());
  EXPECT_EQ(HeldBlocks(), 0u);
  // Stopped: a later bus reset writes nothing into the freed Self-ID buffer.
  unsigned Stored = Hc->SelfIdPhasesStored();
  Wire->RemoveAllDevices();
  Fw.Clock().Advance(1000);
  EXPECT_EQ(Hc->SelfIdPhasesStored(), Stored);
}

// The start's register writes (PHY requests aside), in their order.
TEST_F(ControllerTest, StartWritesTheRegistersInOrder) {
  Build();
  OHCI_HOST_CONTROLLER *Record = nullptr;
  ASSERT_EQ(Open(&Record), EFI_SUCCESS);
  constexpr uint32_t Ones = 0xFFFFFFFF;
  // These addresses are known only after the start has allocated its buffers, so they are read
  // from the record. The 1 in the two program pointers is the descriptor count.
  const uint32_t SelfId = (UINT32)(uintptr_t)Record->SelfIdBuffer;
  const uint32_t ReqProgram = (UINT32)(uintptr_t)Record->ArRequest.Descriptors | 1;
  const uint32_t RspProgram = (UINT32)(uintptr_t)Record->ArResponse.Descriptors | 1;
  // The order carries meaning. The soft reset comes first because it puts registers back to their
  // defaults, and the link is powered before the registers that depend on it are used. The Self-ID
  // buffer address is written before Self-ID reception (0x200) and before linkEnable (0x00020000),
  // so the first Self-ID phase has somewhere to go. Each AR context gets its command pointer
  // before its run bit (0x8000), since running starts the descriptor fetch.
  const std::vector<std::pair<uint32_t, uint32_t>> Expected = {
      {OHCI_HCControlSet, 0x00010000}, {OHCI_HCControlSet, 0x000C0000}, {OHCI_HCControlClear, 0x40000000},
      {OHCI_IntMaskClear, Ones}, {OHCI_IntEventClear, Ones}, {OHCI_IsoRecvIntMaskSet, Ones},
      {OHCI_IsoRecvIntMaskClear, Ones}, {OHCI_IsoRecvIntEventClear, Ones}, {OHCI_IsoXmitIntMaskSet, Ones},
      {OHCI_IsoXmitIntMaskClear, Ones}, {OHCI_IsoXmitIntEventClear, Ones},
      {OHCI_FairnessControl, 0xFF}, {OHCI_FairnessControl, 0}, {OHCI_ATRetries, 0x00C8082F},
      {OHCI_PhysicalUpperBound, 0x00010000}, {OHCI_SelfIDBuffer, SelfId},
      {OHCI_LinkControlClear, 0x00000400}, {OHCI_LinkControlSet, 0x00000200},
      {OHCI_HCControlSet, 0x00400000}, {OHCI_HCControlSet, 0x00020000},
      {OHCI_IntEventClear, 0x00030000}, {OHCI_IntEventClear, 0x00038000},
      {OHCI_PhyReqFilterLoSet, Ones}, {OHCI_PhyReqFilterHiSet, Ones}, {OHCI_AsReqFilterLoSet, Ones},
      {OHCI_AsReqFilterHiSet, Ones},
      {OHCI_InitialChannelsAvailableLo, Ones}, {OHCI_InitialBandwidthAvailable, 4915},
      {OHCI_InitialChannelsAvailableHi, 0xFFFFFFFE}, {OHCI_IsochronousCycleTimer, 0x02000000},
      {OHCI_LinkControlClear, 0x00100000}, {OHCI_LinkControlSet, 0x00200000},
      {OHCI_ArRequestCommandPtr, ReqProgram}, {OHCI_ArRequestContextControlSet, 0x00008000},
      {OHCI_ArResponseCommandPtr, RspProgram}, {OHCI_ArResponseContextControlSet, 0x00008000},
  };
  std::vector<std::pair<uint32_t, uint32_t>> Seen;
  // Whatever is not a PHY request is kept, so an extra or repeated write fails the comparison just
  // as a swapped one does.
  for (const auto &W : Hc->Writes())
    if (W.Offset != OHCI_PhyControl) Seen.push_back({W.Offset, W.Value});
  EXPECT_EQ(Seen, Expected);
  EXPECT_EQ(Close1394HostController(Record), EFI_SUCCESS);
}

// The rows show which bits decide: bits 16 to 23 must be 0x01, and the low byte may be 0x00 or
// 0x10. 0xFE01FF10 passes although its other bits are set, while 0x01010020 fails on the low byte
// alone.
TEST_F(ControllerTest, VersionCheckIgnoresGuidRomAndOtherBits) {
  const struct {
    uint32_t Version;
    EFI_STATUS Status;
  } Rows[] = {{0x01010010, EFI_SUCCESS}, {0x00010010, EFI_SUCCESS}, {0x00010000, EFI_SUCCESS},
              {0xFE01FF10, EFI_SUCCESS}, {0x01010020, EFI_UNSUPPORTED}, {0x00020000, EFI_UNSUPPORTED},
              {0x00000000, EFI_UNSUPPORTED}};
  Build();
  for (const auto &Row : Rows) {
    SCOPED_TRACE(Row.Version);
    // The version is changed between opens on one machine, so each open has to read the register
    // afresh.
    Hc->Settings().Version = Row.Version;
    OHCI_HOST_CONTROLLER *Record = nullptr;
    EXPECT_EQ(Open(&Record), Row.Status);
    if (Row.Status == EFI_SUCCESS) {
      ASSERT_NE(Record, nullptr);
      EXPECT_EQ(Close1394HostController(Record), EFI_SUCCESS);
    } else {
      EXPECT_EQ(Record, nullptr);
      char Line[64];
      // The message prints the whole register value, including the bits that the check ignores.
      std::snprintf(Line, sizeof Line, "OHCI Version Unsupported. (OHCI_VERSION == 0x%08X)", (unsigned)Row.Version);
      ExpectLog({Line});
    }
    EXPECT_EQ(HeldBlocks(), 0u);
  }
}

// Every fault the start can meet: its status, its lines (the last of them: inverse
// lines name packet values), nothing held afterwards, and no DMA into freed memory
// (checked by the fixture) when the bus resets later.
TEST_F(ControllerTest, StartFailuresReleaseEverything) {
  Build();
  char Text[96];
  std::snprintf(Text, sizeof Text, "(OhciBase == 0x%X)", (unsigned)(uintptr_t)Base());
  const std::string At = Text, S = "Start1394HostController(): ";
  const std::string GiveUp = "PhyBusReset(): Can NOT Get Valid Self-ID Packets Array. (EFI_TIMEOUT)";
  const struct {
    const char *Name;
    // PhyFaultRegister narrows a PHY fault to one register. Without it the fault already hits the
    // first PHY step, the Contender and LCtrl bits; with 1 it hits the RHB step and with 5 the
    // 1394a step.
    host::OhciController::Faults Fault;
    EFI_STATUS Status;
    // Tail holds the final lines of the log and Lines the full count. Five inconsistent sets log
    // one line each and then the two lines of Tail, 7 in all. Four log 4 lines and the start still
    // succeeds, so the fifth bus reset is the last chance.
    std::vector<std::string> Tail;
    size_t Lines;
  } Rows[] = {
      {"soft reset never clears", {.SoftResetNeverClears = true}, EFI_TIMEOUT, {S + "Soft-Reset Failed. (Time out)"}, 1},
      {"LPS never sets", {.LpsNeverSets = true}, EFI_TIMEOUT,
       {"TurnOnLPS() EFI_TIMEOUT. " + At, S + "TurnOnLPS() Failed. (Time out)"}, 2},
      {"PHY interface stuck busy", {.PhyInterfaceStuckBusy = true}, EFI_TIMEOUT,
       {S + "Set Contender, LCtrl Bits Failed. (Time out)"}, 1},
      {"rdDone never", {.RdDoneNever = true}, EFI_TIMEOUT, {S + "Set Contender, LCtrl Bits Failed. (Time out)"}, 1},
      {"reply for another register", {.ReplyForOtherRegister = true}, EFI_DEVICE_ERROR,
       {S + "Set Contender, LCtrl Bits Failed. (Device Error)"}, 1},
      {"RHB read answered for another register", {.ReplyForOtherRegister = true, .PhyFaultRegister = 1},
       EFI_DEVICE_ERROR, {S + "Set RHB Failed. (Device Error)"}, 1},
      {"register 5 read never answered", {.RdDoneNever = true, .PhyFaultRegister = 5}, EFI_TIMEOUT,
       {"Init1394aFeatures(): Enable 1394a enhancements in PHY layer Failed. (Time out)",
        S + "Init1394aFeatures() Failed. (Time out)"},
       2},
      {"linkEnable never sets", {.LinkEnableNeverSets = true}, EFI_TIMEOUT,
       {"TurnOnLinkEnable() EFI_TIMEOUT. " + At, S + "TurnOnLinkEnable() Failed. (Time out)"}, 2},
      {"selfIDComplete never", {.SelfIdCompleteNever = true}, EFI_TIMEOUT,
       {GiveUp, S + "PhyBusReset() Failed. (Time out)"}, 2},
      {"empty Self-ID phase", {.EmptySelfIdPhase = true}, EFI_NOT_READY,
       {"PhyBusReset(): No Self-ID Patckets Received. (EFI_NOT_READY)", S + "PhyBusReset() Failed. (Not Ready)"}, 2},
      {"inconsistent Self-ID sets for five resets", {.InconsistentSelfIdSets = 5}, EFI_TIMEOUT,
       {GiveUp, S + "PhyBusReset() Failed. (Time out)"}, 7},
      {"inconsistent Self-ID sets for four resets", {.InconsistentSelfIdSets = 4}, EFI_SUCCESS, {}, 4},
  };
  Wire->AttachDevice(*Hc);
  for (const auto &Row : Rows) {
    SCOPED_TRACE(Row.Name);
    // Clearing per row keeps the line count below to this row's start alone.
    ClearLog();
    Hc->Fault() = Row.Fault;
    OHCI_HOST_CONTROLLER *Record = nullptr;
    EXPECT_EQ(Open(&Record), Row.Status);
    if (Row.Status == EFI_SUCCESS) {
      ASSERT_NE(Record, nullptr);
      EXPECT_EQ(Close1394HostController(Record), EFI_SUCCESS);
    } else {
      EXPECT_EQ(Record, nullptr);
    }
    EXPECT_EQ(HeldBlocks(), 0u);
    std::vector<std::string> Lines = Log();
    EXPECT_EQ(Lines.size(), Row.Lines);
    // A failed size check does not stop the test, so this guard keeps the iterator from going
    // before the start of a log that is too short.
    if (Lines.size() >= Row.Tail.size()) {
      EXPECT_EQ(std::vector<std::string>(Lines.end() - Row.Tail.size(), Lines.end()), Row.Tail);
    }
    // A later bus reset finds the controller stopped, or (soft reset broken) never
    // given a buffer that is gone.
    Hc->Fault() = {};
    // Both calls disturb the wire with the faults lifted, so a controller still holding a freed
    // address would write to it now. Attaching again also gives the next row its second node.
    Wire->RemoveAllDevices();
    Wire->AttachDevice(*Hc);
    Fw.Clock().Advance(1000);
    // This asserts rather than expects, because a violation would still be on the list in the rows
    // that follow.
    ASSERT_TRUE(Fw.Violations().Empty()) << Fw.Violations().Joined();
    // Back to a clean controller for the next row.
    ASSERT_EQ(OhciSoftReset(Base()), EFI_SUCCESS);
  }
}

TEST_F(ControllerTest, EachFailingAllocationIsReturnedAndNothingLeaks) {
  Build();
  // The record, then the Self-ID, AT request, AT response, AR request descriptors and
  // data, AR response descriptors and data buffers.
  const char *Buffers[] = {nullptr, "Self ID Receive", "AT Request", "AT Response", "AR Request", "AR Request",
                           "AR Response", "AR Response"};
  // N counts from 1 and from the moment of arming, so each round lets N - 1 allocations through.
  // With N = 5 the AR request descriptors fail, and the four blocks allocated before them must be
  // given back.
  for (uint64_t N = 1; N <= 8; ++N) {
    SCOPED_TRACE(N);
    ClearLog();
    Fw.Pool().FailNthAllocation(N);
    OHCI_HOST_CONTROLLER *Record = nullptr;
    EXPECT_EQ(Open(&Record), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(Record, nullptr);
    EXPECT_EQ(HeldBlocks(), 0u);
    // Zero matches no allocation, which disarms the failure before the log is checked.
    Fw.Pool().FailNthAllocation(0);
    // The null entry is the record itself, whose failed allocation is reported by status only.
    if (Buffers[N - 1] == nullptr) {
      ExpectLog({});
    } else {
      ExpectLog({std::string("Start1394HostController(): Allocate ") + Buffers[N - 1] +
                 " Buffer Failed. (Out of Resources)"});
    }
  }
  EXPECT_EQ(Hc->SoftResetsCompleted(), 0u) << "the start allocates before it resets";
}

TEST_F(ControllerTest, WithoutPhyProgrammingRegisterFiveAndEnhancementsStayAlone) {
  Build({.ProgramPhyEnable = false});
  OHCI_HOST_CONTROLLER *Record = nullptr;
  ASSERT_EQ(Open(&Record), EFI_SUCCESS);
  // The checks go through the writes rather than the final state, since a value that was set and
  // later undone would not show in a readback.
  for (const auto &W : Hc->Phy().Writes()) EXPECT_NE(W.Addr, PHY_REG_1394A_FEATURES);
  for (const auto &W : Hc->WritesTo(OHCI_HCControlSet)) EXPECT_EQ(W.Value & OHCI_HCControl_aPhyEnhanceEnable, 0u);
  EXPECT_EQ(Close1394HostController(Record), EFI_SUCCESS);
}

// The quirk table: the first entry that matches a function's vendor and device ID gives
// its quirks, an entry may match every device of its vendor, and the table in use gives
// no quirk to the controllers the machines of today carry.
TEST(OhciQuirks, TheFirstMatchingEntryGivesTheQuirks) {
  const OHCI_QUIRK_ENTRY Table[] = {
      {0x1234, 0x0001, 0x1},
      {0x1234, OHCI_QUIRK_ANY_DEVICE, 0x2},
      {0x1234, 0x0003, 0x4},  // never reached: the entry above matches first
      {0x5678, 0x0001, 0x8},
      {0, 0, 0},
  };
  const struct {
    UINT16 Vendor, Device;
    UINT32 Quirks;
  } Cases[] = {{0x1234, 0x0001, 0x1}, {0x1234, 0x0002, 0x2}, {0x1234, 0x0003, 0x2}, {0x5678, 0x0001, 0x8},
               {0x5678, 0x0002, 0}, {0x0001, 0x1234, 0}};
  for (const auto &C : Cases) {
    EXPECT_EQ(OhciQuirksOf(Table, C.Vendor, C.Device), C.Quirks) << std::hex << C.Vendor << ":" << C.Device;
  }
  EXPECT_EQ(OhciQuirksOf(gOhciQuirks, 0x104C, 0x8023), 0u);
}

// An entry for the controller's IDs reaches the record at the open and changes the start:
// with OHCI_QUIRK_NO_1394A_ENHANCEMENTS the PHY's register 5 and aPhyEnhanceEnable stay
// alone on a controller that lets software program its PHY.
TEST_F(ControllerTest, AQuirkTableEntryTakesEffectAtTheOpen) {
  Build({}, host::OhciFunctionSpec(0x1234, 0x5678));
  const OHCI_QUIRK_ENTRY Table[] = {{0x1234, 0x5678, OHCI_QUIRK_NO_1394A_ENHANCEMENTS}, {0, 0, 0}};
  auto Enhanced = [&] {
    bool Register5 = false, Link = false;
    for (const auto &W : Hc->Phy().Writes()) Register5 = Register5 || W.Addr == PHY_REG_1394A_FEATURES;
    for (const auto &W : Hc->WritesTo(OHCI_HCControlSet)) {
      Link = Link || (W.Value & OHCI_HCControl_aPhyEnhanceEnable) != 0;
    }
    return std::make_pair(Register5, Link);
  };
  OHCI_HOST_CONTROLLER *Record = nullptr;
  ASSERT_EQ(OpenHostController(0, 0, kDevice, 0, &Record, Start1394HostController, Table), EFI_SUCCESS);
  EXPECT_EQ(Record->Quirks, (UINT32)OHCI_QUIRK_NO_1394A_ENHANCEMENTS);
  EXPECT_EQ(Enhanced(), std::make_pair(false, false));
  EXPECT_EQ(Close1394HostController(Record), EFI_SUCCESS);
  // The table in use has no entry for these IDs: the same controller gets its enhancements.
  ASSERT_EQ(Open(&Record), EFI_SUCCESS);
  EXPECT_EQ(Record->Quirks, 0u);
  EXPECT_EQ(Enhanced(), std::make_pair(true, true));
  EXPECT_EQ(Close1394HostController(Record), EFI_SUCCESS);
}

TEST_F(ControllerTest, RegisterAccessOnlyResetsAndPowersTheLink) {
  Build();
  OHCI_HOST_CONTROLLER *Record = nullptr;
  ASSERT_EQ(OpenOhciRegisterAccess(0, 0, kDevice, 0, &Record), EFI_SUCCESS);
  EXPECT_EQ(HeldBlocks(), 1u);  // the record alone
  EXPECT_EQ(Record->SelfIdRawBuffer, nullptr);
  EXPECT_EQ(Hc->SoftResetsCompleted(), 1u);
  uint32_t HcControl = OhciRegRead(Base(), OHCI_HCControlSet);
  EXPECT_NE(HcControl & OHCI_HCControl_LPS, 0u);
  EXPECT_EQ(HcControl & OHCI_HCControl_linkEnable, 0u);
  UINT8 Ports = 0;
  // A PHY register read works here although linkEnable is off: the PHY interface needs only LPS.
  EXPECT_EQ(HcPhyRegRead(Record, PHY_REG_TOTAL_PORTS, &Ports), EFI_SUCCESS);
  EXPECT_EQ(Ports & PHY_Total_portsMask, 3);
  EXPECT_EQ(Close1394HostController(Record), EFI_SUCCESS);
  EXPECT_EQ(HeldBlocks(), 0u);

  char Text[96];
  std::snprintf(Text, sizeof Text, "TurnOnLPS() EFI_TIMEOUT. (OhciBase == 0x%X)", (unsigned)(uintptr_t)Base());
  const std::string E = "EnableAccessToAllOhciRegisters(): ";
  const struct {
    host::OhciController::Faults Fault;
    // A failed LPS gives two lines, one from TurnOnLPS itself and one from its caller, while a
    // failed soft reset is reported by the caller alone.
    std::vector<std::string> Lines;
  } Rows[] = {{{.SoftResetNeverClears = true}, {E + "Soft-Reset Failed. (Time out)"}},
              {{.LpsNeverSets = true}, {Text, E + "TurnOnLPS() Failed. (Time out)"}}};
  for (const auto &Row : Rows) {
    ClearLog();
    Hc->Fault() = Row.Fault;
    // Record still holds the pointer of the closed controller, so it is nulled first to make the
    // null check below meaningful.
    Record = nullptr;
    EXPECT_EQ(OpenOhciRegisterAccess(0, 0, kDevice, 0, &Record), EFI_TIMEOUT);
    EXPECT_EQ(Record, nullptr);
    EXPECT_EQ(HeldBlocks(), 0u);
    ExpectLog(Row.Lines);
    Hc->Fault() = {};
    // The failed open leaves the controller partway through bring-up. With the fault lifted, this
    // reset gives the next row a fresh one.
    ASSERT_EQ(OhciSoftReset(Base()), EFI_SUCCESS);
  }
}

TEST_F(ControllerTest, OpenRefusesBadLocationsAndIoBars) {
  host::PciFunctionSpec Io = host::OhciFunctionSpec();
  Io.Bars[0].Kind = host::PciBarKind::Io;
  Io.Bars[0].Size = 256;
  // The second function, with an I/O BAR, is put on the bus before Build(), next to the regular
  // controller at kDevice.
  Root->RootBus().AddFunction(5, 0, Io);
  Build();
  OHCI_HOST_CONTROLLER *Record = nullptr;
  const struct {
    UINT32 Bus, Device, Function;
    OHCI_HOST_CONTROLLER **Out;
    // 256, 32 and 8 are each one past the largest PCI bus, device and function number. The fourth
    // row names the real controller but gives no place for the result, and the last one finds the
    // I/O BAR at device 5.
    EFI_STATUS Status;
  } Rows[] = {{256, kDevice, 0, &Record, EFI_INVALID_PARAMETER},
              {0, 32, 0, &Record, EFI_INVALID_PARAMETER},
              {0, kDevice, 8, &Record, EFI_INVALID_PARAMETER},
              {0, kDevice, 0, nullptr, EFI_INVALID_PARAMETER},
              {0, 5, 0, &Record, EFI_UNSUPPORTED}};
  for (const auto &Row : Rows) {
    EXPECT_EQ(OpenAndStart1394HostController(0, Row.Bus, Row.Device, Row.Function, Row.Out), Row.Status);
    // Both ways of opening are held to the same status for the same location.
    EXPECT_EQ(OpenOhciRegisterAccess(0, Row.Bus, Row.Device, Row.Function, Row.Out), Row.Status);
    EXPECT_EQ(Record, nullptr);
    EXPECT_EQ(HeldBlocks(), 0u);
  }
  // One row names the real controller, so this shows that a missing out pointer is refused before
  // a register is written.
  EXPECT_TRUE(Hc->Writes().empty());
}

TEST_F(ControllerTest, RegisterBaseFromThirtyTwoAndSixtyFourBitBars) {
  host::PciFunctionSpec Wide = host::OhciFunctionSpec();
  Wide.Bars[0].Kind = host::PciBarKind::Memory64;
  Wide.Bars[0].Address = 0x100004000ull;  // above 4 GB: the upper dword counts
  Build({}, Wide);
  // A 64-bit firmware (X64) reaches the block; a 32-bit one (IA32), whose pointers cannot
  // hold its address, refuses it. This build checks what its own width must do.
  const EFI_STATUS OnX64 = EFI_SUCCESS, OnIa32 = EFI_UNSUPPORTED;
  // The pointer width of the build picks the expectation, so a single run checks only one of the
  // two outcomes.
  const EFI_STATUS Expected = sizeof(UINTN) == 8 ? OnX64 : OnIa32;
  VOID *Address = nullptr;
  OHCI_HOST_CONTROLLER *Record = nullptr;
  EXPECT_EQ(GetOhciRegisterBase(0, 0, kDevice, 0, &Address), Expected);
  EXPECT_EQ(OpenOhciRegisterAccess(0, 0, kDevice, 0, &Record), Expected);
  if (Expected == EFI_SUCCESS) {
    EXPECT_EQ(Address, Base());
    // The upper dword is 1 and the lower 0x4000. Losing the upper half would give 0x4000, a
    // different address below 4 GB.
    EXPECT_EQ((uint64_t)(uintptr_t)Address, 0x100004000ull);
    ASSERT_NE(Record, nullptr);
    EXPECT_EQ(Close1394HostController(Record), EFI_SUCCESS);
  } else {
    EXPECT_EQ(Address, nullptr);
    EXPECT_EQ(Record, nullptr);
    EXPECT_TRUE(Hc->Writes().empty()) << "a block out of reach is not touched";
  }
  EXPECT_EQ(HeldBlocks(), 0u);
}

TEST_F(ControllerTest, FailedCloseKeepsEverythingAndMayBeRepeated) {
  Build();
  OHCI_HOST_CONTROLLER *Record = nullptr;
  ASSERT_EQ(Open(&Record), EFI_SUCCESS);
  // The fault is set after the start, so the close's soft reset is the one that meets it.
  Hc->Fault().SoftResetNeverClears = true;
  EXPECT_EQ(Close1394HostController(Record), EFI_TIMEOUT);
  // The close frees nothing until the controller has stopped, since the buffers are still targets
  // of its DMA. The count is the same 8 as after a start.
  EXPECT_EQ(HeldBlocks(), 8u);
  EXPECT_NE(Record->SelfIdBuffer, nullptr);
  // The controller still runs and still writes its Self-ID buffer: it is still ours.
  unsigned Stored = Hc->SelfIdPhasesStored();
  Wire->AttachDevice(*Hc);
  Fw.Clock().Advance(1000);
  // The one extra phase went into a buffer that is still allocated. Had the failed close freed it,
  // this write would have landed in freed memory.
  EXPECT_EQ(Hc->SelfIdPhasesStored(), Stored + 1);
  Hc->Fault().SoftResetNeverClears = false;
  // The same record is passed again: after a timeout the caller keeps ownership and has to retry
  // in order to release it.
  EXPECT_EQ(Close1394HostController(Record), EFI_SUCCESS);
  EXPECT_EQ(HeldBlocks(), 0u);
  EXPECT_EQ(Close1394HostController(nullptr), EFI_INVALID_PARAMETER);
  // A zeroed record that came from no open must be turned down, as it has neither a controller to
  // stop nor buffers to free.
  OHCI_HOST_CONTROLLER Empty{};
  EXPECT_EQ(Close1394HostController(&Empty), EFI_INVALID_PARAMETER);
}

TEST_F(ControllerTest, ArContextBuffersAndPrograms) {
  Build();
  const struct {
    // DataSize is cut into buffers of BufferSize rounded up to a multiple of 4, and the last
    // descriptor takes what is left. 8192 in steps of 1000 gives eight full buffers, 8000 bytes,
    // and a ninth of 192. 1022 becomes 1024 and divides evenly into 8. 100 in steps of 64 leaves
    // 36.
    UINT32 DataSize;
    UINT16 BufferSize;
    UINT16 UsedSize;
    UINT32 Count;
    UINT32 LastReq;
  } Rows[] = {{8192, 1024, 1024, 8, 1024}, {8192, 1000, 1000, 9, 192}, {8192, 1022, 1024, 8, 1024},
              {100, 64, 64, 2, 36}};
  for (const auto &Row : Rows) {
    SCOPED_TRACE(Row.BufferSize);
    OHCI_AR_CONTEXT Ar{};
    ASSERT_EQ(AllocateArContext(&Ar, Row.DataSize, Row.BufferSize), EFI_SUCCESS);
    EXPECT_EQ(Ar.BufferSize, Row.UsedSize);
    EXPECT_EQ(Ar.DescriptorCount, Row.Count);
    EXPECT_TRUE(Aligned(Ar.Descriptors, 16));
    EXPECT_TRUE(Aligned(Ar.Data, 4));
    BuildArDescriptorProgram(&Ar);
    const OHCI_DESCRIPTOR &Last = Ar.Descriptors[Ar.DescriptorCount - 1];
    EXPECT_EQ(Last.Control & 0xFFFF, Row.LastReq);
    // The residual count starts equal to the requested count, also for a short last buffer.
    EXPECT_EQ(Last.Status, Row.LastReq);
    EXPECT_EQ(Last.BranchAddress, 0u);
    // Offsets step by the rounded size. For 1022 the last buffer lies at 7 * 1024 = 7168, not at 7
    // * 1022.
    EXPECT_EQ(Last.DataAddress, (UINT32)(uintptr_t)Ar.Data + (Row.Count - 1) * Row.UsedSize);
    // The raw pointers are what gets freed; Descriptors and Data are the aligned addresses used
    // for DMA.
    FreeAlignedBuffer(Ar.DescriptorRawBuffer);
    FreeAlignedBuffer(Ar.DataRawBuffer);
  }
  // A buffer size that rounds up past 16 bits cannot cut the data.
  OHCI_AR_CONTEXT Ar{};
  // 0xFFFE rounds up to 0x10000, which a 16-bit size would hold as 0, so the call is refused and
  // allocates nothing.
  EXPECT_EQ(AllocateArContext(&Ar, 8192, 0xFFFE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(HeldBlocks(), 0u);
  // AT buffers round up to 16 bytes.
  OHCI_AT_BUFFER At{};
  ASSERT_EQ(AllocateAtBuffer(&At, 100), EFI_SUCCESS);
  // 100 is not a multiple of 16; the next one is 7 * 16 = 112.
  EXPECT_EQ(At.Size, 112u);
  FreeAlignedBuffer(At.RawBuffer);
}

TEST_F(ControllerTest, RunningArContextKeepsItsProgram) {
  Build();
  OHCI_HOST_CONTROLLER *Record = nullptr;
  // Register access leaves the AR contexts idle, so the test can start them with a program of its
  // own.
  ASSERT_EQ(OpenOhciRegisterAccess(0, 0, kDevice, 0, &Record), EFI_SUCCESS);
  OHCI_AR_CONTEXT Ar{};
  ASSERT_EQ(AllocateArContext(&Ar, 8192, 1024), EFI_SUCCESS);
  BuildArDescriptorProgram(&Ar);
  StartArContext(Base(), OHCI_AsReqRcvContextBase, Ar.Descriptors);
  UINT32 Command = OhciRegRead(Base(), OHCI_ArRequestCommandPtr);
  EXPECT_EQ(Command, (UINT32)(uintptr_t)Ar.Descriptors | 1);
  size_t Writes = Hc->Writes().size();
  // The pointer differs from the running one on purpose: a second start that took effect would
  // show up both in the write count and in the command pointer.
  StartArContext(Base(), OHCI_AsReqRcvContextBase, Ar.Descriptors + 2);
  EXPECT_EQ(Hc->Writes().size(), Writes) << "a running context is left alone";
  EXPECT_EQ(OhciRegRead(Base(), OHCI_ArRequestCommandPtr), Command);
  // A program whose third descriptor is not INPUT_MORE leaves the other context dead.
  Ar.Descriptors[2].Control = (OHCI_CMD_OUTPUT_MORE << OHCI_DESCRIPTOR_cmdShift) | 1024;
  StartArContext(Base(), OHCI_AsRspRcvContextBase, Ar.Descriptors);
  // The controller fetches descriptors 0 and 1, then stops at the bad third one, so exactly three
  // are recorded and the rest of the program is not reached.
  EXPECT_EQ(Hc->ArResponse().Program.size(), 3u);
  EXPECT_EQ(Hc->ArResponse().Control & (OHCI_ContextControl_dead | OHCI_ContextControl_active),
            OHCI_ContextControl_dead);
  // The close has to come before the two frees. The request context is still running on these
  // buffers, and the close's soft reset stops it. The buffers do not belong to the record, so the
  // test frees them itself.
  EXPECT_EQ(Close1394HostController(Record), EFI_SUCCESS);
  FreeAlignedBuffer(Ar.DescriptorRawBuffer);
  FreeAlignedBuffer(Ar.DataRawBuffer);
}

}  // namespace
