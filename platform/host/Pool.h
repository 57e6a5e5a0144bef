// The boot-services memory of the emulated firmware: pool blocks and page allocations
// from an arena mapped below 4 GB, so that a block's address is also the physical address
// a device is given. A machine with much memory (PlacePoolAbove4G) hands out pool, and
// pages without a ceiling, from a second arena above 4 GB instead, as X64 firmware does.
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
    bool Pages = false;   // from AllocatePages (Size is then a whole number of pages)
  };
  static constexpr size_t kPageSize = 4096;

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
  // AllocatePages for AllocateAnyPages and AllocateMaxAddress (the highest address the
  // pages may use in *Memory); AllocateAddress finds nothing (EFI_NOT_FOUND).
  EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, size_t Pages, uint64_t *Memory);
  // FreePages: EFI_NOT_FOUND (and a violation) unless Memory and Pages name a live page
  // allocation as it was made.
  EFI_STATUS FreePages(uint64_t Memory, size_t Pages);
  // From now on pool, and pages without a ceiling below it, come from above 4 GB. In a
  // 32-bit build (the IA32 firmware) this does nothing: it has no memory there.
  void PlacePoolAbove4G(bool On);
  bool PoolAbove4G() const { return HighPool_; }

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

  uintptr_t ArenaBase() const { return Low_.Start(); }
  size_t ArenaSize() const { return Low_.Bytes; }
  // Whether Address lies in one of the arenas (live or not).
  bool InArena(uintptr_t Address) const { return Low_.Holds(Address) || High_.Holds(Address); }

 private:
  static constexpr size_t kAlign = 16;
  static constexpr size_t kGuard = 16;  // guard bytes after every block
  bool GuardIntact(uintptr_t Start, const Block &B) const;
  void Poison(uintptr_t Start, size_t Length);
  void Unpoison(uintptr_t Start, size_t Length);

  struct Arena {
    uint8_t *Base = nullptr;
    size_t Bytes = 0;
    uintptr_t Top = 0;                       // bytes above Top were never handed out
    std::map<uintptr_t, size_t> FreeRanges;  // freed ranges below Top: start -> length, coalesced
    uintptr_t Start() const { return reinterpret_cast<uintptr_t>(Base); }
    bool Holds(uintptr_t A) const { return Base != nullptr && A >= Start() && A < Start() + Bytes; }
  };
  // A span of Span bytes at a multiple of Align, or 0.
  uintptr_t Carve(Arena &A, size_t Span, size_t Align);
  void Release(uintptr_t Start, size_t Span);
  EFI_STATUS Place(Arena &A, EFI_MEMORY_TYPE Type, size_t Size, size_t Span, size_t Align, bool Pages, uintptr_t *Out);
  bool CountRequest();

  std::function<void(std::string)> Violation_;
  Arena Low_, High_;
  bool HighPool_ = false;
  std::map<uintptr_t, Block> Live_;
  size_t LiveBytes_ = 0;
  uint64_t Requests_ = 0;
  uint64_t FailAt_ = 0;
  bool FailAfter_ = false;
};

}  // namespace host
