// Message files as they lie on the module's volume: each input is the file beside the
// image, and a few messages are looked up in it, in the default language and in another.
#include <filesystem>
#include <fstream>

#include "diaglib/DiagMessage.h"
#include "platform/host/FileVolume.h"
#include "platform/host/TempDir.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

// The module's volume with its image directory; the module's file access and debug log
// are pointed at it.
struct Volume {
  Volume() {
    host::Firmware::Scope Scope(fuzz::Host::Get().Fw);
    std::filesystem::create_directories(Dir.Path() / "EFI" / "Tools");
    InitializeDebugLog(Image.Handle(), fuzz::Host::Get().Fw.SystemTable());
  }
  // In memory where the machine has it: every input rewrites a file.
  host::TempDir Dir{"fuzz-volume-", std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : ""};
  host::FileVolume Files{fuzz::Host::Get().Fw, Dir.Path()};
  host::LoadedImage Image{fuzz::Host::Get().Fw, Files.DeviceHandle()};
};

}  // namespace

FUZZ_ENTRY {
  static Volume Files;
  Volume *V = &Files;
  const std::filesystem::path File = V->Dir.Path() / "EFI" / "Tools" / "fuzz.msg.xml";
  {
    // A fresh file each time: rewriting one in place makes some file systems flush it.
    std::error_code Ec;
    std::filesystem::remove(File, Ec);
    std::ofstream Out(File, std::ios::binary);
    Out.write(reinterpret_cast<const char *>(Data), static_cast<std::streamsize>(Size));
  }
  UINT32 Hashed = 0;
  for (size_t i = 0; i < Size; ++i) Hashed = Hashed * 31 + Data[i];
  const UINT32 Numbers[] = {19, Hashed % 64};
  fuzz::Host::Get().Check([&] {
    for (const CHAR8 *Language : {(const CHAR8 *)"eng", (const CHAR8 *)"fra"})
      for (UINT32 Number : Numbers) {
        CHAR16 *Text = NULL;
        const EFI_STATUS Status = DiagGetMessage(Language, Number, u"fuzz.msg.xml", &Text);
        if ((Status == EFI_SUCCESS) != (Text != NULL)) fuzz::Finding("a message text without success, or none with it");
        if (Text != NULL) gBS->FreePool(Text);
      }
  });
  // The debug log would otherwise grow with every input.
  std::error_code Ec;
  std::filesystem::remove(V->Dir.Path() / "EFI" / "Tools" / "Debug.log", Ec);
  return 0;
}
