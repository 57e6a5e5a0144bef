#include "platform/host/LoadedImage.h"

#include <cstring>

#include "platform/host/Firmware.h"

namespace host {

std::vector<UINT8> LoadedImage::FilePathDevicePath(const std::u16string &Path) {
  const size_t NodeLength = sizeof(EFI_DEVICE_PATH_PROTOCOL) + (Path.size() + 1) * sizeof(CHAR16);
  std::vector<UINT8> Out(NodeLength + sizeof(EFI_DEVICE_PATH_PROTOCOL));
  auto *Node = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Out.data());
  Node->Type = MEDIA_DEVICE_PATH;
  Node->SubType = MEDIA_FILEPATH_DP;
  SetDevicePathNodeLength(Node, static_cast<UINT16>(NodeLength));
  std::memcpy(Out.data() + sizeof(EFI_DEVICE_PATH_PROTOCOL), Path.c_str(), (Path.size() + 1) * sizeof(CHAR16));
  auto *End = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Out.data() + NodeLength);
  End->Type = END_DEVICE_PATH_TYPE;
  End->SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  SetDevicePathNodeLength(End, sizeof(EFI_DEVICE_PATH_PROTOCOL));
  return Out;
}

LoadedImage::LoadedImage(Firmware &Fw, EFI_HANDLE DeviceHandle, const std::u16string &FilePath)
    : Fw_(Fw), Path_(FilePath), FilePath_(FilePathDevicePath(FilePath)) {
  Image_.Revision = 0x1000;
  Image_.ParentHandle = nullptr;
  Image_.SystemTable = Fw.SystemTable();
  Image_.DeviceHandle = DeviceHandle;
  Image_.FilePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(FilePath_.data());
  Image_.ImageCodeType = EfiBootServicesCode;
  Image_.ImageDataType = EfiBootServicesData;
  Image_.Unload = nullptr;
  Handle_ = Fw.Handles().Create({{EFI_LOADED_IMAGE_PROTOCOL_GUID, &Image_}});
}

LoadedImage::~LoadedImage() {
  // Whatever the module left installed on its handle goes with the image.
  for (const auto &E : Fw_.Handles().Protocols(Handle_)) Fw_.Handles().Uninstall(Handle_, E.first, E.second);
}

}  // namespace host
