#include "platform/host/ShellApplication.h"

#include <cstdlib>

#include "platform/host/Firmware.h"
#include "platform/host/LoadedImage.h"
#include "platform/host/ModuleLoader.h"
#include "platform/host/Text.h"

namespace host {

std::filesystem::path ShellApplication::FwInfoPath() {
  const char *Env = std::getenv("PALLISTOR_FWINFO");
  if (Env != nullptr && *Env != 0) return Env;
#if defined(PALLISTOR_FWINFO_PATH)
  return PALLISTOR_FWINFO_PATH;
#else
  return "FwInfo.so";
#endif
}

ShellApplication::ShellApplication(Firmware &Fw, EFI_HANDLE DeviceHandle, std::u16string ImagePath,
                                   std::filesystem::path Object, std::string Entry)
    : Fw_(Fw), Device_(DeviceHandle), ImagePath_(std::move(ImagePath)), Object_(std::move(Object)),
      Entry_(std::move(Entry)) {}

EFI_STATUS ShellApplication::Run(const std::vector<std::u16string> &Argv, std::string *Error, bool Shell) {
  ModuleLoader Loader;
  if (!Loader.Open(Object_, Error)) return EFI_LOAD_ERROR;
  auto Entry = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(Loader.Symbol(Entry_.c_str()));
  if (Entry == nullptr) {
    if (Error != nullptr) *Error = "the application has no " + Entry_;
    return EFI_LOAD_ERROR;
  }
  // The load options: the whole command line, words separated by a blank, as the Shell
  // passes it; the parameters protocol: the words.
  std::u16string Line;
  for (const auto &Word : Argv) Line += (Line.empty() ? u"" : u" ") + Word;
  std::vector<std::u16string> Words(Argv);
  std::vector<CHAR16 *> Pointers;
  for (auto &Word : Words) Pointers.push_back(reinterpret_cast<CHAR16 *>(Word.data()));
  Pointers.push_back(nullptr);
  EFI_SHELL_PARAMETERS_PROTOCOL Parameters{};
  Parameters.Argv = Pointers.data();
  Parameters.Argc = Words.size();

  EFI_STATUS Status;
  {
    LoadedImage Image(Fw_, Device_, ImagePath_);
    Image.Protocol()->ImageBase = reinterpret_cast<VOID *>(Entry);
    Image.Protocol()->LoadOptions = Line.data();
    Image.Protocol()->LoadOptionsSize = static_cast<UINT32>((Line.size() + 1) * sizeof(CHAR16));
    Image.Protocol()->ImageDataType = EfiLoaderData;
    Image.Protocol()->ImageCodeType = EfiLoaderCode;
    EFI_HANDLE Handle = Image.Handle();
    if (Shell) Fw_.Handles().Install(&Handle, EFI_SHELL_PARAMETERS_PROTOCOL_GUID, &Parameters);
    Status = Entry(Handle, Fw_.SystemTable());
    if (Shell) Fw_.Handles().Uninstall(Handle, EFI_SHELL_PARAMETERS_PROTOCOL_GUID, &Parameters);
    // An application's protocols go with its image; one left behind is a fault.
    for (const auto &E : Fw_.Handles().Protocols(Handle))
      if (!GuidEquals(E.first, EFI_LOADED_IMAGE_PROTOCOL_GUID))
        Fw_.Violation("the application left protocol " + GuidText(E.first) + " installed on its image handle");
  }
  return Status;
}

}  // namespace host
