// Building device paths byte by byte for the tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "uefi/Uefi.h"

namespace dp {

// One node: header plus fields at their byte offsets (offsets count from the node start).
class Node {
 public:
  Node(UINT8 Type, UINT8 SubType, size_t Length) : Bytes_(Length, 0) {
    Bytes_[0] = Type;
    Bytes_[1] = SubType;
    Bytes_[2] = (UINT8)(Length & 0xFF);
    Bytes_[3] = (UINT8)(Length >> 8);
  }
  Node &U8(size_t Offset, uint8_t V) { return Put(Offset, V, 1); }
  Node &U16(size_t Offset, uint16_t V) { return Put(Offset, V, 2); }
  Node &U32(size_t Offset, uint32_t V) { return Put(Offset, V, 4); }
  Node &U64(size_t Offset, uint64_t V) { return Put(Offset, V, 8); }
  Node &Raw(size_t Offset, std::initializer_list<uint8_t> Bytes) {
    for (uint8_t b : Bytes) Bytes_.at(Offset++) = b;
    return *this;
  }
  Node &Guid(size_t Offset, const EFI_GUID &G) {
    U32(Offset, G.Data1).U16(Offset + 4, G.Data2).U16(Offset + 6, G.Data3);
    for (int i = 0; i < 8; ++i) Bytes_.at(Offset + 8 + i) = G.Data4[i];
    return *this;
  }
  Node &Ascii(size_t Offset, const std::string &Text) {  // with its terminator
    for (char c : Text) Bytes_.at(Offset++) = (uint8_t)c;
    Bytes_.at(Offset) = 0;
    return *this;
  }
  Node &Wide(size_t Offset, const std::u16string &Text, bool Terminate = true) {
    for (char16_t c : Text) U16(Offset, c), Offset += 2;
    if (Terminate) U16(Offset, 0);
    return *this;
  }
  // Overrides the length field (for malformed nodes) without changing the bytes.
  Node &LengthField(uint16_t Length) {
    Bytes_[2] = (UINT8)(Length & 0xFF);
    Bytes_[3] = (UINT8)(Length >> 8);
    return *this;
  }
  const std::vector<uint8_t> &Bytes() const { return Bytes_; }

 private:
  Node &Put(size_t Offset, uint64_t V, int Width) {
    for (int i = 0; i < Width; ++i) Bytes_.at(Offset + i) = (uint8_t)(V >> (8 * i));
    return *this;
  }
  std::vector<uint8_t> Bytes_;
};

inline Node End() { return Node(0x7F, 0xFF, 4); }
inline Node EndInstance() { return Node(0x7F, 0x01, 4); }
inline Node Pci(uint8_t Device, uint8_t Function) { return Node(1, 1, 6).U8(4, Function).U8(5, Device); }
inline Node Acpi(uint32_t Hid, uint32_t Uid) { return Node(2, 1, 12).U32(4, Hid).U32(8, Uid); }
inline Node FilePath(const std::u16string &Name) {
  return Node(4, 4, 4 + 2 * (Name.size() + 1)).Wide(4, Name);
}

// The nodes one after the other, in a buffer of exactly their size (so that the
// address sanitizer sees any read beyond the path).
inline std::vector<uint8_t> Path(std::initializer_list<Node> Nodes) {
  std::vector<uint8_t> Out;
  for (const Node &n : Nodes) Out.insert(Out.end(), n.Bytes().begin(), n.Bytes().end());
  return Out;
}

inline const EFI_DEVICE_PATH_PROTOCOL *AsPath(const std::vector<uint8_t> &Bytes) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Bytes.data());
}

}  // namespace dp
