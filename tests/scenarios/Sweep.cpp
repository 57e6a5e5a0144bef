// The fault sweep: for each run below (the six tests with their retry, cancel and
// prompt-failure forms, the load and the unload) a clean run counts its fault points
// (every firmware service call, every PCI configuration access, every fault an emulated
// controller can show), then each point fails in turn, in a fresh firmware with the
// module loaded afresh. Whatever the module then does, it must end the call with a
// documented result and code, keep the pool balanced (the load and the unload too),
// leave no controller running and let no DMA land in freed memory, and unload cleanly.
//
// The sweep runs as sharded CTest entries (sweep_0 ...); each test of it covers one run,
// one class of points and one slice of them.
#include "tests/scenarios/Scenario.h"
#include "tests/scenarios/FaultPoints.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "platform/host/Faults.h"
#include "platform/host/TempDir.h"
#include "subtest/TestConfig.h"

namespace scenario {
namespace {

constexpr UINT32 kPassed = 1, kCancelled = 2, kFailed = 3, kSoftware = 8;

enum class Phase { Load, Run, Unload };

struct SweepRun {
  const char *Name;
  const char *Machine;  // a built-in machine
  Phase When;
  std::u16string Line;  // the run (Phase::Run); the call made before the unload (Phase::Unload)
  std::vector<EFI_STATUS> Answers{};
};

// The default operator of the built-in machines does what each prompt asks.
const SweepRun kRuns[] = {
    {"Load", "two-adapters", Phase::Load, u""},
    {"Unload", "two-adapters", Phase::Unload, u"-test=DetectAll"},
    {"ListDevices", "two-adapters", Phase::Run, u"-test=ListDevices"},
    {"HostAdapterTest", "two-adapters", Phase::Run, u"-test=HostAdapterTest"},
    {"HostAdapterTestRetry", "one-adapter", Phase::Run, u"-test=HostAdapterTest -Retries=1 -TimeoutBeforeRetry=1"},
    {"DetectDeviceTest", "two-adapters", Phase::Run, u"-test=DetectDeviceTest"},
    {"DetectDeviceTestRetry", "one-adapter", Phase::Run, u"-test=DetectDeviceTest -Retries=1"},
    {"DetectDeviceTestCancel", "one-adapter", Phase::Run, u"-test=DetectDeviceTest", {EFI_ABORTED}},
    {"DetectDeviceTestPromptFails", "one-adapter", Phase::Run, u"-test=DetectDeviceTest", {EFI_DEVICE_ERROR}},
    {"DetectAll", "two-adapters", Phase::Run, u"-test=DetectAll -PortsInUse=1"},
    {"DetectAllRetry", "one-adapter", Phase::Run, u"-test=DetectAll -PortsInUse=1 -Retries=1"},
    {"DetectAllCancel", "one-adapter", Phase::Run, u"-test=DetectAll -PortsInUse=1", {EFI_ABORTED}},
    {"DetectAllPromptFails", "one-adapter", Phase::Run, u"-test=DetectAll -PortsInUse=1", {EFI_DEVICE_ERROR}},
    {"PortCountTest", "two-adapters", Phase::Run, u"-test=PortCountTest -MinimumPortsToPass=5"},
    {"PortCountTestRetry", "one-adapter", Phase::Run, u"-test=PortCountTest -Retries=1 -Index=0"},
    {"PortCountTestByPath", "one-adapter", Phase::Run,
     u"-test=PortCountTest -DevicePath=PciRoot(0x0)/Pci(0x1E,0x0)/Pci(0x0,0x0)"},
    {"InteractivePortTest", "two-adapters", Phase::Run, u"-test=InteractivePortTest"},
    {"InteractivePortTestField", "one-adapter", Phase::Run, u"-test=InteractivePortTest -ExecutionMode=Field"},
    {"InteractivePortTestRetry", "one-adapter", Phase::Run, u"-test=InteractivePortTest -Retries=1"},
    {"InteractivePortTestCancel", "one-adapter", Phase::Run, u"-test=InteractivePortTest", {EFI_ABORTED}},
    {"InteractivePortTestPromptFails", "one-adapter", Phase::Run, u"-test=InteractivePortTest",
     {EFI_SUCCESS, EFI_DEVICE_ERROR}},
};

// A service the firmware gains is swept unless it is left out on purpose.
TEST(FaultSweepServices, EveryServiceIsSweptOrLeftOut) {
  for (size_t S = 0; S < static_cast<size_t>(host::Service::Count); ++S) {
    const auto Is = [S](host::Service X) { return static_cast<size_t>(X) == S; };
    const bool Swept =
        std::any_of(std::begin(kServices), std::end(kServices), [&](const ServiceFault &F) { return Is(F.S); });
    const bool Out = std::any_of(std::begin(kLeftOut), std::end(kLeftOut), Is);
    EXPECT_NE(Swept, Out) << "service " << S;
  }
}

// A fresh firmware with the run's machine and answers.
struct Rig {
  // The module's volume, in memory where the machine has it: thousands of them come and go.
  std::unique_ptr<host::TempDir> Volume;
  std::unique_ptr<host::Harness> H;
  host::DescribedMachine *M = nullptr;
};
Rig Fresh(const SweepRun &Run) {
  Rig R;
  R.Volume = std::make_unique<host::TempDir>("sweep-", std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "");
  host::HarnessOptions O;
  O.VolumeDir = R.Volume->Path();
  O.Variables.push_back({u"DIAG_DEBUG", u"all"});
  R.H = std::make_unique<host::Harness>(O);
  std::string Error;
  auto Built = host::DescribedMachine::FromJson(SweepMachine(Run.Machine), R.H->Fw(), &Error);
  EXPECT_NE(Built, nullptr) << Error;
  if (Built == nullptr) return R;
  R.M = Built.get();
  R.H->SetMachine(std::move(Built));
  for (EFI_STATUS A : Run.Answers) R.H->Mgr()->PushAnswer(A);
  return R;
}

// The outcome codes a test leaves and the result kind each maps to.
bool Documented(UINT32 Result, UINT32 Code) {
  static const std::set<UINT32> kFailures = {
      FIREWIRE_ERROR_PCI_ENUMERATION,     FIREWIRE_ERROR_PCI_BAR,           FIREWIRE_ERROR_NOT_CONFIGURED,
      FIREWIRE_ERROR_NOT_FOUND,           FIREWIRE_ERROR_NOT_SELECTED,      FIREWIRE_ERROR_START,
      FIREWIRE_ERROR_STOP,                FIREWIRE_ERROR_READ_TOTAL_PORTS,  FIREWIRE_ERROR_INVALID_TOTAL_PORTS,
      FIREWIRE_ERROR_DEVICE_NOT_REMOVED,  FIREWIRE_ERROR_NO_DEVICE,         FIREWIRE_ERROR_SELECT_PORT,
      FIREWIRE_ERROR_READ_PORT_STATUS,    FIREWIRE_ERROR_PORTS_IN_USE_LESS, FIREWIRE_ERROR_PORTS_IN_USE_MORE,
      FIREWIRE_ERROR_PORTS_PRESENT_LESS,  FIREWIRE_ERROR_PORTS_UNCHANGED,   FIREWIRE_ERROR_PORTS_DECREASED,
      FIREWIRE_ERROR_PORTS_TOO_FEW_ADDED};
  if (Code == 0) return Result == kPassed;
  if (Code == FIREWIRE_ERROR_USER_CANCELLED) return Result == kCancelled;
  if (Code == FIREWIRE_ERROR_INVALID_PARAMETER || Code == FIREWIRE_ERROR_SOFTWARE) return Result == kSoftware;
  return kFailures.count(Code) != 0 && Result == kFailed;
}

enum class PointClass { Service, Pci, Controller };
constexpr unsigned kSlices = 4;  // each (run, class) is split into this many tests

struct Point {
  const ServiceFault *Service = nullptr;  // PointClass::Service
  uint64_t Index = 0;                     // the call of that service, or the configuration access, in the phase
  size_t Controller = 0;                  // PointClass::Controller
  const ControllerFault *Fault = nullptr;
  std::string Name;
};

// Performs the phase the run sweeps. Before runs just before the phase's call (where a
// fault goes in) and After just after it; P is the point failing, or NULL for the clean
// run that counts the points.
void DoPhase(const SweepRun &Run, Rig &R, const std::function<void()> &Before, const std::function<void()> &After,
             const Point *P) {
  host::Harness &H = *R.H;
  if (Run.When == Phase::Load) {
    Before();
    const EFI_STATUS S = H.Load();
    After();
    H.Fw().Faults().Clear();
    if (P == nullptr) {
      ASSERT_EQ(S, EFI_SUCCESS) << H.LoadError();
    }
    if (EFI_ERROR(S)) {
      // A failed start-up leaves nothing behind (the harness checks the pool).
      EXPECT_FALSE(H.Resident() && H.Diag() != nullptr) << "an interface stays installed after a failed start-up";
    } else {
      const auto Res = H.RunTest(u"-test=ListDevices");
      EXPECT_TRUE(Documented(Res.Result, Res.ErrorCode)) << Res.Result << " 0x" << std::hex << Res.ErrorCode;
      EXPECT_EQ(H.Unload(), EFI_SUCCESS);
    }
    return;
  }
  ASSERT_EQ(H.Load(), EFI_SUCCESS) << H.LoadError();
  if (Run.When == Phase::Unload) {
    H.RunTest(Run.Line);
    Before();
    const EFI_STATUS S = H.Unload();
    After();
    H.Fw().Faults().Clear();
    if (EFI_ERROR(S) && P != nullptr) {
      // The module stays resident and can still be unloaded.
      EXPECT_TRUE(H.Resident());
      EXPECT_EQ(H.Unload(), EFI_SUCCESS);
    } else {
      EXPECT_EQ(S, EFI_SUCCESS);
    }
    return;
  }
  {
    Invariants Inv(H, *R.M);
    Before();
    const auto Res = H.RunTest(Run.Line);
    After();
    EXPECT_TRUE(Res.Status == EFI_SUCCESS || EFI_ERROR(Res.Status)) << Res.Status;
    EXPECT_TRUE(Documented(Res.Result, Res.ErrorCode)) << Res.Result << " 0x" << std::hex << Res.ErrorCode;
    if (P == nullptr && Run.Answers.empty()) {
      EXPECT_EQ(Res.Result, kPassed) << H.ManagerText();
    }
    H.Fw().Faults().Clear();
    R.M->Pci().ClearFaults();
    Inv.Check(P != nullptr && P->Fault != nullptr && P->Fault->MayStayBusy, false);
  }
  EXPECT_EQ(H.Unload(), EFI_SUCCESS);
}

// The points of the run's phase in one class, counted in a clean run.
std::vector<Point> CountPoints(const SweepRun &Run, PointClass Class, const std::vector<ControllerFault> &Kinds) {
  std::vector<Point> Points;
  Rig R = Fresh(Run);
  if (R.M == nullptr) return Points;
  R.M->Pci().KeepLog();
  std::array<uint64_t, static_cast<size_t>(host::Service::Count)> Calls{}, After{};
  size_t PciStart = 0;
  std::vector<host::PciAccessRecord> Accesses;
  auto Before = [&] {
    for (const auto &S : kServices) Calls[static_cast<size_t>(S.S)] = R.H->Fw().Faults().Calls(S.S);
    PciStart = R.M->Pci().Log().size();
  };
  auto Ended = [&] {
    for (const auto &S : kServices) After[static_cast<size_t>(S.S)] = R.H->Fw().Faults().Calls(S.S);
    const auto &Log = R.M->Pci().Log();
    Accesses.assign(Log.begin() + static_cast<long>(PciStart), Log.end());
  };
  DoPhase(Run, R, Before, Ended, nullptr);
  EXPECT_TRUE(R.H->Fw().Violations().Empty()) << R.H->Fw().Violations().Joined();

  switch (Class) {
    case PointClass::Service:
      for (const auto &S : kServices) {
        const uint64_t N = After[static_cast<size_t>(S.S)] - Calls[static_cast<size_t>(S.S)];
        for (uint64_t K = 0; K < N; ++K)
          Points.push_back(
              {&S, K, 0, nullptr, std::string(S.Name) + " call " + std::to_string(K + 1) + " of " + std::to_string(N)});
      }
      break;
    case PointClass::Pci: {
      // Every write and every access to an OHCI controller; of the other reads, the first
      // of each kind (register, width, function present or not) in each stretch of a walk
      // between two controllers: the walk treats every function that is not a controller
      // alike, and what it has done so far changes only at a controller.
      auto IsController = [&](const host::PciLocation &L) {
        const host::PciFunction *F = R.M->Pci().Find(L);
        return F != nullptr && (F->Peek(8, 4) >> 8) == 0x0C0010;
      };
      std::set<std::tuple<uint32_t, uint32_t, bool>> Seen;
      for (size_t K = 0; K < Accesses.size(); ++K) {
        const auto &A = Accesses[K];
        if (A.Location == host::PciLocation{0, 0, 0, 0} && A.Offset == 0 && !A.Write) Seen.clear();  // a new walk
        if (IsController(A.Location)) {
          Seen.clear();
        } else if (!A.Write && !Seen.insert({A.Offset, A.Bytes, A.Present}).second) {
          continue;
        }
        Points.push_back({nullptr, K, 0, nullptr,
                          std::string(A.Write ? "write" : "read") + " " + std::to_string(A.Bytes) + " bytes at " +
                              host::ToString(A.Location) + " offset " + std::to_string(A.Offset) + " (access " +
                              std::to_string(K + 1) + " of " + std::to_string(Accesses.size()) + ")"});
      }
      break;
    }
    case PointClass::Controller:
      if (Run.When != Phase::Run) break;
      for (size_t C = 0; C < R.M->Controllers().size(); ++C)
        for (const auto &F : Kinds)
          Points.push_back({nullptr, 0, C, &F, "controller " + std::to_string(C) + ": " + F.Name});
      break;
  }
  return Points;
}

struct SweepParam {
  size_t Run;
  PointClass Class;
  unsigned Slice;
};

class FaultSweep : public ::testing::TestWithParam<SweepParam> {};

TEST_P(FaultSweep, EachPointFailsInTurn) {
  const SweepParam &Param = GetParam();
  const SweepRun &Run = kRuns[Param.Run];
  static const std::vector<ControllerFault> Kinds = ControllerFaults();
  const std::vector<Point> Points = CountPoints(Run, Param.Class, Kinds);
  RecordProperty("points", static_cast<int>(Points.size()));
  if (::testing::Test::HasFailure()) return;
  // Every run calls firmware services (a run cancelled at its first prompt walks no bus).
  if (Param.Class == PointClass::Service) {
    EXPECT_FALSE(Points.empty());
  }
  for (size_t I = Param.Slice; I < Points.size(); I += kSlices) {
    const Point &P = Points[I];
    SCOPED_TRACE(P.Name);
    Rig R = Fresh(Run);
    ASSERT_NE(R.M, nullptr);
    auto Inject = [&] {
      switch (Param.Class) {
        case PointClass::Service:
          R.H->Fw().Faults().Fail(P.Service->S, P.Service->Status, P.Index, 1);
          break;
        case PointClass::Pci:
          R.M->Pci().FailNthAccess(P.Index + 1);
          break;
        case PointClass::Controller:
          P.Fault->Set(R.M->Controllers()[P.Controller]->Fault());
          break;
      }
    };
    DoPhase(Run, R, Inject, [] {}, &P);
    EXPECT_TRUE(R.H->Fw().Violations().Empty()) << R.H->Fw().Violations().Joined();
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "the run: " << ::testing::PrintToString(std::string(Run.Line.begin(), Run.Line.end()))
                    << "\nthe manager received:\n"
                    << R.H->ManagerText();
      return;  // one failing point is reported with its detail; the rest would repeat it
    }
  }
}

std::vector<SweepParam> AllParams() {
  std::vector<SweepParam> Out;
  for (size_t Run = 0; Run < std::size(kRuns); ++Run)
    for (PointClass C : {PointClass::Service, PointClass::Pci, PointClass::Controller}) {
      if (C == PointClass::Controller && kRuns[Run].When != Phase::Run) continue;
      for (unsigned S = 0; S < kSlices; ++S) Out.push_back({Run, C, S});
    }
  return Out;
}

std::string ParamName(const ::testing::TestParamInfo<SweepParam> &Info) {
  static const char *kClass[] = {"Services", "Pci", "Controllers"};
  return std::string(kRuns[Info.param.Run].Name) + "_" + kClass[static_cast<int>(Info.param.Class)] + "_" +
         std::to_string(Info.param.Slice);
}

INSTANTIATE_TEST_SUITE_P(Runs, FaultSweep, ::testing::ValuesIn(AllParams()), ParamName);

}  // namespace
}  // namespace scenario
