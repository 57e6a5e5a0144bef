// Bus-master memory access for device models. Guest physical addresses are the pool's
// own addresses (the arena lies below 4 GB, so physical == virtual); every access must
// lie wholly inside one live pool block. Anything else (freed memory, memory never
// allocated, a block overrun) is a violation and is not carried out.
#pragma once

#include <cstdint>
#include <string>

#include "platform/host/Pool.h"
#include "platform/host/ViolationLog.h"

namespace host {

class Dma {
 public:
  Dma(Pool &P, ViolationLog &Violations) : Pool_(P), Violations_(Violations) {}

  // Copies Length bytes to guest address Address. Who names the device for the report.
  // Returns false (and writes nothing) when the range is not inside a live block.
  bool Write(uint64_t Address, const void *Data, size_t Length, const std::string &Who = "device");
  // Copies Length bytes from guest address Address; on failure Out is filled with 0xFF.
  bool Read(uint64_t Address, void *Out, size_t Length, const std::string &Who = "device");
  // One little-endian quadlet.
  bool Write32(uint64_t Address, UINT32 Value, const std::string &Who = "device");
  UINT32 Read32(uint64_t Address, const std::string &Who = "device");

  uint64_t BytesWritten() const { return Written_; }
  // Where device models report what the hardware would refuse.
  ViolationLog &Violations() { return Violations_; }
  uint64_t BytesRead() const { return Read_; }

 private:
  bool Check(uint64_t Address, size_t Length, const char *What, const std::string &Who);
  Pool &Pool_;
  ViolationLog &Violations_;
  uint64_t Written_ = 0;
  uint64_t Read_ = 0;
};

}  // namespace host
