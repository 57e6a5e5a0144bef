#include "platform/host/Pool.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstring>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PALLISTOR_POOL_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define PALLISTOR_POOL_ASAN 1
#endif
#if defined(PALLISTOR_POOL_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace host {

namespace {
constexpr uint8_t kFreshByte = 0xAF;  // new blocks are not zeroed: code must not rely on it
constexpr uint8_t kFreedByte = 0xDF;
constexpr uint8_t kGuardByte = 0xCD;
constexpr uint64_t k4G = uint64_t(1) << 32;  // above every address of a 32-bit host

std::string Hex(uintptr_t V) {
  char Buf[24];
  std::snprintf(Buf, sizeof Buf, "0x%llx", static_cast<unsigned long long>(V));
  return Buf;
}

// Maps Bytes of memory that lie wholly below 4 GB, or returns nullptr.
uint8_t *MapLow(size_t Bytes) {
  const int Flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
#if defined(MAP_32BIT)
  void *P = mmap(nullptr, Bytes, PROT_READ | PROT_WRITE, Flags | MAP_32BIT, -1, 0);
  if (P != MAP_FAILED) {
    if (uint64_t(reinterpret_cast<uintptr_t>(P)) + Bytes <= k4G) return static_cast<uint8_t *>(P);
    munmap(P, Bytes);
  }
#endif
  // Hints from 1 GB upwards; the kernel may place the mapping elsewhere, so verify.
  for (uint64_t Hint = uint64_t(1) << 30; Hint + Bytes <= k4G; Hint += uint64_t(256) << 20) {
    void *Q = mmap(reinterpret_cast<void *>(uintptr_t(Hint)), Bytes, PROT_READ | PROT_WRITE, Flags, -1, 0);
    if (Q == MAP_FAILED) continue;
    if (uint64_t(reinterpret_cast<uintptr_t>(Q)) + Bytes <= k4G) return static_cast<uint8_t *>(Q);
    munmap(Q, Bytes);
  }
  return nullptr;
}

size_t RoundUp(size_t V, size_t A) { return (V + A - 1) / A * A; }
}  // namespace

Pool::Pool(std::function<void(std::string)> Violation, size_t ArenaBytes)
    : Violation_(std::move(Violation)), ArenaBytes_(RoundUp(ArenaBytes, 4096)) {
  Arena_ = MapLow(ArenaBytes_);
  if (Arena_ == nullptr) {
    std::fprintf(stderr, "host pool: cannot map %zu bytes below 4 GB\n", ArenaBytes_);
    std::abort();
  }
  Top_ = ArenaBase();
}

Pool::~Pool() {
  Unpoison(ArenaBase(), Top_ - ArenaBase());  // nothing above Top_ was ever poisoned
  munmap(Arena_, ArenaBytes_);
}

void Pool::Poison([[maybe_unused]] uintptr_t Start, [[maybe_unused]] size_t Length) {
#if defined(PALLISTOR_POOL_ASAN)
  ASAN_POISON_MEMORY_REGION(reinterpret_cast<void *>(Start), Length);
#endif
}

void Pool::Unpoison([[maybe_unused]] uintptr_t Start, [[maybe_unused]] size_t Length) {
#if defined(PALLISTOR_POOL_ASAN)
  ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void *>(Start), Length);
#endif
}

void Pool::FailNthAllocation(uint64_t N, bool AndAfter) {
  FailAt_ = N == 0 ? 0 : Requests_ + N;
  FailAfter_ = AndAfter;
}

EFI_STATUS Pool::Allocate(EFI_MEMORY_TYPE Type, size_t Size, void **Buffer) {
  ++Requests_;
  if (Buffer == nullptr) {
    Violation_("AllocatePool with a NULL buffer pointer");
    return EFI_INVALID_PARAMETER;
  }
  if (Type >= EfiMaxMemoryType && Type < 0x70000000u) return EFI_INVALID_PARAMETER;
  if (Type == EfiConventionalMemory || Type == EfiPersistentMemory) return EFI_INVALID_PARAMETER;
  if (FailAt_ != 0 && (Requests_ == FailAt_ || (FailAfter_ && Requests_ > FailAt_))) return EFI_OUT_OF_RESOURCES;
  if (Size > ArenaBytes_) return EFI_OUT_OF_RESOURCES;

  const size_t Span = RoundUp(Size + kGuard, kAlign);
  uintptr_t Start = 0;
  if (Top_ + Span <= ArenaBase() + ArenaBytes_) {
    // Fresh memory first, so that freed blocks stay freed (and poisoned) as long as possible.
    Start = Top_;
    Top_ += Span;
  } else {
    for (auto It = FreeRanges_.begin(); It != FreeRanges_.end(); ++It) {
      if (It->second >= Span) {
        Start = It->first;
        size_t Rest = It->second - Span;
        FreeRanges_.erase(It);
        if (Rest != 0) FreeRanges_.emplace(Start + Span, Rest);
        break;
      }
    }
    if (Start == 0) return EFI_OUT_OF_RESOURCES;
  }
  Unpoison(Start, Span);
  std::memset(reinterpret_cast<void *>(Start), kFreshByte, Size);
  std::memset(reinterpret_cast<void *>(Start + Size), kGuardByte, Span - Size);
  Poison(Start + Size, Span - Size);
  Live_.emplace(Start, Block{Size, Type, Requests_});
  LiveBytes_ += Size;
  *Buffer = reinterpret_cast<void *>(Start);
  return EFI_SUCCESS;
}

bool Pool::GuardIntact(uintptr_t Start, const Block &B) const {
  const size_t Span = RoundUp(B.Size + kGuard, kAlign);
  const auto *P = reinterpret_cast<const uint8_t *>(Start);
  for (size_t i = B.Size; i < Span; ++i)
    if (P[i] != kGuardByte) return false;
  return true;
}

EFI_STATUS Pool::Free(void *Buffer) {
  const uintptr_t Start = reinterpret_cast<uintptr_t>(Buffer);
  auto It = Live_.find(Start);
  if (It == Live_.end()) {
    uintptr_t Owner = 0;
    const Block *Inside = Find(Start, &Owner);
    if (Buffer == nullptr)
      Violation_("FreePool(NULL)");
    else if (Inside != nullptr)
      Violation_("FreePool of " + Hex(Start) + ", inside the live block at " + Hex(Owner) + " (not its start)");
    else
      Violation_("FreePool of " + Hex(Start) + ", which is not a live pool block");
    return EFI_INVALID_PARAMETER;
  }
  const Block B = It->second;
  const size_t Span = RoundUp(B.Size + kGuard, kAlign);
  Unpoison(Start, Span);
  if (!GuardIntact(Start, B))
    Violation_("pool block at " + Hex(Start) + " (" + std::to_string(B.Size) + " bytes, allocation #" +
               std::to_string(B.Serial) + ") was written beyond its end");
  std::memset(Buffer, kFreedByte, Span);
  Poison(Start, Span);
  LiveBytes_ -= B.Size;
  Live_.erase(It);

  // Return the span to the free ranges, merging with neighbours.
  uintptr_t S = Start;
  size_t L = Span;
  auto Next = FreeRanges_.lower_bound(S);
  if (Next != FreeRanges_.begin()) {
    auto Prev = std::prev(Next);
    if (Prev->first + Prev->second == S) {
      S = Prev->first;
      L += Prev->second;
      FreeRanges_.erase(Prev);
    }
  }
  if (Next != FreeRanges_.end() && S + L == Next->first) {
    L += Next->second;
    FreeRanges_.erase(Next);
  }
  FreeRanges_.emplace(S, L);
  return EFI_SUCCESS;
}

const Pool::Block *Pool::Find(uintptr_t Address, uintptr_t *Start) const {
  auto It = Live_.upper_bound(Address);
  if (It == Live_.begin()) return nullptr;
  --It;
  if (Address >= It->first + It->second.Size && !(It->second.Size == 0 && Address == It->first)) return nullptr;
  if (Start != nullptr) *Start = It->first;
  return &It->second;
}

bool Pool::IsLive(uintptr_t Address, size_t Length) const {
  uintptr_t Start = 0;
  const Block *B = Find(Address, &Start);
  if (B == nullptr) return false;
  return Address + Length <= Start + B->Size;
}

void Pool::CheckGuards() {
  for (const auto &[Start, B] : Live_) {
    Unpoison(Start + B.Size, RoundUp(B.Size + kGuard, kAlign) - B.Size);
    bool Ok = GuardIntact(Start, B);
    Poison(Start + B.Size, RoundUp(B.Size + kGuard, kAlign) - B.Size);
    if (!Ok)
      Violation_("pool block at " + Hex(Start) + " (" + std::to_string(B.Size) + " bytes, allocation #" +
                 std::to_string(B.Serial) + ") was written beyond its end");
  }
}

}  // namespace host
