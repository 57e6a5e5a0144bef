#include "platform/host/Harness.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <iterator>

#include "platform/host/Text.h"

namespace host {

// Makes this harness's firmware and manager the ones the module reaches, for one call.
class Harness::Active {
 public:
  explicit Active(Harness &H) : Fw_(*H.Fw_), Was_(Manager::MakeCurrent(H.Manager_ ? H.Manager_.get() : nullptr)) {}
  ~Active() { Manager::MakeCurrent(Was_); }

 private:
  Firmware::Scope Fw_;
  Manager *Was_;
};

// One call into the module, as a manager makes it: the watchdog is off while the call
// runs (a test may run far longer than the watchdog's minutes) and armed again after it,
// for as long as the firmware armed it for the boot program.
class Harness::Call : public Active {
 public:
  explicit Call(Harness &H) : Active(H), Bs_(H.Fw_->BootServices()) { Bs_->SetWatchdogTimer(0, 0, 0, nullptr); }
  ~Call() { Bs_->SetWatchdogTimer(Firmware::kBootWatchdogSeconds, kWatchdogCode, 0, nullptr); }

 private:
  EFI_BOOT_SERVICES *Bs_;
};

Harness::Harness(const HarnessOptions &O) : Options_(O) {
  Firmware::Options F;
  F.StdErr = O.StdErr;
  F.PoolArenaBytes = O.PoolArenaBytes;
  Fw_ = std::make_unique<Firmware>(F);
  if (O.Volume) {
    if (O.VolumeDir.empty()) {
      OwnDir_ = std::make_unique<TempDir>("volume-");
      VolumeDir_ = OwnDir_->Path();
    } else {
      std::filesystem::create_directories(O.VolumeDir);
      VolumeDir_ = O.VolumeDir;
    }
    Volume_ = std::make_unique<FileVolume>(*Fw_, VolumeDir_);
    Device_ = Volume_->DeviceHandle();
    // The image was loaded from this volume, so its directory is there.
    const size_t Slash = O.ImagePath.rfind(u'\\');
    if (Slash != std::u16string::npos && Slash != 0) {
      std::error_code Ec;
      std::filesystem::create_directories(Volume_->HostPath(O.ImagePath.substr(0, Slash)), Ec);
    }
  } else {
    // A device without a file system: only a device path of its own.
    VENDOR_DEVICE_PATH Node{};
    Node.Header.Type = HARDWARE_DEVICE_PATH;
    Node.Header.SubType = HW_VENDOR_DP;
    SetDevicePathNodeLength(&Node.Header, sizeof Node);
    Node.Guid = {0x5E3A9B72, 0x4C2D, 0x4F8E, {0xA1, 0x6B, 0x3D, 0x90, 0x27, 0xC4, 0x5F, 0x00}};
    BareDevicePath_.resize(sizeof Node + 4);
    std::memcpy(BareDevicePath_.data(), &Node, sizeof Node);
    const UINT8 End[4] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
    std::memcpy(BareDevicePath_.data() + sizeof Node, End, 4);
    Device_ = Fw_->Handles().Create({{EFI_DEVICE_PATH_PROTOCOL_GUID, BareDevicePath_.data()}});
  }
  if (O.Collation) Collation_ = std::make_unique<UnicodeCollation>(*Fw_);
  if (O.Manager) Manager_ = std::make_unique<host::Manager>(*Fw_);
  for (const auto &V : O.Variables) SetVariable(V.Name, V.Value, V.Vendor);
  if (!O.Machine.empty()) {
    auto M = BuildMachine(O.Machine, *Fw_, &MachineError_);
    if (M) SetMachine(std::move(M));
  }
  // The harness is the boot program the firmware starts.
  Fw_->ArmBootWatchdog();
}

void Harness::SetMachine(std::unique_ptr<host::Machine> M) {
  if (Manager_) Manager_->SetPromptHook(nullptr);
  Machine_ = std::move(M);
  if (Manager_ && Machine_) {
    host::Machine *Raw = Machine_.get();
    Manager_->SetPromptHook([Raw](uint32_t Index, UINT32 Number) { return Raw->OnPrompt(Index, Number); });
  }
}

Harness::~Harness() {
  {
    Active Scope(*this);
    Module_.reset();
    Machine_.reset();
  }
  Manager_.reset();
  Collation_.reset();
  Volume_.reset();
  Fw_.reset();
}

void Harness::SetVariable(const std::u16string &Name, const std::u16string &Value, std::optional<EFI_GUID> Vendor) {
  const EFI_GUID G = Vendor ? *Vendor : (Name == u"DEBUGLOGPATH" ? kDebugLogPathVendor : Variables::kHostVendor);
  Fw_->Variables().PutText(Name, G, Value);
}

EFI_STATUS Harness::Load() {
  Call Scope(*this);
  LoadError_.clear();
  if (Resident()) return EFI_ALREADY_STARTED;
  BeforeLoad_ = PoolSnapshot();
  Module_ = std::make_unique<LoadedModule>(*Fw_, Device_, Options_.ImagePath, Options_.ModulePath);
  const EFI_STATUS S = Module_->Start(&LoadError_);
  if (EFI_ERROR(S)) CheckBalance(BeforeLoad_, "the failed start-up");
  CheckFiles("start-up");
  return S;
}

EFI_STATUS Harness::Unload() {
  Call Scope(*this);
  if (!Resident()) return EFI_INVALID_PARAMETER;
  const EFI_STATUS S = Module_->Unload();
  if (!EFI_ERROR(S)) CheckBalance(BeforeLoad_, "the load and unload");
  CheckFiles("unload");
  return S;
}

void Harness::CheckFiles(const std::string &What) {
  if (!Options_.CheckFileHandles || !Volume_ || Volume_->OpenHandles() == 0) return;
  Fw_->Violation(What + " left " + std::to_string(Volume_->OpenHandles()) + " file handle(s) open");
}

void Harness::CheckBalance(const std::map<uintptr_t, Pool::Block> &Before, const std::string &What) {
  if (!Options_.CheckPoolBalance) return;
  auto Changes = PoolChangesSince(Before);
  if (Changes.empty()) return;
  std::string Text = What + " changed the pool:";
  for (const auto &C : Changes) Text += " " + C + ";";
  Fw_->Violation(Text);
}

EFI_STATUS Harness::GetTestRunTime(const std::u16string &Options, UINT32 *Seconds, UINT32 Parm) {
  Call Scope(*this);
  auto *D = Diag();
  if (D == nullptr) return EFI_NOT_STARTED;
  std::vector<CHAR16> Buf(Options.begin(), Options.end());
  Buf.push_back(0);
  const auto Before = PoolSnapshot();
  if (Options_.CallTimeLimitMicroseconds != 0)
    Fw_->Clock().SetDeadline(Fw_->Clock().Now() + Options_.CallTimeLimitMicroseconds);
  const EFI_STATUS S = D->GetTestRunTime(Parm, Buf.data(), Seconds);
  Fw_->Clock().SetDeadline(0);
  CheckBalance(Before, "GetTestRunTime(" + Utf8(Options) + ")");
  CheckFiles("GetTestRunTime(" + Utf8(Options) + ")");
  return S;
}

EFI_STATUS Harness::GetName(std::u16string *Name, UINT32 BufferBytes) {
  Call Scope(*this);
  auto *D = Diag();
  if (D == nullptr) return EFI_NOT_STARTED;
  // Guard characters after the buffer show any write beyond its size.
  std::vector<CHAR16> Buf(BufferBytes / 2 + 8, u'\xFFFF');
  const auto Before = PoolSnapshot();
  const EFI_STATUS S = D->GetName(Buf.data(), BufferBytes);
  CheckBalance(Before, "GetName");
  for (size_t i = BufferBytes / 2; i < Buf.size(); ++i)
    if (Buf[i] != u'\xFFFF') {
      Fw_->Violation("GetName wrote beyond its " + std::to_string(BufferBytes) + "-byte buffer");
      break;
    }
  if (Name != nullptr) Name->assign(Buf.data(), Length16(Buf.data(), BufferBytes / 2));
  return S;
}

EFI_STATUS Harness::GetVersion(UINT32 *Major, UINT32 *Minor, std::u16string *Note) {
  Call Scope(*this);
  auto *D = Diag();
  if (D == nullptr) return EFI_NOT_STARTED;
  CHAR16 *Text = nullptr;
  const auto Before = PoolSnapshot();
  const EFI_STATUS S = D->GetVersion(Major, Minor, &Text);
  if (Text != nullptr) {
    if (Note != nullptr) Note->assign(Text, Length16(Text));
    Fw_->BootServices()->FreePool(Text);
  }
  CheckBalance(Before, "GetVersion (its note freed)");
  return S;
}

Harness::RunResult Harness::RunTest(const std::u16string &Options, UINT32 Parm) {
  Call Scope(*this);
  RunResult R;
  auto *D = Diag();
  if (D == nullptr) {
    R.Status = EFI_NOT_STARTED;
    return R;
  }
  std::vector<CHAR16> Buf(Options.begin(), Options.end());
  Buf.push_back(0);
  const auto Before = PoolSnapshot();
  const uint64_t Start = Fw_->Clock().Now();
  if (Options_.CallTimeLimitMicroseconds != 0) Fw_->Clock().SetDeadline(Start + Options_.CallTimeLimitMicroseconds);
  R.Status = D->RunTest(Parm, Buf.data(), &R.Result, &R.ErrorCode);
  Fw_->Clock().SetDeadline(0);
  R.Microseconds = Fw_->Clock().Now() - Start;
  Fw_->Pool().CheckGuards();
  CheckBalance(Before, "RunTest(" + Utf8(Options) + ")");
  CheckFiles("RunTest(" + Utf8(Options) + ")");
  return R;
}

std::u16string Harness::LogPath() const {
  if (const auto *V = Fw_->Variables().Find(u"DEBUGLOGPATH", kDebugLogPathVendor)) {
    std::u16string P(V->Data.size() / 2, u'\0');
    std::memcpy(P.data(), V->Data.data(), P.size() * 2);
    P.resize(Length16(P.c_str(), P.size()));
    return P;
  }
  const auto &Image = Options_.ImagePath;
  const size_t Slash = Image.rfind(u'\\');
  return (Slash == std::u16string::npos ? u"\\" : Image.substr(0, Slash + 1)) + u"Debug.log";
}

std::string Harness::LogFile() const {
  if (!Volume_) return {};
  // A log path that names a directory (an empty one names the volume's root) holds no log.
  const std::filesystem::path Path = Volume_->HostPath(LogPath());
  std::error_code Ec;
  if (!std::filesystem::is_regular_file(Path, Ec)) return {};
  std::ifstream In(Path, std::ios::binary);
  std::ostringstream Text;
  Text << In.rdbuf();
  return Text.str();
}

std::vector<std::string> Harness::PoolChangesSince(const std::map<uintptr_t, Pool::Block> &Before) {
  std::vector<std::string> Out;
  const auto &Now = Fw_->Pool().Blocks();
  char Buf[128];
  for (const auto &[A, B] : Now)
    if (!Before.count(A)) {
      std::snprintf(Buf, sizeof Buf, "new block at 0x%llx: %zu bytes, allocation #%llu",
                    static_cast<unsigned long long>(A), B.Size, static_cast<unsigned long long>(B.Serial));
      Out.push_back(Buf);
    }
  for (const auto &[A, B] : Before)
    if (!Now.count(A)) {
      std::snprintf(Buf, sizeof Buf, "block gone at 0x%llx: %zu bytes, allocation #%llu",
                    static_cast<unsigned long long>(A), B.Size, static_cast<unsigned long long>(B.Serial));
      Out.push_back(Buf);
    }
  return Out;
}

}  // namespace host
