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

// Maps Bytes of memory that lie wholly above 4 GB, or returns nullptr (always in a
// 32-bit process).
uint8_t *MapHigh([[maybe_unused]] size_t Bytes) {
  if constexpr (sizeof(uintptr_t) < 8) {
    return nullptr;
  } else {
  const int Flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
  for (uint64_t Hint = uint64_t(0x2) << 32; Hint < (uint64_t(1) << 46); Hint <<= 1) {
    void *Q = mmap(reinterpret_cast<void *>(static_cast<uintptr_t>(Hint)), Bytes, PROT_READ | PROT_WRITE, Flags, -1, 0);
    if (Q == MAP_FAILED) continue;
    if (uint64_t(reinterpret_cast<uintptr_t>(Q)) >= k4G) return static_cast<uint8_t *>(Q);
    munmap(Q, Bytes);
  }
  return nullptr;
  }
}

size_t RoundUp(size_t V, size_t A) { return (V + A - 1) / A * A; }
}  // namespace

Pool::Pool(std::function<void(std::string)> Violation, size_t ArenaBytes) : Violation_(std::move(Violation)) {
  Low_.Bytes = RoundUp(ArenaBytes, kPageSize);
  Low_.Base = MapLow(Low_.Bytes);
  if (Low_.Base == nullptr) {
    std::fprintf(stderr, "host pool: cannot map %zu bytes below 4 GB\n", Low_.Bytes);
    std::abort();
  }
  Low_.Top = Low_.Start();
}

Pool::~Pool() {
  for (Arena *A : {&Low_, &High_}) {
    if (A->Base == nullptr) continue;
    Unpoison(A->Start(), A->Top - A->Start());  // nothing above Top was ever poisoned
    munmap(A->Base, A->Bytes);
  }
}

void Pool::PlacePoolAbove4G(bool On) {
  if (sizeof(uintptr_t) < 8) return;  // a 32-bit firmware has no memory above 4 GB to hand out
  if (On && High_.Base == nullptr) {
    High_.Bytes = Low_.Bytes;
    High_.Base = MapHigh(High_.Bytes);
    if (High_.Base == nullptr) {
      std::fprintf(stderr, "host pool: cannot map %zu bytes above 4 GB\n", High_.Bytes);
      std::abort();
    }
    High_.Top = High_.Start();
  }
  HighPool_ = On;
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

bool Pool::CountRequest() {
  ++Requests_;
  return FailAt_ != 0 && (Requests_ == FailAt_ || (FailAfter_ && Requests_ > FailAt_));
}

uintptr_t Pool::Carve(Arena &A, size_t Span, size_t Align) {
  const uintptr_t Fresh = RoundUp(A.Top, Align);
  if (Fresh + Span <= A.Start() + A.Bytes) {
    // Fresh memory first, so that freed blocks stay freed (and poisoned) as long as possible.
    if (Fresh != A.Top) A.FreeRanges.emplace(A.Top, Fresh - A.Top);  // the alignment gap
    A.Top = Fresh + Span;
    return Fresh;
  }
  for (auto It = A.FreeRanges.begin(); It != A.FreeRanges.end(); ++It) {
    const uintptr_t Start = RoundUp(It->first, Align);
    if (Start + Span > It->first + It->second) continue;
    const uintptr_t RangeStart = It->first, RangeEnd = It->first + It->second;
    A.FreeRanges.erase(It);
    if (Start != RangeStart) A.FreeRanges.emplace(RangeStart, Start - RangeStart);
    if (Start + Span != RangeEnd) A.FreeRanges.emplace(Start + Span, RangeEnd - Start - Span);
    return Start;
  }
  return 0;
}

EFI_STATUS Pool::Place(Arena &A, EFI_MEMORY_TYPE Type, size_t Size, size_t Span, size_t Align, bool Pages,
                       uintptr_t *Out) {
  const uintptr_t Start = Carve(A, Span, Align);
  if (Start == 0) return EFI_OUT_OF_RESOURCES;
  Unpoison(Start, Span);
  std::memset(reinterpret_cast<void *>(Start), kFreshByte, Size);
  std::memset(reinterpret_cast<void *>(Start + Size), kGuardByte, Span - Size);
  Poison(Start + Size, Span - Size);
  Live_.emplace(Start, Block{Size, Type, Requests_, Pages});
  LiveBytes_ += Size;
  *Out = Start;
  return EFI_SUCCESS;
}

EFI_STATUS Pool::Allocate(EFI_MEMORY_TYPE Type, size_t Size, void **Buffer) {
  const bool Fail = CountRequest();
  if (Buffer == nullptr) {
    Violation_("AllocatePool with a NULL buffer pointer");
    return EFI_INVALID_PARAMETER;
  }
  if (Type >= EfiMaxMemoryType && Type < 0x70000000u) return EFI_INVALID_PARAMETER;
  if (Type == EfiConventionalMemory || Type == EfiPersistentMemory) return EFI_INVALID_PARAMETER;
  if (Fail) return EFI_OUT_OF_RESOURCES;
  Arena &A = HighPool_ ? High_ : Low_;
  if (Size > A.Bytes) return EFI_OUT_OF_RESOURCES;
  uintptr_t Start = 0;
  EFI_STATUS Status = Place(A, Type, Size, RoundUp(Size + kGuard, kAlign), kAlign, false, &Start);
  if (Status == EFI_SUCCESS) *Buffer = reinterpret_cast<void *>(Start);
  return Status;
}

EFI_STATUS Pool::AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, size_t Pages, uint64_t *Memory) {
  const bool Fail = CountRequest();
  if (Memory == nullptr) {
    Violation_("AllocatePages with a NULL address pointer");
    return EFI_INVALID_PARAMETER;
  }
  if (Type != AllocateAnyPages && Type != AllocateMaxAddress && Type != AllocateAddress) return EFI_INVALID_PARAMETER;
  if (MemoryType >= EfiMaxMemoryType && MemoryType < 0x70000000u) return EFI_INVALID_PARAMETER;
  if (MemoryType == EfiConventionalMemory || MemoryType == EfiPersistentMemory) return EFI_INVALID_PARAMETER;
  if (Type == AllocateAddress) return EFI_NOT_FOUND;
  if (Fail) return EFI_OUT_OF_RESOURCES;
  if (Pages == 0 || Pages > Low_.Bytes / kPageSize) return EFI_OUT_OF_RESOURCES;
  // The highest arena whose every byte the ceiling allows.
  Arena *A = nullptr;
  for (Arena *Candidate : {&High_, &Low_}) {
    const bool Usable = Candidate == &Low_ || HighPool_;
    if (A == nullptr && Usable && Candidate->Base != nullptr &&
        (Type == AllocateAnyPages || Candidate->Start() + Candidate->Bytes - 1 <= *Memory))
      A = Candidate;
  }
  if (A == nullptr) return EFI_NOT_FOUND;
  const size_t Size = Pages * kPageSize;
  uintptr_t Start = 0;
  EFI_STATUS Status = Place(*A, MemoryType, Size, Size + kPageSize, kPageSize, true, &Start);
  if (Status == EFI_SUCCESS) *Memory = Start;
  return Status;
}

EFI_STATUS Pool::FreePages(uint64_t Memory, size_t Pages) {
  const uintptr_t Start = static_cast<uintptr_t>(Memory);
  auto It = Live_.find(Start);
  if (It == Live_.end() || !It->second.Pages || It->second.Size != Pages * kPageSize) {
    const std::string Why = It == Live_.end()  ? ", which is not a live page allocation"
                            : !It->second.Pages ? ", a pool block"
                                                : ", which holds " + std::to_string(It->second.Size / kPageSize) + " pages";
    Violation_("FreePages of " + std::to_string(Pages) + " pages at " + Hex(Start) + Why);
    return EFI_NOT_FOUND;
  }
  Release(Start, It->second.Size + kPageSize);
  return EFI_SUCCESS;
}

bool Pool::GuardIntact(uintptr_t Start, const Block &B) const {
  const size_t Span = B.Pages ? B.Size + kPageSize : RoundUp(B.Size + kGuard, kAlign);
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
  if (It->second.Pages) {
    Violation_("FreePool of " + Hex(Start) + ", which AllocatePages handed out");
    return EFI_INVALID_PARAMETER;
  }
  Release(Start, RoundUp(It->second.Size + kGuard, kAlign));
  return EFI_SUCCESS;
}

void Pool::Release(uintptr_t Start, size_t Span) {
  auto It = Live_.find(Start);
  const Block B = It->second;
  Unpoison(Start, Span);
  if (!GuardIntact(Start, B))
    Violation_("pool block at " + Hex(Start) + " (" + std::to_string(B.Size) + " bytes, allocation #" +
               std::to_string(B.Serial) + ") was written beyond its end");
  std::memset(reinterpret_cast<void *>(Start), kFreedByte, Span);
  Poison(Start, Span);
  LiveBytes_ -= B.Size;
  Live_.erase(It);

  // Return the span to its arena's free ranges, merging with neighbours.
  auto &FreeRanges = (High_.Holds(Start) ? High_ : Low_).FreeRanges;
  uintptr_t S = Start;
  size_t L = Span;
  auto Next = FreeRanges.lower_bound(S);
  if (Next != FreeRanges.begin()) {
    auto Prev = std::prev(Next);
    if (Prev->first + Prev->second == S) {
      S = Prev->first;
      L += Prev->second;
      FreeRanges.erase(Prev);
    }
  }
  if (Next != FreeRanges.end() && S + L == Next->first) {
    L += Next->second;
    FreeRanges.erase(Next);
  }
  FreeRanges.emplace(S, L);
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
    const size_t Span = B.Pages ? B.Size + kPageSize : RoundUp(B.Size + kGuard, kAlign);
    Unpoison(Start + B.Size, Span - B.Size);
    bool Ok = GuardIntact(Start, B);
    Poison(Start + B.Size, Span - B.Size);
    if (!Ok)
      Violation_("pool block at " + Hex(Start) + " (" + std::to_string(B.Size) + " bytes, allocation #" +
                 std::to_string(B.Serial) + ") was written beyond its end");
  }
}

}  // namespace host
