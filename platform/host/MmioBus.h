// The memory-mapped I/O bus of the emulated machine: device regions (base, size,
// handler) that receive every MmioRead32/MmioWrite32 the module makes through the
// hardware seam. An access that no region decodes, or that is not 32-bit aligned, is
// a violation (a read then gives all ones, a write is dropped).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/host/ViolationLog.h"
#include "uefi/UefiBase.h"

namespace host {

// A device's register block. Offsets are relative to the region's base.
class MmioDevice {
 public:
  virtual ~MmioDevice() = default;
  virtual UINT32 Read32(uint64_t Offset) = 0;
  virtual void Write32(uint64_t Offset, UINT32 Value) = 0;
};

class MmioBus {
 public:
  struct Access {
    bool Write = false;
    uint64_t Address = 0;
    UINT32 Value = 0;  // written, or read back
  };

  explicit MmioBus(ViolationLog &Violations) : Violations_(Violations) {}
  MmioBus(const MmioBus &) = delete;
  MmioBus &operator=(const MmioBus &) = delete;
  ~MmioBus();

  // Routes the seam to this bus (the firmware does this for its own bus).
  void Attach();
  void Detach();

  // Maps [Base, Base + Size) to Device; false (and nothing mapped) when it overlaps a region.
  bool Map(uint64_t Base, uint64_t Size, MmioDevice *Device, std::string Name);
  // The same with plain functions.
  bool Map(uint64_t Base, uint64_t Size, std::function<UINT32(uint64_t)> Read,
           std::function<void(uint64_t, UINT32)> Write, std::string Name);
  // A decoder consulted for addresses no region claims (a PCI fabric routing its BARs,
  // say): it returns true when it decoded the access. Returns an id for RemoveDecoder.
  using DecodeRead = std::function<bool(uint64_t Address, UINT32 *Value)>;
  using DecodeWrite = std::function<bool(uint64_t Address, UINT32 Value)>;
  uint64_t AddDecoder(DecodeRead Read, DecodeWrite Write);
  void RemoveDecoder(uint64_t Id);
  // Removes the region that starts at Base; false when there is none.
  bool Unmap(uint64_t Base);
  // Moves a region (a BAR being reprogrammed); false when it would overlap or does not exist.
  bool Move(uint64_t OldBase, uint64_t NewBase);
  // The name of the region decoding Address, or "".
  std::string RegionAt(uint64_t Address) const;

  // The accesses themselves, as the seam delivers them.
  UINT32 Read32(uint64_t Address);
  void Write32(uint64_t Address, UINT32 Value);

  // Keeps a log of every access while on.
  void SetTracing(bool On) { Tracing_ = On; }
  const std::vector<Access> &Trace() const { return Trace_; }
  void ClearTrace() { Trace_.clear(); }
  uint64_t Reads() const { return Reads_; }
  uint64_t Writes() const { return Writes_; }

 private:
  struct Region {
    uint64_t Size = 0;
    std::string Name;
    MmioDevice *Device = nullptr;
    std::function<UINT32(uint64_t)> Read;
    std::function<void(uint64_t, UINT32)> Write;
  };
  Region *Decode(uint64_t Address, uint64_t *Base);
  bool Overlaps(uint64_t Base, uint64_t Size, uint64_t Ignore) const;
  static UINT32 SeamRead(VOID *Context, UINTN Address);
  static VOID SeamWrite(VOID *Context, UINTN Address, UINT32 Value);

  ViolationLog &Violations_;
  std::map<uint64_t, Region> Regions_;  // by base
  std::map<uint64_t, std::pair<DecodeRead, DecodeWrite>> Decoders_;
  uint64_t NextDecoder_ = 1;
  bool Attached_ = false;
  bool Tracing_ = false;
  std::vector<Access> Trace_;
  uint64_t Reads_ = 0;
  uint64_t Writes_ = 0;
};

}  // namespace host
