#include "platform/host/Machine.h"

#include "platform/host/Firmware.h"
#include "platform/host/pci/PciFabric.h"

namespace host {

namespace {

// PCI functions and no 1394 controller: a host bridge, a display controller and an ISA bridge.
class EmptyMachine : public Machine {
 public:
  explicit EmptyMachine(Firmware &Fw) {
    PciRootBridge &Root = Fabric_.AddRootBridge();
    PciFunctionSpec Host;
    Host.DeviceId = 0x29C0;
    Host.ClassCode = 0x060000;
    Root.RootBus().AddFunction(0, 0, Host);
    PciFunctionSpec Display;
    Display.DeviceId = 0x29C2;
    Display.ClassCode = 0x030000;
    PciBarSpec Frame;
    Frame.Kind = PciBarKind::Memory32;
    Frame.Size = 0x1000000;
    Display.Bars = {Frame};
    Root.RootBus().AddFunction(2, 0, Display);
    PciFunctionSpec Isa;
    Isa.DeviceId = 0x2916;
    Isa.ClassCode = 0x060100;
    Root.RootBus().AddFunction(0x1F, 0, Isa);
    Status_ = Fabric_.Install(Fw);
  }
  ~EmptyMachine() override { Fabric_.Remove(); }
  EFI_STATUS Status() const { return Status_; }

 private:
  PciFabric Fabric_;
  EFI_STATUS Status_ = EFI_SUCCESS;
};

}  // namespace

std::vector<std::string> BuiltInMachineNames() { return {"empty", "one-adapter", "two-adapters"}; }

std::unique_ptr<Machine> BuildMachine(const std::string &NameOrFile, Firmware &Fw, std::string *Error) {
  auto Fail = [&](std::string Why) -> std::unique_ptr<Machine> {
    if (Error != nullptr) *Error = std::move(Why);
    return nullptr;
  };
  if (NameOrFile == "empty") {
    auto M = std::make_unique<EmptyMachine>(Fw);
    if (EFI_ERROR(M->Status())) return Fail("the machine 'empty' could not be installed");
    return M;
  }
  if (NameOrFile == "one-adapter" || NameOrFile == "two-adapters")
    return Fail("the built-in machine '" + NameOrFile + "' is not available yet (no OHCI controller model)");
  if (NameOrFile.find('/') != std::string::npos || NameOrFile.find('.') != std::string::npos)
    return Fail("machine description files are not read yet: " + NameOrFile);
  std::string Names;
  for (const auto &N : BuiltInMachineNames()) Names += (Names.empty() ? "" : ", ") + N;
  return Fail("unknown machine '" + NameOrFile + "' (built-in machines: " + Names + ")");
}

}  // namespace host
