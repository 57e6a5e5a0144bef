// What every fuzz target stands on: one emulated firmware for the whole process, with the
// diagnostics manager stand-in and the module's libraries started on it, and the checks
// made after each input (the pool as it was, no firmware violation). A breach aborts,
// which libFuzzer and the replay both report as a finding.
//
// A target defines FUZZ_ENTRY (LLVMFuzzerTestOneInput in the libFuzzer build; the replay
// program of the test build calls the same function for every file of the corpus).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "diaglib/DiagFramework.h"
#include "diaglib/DiagOutput.h"
#include "efiutil/EfiDriverLib.h"
#include "platform/host/Firmware.h"
#include "platform/host/LoadedImage.h"
#include "platform/host/Manager.h"

#define FUZZ_ENTRY extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size)

namespace fuzz {

[[noreturn]] inline void Finding(const std::string &What) {
  std::fprintf(stderr, "finding: %s\n", What.c_str());
  std::fflush(stderr);
  std::abort();
}

// The firmware, the manager (every line goes to it) and an image without a volume (the
// debug log then stays unwritten).
class Host {
 public:
  static Host &Get() {
    static Host *H = new Host();  // lives as long as the process; the module keeps pointers into it
    return *H;
  }

  host::Firmware Fw;
  host::Manager Mgr{Fw};

  // Runs one input's work and checks what it left behind.
  template <typename Fn>
  void Check(Fn &&Work) {
    host::Firmware::Scope Scope(Fw);
    const size_t Blocks = Fw.Pool().LiveBlocks();
    Work();
    Fw.Pool().CheckGuards();
    if (Fw.Pool().LiveBlocks() != Blocks)
      Finding("the pool held " + std::to_string(Blocks) + " blocks before the input and " +
              std::to_string(Fw.Pool().LiveBlocks()) + " after it");
    if (!Fw.Violations().Empty()) Finding(Fw.Violations().Joined());
    Mgr.ClearRecord();
    Fw.ConOut().ClearRecord();
    Fw.StdErr().ClearRecord();
  }

 private:
  Host() {
    host::Manager::MakeCurrent(&Mgr);
    ManagerPointer_ = Mgr.Protocol();
    EfiInitializeDriverLib(Image_.Handle(), Fw.SystemTable());
    InitializeDebugLog(Image_.Handle(), Fw.SystemTable());
    InitializeCommonLib(Image_.Handle(), Fw.SystemTable(), &ManagerPointer_);
    DiagSetConsoleOutput(TRUE);
  }
  host::LoadedImage Image_{Fw, nullptr};
  EFI_UEFI_QVR_MANAGER_PROTOCOL *ManagerPointer_ = nullptr;
};

// Text from input bytes: after a first byte 0xFF the rest is UTF-16LE, otherwise each
// byte is one character (Latin-1), so that text mutations and plain seed files work.
// Always terminated; an embedded zero ends the text early, as it would for the module.
inline std::vector<CHAR16> Text16(const uint8_t *Data, size_t Size) {
  std::vector<CHAR16> Out;
  if (Size > 0 && Data[0] == 0xFF) {
    for (size_t i = 1; i + 1 < Size; i += 2) Out.push_back((CHAR16)(Data[i] | Data[i + 1] << 8));
  } else {
    for (size_t i = 0; i < Size; ++i) Out.push_back(Data[i]);
  }
  Out.push_back(0);
  return Out;
}

// Takes bytes off the front of the input.
class Reader {
 public:
  Reader(const uint8_t *Data, size_t Size) : P_(Data), End_(Data + Size) {}
  size_t Left() const { return (size_t)(End_ - P_); }
  uint8_t Byte() { return P_ < End_ ? *P_++ : 0; }
  uint64_t Bytes(unsigned N) {
    uint64_t V = 0;
    for (unsigned i = 0; i < N; ++i) V |= (uint64_t)Byte() << (8 * i);
    return V;
  }
  const uint8_t *Take(size_t N, size_t *Got) {
    *Got = N < Left() ? N : Left();
    const uint8_t *At = P_;
    P_ += *Got;
    return At;
  }

 private:
  const uint8_t *P_;
  const uint8_t *End_;
};

}  // namespace fuzz
