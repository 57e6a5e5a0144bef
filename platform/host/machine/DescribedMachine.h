// A machine built from a description (the host::Machine of the harness): the PCI fabric with its root bridges,
// functions and bridges, the OHCI controllers with their PHYs and the devices on their
// buses, injected faults, and what the operator does at each prompt. The format is
// documented in docs/machines.md; the built-in machines are data/machines/*.json.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/host/Firmware.h"
#include "platform/host/Machine.h"
#include "platform/host/ohci/FireWire.h"
#include "platform/host/pci/PciFabric.h"
#include "uefi/Uefi.h"

namespace host {

// What the operator does when a prompt is shown.
struct OperatorAction {
  enum class Kind { Attach, Remove, RemoveAll };
  Kind What = Kind::Attach;
  unsigned Adapter = 0;   // index of the controller in description order
  int Port = -1;          // Attach: the adapter's port (-1: the lowest free one); Remove: the port to unplug
  unsigned Ports = 1;     // Attach: the device's own port count
  bool Powered = true;    // Attach: whether the device's PHY has power
};

struct PromptEvent {
  std::optional<EFI_STATUS> Answer;         // the prompt's result, when the description fixes it
  std::optional<std::vector<OperatorAction>> Actions;  // replaces the rule for the message number
};

// The 1394 side of a description on its own: every OHCI controller in description order
// with the PCI identity of its function, the PHYs and devices of the cable world, and
// the operator. A DescribedMachine holds one; the QEMU device of tools/qemu-ohci builds
// one without a PCI fabric and routes each controller's registers and DMA itself.
class FireWireSide {
 public:
  // Gives the DMA port of the controller with the index (in description order).
  using DmaFor = std::function<DmaPort &(unsigned Index)>;
  // Builds the controllers unplugged (no PCI fabric, no firmware faults; those keys are
  // still checked). On failure returns NULL and sets *Error.
  static std::unique_ptr<FireWireSide> FromJson(const std::string &Text, Clock &Clock, DmaFor Dma, std::string *Error);

  FireWireSide(Clock &Clock, DmaPort &Dma) : FireWire_(Clock, Dma) {}
  FireWireSide(const FireWireSide &) = delete;
  FireWireSide &operator=(const FireWireSide &) = delete;

  // Carries out the operator's actions for the Index-th prompt (from 1), showing
  // MessageNumber; returns the answer the description fixes, if any.
  std::optional<EFI_STATUS> OnPrompt(uint32_t Index, UINT32 MessageNumber);
  void Apply(const OperatorAction &Action);

  FireWire &Bus() { return FireWire_; }
  const std::vector<OhciController *> &Controllers() const { return Controllers_; }
  // The PCI identity of each controller's function, in the same order.
  const std::vector<PciFunctionSpec> &Functions() const { return Functions_; }

 private:
  friend class MachineBuilder;
  FireWire FireWire_;
  std::vector<OhciController *> Controllers_;
  std::vector<PciFunctionSpec> Functions_;
  std::map<UINT32, std::vector<OperatorAction>> OnMessage_;
  std::map<unsigned, PromptEvent> OnPrompt_;
};

class DescribedMachine : public Machine {
 public:
  // Builds a machine from a JSON description into a firmware, which must outlive it:
  // the PCI handles are published, the BAR windows routed behind the hardware seam and
  // the firmware faults of the description applied. On failure returns NULL and sets *Error.
  static std::unique_ptr<DescribedMachine> FromJson(const std::string &Text, Firmware &Fw, std::string *Error);
  // A built-in machine by name ("empty", "one-adapter", "two-adapters"), or a description
  // file when NameOrPath names one.
  static std::unique_ptr<DescribedMachine> Load(const std::string &NameOrPath, Firmware &Fw, std::string *Error);

  DescribedMachine(const DescribedMachine &) = delete;
  DescribedMachine &operator=(const DescribedMachine &) = delete;
  ~DescribedMachine() override;

  // A prompt is being shown: the index counts prompts from 1 in this machine's life.
  // Carries out the operator's actions for it and returns the answer it fixes, if any.
  std::optional<EFI_STATUS> OnPrompt(uint32_t Index, UINT32 MessageNumber) override {
    return Side_.OnPrompt(Index, MessageNumber);
  }
  void Apply(const OperatorAction &Action) { Side_.Apply(Action); }

  const std::string &Name() const { return Name_; }
  PciFabric &Pci() { return *Pci_; }
  FireWire &Bus() { return Side_.Bus(); }
  // The controllers in description order.
  std::vector<OhciController *> Controllers() const { return Side_.Controllers(); }

 private:
  explicit DescribedMachine(Firmware &Fw);
  friend class MachineBuilder;

  Firmware &Fw_;
  std::string Name_;
  std::unique_ptr<PciFabric> Pci_;
  FireWireSide Side_;
  uint64_t Decoder_ = 0;
  bool Published_ = false;
};

// The file of the built-in machine by name, else NameOrPath itself.
std::filesystem::path DescriptionPath(const std::string &NameOrPath);
// The text of the built-in machine by name, or of a description file when NameOrPath names
// one; NULL with one line in *Error when it is neither, a directory, or cannot be read.
std::optional<std::string> ReadDescription(const std::string &NameOrPath, std::string *Error);

// The status named by a text such as "EFI_DEVICE_ERROR", "Device Error" or "0x80000007".
std::optional<EFI_STATUS> StatusFromName(const std::string &Name);

}  // namespace host
