// The firmware under the command-line, validation, catalog and dispatch tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diaglib/DiagFramework.h"
#include "diaglib/DiagOutput.h"
#include "diaglib/DiagTestTable.h"
#include "efiutil/EfiDriverLib.h"
#include "platform/host/Firmware.h"
#include "platform/host/LoadedImage.h"
#include "platform/host/Manager.h"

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

// The emulated firmware and the manager stand-in; every text the manager receives is
// collected in Lines, one entry per OutputText call.
// Whatever the module does wrong with the firmware (a bad free, an overrun) fails the test.
class TestFirmware {
 public:
  // WithManager: the manager interface is registered and receives every line; otherwise
  // lines go to the firmware's consoles.
  explicit TestFirmware(bool WithManager = true) {
    Mgr.SetListener([this](const host::Manager::Event &E) {
      if (E.What == host::Manager::Event::Output) Lines.push_back(E.Text);
      if (E.What == host::Manager::Event::Prompt) Prompts.push_back(E.MessageNumber);
    });
    ManagerPointer_ = WithManager ? Mgr.Protocol() : nullptr;
    EfiInitializeDriverLib(nullptr, Fw.SystemTable());
    InitializeCommonLib(nullptr, Fw.SystemTable(), &ManagerPointer_);
    DetachLog();
    // Module-wide switches that earlier tests may have changed.
    DiagSetConsoleOutput(TRUE);
    SetDebugLevel(u"all");
    DiagClearOptions();
    BaseBlocks_ = Fw.Pool().LiveBlocks();
    Clear();
  }

  // Points the debug log at this firmware, on an image without a volume: the module keeps
  // what InitializeDebugLog recorded, and no earlier test's firmware may stay in it.
  void DetachLog() { InitializeDebugLog(Detached_.Handle(), Fw.SystemTable()); }

  ~TestFirmware() {
    InitializeCommonLib(nullptr, Fw.SystemTable(), nullptr);
    EXPECT_TRUE(Fw.Violations().Empty()) << Fw.Violations().Joined();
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
  void Clear() {
    Lines.clear();
    Fw.ConOut().ClearRecord();
    Fw.StdErr().ClearRecord();
  }

  // Pool blocks allocated since the firmware was set up and not yet freed.
  size_t LiveBlocks() { return Fw.Pool().LiveBlocks() - BaseBlocks_; }
  // The allocation Number allocations from now (0: the next one) fails.
  void FailAllocation(uint64_t Number) { Fw.Pool().FailNthAllocation(Number + 1); }
  // The firmware's virtual time, in microseconds.
  uint64_t Now() { return Fw.Clock().Now(); }

  host::Firmware Fw;
  host::Manager Mgr{Fw};  // answers prompts with EFI_SUCCESS unless given answers (PushAnswer)
  std::vector<std::u16string> Lines;  // one entry per OutputText call
  std::vector<UINT32> Prompts;        // message numbers of the prompts, in order

 private:
  host::LoadedImage Detached_{Fw, nullptr};
  EFI_UEFI_QVR_MANAGER_PROTOCOL *ManagerPointer_ = nullptr;
  size_t BaseBlocks_ = 0;
};
