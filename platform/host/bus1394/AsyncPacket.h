// An asynchronous packet as it crosses the cable, and what every link of the model reads
// from one or builds of one: the transaction code and its kind, the destination offset,
// and the response to a request.
#pragma once

#include <cstdint>
#include <vector>

namespace host {

// The header quadlets in the order IEEE 1394 sends them (the first holds destination_ID,
// tl, rt, tcode and pri; the second source_ID), then the data block. No CRCs: the bus
// model carries packets unspoilt.
struct AsyncPacket {
  std::vector<uint32_t> Quadlets;
  uint8_t Speed = 0;  // 0 S100, 1 S200, 2 S400
};

// The tcode of the packet's first quadlet (0 for a packet without one).
uint32_t TcodeOf(const AsyncPacket &Packet);
bool IsRequestTcode(uint32_t Tcode);
bool IsResponseTcode(uint32_t Tcode);
// destination_offset of a request of three quadlets at least.
uint64_t DestinationOffsetOf(const AsyncPacket &Packet);

// The response to Request from the node ResponderId: to the requester, with its tl, the
// retry code Retry (rt), the response tcode, Rcode, and Data as the quadlet or the data
// block of a read or lock response (a lock response keeps the request's extended_tcode).
// Data is sent only with a complete Rcode.
AsyncPacket MakeResponse(const AsyncPacket &Request, uint32_t ResponderId, uint32_t Rcode,
                         const std::vector<uint32_t> &Data, uint32_t Retry);

}  // namespace host
