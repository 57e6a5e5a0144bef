// The test harness: a firmware made to order, the module loaded into it, the four
// functions of its diagnostic-module interface, and a look at everything the module
// produced (consoles, manager, log file, pool, variables).
//
//   host::HarnessOptions O;               // manager, StdErr, collation, a fresh volume
//   O.Variables.push_back({u"DIAG_DEBUG", u"all"});
//   host::Harness H(O);
//   ASSERT_EQ(H.Load(), EFI_SUCCESS);
//   auto R = H.RunTest(u"-test=ListDevices");
//   EXPECT_EQ(R.Result, 1u);
//   EXPECT_EQ(H.Unload(), EFI_SUCCESS);
//   EXPECT_TRUE(H.Fw().Violations().Empty());
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "diaglib/DiagOutput.h"
#include "platform/host/FileVolume.h"
#include "platform/host/Firmware.h"
#include "platform/host/LoadedImage.h"
#include "platform/host/Machine.h"
#include "platform/host/Manager.h"
#include "platform/host/ModuleLoader.h"
#include "platform/host/TempDir.h"
#include "platform/host/UnicodeCollation.h"

namespace host {

// Vendor GUID of the "DEBUGLOGPATH" variable.
inline constexpr EFI_GUID kDebugLogPathVendor = DIAG_DEBUG_LOG_PATH_VARIABLE_GUID;

struct HarnessVariable {
  std::u16string Name;
  std::u16string Value;              // stored as UTF-16 with its terminator
  std::optional<EFI_GUID> Vendor{};  // default: kDebugLogPathVendor for DEBUGLOGPATH, else Variables::kHostVendor
};

struct HarnessOptions {
  bool Manager = true;     // the diagnostics manager stand-in is present
  bool StdErr = true;      // the system table has an error console
  bool Collation = true;   // Unicode Collation is present
  bool Volume = true;      // the image's device carries a simple file system
  std::filesystem::path VolumeDir;  // its root; empty: a fresh temporary directory. The
                                    // image's directory is created on it.
  std::u16string ImagePath = LoadedImage::kDefaultPath;
  std::vector<HarnessVariable> Variables;
  std::filesystem::path ModulePath = ModuleLoader::DefaultModulePath();
  // A machine to build into the firmware (a built-in name or a description file); empty:
  // none, not even PCI root bridges. See MachineError() when it cannot be built.
  std::string Machine;
  size_t PoolArenaBytes = 256u << 20;
  // Every call of the four functions must leave the pool as it found it (GetVersion: once
  // the note is freed), and an unload as it was before the load; anything else is a
  // violation naming the blocks.
  bool CheckPoolBalance = true;
  // No file handle of the volume stays open after a call of the four functions or after
  // start-up; one left open is a violation.
  bool CheckFileHandles = true;
  // Virtual time one call of the four functions may take before the process is stopped
  // as hanging (0: no limit; see Clock::SetDeadline). The longest call a command line can
  // ask for waits ten times 0xFFFFFFFF seconds between its tries, plus the hardware waits
  // of each try: 2^36 seconds lies beyond all of that.
  uint64_t CallTimeLimitMicroseconds = (1ull << 36) * 1000000;
};

class Harness {
 public:
  struct RunResult {
    EFI_STATUS Status = EFI_SUCCESS;
    UINT32 Result = 0;
    UINT32 ErrorCode = 0;
    uint64_t Microseconds = 0;  // virtual time the call took
  };

  // The code the harness, as a manager, arms the watchdog with between its calls.
  static constexpr UINT64 kWatchdogCode = 0x10000;

  // Arms the firmware's watchdog for the boot program (the harness); each call of the
  // four functions, Load and Unload turn it off while they run and arm it again after.
  explicit Harness(const HarnessOptions &O = HarnessOptions{});
  ~Harness();
  Harness(const Harness &) = delete;
  Harness &operator=(const Harness &) = delete;

  Firmware &Fw() { return *Fw_; }
  Manager *Mgr() { return Manager_.get(); }  // nullptr when absent
  FileVolume *Volume() { return Volume_.get(); }  // nullptr when absent
  UnicodeCollation *Collation() { return Collation_.get(); }
  const std::filesystem::path &VolumeDir() const { return VolumeDir_; }
  // The image's device: the volume's handle, or a handle with only a device path.
  EFI_HANDLE DeviceHandle() const { return Device_; }
  // The machine in the firmware (nullptr when none), and why the one asked for is missing.
  host::Machine *Machine() { return Machine_.get(); }
  const std::string &MachineError() const { return MachineError_; }
  // Puts a machine of the caller's into the firmware (replacing any); its OnPrompt
  // becomes the manager's prompt hook.
  void SetMachine(std::unique_ptr<host::Machine> M);
  // Sets a variable holding Value as UTF-16 text (vendor as in HarnessVariable).
  void SetVariable(const std::u16string &Name, const std::u16string &Value,
                   std::optional<EFI_GUID> Vendor = std::nullopt);

  // Loads a fresh copy of the module and runs its entry point; the entry point's status
  // (EFI_LOAD_ERROR when the module cannot be loaded: see LoadError()).
  EFI_STATUS Load();
  const std::string &LoadError() const { return LoadError_; }
  // Unloads through the module's Unload member.
  EFI_STATUS Unload();
  bool Resident() const { return Module_ && Module_->Resident(); }
  LoadedModule *Module() { return Module_.get(); }
  EFI_HANDLE ImageHandle() const { return Module_ ? Module_->ImageHandle() : nullptr; }
  EFI_UEFI_DIAG_MODULE_PROTOCOL *Diag() const { return Module_ ? Module_->Diag() : nullptr; }

  // The four functions, called as the manager calls them. Each returns EFI_NOT_STARTED
  // when the module has no interface installed.
  EFI_STATUS GetTestRunTime(const std::u16string &Options, UINT32 *Seconds, UINT32 Parm = 0);
  EFI_STATUS GetName(std::u16string *Name, UINT32 BufferBytes = 256);
  // Takes the version note and frees it with FreePool, as the manager does.
  EFI_STATUS GetVersion(UINT32 *Major, UINT32 *Minor, std::u16string *Note);
  RunResult RunTest(const std::u16string &Options, UINT32 Parm = 0);

  // What the module produced.
  std::string ConOutText() { return Fw_->ConOut().Utf8Text(); }
  std::string StdErrText() { return Fw_->StdErr().Utf8Text(); }
  std::string ManagerText() { return Manager_ ? Manager_->Utf8Text() : std::string(); }
  // The log file's volume path: the "DEBUGLOGPATH" variable when set, else Debug.log
  // in the image's directory.
  std::u16string LogPath() const;
  // The log file's bytes ("" when there is no volume or no file).
  std::string LogFile() const;
  // Live pool blocks now, and the differences from an earlier picture (one text a block).
  std::map<uintptr_t, Pool::Block> PoolSnapshot() { return Fw_->Pool().Blocks(); }
  std::vector<std::string> PoolChangesSince(const std::map<uintptr_t, Pool::Block> &Before);
  void SetCheckPoolBalance(bool On) { Options_.CheckPoolBalance = On; }

 private:
  class Active;
  class Call;
  HarnessOptions Options_;
  std::unique_ptr<Firmware> Fw_;
  std::unique_ptr<TempDir> OwnDir_;
  std::filesystem::path VolumeDir_;
  std::unique_ptr<FileVolume> Volume_;
  std::vector<UINT8> BareDevicePath_;
  EFI_HANDLE Device_ = nullptr;
  std::unique_ptr<UnicodeCollation> Collation_;
  std::unique_ptr<host::Manager> Manager_;
  std::unique_ptr<host::Machine> Machine_;
  std::string MachineError_;
  std::unique_ptr<LoadedModule> Module_;
  std::string LoadError_;
  std::map<uintptr_t, Pool::Block> BeforeLoad_;
  // Records a violation when the pool differs from Before after What.
  void CheckBalance(const std::map<uintptr_t, Pool::Block> &Before, const std::string &What);
  // Records a violation when a file handle of the volume is still open after What.
  void CheckFiles(const std::string &What);
};

}  // namespace host
