// fwinfo-sim: the field tool FwInfo.efi in the emulated firmware, started as the UEFI
// Shell starts an application, on a described machine. Prints what the tool showed on
// the console; the exit status is the tool's Shell status (0 for Success, else the low
// byte of its status: 2 Invalid Parameter, 14 Not Found, ...).
//
//   fwinfo-sim [--machine NAME|FILE] [--var NAME=VALUE]... [--load-options] [--] WORD...
//
// A word ";" separates command lines, run one after the other on the same machine; each
// one's output is then followed by the line "Exit: N" with its Shell status.
//
// --load-options starts it without the Shell's parameters protocol, as a boot manager
// would, with the words as load options only. The tool must leave the pool as it found
// it and the firmware must see no fault: otherwise the runner says so on stderr and
// exits with 70.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "platform/host/Harness.h"
#include "platform/host/ShellApplication.h"
#include "platform/host/Text.h"
#include "platform/host/machine/DescribedMachine.h"

namespace {

constexpr int kExitUsage = 64;
constexpr int kExitFault = 70;

const char kUsage[] =
    "usage: fwinfo-sim [--machine NAME|FILE] [--var NAME=VALUE]... [--load-options] [--] WORD...\n"
    "Runs FwInfo.efi with the words (fwinfo list, fwinfo phy 0, fwinfo reset 0 -long, ...; the\n"
    "program name is put first) on the machine (default one-adapter). A word \";\" separates\n"
    "command lines run one after the other, each followed by \"Exit: N\".\n";

int Run(int Argc, char **Argv) {
  std::string Machine = "one-adapter";
  std::vector<std::pair<std::string, std::string>> Variables;
  bool Shell = true;
  std::vector<std::u16string> Words = {u"fwinfo"};
  bool Rest = false;
  for (int I = 1; I < Argc; ++I) {
    const std::string A = Argv[I];
    if (Rest || A.rfind("--", 0) != 0) {  // the tool's own words, its options included
      Words.push_back(host::Utf16(A));
    } else if (A == "--") {
      Rest = true;
    } else if (A == "--machine" && I + 1 < Argc) {
      Machine = Argv[++I];
    } else if (A == "--var" && I + 1 < Argc && std::string(Argv[I + 1]).find('=') != std::string::npos) {
      const std::string V = Argv[++I];
      Variables.emplace_back(V.substr(0, V.find('=')), V.substr(V.find('=') + 1));
    } else if (A == "--load-options") {
      Shell = false;
    } else if (A == "--help") {
      std::cout << kUsage;
      return 0;
    } else {
      std::cerr << "fwinfo-sim: unknown option " << A << "\n" << kUsage;
      return kExitUsage;
    }
  }
  host::HarnessOptions O;
  O.ImagePath = u"\\EFI\\Tools\\FwInfo.efi";
  for (const auto &[Name, Value] : Variables) O.Variables.push_back({host::Utf16(Name), host::Utf16(Value), {}});
  host::Harness H(O);
  std::string Error;
  auto M = host::BuildMachine(Machine, H.Fw(), &Error);
  if (!M) {
    std::cerr << "fwinfo-sim: " << Error << "\n";
    return kExitUsage;
  }
  H.SetMachine(std::move(M));
  std::vector<std::vector<std::u16string>> Lines(1, {u"fwinfo"});
  for (size_t I = 1; I < Words.size(); ++I) {
    if (Words[I] == u";") {
      Lines.push_back({u"fwinfo"});
    } else {
      Lines.back().push_back(Words[I]);
    }
  }
  int Exit = 0;
  for (const auto &Line : Lines) {
    const auto Before = H.PoolSnapshot();
    const size_t Shown = H.ConOutText().size();
    host::ShellApplication App(H.Fw(), H.DeviceHandle(), O.ImagePath, host::ShellApplication::FwInfoPath(),
                               "FwInfoMain");
    const EFI_STATUS Status = App.Run(Line, &Error, Shell);
    std::string Plain;
    for (char C : H.ConOutText().substr(Shown))
      if (C != '\r') Plain += C;
    std::cout << Plain;
    if (Status == EFI_LOAD_ERROR && !Error.empty()) {
      std::cerr << "fwinfo-sim: " << Error << "\n";
      return kExitFault;
    }
    const auto Changes = H.PoolChangesSince(Before);
    for (const auto &C : Changes) std::cerr << "fwinfo-sim: the pool differs after the run: " << C << "\n";
    if (!H.Fw().Violations().Empty()) std::cerr << "fwinfo-sim: " << H.Fw().Violations().Joined() << "\n";
    if (!Changes.empty() || !H.Fw().Violations().Empty()) return kExitFault;
    Exit = EFI_ERROR(Status) ? static_cast<int>(EfiStatusCode32(Status) & 0xFF) : 0;
    if (Lines.size() > 1) std::cout << "Exit: " << Exit << "\n";
    std::cout.flush();
  }
  return Exit;
}

}  // namespace

int main(int Argc, char **Argv) {
  try {
    return Run(Argc, Argv);
  } catch (const std::exception &E) {
    std::cout.flush();
    std::cerr << "fwinfo-sim: " << E.what() << "\n";
    return kExitUsage;
  }
}
