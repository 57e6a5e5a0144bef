// pallistor-qemu-devices: the QEMU devices (one command-line word per line) that place a
// machine description's controllers on QEMU's q35 machine as the description places
// them: the first root bridge is q35's own (pcie.0), PCI-to-PCI bridges are pci-bridge
// devices at their device and function numbers, OHCI controllers are pallistor-ohci
// devices bound to the description's controllers in order, and a pallistor-operator
// device carries out the operator's cable changes. A description is first built as
// pallistor-sim builds it, so that a bad one is refused with the same line and the same
// exit status (64); what q35 cannot express is refused likewise, with its path in the
// description. Plain functions are left out (q35 has its own host bridge at 00.0 and LPC
// bridge at 1F.0).
//
//   pallistor-qemu-devices --model LIB.so --log FILE NAME|FILE
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/host/Firmware.h"
#include "platform/host/machine/DescribedMachine.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr int kExitUsage = 64;  // as pallistor-sim: a bad invocation or description

unsigned NumberOf(const Json &Object, const char *Key, unsigned Default) {
  if (!Object.contains(Key)) return Default;
  const Json &V = Object.at(Key);
  if (V.is_number_unsigned()) return V.get<unsigned>();
  return (unsigned)std::stoul(V.get<std::string>(), nullptr, 0);
}

// A property value on QEMU's command line: a comma is written twice.
std::string Escaped(const std::string &Text) {
  std::string Out;
  for (char C : Text) {
    Out += C;
    if (C == ',') Out += ',';
  }
  return Out;
}

std::string Hex(unsigned V) {
  char Buf[16];
  std::snprintf(Buf, sizeof Buf, "0x%x", V);
  return Buf;
}

class Placer {
 public:
  Placer(std::string Model, std::string Machine, std::string Log)
      : Model_(std::move(Model)), Machine_(std::move(Machine)), Log_(std::move(Log)) {}

  void Place(const Json &Root) {
    const Json Bridges = Root.value("rootBridges", Json::array());
    for (size_t i = 0; i < Bridges.size(); ++i) {
      const Json &RB = Bridges[i];
      const std::string Path = "rootBridges[" + std::to_string(i) + "]";
      if (i > 0) {
        if (Controllers(RB.value("functions", Json::array())) == 0) continue;
        throw std::runtime_error(Path + ": a controller under a second root bridge: q35 has one root bridge here");
      }
      if (NumberOf(RB, "segment", 0) != 0 || NumberOf(RB, "rootBus", 0) != 0)
        throw std::runtime_error(Path + ": q35's root bridge is segment 0, bus 0");
      Functions(RB.value("functions", Json::array()), "pcie.0", true, Path + ".functions");
    }
    Words_.push_back("-device");
    Words_.push_back("pallistor-operator" + Common());
  }

  const std::vector<std::string> &Words() const { return Words_; }

 private:
  static unsigned Controllers(const Json &List) {
    unsigned Count = 0;
    for (const Json &F : List) {
      if (F.contains("ohci")) ++Count;
      if (F.contains("bridge")) Count += Controllers(F.at("bridge").value("functions", Json::array()));
    }
    return Count;
  }

  std::string Common() const {
    return ",model=" + Escaped(Model_) + ",machine=" + Escaped(Machine_) + ",log=" + Escaped(Log_);
  }

  void Functions(const Json &List, const std::string &Bus, bool RootBus, const std::string &Path) {
    // Devices with functions besides 0 are multi-function devices.
    std::set<unsigned> MultiFunction;
    for (const Json &F : List)
      if ((F.contains("ohci") || F.contains("bridge")) && NumberOf(F, "function", 0) != 0)
        MultiFunction.insert(NumberOf(F, "device", 0));
    for (size_t i = 0; i < List.size(); ++i) {
      const Json &F = List[i];
      const std::string Here = Path + "[" + std::to_string(i) + "]";
      const unsigned Device = NumberOf(F, "device", 0), Function = NumberOf(F, "function", 0);
      const bool Placed = F.contains("ohci") || F.contains("bridge");
      if (!Placed) continue;
      if (RootBus && (Device == 0 || Device == 31))
        throw std::runtime_error(Here + ": q35's own functions sit at 00.0 and 1F.x; nothing else can go there");
      std::string Where = ",bus=" + Bus + ",addr=" + Hex(Device) + "." + std::to_string(Function);
      if (Function == 0 && MultiFunction.count(Device) != 0) Where += ",multifunction=on";
      if (F.contains("bridge")) {
        const std::string Id = "bridge" + std::to_string(++BridgeCount_);
        Words_.push_back("-device");
        Words_.push_back("pci-bridge,id=" + Id + Where + ",chassis_nr=" + std::to_string(BridgeCount_));
        Functions(F.at("bridge").value("functions", Json::array()), Id, false, Here + ".bridge.functions");
      } else {
        Words_.push_back("-device");
        Words_.push_back("pallistor-ohci" + Where + ",adapter=" + std::to_string(Adapters_++) + Common());
      }
    }
  }

  std::string Model_, Machine_, Log_;
  std::vector<std::string> Words_;
  unsigned BridgeCount_ = 0;
  unsigned Adapters_ = 0;
};

}  // namespace

int main(int Argc, char **Argv) {
  std::string Model, Log, Name;
  for (int i = 1; i < Argc; ++i) {
    const std::string A = Argv[i];
    if (A == "--model" && i + 1 < Argc) {
      Model = fs::absolute(Argv[++i]).string();
    } else if (A == "--log" && i + 1 < Argc) {
      Log = fs::absolute(Argv[++i]).string();
    } else if (Name.empty() && !A.starts_with("--")) {
      Name = A;
    } else {
      std::cerr << "usage: pallistor-qemu-devices --model LIB.so --log FILE NAME|FILE\n";
      return 2;
    }
  }
  if (Model.empty() || Log.empty() || Name.empty()) {
    std::cerr << "usage: pallistor-qemu-devices --model LIB.so --log FILE NAME|FILE\n";
    return 2;
  }
  // Built as pallistor-sim builds it: a description it refuses is refused here alike.
  std::string Error;
  host::Firmware Fw;
  std::optional<std::string> Text;
  if (!host::DescribedMachine::Load(Name, Fw, &Error) || !(Text = host::ReadDescription(Name, &Error))) {
    std::cerr << "pallistor-qemu-devices: " << Error << "\n";
    return kExitUsage;
  }
  try {
    Placer P(Model, fs::absolute(host::DescriptionPath(Name)).string(), Log);
    P.Place(Json::parse(*Text));
    for (const std::string &W : P.Words()) std::cout << W << "\n";
  } catch (const std::exception &E) {
    std::cerr << "pallistor-qemu-devices: " << Name << ": " << E.what() << "\n";
    return kExitUsage;
  }
  return 0;
}
