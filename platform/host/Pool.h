// The boot-services pool of the emulated firmware: blocks from an arena mapped below
// 4 GB, so that a block's address is also the physical address a device is given.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "uefi/UefiBase.h"

namespace host {

class Pool {
 public:
  struct Block {
    size_t Size = 0;
    EFI_MEMORY_TYPE Type = EfiBootServicesData;
    uint64_t Serial = 0;  // 1 for the first allocation of this pool, and so on
  };

  // Reserves an arena of ArenaBytes below 4 GB. Reports problems (double frees,
  // overruns of a block's guard bytes) through Violation.
  explicit Pool(std::function<void(std::string)> Violation, size_t ArenaBytes = 256u << 20);
  ~Pool();
  Pool(const Pool &) = delete;
  Pool &operator=(const Pool &) = delete;

  // AllocatePool: EFI_INVALID_PARAMETER for a NULL Buffer or a bad memory type,
  // EFI_OUT_OF_RESOURCES when the arena is full or the failure switch hits.
  EFI_STATUS Allocate(EFI_MEMORY_TYPE Type, size_t Size, void **Buffer);
  // FreePool: EFI_INVALID_PARAMETER (and a violation) for anything but a live block.
  EFI_STATUS Free(void *Buffer);

  // The Nth allocation from now (1 = the next one) fails with EFI_OUT_OF_RESOURCES;
  // with AndAfter every later allocation fails as well. 0 switches the failure off.
  void FailNthAllocation(uint64_t N, bool AndAfter = false);
  // Number of allocation requests so far (failed ones included).
  uint64_t AllocationCount() const { return Requests_; }

  size_t LiveBlocks() const { return Live_.size(); }
  size_t LiveBytes() const { return LiveBytes_; }
  // Every live block by address.
  const std::map<uintptr_t, Block> &Blocks() const { return Live_; }
  // True when [Address, Address + Length) lies inside one live block.
  bool IsLive(uintptr_t Address, size_t Length) const;
  // The live block containing Address, or nullptr.
  const Block *Find(uintptr_t Address, uintptr_t *Start = nullptr) const;
  // Checks the guard bytes of every live block; each damaged one is a violation.
  void CheckGuards();

  uintptr_t ArenaBase() const { return reinterpret_cast<uintptr_t>(Arena_); }
  size_t ArenaSize() const { return ArenaBytes_; }

 private:
  static constexpr size_t kAlign = 16;
  static constexpr size_t kGuard = 16;  // guard bytes after every block
  bool GuardIntact(uintptr_t Start, const Block &B) const;
  void Poison(uintptr_t Start, size_t Length);
  void Unpoison(uintptr_t Start, size_t Length);

  std::function<void(std::string)> Violation_;
  uint8_t *Arena_ = nullptr;
  size_t ArenaBytes_ = 0;
  uintptr_t Top_ = 0;                       // arena bytes above Top_ were never handed out
  std::map<uintptr_t, size_t> FreeRanges_;  // freed ranges below Top_: start -> length, coalesced
  std::map<uintptr_t, Block> Live_;
  size_t LiveBytes_ = 0;
  uint64_t Requests_ = 0;
  uint64_t FailAt_ = 0;
  bool FailAfter_ = false;
};

}  // namespace host
