// The output, log and framework functions started on the emulated firmware as module
// start-up leaves them: driver library, debug log (loaded image, volume on a fresh host
// directory) and framework (the manager slot is ManagerPointer). Whatever the code does
// wrong with the firmware (bad frees, stray calls) fails the test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "diaglib/DiagFramework.h"
#include "diaglib/DiagOutput.h"
#include "efiutil/EfiDriverLib.h"
#include "efiutil/EfiUtilityLib.h"
#include "platform/host/FileVolume.h"
#include "platform/host/Firmware.h"
#include "platform/host/LoadedImage.h"
#include "platform/host/Manager.h"
#include "platform/host/TempDir.h"

namespace diagtest {

inline constexpr EFI_GUID kLogPathGuid = DIAG_DEBUG_LOG_PATH_VARIABLE_GUID;
inline const std::u16string kDefaultLog = u"\\EFI\\Tools\\Debug.log";
// The emulated clock's time, as a log line's stamp and separator.
inline const std::string kStamp = "03/07/13 09:05:02  ";

inline std::string Narrow(const std::u16string &Text) {
  std::string Out;
  for (char16_t c : Text) Out += c < 0x80 ? (char)c : '?';
  return Out;
}

// A console's record: each string as it was written, each SetAttribute as "[attr N]".
inline std::vector<std::u16string> Events(const host::TextOutput &Console) {
  std::vector<std::u16string> Out;
  for (const auto &E : Console.Events()) {
    if (E.What == host::TextOutput::Event::String) {
      Out.push_back(E.Text);
    } else if (E.What == host::TextOutput::Event::SetAttribute) {
      const std::string Tag = "[attr " + std::to_string(E.Attribute) + "]";
      Out.push_back(std::u16string(Tag.begin(), Tag.end()));
    }
  }
  return Out;
}

inline std::vector<std::u16string> ManagerOutput(const host::Manager &M) {
  std::vector<std::u16string> Out;
  for (const auto &E : M.Of(host::Manager::Event::Output)) Out.push_back(E.Text);
  return Out;
}

struct Options {
  bool Manager = false;  // a manager stand-in exists (registered only through ManagerPointer)
  bool StdErr = true;
  bool Volume = true;    // the image's device carries the file system
  std::u16string ImagePath = host::LoadedImage::kDefaultPath;
};

class Started {
 public:
  explicit Started(const Options &O = Options{})
      : Fw_(host::Firmware::Options{O.StdErr}), Dir_("diaglib-") {
    std::filesystem::create_directories(Dir_.Path() / "EFI" / "Tools");
    if (O.Volume) Volume_ = std::make_unique<host::FileVolume>(Fw_, Dir_.Path());
    Image_ = std::make_unique<host::LoadedImage>(Fw_, Volume_ ? Volume_->DeviceHandle() : nullptr, O.ImagePath);
    if (O.Manager) Manager_ = std::make_unique<host::Manager>(Fw_);
  }
  ~Started() { EXPECT_TRUE(Fw_.Violations().Empty()) << Fw_.Violations().Joined(); }

  // Records the tables and runs the debug log and framework start-up.
  void Start() {
    ASSERT_EQ(EfiInitializeDriverLib(ImageHandle(), Fw_.SystemTable()), EFI_SUCCESS);
    gUnicodeCollation = nullptr;
    ASSERT_EQ(InitializeDebugLog(ImageHandle(), Fw_.SystemTable()), EFI_SUCCESS);
    ASSERT_EQ(InitializeCommonLib(ImageHandle(), Fw_.SystemTable(), &ManagerPointer), EFI_SUCCESS);
  }
  // Makes the manager stand-in the registered interface.
  void Register() { ManagerPointer = Manager_->Protocol(); }

  host::Firmware &Fw() { return Fw_; }
  host::Manager &Mgr() { return *Manager_; }
  host::FileVolume *Volume() { return Volume_.get(); }
  EFI_HANDLE ImageHandle() const { return Image_->Handle(); }
  host::LoadedImage &Image() { return *Image_; }
  const host::TempDir &Dir() const { return Dir_; }
  std::vector<std::u16string> ConOut() { return Events(Fw_.ConOut()); }
  std::vector<std::u16string> StdErr() { return Events(Fw_.StdErr()); }
  bool Exists(const std::u16string &VolumePath) const {
    return Volume_ && std::filesystem::exists(Volume_->HostPath(VolumePath));
  }
  // The bytes of a file on the volume ("" when missing).
  std::string File(const std::u16string &VolumePath = kDefaultLog) const {
    if (!Exists(VolumePath)) return std::string();
    return Dir_.Read(std::filesystem::relative(Volume_->HostPath(VolumePath), Dir_.Path()));
  }
  void WriteFile(const std::u16string &VolumePath, const std::string &Bytes) const {
    Dir_.Write(std::filesystem::relative(Volume_->HostPath(VolumePath), Dir_.Path()), Bytes);
  }
  // Every regular file on the volume, as volume paths.
  std::vector<std::u16string> Files() const {
    std::vector<std::u16string> Out;
    for (const auto &Entry : std::filesystem::recursive_directory_iterator(Dir_.Path())) {
      if (!Entry.is_regular_file()) continue;
      std::u16string Path;
      for (const auto &Part : std::filesystem::relative(Entry.path(), Dir_.Path())) {
        const std::string Text = Part.string();
        Path += u"\\" + std::u16string(Text.begin(), Text.end());
      }
      Out.push_back(Path);
    }
    return Out;
  }

  EFI_UEFI_QVR_MANAGER_PROTOCOL *ManagerPointer = nullptr;

 private:
  host::Firmware Fw_;
  host::TempDir Dir_;
  std::unique_ptr<host::FileVolume> Volume_;
  std::unique_ptr<host::LoadedImage> Image_;
  std::unique_ptr<host::Manager> Manager_;
};

}  // namespace diagtest
