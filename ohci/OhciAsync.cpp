// Asynchronous quadlet reads: one request at a time through the AT request context, the
// response found in the AR response context's buffer by its transaction label.
#include "diaglib/DiagOutput.h"
#include "efiutil/EfiDriverLib.h"
#include "ohci/OhciInternal.h"

namespace {

constexpr UINT32 kRequestHeaderBytes = 12;
constexpr UINT32 kBusyRetries = 3;
constexpr UINT32 kAtPollCount = 1000;       // x 10 us for the request to be sent and acknowledged
constexpr UINT32 kAtPollStepUs = 10;
constexpr UINT32 kResponsePollCount = 1000;  // x 100 us: the response within 100 ms
constexpr UINT32 kResponsePollStepUs = 100;
constexpr UINT32 kTrailerBytes = 4;
constexpr UINT32 kArStopPollCount = 100;
constexpr UINT32 kArStopPollStepUs = 10;
// Room the next response needs at least (a block response has a longer data block, and is
// skipped by its length).
constexpr UINT32 kResponseRoom = 64;

UINT32 ByteSwap32(UINT32 V) { return (V >> 24) | ((V >> 8) & 0xFF00) | ((V << 8) & 0xFF0000) | (V << 24); }

// Bytes the controller has stored in the AR response buffer: every descriptor's fill.
UINT32 ArFilled(const OHCI_AR_CONTEXT &Ar) {
  UINT32 Filled = 0;
  for (UINT32 I = 0; I < Ar.DescriptorCount; ++I) {
    const volatile OHCI_DESCRIPTOR &D = Ar.Descriptors[I];
    const UINT32 Req = D.Control & OHCI_DESCRIPTOR_reqCountMask, Res = D.Status & OHCI_DESCRIPTOR_resCountMask;
    Filled += Res <= Req ? Req - Res : 0;
    if (Res != 0) break;  // the buffer being filled; the ones after it are empty
  }
  return Filled;
}

// Stops the AR response context, gives it back its empty program and starts it again.
EFI_STATUS RecycleArResponse(OHCI_ASYNC_READER *Reader) {
  VOID *Base = Reader->Hc->OhciBase;
  OhciRegWrite(Base, OHCI_AsRspRcvContextBase + OHCI_ContextControlClear, OHCI_ContextControl_run);
  EFI_STATUS Status = OhciWaitForBits(Base, OHCI_AsRspRcvContextBase + OHCI_ContextControlSet,
                                      OHCI_ContextControl_active, OHCI_WAIT_BITS_CLEAR, kArStopPollCount,
                                      kArStopPollStepUs, OHCI_LOOK_FIRST, NULL);
  if (EFI_ERROR(Status)) {
    LogPrint("OhciReadQuadlet(): AR Response Context Does Not Stop. (%r)\r\n", Status);
    return Status;
  }
  BuildArDescriptorProgram(&Reader->Hc->ArResponse);
  StartArContext(Base, OHCI_AsRspRcvContextBase, Reader->Hc->ArResponse.Descriptors);
  Reader->ArOffset = 0;
  return EFI_SUCCESS;
}

// Sends the request program in the AT buffer and returns the event of its completion.
EFI_STATUS SendRequest(OHCI_HOST_CONTROLLER *Hc, UINT32 *Event) {
  VOID *Base = Hc->OhciBase;
  const UINT32 Control = OHCI_AsReqTrContextBase + OHCI_ContextControlSet;
  // A context that ran before is stopped first: its CommandPtr may be written only then.
  OhciRegWrite(Base, OHCI_AsReqTrContextBase + OHCI_ContextControlClear, OHCI_ContextControl_run);
  EFI_STATUS Status = OhciWaitForBits(Base, Control, OHCI_ContextControl_active, OHCI_WAIT_BITS_CLEAR, kAtPollCount,
                                      kAtPollStepUs, OHCI_LOOK_FIRST, NULL);
  if (EFI_ERROR(Status)) return Status;
  OhciRegWrite(Base, OHCI_AsReqTrContextBase + OHCI_CommandPtr, OhciDmaAddress(Hc->AtRequest.Buffer) | 2);
  OhciRegWrite(Base, Control, OHCI_ContextControl_run);
  // The context is active until the packet is sent and acknowledged; the descriptor's
  // xferStatus then holds the event.
  volatile OHCI_DESCRIPTOR *Last = (volatile OHCI_DESCRIPTOR *)Hc->AtRequest.Buffer;
  UINT32 Value = 0;
  for (UINT32 Poll = 0; Poll < kAtPollCount; ++Poll) {
    gBS->Stall(kAtPollStepUs);
    Value = OhciRegRead(Base, Control);
    if ((Value & OHCI_ContextControl_dead) != 0) {
      *Event = Value & OHCI_ContextControl_eventCodeMask;
      return EFI_SUCCESS;
    }
    if ((Last->Status >> OHCI_DESCRIPTOR_xferStatusShift) != 0) {
      *Event = (Last->Status >> OHCI_DESCRIPTOR_xferStatusShift) & OHCI_ContextControl_eventCodeMask;
      return EFI_SUCCESS;
    }
  }
  return EFI_TIMEOUT;
}

// Bytes a stored AR packet takes, trailer included (0: not a response this reader knows).
UINT32 StoredBytes(const UINT32 *Packet, UINT32 Available) {
  const UINT32 TCode = (Packet[0] & OHCI_AsyncHeader_tCodeMask) >> OHCI_AsyncHeader_tCodeShift;
  switch (TCode) {
    case OHCI_TCODE_WRITE_RESPONSE: return 12 + kTrailerBytes;
    case OHCI_TCODE_READ_QUADLET_RESPONSE: return 16 + kTrailerBytes;
    case OHCI_TCODE_READ_BLOCK_RESPONSE:
    case OHCI_TCODE_LOCK_RESPONSE:
      if (Available < 16) return 0;
      return 16 + (((Packet[3] >> OHCI_AsyncResponse_dataLengthShift) + 3) & ~3u) + kTrailerBytes;
    default: return 0;
  }
}

}  // namespace

EFI_STATUS OhciReadQuadlet(OHCI_ASYNC_READER *Reader, UINT32 PhyId, UINT64 Offset, UINT32 Speed, UINT32 *Value,
                           UINT32 *Code) {
  if (Reader == NULL || Reader->Hc == NULL || Value == NULL || Code == NULL || PhyId > 62 ||
      Reader->Hc->AtRequest.Buffer == NULL || Reader->Hc->ArResponse.Data == NULL)
    return EFI_INVALID_PARAMETER;
  OHCI_HOST_CONTROLLER *Hc = Reader->Hc;
  OHCI_AR_CONTEXT &Ar = Hc->ArResponse;
  *Code = 0;
  if (Ar.DataSize - Reader->ArOffset < kResponseRoom) {
    EFI_STATUS Status = RecycleArResponse(Reader);
    if (EFI_ERROR(Status)) return Status;
  }
  const UINT32 TLabel = Reader->TLabel & 0x3F;
  Reader->TLabel = (TLabel + 1) & 0x3F;
  const UINT32 DestinationId = (OHCI_LOCAL_BUS << OHCI_NODE_ID_BUS_SHIFT) | PhyId;

  for (UINT32 Try = 0;; ++Try) {
    // OUTPUT_LAST_Immediate: the descriptor, then the 12-byte header in its 16 bytes.
    UINT32 *Program = (UINT32 *)Hc->AtRequest.Buffer;
    Program[0] = (OHCI_CMD_OUTPUT_LAST << OHCI_DESCRIPTOR_cmdShift) | (OHCI_KEY_IMMEDIATE << OHCI_DESCRIPTOR_keyShift) |
                 (OHCI_BRANCH_ALWAYS << OHCI_DESCRIPTOR_bShift) | kRequestHeaderBytes;
    Program[1] = 0;
    Program[2] = 0;  // Z 0: the program ends here
    Program[3] = 0;
    Program[4] = ((Speed & 7) << OHCI_AsyncHeader_spdShift) | (TLabel << OHCI_AsyncHeader_tLabelShift) |
                 (OHCI_RETRY_X << OHCI_AsyncHeader_rtShift) | (OHCI_TCODE_READ_QUADLET << OHCI_AsyncHeader_tCodeShift);
    Program[5] = (DestinationId << OHCI_AsyncHeader_destinationIdShift) | (UINT32)((Offset >> 32) & 0xFFFF);
    Program[6] = (UINT32)Offset;
    Program[7] = 0;
    UINT32 Event = 0;
    EFI_STATUS Status = SendRequest(Hc, &Event);
    if (EFI_ERROR(Status)) {
      LogPrint("OhciReadQuadlet(): AT Request Context Does Not Finish. (%r)\r\n", Status);
      return Status;
    }
    if (Event == OHCI_ack_pending) break;
    if (Event == OHCI_ack_busy_X && Try < kBusyRetries) continue;
    *Code = Event;
    if (Event == OHCI_evt_missing_ack) return EFI_NO_RESPONSE;
    LogPrint("OhciReadQuadlet(): Node %d Acknowledged With Event 0x%02x.\r\n", PhyId, Event);
    return EFI_DEVICE_ERROR;
  }

  // The response: the stored packets after those already looked at, until ours arrives.
  for (UINT32 Poll = 0; Poll <= kResponsePollCount; ++Poll) {
    const UINT32 Filled = ArFilled(Ar);
    while (Reader->ArOffset + 16 <= Filled) {
      const UINT32 *Packet = (const UINT32 *)((const UINT8 *)Ar.Data + Reader->ArOffset);
      const UINT32 Bytes = StoredBytes(Packet, Filled - Reader->ArOffset);
      if (Bytes == 0) {
        LogPrint("OhciReadQuadlet(): Unknown Packet In AR Response Buffer. (0x%08x)\r\n", Packet[0]);
        return EFI_DEVICE_ERROR;
      }
      if (Reader->ArOffset + Bytes > Filled) break;  // not yet whole
      Reader->ArOffset += Bytes;
      const UINT32 TCode = (Packet[0] & OHCI_AsyncHeader_tCodeMask) >> OHCI_AsyncHeader_tCodeShift;
      if (TCode != OHCI_TCODE_READ_QUADLET_RESPONSE ||
          ((Packet[0] & OHCI_AsyncHeader_tLabelMask) >> OHCI_AsyncHeader_tLabelShift) != TLabel ||
          (Packet[1] >> OHCI_AsyncResponse_sourceIdShift) != DestinationId)
        continue;  // a response to an earlier request that was given up
      const UINT32 RCode = (Packet[1] & OHCI_AsyncResponse_rCodeMask) >> OHCI_AsyncResponse_rCodeShift;
      if (RCode != OHCI_RCODE_COMPLETE) {
        *Code = RCode;
        return EFI_DEVICE_ERROR;
      }
      // Data quadlets are stored in bus byte order.
      *Value = ByteSwap32(Packet[3]);
      return EFI_SUCCESS;
    }
    if (Poll < kResponsePollCount) gBS->Stall(kResponsePollStepUs);
  }
  return EFI_NO_RESPONSE;
}
