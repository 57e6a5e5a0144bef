// Loading the module as the firmware loads an image: every load copies the module's
// shared object to a new file and opens that copy, so each load starts from the image's
// initial state (fresh globals), as a real image load does.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/host/LoadedImage.h"
#include "uefi/Uefi.h"

namespace host {

class Firmware;

// One opened copy of a shared object.
class ModuleLoader {
 public:
  // $PALLISTOR_MODULE when set, else the module the build made (PALLISTOR_MODULE_PATH).
  static std::filesystem::path DefaultModulePath();
  // Flags for dlopen: RTLD_LAZY | RTLD_LOCAL.
  static int OpenFlags();

  ModuleLoader() = default;
  ~ModuleLoader() { Close(); }
  ModuleLoader(const ModuleLoader &) = delete;
  ModuleLoader &operator=(const ModuleLoader &) = delete;

  // Copies Path to a new unique file beside it (in a loaded-images folder) and opens the
  // copy. False, with the reason in *Error, when either fails.
  bool Open(const std::filesystem::path &Path, std::string *Error);
  bool IsOpen() const { return Handle_ != nullptr; }
  // The address of an exported symbol, or nullptr.
  void *Symbol(const char *Name) const;
  const std::filesystem::path &CopyPath() const { return Copy_; }
  // Closes the copy and deletes its file.
  void Close();

 private:
  void *Handle_ = nullptr;
  std::filesystem::path Copy_;
};

// The module as an image of the firmware: image handle with its loaded image, the
// entry point called, unload through the Unload member the module set.
class LoadedModule {
 public:
  LoadedModule(Firmware &Fw, EFI_HANDLE DeviceHandle, const std::u16string &ImagePath,
               std::filesystem::path ModulePath);
  // Unloads the module if it is still resident (and closes it in any case).
  ~LoadedModule();
  LoadedModule(const LoadedModule &) = delete;
  LoadedModule &operator=(const LoadedModule &) = delete;

  // Opens a fresh copy and calls PallistorEntryPoint. EFI_LOAD_ERROR (reason in *Error)
  // when the copy cannot be opened or lacks the entry point. A failing entry point drops
  // the image again, as the firmware does; its status is returned.
  EFI_STATUS Start(std::string *Error = nullptr);
  // Calls the Unload member: EFI_UNSUPPORTED when the module set none. On success the
  // image handle goes away and the copy is closed; on failure the module stays resident.
  EFI_STATUS Unload();
  bool Resident() const { return Image_ != nullptr; }

  EFI_HANDLE ImageHandle() const { return Image_ ? Image_->Handle() : nullptr; }
  LoadedImage *Image() { return Image_.get(); }
  // The diagnostic-module interface on the image handle, or nullptr.
  EFI_UEFI_DIAG_MODULE_PROTOCOL *Diag() const;
  // A symbol of the loaded copy (for white-box checks), or nullptr.
  void *Symbol(const char *Name) const { return Loader_.Symbol(Name); }
  const ModuleLoader &Loader() const { return Loader_; }

 private:
  void Drop();

  Firmware &Fw_;
  EFI_HANDLE Device_;
  std::u16string ImagePath_;
  std::filesystem::path ModulePath_;
  ModuleLoader Loader_;
  std::unique_ptr<LoadedImage> Image_;
};

}  // namespace host
