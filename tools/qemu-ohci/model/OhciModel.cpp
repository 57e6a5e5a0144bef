// The host platform's OHCI controllers, PHYs and 1394 buses behind the C interface of
// pallistor-ohci-model.h, for the QEMU devices of pallistor-ohci.c. The model's clock
// follows the host's virtual clock (in whole microseconds); every register access and
// every timer call first brings the model up to the host's time, then arms the host's
// timer for the next scheduled effect.
#include "tools/qemu-ohci/pallistor-ohci-model.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/host/Clock.h"
#include "platform/host/machine/DescribedMachine.h"
#include "uefi/Ohci.h"

#define PALLISTOR_EXPORT extern "C" __attribute__((visibility("default")))

struct PallistorOhci;

namespace {

// A controller's DMA through its device's bus-master calls. A transfer the host refuses
// (Bus Master off, no memory there), and any transfer after software reset the
// controller and before it gave the controller a buffer or a program again, is a
// violation in the device log.
class QemuDma : public host::DmaPort {
 public:
  bool Write(uint64_t Address, const void *Data, size_t Length, const std::string &Who) override;
  bool Read(uint64_t Address, void *Out, size_t Length, const std::string &Who) override;
  void Violation(const std::string &What) override;
  // A soft reset was asked for: transfers from now on are violations until software gives
  // the controller memory again, and the next start's first transfers are logged anew.
  void SoftReset() {
    AfterReset = true;
    Logged_ = 0;
  }

  PallistorDmaHost Host{};
  bool Bound = false;
  bool AfterReset = false;  // soft reset requested, no buffer or program given since
  unsigned Index = 0;

 private:
  // The first transfers of each start show that the controller reached memory; a run that
  // goes on for long (packets, Self-ID phases) does not add a line for every transfer.
  static constexpr unsigned kLoggedTransfers = 64;
  void LogTransfer(const std::string &What);
  unsigned Logged_ = 0;  // transfers logged since the last soft reset
};

struct World {
  PallistorModelHost Host{};
  std::string Path;
  host::Clock Clock;
  std::vector<std::unique_ptr<QemuDma>> Ports;
  std::unique_ptr<host::FireWireSide> Side;
  std::vector<std::unique_ptr<PallistorOhci>> Bound;
  uint32_t Prompts = 0;

  void Log(const std::string &Line) {
    if (Host.log != nullptr) Host.log(Host.opaque, Line.c_str());
  }
  // Brings the model's clock up to the host's and runs what fell due.
  void CatchUp() {
    const uint64_t Now = Host.now_ns(Host.opaque) / 1000;
    if (Now > Clock.Now()) Clock.Advance(Now - Clock.Now());
  }
  void Arm() {
    const uint64_t Next = Clock.NextEventAt();
    Host.arm_timer(Host.opaque, Next == UINT64_MAX ? UINT64_MAX : Next * 1000);
  }
};

World *TheWorld = nullptr;

std::string Hex(uint64_t Value) {
  char Buf[24];
  std::snprintf(Buf, sizeof Buf, "0x%" PRIx64, Value);
  return Buf;
}

bool QemuDma::Write(uint64_t Address, const void *Data, size_t Length, const std::string &Who) {
  const std::string What = "adapter " + std::to_string(Index) + " DMA write of " + std::to_string(Length) +
                           " bytes at " + Hex(Address) + " by " + Who;
  if (AfterReset) TheWorld->Log("violation: " + What + " after the controller's soft reset");
  if (!Bound || Host.write(Host.opaque, Address, Data, Length) != 0) {
    TheWorld->Log("violation: " + What + " refused by the host (bus mastering off or no memory there)");
    return false;
  }
  LogTransfer(What);
  return true;
}

bool QemuDma::Read(uint64_t Address, void *Out, size_t Length, const std::string &Who) {
  const std::string What = "adapter " + std::to_string(Index) + " DMA read of " + std::to_string(Length) +
                           " bytes at " + Hex(Address) + " by " + Who;
  if (AfterReset) TheWorld->Log("violation: " + What + " after the controller's soft reset");
  if (!Bound || Host.read(Host.opaque, Address, Out, Length) != 0) {
    std::memset(Out, 0xFF, Length);
    TheWorld->Log("violation: " + What + " refused by the host (bus mastering off or no memory there)");
    return false;
  }
  LogTransfer(What);
  return true;
}

void QemuDma::LogTransfer(const std::string &What) {
  if (Logged_ > kLoggedTransfers) return;
  TheWorld->Log(Logged_ < kLoggedTransfers
                    ? "dma: " + What
                    : "dma: adapter " + std::to_string(Index) + ": later transfers are not logged until a soft reset");
  ++Logged_;
}

void QemuDma::Violation(const std::string &What) {
  TheWorld->Log("violation: adapter " + std::to_string(Index) + ": " + What);
}

}  // namespace

struct PallistorOhci {
  host::OhciController *Controller = nullptr;
  QemuDma *Port = nullptr;
};

PALLISTOR_EXPORT unsigned pallistor_model_abi(void) { return PALLISTOR_MODEL_ABI; }

PALLISTOR_EXPORT int pallistor_model_open(const PallistorModelHost *Host, const char *Path, char *Error,
                                          size_t ErrorSize) {
  auto Fail = [&](const std::string &Why) {
    std::snprintf(Error, ErrorSize, "%s", Why.c_str());
    return -1;
  };
  if (TheWorld != nullptr) {
    return TheWorld->Path == Path ? 0 : Fail(std::string("one machine per process: ") + TheWorld->Path);
  }
  std::ifstream In(Path, std::ios::binary);
  if (!In) return Fail(std::string("cannot read ") + Path);
  std::stringstream Text;
  Text << In.rdbuf();
  auto W = std::make_unique<World>();
  W->Host = *Host;
  W->Path = Path;
  World *Raw = W.get();
  std::string Why;
  W->Side = host::FireWireSide::FromJson(
      Text.str(), W->Clock,
      [Raw](unsigned Index) -> host::DmaPort & {
        Raw->Ports.push_back(std::make_unique<QemuDma>());
        Raw->Ports.back()->Index = Index;
        return *Raw->Ports.back();
      },
      &Why);
  if (!W->Side) return Fail(std::string(Path) + ": " + Why);
  TheWorld = W.release();  // lives as long as the process
  // The description's devices were plugged in at virtual time 0; the host's clock starts there too.
  TheWorld->CatchUp();
  TheWorld->Arm();
  return 0;
}

PALLISTOR_EXPORT unsigned pallistor_model_controllers(void) {
  return TheWorld != nullptr ? (unsigned)TheWorld->Side->Controllers().size() : 0;
}

PALLISTOR_EXPORT void pallistor_model_run(void) {
  if (TheWorld == nullptr) return;
  TheWorld->CatchUp();
  TheWorld->Arm();
}

PALLISTOR_EXPORT int pallistor_model_prompt(uint32_t MessageNumber, uint32_t *Status32) {
  if (TheWorld == nullptr) return 0;
  TheWorld->CatchUp();
  const uint32_t Index = ++TheWorld->Prompts;
  auto Answer = TheWorld->Side->OnPrompt(Index, MessageNumber);
  TheWorld->Log("prompt " + std::to_string(Index) + ": message " + std::to_string(MessageNumber));
  TheWorld->Arm();
  if (!Answer) return 0;
  *Status32 = (uint32_t)(*Answer & 0x7FFFFFFF) | (EFI_ERROR(*Answer) ? 0x80000000u : 0);
  return 1;
}

PALLISTOR_EXPORT void pallistor_model_operate(unsigned Kind, unsigned Adapter, int Port, unsigned Ports) {
  if (TheWorld == nullptr) return;
  TheWorld->CatchUp();
  host::OperatorAction Action;
  Action.What = Kind == 0 ? host::OperatorAction::Kind::Attach
                : Kind == 1 ? host::OperatorAction::Kind::Remove
                            : host::OperatorAction::Kind::RemoveAll;
  Action.Adapter = Adapter;
  Action.Port = Port;
  Action.Ports = Ports == 0 ? 1 : Ports;
  TheWorld->Side->Apply(Action);
  TheWorld->Log("operator: " + std::string(Kind == 0 ? "attach" : Kind == 1 ? "unplug" : "remove every device") +
                (Kind < 2 ? " at adapter " + std::to_string(Adapter) + " port " + std::to_string(Port) : ""));
  TheWorld->Arm();
}

PALLISTOR_EXPORT PallistorOhci *pallistor_ohci_bind(unsigned Index, const PallistorDmaHost *Dma,
                                                    PallistorOhciIdentity *Identity) {
  if (TheWorld == nullptr || Index >= TheWorld->Side->Controllers().size() || TheWorld->Ports[Index]->Bound)
    return nullptr;
  QemuDma &Port = *TheWorld->Ports[Index];
  Port.Host = *Dma;
  Port.Bound = true;
  const host::PciFunctionSpec &Fn = TheWorld->Side->Functions()[Index];
  Identity->vendor_id = Fn.VendorId;
  Identity->device_id = Fn.DeviceId;
  Identity->revision_id = Fn.RevisionId;
  Identity->class_code = Fn.ClassCode;
  Identity->bar0_size = Fn.Bars.empty() ? OHCI_REGISTER_BLOCK_SIZE : (uint32_t)Fn.Bars[0].Size;
  auto Hc = std::make_unique<PallistorOhci>();
  Hc->Controller = TheWorld->Side->Controllers()[Index];
  Hc->Port = &Port;
  // Nothing reads what the controller has written and sent; over a guest's run it would
  // only grow.
  Hc->Controller->KeepHistory(false);
  // The controller's interrupt drives the device's pin.
  Hc->Controller->SetInterruptLine([&Port](bool Level) {
    if (Port.Host.set_irq != nullptr) Port.Host.set_irq(Port.Host.opaque, Level ? 1 : 0);
  });
  TheWorld->Bound.push_back(std::move(Hc));
  return TheWorld->Bound.back().get();
}

PALLISTOR_EXPORT uint32_t pallistor_ohci_read32(PallistorOhci *Hc, uint64_t Offset) {
  TheWorld->CatchUp();
  const uint32_t Value = Hc->Controller->Read32(Offset);
  TheWorld->Arm();
  return Value;
}

PALLISTOR_EXPORT void pallistor_ohci_write32(PallistorOhci *Hc, uint64_t Offset, uint32_t Value) {
  TheWorld->CatchUp();
  // A soft reset ends the controller's business with memory until software gives it a
  // Self-ID buffer or a context program again.
  if (Offset == OHCI_HCControlSet && (Value & OHCI_HCControl_softReset) != 0) Hc->Port->SoftReset();
  if (Offset == OHCI_SelfIDBuffer || Offset == OHCI_ArRequestCommandPtr || Offset == OHCI_ArResponseCommandPtr ||
      Offset == OHCI_AtRequestCommandPtr || Offset == OHCI_AtResponseCommandPtr || Offset == OHCI_ConfigROMmap)
    Hc->Port->AfterReset = false;
  Hc->Controller->Write32(Offset, Value);
  TheWorld->Arm();
}

PALLISTOR_EXPORT void pallistor_model_mark(uint32_t Number) {
  if (TheWorld == nullptr) return;
  TheWorld->CatchUp();
  std::string Line = "mark " + std::to_string(Number) + ":";
  const auto &Controllers = TheWorld->Side->Controllers();
  for (size_t i = 0; i < Controllers.size(); ++i)
    Line += " adapter " + std::to_string(i) + (Controllers[i]->Stopped() ? " stopped" : " running");
  TheWorld->Log(Line);
  TheWorld->Arm();
}
