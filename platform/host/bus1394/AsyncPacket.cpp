#include "platform/host/bus1394/AsyncPacket.h"

#include <algorithm>
#include <cstddef>

#include "uefi/Ohci.h"

namespace host {

uint32_t TcodeOf(const AsyncPacket &Packet) {
  if (Packet.Quadlets.empty()) return 0;
  return (Packet.Quadlets[0] & OHCI_AsyncHeader_tCodeMask) >> OHCI_AsyncHeader_tCodeShift;
}

bool IsRequestTcode(uint32_t T) {
  return T == OHCI_TCODE_WRITE_QUADLET || T == OHCI_TCODE_WRITE_BLOCK || T == OHCI_TCODE_READ_QUADLET ||
         T == OHCI_TCODE_READ_BLOCK || T == OHCI_TCODE_LOCK_REQUEST;
}

bool IsResponseTcode(uint32_t T) {
  return T == OHCI_TCODE_WRITE_RESPONSE || T == OHCI_TCODE_READ_QUADLET_RESPONSE ||
         T == OHCI_TCODE_READ_BLOCK_RESPONSE || T == OHCI_TCODE_LOCK_RESPONSE;
}

uint64_t DestinationOffsetOf(const AsyncPacket &Packet) {
  return (uint64_t)(Packet.Quadlets[1] & 0xFFFF) << 32 | Packet.Quadlets[2];
}

AsyncPacket MakeResponse(const AsyncPacket &Request, uint32_t ResponderId, uint32_t Rcode,
                         const std::vector<uint32_t> &Data, uint32_t Retry) {
  const std::vector<uint32_t> &Q = Request.Quadlets;
  const uint32_t T = TcodeOf(Request);
  const uint32_t R = T == OHCI_TCODE_READ_QUADLET  ? OHCI_TCODE_READ_QUADLET_RESPONSE
                     : T == OHCI_TCODE_READ_BLOCK  ? OHCI_TCODE_READ_BLOCK_RESPONSE
                     : T == OHCI_TCODE_LOCK_REQUEST ? OHCI_TCODE_LOCK_RESPONSE
                                                    : OHCI_TCODE_WRITE_RESPONSE;
  const bool Complete = Rcode == OHCI_RCODE_COMPLETE;
  const bool Quadlet = R == OHCI_TCODE_READ_QUADLET_RESPONSE, Block = !Quadlet && R != OHCI_TCODE_WRITE_RESPONSE;
  const size_t Sent = Complete && Block ? Data.size() : 0;
  AsyncPacket P;
  P.Speed = Request.Speed;
  P.Quadlets.assign(3 + (Quadlet || Block ? 1 : 0) + Sent, 0);
  std::vector<uint32_t> &Out = P.Quadlets;
  Out[0] = (Q[1] & 0xFFFF0000u) | (Q[0] & OHCI_AsyncHeader_tLabelMask) | (Retry & 3) << OHCI_AsyncHeader_rtShift |
           R << OHCI_AsyncHeader_tCodeShift;
  Out[1] = (ResponderId & 0xFFFF) << OHCI_AsyncResponse_sourceIdShift | (Rcode & 0xF) << OHCI_AsyncResponse_rCodeShift;
  if (Quadlet) Out[3] = Complete && !Data.empty() ? Data[0] : 0;
  if (Block) {
    const uint32_t Extended = R == OHCI_TCODE_LOCK_RESPONSE && Q.size() > 3 ? Q[3] & 0xFFFF : 0;
    Out[3] = (uint32_t)(Sent * 4) << OHCI_AsyncResponse_dataLengthShift | Extended;
    std::copy(Data.begin(), Data.begin() + (std::ptrdiff_t)Sent, Out.begin() + 4);
  }
  return P;
}

}  // namespace host
