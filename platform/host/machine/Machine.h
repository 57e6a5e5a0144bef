// A machine built from a description (the host::Machine of the harness): the PCI fabric with its root bridges,
// functions and bridges, the OHCI controllers with their PHYs and the devices on their
// buses, injected faults, and what the operator does at each prompt. The format is
// documented in docs/machines.md; the built-in machines are data/machines/*.json.
#pragma once

#include <cstdint>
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
};

struct PromptEvent {
  std::optional<EFI_STATUS> Answer;         // the prompt's result, when the description fixes it
  std::optional<std::vector<OperatorAction>> Actions;  // replaces the rule for the message number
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
  std::optional<EFI_STATUS> OnPrompt(uint32_t Index, UINT32 MessageNumber) override;
  void Apply(const OperatorAction &Action);

  const std::string &Name() const { return Name_; }
  PciFabric &Pci() { return *Pci_; }
  FireWire &Bus() { return *FireWire_; }
  // The controllers in description order.
  std::vector<OhciController *> Controllers() const;

 private:
  explicit DescribedMachine(Firmware &Fw);
  friend class MachineBuilder;

  Firmware &Fw_;
  std::string Name_;
  std::unique_ptr<PciFabric> Pci_;
  std::unique_ptr<FireWire> FireWire_;
  std::vector<OhciController *> Controllers_;
  std::map<UINT32, std::vector<OperatorAction>> OnMessage_;
  std::map<unsigned, PromptEvent> OnPrompt_;
  uint64_t Decoder_ = 0;
  bool Published_ = false;
};

// The status named by a text such as "EFI_DEVICE_ERROR", "Device Error" or "0x80000007".
std::optional<EFI_STATUS> StatusFromName(const std::string &Name);

}  // namespace host
