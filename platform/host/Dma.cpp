#include "platform/host/Dma.h"

#include <cstdio>
#include <cstring>

namespace host {

bool Dma::Check(uint64_t Address, size_t Length, const char *What, const std::string &Who) {
  if (Address + Length >= Address && Pool_.IsLive(static_cast<uintptr_t>(Address), Length)) return true;
  char Buf[200];
  uintptr_t Start = 0;
  const Pool::Block *B = Pool_.Find(static_cast<uintptr_t>(Address), &Start);
  if (B != nullptr) {
    std::snprintf(Buf, sizeof Buf, "DMA %s of %zu bytes at 0x%llx by %s runs past the end of the %zu-byte block at 0x%llx",
                  What, Length, static_cast<unsigned long long>(Address), Who.c_str(), B->Size,
                  static_cast<unsigned long long>(Start));
  } else {
    const bool InArena = Pool_.InArena(static_cast<uintptr_t>(Address));
    std::snprintf(Buf, sizeof Buf, "DMA %s of %zu bytes at 0x%llx by %s: %s", What, Length,
                  static_cast<unsigned long long>(Address), Who.c_str(),
                  InArena ? "not a live pool block (freed or never allocated)" : "outside the pool");
  }
  Violations_.Add(Buf);
  return false;
}

bool Dma::Write(uint64_t Address, const void *Data, size_t Length, const std::string &Who) {
  if (!Check(Address, Length, "write", Who)) return false;
  if (Length != 0) std::memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(Address)), Data, Length);
  Written_ += Length;
  return true;
}

bool Dma::Read(uint64_t Address, void *Out, size_t Length, const std::string &Who) {
  if (!Check(Address, Length, "read", Who)) {
    std::memset(Out, 0xFF, Length);
    return false;
  }
  if (Length != 0) std::memcpy(Out, reinterpret_cast<const void *>(static_cast<uintptr_t>(Address)), Length);
  Read_ += Length;
  return true;
}

bool DmaPort::Write32(uint64_t Address, UINT32 Value, const std::string &Who) {
  UINT8 B[4] = {static_cast<UINT8>(Value), static_cast<UINT8>(Value >> 8), static_cast<UINT8>(Value >> 16),
                static_cast<UINT8>(Value >> 24)};
  return Write(Address, B, 4, Who);
}

UINT32 DmaPort::Read32(uint64_t Address, const std::string &Who) {
  UINT8 B[4];
  Read(Address, B, 4, Who);
  return UINT32(B[0]) | UINT32(B[1]) << 8 | UINT32(B[2]) << 16 | UINT32(B[3]) << 24;
}

}  // namespace host
