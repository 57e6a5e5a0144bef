// The module's loaded image: EFI_LOADED_IMAGE_PROTOCOL on the image handle, with the
// device it was loaded from and a file path whose first node is a file-path node.
#pragma once

#include <string>
#include <vector>

#include "uefi/Uefi.h"

namespace host {

class Firmware;

class LoadedImage {
 public:
  static constexpr const char16_t *kDefaultPath = u"\\EFI\\Tools\\Pallistor.efi";

  // Creates the image handle carrying the protocol. DeviceHandle may be NULL.
  LoadedImage(Firmware &Fw, EFI_HANDLE DeviceHandle, const std::u16string &FilePath = kDefaultPath);
  ~LoadedImage();
  LoadedImage(const LoadedImage &) = delete;
  LoadedImage &operator=(const LoadedImage &) = delete;

  EFI_HANDLE Handle() const { return Handle_; }
  EFI_LOADED_IMAGE_PROTOCOL *Protocol() { return &Image_; }
  const std::u16string &FilePathText() const { return Path_; }
  // The Unload member as the module left it (NULL while it has set none).
  EFI_IMAGE_UNLOAD Unload() const { return Image_.Unload; }

  // A device path of one file-path node holding Path, then the end node.
  static std::vector<UINT8> FilePathDevicePath(const std::u16string &Path);

 private:
  Firmware &Fw_;
  EFI_LOADED_IMAGE_PROTOCOL Image_{};
  std::u16string Path_;
  std::vector<UINT8> FilePath_;
  EFI_HANDLE Handle_ = nullptr;
};

}  // namespace host
