#include "platform/host/ohci/OhciController.h"

#include <cstdio>

#include "uefi/Ohci.h"

namespace host {

namespace {
constexpr uint32_t kHcWritable = OHCI_HCControl_BIBimageValid | OHCI_HCControl_noByteSwapData |
                                 OHCI_HCControl_ackTardyEnable | OHCI_HCControl_aPhyEnhanceEnable |
                                 OHCI_HCControl_LPS | OHCI_HCControl_postedWriteEnable |
                                 OHCI_HCControl_linkEnable | OHCI_HCControl_softReset;
constexpr uint32_t kLinkControlWritable = OHCI_LinkControl_tag1SyncFilterLock | OHCI_LinkControl_rcvSelfID |
                                          OHCI_LinkControl_rcvPhyPkt | OHCI_LinkControl_cycleTimerEnable |
                                          OHCI_LinkControl_cycleMaster | OHCI_LinkControl_cycleSource;
constexpr uint32_t kContextWritable = OHCI_ContextControl_run | OHCI_ContextControl_wake;
constexpr uint32_t kPhyControlWritable = OHCI_PhyControl_rdReg | OHCI_PhyControl_wrReg |
                                         OHCI_PhyControl_regAddrMask | OHCI_PhyControl_wrDataMask;
constexpr uint32_t kEvtUnknown = 0x0E;        // ContextControl event code of a bad descriptor
constexpr unsigned kMaxProgram = 256;         // descriptors fetched at most when a context starts
constexpr unsigned kMaxSelfIdQuadlets = 511;  // selfIDSize holds 9 bits

uint32_t ContextMask(unsigned Count) { return Count >= 32 ? 0xFFFFFFFFu : (1u << Count) - 1; }

// Marks port Port (0-15) of a Self-ID packet quadlet as connected to the parent, when the
// quadlet carries it: ports 0-2 in packet #0, 3-10 in extended packet 0, 11-15 in 1.
void MarkParentPort(uint32_t *P, unsigned Port) {
  int Shift = -1;
  if ((*P & SELF_ID_extended) == 0) {
    if (Port < 3) Shift = 6 - 2 * (int)Port;
  } else {
    const unsigned Seq = (*P & SELF_ID_nMask) >> SELF_ID_nShift;
    const unsigned First = 3 + 8 * Seq;
    if (Port >= First && Port < First + 8) Shift = 16 - 2 * (int)(Port - First);
  }
  if (Shift >= 0) *P = (*P & ~(3u << Shift)) | (SELF_ID_PORT_PARENT << Shift);
}

// OHCI names of the registers, for violation reports.
const char *RegisterName(uint32_t Offset) {
  switch (Offset) {
    case OHCI_ATRetries: return "ATRetries";
    case OHCI_SelfIDBuffer: return "SelfIDBuffer";
    case OHCI_SelfIDCount: return "SelfIDCount";
    case OHCI_IntEventSet: return "IntEventSet";
    case OHCI_IntEventClear: return "IntEventClear";
    case OHCI_IntMaskSet: return "IntMaskSet";
    case OHCI_IntMaskClear: return "IntMaskClear";
    case OHCI_IsoXmitIntEventSet: return "IsoXmitIntEventSet";
    case OHCI_IsoXmitIntEventClear: return "IsoXmitIntEventClear";
    case OHCI_IsoXmitIntMaskSet: return "IsoXmitIntMaskSet";
    case OHCI_IsoXmitIntMaskClear: return "IsoXmitIntMaskClear";
    case OHCI_IsoRecvIntEventSet: return "IsoRecvIntEventSet";
    case OHCI_IsoRecvIntEventClear: return "IsoRecvIntEventClear";
    case OHCI_IsoRecvIntMaskSet: return "IsoRecvIntMaskSet";
    case OHCI_IsoRecvIntMaskClear: return "IsoRecvIntMaskClear";
    case OHCI_FairnessControl: return "FairnessControl";
    case OHCI_LinkControlSet: return "LinkControlSet";
    case OHCI_LinkControlClear: return "LinkControlClear";
    case OHCI_NodeID: return "NodeID";
    case OHCI_PhyControl: return "PhyControl";
    case OHCI_ArRequestContextControlSet: return "AR Request ContextControlSet";
    case OHCI_ArRequestCommandPtr: return "AR Request CommandPtr";
    case OHCI_ArResponseContextControlSet: return "AR Response ContextControlSet";
    case OHCI_ArResponseCommandPtr: return "AR Response CommandPtr";
    case OHCI_AtRequestContextControlSet: return "AT Request ContextControlSet";
    case OHCI_AtRequestCommandPtr: return "AT Request CommandPtr";
    case OHCI_AtResponseContextControlSet: return "AT Response ContextControlSet";
    case OHCI_AtResponseCommandPtr: return "AT Response CommandPtr";
    case OHCI_IsochronousCycleTimer: return "IsochronousCycleTimer";
    default: return "";
  }
}
}  // namespace

bool OhciController::AnswersWithoutLinkPower(uint32_t Offset) {
  return Offset < OHCI_HCControlSet || Offset == OHCI_HCControlSet || Offset == OHCI_HCControlClear ||
         (Offset >= OHCI_IntEventSet && Offset <= OHCI_IsoRecvIntMaskClear);
}

bool OhciController::RegisterAnswers(uint32_t Offset, bool Write) {
  if (LpsOn() || AnswersWithoutLinkPower(Offset)) return true;
  char Buf[160];
  const char *Name = RegisterName(Offset);
  std::snprintf(Buf, sizeof Buf, "OHCI register %s at offset 0x%03x%s%s%s while HCControl.LPS is 0",
                Write ? "write" : "read", Offset, *Name ? " (" : "", Name, *Name ? ")" : "");
  Dma_.Violation(Buf);
  RaiseEvent(OHCI_Int_regAccessFail);
  return false;
}

bool OhciController::MayMaster(const char *What, uint64_t Address) {
  if (!BusMasterGate_ || BusMasterGate_()) return true;
  char Buf[200];
  std::snprintf(Buf, sizeof Buf, "%s: DMA at 0x%llx while the PCI Command register has Bus Master enable off", What,
                static_cast<unsigned long long>(Address));
  Dma_.Violation(Buf);
  return false;
}

OhciController::OhciController(Clock &Clock, DmaPort &Dma, const Config &Config)
    : Clock_(Clock),
      Dma_(Dma),
      Config_(Config),
      Phy_(Config.Phy),
      BusOptions_(Config.BusOptions) {
  const uint32_t xmit = ContextMask(Config.IsoXmitContexts), recv = ContextMask(Config.IsoRecvContexts);
  Pairs_[OHCI_IRMultiChanMaskHiSet] = {};
  Pairs_[OHCI_IRMultiChanMaskLoSet] = {};
  Pairs_[OHCI_IntEventSet] = {0, 0xFFFFFFFFu & ~OHCI_Int_masterIntEnable};
  Pairs_[OHCI_IntMaskSet] = {};
  Pairs_[OHCI_IsoXmitIntEventSet] = {0, xmit};
  Pairs_[OHCI_IsoXmitIntMaskSet] = {0, xmit};
  Pairs_[OHCI_IsoRecvIntEventSet] = {0, recv};
  Pairs_[OHCI_IsoRecvIntMaskSet] = {0, recv};
  Pairs_[OHCI_AsynchronousRequestFilterHiSet] = {};
  Pairs_[OHCI_AsynchronousRequestFilterLoSet] = {};
  Pairs_[OHCI_PhysicalRequestFilterHiSet] = {};
  Pairs_[OHCI_PhysicalRequestFilterLoSet] = {};
  for (unsigned n = 0; n < Config.IsoXmitContexts && n < 32; ++n) Pairs_[OHCI_IsoXmitContextBase(n)] = {0, kContextWritable};
  for (unsigned n = 0; n < Config.IsoRecvContexts && n < 32; ++n) Pairs_[OHCI_IsoRcvContextBase(n)] = {0, kContextWritable};
}

OhciController::~OhciController() {
  CancelPending();
  if (Cycle64Op_ != 0) Clock_.Cancel(Cycle64Op_);
}

uint64_t OhciController::Schedule(uint64_t Delay, std::function<void()> Fn) {
  auto Id = std::make_shared<uint64_t>(0);
  *Id = Clock_.Schedule(Delay, [this, Id, Fn = std::move(Fn)] {
    Pending_.erase(*Id);
    Fn();
    UpdateInterrupt();
  });
  Pending_[*Id] = true;
  return *Id;
}

void OhciController::Cancel(uint64_t *Id) {
  if (*Id != 0 && Pending_.erase(*Id) != 0) Clock_.Cancel(*Id);
  *Id = 0;
}

void OhciController::CancelPending() {
  for (auto &[Id, Unused] : Pending_) Clock_.Cancel(Id);
  Pending_.clear();
  PhyOp_ = SelfIdOp_ = 0;
  for (AtContext &C : At_) C.Op = 0;
}

std::vector<OhciController::RegisterWrite> OhciController::WritesTo(uint32_t Offset) const {
  std::vector<RegisterWrite> Out;
  for (const RegisterWrite &W : Writes_)
    if (W.Offset == Offset) Out.push_back(W);
  return Out;
}

// A fault holds a bit at 0 however long software waits, also when it was on before.
bool OhciController::LpsOn() const {
  return (HcControl_ & OHCI_HCControl_LPS) != 0 && LpsAt_ <= Clock_.Now() && !Config_.Fault.LpsNeverSets;
}
bool OhciController::LinkOn() const {
  return (HcControl_ & OHCI_HCControl_linkEnable) != 0 && LinkEnabledAt_ <= Clock_.Now() &&
         !Config_.Fault.LinkEnableNeverSets;
}
bool OhciController::LinkPowered() const { return LpsOn(); }

bool OhciController::Stopped() const {
  for (const AtContext &C : At_)
    if ((C.Control & OHCI_ContextControl_run) != 0) return false;
  return !SoftResetPending_ && (HcControl_ & OHCI_HCControl_linkEnable) == 0 && SelfIdOp_ == 0 &&
         (Ar_[0].Control & OHCI_ContextControl_run) == 0 && (Ar_[1].Control & OHCI_ContextControl_run) == 0;
}

OhciController::SetClear *OhciController::PairAt(uint32_t Offset, bool *Set) {
  auto It = Pairs_.find(Offset);
  if (It != Pairs_.end()) {
    *Set = true;
    return &It->second;
  }
  It = Pairs_.find(Offset - 4);
  if (Offset >= 4 && It != Pairs_.end()) {
    *Set = false;
    return &It->second;
  }
  return nullptr;
}

UINT32 OhciController::Read32(uint64_t Offset64) {
  if (Offset64 >= OHCI_REGISTER_BLOCK_SIZE || (Offset64 & 3) != 0) return 0;
  const uint32_t Offset = (uint32_t)Offset64;
  if (!RegisterAnswers(Offset, false)) {
    UpdateInterrupt();
    return 0xFFFFFFFFu;
  }
  switch (Offset) {
    case OHCI_Version: return Config_.Version;
    case OHCI_GUID_ROM: return 0;
    case OHCI_CSRData: return CsrData_;
    case OHCI_CSRCompareData: return CsrCompare_;
    case OHCI_CSRControl: return CsrControl_;
    case OHCI_ConfigROMhdr: return RomHdr_;
    case OHCI_ConfigROMmap: return RomMap_;
    case OHCI_BusID: return Config_.BusId;
    case OHCI_BusOptions: return BusOptions_;
    case OHCI_InitialBandwidthAvailable: return InitialBandwidth_;
    case OHCI_InitialChannelsAvailableHi: return InitialChannelsHi_;
    case OHCI_InitialChannelsAvailableLo: return InitialChannelsLo_;
    case OHCI_IsochronousCycleTimer: return CycleTimer();
    case OHCI_PhysicalUpperBound: return 0;  // no physical upper bound register
    case OHCI_AtRequestContextControlSet:
    case OHCI_AtRequestContextControlClear: return At_[0].Control;
    case OHCI_AtRequestCommandPtr: return At_[0].CommandPtr;
    case OHCI_AtResponseContextControlSet:
    case OHCI_AtResponseContextControlClear: return At_[1].Control;
    case OHCI_AtResponseCommandPtr: return At_[1].CommandPtr;
    case OHCI_GUIDHi: return (uint32_t)(Config_.Guid >> 32);
    case OHCI_GUIDLo: return (uint32_t)Config_.Guid;
    case OHCI_VendorID: return Config_.VendorId;
    case OHCI_HCControlSet:
    case OHCI_HCControlClear: {
      uint32_t V = HcControl_ & ~(OHCI_HCControl_LPS | OHCI_HCControl_linkEnable | OHCI_HCControl_softReset);
      if (LpsOn()) V |= OHCI_HCControl_LPS;
      if (LinkOn()) V |= OHCI_HCControl_linkEnable;
      if (SoftResetPending_) V |= OHCI_HCControl_softReset;
      if (Config_.ProgramPhyEnable) V |= OHCI_HCControl_programPhyEnable;
      return V;
    }
    case OHCI_SelfIDBuffer: return SelfIdBuffer_;
    case OHCI_SelfIDCount:
      if (CheckPending_) {
        OvertakeSelfIdSet();
        UpdateInterrupt();
      }
      return SelfIdCount_;
    case OHCI_FairnessControl: return FairnessControl_;
    case OHCI_LinkControlSet:
    case OHCI_LinkControlClear: return LinkControl_;
    case OHCI_NodeID:
      // CPS follows the PHY's cable power status (register 0, PS).
      return NodeId_ | ((Phy_.ReadRegister(PHY_REG_PHYSICAL_ID) & PHY_PS) != 0 ? OHCI_NodeID_CPS : 0);
    case OHCI_PhyControl:
      return Config_.Fault.PhyInterfaceStuckBusy ? PhyControl_ | OHCI_PhyControl_rdReg : PhyControl_;
    case OHCI_ArRequestContextControlSet:
    case OHCI_ArRequestContextControlClear: return Ar_[0].Control;
    case OHCI_ArRequestCommandPtr: return Ar_[0].CommandPtr;
    case OHCI_ArResponseContextControlSet:
    case OHCI_ArResponseContextControlClear: return Ar_[1].Control;
    case OHCI_ArResponseCommandPtr: return Ar_[1].CommandPtr;
    default: break;
  }
  bool Set;
  if (SetClear *R = PairAt(Offset, &Set)) {
    // Reading IntEventClear gives the events that are also enabled in IntMask.
    if (!Set && Offset == OHCI_IntEventClear) return R->Value & Pairs_[OHCI_IntMaskSet].Value;
    return R->Value;
  }
  auto It = Plain_.find(Offset);
  return It != Plain_.end() ? It->second : 0;
}

void OhciController::Write32(uint64_t Offset64, UINT32 Value) {
  if (Offset64 >= OHCI_REGISTER_BLOCK_SIZE || (Offset64 & 3) != 0) return;
  const uint32_t Offset = (uint32_t)Offset64;
  if (KeepHistory_) Writes_.push_back({Clock_.Now(), Offset, Value});
  if (RegisterAnswers(Offset, true)) WriteRegister(Offset, Value);
  UpdateInterrupt();
}

void OhciController::WriteRegister(uint32_t Offset, uint32_t Value) {
  switch (Offset) {
    case OHCI_HCControlSet: return WriteHcControl(Value, true);
    case OHCI_HCControlClear: return WriteHcControl(Value, false);
    case OHCI_SelfIDBuffer: SelfIdBuffer_ = Value & OHCI_SelfIDBuffer_Mask; return;
    case OHCI_FairnessControl: FairnessControl_ = Value & Config_.PriReqImplemented & OHCI_FairnessControl_pri_reqMask; return;
    case OHCI_LinkControlSet:
    case OHCI_LinkControlClear: {
      if (Offset == OHCI_LinkControlSet)
        LinkControl_ |= Value & kLinkControlWritable;
      else
        LinkControl_ &= ~(Value & kLinkControlWritable);
      CycleTimerSwitched();
      return;
    }
    case OHCI_CSRData: CsrData_ = Value; return;
    case OHCI_CSRCompareData: CsrCompare_ = Value; return;
    case OHCI_CSRControl:
      // The compare-swap runs at once; csrDone tells software the old value is in CSRData.
      CsrControl_ = Value & OHCI_CSRControl_csrSelMask;
      CsrCompareSwap(CsrControl_, CsrCompare_, CsrData_, &CsrData_);
      CsrControl_ |= OHCI_CSRControl_csrDone;
      return;
    case OHCI_ConfigROMhdr: RomHdr_ = Value; return;
    case OHCI_BusOptions: BusOptions_ = Value; return;
    case OHCI_ConfigROMmap:
      // While the link is enabled a new image waits for the next bus reset; before, it
      // takes effect at once.
      RomMap_ = Value & ~0x3FFu;
      RomMapPending_ = LinkOn();
      if (!RomMapPending_) RomMapActive_ = RomMap_;
      return;
    case OHCI_InitialBandwidthAvailable: InitialBandwidth_ = Value & 0x1FFF; return;
    case OHCI_InitialChannelsAvailableHi: InitialChannelsHi_ = Value; return;
    case OHCI_InitialChannelsAvailableLo: InitialChannelsLo_ = Value; return;
    case OHCI_IsochronousCycleTimer: WriteCycleTimer(Value); return;
    case OHCI_AtRequestContextControlSet: return WriteAtControl(0, Value, true);
    case OHCI_AtRequestContextControlClear: return WriteAtControl(0, Value, false);
    case OHCI_AtResponseContextControlSet: return WriteAtControl(1, Value, true);
    case OHCI_AtResponseContextControlClear: return WriteAtControl(1, Value, false);
    case OHCI_AtRequestCommandPtr:
    case OHCI_AtResponseCommandPtr: {
      AtContext &C = At_[Offset == OHCI_AtRequestCommandPtr ? 0 : 1];
      if ((C.Control & (OHCI_ContextControl_run | OHCI_ContextControl_active)) == 0) C.CommandPtr = Value;
      return;
    }
    case OHCI_NodeID:
      NodeId_ = (NodeId_ & ~OHCI_NodeID_busNumberMask) | (Value & OHCI_NodeID_busNumberMask);
      return;
    case OHCI_PhyControl: return WritePhyControl(Value);
    case OHCI_ArRequestContextControlSet: return WriteContextControl(0, Value, true);
    case OHCI_ArRequestContextControlClear: return WriteContextControl(0, Value, false);
    case OHCI_ArResponseContextControlSet: return WriteContextControl(1, Value, true);
    case OHCI_ArResponseContextControlClear: return WriteContextControl(1, Value, false);
    case OHCI_ArRequestCommandPtr:
    case OHCI_ArResponseCommandPtr: {
      // CommandPtr takes a new program only while the context is stopped.
      ArContext &C = Ar_[Offset == OHCI_ArRequestCommandPtr ? 0 : 1];
      if ((C.Control & (OHCI_ContextControl_run | OHCI_ContextControl_active)) == 0) C.CommandPtr = Value;
      return;
    }
    case OHCI_Version:
    case OHCI_BusID:
    case OHCI_SelfIDCount:
    case OHCI_GUIDHi:
    case OHCI_GUIDLo:
    case OHCI_PhysicalUpperBound:
      return;  // read only
    default: break;
  }
  bool Set;
  if (SetClear *R = PairAt(Offset, &Set)) {
    if (Set)
      R->Value |= Value & R->Writable;
    else
      R->Value &= ~(Value & R->Writable);
    return;
  }
  Plain_[Offset] = Value;
}

void OhciController::WriteHcControl(uint32_t Value, bool Set) {
  uint32_t Bits = Value & kHcWritable;
  if (!Config_.ProgramPhyEnable) Bits &= ~OHCI_HCControl_aPhyEnhanceEnable;
  if (!Set) {
    HcControl_ &= ~(Bits & ~OHCI_HCControl_softReset);
    if (Bits & OHCI_HCControl_LPS) LpsAt_ = UINT64_MAX;
    if (Bits & OHCI_HCControl_linkEnable) LinkEnabledAt_ = UINT64_MAX;
    return;
  }
  if ((Bits & OHCI_HCControl_softReset) != 0) {
    SoftResetPending_ = true;
    // A controller whose reset never completes keeps running as it was.
    const int Clearing = Config_.Fault.SoftResetsThatClear;
    const bool Stuck = Config_.Fault.SoftResetNeverClears || (Clearing >= 0 && SoftResets_ >= (unsigned)Clearing);
    if (!Stuck) {
      CancelPending();  // the reset stops every DMA transfer and PHY request at once
      Schedule(Config_.Times.SoftResetUs, [this] { CompleteSoftReset(); });
    }
    Bits &= ~OHCI_HCControl_softReset;
  }
  if ((Bits & OHCI_HCControl_LPS) != 0 && (HcControl_ & OHCI_HCControl_LPS) == 0)
    LpsAt_ = Clock_.Now() + Config_.Times.LpsUs;
  if ((Bits & OHCI_HCControl_linkEnable) != 0 && (HcControl_ & OHCI_HCControl_linkEnable) == 0)
    LinkEnabledAt_ = Clock_.Now() + Config_.Times.LinkEnableUs;
  HcControl_ |= Bits;
}

void OhciController::CompleteSoftReset() {
  SoftResetPending_ = false;
  CheckPending_ = false;
  ++SoftResets_;
  // Link power survives a soft reset; everything the link does stops.
  HcControl_ &= OHCI_HCControl_LPS;
  LinkEnabledAt_ = UINT64_MAX;
  for (auto &[Offset, R] : Pairs_) R.Value = 0;
  LinkControl_ = 0;
  CycleTimerSwitched();
  CsrControl_ = 0;
  RomMapPending_ = false;
  FairnessControl_ = 0;
  PhyControl_ = 0;
  SelfIdCount_ = 0;
  NodeId_ = 0x0000FFFF;
  for (ArContext &C : Ar_) {
    C.Control = 0;
    C.Program.clear();
    C.Current = 0;
  }
  for (AtContext &C : At_) {
    C.Control = 0;
    C.Next = C.LastDescriptor = 0;
  }
}

void OhciController::WritePhyControl(uint32_t Value) {
  if (Config_.Fault.PhyInterfaceStuckBusy) return;  // the interface takes no request
  Cancel(&PhyOp_);
  PhyControl_ = Value & kPhyControlWritable;  // a new request clears rdDone
  const unsigned Addr = (Value & OHCI_PhyControl_regAddrMask) >> OHCI_PhyControl_regAddrShift;
  const uint8_t Data = (uint8_t)(Value & OHCI_PhyControl_wrDataMask);
  if ((Value & (OHCI_PhyControl_rdReg | OHCI_PhyControl_wrReg)) == 0) return;
  PhyOp_ = Schedule(Config_.Times.PhyAccessUs, [this, Addr, Data] { RunPhyTransfer(Addr, Data); });
}

void OhciController::RunPhyTransfer(unsigned Addr, uint8_t Data) {
  PhyOp_ = 0;
  // The request waits for the link-PHY interface to be powered.
  if (!LpsOn()) {
    if (!Config_.Fault.LpsNeverSets && (HcControl_ & OHCI_HCControl_LPS) != 0 && LpsAt_ != UINT64_MAX &&
        LpsAt_ > Clock_.Now())
      PhyOp_ = Schedule(LpsAt_ - Clock_.Now() + Config_.Times.PhyAccessUs,
                        [this, Addr, Data] { RunPhyTransfer(Addr, Data); });
    return;
  }
  const bool Hit = Config_.Fault.PhyFaultRegister < 0 || (unsigned)Config_.Fault.PhyFaultRegister == Addr;
  if (PhyControl_ & OHCI_PhyControl_wrReg) {
    if (Config_.Fault.WrDoneNever && Hit) return;  // the write never reaches the PHY
    PhyControl_ &= ~OHCI_PhyControl_wrReg;
    Phy_.WriteRegister(Addr, Data);  // may start a bus reset
  }
  if (PhyControl_ & OHCI_PhyControl_rdReg) {
    PhyControl_ &= ~OHCI_PhyControl_rdReg;
    if (Config_.Fault.RdDoneNever && Hit) return;
    const unsigned Answered = Config_.Fault.ReplyForOtherRegister && Hit ? (Addr + 1) & 0xF : Addr;
    PhyControl_ = (PhyControl_ & ~(OHCI_PhyControl_rdAddrMask | OHCI_PhyControl_rdDataMask)) |
                  OHCI_PhyControl_rdDone | (Answered << OHCI_PhyControl_rdAddrShift) |
                  ((uint32_t)Phy_.ReadRegister(Answered) << OHCI_PhyControl_rdDataShift);
    RaiseEvent(OHCI_Int_phyRegRcvd);
  }
}

void OhciController::WriteContextControl(unsigned Index, uint32_t Value, bool Set) {
  ArContext &C = Ar_[Index];
  uint32_t Bits = Value & kContextWritable & ~OHCI_ContextControl_wake;  // wake only nudges a running context
  if (Set) {
    bool Starting = (Bits & OHCI_ContextControl_run) != 0 && (C.Control & OHCI_ContextControl_run) == 0;
    C.Control |= Bits;
    if (Starting) StartArContext(Index);
  } else if (Bits & OHCI_ContextControl_run) {
    C.Control &= ~(OHCI_ContextControl_run | OHCI_ContextControl_active);
  }
}

void OhciController::StartArContext(unsigned Index) {
  ArContext &C = Ar_[Index];
  C.Program.clear();
  C.Control &= ~(OHCI_ContextControl_dead | OHCI_ContextControl_eventCodeMask);
  uint32_t Address = C.CommandPtr & OHCI_CommandPtr_descriptorAddressMask;
  uint32_t Z = C.CommandPtr & OHCI_CommandPtr_ZMask;
  C.Current = Address;
  auto Dead = [this, &C] {
    C.Control = (C.Control & ~OHCI_ContextControl_active) | OHCI_ContextControl_dead | kEvtUnknown;
    RaiseEvent(OHCI_Int_unrecoverableError);
  };
  if (Z != 1) return Dead();  // an AR program is a chain of single INPUT_MORE descriptors
  if (!MayMaster("OHCI AR context", Address)) return;  // the program is never fetched
  // The controller walks the program as it would fill it: descriptor after descriptor,
  // until a branch with Z 0 ends the chain (or it returns to its start, a ring).
  while (Z != 0 && C.Program.size() < kMaxProgram) {
    std::array<uint32_t, 4> D{};
    if (!Dma_.Read(Address, D.data(), sizeof D, "OHCI AR context")) return Dead();
    C.Program.push_back(D);
    const uint32_t Cmd = (D[0] & OHCI_DESCRIPTOR_cmdMask) >> OHCI_DESCRIPTOR_cmdShift;
    const uint32_t Key = (D[0] & OHCI_DESCRIPTOR_keyMask) >> OHCI_DESCRIPTOR_keyShift;
    if (Cmd != OHCI_CMD_INPUT_MORE || Key != OHCI_KEY_STANDARD) return Dead();
    Z = D[2] & OHCI_DESCRIPTOR_ZMask;
    Address = D[2] & OHCI_DESCRIPTOR_branchAddressMask;
    if (Address == (C.CommandPtr & OHCI_CommandPtr_descriptorAddressMask)) break;
  }
  C.Control |= OHCI_ContextControl_active;
}

void OhciController::BusResetStarted() {
  Cancel(&SelfIdOp_);  // a new reset supersedes a Self-ID phase still in progress
  CheckPending_ = false;
  if (!LpsOn()) return;
  ResetDetected();
  // selfIDSize starts again from 0 when the Self-ID reception begins.
  if (LinkOn() && (LinkControl_ & OHCI_LinkControl_rcvSelfID) != 0) SelfIdCount_ &= ~OHCI_SelfIDCount_selfIDSizeByteMask;
  if (!LinkOn()) return;
  // The serial bus registers take their reset values; a new configuration ROM image
  // becomes the one the bus sees.
  Csr_ = {0x3F, InitialBandwidth_, InitialChannelsHi_, InitialChannelsLo_};
  TakeNewRom();
  // The AR request context marks the reset in its stream: software tells the requests of
  // the new generation from older ones by it.
  ArStore(0, {OHCI_TCODE_PHY << 4, 0, Generation_ << 16}, (OHCI_evt_bus_reset << OHCI_ArTrailer_eventShift) | TimeStamp());
  // AT contexts flush what they reach while busReset is set; a step already due sees it.
  UpdateInterrupt();
}

void OhciController::ResetDetected() {
  NodeId_ &= ~OHCI_NodeID_iDValid;  // the node number is valid again once the PHY reports it
  // busReset goes on and selfIDComplete off at the same moment; selfIDComplete2 stays.
  Pairs_[OHCI_IntEventSet].Value = (Pairs_[OHCI_IntEventSet].Value | OHCI_Int_busReset) & ~OHCI_Int_selfIDComplete;
  // selfIDGeneration counts the resets the link sees.
  Generation_ = (Generation_ + 1) & 0xFF;
  SelfIdCount_ = (SelfIdCount_ & ~OHCI_SelfIDCount_selfIDGenerationMask) |
                 (Generation_ << OHCI_SelfIDCount_selfIDGenerationShift);
}

void OhciController::SelfIdPhaseComplete(const std::vector<uint32_t> &Packets, unsigned LocalPhyId, bool Root) {
  if (!LpsOn()) return;
  SelfIdOp_ = Schedule(Config_.Times.SelfIdPhaseUs, [this, Packets, LocalPhyId, Root] {
    SelfIdOp_ = 0;
    StoreSelfIds(Packets, LocalPhyId, Root);
  });
}

void OhciController::StoreSelfIds(std::vector<uint32_t> Packets, unsigned LocalPhyId, bool Root) {
  if (!LinkOn()) return;
  NodeId_ = (NodeId_ & OHCI_NodeID_busNumberMask) | OHCI_NodeID_iDValid | (Root ? OHCI_NodeID_root : 0) |
            (LocalPhyId & OHCI_NodeID_nodeNumberMask);
  if ((LinkControl_ & OHCI_LinkControl_rcvSelfID) == 0 || Config_.Fault.SelfIdCompleteNever) return;

  bool Corrupt = Config_.Fault.InconsistentSelfIdSets > 0 && !Packets.empty();
  size_t BadInverseAt = Packets.size();  // the packet whose inverse is spoilt (none)
  if (Corrupt) {
    --Config_.Fault.InconsistentSelfIdSets;
    // The packets of each node, by position: a packet #0 and the extended packets after it.
    std::vector<std::vector<size_t>> Nodes;
    for (size_t I = 0; I < Packets.size(); ++I) {
      if ((Packets[I] & SELF_ID_extended) == 0 || Nodes.empty()) Nodes.emplace_back();
      Nodes.back().push_back(I);
    }
    const int NodeAt = Config_.Fault.CorruptionNode < 0 ? (int)Nodes.size() - 1 : Config_.Fault.CorruptionNode;
    const int Chosen = Config_.Fault.CorruptionPacket;
    if ((size_t)NodeAt < Nodes.size()) {
      const std::vector<size_t> &Own = Nodes[(size_t)NodeAt];
      const uint32_t PhyId = (Packets[Own[0]] & SELF_ID_phy_IDMask) >> SELF_ID_phy_IDShift;
      auto NextPhyId = [&](uint32_t &P) {
        P = (P & ~SELF_ID_phy_IDMask) | (((PhyId + 1) << SELF_ID_phy_IDShift) & SELF_ID_phy_IDMask);
      };
      switch (Config_.Fault.Corruption) {
        case SelfIdCorruption::PhyIdGap:
          for (size_t I : Own) NextPhyId(Packets[I]);
          break;
        case SelfIdCorruption::RootHasParent:
          for (size_t I : Own) MarkParentPort(&Packets[I], Config_.Fault.CorruptionPort);
          break;
        case SelfIdCorruption::ExtendedPhyId: {
          const size_t K = Chosen < 0 ? 1 : (size_t)Chosen;
          if (K >= 1 && K < Own.size()) NextPhyId(Packets[Own[K]]);
          break;
        }
        case SelfIdCorruption::BadInverse: {
          const size_t K = Chosen < 0 ? Own.size() - 1 : (size_t)Chosen;
          if (K < Own.size()) BadInverseAt = Own[K];
          break;
        }
      }
    }
  }
  std::vector<uint32_t> Quadlets{(Generation_ << OHCI_SelfIDHeader_selfIDGenerationShift) |
                                 (uint32_t)(Clock_.Now() & OHCI_SelfIDHeader_timeStampMask)};
  if (!Config_.Fault.EmptySelfIdPhase) {
    for (size_t I = 0; I < Packets.size(); ++I) {
      Quadlets.push_back(Packets[I]);
      Quadlets.push_back(I == BadInverseAt ? ~Packets[I] ^ 1 : ~Packets[I]);
    }
  }
  // Without bus mastering the packets never reach memory: no size, no selfIDComplete.
  if (!MayMaster("OHCI Self-ID reception", SelfIdBuffer_)) return;
  bool Error = false;
  if (Quadlets.size() > kMaxSelfIdQuadlets) {
    Quadlets.resize(kMaxSelfIdQuadlets);
    Error = true;
  }
  if (!Dma_.Write(SelfIdBuffer_, Quadlets.data(), Quadlets.size() * 4, "OHCI Self-ID reception")) Error = true;
  SelfIdCount_ = (Error ? OHCI_SelfIDCount_selfIDError : 0) | (Generation_ << OHCI_SelfIDCount_selfIDGenerationShift) |
                 ((uint32_t)Quadlets.size() << OHCI_SelfIDCount_selfIDSizeShift);
  Pairs_[OHCI_IntEventSet].Value |= OHCI_Int_selfIDComplete | OHCI_Int_selfIDComplete2;
  ++SelfIdPhases_;
  if (Config_.Fault.GenerationChangesDuringCheck > 0 && !Error) {
    --Config_.Fault.GenerationChangesDuringCheck;
    CheckPending_ = true;
  }
}

void OhciController::OvertakeSelfIdSet() {
  CheckPending_ = false;
  // A new bus reset: busReset on, selfIDComplete off, the next generation. Its packets
  // differ from this set's in who initiated the reset, and their quadlets are landing in
  // the buffer ahead of their inverses while selfIDSize still counts the old set.
  ResetDetected();
  const uint32_t Bytes = SelfIdCount_ & OHCI_SelfIDCount_selfIDSizeByteMask;
  for (uint32_t Offset = 4; Offset + 8 <= Bytes; Offset += 8) {
    const uint32_t Packet = Dma_.Read32(SelfIdBuffer_ + Offset, "OHCI Self-ID reception");
    if ((Packet & SELF_ID_extended) == 0)
      Dma_.Write32(SelfIdBuffer_ + Offset, Packet ^ SELF_ID_i, "OHCI Self-ID reception");
  }
}

}  // namespace host
