// The configuration ROM of an emulated 1394 device, as its node serves it at
// 0xFFFF F000 0400: the bus information block ("1394", the node's capabilities, max_rec,
// link speed, GUID), the root directory (vendor ID, model ID, each followed by a textual
// descriptor leaf with the name, node capabilities, unit directories) and its leaves, each
// block headed by its length and CRC-16 in the general ROM format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace host {

// Who a device is, as its configuration ROM says.
struct NodeIdentity {
  uint64_t Guid = 0;                    // node_vendor_ID and chip_ID
  uint32_t VendorId = 0x00A0B0;         // 24 bits
  std::string VendorName = "Pallistor";
  uint32_t ModelId = 0x000001;          // 24 bits
  std::string ModelName = "Emulated 1394 node";
  uint32_t NodeCapabilities = 0x0083C0; // 24 bits of the root directory's capabilities entry
  struct Unit {
    uint32_t SpecifierId = 0;  // 24 bits
    uint32_t Version = 0;      // 24 bits
  };
  std::vector<Unit> Units;
  // Isochronous resource manager capable: irmc, cmc and isc in the bus information block,
  // and the node answers for BUS_MANAGER_ID, BANDWIDTH_AVAILABLE, CHANNELS_AVAILABLE and
  // BROADCAST_CHANNEL.
  bool IrmCapable = false;
  uint8_t MaxRec = 8;  // largest asynchronous payload it takes: 2^(MaxRec + 1) bytes
};

// CRC-16 of the quadlets as IEEE 1212 computes it over a ROM block (polynomial
// x^16 + x^12 + x^5 + 1, most significant bit first, starting from 0).
uint16_t RomCrc16(const uint32_t *Quadlets, size_t Count);

// The ROM's quadlets from 0x400 on; LinkSpeed is the link_spd field (0 S100 .. 2 S400).
std::vector<uint32_t> BuildConfigRom(const NodeIdentity &Identity, uint8_t LinkSpeed);

}  // namespace host
