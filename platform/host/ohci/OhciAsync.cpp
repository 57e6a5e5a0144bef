// The emulated controller's link side: the interrupt level, the cycle timer, the CSR lock
// registers and the configuration ROM image, the AT contexts that turn descriptor
// programs into packets on the bus, the AR contexts that take arriving packets in
// buffer-fill mode, and the requests the link answers without software.
#include <algorithm>
#include <cstring>

#include "platform/host/bus1394/CycleTime.h"
#include "platform/host/ohci/OhciController.h"
#include "uefi/Ohci.h"

namespace host {

namespace {
constexpr uint64_t k64Seconds = 64 * kCycleTicksPerSecond;
constexpr unsigned kMaxChain = 256;  // descriptors an AR context walks for one packet at most

constexpr uint64_t kConfigRomEnd = IEEE1394_CONFIG_ROM_BASE + IEEE1394_CONFIG_ROM_BYTES;
constexpr uint64_t kBusManagerId = IEEE1394_CSR_BASE + IEEE1394_CSR_BUS_MANAGER_ID;  // then the other three

// Packets whose fourth quadlet gives data_length and a data block follows.
bool HasBlock(uint32_t T) {
  return T == OHCI_TCODE_WRITE_BLOCK || T == OHCI_TCODE_READ_BLOCK_RESPONSE || T == OHCI_TCODE_LOCK_REQUEST ||
         T == OHCI_TCODE_LOCK_RESPONSE;
}
// Packets whose fourth quadlet is a data quadlet.
bool HasQuadletData(uint32_t T) { return T == OHCI_TCODE_WRITE_QUADLET || T == OHCI_TCODE_READ_QUADLET_RESPONSE; }
// Header bytes of an asynchronous packet (0: not an asynchronous packet tcode).
unsigned HeaderBytes(uint32_t T) {
  if (T == OHCI_TCODE_WRITE_RESPONSE || T == OHCI_TCODE_READ_QUADLET) return 12;
  return IsRequestTcode(T) || IsResponseTcode(T) ? 16 : 0;
}
// Whether a request filter pair (Hi: nodes 62..32, Lo: 31..0) has the bit of a local node.
bool NodeBitSet(uint32_t Hi, uint32_t Lo, uint32_t Node) {
  return Node < 32 ? ((Lo >> Node) & 1) != 0 : Node < 63 && ((Hi >> (Node - 32)) & 1) != 0;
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
  return CycleTimeAt(CycleTicksOf(CycleValue_) + CycleTicksIn(Clock_.Now() - CycleAt_));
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
  const uint64_t Left = k64Seconds - CycleTicksOf(CycleTimer()) % k64Seconds;
  const uint64_t Us = (Left * 1000000 + kCycleTicksPerSecond - 1) / kCycleTicksPerSecond;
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
  const uint32_t T = (H[0] & OHCI_AsyncHeader_tCodeMask) >> OHCI_AsyncHeader_tCodeShift;
  const uint8_t Speed = (uint8_t)((H[0] >> OHCI_AsyncHeader_spdShift) & 7);
  if (T == OHCI_TCODE_PHY) {
    if (Index != 0 || Header.size() < 12) return OHCI_evt_tcode_err;
    if (!LinkOn()) return OHCI_evt_missing_ack;
    if (KeepHistory_) SentPhy_.push_back(H[1]);
    if (Bus_ != nullptr) {
      SendingPhy_ = true;
      Bus_->SendPhyPacket(Node_, H[1]);
      SendingPhy_ = false;
    }
    return OHCI_ack_complete;
  }
  if (T == OHCI_TCODE_STREAM) return OHCI_ack_complete;  // no listener for isochronous-format data in this model
  const unsigned Bytes = HeaderBytes(T);
  if (Bytes == 0 || Header.size() < Bytes || IsResponseTcode(T) != (Index == 1)) return OHCI_evt_tcode_err;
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
  if (KeepHistory_) Sent_.push_back(P);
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
  const uint32_t T = TcodeOf(Packet);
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
  const uint32_t T = TcodeOf(Packet);
  Ack Answer = Ack::Missing;
  if (IsResponseTcode(T)) {
    Answer = ReceivePacket(1, Packet, OHCI_ack_complete) ? Ack::Complete : Ack::BusyX;
  } else if (!IsRequestTcode(T)) {
    Answer = T == OHCI_TCODE_STREAM ? Ack::Missing : Ack::TypeError;
  } else if (!AnswerItself(Packet, &Answer)) {
    // Requests for software pass the request filter of their source node.
    const uint32_t Source = Packet.Quadlets[1] >> 16;
    const uint32_t Hi = Pairs_[OHCI_AsynchronousRequestFilterHiSet].Value;
    const uint32_t Lo = Pairs_[OHCI_AsynchronousRequestFilterLoSet].Value;
    const bool Accepted = (Hi & OHCI_AsynchronousRequestFilterHi_asynReqResourceAll) != 0 ||
                          (FromLocalBus(Source) && NodeBitSet(Hi, Lo, Source & OHCI_NodeID_nodeNumberMask));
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
  const uint32_t T = TcodeOf(Packet);
  const uint64_t Offset = DestinationOffsetOf(Packet);
  const uint32_t Length = T == OHCI_TCODE_READ_QUADLET ? 4 : W.size() > 3 ? W[3] >> 16 : 0;
  if ((T == OHCI_TCODE_READ_QUADLET || T == OHCI_TCODE_READ_BLOCK) && Offset >= IEEE1394_CONFIG_ROM_BASE &&
      Offset + Length <= kConfigRomEnd) {
    // The configuration ROM: its header and bus info block from the registers, the rest
    // from the image at ConfigROMmap as the last bus reset (or a write before link enable)
    // left it.
    if ((HcControl_ & OHCI_HCControl_BIBimageValid) == 0) {
      *Answer = Ack::TypeError;
      return true;
    }
    std::vector<uint32_t> Data;
    uint32_t Rcode = OHCI_RCODE_COMPLETE;
    for (uint64_t At = Offset & ~3ull; At < Offset + Length; At += 4) {
      const uint32_t Rel = (uint32_t)(At - IEEE1394_CONFIG_ROM_BASE);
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
            Rcode = OHCI_RCODE_ADDRESS_ERROR;
      }
      Data.push_back(V);
    }
    SendResponse(Packet, Rcode, Data);
    *Answer = Ack::Pending;
    return true;
  }
  if (Offset >= kBusManagerId && Offset < kBusManagerId + 16 && (Offset & 3) == 0 &&
      (T == OHCI_TCODE_READ_QUADLET || T == OHCI_TCODE_LOCK_REQUEST)) {
    // BUS_MANAGER_ID, BANDWIDTH_AVAILABLE, CHANNELS_AVAILABLE_HI and _LO take quadlet
    // reads and compare-swap locks.
    const unsigned Sel = (unsigned)((Offset - kBusManagerId) / 4);
    if (T == OHCI_TCODE_READ_QUADLET) {
      SendResponse(Packet, OHCI_RCODE_COMPLETE, {Csr_[Sel]});
    } else if (W.size() >= 6 && Length == 8 && (W[3] & 0xFFFF) == OHCI_EXTCODE_COMPARE_SWAP) {
      uint32_t Old = 0;
      CsrCompareSwap(Sel, W[4], W[5], &Old);
      SendResponse(Packet, OHCI_RCODE_COMPLETE, {Old});
    } else {
      SendResponse(Packet, OHCI_RCODE_TYPE_ERROR, {});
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
  const uint32_t T = TcodeOf(Packet);
  const bool Read = T == OHCI_TCODE_READ_QUADLET || T == OHCI_TCODE_READ_BLOCK;
  if (!Read && T != OHCI_TCODE_WRITE_QUADLET && T != OHCI_TCODE_WRITE_BLOCK) return false;
  const uint64_t Offset = DestinationOffsetOf(Packet);
  const uint32_t Length = T == OHCI_TCODE_READ_QUADLET || T == OHCI_TCODE_WRITE_QUADLET ? 4 : W.size() > 3 ? W[3] >> 16 : 0;
  if (Offset + Length > 0x100000000ull) return false;
  const uint32_t Source = W[1] >> 16;
  const uint32_t Hi = Pairs_[OHCI_PhysicalRequestFilterHiSet].Value, Lo = Pairs_[OHCI_PhysicalRequestFilterLoSet].Value;
  const bool Enabled = FromLocalBus(Source) ? NodeBitSet(Hi, Lo, Source & OHCI_NodeID_nodeNumberMask) : (Hi >> 31) & 1;
  if (!Enabled) return false;
  const uint32_t Address = (uint32_t)Offset;
  const char *Who = "OHCI physical response unit";
  if (Read) {
    std::vector<uint32_t> Data((Length + 3) / 4, 0);
    const bool Ok = MayMaster(Who, Address) && Dma_.Read(Address, Data.data(), Length, Who);
    for (uint32_t &Q : Data) Q = DataQuadlet(Q);
    SendResponse(Packet, Ok ? OHCI_RCODE_COMPLETE : OHCI_RCODE_ADDRESS_ERROR, Data);
    *Answer = Ack::Pending;
    return true;
  }
  std::vector<uint32_t> Data;
  if (T == OHCI_TCODE_WRITE_QUADLET)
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
  SendResponse(Packet, Ok ? OHCI_RCODE_COMPLETE : OHCI_RCODE_ADDRESS_ERROR, {});
  *Answer = Ack::Pending;
  return true;
}

bool OhciController::FromLocalBus(uint32_t SourceId) const {
  const uint32_t Bus = SourceId >> OHCI_NODE_ID_BUS_SHIFT;
  return Bus == OHCI_LOCAL_BUS || Bus == (NodeId_ & OHCI_NodeID_busNumberMask) >> OHCI_NodeID_busNumberShift;
}

void OhciController::SendResponse(const AsyncPacket &Request, uint32_t Rcode, const std::vector<uint32_t> &Data) {
  const AsyncPacket P = MakeResponse(Request, NodeId_, Rcode, Data, OHCI_RETRY_X);
  Schedule(Config_.Times.ResponseUs, [this, P] {
    if (Bus_ == nullptr || !LinkOn()) return;
    if (KeepHistory_) Sent_.push_back(P);
    Bus_->SendAsync(Node_, P);
  });
}

}  // namespace host
