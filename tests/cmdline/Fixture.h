// The firmware under the command-line, validation, catalog and dispatch tests: a pool on
// the host heap that counts live blocks and can fail one allocation, a virtual clock that
// Stall advances, consoles and a manager stand-in whose OutputText collects every line.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "diaglib/DiagFramework.h"
#include "diaglib/DiagOutput.h"
#include "diaglib/DiagTestTable.h"
#include "efiutil/EfiDriverLib.h"

inline std::string Utf8(const std::u16string &Text) {
  std::string Out;
  for (char16_t c : Text) {
    if (c < 0x80) {
      Out += (char)c;
    } else if (c < 0x800) {
      Out += (char)(0xC0 | (c >> 6));
      Out += (char)(0x80 | (c & 0x3F));
    } else {
      Out += (char)(0xE0 | (c >> 12));
      Out += (char)(0x80 | ((c >> 6) & 0x3F));
      Out += (char)(0x80 | (c & 0x3F));
    }
  }
  return Out;
}

inline std::string Utf8(const CHAR16 *Text) { return Text == nullptr ? std::string("(null)") : Utf8(std::u16string(Text)); }

class TestFirmware {
 public:
  // WithManager: the manager interface is registered and receives every line; otherwise
  // lines go to the consoles.
  explicit TestFirmware(bool WithManager = true) {
    Current() = this;
    std::memset(&Boot_, 0, sizeof(Boot_));
    std::memset(&Runtime_, 0, sizeof(Runtime_));
    std::memset(&System_, 0, sizeof(System_));
    std::memset(&ConOut_, 0, sizeof(ConOut_));
    std::memset(&StdErr_, 0, sizeof(StdErr_));
    std::memset(&Manager_, 0, sizeof(Manager_));
    Boot_.AllocatePool = &Allocate;
    Boot_.FreePool = &Free;
    Boot_.Stall = &Stall;
    Boot_.CopyMem = [](VOID *Destination, const VOID *Source, UINTN Length) {
      std::memmove(Destination, Source, Length);
    };
    Boot_.SetMem = [](VOID *Buffer, UINTN Size, UINT8 Value) { std::memset(Buffer, Value, Size); };
    Runtime_.GetNextVariableName = [](UINTN *, CHAR16 *, EFI_GUID *) -> EFI_STATUS { return EFI_NOT_FOUND; };
    Runtime_.GetVariable = [](const CHAR16 *, const EFI_GUID *, UINT32 *, UINTN *, VOID *) -> EFI_STATUS {
      return EFI_NOT_FOUND;
    };
    ConOut_.OutputString = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *Text) -> EFI_STATUS {
      Current()->Console += Text;
      return EFI_SUCCESS;
    };
    ConOut_.SetAttribute = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN) -> EFI_STATUS { return EFI_SUCCESS; };
    StdErr_.OutputString = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *Text) -> EFI_STATUS {
      Current()->ErrorConsole += Text;
      return EFI_SUCCESS;
    };
    StdErr_.SetAttribute = ConOut_.SetAttribute;
    Manager_.OutputText = [](const CHAR16 *Text) -> EFI_STATUS {
      Current()->Lines.push_back(Text);
      return EFI_SUCCESS;
    };
    System_.BootServices = &Boot_;
    System_.RuntimeServices = &Runtime_;
    System_.ConOut = &ConOut_;
    System_.StdErr = &StdErr_;
    ManagerPointer_ = WithManager ? &Manager_ : nullptr;
    EfiInitializeDriverLib(nullptr, &System_);
    InitializeCommonLib(nullptr, &System_, &ManagerPointer_);
    // Module-wide switches that earlier tests may have changed.
    DiagSetConsoleOutput(TRUE);
    SetDebugLevel(u"all");
    DiagClearOptions();
  }

  ~TestFirmware() {
    InitializeCommonLib(nullptr, &System_, nullptr);
    for (auto &Block : Blocks_) std::free(Block.first);
    Current() = nullptr;
  }

  TestFirmware(const TestFirmware &) = delete;
  TestFirmware &operator=(const TestFirmware &) = delete;

  static VOID SetDebugLevel(const char16_t *Word) {
    std::u16string Copy(Word);
    DiagSetDebugLevel(Copy.data());
  }

  // Everything the manager received, joined.
  std::string Output() const {
    std::u16string All;
    for (auto &Line : Lines) All += Line;
    return Utf8(All);
  }
  bool Received(const std::u16string &Line) const {
    for (auto &Each : Lines) {
      if (Each == Line) return true;
    }
    return false;
  }
  void Clear() {
    Lines.clear();
    Console.clear();
    ErrorConsole.clear();
  }

  size_t LiveBlocks() const { return Blocks_.size(); }
  // The allocation Number allocations from now (0: the next one) fails.
  void FailAllocation(long Number) { FailAt_ = Allocations_ + Number; }

  std::vector<std::u16string> Lines;  // one entry per OutputText call
  std::u16string Console;
  std::u16string ErrorConsole;
  UINT64 Now = 0;                // virtual microseconds
  std::vector<UINTN> StallCalls;

 private:
  static TestFirmware *&Current() {
    static TestFirmware *current = nullptr;
    return current;
  }
  static EFI_STATUS EFIAPI Allocate(EFI_MEMORY_TYPE, UINTN Size, VOID **Buffer) {
    TestFirmware *Self = Current();
    if (Self->Allocations_++ == Self->FailAt_) {
      *Buffer = nullptr;
      return EFI_OUT_OF_RESOURCES;
    }
    *Buffer = std::malloc(Size == 0 ? 1 : Size);
    Self->Blocks_[*Buffer] = Size;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Free(VOID *Buffer) {
    TestFirmware *Self = Current();
    auto Found = Self->Blocks_.find(Buffer);
    if (Found == Self->Blocks_.end()) {
      ADD_FAILURE() << "FreePool of a block that is not allocated";
      return EFI_INVALID_PARAMETER;
    }
    Self->Blocks_.erase(Found);
    std::free(Buffer);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Stall(UINTN Microseconds) {
    Current()->Now += Microseconds;
    Current()->StallCalls.push_back(Microseconds);
    return EFI_SUCCESS;
  }

  EFI_BOOT_SERVICES Boot_;
  EFI_RUNTIME_SERVICES Runtime_;
  EFI_SYSTEM_TABLE System_;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL ConOut_;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL StdErr_;
  EFI_UEFI_QVR_MANAGER_PROTOCOL Manager_;
  EFI_UEFI_QVR_MANAGER_PROTOCOL *ManagerPointer_;
  std::unordered_map<void *, size_t> Blocks_;
  long Allocations_ = 0;
  long FailAt_ = -1;
};
