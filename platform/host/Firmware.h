// The emulated UEFI firmware: a complete system table with boot and runtime services,
// the handle database, the pool, the clocks, the variable store and the consoles.
// Services the module has no business calling record a violation and return
// EFI_UNSUPPORTED. One firmware is current at a time (the boot services take no This
// pointer); the newest live Firmware object is the current one.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/host/Clock.h"
#include "platform/host/Console.h"
#include "platform/host/Dma.h"
#include "platform/host/Faults.h"
#include "platform/host/HandleDatabase.h"
#include "platform/host/MmioBus.h"
#include "platform/host/Pool.h"
#include "platform/host/Variables.h"
#include "platform/host/ViolationLog.h"
#include "uefi/Uefi.h"

namespace host {

// UEFI GUIDs of the console protocols on the console handles.
inline constexpr EFI_GUID kSimpleTextInputProtocolGuid = {
    0x387477C1, 0x69C7, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
inline constexpr EFI_GUID kSimpleTextOutputProtocolGuid = {
    0x387477C2, 0x69C7, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

class Firmware {
 public:
  struct Options {
    bool StdErr = true;                // the system table has an error console
    size_t PoolArenaBytes = 256u << 20;
  };

  Firmware();
  explicit Firmware(const Options &O);
  ~Firmware();
  Firmware(const Firmware &) = delete;
  Firmware &operator=(const Firmware &) = delete;

  // The current firmware; aborts when there is none.
  static Firmware &Current();
  // Makes Fw (a live firmware) the one the boot services and the hardware seam reach, and
  // returns the one that was current. When the current firmware goes, the newest live one
  // takes its place.
  static Firmware *MakeCurrent(Firmware *Fw);
  // Makes a firmware current for the life of the scope.
  class Scope {
   public:
    explicit Scope(Firmware &Fw) : Was_(MakeCurrent(&Fw)) {}
    ~Scope() {
      if (Was_ != nullptr) MakeCurrent(Was_);
    }
    Scope(const Scope &) = delete;
    Scope &operator=(const Scope &) = delete;

   private:
    Firmware *Was_;
  };

  EFI_SYSTEM_TABLE *SystemTable() { return &St_; }
  EFI_BOOT_SERVICES *BootServices() { return &Bs_; }
  EFI_RUNTIME_SERVICES *RuntimeServices() { return &Rt_; }

  host::ViolationLog &Violations() { return Violations_; }
  void Violation(std::string Text) { Violations_.Add(std::move(Text)); }
  host::Pool &Pool() { return *Pool_; }
  HandleDatabase &Handles() { return Handles_; }
  host::Clock &Clock() { return Clock_; }
  host::Variables &Variables() { return Variables_; }
  host::Faults &Faults() { return Faults_; }
  TextOutput &ConOut() { return ConOut_; }
  TextOutput &StdErr() { return StdErr_; }  // recorded even while absent from the table
  TextInput &ConIn() { return ConIn_; }
  // The device regions behind the hardware seam (routed to this firmware while it is current).
  MmioBus &Mmio() { return Mmio_; }
  // Bus-master access to pool memory for device models.
  host::Dma &Dma() { return Dma_; }

  // Puts the error console into the system table or takes it out.
  void SetStdErrPresent(bool Present);
  bool StdErrPresent() const { return St_.StdErr != nullptr; }

  // ---- the watchdog timer ----
  // Firmware arms the watchdog for kBootWatchdogSeconds before it starts a boot program
  // (ArmBootWatchdog; the harness is that program). SetWatchdogTimer re-arms or disables
  // it. When virtual time reaches its end, the machine resets: the firmware prints
  // "host firmware: the watchdog timer expired after N s (code 0xC): the machine resets"
  // on standard error and the process ends with kWatchdogResetExitStatus.
  static constexpr uint64_t kBootWatchdogSeconds = 5 * 60;
  static constexpr int kWatchdogResetExitStatus = 75;
  void ArmBootWatchdog() { ArmWatchdog(kBootWatchdogSeconds, 0); }
  // Arms the watchdog for Seconds from now (0: disables it) with its code.
  void ArmWatchdog(uint64_t Seconds, UINT64 Code);
  bool WatchdogArmed() const { return WatchdogSeconds_ != 0; }
  uint64_t WatchdogSeconds() const { return WatchdogSeconds_; }
  UINT64 WatchdogCode() const { return WatchdogCode_; }
  // The virtual time at which it expires (meaningful while armed).
  uint64_t WatchdogDue() const { return WatchdogDue_; }

  // The next value of GetNextMonotonicCount.
  UINT64 NextMonotonicCount() { return ++Monotonic_; }

  // Recomputes the CRC32 of the three table headers (after changing a table).
  void UpdateTableCrcs();
  // CRC-32 (IEEE 802.3) as CalculateCrc32 gives it.
  static UINT32 Crc32(const void *Data, size_t Size);

 private:
  void Build(const Options &O);

  host::ViolationLog Violations_;
  std::unique_ptr<host::Pool> Pool_;
  HandleDatabase Handles_;
  host::Clock Clock_;
  host::Variables Variables_;
  host::Faults Faults_;
  TextOutput ConOut_;
  TextOutput StdErr_;
  TextInput ConIn_;
  MmioBus Mmio_;
  host::Dma Dma_;
  EFI_SYSTEM_TABLE St_{};
  EFI_BOOT_SERVICES Bs_{};
  EFI_RUNTIME_SERVICES Rt_{};
  EFI_HANDLE StdErrHandle_ = nullptr;
  UINT64 Monotonic_ = 0;
  uint64_t WatchdogSeconds_ = 0;
  UINT64 WatchdogCode_ = 0;
  uint64_t WatchdogDue_ = 0;
  uint64_t WatchdogEvent_ = 0;  // the clock's id of the expiry, 0 when none
};

}  // namespace host
