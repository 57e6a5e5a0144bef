// The field tool under the fault sweep's points: for each of its commands a clean run
// counts the points (every firmware service call, every PCI configuration access, every
// fault an emulated controller can show), then each point fails in turn in a fresh
// firmware. The tool must end every run with a status, say what failed in a line of its
// own, keep the pool balanced, leave no controller running and let no DMA land in freed
// memory.
#include <array>

#include "tests/fwinfo/FieldTool.h"
#include "tests/scenarios/FaultPoints.h"
#include "tests/scenarios/Scenario.h"

namespace scenario {
namespace {

struct ToolRunSpec {
  const char *Name;
  const char *Machine;
  std::vector<std::string> Args;
};

const ToolRunSpec kToolRuns[] = {
    {"List", "two-adapters", {"list"}},
    {"Phy", "one-adapter", {"phy", "0"}},
    {"PhySecond", "two-adapters", {"phy", "1", "-sfo"}},
    {"ShortReset", "one-adapter", {"reset", "0"}},
    {"LongReset", "one-adapter", {"reset", "0", "-long"}},
    {"Nodes", "one-adapter", {"reset", "0", "-nodes", "-sfo"}},
};

struct Rig {
  std::unique_ptr<host::Harness> H;
  host::DescribedMachine *M = nullptr;
};

Rig Fresh(const ToolRunSpec &Run) {
  Rig R;
  R.H = std::make_unique<host::Harness>();
  std::string Error;
  auto Built = host::DescribedMachine::FromJson(SweepMachine(Run.Machine), R.H->Fw(), &Error);
  EXPECT_NE(Built, nullptr) << Error;
  if (Built == nullptr) return R;
  R.M = Built.get();
  R.H->SetMachine(std::move(Built));
  return R;
}

enum class PointClass { Service, Pci, Controller };

struct Point {
  PointClass Class;
  const ServiceFault *Service = nullptr;
  uint64_t Index = 0;
  size_t Controller = 0;
  const ControllerFault *Fault = nullptr;
  std::string Name;
};

std::vector<Point> CountPoints(const ToolRunSpec &Run, const std::vector<ControllerFault> &Kinds) {
  std::vector<Point> Points;
  Rig R = Fresh(Run);
  if (R.M == nullptr) return Points;
  std::array<uint64_t, static_cast<size_t>(host::Service::Count)> Before{};
  for (const auto &S : kServices) Before[static_cast<size_t>(S.S)] = R.H->Fw().Faults().Calls(S.S);
  R.M->Pci().KeepLog();
  const size_t PciStart = R.M->Pci().Log().size();
  const fieldtool::ToolRun Clean = fieldtool::RunTool(*R.H, Run.Args);
  EXPECT_EQ(Clean.Status, EFI_SUCCESS) << Clean.Text;
  EXPECT_TRUE(R.H->Fw().Violations().Empty()) << R.H->Fw().Violations().Joined();
  for (const auto &S : kServices) {
    const uint64_t N = R.H->Fw().Faults().Calls(S.S) - Before[static_cast<size_t>(S.S)];
    for (uint64_t K = 0; K < N; ++K)
      Points.push_back({PointClass::Service, &S, K, 0, nullptr,
                        std::string(S.Name) + " call " + std::to_string(K + 1) + " of " + std::to_string(N)});
  }
  const size_t Accesses = R.M->Pci().Log().size() - PciStart;
  for (size_t K = 0; K < Accesses; ++K)
    Points.push_back({PointClass::Pci, nullptr, K, 0, nullptr,
                      "PCI access " + std::to_string(K + 1) + " of " + std::to_string(Accesses)});
  for (size_t C = 0; C < R.M->Controllers().size(); ++C)
    for (const auto &F : Kinds)
      Points.push_back({PointClass::Controller, nullptr, 0, C, &F, "controller " + std::to_string(C) + ": " + F.Name});
  return Points;
}

class FieldToolFaults : public ::testing::TestWithParam<size_t> {};

TEST_P(FieldToolFaults, EachPointEndsInAClearMessage) {
  const ToolRunSpec &Run = kToolRuns[GetParam()];
  static const std::vector<ControllerFault> Kinds = ControllerFaults();
  const std::vector<Point> Points = CountPoints(Run, Kinds);
  ASSERT_FALSE(Points.empty());
  size_t Failed = 0;
  for (const Point &P : Points) {
    SCOPED_TRACE(P.Name);
    Rig R = Fresh(Run);
    ASSERT_NE(R.M, nullptr);
    switch (P.Class) {
      case PointClass::Service: R.H->Fw().Faults().Fail(P.Service->S, P.Service->Status, P.Index, 1); break;
      case PointClass::Pci: R.M->Pci().FailNthAccess(P.Index + 1); break;
      case PointClass::Controller: P.Fault->Set(R.M->Controllers()[P.Controller]->Fault()); break;
    }
    const bool MayStayBusy = P.Fault != nullptr && P.Fault->MayStayBusy;
    Invariants Inv(*R.H, *R.M);
    const fieldtool::ToolRun Result = fieldtool::RunTool(*R.H, Run.Args, true, MayStayBusy);
    R.H->Fw().Faults().Clear();
    R.M->Pci().ClearFaults();
    if (EFI_ERROR(Result.Status)) {
      ++Failed;
      EXPECT_NE(Result.Text.find("fwinfo: "), std::string::npos)
          << "a failed run without a line that says what failed:\n" << Result.Text;
    }
    Inv.Check(MayStayBusy, MayStayBusy);
    EXPECT_TRUE(R.H->Fw().Violations().Empty()) << R.H->Fw().Violations().Joined();
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "the tool showed:\n" << Result.Text;
      return;  // one failing point is reported with its detail; the rest would repeat it
    }
  }
  RecordProperty("points", static_cast<int>(Points.size()));
  RecordProperty("failed", static_cast<int>(Failed));
  // The controller faults alone make some run fail.
  EXPECT_GT(Failed, 0u);
}

INSTANTIATE_TEST_SUITE_P(Runs, FieldToolFaults, ::testing::Range<size_t>(0, std::size(kToolRuns)),
                         [](const auto &Info) { return std::string(kToolRuns[Info.param].Name); });

}  // namespace
}  // namespace scenario
