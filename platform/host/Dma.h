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

// What a device model reaches memory through: this firmware's pool (Dma below), or the
// bus-master calls of another host (the QEMU device of tools/qemu-ohci).
class DmaPort {
 public:
  virtual ~DmaPort() = default;
  // Copies Length bytes to guest address Address. Who names the device for the report.
  // Returns false (and writes nothing) when the transfer is refused.
  virtual bool Write(uint64_t Address, const void *Data, size_t Length, const std::string &Who) = 0;
  // Copies Length bytes from guest address Address; on failure Out is filled with 0xFF.
  virtual bool Read(uint64_t Address, void *Out, size_t Length, const std::string &Who) = 0;
  // Reports what the hardware would refuse (a device model's rule broken by software).
  virtual void Violation(const std::string &What) = 0;
  // One little-endian quadlet.
  bool Write32(uint64_t Address, UINT32 Value, const std::string &Who = "device");
  UINT32 Read32(uint64_t Address, const std::string &Who = "device");
};

class Dma : public DmaPort {
 public:
  Dma(Pool &P, ViolationLog &Violations) : Pool_(P), Violations_(Violations) {}

  // Refused when the range is not inside a live block.
  bool Write(uint64_t Address, const void *Data, size_t Length, const std::string &Who = "device") override;
  bool Read(uint64_t Address, void *Out, size_t Length, const std::string &Who = "device") override;

  uint64_t BytesWritten() const { return Written_; }
  // Where device models report what the hardware would refuse.
  ViolationLog &Violations() { return Violations_; }
  void Violation(const std::string &What) override { Violations_.Add(What); }
  uint64_t BytesRead() const { return Read_; }

 private:
  bool Check(uint64_t Address, size_t Length, const char *What, const std::string &Who);
  Pool &Pool_;
  ViolationLog &Violations_;
  uint64_t Written_ = 0;
  uint64_t Read_ = 0;
};

}  // namespace host
