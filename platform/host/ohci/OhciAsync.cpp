// The emulated controller's link side: the interrupt level, the cycle timer, the CSR lock
// registers and the configuration ROM image, the AT contexts that turn descriptor
// programs into packets on the bus, the AR contexts that take arriving packets in
// buffer-fill mode, and the requests the link answers without software.
#include <algorithm>
#include <cstring>

#include "platform/host/ohci/OhciController.h"
#include "uefi/Ohci.h"

namespace host {

namespace {
constexpr uint64_t kTicksPerSecond = 24576000;  // the cycle timer's 24.576 MHz
constexpr uint64_t kTicksPerCycle = 3072;
constexpr uint64_t kCyclesPerSecond = 8000;
constexpr uint64_t kTimerTicks = 128 * kCyclesPerSecond * kTicksPerCycle;  // cycleSeconds wraps at 128
constexpr uint64_t k64Seconds = 64 * kCyclesPerSecond * kTicksPerCycle;
constexpr unsigned kMaxChain = 256;  // descriptors an AR context walks for one packet at most

constexpr uint64_t kConfigRomStart = 0xFFFFF0000400ull, kConfigRomEnd = 0xFFFFF0000800ull;
constexpr uint64_t kBusManagerId = 0xFFFFF000021Cull;  // then BANDWIDTH_AVAILABLE, CHANNELS_AVAILABLE_HI, _LO
constexpr uint32_t kExtCompareSwap = 2;
constexpr uint32_t kRcodeComplete = 0, kRcodeTypeError = 6, kRcodeAddressError = 7;

enum Tcode : uint32_t {
  kWriteQuadlet = 0x0, kWriteBlock = 0x1, kWriteResponse = 0x2, kReadQuadlet = 0x4, kReadBlock = 0x5,
  kReadQuadletResponse = 0x6, kReadBlockResponse = 0x7, kLock = 0x9, kStream = 0xA, kLockResponse = 0xB,
};

bool IsResponse(uint32_t T) {
  return T == kWriteResponse || T == kReadQuadletResponse || T == kReadBlockResponse || T == kLockResponse;
}
bool IsRequest(uint32_t T) {
  return T == kWriteQuadlet || T == kWriteBlock || T == kReadQuadlet || T == kReadBlock || T == kLock;
}
// Packets whose fourth quadlet gives data_length and a data block follows.
bool HasBlock(uint32_t T) { return T == kWriteBlock || T == kReadBlockResponse || T == kLock || T == kLockResponse; }
// Packets whose fourth quadlet is a data quadlet.
bool HasQuadletData(uint32_t T) { return T == kWriteQuadlet || T == kReadQuadletResponse; }
// Header bytes of an asynchronous packet (0: not an asynchronous packet tcode).
unsigned HeaderBytes(uint32_t T) {
  if (T == kWriteResponse || T == kReadQuadlet) return 12;
  return IsRequest(T) || IsResponse(T) ? 16 : 0;
}

uint32_t Swap32(uint32_t V) { return __builtin_bswap32(V); }
uint32_t Le32(const uint8_t *P) { return P[0] | (uint32_t)P[1] << 8 | (uint32_t)P[2] << 16 | (uint32_t)P[3] << 24; }
}  // namespace

// ---- interrupts ----

void OhciController::SetInterruptLine(std::function<void(bool)> Line) {
  IrqLine_ = std::move(Line);
  if (IrqLine_) IrqLine_(IrqLevel_);
}

void OhciController::UpdateInterrupt() {
  const uint32_t Mask = Pairs_[OHCI_IntMaskSet].Value;
  const bool Level = (Mask & OHCI_Int_masterIntEnable) != 0 && (IntEvent() & Mask & ~OHCI_Int_masterIntEnable) != 0;
  if (Level == IrqLevel_) return;
  IrqLevel_ = Level;
  if (IrqLine_) IrqLine_(Level);
}

// ---- cycle timer ----

uint32_t OhciController::CycleTimer() const {
  if (!CycleRunning_) return CycleValue_;
  const uint64_t Seconds = CycleValue_ >> OHCI_IsochronousCycleTimer_cycleSecondsShift;
  const uint64_t Count = (CycleValue_ & OHCI_IsochronousCycleTimer_cycleCountMask) >> OHCI_IsochronousCycleTimer_cycleCountShift;
  const uint64_t Offset = CycleValue_ & OHCI_IsochronousCycleTimer_cycleOffsetMask;
  const uint64_t Start = (Seconds * kCyclesPerSecond + (Count % kCyclesPerSecond)) * kTicksPerCycle + Offset % kTicksPerCycle;
  const uint64_t Ticks = (Start + (Clock_.Now() - CycleAt_) * kTicksPerSecond / 1000000) % kTimerTicks;
  const uint64_t Cycles = Ticks / kTicksPerCycle;
  return (uint32_t)((Cycles / kCyclesPerSecond) << OHCI_IsochronousCycleTimer_cycleSecondsShift |
                    (Cycles % kCyclesPerSecond) << OHCI_IsochronousCycleTimer_cycleCountShift | Ticks % kTicksPerCycle);
}

uint16_t OhciController::TimeStamp() const {
  // Three bits of cycleSeconds and the cycleCount.
  return (uint16_t)(CycleTimer() >> OHCI_IsochronousCycleTimer_cycleCountShift);
}

void OhciController::WriteCycleTimer(uint32_t Value) {
  CycleValue_ = Value;
  CycleAt_ = Clock_.Now();
  ScheduleCycle64();
}

void OhciController::CycleTimerSwitched() {
  const bool Running = (LinkControl_ & OHCI_LinkControl_cycleTimerEnable) != 0;
  if (Running == CycleRunning_) return;
  CycleValue_ = CycleTimer();
  CycleAt_ = Clock_.Now();
  CycleRunning_ = Running;
  ScheduleCycle64();
}

void OhciController::ScheduleCycle64() {
  if (Cycle64Op_ != 0) Clock_.Cancel(Cycle64Op_);
  Cycle64Op_ = 0;
  if (!CycleRunning_) return;
  // cycle64Seconds: the seventh bit of cycleSeconds changes, every 64 seconds.
  const uint32_t V = CycleTimer();
  const uint64_t Ticks = ((uint64_t)(V >> OHCI_IsochronousCycleTimer_cycleSecondsShift) * kCyclesPerSecond +
                          ((V & OHCI_IsochronousCycleTimer_cycleCountMask) >> OHCI_IsochronousCycleTimer_cycleCountShift)) *
                             kTicksPerCycle +
                         (V & OHCI_IsochronousCycleTimer_cycleOffsetMask);
  const uint64_t Left = k64Seconds - Ticks % k64Seconds;
  const uint64_t Us = (Left * 1000000 + kTicksPerSecond - 1) / kTicksPerSecond;
  Cycle64Op_ = Clock_.Schedule(Us == 0 ? 1 : Us, [this] {
    Cycle64Op_ = 0;
    RaiseEvent(OHCI_Int_cycle64Seconds);
    UpdateInterrupt();
    ScheduleCycle64();
  });
}

// ---- CSR lock registers, configuration ROM ----

void OhciController::CsrCompareSwap(unsigned Sel, uint32_t Compare, uint32_t Data, uint32_t *Old) {
  uint32_t &R = Csr_[Sel & 3];
  const uint32_t Was = R;
  if (Was == Compare) R = Data;
  *Old = Was;
}

void OhciController::TakeNewRom() {
  if (!RomMapPending_) return;
  RomMapPending_ = false;
  RomMapActive_ = RomMap_;
  // The new image's first and third quadlets become ConfigROMhdr and BusOptions, loaded as
  // the host's quadlets (no byte swapping): software that keeps its image in bus order
  // writes the two registers again after the reset.
  if (!MayMaster("OHCI configuration ROM", RomMapActive_)) return;
  uint32_t Image[3];
  if (!Dma_.Read(RomMapActive_, Image, sizeof Image, "OHCI configuration ROM")) return;
  RomHdr_ = Image[0];
  BusOptions_ = Image[2];
}

uint32_t OhciController::DataQuadlet(uint32_t Wire) const {
  // Data travel in bus byte order; with byte swapping on (noByteSwapData 0) memory holds
  // them so, otherwise as the host's little-endian quadlets.
  return (HcControl_ & OHCI_HCControl_noByteSwapData) != 0 ? Wire : Swap32(Wire);
}

// ---- asynchronous transmit ----

void OhciController::WriteAtControl(unsigned Index, uint32_t Value, bool Set) {
  AtContext &C = At_[Index];
  if (!Set) {
    if (Value & OHCI_ContextControl_run) {
      // Stopped, a dead context is no longer dead.
      C.Control &= ~(OHCI_ContextControl_run | OHCI_ContextControl_active | OHCI_ContextControl_dead);
      Cancel(&C.Op);
    }
    return;
  }
  const bool Running = (C.Control & OHCI_ContextControl_run) != 0;
  if ((Value & OHCI_ContextControl_run) != 0 && !Running) {
    C.Control = (C.Control & ~(OHCI_ContextControl_dead | OHCI_ContextControl_eventCodeMask)) | OHCI_ContextControl_run;
    C.Next = C.CommandPtr;
    C.LastDescriptor = 0;
    if ((C.Next & OHCI_CommandPtr_ZMask) != 0) ScheduleAt(Index);
    return;
  }
  // wake: a context that reached the end of its program looks again at the branch of the
  // last descriptor it ran.
  if ((Value & OHCI_ContextControl_wake) == 0 || !Running) return;
  if ((C.Control & (OHCI_ContextControl_active | OHCI_ContextControl_dead)) != 0) return;
  uint32_t Branch = C.CommandPtr;
  if (C.LastDescriptor != 0) {
    if (!MayMaster("OHCI AT context", C.LastDescriptor)) return;
    Branch = Dma_.Read32(C.LastDescriptor + 8, "OHCI AT context");
  }
  if ((Branch & OHCI_DESCRIPTOR_ZMask) == 0) return;
  C.Next = Branch;
  ScheduleAt(Index);
}

void OhciController::ScheduleAt(unsigned Index) {
  AtContext &C = At_[Index];
  C.Control |= OHCI_ContextControl_active;
  Cancel(&C.Op);
  C.Op = Schedule(Config_.Times.PacketUs, [this, Index] {
    At_[Index].Op = 0;
    StepAt(Index);
  });
}

void OhciController::AtDead(unsigned Index, uint32_t Event) {
  AtContext &C = At_[Index];
  C.Control = (C.Control & ~(OHCI_ContextControl_active | OHCI_ContextControl_eventCodeMask)) |
              OHCI_ContextControl_dead | Event;
  RaiseEvent(OHCI_Int_unrecoverableError);
}

void OhciController::StepAt(unsigned Index) {
  AtContext &C = At_[Index];
  if ((C.Control & OHCI_ContextControl_run) == 0 || (C.Control & OHCI_ContextControl_dead) != 0) return;
  const uint32_t Address = C.Next & OHCI_DESCRIPTOR_branchAddressMask, Z = C.Next & OHCI_DESCRIPTOR_ZMask;
  const char *Who = Index == 0 ? "OHCI AT request context" : "OHCI AT response context";
  // A packet's first descriptor carries its header as immediate data: two blocks at least.
  if (Z < 2) return AtDead(Index, OHCI_evt_unknown);
  if (!MayMaster(Who, Address)) return;  // the context stalls with the block unread
  std::vector<uint32_t> Block(Z * 4);
  if (!Dma_.Read(Address, Block.data(), Block.size() * 4, Who)) return AtDead(Index, OHCI_evt_descriptor_read);

  std::vector<uint8_t> Header, Data;
  int Last = -1;
  for (unsigned Pos = 0; Pos < Z;) {
    const uint32_t *D = &Block[Pos * 4];
    const uint32_t Cmd = (D[0] & OHCI_DESCRIPTOR_cmdMask) >> OHCI_DESCRIPTOR_cmdShift;
    const uint32_t Key = (D[0] & OHCI_DESCRIPTOR_keyMask) >> OHCI_DESCRIPTOR_keyShift;
    const uint32_t Count = D[0] & OHCI_DESCRIPTOR_reqCountMask;
    if (Cmd != OHCI_CMD_OUTPUT_MORE && Cmd != OHCI_CMD_OUTPUT_LAST) return AtDead(Index, OHCI_evt_unknown);
    const unsigned Here = Pos;
    if (Key == OHCI_KEY_IMMEDIATE) {
      // Only the first descriptor is immediate; its 16 bytes follow it.
      if (Pos != 0 || Pos + 1 >= Z || Count > 16) return AtDead(Index, OHCI_evt_unknown);
      const uint8_t *Bytes = reinterpret_cast<const uint8_t *>(&Block[(Pos + 1) * 4]);
      Header.assign(Bytes, Bytes + Count);
      Pos += 2;
    } else if (Key == OHCI_KEY_STANDARD && Pos != 0) {
      const size_t At = Data.size();
      Data.resize(At + Count);
      if (Count != 0 && (!MayMaster(Who, D[1]) || !Dma_.Read(D[1], Data.data() + At, Count, Who)))
        return AtDead(Index, OHCI_evt_data_read);
      Pos += 1;
    } else {
      return AtDead(Index, OHCI_evt_unknown);
    }
    if (Cmd == OHCI_CMD_OUTPUT_LAST) {
      Last = (int)Here;
      break;
    }
  }
  if (Last < 0) return AtDead(Index, OHCI_evt_unknown);
  const uint32_t *L = &Block[Last * 4];
  if (((L[0] & OHCI_DESCRIPTOR_bMask) >> OHCI_DESCRIPTOR_bShift) != OHCI_BRANCH_ALWAYS) return AtDead(Index, OHCI_evt_unknown);

  const uint8_t Event = TransmitPacket(Index, Header, Data);
  C.Control = (C.Control & ~OHCI_ContextControl_eventCodeMask) | Event;
  const uint32_t LastAddress = Address + 16 * (uint32_t)Last;
  const uint32_t Status = (C.Control & 0xFFFF) << OHCI_DESCRIPTOR_xferStatusShift | TimeStamp();
  if (!Dma_.Write32(LastAddress + 12, Status, Who)) return AtDead(Index, OHCI_evt_data_write);
  const uint32_t I = (L[0] & OHCI_DESCRIPTOR_iMask) >> OHCI_DESCRIPTOR_iShift;
  if (I == OHCI_INT_ALWAYS || (I == OHCI_INT_ON_ERROR && Event != OHCI_ack_complete && Event != OHCI_ack_pending))
    RaiseEvent(Index == 0 ? OHCI_Int_reqTxComplete : OHCI_Int_respTxComplete);
  C.LastDescriptor = LastAddress;
  if ((L[2] & OHCI_DESCRIPTOR_ZMask) == 0) {
    C.Control &= ~OHCI_ContextControl_active;  // the end of the program, until a wake
    return;
  }
  C.Next = L[2];
  ScheduleAt(Index);
}

uint8_t OhciController::TransmitPacket(unsigned Index, const std::vector<uint8_t> &Header,
                                       const std::vector<uint8_t> &Data) {
  // While busReset is set the contexts flush what they reach: those packets were meant
  // for the bus before the reset.
  if ((IntEvent() & OHCI_Int_busReset) != 0) return OHCI_evt_flushed;
  std::vector<uint32_t> H(4, 0);
  for (size_t i = 0; i + 4 <= Header.size() && i < 16; i += 4) H[i / 4] = Le32(&Header[i]);
  const uint32_t T = (H[0] >> 4) & 0xF;
  const uint8_t Speed = (uint8_t)((H[0] >> 16) & 7);
  if (T == OHCI_TCODE_PHY) {
    if (Index != 0 || Header.size() < 12) return OHCI_evt_tcode_err;
    if (!LinkOn()) return OHCI_evt_missing_ack;
    SentPhy_.push_back(H[1]);
    if (Bus_ != nullptr) {
      SendingPhy_ = true;
      Bus_->SendPhyPacket(Node_, H[1]);
      SendingPhy_ = false;
    }
    return OHCI_ack_complete;
  }
  if (T == kStream) return OHCI_ack_complete;  // isochronous-format data: no listener in this model
  const unsigned Bytes = HeaderBytes(T);
  if (Bytes == 0 || Header.size() < Bytes || IsResponse(T) != (Index == 1)) return OHCI_evt_tcode_err;
  if (!LinkOn()) return OHCI_evt_missing_ack;
  // Host format to wire order: destination_ID moves to the first quadlet, source_ID is ours.
  AsyncPacket P;
  P.Speed = Speed;
  P.Quadlets.push_back((H[1] & 0xFFFF0000u) | (H[0] & 0xFFFF));
  P.Quadlets.push_back((NodeId_ & 0xFFFF) << 16 | (H[1] & 0xFFFF));
  P.Quadlets.push_back(H[2]);
  if (Bytes == 16) P.Quadlets.push_back(HasQuadletData(T) ? DataQuadlet(H[3]) : H[3]);
  if (HasBlock(T)) {
    const size_t Length = H[3] >> 16;
    for (size_t i = 0; i < Length; i += 4) {
      uint8_t Q[4] = {0, 0, 0, 0};
      for (size_t k = 0; k < 4 && i + k < Length && i + k < Data.size(); ++k) Q[k] = Data[i + k];
      P.Quadlets.push_back(DataQuadlet(Le32(Q)));
    }
  }
  Sent_.push_back(P);
  const bool Broadcast = ((P.Quadlets[0] >> 16) & 0x3F) == 0x3F;
  const Ack A = Bus_ != nullptr ? Bus_->SendAsync(Node_, P) : Ack::Missing;
  if (Broadcast) return OHCI_ack_complete;
  return A == Ack::Missing ? OHCI_evt_missing_ack : (uint8_t)(0x10 | (uint8_t)A);
}

// ---- asynchronous receive ----

bool OhciController::ArStore(unsigned Index, const std::vector<uint32_t> &Quadlets, uint32_t Trailer) {
  ArContext &C = Ar_[Index];
  const uint32_t Running = OHCI_ContextControl_run | OHCI_ContextControl_active;
  if ((C.Control & (Running | OHCI_ContextControl_dead)) != Running) return false;
  const char *Who = Index == 0 ? "OHCI AR request context" : "OHCI AR response context";
  if (!MayMaster(Who, C.Current)) return false;
  std::vector<uint8_t> Bytes((Quadlets.size() + 1) * 4);
  std::memcpy(Bytes.data(), Quadlets.data(), Quadlets.size() * 4);
  std::memcpy(Bytes.data() + Quadlets.size() * 4, &Trailer, 4);
  auto Dead = [this, &C] {
    C.Control = (C.Control & ~(OHCI_ContextControl_active | OHCI_ContextControl_eventCodeMask)) |
                OHCI_ContextControl_dead | OHCI_evt_unknown;
    RaiseEvent(OHCI_Int_unrecoverableError);
    return false;
  };
  // The buffers from the current one on, as far as the packet needs: it goes in whole or not at all.
  struct Buffer {
    uint32_t Address;
    std::array<uint32_t, 4> D;
  };
  std::vector<Buffer> Chain;
  size_t Room = 0;
  for (uint32_t Address = C.Current; Chain.size() < kMaxChain;) {
    Buffer B{Address, {}};
    if (!Dma_.Read(Address, B.D.data(), sizeof B.D, Who)) return Dead();
    if (((B.D[0] & OHCI_DESCRIPTOR_cmdMask) >> OHCI_DESCRIPTOR_cmdShift) != OHCI_CMD_INPUT_MORE) return Dead();
    Chain.push_back(B);
    const uint32_t Req = B.D[0] & OHCI_DESCRIPTOR_reqCountMask, Res = B.D[3] & OHCI_DESCRIPTOR_resCountMask;
    Room += Res <= Req ? Res : Req;
    if (Room >= Bytes.size() || (B.D[2] & OHCI_DESCRIPTOR_ZMask) == 0) break;
    Address = B.D[2] & OHCI_DESCRIPTOR_branchAddressMask;
  }
  if (Room < Bytes.size()) return false;  // no room: the link refuses the packet

  C.Control = (C.Control & ~(OHCI_ContextControl_eventCodeMask | (7u << OHCI_ContextControl_spdShift))) |
              ((Trailer >> OHCI_ArTrailer_eventShift) & 0x1F) | ((Trailer >> OHCI_ArTrailer_spdShift) & 7) << OHCI_ContextControl_spdShift;
  size_t Done = 0;
  for (size_t n = 0; n < Chain.size(); ++n) {
    Buffer &B = Chain[n];
    const uint32_t Req = B.D[0] & OHCI_DESCRIPTOR_reqCountMask;
    uint32_t Res = B.D[3] & OHCI_DESCRIPTOR_resCountMask;
    if (Res > Req) Res = Req;
    const uint32_t Take = (uint32_t)std::min<size_t>(Res, Bytes.size() - Done);
    if (Take != 0) {
      if (!Dma_.Write(B.D[1] + (Req - Res), Bytes.data() + Done, Take, Who)) return Dead();
      Done += Take;
      Res -= Take;
      const uint32_t Status = (C.Control & 0xFFFF) << OHCI_DESCRIPTOR_xferStatusShift | Res;
      if (!Dma_.Write32(B.Address + 12, Status, Who)) return Dead();
      const uint32_t I = (B.D[0] & OHCI_DESCRIPTOR_iMask) >> OHCI_DESCRIPTOR_iShift;
      if (Res == 0 && I == OHCI_INT_ALWAYS) RaiseEvent(Index == 0 ? OHCI_Int_ARRQ : OHCI_Int_ARRS);
    }
    C.Current = B.Address;
    if (Done == Bytes.size()) break;
  }
  RaiseEvent(Index == 0 ? OHCI_Int_RQPkt : OHCI_Int_RSPkt);
  return true;
}

bool OhciController::ReceivePacket(unsigned Index, const AsyncPacket &Packet, uint8_t Event) {
  const std::vector<uint32_t> &W = Packet.Quadlets;
  auto At = [&W](size_t i) { return i < W.size() ? W[i] : 0u; };
  const uint32_t T = (At(0) >> 4) & 0xF;
  std::vector<uint32_t> Q;
  for (unsigned i = 0; i < HeaderBytes(T) / 4; ++i) Q.push_back(i == 3 && HasQuadletData(T) ? DataQuadlet(At(i)) : At(i));
  if (HasBlock(T))
    for (size_t i = 0; i < ((At(3) >> 16) + 3) / 4; ++i) Q.push_back(DataQuadlet(At(4 + i)));
  const uint32_t Trailer = (uint32_t)Event << OHCI_ArTrailer_eventShift | (uint32_t)(Packet.Speed & 7) << OHCI_ArTrailer_spdShift |
                           TimeStamp();
  return ArStore(Index, Q, Trailer);
}

void OhciController::AttachedToBus(Bus1394 &Bus, unsigned Node) {
  Bus_ = &Bus;
  Node_ = Node;
}

Ack OhciController::AsyncPacketArrived(const AsyncPacket &Packet) {
  if (!LinkOn() || Packet.Quadlets.size() < 3) return Ack::Missing;
  const uint32_t T = (Packet.Quadlets[0] >> 4) & 0xF;
  Ack Answer = Ack::Missing;
  if (IsResponse(T)) {
    Answer = ReceivePacket(1, Packet, OHCI_ack_complete) ? Ack::Complete : Ack::BusyX;
  } else if (!IsRequest(T)) {
    Answer = T == kStream ? Ack::Missing : Ack::TypeError;
  } else if (!AnswerItself(Packet, &Answer)) {
    // Requests for software pass the request filter of their source node.
    const uint32_t Source = Packet.Quadlets[1] >> 16, SourceBus = Source >> 6, SourceNode = Source & 0x3F;
    const uint32_t Hi = Pairs_[OHCI_AsynchronousRequestFilterHiSet].Value;
    const uint32_t Lo = Pairs_[OHCI_AsynchronousRequestFilterLoSet].Value;
    const bool Local = SourceBus == 0x3FF || SourceBus == (NodeId_ & OHCI_NodeID_busNumberMask) >> OHCI_NodeID_busNumberShift;
    const bool Accepted = (Hi & OHCI_AsynchronousRequestFilterHi_asynReqResourceAll) != 0 ||
                          (Local && SourceNode < 32 && ((Lo >> SourceNode) & 1) != 0) ||
                          (Local && SourceNode >= 32 && SourceNode < 63 && ((Hi >> (SourceNode - 32)) & 1) != 0);
    if (!Accepted)
      Answer = Ack::TypeError;
    else
      Answer = ReceivePacket(0, Packet, OHCI_ack_pending) ? Ack::Pending : Ack::BusyX;
  }
  UpdateInterrupt();
  return Answer;
}

void OhciController::PhyPacketArrived(uint32_t Quadlet) {
  if (SendingPhy_ || !LinkOn() || (LinkControl_ & OHCI_LinkControl_rcvPhyPkt) == 0) return;
  ArStore(0, {OHCI_TCODE_PHY << 4, Quadlet, ~Quadlet}, OHCI_ack_complete << OHCI_ArTrailer_eventShift | TimeStamp());
  UpdateInterrupt();
}

bool OhciController::AnswerItself(const AsyncPacket &Packet, Ack *Answer) {
  const std::vector<uint32_t> &W = Packet.Quadlets;
  const uint32_t T = (W[0] >> 4) & 0xF;
  const uint64_t Offset = (uint64_t)(W[1] & 0xFFFF) << 32 | W[2];
  const uint32_t Length = T == kReadQuadlet ? 4 : W.size() > 3 ? W[3] >> 16 : 0;
  if ((T == kReadQuadlet || T == kReadBlock) && Offset >= kConfigRomStart && Offset + Length <= kConfigRomEnd) {
    // The configuration ROM: its header and bus info block from the registers, the rest
    // from the image at ConfigROMmap as the last bus reset (or a write before link enable)
    // left it.
    if ((HcControl_ & OHCI_HCControl_BIBimageValid) == 0) {
      *Answer = Ack::TypeError;
      return true;
    }
    std::vector<uint32_t> Data;
    uint32_t Rcode = kRcodeComplete;
    for (uint64_t At = Offset & ~3ull; At < Offset + Length; At += 4) {
      const uint32_t Rel = (uint32_t)(At - kConfigRomStart);
      uint32_t V = 0;
      switch (Rel) {
        case 0x00: V = RomHdr_; break;
        case 0x04: V = Config_.BusId; break;
        case 0x08: V = BusOptions_; break;
        case 0x0C: V = (uint32_t)(Config_.Guid >> 32); break;
        case 0x10: V = (uint32_t)Config_.Guid; break;
        default:
          if (MayMaster("OHCI configuration ROM", RomMapActive_ + Rel))
            V = DataQuadlet(Dma_.Read32(RomMapActive_ + Rel, "OHCI configuration ROM"));
          else
            Rcode = kRcodeAddressError;
      }
      Data.push_back(V);
    }
    if (Rcode != kRcodeComplete) Data.clear();
    SendResponse(Packet, Rcode, Data);
    *Answer = Ack::Pending;
    return true;
  }
  if (Offset >= kBusManagerId && Offset < kBusManagerId + 16 && (Offset & 3) == 0 && (T == kReadQuadlet || T == kLock)) {
    // BUS_MANAGER_ID, BANDWIDTH_AVAILABLE, CHANNELS_AVAILABLE_HI and _LO take quadlet
    // reads and compare-swap locks.
    const unsigned Sel = (unsigned)((Offset - kBusManagerId) / 4);
    if (T == kReadQuadlet) {
      SendResponse(Packet, kRcodeComplete, {Csr_[Sel]});
    } else if ((W[3] & 0xFFFF) == kExtCompareSwap && Length == 8 && W.size() >= 6) {
      uint32_t Old = 0;
      CsrCompareSwap(Sel, W[4], W[5], &Old);
      SendResponse(Packet, kRcodeComplete, {Old});
    } else {
      SendResponse(Packet, kRcodeTypeError, {});
    }
    *Answer = Ack::Pending;
    return true;
  }
  return AnswerPhysically(Packet, Answer);
}

bool OhciController::AnswerPhysically(const AsyncPacket &Packet, Ack *Answer) {
  // The physical response unit: reads and writes below 4 GB (PhysicalUpperBound is not
  // implemented) from a node whose bit is set in PhysicalRequestFilter (Hi bit 31: every
  // node of other buses) reach host memory without software.
  const std::vector<uint32_t> &W = Packet.Quadlets;
  const uint32_t T = (W[0] >> 4) & 0xF;
  if (T != kReadQuadlet && T != kReadBlock && T != kWriteQuadlet && T != kWriteBlock) return false;
  const uint64_t Offset = (uint64_t)(W[1] & 0xFFFF) << 32 | W[2];
  const uint32_t Length = T == kReadQuadlet || T == kWriteQuadlet ? 4 : W.size() > 3 ? W[3] >> 16 : 0;
  if (Offset + Length > 0x100000000ull) return false;
  const uint32_t Source = W[1] >> 16, SourceBus = Source >> 6, SourceNode = Source & 0x3F;
  const uint32_t Hi = Pairs_[OHCI_PhysicalRequestFilterHiSet].Value, Lo = Pairs_[OHCI_PhysicalRequestFilterLoSet].Value;
  const bool Local = SourceBus == 0x3FF || SourceBus == (NodeId_ & OHCI_NodeID_busNumberMask) >> OHCI_NodeID_busNumberShift;
  const bool Enabled = Local ? (SourceNode < 32 ? (Lo >> SourceNode) & 1 : SourceNode < 63 && ((Hi >> (SourceNode - 32)) & 1))
                             : (Hi >> 31) & 1;
  if (!Enabled) return false;
  const uint32_t Address = (uint32_t)Offset;
  const char *Who = "OHCI physical response unit";
  if (T == kReadQuadlet || T == kReadBlock) {
    std::vector<uint32_t> Data((Length + 3) / 4, 0);
    const bool Ok = MayMaster(Who, Address) && Dma_.Read(Address, Data.data(), Length, Who);
    for (uint32_t &Q : Data) Q = DataQuadlet(Q);
    if (!Ok) Data.clear();
    SendResponse(Packet, Ok ? kRcodeComplete : kRcodeAddressError, Data);
    *Answer = Ack::Pending;
    return true;
  }
  std::vector<uint32_t> Data;
  if (T == kWriteQuadlet)
    Data.push_back(DataQuadlet(W.size() > 3 ? W[3] : 0));
  else
    for (size_t i = 0; i < (Length + 3) / 4; ++i) Data.push_back(DataQuadlet(4 + i < W.size() ? W[4 + i] : 0));
  const bool Ok = MayMaster(Who, Address) && Dma_.Write(Address, Data.data(), Length, Who);
  if ((HcControl_ & OHCI_HCControl_postedWriteEnable) != 0) {
    // A posted write is acked complete at once; a write to memory that then fails is
    // postedWriteErr, with its source and address in PostedWriteAddress.
    if (!Ok) {
      Plain_[OHCI_PostedWriteAddressLo] = Address;
      Plain_[OHCI_PostedWriteAddressHi] = Source << 16 | (uint32_t)(Offset >> 32);
      RaiseEvent(OHCI_Int_postedWriteErr);
    }
    *Answer = Ack::Complete;
    return true;
  }
  SendResponse(Packet, Ok ? kRcodeComplete : kRcodeAddressError, {});
  *Answer = Ack::Pending;
  return true;
}

void OhciController::SendResponse(const AsyncPacket &Request, uint32_t Rcode, const std::vector<uint32_t> &Data) {
  const uint32_t T = (Request.Quadlets[0] >> 4) & 0xF;
  const uint32_t R = T == kReadQuadlet ? kReadQuadletResponse : T == kReadBlock ? kReadBlockResponse
                     : T == kLock      ? kLockResponse
                                       : kWriteResponse;
  AsyncPacket P;
  P.Speed = Request.Speed;
  // To the requester, with its transaction label, retry code 1 and the response tcode.
  P.Quadlets.push_back((Request.Quadlets[1] & 0xFFFF0000u) | (Request.Quadlets[0] & 0xFC00) | 1u << 8 | R << 4);
  P.Quadlets.push_back((NodeId_ & 0xFFFF) << 16 | Rcode << 12);
  P.Quadlets.push_back(0);
  if (R == kReadQuadletResponse) {
    P.Quadlets.push_back(Data.empty() ? 0 : Data[0]);
  } else if (R != kWriteResponse) {
    const uint32_t Ext = R == kLockResponse ? Request.Quadlets[3] & 0xFFFF : 0;
    P.Quadlets.push_back((uint32_t)(Data.size() * 4) << 16 | Ext);
    P.Quadlets.insert(P.Quadlets.end(), Data.begin(), Data.end());
  }
  Schedule(Config_.Times.ResponseUs, [this, P] {
    if (Bus_ == nullptr || !LinkOn()) return;
    Sent_.push_back(P);
    Bus_->SendAsync(Node_, P);
  });
}

}  // namespace host
