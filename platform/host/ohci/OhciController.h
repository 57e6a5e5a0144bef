// An emulated OHCI 1.1 host controller: the register block at its BAR (Set/Clear
// semantics), soft reset, link power and link enable that take settable virtual times,
// the PhyControl handshake with the link-PHY interface's latency, Self-ID reception by
// DMA with its generation count, the interrupt events and masks with the level they
// drive, the configuration ROM map shadowed until a bus reset, the CSR lock
// registers, the cycle timer, and the four asynchronous contexts: AT request and AT
// response run OUTPUT_MORE / OUTPUT_LAST programs (and their Immediate forms) and send
// the packets on the bus, AR request and AR response take the packets that arrive in
// buffer-fill mode. The link itself answers configuration ROM reads, the lock
// registers' requests and, through the physical response unit, the reads and writes of
// host memory that PhysicalRequestFilter allows. Isochronous contexts have registers
// only; no data flows.
// The controller's PHY is a Phy1394a; its cable side is a Bus1394.
// Time is the firmware's virtual clock: every delayed effect is a scheduled callback.
#pragma once

#include <cstdint>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/Clock.h"
#include "platform/host/Dma.h"
#include "platform/host/MmioBus.h"
#include "platform/host/bus1394/Bus1394.h"
#include "platform/host/phy/Phy1394a.h"

namespace host {

// The ways a Self-ID set can be made inconsistent (for the InconsistentSelfIdSets fault).
// Each spoils the node CorruptionNode (by its place in the set, from 0; -1: the last node,
// the root) and, where one packet is spoilt, its packet CorruptionPacket (0: packet #0,
// 1 and 2: the extended packets n = 0 and n = 1; -1: the default below).
enum class SelfIdCorruption {
  BadInverse,      // a packet's inverse quadlet is wrong (default: the node's last packet)
  PhyIdGap,        // the node's phy_ID is one too high in all its packets
  RootHasParent,   // the node's port CorruptionPort (0-15) reads "connected to parent"
  ExtendedPhyId,   // an extended packet carries the next phy_ID (default: the node's first)
};

class OhciController : public MmioDevice, public SelfIdReceiver {
 public:
  struct Timing {
    uint64_t SoftResetUs = 5;        // softReset reads 1 this long
    uint64_t LpsUs = 2000;           // LPS reads 1 this long after it was set
    uint64_t LinkEnableUs = 200;     // linkEnable likewise
    uint64_t PhyAccessUs = 4;        // one PHY register read or write over the interface
    uint64_t SelfIdPhaseUs = 300;    // bus reset to selfIDComplete
    uint64_t PacketUs = 2;           // an AT context fetches, sends and completes one packet
    uint64_t ResponseUs = 5;         // request to the link's own response (config ROM, CSRs)
  };
  struct Faults {
    bool PhyInterfaceStuckBusy = false;  // PhyControl keeps rdReg set; requests are lost
    bool RdDoneNever = false;            // read requests are sent, never answered
    bool ReplyForOtherRegister = false;  // a read answers with rdAddr one above the request
    bool WrDoneNever = false;            // write requests are taken, wrReg never clears
    int PhyFaultRegister = -1;           // RdDoneNever, ReplyForOtherRegister and WrDoneNever hit
                                         // only this PHY register (-1: every register)
    bool SoftResetNeverClears = false;   // softReset stays set; the controller keeps running
    int SoftResetsThatClear = -1;        // this many soft resets (from the start) complete, every
                                         // later one never clears (-1: off)
    bool LpsNeverSets = false;
    bool LinkEnableNeverSets = false;
    bool SelfIdCompleteNever = false;    // no Self-ID data, no selfIDComplete
    bool EmptySelfIdPhase = false;       // only the header quadlet is stored
    unsigned InconsistentSelfIdSets = 0; // the next N Self-ID phases store a corrupted set
    SelfIdCorruption Corruption = SelfIdCorruption::BadInverse;
    unsigned CorruptionPort = 0;         // the root's port that RootHasParent marks
    int CorruptionNode = -1;             // the node spoilt (-1: the last)
    int CorruptionPacket = -1;           // its packet spoilt (-1: as the corruption says)
    // The next N stored Self-ID sets are overtaken by a new bus reset at the first read of
    // SelfIDCount after selfIDComplete: the new generation's packets are being written, so
    // the buffer holds new packet quadlets beside the old inverses while software checks it.
    unsigned GenerationChangesDuringCheck = 0;
  };
  struct Config {
    uint32_t Version = 0x01010010;   // GUID_ROM present, OHCI 1.1
    uint32_t BusId = 0x31333934;     // "1394"
    uint32_t BusOptions = 0x0000A002;  // max_rec 10, Lnk_spd S400
    uint64_t Guid = 0x0011223344556677ull;
    uint32_t VendorId = 0;
    bool ProgramPhyEnable = true;    // HCControl.programPhyEnable
    uint32_t PriReqImplemented = 0x3F;  // pri_req bits of FairnessControl that stick
    unsigned IsoXmitContexts = 8;
    unsigned IsoRecvContexts = 4;
    Timing Times;
    Faults Fault;
    Phy1394a::Config Phy;
  };

  OhciController(Clock &Clock, DmaPort &Dma, const Config &Config);
  ~OhciController() override;
  OhciController(const OhciController &) = delete;
  OhciController &operator=(const OhciController &) = delete;

  // The register block as the CPU sees it (Offset from the BAR).
  UINT32 Read32(uint64_t Offset) override;
  void Write32(uint64_t Offset, UINT32 Value) override;

  Phy1394a &Phy() { return Phy_; }
  // Whether the controller may master the bus now: its PCI function's Command register
  // has Bus Master enable set (and every bridge on the way up forwards it). Without a
  // gate (a controller plugged into nothing) mastering is always allowed. A DMA transfer
  // while the gate is closed is a violation and does not happen.
  void SetBusMasterGate(std::function<bool()> Enabled) { BusMasterGate_ = std::move(Enabled); }
  // The registers that answer while HCControl.LPS is 0: those the host bus clock serves
  // (0x000 to 0x04C: Version to VendorID), HCControl, and the interrupt event and mask
  // registers (0x080 to 0x0AC), whose logic drives the PCI interrupt and so runs without
  // the link. Any other access then is a violation: a read gives all ones, a write is
  // dropped, and IntEvent.regAccessFail is set.
  static bool AnswersWithoutLinkPower(uint32_t Offset);
  // The interrupt the controller drives: asserted while IntMask.masterIntEnable is set and
  // an event of IntEvent is enabled in IntMask. Line is called with each change.
  void SetInterruptLine(std::function<void(bool)> Line);
  bool InterruptAsserted() const { return IrqLevel_; }
  // Faults and timing may be changed at any time.
  Faults &Fault() { return Config_.Fault; }
  Timing &Times() { return Config_.Times; }
  // The configuration; Version, BusId and the rest may be changed at any time.
  Config &Settings() { return Config_; }
  const Config &Settings() const { return Config_; }

  // ---- what tests look at ----
  struct RegisterWrite {
    uint64_t At;
    uint32_t Offset;
    uint32_t Value;
  };
  const std::vector<RegisterWrite> &Writes() const { return Writes_; }
  std::vector<RegisterWrite> WritesTo(uint32_t Offset) const;
  unsigned SoftResetsCompleted() const { return SoftResets_; }
  unsigned SelfIdPhasesStored() const { return SelfIdPhases_; }
  uint32_t HcControl() const { return HcControl_; }
  uint32_t LinkControl() const { return LinkControl_; }
  uint32_t SelfIdGeneration() const { return Generation_; }
  // An AR context as the controller runs it.
  struct ArContext {
    uint32_t Control = 0;     // ContextControl
    uint32_t CommandPtr = 0;
    // The descriptors fetched when run was set: (control, dataAddress, branch, status).
    std::vector<std::array<uint32_t, 4>> Program;
    uint32_t Current = 0;     // the descriptor whose buffer the next packet goes into
  };
  const ArContext &ArRequest() const { return Ar_[0]; }
  const ArContext &ArResponse() const { return Ar_[1]; }
  // Packets this controller sent on the bus (wire order, as AsyncPacket), and the PHY
  // packets it sent.
  const std::vector<AsyncPacket> &SentPackets() const { return Sent_; }
  const std::vector<uint32_t> &SentPhyPackets() const { return SentPhy_; }
  // Whether Writes(), SentPackets(), SentPhyPackets() and the PHY's Writes() grow: on
  // unless turned off. A host that runs for as long as its guest (the QEMU device) turns
  // it off, so that its memory does not grow with every register write and packet.
  void KeepHistory(bool Keep) {
    KeepHistory_ = Keep;
    Phy_.KeepWrites(Keep);
  }
  // Makes SelfIDCount read Value until the next bus reset or soft reset: lets a test
  // show the OHCI layer any buffer state.
  void ForceSelfIdCount(uint32_t Value) { SelfIdCount_ = Value; }
  // In its reset state: no soft reset pending, link off, no AR or AT context running, no
  // Self-ID reception pending. What a closed controller must look like.
  bool Stopped() const;
  // True while a DMA transfer or a scheduled effect is pending.
  bool Busy() const { return !Pending_.empty(); }

  // ---- SelfIdReceiver ----
  void AttachedToBus(Bus1394 &Bus, unsigned Node) override;
  Ack AsyncPacketArrived(const AsyncPacket &Packet) override;
  void PhyPacketArrived(uint32_t Quadlet) override;
  bool LinkPowered() const override;
  void BusResetStarted() override;
  void SelfIdPhaseComplete(const std::vector<uint32_t> &Packets, unsigned LocalPhyId, bool Root) override;

 private:
  struct SetClear {
    uint32_t Value = 0;
    uint32_t Writable = 0xFFFFFFFF;
  };
  uint64_t Schedule(uint64_t Delay, std::function<void()> Fn);
  void Cancel(uint64_t *Id);
  void CancelPending();
  void WriteRegister(uint32_t Offset, uint32_t Value);
  void WriteHcControl(uint32_t Value, bool Set);
  void WritePhyControl(uint32_t Value);
  void RunPhyTransfer(unsigned Addr, uint8_t Data);
  void CompleteSoftReset();
  void WriteContextControl(unsigned Index, uint32_t Value, bool Set);
  void StartArContext(unsigned Index);
  void StoreSelfIds(std::vector<uint32_t> Packets, unsigned LocalPhyId, bool Root);
  void OvertakeSelfIdSet();
  void ResetDetected();
  bool LinkOn() const;
  bool LpsOn() const;
  bool MayMaster(const char *What, uint64_t Address);
  bool RegisterAnswers(uint32_t Offset, bool Write);
  SetClear *PairAt(uint32_t Offset, bool *Set);
  // ---- interrupts ----
  uint32_t &IntEvent() { return Pairs_[kIntEventSet].Value; }
  void RaiseEvent(uint32_t Bits) { IntEvent() |= Bits; }
  void UpdateInterrupt();
  // ---- cycle timer ----
  uint32_t CycleTimer() const;
  void WriteCycleTimer(uint32_t Value);
  void CycleTimerSwitched();
  void ScheduleCycle64();
  uint16_t TimeStamp() const;
  // ---- CSR lock registers and configuration ROM ----
  void CsrCompareSwap(unsigned Sel, uint32_t Compare, uint32_t Data, uint32_t *Old);
  void TakeNewRom();
  // ---- asynchronous transmit ----
  struct AtContext {
    uint32_t Control = 0;
    uint32_t CommandPtr = 0;
    uint32_t Next = 0;      // address | Z of the next descriptor block (Z 0: none yet)
    uint32_t LastDescriptor = 0;  // the last descriptor run, whose branch a wake re-reads
    uint64_t Op = 0;        // clock id of the pending step
  };
  void WriteAtControl(unsigned Index, uint32_t Value, bool Set);
  void ScheduleAt(unsigned Index);
  void StepAt(unsigned Index);
  void AtDead(unsigned Index, uint32_t Event);
  uint8_t TransmitPacket(unsigned Index, const std::vector<uint8_t> &Header, const std::vector<uint8_t> &Data);
  // ---- asynchronous receive ----
  bool ArStore(unsigned Index, const std::vector<uint32_t> &Quadlets, uint32_t Trailer);
  bool ReceivePacket(unsigned Index, const AsyncPacket &Packet, uint8_t Event);
  bool AnswerItself(const AsyncPacket &Packet, Ack *Answer);
  bool AnswerPhysically(const AsyncPacket &Packet, Ack *Answer);
  void SendResponse(const AsyncPacket &Request, uint32_t Rcode, const std::vector<uint32_t> &Data);
  bool FromLocalBus(uint32_t SourceId) const;  // bus_ID 0x3FF or this controller's busNumber
  uint32_t DataQuadlet(uint32_t Wire) const;  // a data quadlet as memory holds it, and back

  Clock &Clock_;
  DmaPort &Dma_;
  std::function<bool()> BusMasterGate_;
  Config Config_;
  Phy1394a Phy_;
  uint32_t HcControl_ = 0;
  uint64_t LpsAt_ = UINT64_MAX;         // when LPS reads 1 (UINT64_MAX: never)
  uint64_t LinkEnabledAt_ = UINT64_MAX;
  bool SoftResetPending_ = false;
  uint32_t PhyControl_ = 0;
  uint32_t SelfIdBuffer_ = 0;
  uint32_t SelfIdCount_ = 0;
  uint32_t Generation_ = 0;
  uint32_t NodeId_ = 0x0000FFFF;  // busNumber 0x3FF, nodeNumber 63, not valid
  uint32_t LinkControl_ = 0;
  uint32_t FairnessControl_ = 0;
  std::map<uint32_t, SetClear> Pairs_;     // Set offset -> register (IntEvent, masks, filters...)
  std::map<uint32_t, uint32_t> Plain_;     // plainly stored registers
  ArContext Ar_[2];
  std::map<uint64_t, bool> Pending_;       // clock callback ids still to run
  std::vector<RegisterWrite> Writes_;
  bool KeepHistory_ = true;
  unsigned SoftResets_ = 0;
  unsigned SelfIdPhases_ = 0;
  bool CheckPending_ = false;  // a stored set that GenerationChangesDuringCheck overtakes
  uint64_t PhyOp_ = 0;     // clock id of the pending PHY request (0: none)
  uint64_t SelfIdOp_ = 0;  // clock id of the pending Self-ID store (0: none)
  static constexpr uint32_t kIntEventSet = 0x080;

  std::function<void(bool)> IrqLine_;
  bool IrqLevel_ = false;
  // Cycle timer: Value at the time At (ticks of 24.576 MHz run from there when enabled).
  uint32_t CycleValue_ = 0;
  uint64_t CycleAt_ = 0;
  bool CycleRunning_ = false;
  uint64_t Cycle64Op_ = 0;  // clock id of the next cycle64Seconds (not counted as busy)
  // CSR lock registers: BUS_MANAGER_ID, BANDWIDTH_AVAILABLE, CHANNELS_AVAILABLE_HI, _LO.
  std::array<uint32_t, 4> Csr_{0x3F, 4915, 0xFFFFFFFFu, 0xFFFFFFFFu};
  uint32_t CsrData_ = 0, CsrCompare_ = 0, CsrControl_ = 0;
  uint32_t InitialBandwidth_ = 4915, InitialChannelsHi_ = 0xFFFFFFFFu, InitialChannelsLo_ = 0xFFFFFFFFu;
  // Configuration ROM: ConfigROMhdr and BusOptions as the bus sees them, ConfigROMmap as
  // software wrote it and as the bus sees it (a new one waits for a bus reset).
  uint32_t RomHdr_ = 0, BusOptions_;
  uint32_t RomMap_ = 0, RomMapActive_ = 0;
  bool RomMapPending_ = false;
  AtContext At_[2];
  Bus1394 *Bus_ = nullptr;
  unsigned Node_ = 0;
  bool SendingPhy_ = false;  // our own PHY packet is crossing the bus
  std::vector<AsyncPacket> Sent_;
  std::vector<uint32_t> SentPhy_;
};

}  // namespace host
