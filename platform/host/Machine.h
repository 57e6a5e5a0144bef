// An emulated machine built into a firmware: PCI fabric, controllers, PHYs, the 1394
// bus and what happens at prompts. Machines come by built-in name or from a description
// file; the harness and the runners hold one for the life of a firmware.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "uefi/Uefi.h"

namespace host {

class Firmware;

class Machine {
 public:
  virtual ~Machine() = default;
  // Called at each prompt before the manager answers (PromptIndex 1 for the first one):
  // the operator connects or removes devices here. A value returned is the prompt's answer.
  virtual std::optional<EFI_STATUS> OnPrompt(uint32_t PromptIndex, UINT32 MessageNumber) {
    (void)PromptIndex;
    (void)MessageNumber;
    return std::nullopt;
  }
};

// Builds the machine NameOrFile (a built-in name, or the path of a description file) into
// Fw. nullptr, with the reason in *Error, for an unknown name or a bad description.
std::unique_ptr<Machine> BuildMachine(const std::string &NameOrFile, Firmware &Fw, std::string *Error);
// The built-in machine names, in the order a usage text lists them.
std::vector<std::string> BuiltInMachineNames();

}  // namespace host
