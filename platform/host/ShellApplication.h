// A UEFI Shell application run as the Shell runs one: a fresh copy of its shared object
// opened, an image handle whose loaded image carries the command line as LoadOptions and
// which holds EFI_SHELL_PARAMETERS_PROTOCOL with the command line's words, the entry
// point called with the image handle, and the image gone again once it has returned.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "uefi/Uefi.h"

namespace host {

class Firmware;

class ShellApplication {
 public:
  // $PALLISTOR_FWINFO when set, else the field tool the build made (PALLISTOR_FWINFO_PATH).
  static std::filesystem::path FwInfoPath();

  // Object: the application's shared object; Entry: its entry point's symbol; ImagePath:
  // the file path its loaded image names, on the device DeviceHandle (may be NULL).
  ShellApplication(Firmware &Fw, EFI_HANDLE DeviceHandle, std::u16string ImagePath, std::filesystem::path Object,
                   std::string Entry);

  // Runs the application with Argv (Argv[0] the program's name, as the Shell gives it):
  // the entry point's status, or EFI_LOAD_ERROR (reason in *Error) when the object cannot
  // be opened or lacks the entry point. With Shell false the image gets its load options
  // only, as when the firmware's boot manager starts it.
  EFI_STATUS Run(const std::vector<std::u16string> &Argv, std::string *Error = nullptr, bool Shell = true);

 private:
  Firmware &Fw_;
  EFI_HANDLE Device_;
  std::u16string ImagePath_;
  std::filesystem::path Object_;
  std::string Entry_;
};

}  // namespace host
