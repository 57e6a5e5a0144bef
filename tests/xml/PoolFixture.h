// A boot-services table for the reader's unit tests: the pool is the host heap (so the
// sanitizers see every block exactly), every live block is counted, and any one
// allocation can be made to fail.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include "efiutil/EfiDriverLib.h"

class TestPool {
 public:
  TestPool() {
    std::memset(&Table_, 0, sizeof(Table_));
    Table_.AllocatePool = &Allocate;
    Table_.FreePool = &Free;
    Table_.CopyMem = [](VOID *Destination, const VOID *Source, UINTN Length) {
      std::memmove(Destination, Source, Length);
    };
    Table_.SetMem = [](VOID *Buffer, UINTN Size, UINT8 Value) { std::memset(Buffer, Value, Size); };
    Saved_ = gBS;
    gBS = &Table_;
    Blocks().clear();
    Count() = 0;
    FailAt() = -1;
  }
  ~TestPool() {
    gBS = Saved_;
    for (auto &Block : Blocks()) std::free(Block.first);
    Blocks().clear();
  }
  TestPool(const TestPool &) = delete;
  TestPool &operator=(const TestPool &) = delete;

  // Blocks allocated and not yet freed.
  static size_t Live() { return Blocks().size(); }
  // Allocations made since the pool was installed.
  static long Allocations() { return Count(); }
  // The allocation with this number (counted from installation, the first is 0) fails;
  // -1 lets all succeed.
  static void FailAllocation(long Number) { FailAt() = Number; }

 private:
  static std::unordered_map<void *, size_t> &Blocks() {
    static std::unordered_map<void *, size_t> blocks;
    return blocks;
  }
  static long &Count() {
    static long count = 0;
    return count;
  }
  static long &FailAt() {
    static long failAt = -1;
    return failAt;
  }
  static EFI_STATUS Allocate(EFI_MEMORY_TYPE, UINTN Size, VOID **Buffer) {
    long Number = Count()++;
    if (Number == FailAt()) {
      *Buffer = nullptr;
      return EFI_OUT_OF_RESOURCES;
    }
    *Buffer = std::malloc(Size == 0 ? 1 : Size);
    Blocks()[*Buffer] = Size;
    return EFI_SUCCESS;
  }
  static EFI_STATUS Free(VOID *Buffer) {
    auto Found = Blocks().find(Buffer);
    if (Found == Blocks().end()) {
      ADD_FAILURE() << "FreePool of a block that is not allocated";
      return EFI_INVALID_PARAMETER;
    }
    Blocks().erase(Found);
    std::free(Buffer);
    return EFI_SUCCESS;
  }

  EFI_BOOT_SERVICES Table_;
  EFI_BOOT_SERVICES *Saved_;
};
