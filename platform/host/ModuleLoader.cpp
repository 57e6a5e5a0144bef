#include "platform/host/ModuleLoader.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "platform/host/Firmware.h"
#include "platform/host/Text.h"

namespace host {

std::filesystem::path ModuleLoader::DefaultModulePath() {
  const char *Env = std::getenv("PALLISTOR_MODULE");
  if (Env != nullptr && *Env != 0) return Env;
#if defined(PALLISTOR_MODULE_PATH)
  return PALLISTOR_MODULE_PATH;
#else
  return "Pallistor.so";
#endif
}

// Every symbol resolves at load, as the firmware image links with nothing unresolved.
int ModuleLoader::OpenFlags() { return RTLD_NOW | RTLD_LOCAL; }

bool ModuleLoader::Open(const std::filesystem::path &Path, std::string *Error) {
  Close();
  auto Fail = [&](std::string Why) {
    if (Error != nullptr) *Error = std::move(Why);
    return false;
  };
  std::ifstream In(Path, std::ios::binary);
  if (!In) return Fail("cannot read the module " + Path.string());
  std::error_code Ec;
  const auto Dir = Path.parent_path() / "loaded-images";
  std::filesystem::create_directories(Dir, Ec);
  std::string Pattern = (Dir / (Path.stem().string() + "-XXXXXX" + Path.extension().string())).string();
  std::vector<char> Name(Pattern.begin(), Pattern.end());
  Name.push_back(0);
  const int Fd = mkstemps(Name.data(), static_cast<int>(Path.extension().string().size()));
  if (Fd < 0) return Fail("cannot create a copy of the module in " + Dir.string() + ": " + std::strerror(errno));
  Copy_ = Name.data();
  std::vector<char> Buf(1 << 16);
  bool Ok = true;
  while (Ok && In) {
    In.read(Buf.data(), static_cast<std::streamsize>(Buf.size()));
    const char *P = Buf.data();
    for (auto Left = static_cast<size_t>(In.gcount()); Left > 0;) {
      ssize_t N = write(Fd, P, Left);
      if (N <= 0) {
        Ok = false;
        break;
      }
      P += N;
      Left -= static_cast<size_t>(N);
    }
  }
  close(Fd);
  if (!Ok) {
    Close();
    return Fail("cannot write the copy of the module");
  }
  Handle_ = dlopen(Copy_.c_str(), OpenFlags());
  if (Handle_ == nullptr) {
    std::string Why = dlerror();
    Close();
    return Fail("cannot load the module: " + Why);
  }
  return true;
}

void *ModuleLoader::Symbol(const char *Name) const { return Handle_ ? dlsym(Handle_, Name) : nullptr; }

void ModuleLoader::Close() {
  if (Handle_ != nullptr) dlclose(Handle_);
  Handle_ = nullptr;
  if (!Copy_.empty()) {
    std::error_code Ec;
    std::filesystem::remove(Copy_, Ec);
    Copy_.clear();
  }
}

// ---- LoadedModule ------------------------------------------------------------------

LoadedModule::LoadedModule(Firmware &Fw, EFI_HANDLE DeviceHandle, const std::u16string &ImagePath,
                           std::filesystem::path ModulePath)
    : Fw_(Fw), Device_(DeviceHandle), ImagePath_(ImagePath), ModulePath_(std::move(ModulePath)) {}

LoadedModule::~LoadedModule() {
  if (Resident() && Image_->Unload() != nullptr) Unload();
  Drop();
}

void LoadedModule::Drop() {
  Image_.reset();
  Loader_.Close();
}

EFI_STATUS LoadedModule::Start(std::string *Error) {
  if (Resident()) {
    if (Error != nullptr) *Error = "the module is already loaded";
    return EFI_ALREADY_STARTED;
  }
  if (!Loader_.Open(ModulePath_, Error)) return EFI_LOAD_ERROR;
  auto Entry = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(Loader_.Symbol("PallistorEntryPoint"));
  if (Entry == nullptr) {
    if (Error != nullptr) *Error = "the module has no PallistorEntryPoint";
    Loader_.Close();
    return EFI_LOAD_ERROR;
  }
  Image_ = std::make_unique<LoadedImage>(Fw_, Device_, ImagePath_);
  Image_->Protocol()->ImageBase = Loader_.Symbol("PallistorEntryPoint");
  const EFI_STATUS Status = Entry(Image_->Handle(), Fw_.SystemTable());
  if (EFI_ERROR(Status)) {
    if (Error != nullptr) *Error = "the entry point returned " + StatusName(Status);
    for (const auto &E : Fw_.Handles().Protocols(Image_->Handle()))
      if (!GuidEquals(E.first, EFI_LOADED_IMAGE_PROTOCOL_GUID))
        Fw_.Violation("the module's failed start-up left protocol " + GuidText(E.first) +
                      " installed on its image handle");
    Drop();
  }
  return Status;
}

EFI_STATUS LoadedModule::Unload() {
  if (!Resident()) return EFI_INVALID_PARAMETER;
  EFI_IMAGE_UNLOAD Fn = Image_->Unload();
  if (Fn == nullptr) return EFI_UNSUPPORTED;
  const EFI_STATUS Status = Fn(Image_->Handle());
  if (EFI_ERROR(Status)) return Status;
  for (const auto &E : Fw_.Handles().Protocols(Image_->Handle()))
    if (!GuidEquals(E.first, EFI_LOADED_IMAGE_PROTOCOL_GUID))
      Fw_.Violation("the module's unload left protocol " + GuidText(E.first) + " installed on its image handle");
  Drop();
  return EFI_SUCCESS;
}

EFI_UEFI_DIAG_MODULE_PROTOCOL *LoadedModule::Diag() const {
  if (!Resident()) return nullptr;
  return static_cast<EFI_UEFI_DIAG_MODULE_PROTOCOL *>(
      Fw_.Handles().Interface(Image_->Handle(), EFI_UEFI_DIAG_MODULE_PROTOCOL_GUID));
}

}  // namespace host
