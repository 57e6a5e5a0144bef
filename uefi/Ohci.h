// The 1394 Open Host Controller Interface, release 1.1: the register block at the
// controller's BAR, the AR descriptors it reads, the Self-ID buffer it writes, and the
// IEEE 1394a-2000 PHY register map reached through PhyControl. Offsets and fields are
// named as OHCI 1.1 and IEEE 1394a spell them; each field sits beside its register.
// Set/Clear pairs: writing 1 to a bit of the Set register sets it, 1 to the Clear register
// clears it, 0 bits change nothing; reading the Set register returns the current value.
#pragma once

#include "uefi/UefiBase.h"

// ---- OHCI register block (byte offsets from the BAR) ----

// Version: version in 23:16, revision in 7:0, GUID_ROM present in bit 24.
inline constexpr UINT32 OHCI_Version = 0x000;
inline constexpr UINT32 OHCI_Version_GUID_ROM = 1u << 24;
inline constexpr UINT32 OHCI_Version_versionShift = 16;
inline constexpr UINT32 OHCI_Version_versionMask = 0x00FF0000u;
inline constexpr UINT32 OHCI_Version_revisionMask = 0x000000FFu;
inline constexpr UINT32 OHCI_Version_Mask = OHCI_Version_versionMask | OHCI_Version_revisionMask;
inline constexpr UINT32 OHCI_VERSION_1_0 = 0x00010000u;
inline constexpr UINT32 OHCI_VERSION_1_1 = 0x00010010u;

// GUID_ROM: the serial access port of the GUID ROM.
inline constexpr UINT32 OHCI_GUID_ROM = 0x004;
inline constexpr UINT32 OHCI_GUID_ROM_addrReset = 1u << 31;
inline constexpr UINT32 OHCI_GUID_ROM_rdStart = 1u << 25;
inline constexpr UINT32 OHCI_GUID_ROM_rdDataShift = 16;
inline constexpr UINT32 OHCI_GUID_ROM_rdDataMask = 0x00FF0000u;
inline constexpr UINT32 OHCI_GUID_ROM_miniROMMask = 0x000000FFu;

// ATRetries: secondLimit 31:29, cycleLimit 28:16, maxPhysRespRetries 11:8,
// maxATRespRetries 7:4, maxATReqRetries 3:0.
inline constexpr UINT32 OHCI_ATRetries = 0x008;
inline constexpr UINT32 OHCI_ATRetries_secondLimitShift = 29;
inline constexpr UINT32 OHCI_ATRetries_cycleLimitShift = 16;
inline constexpr UINT32 OHCI_ATRetries_maxPhysRespRetriesShift = 8;
inline constexpr UINT32 OHCI_ATRetries_maxATRespRetriesShift = 4;
inline constexpr UINT32 OHCI_ATRetries_maxATReqRetriesShift = 0;

// CSR lock registers: software writes CSRData (the new value) and CSRCompareData, then
// CSRControl with csrSel; the controller compares and swaps the selected serial bus
// register, sets csrDone and leaves the old value in CSRData.
inline constexpr UINT32 OHCI_CSRReadData = 0x00C;
inline constexpr UINT32 OHCI_CSRData = OHCI_CSRReadData;
inline constexpr UINT32 OHCI_CSRCompareData = 0x010;
inline constexpr UINT32 OHCI_CSRControl = 0x014;
inline constexpr UINT32 OHCI_CSRControl_csrDone = 1u << 31;
inline constexpr UINT32 OHCI_CSRControl_csrSelMask = 0x3u;
inline constexpr UINT32 OHCI_CSR_BUS_MANAGER_ID = 0;
inline constexpr UINT32 OHCI_CSR_BANDWIDTH_AVAILABLE = 1;
inline constexpr UINT32 OHCI_CSR_CHANNELS_AVAILABLE_HI = 2;
inline constexpr UINT32 OHCI_CSR_CHANNELS_AVAILABLE_LO = 3;
inline constexpr UINT32 OHCI_ConfigROMhdr = 0x018;

// BusID: the bus_info_block's bus name, "1394" in ASCII.
inline constexpr UINT32 OHCI_BusID = 0x01C;
inline constexpr UINT32 OHCI_BUS_ID_1394 = 0x31333934u;

// BusOptions: irmc 31, cmc 30, isc 29, bmc 28, pmc 27, cyc_clk_acc 23:16, max_rec 15:12,
// g 7:6, Lnk_spd 2:0.
inline constexpr UINT32 OHCI_BusOptions = 0x020;
inline constexpr UINT32 OHCI_BusOptions_irmc = 1u << 31;
inline constexpr UINT32 OHCI_BusOptions_cmc = 1u << 30;
inline constexpr UINT32 OHCI_BusOptions_isc = 1u << 29;
inline constexpr UINT32 OHCI_BusOptions_bmc = 1u << 28;
inline constexpr UINT32 OHCI_BusOptions_pmc = 1u << 27;
inline constexpr UINT32 OHCI_BusOptions_cyc_clk_accShift = 16;
inline constexpr UINT32 OHCI_BusOptions_max_recShift = 12;
inline constexpr UINT32 OHCI_BusOptions_gShift = 6;
inline constexpr UINT32 OHCI_BusOptions_Lnk_spdMask = 0x7u;

inline constexpr UINT32 OHCI_GUIDHi = 0x024;
inline constexpr UINT32 OHCI_GUIDLo = 0x028;
inline constexpr UINT32 OHCI_ConfigROMmap = 0x034;
inline constexpr UINT32 OHCI_PostedWriteAddressLo = 0x038;
inline constexpr UINT32 OHCI_PostedWriteAddressHi = 0x03C;
inline constexpr UINT32 OHCI_VendorID = 0x040;

// HCControlSet / HCControlClear; reading HCControlSet gives HCControl.
inline constexpr UINT32 OHCI_HCControlSet = 0x050;
inline constexpr UINT32 OHCI_HCControlClear = 0x054;
inline constexpr UINT32 OHCI_HCControl_BIBimageValid = 1u << 31;
inline constexpr UINT32 OHCI_HCControl_noByteSwapData = 1u << 30;
inline constexpr UINT32 OHCI_HCControl_ackTardyEnable = 1u << 29;
inline constexpr UINT32 OHCI_HCControl_programPhyEnable = 1u << 23;  // read only
inline constexpr UINT32 OHCI_HCControl_aPhyEnhanceEnable = 1u << 22;
inline constexpr UINT32 OHCI_HCControl_LPS = 1u << 19;
inline constexpr UINT32 OHCI_HCControl_postedWriteEnable = 1u << 18;
inline constexpr UINT32 OHCI_HCControl_linkEnable = 1u << 17;
inline constexpr UINT32 OHCI_HCControl_softReset = 1u << 16;

// SelfIDBuffer: physical address of the 2048-byte, 2048-aligned Self-ID buffer (31:11).
inline constexpr UINT32 OHCI_SelfIDBuffer = 0x064;
inline constexpr UINT32 OHCI_SelfIDBuffer_Mask = 0xFFFFF800u;
inline constexpr UINT32 OHCI_SELF_ID_BUFFER_SIZE = 2048;

// SelfIDCount: selfIDError 31, selfIDGeneration 23:16, selfIDSize 10:2 (in quadlets);
// value AND selfIDSizeByteMask is the number of bytes written, header quadlet included.
inline constexpr UINT32 OHCI_SelfIDCount = 0x068;
inline constexpr UINT32 OHCI_SelfIDCount_selfIDError = 1u << 31;
inline constexpr UINT32 OHCI_SelfIDCount_selfIDGenerationShift = 16;
inline constexpr UINT32 OHCI_SelfIDCount_selfIDGenerationMask = 0x00FF0000u;
inline constexpr UINT32 OHCI_SelfIDCount_selfIDSizeShift = 2;
inline constexpr UINT32 OHCI_SelfIDCount_selfIDSizeByteMask = 0x000007FCu;

inline constexpr UINT32 OHCI_IRMultiChanMaskHiSet = 0x070;
inline constexpr UINT32 OHCI_IRMultiChanMaskHiClear = 0x074;
inline constexpr UINT32 OHCI_IRMultiChanMaskLoSet = 0x078;
inline constexpr UINT32 OHCI_IRMultiChanMaskLoClear = 0x07C;

// IntEventSet / IntEventClear (reading IntEventSet gives IntEvent), IntMaskSet / IntMaskClear.
inline constexpr UINT32 OHCI_IntEventSet = 0x080;
inline constexpr UINT32 OHCI_IntEventClear = 0x084;
inline constexpr UINT32 OHCI_IntMaskSet = 0x088;
inline constexpr UINT32 OHCI_IntMaskClear = 0x08C;
inline constexpr UINT32 OHCI_Int_reqTxComplete = 1u << 0;
inline constexpr UINT32 OHCI_Int_respTxComplete = 1u << 1;
inline constexpr UINT32 OHCI_Int_ARRQ = 1u << 2;
inline constexpr UINT32 OHCI_Int_ARRS = 1u << 3;
inline constexpr UINT32 OHCI_Int_RQPkt = 1u << 4;
inline constexpr UINT32 OHCI_Int_RSPkt = 1u << 5;
inline constexpr UINT32 OHCI_Int_isochTx = 1u << 6;
inline constexpr UINT32 OHCI_Int_isochRx = 1u << 7;
inline constexpr UINT32 OHCI_Int_postedWriteErr = 1u << 8;
inline constexpr UINT32 OHCI_Int_lockRespErr = 1u << 9;
// selfIDComplete2 is set together with selfIDComplete but, unlike it, is not cleared when
// busReset is set.
inline constexpr UINT32 OHCI_Int_selfIDComplete2 = 1u << 15;
inline constexpr UINT32 OHCI_Int_selfIDComplete = 1u << 16;
inline constexpr UINT32 OHCI_Int_busReset = 1u << 17;
inline constexpr UINT32 OHCI_Int_regAccessFail = 1u << 18;
inline constexpr UINT32 OHCI_Int_phy = 1u << 19;
inline constexpr UINT32 OHCI_Int_cycleSynch = 1u << 20;
inline constexpr UINT32 OHCI_Int_cycle64Seconds = 1u << 21;
inline constexpr UINT32 OHCI_Int_cycleLost = 1u << 22;
inline constexpr UINT32 OHCI_Int_cycleInconsistent = 1u << 23;
inline constexpr UINT32 OHCI_Int_unrecoverableError = 1u << 24;
inline constexpr UINT32 OHCI_Int_cycleTooLong = 1u << 25;
inline constexpr UINT32 OHCI_Int_phyRegRcvd = 1u << 26;
inline constexpr UINT32 OHCI_Int_ack_tardy = 1u << 27;
inline constexpr UINT32 OHCI_Int_softInterrupt = 1u << 29;
inline constexpr UINT32 OHCI_Int_vendorSpecific = 1u << 30;
inline constexpr UINT32 OHCI_Int_masterIntEnable = 1u << 31;  // IntMask only

// Isochronous transmit and receive interrupt events and masks: one bit per context.
// Writing all ones to a mask's Set register and reading it back tells which contexts exist.
inline constexpr UINT32 OHCI_IsoXmitIntEventSet = 0x090;
inline constexpr UINT32 OHCI_IsoXmitIntEventClear = 0x094;
inline constexpr UINT32 OHCI_IsoXmitIntMaskSet = 0x098;
inline constexpr UINT32 OHCI_IsoXmitIntMaskClear = 0x09C;
inline constexpr UINT32 OHCI_IsoRecvIntEventSet = 0x0A0;
inline constexpr UINT32 OHCI_IsoRecvIntEventClear = 0x0A4;
inline constexpr UINT32 OHCI_IsoRecvIntMaskSet = 0x0A8;
inline constexpr UINT32 OHCI_IsoRecvIntMaskClear = 0x0AC;

// Isochronous resource manager registers.
inline constexpr UINT32 OHCI_InitialBandwidthAvailable = 0x0B0;
inline constexpr UINT32 OHCI_InitialChannelsAvailableHi = 0x0B4;
inline constexpr UINT32 OHCI_InitialChannelsAvailableLo = 0x0B8;

// FairnessControl: pri_req in 7:0 (only the implemented bits stick).
inline constexpr UINT32 OHCI_FairnessControl = 0x0DC;
inline constexpr UINT32 OHCI_FairnessControl_pri_reqMask = 0x000000FFu;

// LinkControlSet / LinkControlClear; reading LinkControlSet gives LinkControl.
inline constexpr UINT32 OHCI_LinkControlSet = 0x0E0;
inline constexpr UINT32 OHCI_LinkControlClear = 0x0E4;
inline constexpr UINT32 OHCI_LinkControl_tag1SyncFilterLock = 1u << 6;
inline constexpr UINT32 OHCI_LinkControl_rcvSelfID = 1u << 9;
inline constexpr UINT32 OHCI_LinkControl_rcvPhyPkt = 1u << 10;
inline constexpr UINT32 OHCI_LinkControl_cycleTimerEnable = 1u << 20;
inline constexpr UINT32 OHCI_LinkControl_cycleMaster = 1u << 21;
inline constexpr UINT32 OHCI_LinkControl_cycleSource = 1u << 22;

// NodeID: iDValid 31, root 30, CPS 27, busNumber 15:6, nodeNumber 5:0.
inline constexpr UINT32 OHCI_NodeID = 0x0E8;
inline constexpr UINT32 OHCI_NodeID_iDValid = 1u << 31;
inline constexpr UINT32 OHCI_NodeID_root = 1u << 30;
inline constexpr UINT32 OHCI_NodeID_CPS = 1u << 27;
inline constexpr UINT32 OHCI_NodeID_busNumberShift = 6;
inline constexpr UINT32 OHCI_NodeID_busNumberMask = 0x0000FFC0u;
inline constexpr UINT32 OHCI_NodeID_nodeNumberMask = 0x0000003Fu;

// PhyControl: the link's access port to the PHY registers. Software writes rdReg or wrReg
// with regAddr (and wrData); the controller clears wrReg once the write went to the PHY,
// and sets rdDone with rdAddr and rdData once the PHY has answered a read.
inline constexpr UINT32 OHCI_PhyControl = 0x0EC;
inline constexpr UINT32 OHCI_PhyControl_rdDone = 1u << 31;
inline constexpr UINT32 OHCI_PhyControl_rdAddrShift = 24;
inline constexpr UINT32 OHCI_PhyControl_rdAddrMask = 0x0F000000u;
inline constexpr UINT32 OHCI_PhyControl_rdDataShift = 16;
inline constexpr UINT32 OHCI_PhyControl_rdDataMask = 0x00FF0000u;
inline constexpr UINT32 OHCI_PhyControl_rdReg = 1u << 15;
inline constexpr UINT32 OHCI_PhyControl_wrReg = 1u << 14;
inline constexpr UINT32 OHCI_PhyControl_regAddrShift = 8;
inline constexpr UINT32 OHCI_PhyControl_regAddrMask = 0x00000F00u;
inline constexpr UINT32 OHCI_PhyControl_wrDataMask = 0x000000FFu;

// IsochronousCycleTimer: cycleSeconds 31:25, cycleCount 24:12, cycleOffset 11:0.
inline constexpr UINT32 OHCI_IsochronousCycleTimer = 0x0F0;
inline constexpr UINT32 OHCI_IsochronousCycleTimer_cycleSecondsShift = 25;
inline constexpr UINT32 OHCI_IsochronousCycleTimer_cycleCountShift = 12;
inline constexpr UINT32 OHCI_IsochronousCycleTimer_cycleSecondsMask = 0xFE000000u;
inline constexpr UINT32 OHCI_IsochronousCycleTimer_cycleCountMask = 0x01FFF000u;
inline constexpr UINT32 OHCI_IsochronousCycleTimer_cycleOffsetMask = 0x00000FFFu;

// Request filters: one bit per source node of the local bus (Hi: nodes 62..32 in bits
// 30..0, Lo: 31..0); Hi bit 31 accepts requests from every node of every bus.
inline constexpr UINT32 OHCI_AsynchronousRequestFilterHiSet = 0x100;
inline constexpr UINT32 OHCI_AsynchronousRequestFilterHiClear = 0x104;
inline constexpr UINT32 OHCI_AsynchronousRequestFilterLoSet = 0x108;
inline constexpr UINT32 OHCI_AsynchronousRequestFilterLoClear = 0x10C;
inline constexpr UINT32 OHCI_PhysicalRequestFilterHiSet = 0x110;
inline constexpr UINT32 OHCI_PhysicalRequestFilterHiClear = 0x114;
inline constexpr UINT32 OHCI_PhysicalRequestFilterLoSet = 0x118;
inline constexpr UINT32 OHCI_PhysicalRequestFilterLoClear = 0x11C;
// The short forms the controller start uses.
inline constexpr UINT32 OHCI_AsReqFilterHiSet = OHCI_AsynchronousRequestFilterHiSet;
inline constexpr UINT32 OHCI_AsReqFilterLoSet = OHCI_AsynchronousRequestFilterLoSet;
inline constexpr UINT32 OHCI_PhyReqFilterHiSet = OHCI_PhysicalRequestFilterHiSet;
inline constexpr UINT32 OHCI_PhyReqFilterLoSet = OHCI_PhysicalRequestFilterLoSet;

inline constexpr UINT32 OHCI_PhysicalUpperBound = 0x120;
inline constexpr UINT32 OHCI_AsynchronousRequestFilterHi_asynReqResourceAll = 1u << 31;

// DMA context registers, relative to a context's base: ContextControlSet (reading it gives
// ContextControl), ContextControlClear, CommandPtr; isochronous receive contexts add
// ContextMatch.
inline constexpr UINT32 OHCI_ContextControlSet = 0x0;
inline constexpr UINT32 OHCI_ContextControlClear = 0x4;
inline constexpr UINT32 OHCI_CommandPtr = 0xC;
inline constexpr UINT32 OHCI_ContextMatch = 0x10;
inline constexpr UINT32 OHCI_ContextControl_run = 1u << 15;
inline constexpr UINT32 OHCI_ContextControl_wake = 1u << 12;
inline constexpr UINT32 OHCI_ContextControl_dead = 1u << 11;
inline constexpr UINT32 OHCI_ContextControl_active = 1u << 10;
inline constexpr UINT32 OHCI_ContextControl_spdShift = 5;
inline constexpr UINT32 OHCI_ContextControl_eventCodeMask = 0x1Fu;
// CommandPtr: descriptorAddress 31:4, Z 3:0 (descriptors in the first block).
inline constexpr UINT32 OHCI_CommandPtr_descriptorAddressMask = 0xFFFFFFF0u;
inline constexpr UINT32 OHCI_CommandPtr_ZMask = 0x0000000Fu;

inline constexpr UINT32 OHCI_AsReqTrContextBase = 0x180;  // AT request
inline constexpr UINT32 OHCI_AsRspTrContextBase = 0x1A0;  // AT response
inline constexpr UINT32 OHCI_AsReqRcvContextBase = 0x1C0;  // AR request
inline constexpr UINT32 OHCI_AsRspRcvContextBase = 0x1E0;  // AR response
inline constexpr UINT32 OHCI_IsoXmitContextBase(UINT32 n) { return 0x200 + 16 * n; }
inline constexpr UINT32 OHCI_IsoRcvContextBase(UINT32 n) { return 0x400 + 32 * n; }
inline constexpr UINT32 OHCI_ISO_CONTEXTS_MAX = 32;

inline constexpr UINT32 OHCI_AtRequestContextControlSet = OHCI_AsReqTrContextBase + OHCI_ContextControlSet;
inline constexpr UINT32 OHCI_AtRequestContextControlClear = OHCI_AsReqTrContextBase + OHCI_ContextControlClear;
inline constexpr UINT32 OHCI_AtRequestCommandPtr = OHCI_AsReqTrContextBase + OHCI_CommandPtr;
inline constexpr UINT32 OHCI_AtResponseContextControlSet = OHCI_AsRspTrContextBase + OHCI_ContextControlSet;
inline constexpr UINT32 OHCI_AtResponseContextControlClear = OHCI_AsRspTrContextBase + OHCI_ContextControlClear;
inline constexpr UINT32 OHCI_AtResponseCommandPtr = OHCI_AsRspTrContextBase + OHCI_CommandPtr;
inline constexpr UINT32 OHCI_ArRequestContextControlSet = OHCI_AsReqRcvContextBase + OHCI_ContextControlSet;
inline constexpr UINT32 OHCI_ArRequestContextControlClear = OHCI_AsReqRcvContextBase + OHCI_ContextControlClear;
inline constexpr UINT32 OHCI_ArRequestCommandPtr = OHCI_AsReqRcvContextBase + OHCI_CommandPtr;
inline constexpr UINT32 OHCI_ArResponseContextControlSet = OHCI_AsRspRcvContextBase + OHCI_ContextControlSet;
inline constexpr UINT32 OHCI_ArResponseContextControlClear = OHCI_AsRspRcvContextBase + OHCI_ContextControlClear;
inline constexpr UINT32 OHCI_ArResponseCommandPtr = OHCI_AsRspRcvContextBase + OHCI_CommandPtr;

// Size of the register block that the controller decodes.
inline constexpr UINT32 OHCI_REGISTER_BLOCK_SIZE = 0x800;

// ---- DMA descriptors ----

// A 16-byte descriptor as four little-endian quadlets.
struct OHCI_DESCRIPTOR {
  UINT32 Control;        // cmd 31:28, s 27, key 26:24, i 21:20, b 19:18, reqCount 15:0
  UINT32 DataAddress;    // dataAddress
  UINT32 BranchAddress;  // branchAddress 31:4, Z 3:0
  UINT32 Status;         // xferStatus 31:16, resCount 15:0
};
static_assert(sizeof(OHCI_DESCRIPTOR) == 16);

inline constexpr UINT32 OHCI_DESCRIPTOR_cmdShift = 28;
inline constexpr UINT32 OHCI_DESCRIPTOR_cmdMask = 0xF0000000u;
inline constexpr UINT32 OHCI_DESCRIPTOR_s = 1u << 27;
inline constexpr UINT32 OHCI_DESCRIPTOR_keyShift = 24;
inline constexpr UINT32 OHCI_DESCRIPTOR_keyMask = 0x07000000u;
inline constexpr UINT32 OHCI_DESCRIPTOR_iShift = 20;
inline constexpr UINT32 OHCI_DESCRIPTOR_iMask = 0x00300000u;
inline constexpr UINT32 OHCI_DESCRIPTOR_bShift = 18;
inline constexpr UINT32 OHCI_DESCRIPTOR_bMask = 0x000C0000u;
inline constexpr UINT32 OHCI_DESCRIPTOR_reqCountMask = 0x0000FFFFu;
inline constexpr UINT32 OHCI_DESCRIPTOR_xferStatusShift = 16;
inline constexpr UINT32 OHCI_DESCRIPTOR_resCountMask = 0x0000FFFFu;
inline constexpr UINT32 OHCI_DESCRIPTOR_branchAddressMask = 0xFFFFFFF0u;
inline constexpr UINT32 OHCI_DESCRIPTOR_ZMask = 0x0000000Fu;

inline constexpr UINT32 OHCI_CMD_OUTPUT_MORE = 0;
inline constexpr UINT32 OHCI_CMD_OUTPUT_LAST = 1;
inline constexpr UINT32 OHCI_CMD_INPUT_MORE = 2;
inline constexpr UINT32 OHCI_CMD_INPUT_LAST = 3;
inline constexpr UINT32 OHCI_KEY_STANDARD = 0;
inline constexpr UINT32 OHCI_KEY_IMMEDIATE = 2;  // 16 bytes of data follow the descriptor
inline constexpr UINT32 OHCI_INT_ALWAYS = 3;     // i field
inline constexpr UINT32 OHCI_BRANCH_ALWAYS = 3;  // b field
inline constexpr UINT32 OHCI_INT_ON_ERROR = 1;   // i field of an OUTPUT_LAST: unless acked complete or pending

// Event codes of ContextControl and of xferStatus: evt_* and, from 0x10, ack_* (0x10 | ack).
inline constexpr UINT32 OHCI_evt_no_status = 0x00;
inline constexpr UINT32 OHCI_evt_long_packet = 0x02;
inline constexpr UINT32 OHCI_evt_missing_ack = 0x03;
inline constexpr UINT32 OHCI_evt_descriptor_read = 0x06;
inline constexpr UINT32 OHCI_evt_data_read = 0x07;
inline constexpr UINT32 OHCI_evt_data_write = 0x08;
inline constexpr UINT32 OHCI_evt_bus_reset = 0x09;
inline constexpr UINT32 OHCI_evt_timeout = 0x0A;
inline constexpr UINT32 OHCI_evt_tcode_err = 0x0B;
inline constexpr UINT32 OHCI_evt_unknown = 0x0E;
inline constexpr UINT32 OHCI_evt_flushed = 0x0F;
inline constexpr UINT32 OHCI_ack_complete = 0x11;
inline constexpr UINT32 OHCI_ack_pending = 0x12;
inline constexpr UINT32 OHCI_ack_busy_X = 0x14;
inline constexpr UINT32 OHCI_ack_type_error = 0x1E;
// A received packet ends with a trailer quadlet: xferStatus 31:16 (spd 23:21, event 20:16),
// timeStamp 15:0. The bus-reset packet that the AR request context takes at each reset
// has tcode 0xE and the new selfIDGeneration in bits 23:16 of its third quadlet.
inline constexpr UINT32 OHCI_TCODE_PHY = 0xE;
inline constexpr UINT32 OHCI_ArTrailer_spdShift = 21;
inline constexpr UINT32 OHCI_ArTrailer_eventShift = 16;

// ---- Asynchronous packets in the controller's host format (IEEE 1394-1995) ----
// AT header quadlet 0: srcBusID 23, spd 18:16, tLabel 15:10, rt 9:8, tCode 7:4; quadlet 1:
// destination_ID 31:16, destination_offset_high 15:0; quadlet 2: destination_offset_low.
// An AR response as stored: quadlet 0 destination_ID 31:16, tLabel 15:10, rt 9:8, tCode
// 7:4; quadlet 1 source_ID 31:16, rCode 15:12; quadlet 2 reserved; quadlet 3 the quadlet
// data or data_length 31:16; the data block; the trailer.
inline constexpr UINT32 OHCI_AsyncHeader_spdShift = 16;
inline constexpr UINT32 OHCI_AsyncHeader_tLabelShift = 10;
inline constexpr UINT32 OHCI_AsyncHeader_tLabelMask = 0x0000FC00u;
inline constexpr UINT32 OHCI_AsyncHeader_rtShift = 8;
inline constexpr UINT32 OHCI_AsyncHeader_tCodeShift = 4;
inline constexpr UINT32 OHCI_AsyncHeader_tCodeMask = 0x000000F0u;
inline constexpr UINT32 OHCI_AsyncHeader_destinationIdShift = 16;
inline constexpr UINT32 OHCI_AsyncResponse_sourceIdShift = 16;
inline constexpr UINT32 OHCI_AsyncResponse_rCodeShift = 12;
inline constexpr UINT32 OHCI_AsyncResponse_rCodeMask = 0x0000F000u;
inline constexpr UINT32 OHCI_AsyncResponse_dataLengthShift = 16;
inline constexpr UINT32 OHCI_RETRY_X = 1;      // rt: retry_X
inline constexpr UINT32 OHCI_LOCAL_BUS = 0x3FF;  // bus_ID of the local bus
inline constexpr UINT32 OHCI_NODE_ID_BUS_SHIFT = 6;
inline constexpr UINT32 OHCI_TCODE_WRITE_QUADLET = 0x0;
inline constexpr UINT32 OHCI_TCODE_WRITE_BLOCK = 0x1;
inline constexpr UINT32 OHCI_TCODE_WRITE_RESPONSE = 0x2;
inline constexpr UINT32 OHCI_TCODE_READ_QUADLET = 0x4;
inline constexpr UINT32 OHCI_TCODE_READ_BLOCK = 0x5;
inline constexpr UINT32 OHCI_TCODE_READ_QUADLET_RESPONSE = 0x6;
inline constexpr UINT32 OHCI_TCODE_READ_BLOCK_RESPONSE = 0x7;
inline constexpr UINT32 OHCI_TCODE_LOCK_REQUEST = 0x9;
inline constexpr UINT32 OHCI_TCODE_LOCK_RESPONSE = 0xB;
inline constexpr UINT32 OHCI_TCODE_STREAM = 0xA;  // isochronous-format data, addressed to no node
inline constexpr UINT32 OHCI_RCODE_COMPLETE = 0x0;
inline constexpr UINT32 OHCI_RCODE_TYPE_ERROR = 0x6;
inline constexpr UINT32 OHCI_RCODE_ADDRESS_ERROR = 0x7;
// extended_tcode (quadlet 3, bits 15:0) of a lock request: compare_swap.
inline constexpr UINT32 OHCI_EXTCODE_COMPARE_SWAP = 0x2;
// The node's CSR register space (IEEE 1212) from 0xFFFF F000 0000; the serial bus
// registers of the isochronous resource manager, at their offsets in it, are the four
// that csrSel of CSRControl selects, in that order.
inline constexpr UINT64 IEEE1394_CSR_BASE = 0xFFFFF0000000ull;
inline constexpr UINT32 IEEE1394_CSR_BUS_MANAGER_ID = 0x21C;
inline constexpr UINT32 IEEE1394_CSR_BANDWIDTH_AVAILABLE = 0x220;
inline constexpr UINT32 IEEE1394_CSR_CHANNELS_AVAILABLE_HI = 0x224;
inline constexpr UINT32 IEEE1394_CSR_CHANNELS_AVAILABLE_LO = 0x228;
// The configuration ROM of a node (IEEE 1212): at 0xFFFF F000 0400, 1 KiB at most.
inline constexpr UINT64 IEEE1394_CONFIG_ROM_BASE = 0xFFFFF0000400ull;
inline constexpr UINT32 IEEE1394_CONFIG_ROM_BYTES = 0x400;
// Directory entries of the ROM: key (type 31:30, ID 29:24), then a 24-bit value or offset.
inline constexpr UINT32 IEEE1212_KEY_VENDOR = 0x03;
inline constexpr UINT32 IEEE1212_KEY_NODE_CAPABILITIES = 0x0C;
inline constexpr UINT32 IEEE1212_KEY_SPECIFIER_ID = 0x12;
inline constexpr UINT32 IEEE1212_KEY_VERSION = 0x13;
inline constexpr UINT32 IEEE1212_KEY_MODEL = 0x17;
inline constexpr UINT32 IEEE1212_KEY_TEXTUAL_LEAF = 0x81;
inline constexpr UINT32 IEEE1212_KEY_UNIT_DIRECTORY = 0xD1;

// ---- Self-ID buffer and packets (IEEE 1394-1995, 1394a-2000) ----

// Header quadlet that the controller writes first: selfIDGeneration 23:16, timeStamp 15:0.
inline constexpr UINT32 OHCI_SelfIDHeader_selfIDGenerationShift = 16;
inline constexpr UINT32 OHCI_SelfIDHeader_selfIDGenerationMask = 0x00FF0000u;
inline constexpr UINT32 OHCI_SelfIDHeader_timeStampMask = 0x0000FFFFu;
// After the header quadlet come the packets, each followed by its bit-wise inverse.
inline constexpr UINT32 SELF_ID_FIRST_PAIR = 4;  // byte offset of the first packet
inline constexpr UINT32 SELF_ID_PAIR_SIZE = 8;   // a packet and its inverse

// Self-ID packet quadlet. Common: identifier 31:30 (10b), phy_ID 29:24, extended 23, m 0.
// Packet #0: L 22, gap_cnt 21:16, sp 15:14, del 13:12, c 11, pwr 10:8, p0 7:6, p1 5:4,
//   p2 3:2, i 1.
// Extended packets: n 22:20 (0 for the first, 1 for the second), pa..ph in 17:16 down to
//   3:2 (ports 3..10 in the first, 11..15 in pa..pe of the second).
inline constexpr UINT32 SELF_ID_identifierMask = 0xC0000000u;
inline constexpr UINT32 SELF_ID_identifier = 0x80000000u;
inline constexpr UINT32 SELF_ID_phy_IDShift = 24;
inline constexpr UINT32 SELF_ID_phy_IDMask = 0x3F000000u;
inline constexpr UINT32 SELF_ID_extended = 1u << 23;
inline constexpr UINT32 SELF_ID_L = 1u << 22;
inline constexpr UINT32 SELF_ID_gap_cntShift = 16;
inline constexpr UINT32 SELF_ID_gap_cntMask = 0x003F0000u;
inline constexpr UINT32 SELF_ID_spShift = 14;
inline constexpr UINT32 SELF_ID_delShift = 12;
inline constexpr UINT32 SELF_ID_c = 1u << 11;
inline constexpr UINT32 SELF_ID_pwrShift = 8;
inline constexpr UINT32 SELF_ID_i = 1u << 1;
inline constexpr UINT32 SELF_ID_m = 1u << 0;
inline constexpr UINT32 SELF_ID_nShift = 20;
inline constexpr UINT32 SELF_ID_nMask = 0x00700000u;

// Port status codes.
inline constexpr UINT32 SELF_ID_PORT_NOT_PRESENT = 0;  // 00b
inline constexpr UINT32 SELF_ID_PORT_NOT_CONNECTED = 1;  // 01b
inline constexpr UINT32 SELF_ID_PORT_PARENT = 2;  // 10b: connected to the parent
inline constexpr UINT32 SELF_ID_PORT_CHILD = 3;  // 11b: connected to a child

inline constexpr UINT32 SELF_ID_PORTS_IN_PACKET0 = 3;    // p0..p2
inline constexpr UINT32 SELF_ID_PORTS_IN_EXTENDED = 8;   // pa..ph
inline constexpr UINT32 SELF_ID_MAX_PORTS = 16;          // ports 0..15 (1394a)

// Bit position of port p's two-bit code inside its packet: packet #0 holds ports 0..2 at
// 7:6, 5:4, 3:2; an extended packet holds its k-th port (k 0..7) at 17-2k : 16-2k.
constexpr UINT32 SelfIdPortShift(UINT32 Port) {
  return Port < SELF_ID_PORTS_IN_PACKET0 ? 6 - 2 * Port
                                          : 16 - 2 * ((Port - SELF_ID_PORTS_IN_PACKET0) % SELF_ID_PORTS_IN_EXTENDED);
}
// Which packet of a node carries port p: 0 for #0, 1 and 2 for the extended packets.
constexpr UINT32 SelfIdPortPacket(UINT32 Port) {
  return Port < SELF_ID_PORTS_IN_PACKET0 ? 0 : 1 + (Port - SELF_ID_PORTS_IN_PACKET0) / SELF_ID_PORTS_IN_EXTENDED;
}
static_assert(SelfIdPortShift(0) == 6 && SelfIdPortShift(2) == 2);
static_assert(SelfIdPortShift(3) == 16 && SelfIdPortShift(10) == 2 && SelfIdPortShift(11) == 16);
static_assert(SelfIdPortShift(15) == 8 && SelfIdPortPacket(10) == 1 && SelfIdPortPacket(11) == 2);

// ---- IEEE 1394a-2000 PHY registers (8 bits each) ----
// Registers 0..7 are the base registers; 8..15 show the page chosen in register 7.

// 0: Physical_ID 7:2, R (root) 1, PS (cable power) 0.
inline constexpr UINT32 PHY_REG_PHYSICAL_ID = 0;
inline constexpr UINT8 PHY_Physical_IDShift = 2;
inline constexpr UINT8 PHY_Physical_IDMask = 0xFC;
inline constexpr UINT8 PHY_R = 0x02;
inline constexpr UINT8 PHY_PS = 0x01;

// 1: RHB (root holdoff) 7, IBR (initiate bus reset) 6, Gap_count 5:0.
inline constexpr UINT32 PHY_REG_RHB_IBR = 1;
inline constexpr UINT8 PHY_RHB = 0x80;
inline constexpr UINT8 PHY_IBR = 0x40;
inline constexpr UINT8 PHY_Gap_countMask = 0x3F;

// 2: Extended 7:5 (7 for the 1394a map), Total_ports 4:0.
inline constexpr UINT32 PHY_REG_TOTAL_PORTS = 2;
inline constexpr UINT8 PHY_ExtendedMask = 0xE0;
inline constexpr UINT8 PHY_EXTENDED_1394A = 0xE0;
inline constexpr UINT8 PHY_Total_portsMask = 0x1F;
inline constexpr UINT32 PHY_MAX_PORTS = 16;

// 3: Max_speed 7:5, Delay 3:0.
inline constexpr UINT32 PHY_REG_SPEED_DELAY = 3;
inline constexpr UINT8 PHY_Max_speedShift = 5;
inline constexpr UINT8 PHY_DelayMask = 0x0F;

// 4: LCtrl 7, Contender 6, Jitter 5:3, Pwr_class 2:0.
inline constexpr UINT32 PHY_REG_LCTRL_CONTENDER = 4;
inline constexpr UINT8 PHY_LCtrl = 0x80;
inline constexpr UINT8 PHY_Contender = 0x40;
inline constexpr UINT8 PHY_JitterShift = 3;
inline constexpr UINT8 PHY_Pwr_classMask = 0x07;

// 5: Watchdog 7, ISBR 6, Loop 5, Pwr_fail 4, Timeout 3, Port_event 2, Enab_accel 1,
// Enab_multi 0.
inline constexpr UINT32 PHY_REG_1394A_FEATURES = 5;
inline constexpr UINT8 PHY_Watchdog = 0x80;
inline constexpr UINT8 PHY_ISBR = 0x40;
inline constexpr UINT8 PHY_Loop = 0x20;
inline constexpr UINT8 PHY_Pwr_fail = 0x10;
inline constexpr UINT8 PHY_Timeout = 0x08;
inline constexpr UINT8 PHY_Port_event = 0x04;
inline constexpr UINT8 PHY_Enab_accel = 0x02;
inline constexpr UINT8 PHY_Enab_multi = 0x01;

// 7: Page_select 7:5, Port_select 3:0.
inline constexpr UINT32 PHY_REG_PAGE_PORT_SELECT = 7;
inline constexpr UINT8 PHY_Page_selectShift = 5;
inline constexpr UINT8 PHY_Page_selectMask = 0xE0;
inline constexpr UINT8 PHY_Port_selectMask = 0x0F;
inline constexpr UINT8 PHY_PAGE_PORT_STATUS = 0;
inline constexpr UINT8 PHY_PAGE_VENDOR_ID = 1;

// Page 0 (port status of the selected port), register 8: AStat 7:6, BStat 5:4, Child 3,
// Connected 2, Bias 1, Disabled 0; register 9: Negotiated_speed 7:5, Int_enable 4, Fault 3.
inline constexpr UINT32 PHY_REG_PORT_STATUS = 8;
inline constexpr UINT32 PHY_REG_PORT_STATUS2 = 9;
inline constexpr UINT8 PHY_AStatShift = 6;
inline constexpr UINT8 PHY_BStatShift = 4;
inline constexpr UINT8 PHY_Child = 0x08;
inline constexpr UINT8 PHY_Connected = 0x04;
inline constexpr UINT8 PHY_Bias = 0x02;
inline constexpr UINT8 PHY_Disabled = 0x01;
inline constexpr UINT8 PHY_Negotiated_speedShift = 5;
inline constexpr UINT8 PHY_Int_enable = 0x10;
inline constexpr UINT8 PHY_Fault = 0x08;

// Page 1 (vendor identification): register 8 Compliance_level, 10..12 Vendor_ID,
// 13..15 Product_ID.
inline constexpr UINT32 PHY_REG_COMPLIANCE_LEVEL = 8;
inline constexpr UINT32 PHY_REG_VENDOR_ID = 10;
inline constexpr UINT32 PHY_REG_PRODUCT_ID = 13;

inline constexpr UINT32 PHY_REG_COUNT = 16;
