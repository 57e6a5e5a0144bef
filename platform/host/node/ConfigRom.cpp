#include "platform/host/node/ConfigRom.h"

#include <stdexcept>

#include "uefi/Ohci.h"

namespace host {

namespace {
constexpr uint32_t kInfoLength = 4;        // quadlets of the bus information block after its first
constexpr uint32_t kIrmc = 1u << 31, kCmc = 1u << 30, kIsc = 1u << 29;
constexpr uint32_t kCycleClockAccuracyPpm = 100;  // cyc_clk_acc of a cycle master capable node
constexpr uint32_t kUnspecifiedAccuracy = 0xFF;
constexpr uint32_t kMaxRom = 2;                    // block reads up to 1024 bytes
constexpr uint32_t kRomGeneration = 1;             // the ROM never changes
constexpr size_t kRomQuadlets = IEEE1394_CONFIG_ROM_BYTES / 4;

uint32_t Entry(uint32_t Key, uint32_t Value) { return (uint32_t)Key << 24 | (Value & 0xFFFFFF); }

// A directory or leaf: the header quadlet (length, CRC) then its body.
void AppendBlock(std::vector<uint32_t> &Rom, const std::vector<uint32_t> &Body) {
  Rom.push_back((uint32_t)Body.size() << 16 | RomCrc16(Body.data(), Body.size()));
  Rom.insert(Rom.end(), Body.begin(), Body.end());
}

// A minimal ASCII textual descriptor: descriptor_type 0, specifier_ID 0, width 0,
// character_set 0, language 0, then the text in big-endian quadlets, zero padded.
std::vector<uint32_t> TextLeaf(const std::string &Text) {
  std::vector<uint32_t> Body{0, 0};
  for (size_t i = 0; i < Text.size(); i += 4) {
    uint32_t Q = 0;
    for (size_t k = 0; k < 4; ++k) Q = Q << 8 | (i + k < Text.size() ? (uint8_t)Text[i + k] : 0u);
    Body.push_back(Q);
  }
  return Body;
}
}  // namespace

uint16_t RomCrc16(const uint32_t *Quadlets, size_t Count) {
  uint32_t Crc = 0;
  for (size_t i = 0; i < Count; ++i) {
    for (int Shift = 28; Shift >= 0; Shift -= 4) {
      const uint32_t Sum = ((Crc >> 12) ^ (Quadlets[i] >> Shift)) & 0xF;
      Crc = (Crc << 4) ^ (Sum << 12) ^ (Sum << 5) ^ Sum;
    }
    Crc &= 0xFFFF;
  }
  return (uint16_t)Crc;
}

std::vector<uint32_t> BuildConfigRom(const NodeIdentity &Id, uint8_t LinkSpeed) {
  const uint32_t Capabilities = Id.IrmCapable ? kIrmc | kCmc | kIsc : 0;
  const uint32_t Accuracy = Id.IrmCapable ? kCycleClockAccuracyPpm : kUnspecifiedAccuracy;
  std::vector<uint32_t> Rom{0, OHCI_BUS_ID_1394,
                            Capabilities | Accuracy << 16 | (Id.MaxRec & 0xFu) << 12 | kMaxRom << 8 |
                                kRomGeneration << 4 | (LinkSpeed & 7u),
                            (uint32_t)(Id.Guid >> 32), (uint32_t)Id.Guid};

  // The root directory's entries, with the blocks they point at laid out after it in
  // entry order. An offset counts quadlets from the entry to the block's header.
  struct Pointer {
    uint32_t Key;
    std::vector<uint32_t> Block;
  };
  std::vector<uint32_t> Root;
  std::vector<std::pair<size_t, Pointer>> Pointers;  // (index in Root, what it points at)
  auto Immediate = [&](uint32_t Key, uint32_t Value) { Root.push_back(Entry(Key, Value)); };
  auto Points = [&](uint32_t Key, std::vector<uint32_t> Block) {
    Pointers.push_back({Root.size(), {Key, std::move(Block)}});
    Root.push_back(0);
  };
  Immediate(IEEE1212_KEY_VENDOR, Id.VendorId);
  if (!Id.VendorName.empty()) Points(IEEE1212_KEY_TEXTUAL_LEAF, TextLeaf(Id.VendorName));
  Immediate(IEEE1212_KEY_MODEL, Id.ModelId);
  if (!Id.ModelName.empty()) Points(IEEE1212_KEY_TEXTUAL_LEAF, TextLeaf(Id.ModelName));
  Immediate(IEEE1212_KEY_NODE_CAPABILITIES, Id.NodeCapabilities);
  for (const NodeIdentity::Unit &U : Id.Units)
    Points(IEEE1212_KEY_UNIT_DIRECTORY,
           {Entry(IEEE1212_KEY_SPECIFIER_ID, U.SpecifierId), Entry(IEEE1212_KEY_VERSION, U.Version)});

  const size_t RootAt = Rom.size();  // the root directory's header
  size_t Next = RootAt + 1 + Root.size();
  for (auto &[Index, P] : Pointers) {
    Root[Index] = Entry(P.Key, (uint32_t)(Next - (RootAt + 1 + Index)));
    Next += 1 + P.Block.size();
  }
  AppendBlock(Rom, Root);
  for (auto &[Index, P] : Pointers) AppendBlock(Rom, P.Block);

  if (Rom.size() > kRomQuadlets) throw std::length_error("a configuration ROM holds at most 1024 bytes");
  // The bus information block's CRC covers the whole ROM after its first quadlet.
  const size_t Covered = Rom.size() - 1;
  Rom[0] = kInfoLength << 24 | (uint32_t)Covered << 16 | RomCrc16(Rom.data() + 1, Covered);
  return Rom;
}

}  // namespace host
