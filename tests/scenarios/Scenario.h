// Scenario tests: the whole module, loaded fresh through the harness and driven as the
// manager drives it, on emulated machines given as small inline descriptions. Each test
// file holds tables of scenarios; RunScenario runs one row and checks, after every call,
// the expectations of the row and the invariants every run must keep (Invariants).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/host/Harness.h"
#include "platform/host/machine/DescribedMachine.h"

namespace scenario {

// ---- Machines ----------------------------------------------------------------------
// One root bridge whose bus range is only its root bus and the buses given (a walk of a
// 256-bus bridge costs tens of milliseconds), with I/O and memory windows.
std::string Machine(const std::string &Functions, unsigned LastBus = 0, const std::string &Top = "");
// An OHCI function at Device (function 0 unless given) with the "ohci" object's body.
std::string Ohci(unsigned Device, const std::string &Body = "", const std::string &Extra = "", unsigned Function = 0);
// A PCI-to-PCI bridge at Device leading to bus Secondary with Functions on it.
std::string Bridge(unsigned Device, unsigned Secondary, const std::string &Functions);
// A plain function (a host bridge, say) at Device.
std::string Plain(unsigned Device, const std::string &Extra = "");

// ---- Expectations ------------------------------------------------------------------
struct Count {
  std::string Text;
  size_t Times;
};

// One call of the module's interface and what must come of it.
struct Call {
  std::u16string CommandLine;
  enum class Kind { RunTest, RunTime } What = Kind::RunTest;
  UINT32 Parm = 0;
  UINT32 Result = 1;
  UINT32 ErrorCode = 0;
  EFI_STATUS Status = EFI_SUCCESS;
  std::optional<UINT32> Seconds{};                 // RunTime: the answer
  std::vector<std::string> Must{};                 // in what the manager received
  std::vector<std::string> MustNot{};
  std::vector<Count> Counts{};                     // exact numbers of occurrences
  std::vector<std::string> LogMust{};              // in the debug log file
  std::optional<std::vector<UINT32>> Prompts{};    // message numbers, in order
  std::optional<std::vector<UINT32>> Progress{};   // percentages reported, in order
  double MaxMs = 0;                              // virtual time bound (0: no time may pass)
  std::optional<unsigned> Waits{};                 // number of one-second stalls
  std::optional<size_t> Walks{};                   // number of PCI walks started
  std::vector<std::string> LogMustNot{};
};

// What a call of a table row shows beside its result, by name:
// Expect(u"-test=PortCountTest", kFailed, 0x80080501, {.Must = {"..."}, .MaxMs = 100}).
struct Shows {
  std::vector<std::string> Must{};     // in what the manager received
  std::vector<std::string> MustNot{};
  std::vector<std::string> LogMust{};  // in the debug log file
  EFI_STATUS Status = EFI_SUCCESS;
  double MaxMs = 0;                    // virtual time bound (0: no time may pass)
};
// A RunTest call of Line that ends with Result and ErrorCode, and shows what S names.
Call Expect(std::u16string Line, UINT32 Result, UINT32 ErrorCode, Shows S = {});

struct Row {
  std::string Name;
  std::string Description;                       // inline JSON, or a built-in machine name
  std::vector<Call> Calls{};
  std::vector<EFI_STATUS> Answers{};               // the manager's answers, in order
  bool Debug = true;                             // DIAG_DEBUG=all
  std::function<void(host::Harness &, host::DescribedMachine &)> Tweak{};  // after building, before loading
  std::function<void(host::Harness &)> AfterLoad{};      // after the module started
  // Between calls (after call i), something the operator or the machine does.
  std::function<void(host::Harness &, host::DescribedMachine &, size_t)> Between{};
  bool ControllersMayStayBusy = false;           // a fault keeps a controller from stopping
  bool PoolMayGrow = false;                      // a documented leak (an unstoppable controller)
  bool BarMayStayProbed = false;                 // a failed restore leaves a BAR holding its probe
  // A machine that breaks a rule of real hardware: each call must show each of these texts
  // among the firmware's violations (which are then cleared); empty: no violation at all.
  std::vector<std::string> Violations{};
};

// Runs the row: a fresh firmware with the machine, the module loaded, each call made and
// checked, the invariants checked after each, the module unloaded.
void RunScenario(const Row &R);

// ---- The invariants ------------------------------------------------------------------
// Watches one call: take it before the call, Check after it.
class Invariants {
 public:
  Invariants(host::Harness &H, host::DescribedMachine &M);
  ~Invariants();
  Invariants(const Invariants &) = delete;
  Invariants &operator=(const Invariants &) = delete;
  // Adds a failure for each invariant the call broke. Then resets the bus of every
  // controller and lets time pass, so that a controller left running shows its DMA.
  void Check(bool ControllersMayStayBusy, bool PoolMayGrow, bool BarMayStayProbed = false,
             const std::vector<std::string> &Violations = {});
  // Stalls of the call, in microseconds.
  const std::vector<uint64_t> &Stalls() const { return *Stalls_; }
  // PCI walks started during the call (reads of the first position of the first root bridge).
  size_t Walks() const;

 private:
  host::Harness &H_;
  host::DescribedMachine &M_;
  std::map<uintptr_t, host::Pool::Block> Pool_;
  size_t PciStart_;
  size_t MmioStart_;
  uint64_t HookId_;
  std::shared_ptr<std::vector<uint64_t>> Stalls_;
};

// Occurrences of Needle in Hay.
size_t Occurrences(const std::string &Hay, const std::string &Needle);

}  // namespace scenario
