#include "tests/scenarios/Scenario.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "platform/host/Text.h"

namespace scenario {

namespace {

std::string Utf8Of(const std::u16string &S) {
  std::string Out;
  for (char16_t C : S) Out += C < 0x80 ? static_cast<char>(C) : '?';
  return Out;
}

// Register offsets of the OHCI block that the controller check follows.
constexpr uint32_t kHcControlSet = 0x50;
constexpr uint32_t kHcControlClear = 0x54;
constexpr uint32_t kSoftReset = 0x00010000;

// Every function's BAR 0 memory window, found by walking the fabric.
void CollectWindows(const host::PciBus &Bus, std::vector<std::pair<uint64_t, uint64_t>> *Out) {
  for (const auto &[Key, F] : Bus.Functions()) {
    auto B = F->Bar(0);
    if (B && (B->Kind == host::PciBarKind::Memory32 || B->Kind == host::PciBarKind::Memory64) && B->Base != 0)
      Out->push_back({Bus.Root().MemoryHostAddress(B->Base).value_or(B->Base), B->Size});
    if (F->IsBridge()) CollectWindows(static_cast<const host::PciBridge &>(*F).SecondaryBus(), Out);
  }
}

// With PALLISTOR_SCENARIO_MACHINES naming a directory, every inline description is also
// kept there, once per text, with a line in index.txt saying which row it came from: the
// machines on which the runner's two widths are compared (Widths.cpp).
void KeepDescription(const Row &R) {
  const char *Dir = std::getenv("PALLISTOR_SCENARIO_MACHINES");
  if (Dir == nullptr || *Dir == 0 || !R.Description.starts_with("{")) return;
  uint64_t Hash = 0xCBF29CE484222325ull;  // FNV-1a: the same name in every build
  for (unsigned char C : R.Description) Hash = (Hash ^ C) * 0x100000001B3ull;
  char Name[32];
  std::snprintf(Name, sizeof Name, "%016llx.json", static_cast<unsigned long long>(Hash));
  const std::filesystem::path Path = std::filesystem::path(Dir) / Name;
  std::filesystem::create_directories(Dir);
  if (std::filesystem::exists(Path)) return;
  std::ofstream(Path, std::ios::binary) << R.Description;
  const auto *Test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::ofstream(std::filesystem::path(Dir) / "index.txt", std::ios::app)
      << Name << " " << (Test ? std::string(Test->test_suite_name()) + "." + Test->name() : "") << ": " << R.Name
      << "\n";
}

}  // namespace

// ---- Machines ----------------------------------------------------------------------

std::string Machine(const std::string &Functions, unsigned LastBus, const std::string &Top) {
  return R"({"rootBridges": [{"descriptors": [{"bus": [0, )" + std::to_string(LastBus) +
         R"(]}, {"io": ["0x1000", "0xFFFF"]}, {"memory": ["0x80000000", "0xDFFFFFFF"]}], "functions": [)" +
         Functions + "]}]" + (Top.empty() ? "" : ", " + Top) + "}";
}

std::string Ohci(unsigned Device, const std::string &Body, const std::string &Extra, unsigned Function) {
  return R"({"device": )" + std::to_string(Device) + R"(, "function": )" + std::to_string(Function) +
         (Extra.empty() ? "" : ", " + Extra) + R"(, "ohci": {)" + Body + "}}";
}

std::string Bridge(unsigned Device, unsigned Secondary, const std::string &Functions) {
  const std::string B = std::to_string(Secondary);
  return R"({"device": )" + std::to_string(Device) + R"(, "function": 0, "bridge": {"secondaryBus": )" + B +
         R"(, "subordinateBus": )" + B + R"(, "functions": [)" + Functions + "]}}";
}

std::string Plain(unsigned Device, const std::string &Extra) {
  return R"({"device": )" + std::to_string(Device) + R"(, "function": 0)" + (Extra.empty() ? "" : ", " + Extra) +
         "}";
}

Call Expect(std::u16string Line, UINT32 Result, UINT32 ErrorCode, Shows S) {
  Call C;
  C.CommandLine = std::move(Line);
  C.Result = Result;
  C.ErrorCode = ErrorCode;
  C.Status = S.Status;
  C.Must = std::move(S.Must);
  C.MustNot = std::move(S.MustNot);
  C.LogMust = std::move(S.LogMust);
  C.MaxMs = S.MaxMs;
  return C;
}

size_t Occurrences(const std::string &Hay, const std::string &Needle) {
  size_t N = 0;
  for (size_t At = Hay.find(Needle); At != std::string::npos; At = Hay.find(Needle, At + Needle.size())) ++N;
  return N;
}

// ---- The invariants ------------------------------------------------------------------

Invariants::Invariants(host::Harness &H, host::DescribedMachine &M)
    : H_(H), M_(M), Pool_(H.PoolSnapshot()), PciStart_([&M] {
        M.Pci().KeepLog();
        return M.Pci().Log().size();
      }()),
      Stalls_(std::make_shared<std::vector<uint64_t>>()) {
  H_.Fw().Mmio().SetTracing(true);
  MmioStart_ = H_.Fw().Mmio().Trace().size();
  auto Stalls = Stalls_;
  HookId_ = H_.Fw().Clock().AddAdvanceHook([Stalls](uint64_t From, uint64_t To) { Stalls->push_back(To - From); });
}

Invariants::~Invariants() { H_.Fw().Clock().RemoveHook(HookId_); }

size_t Invariants::Walks() const {
  const auto &Roots = M_.Pci().RootBridges();
  if (Roots.empty()) return 0;
  const host::PciLocation First{Roots[0]->Segment(), Roots[0]->RootBusNumber(), 0, 0};
  size_t N = 0;
  const auto &Log = M_.Pci().Log();
  for (size_t i = PciStart_; i < Log.size(); ++i)
    if (!Log[i].Write && !Log[i].ViaPciIo && Log[i].Location == First && Log[i].Offset == 0) ++N;
  return N;
}

void Invariants::Check(bool ControllersMayStayBusy, bool PoolMayGrow, bool BarMayStayProbed,
                       const std::vector<std::string> &Violations) {
  // The pool holds what it held before the call.
  if (!PoolMayGrow) {
    const auto Changes = H_.PoolChangesSince(Pool_);
    std::string Text;
    for (const auto &C : Changes) Text += C + "\n";
    EXPECT_TRUE(Changes.empty()) << "pool changed by the call:\n" << Text;
  }

  // No PCI write beyond the Command bits, the BAR probe and its restore.
  auto Unexpected = M_.Pci().UnexpectedWrites();
  if (BarMayStayProbed)
    std::erase_if(Unexpected, [](const std::string &W) { return W.find("BAR probe never restored") != std::string::npos; });
  std::string Writes;
  for (const auto &W : Unexpected) Writes += W + "\n";
  EXPECT_TRUE(Unexpected.empty()) << "unexpected PCI writes:\n" << Writes;

  // Each walk reads an absent position once. A walk reads some 65,000 absent positions: they
  // are counted in a table of every bus, device and function of each segment, kept from
  // check to check and cleared again where it was used.
  const size_t Walks = this->Walks();
  constexpr size_t kPositions = (PCI_MAX_BUS + 1) * (PCI_MAX_DEVICE + 1) * (PCI_MAX_FUNC + 1);
  static std::vector<uint32_t> Counts;
  std::vector<size_t> Used;
  std::vector<std::pair<size_t, host::PciLocation>> OverRead;
  std::map<uint32_t, size_t> Segments;  // segment -> the first entry of its table
  const auto &Log = M_.Pci().Log();
  for (size_t i = PciStart_; i < Log.size(); ++i) {
    const host::PciAccessRecord &A = Log[i];
    if (A.Write || A.ViaPciIo || A.Present) continue;
    const size_t First = Segments.try_emplace(A.Location.Segment, Segments.size() * kPositions).first->second;
    if (Counts.size() < First + kPositions) Counts.resize(First + kPositions);
    const size_t At =
        First + (A.Location.Bus * (PCI_MAX_DEVICE + 1) + A.Location.Device) * (PCI_MAX_FUNC + 1) + A.Location.Function;
    if (Counts[At]++ == 0) Used.push_back(At);
    if (Counts[At] == Walks + 1) OverRead.push_back({At, A.Location});
  }
  for (const auto &[At, L] : OverRead) {
    ADD_FAILURE() << "absent position " << host::ToString(L) << " read " << Counts[At] << " times in " << Walks
                  << " walks";
  }
  for (size_t At : Used) Counts[At] = 0;

  // One controller open at a time: a controller becomes open with its first write after
  // a completed soft reset (the reset itself excepted) and closed again when a soft
  // reset it was given is seen complete.
  std::vector<std::pair<uint64_t, uint64_t>> Windows;
  for (const auto &Root : M_.Pci().RootBridges()) CollectWindows(Root->RootBus(), &Windows);
  struct State {
    bool Open = false;
    bool ResetPending = false;
  };
  std::vector<State> States(Windows.size());
  const auto &Trace = H_.Fw().Mmio().Trace();
  for (size_t i = MmioStart_; i < Trace.size(); ++i) {
    const auto &A = Trace[i];
    size_t W = 0;
    while (W < Windows.size() && !(A.Address >= Windows[W].first && A.Address < Windows[W].first + Windows[W].second))
      ++W;
    if (W == Windows.size()) continue;
    const uint32_t Offset = static_cast<uint32_t>(A.Address - Windows[W].first);
    State &S = States[W];
    if (A.Write && Offset == kHcControlSet && (A.Value & kSoftReset) != 0) {
      S.ResetPending = true;
    } else if (A.Write) {
      if (!S.Open) {
        for (size_t O = 0; O < States.size(); ++O) {
          EXPECT_FALSE(O != W && States[O].Open)
              << "controller at 0x" << std::hex << Windows[W].first << " opened while the one at 0x"
              << Windows[O].first << " was still open";
        }
      }
      S.Open = true;
    } else if (S.ResetPending && (Offset == kHcControlSet || Offset == kHcControlClear) &&
               (A.Value & kSoftReset) == 0) {
      S.ResetPending = false;
      S.Open = false;
    }
  }
  // Effects already under way (a bus reset the operator caused at the last prompt) settle.
  H_.Fw().Clock().Advance(1000000);
  if (!ControllersMayStayBusy) {
    for (auto *C : M_.Controllers()) {
      EXPECT_TRUE(C->Stopped()) << "a controller was left running";
    }
  }

  // A controller left running would now write Self-ID packets into freed memory.
  for (auto *C : M_.Controllers()) M_.Bus().Cables().ResetBus(M_.Bus().NodeOf(*C));
  H_.Fw().Clock().Advance(1000000);
  if (Violations.empty()) {
    EXPECT_TRUE(H_.Fw().Violations().Empty()) << H_.Fw().Violations().Joined();
  } else {
    const std::string All = H_.Fw().Violations().Joined();
    for (const auto &V : Violations) EXPECT_NE(All.find(V), std::string::npos) << "not reported: " << V << "\n" << All;
    H_.Fw().Violations().Clear();
  }
}

// ---- Running a row -------------------------------------------------------------------

void RunScenario(const Row &R) {
  SCOPED_TRACE(R.Name);
  KeepDescription(R);
  host::HarnessOptions O;
  if (R.Debug) O.Variables.push_back({u"DIAG_DEBUG", u"all"});
  host::Harness H(O);
  // The image's directory, where the debug log goes.
  std::filesystem::create_directories(H.VolumeDir() / "EFI" / "Tools");
  std::string Error;
  std::unique_ptr<host::DescribedMachine> Built =
      R.Description.starts_with("{") ? host::DescribedMachine::FromJson(R.Description, H.Fw(), &Error)
                                     : host::DescribedMachine::Load(R.Description, H.Fw(), &Error);
  ASSERT_NE(Built, nullptr) << Error;
  host::DescribedMachine &M = *Built;
  if (R.Tweak) R.Tweak(H, M);
  if (R.PoolMayGrow) H.SetCheckPoolBalance(false);
  H.SetMachine(std::move(Built));
  for (EFI_STATUS A : R.Answers) H.Mgr()->PushAnswer(A);
  ASSERT_EQ(H.Load(), EFI_SUCCESS) << H.LoadError() << H.ManagerText();
  if (R.AfterLoad) R.AfterLoad(H);

  for (size_t i = 0; i < R.Calls.size(); ++i) {
    const Call &C = R.Calls[i];
    SCOPED_TRACE("call " + std::to_string(i + 1) + ": " + Utf8Of(C.CommandLine));
    H.Mgr()->ClearRecord();
    const std::string LogBefore = H.LogFile();
    const uint64_t Start = H.Fw().Clock().Now();
    Invariants Inv(H, M);
    if (C.What == Call::Kind::RunTime) {
      UINT32 Seconds = 0xDEAD;
      EXPECT_EQ(H.GetTestRunTime(C.CommandLine, &Seconds, C.Parm), C.Status);
      if (C.Seconds) {
        EXPECT_EQ(Seconds, *C.Seconds);
      }
    } else {
      const auto Res = H.RunTest(C.CommandLine, C.Parm);
      EXPECT_EQ(Res.Status, C.Status);
      EXPECT_EQ(Res.Result, C.Result);
      EXPECT_EQ(Res.ErrorCode, C.ErrorCode) << std::hex << "0x" << Res.ErrorCode;
    }
    const uint64_t Elapsed = H.Fw().Clock().Now() - Start;
    const std::string Text = H.ManagerText();
    const std::string Log = H.LogFile().substr(std::min(LogBefore.size(), H.LogFile().size()));
    for (const auto &S : C.Must) EXPECT_NE(Text.find(S), std::string::npos) << "missing: " << S << "\n" << Text;
    for (const auto &S : C.MustNot) EXPECT_EQ(Text.find(S), std::string::npos) << "present: " << S << "\n" << Text;
    for (const auto &N : C.Counts) EXPECT_EQ(Occurrences(Text, N.Text), N.Times) << N.Text << "\n" << Text;
    for (const auto &S : C.LogMust) EXPECT_NE(Log.find(S), std::string::npos) << "not logged: " << S << "\n" << Log;
    for (const auto &S : C.LogMustNot) EXPECT_EQ(Log.find(S), std::string::npos) << "logged: " << S << "\n" << Log;
    if (C.Prompts) {
      std::vector<UINT32> Seen;
      for (const auto &E : H.Mgr()->Of(host::Manager::Event::Prompt)) Seen.push_back(E.MessageNumber);
      EXPECT_EQ(Seen, *C.Prompts);
    }
    if (C.Progress) {
      std::vector<UINT32> Seen;
      for (const auto &E : H.Mgr()->Of(host::Manager::Event::Progress)) {
        Seen.push_back(E.Percent);
        EXPECT_FALSE(E.ChoicePointer);
      }
      EXPECT_EQ(Seen, *C.Progress);
    }
    EXPECT_LE(Elapsed, static_cast<uint64_t>(C.MaxMs * 1000)) << "virtual microseconds";
    if (C.Waits) {
      EXPECT_EQ(std::count(Inv.Stalls().begin(), Inv.Stalls().end(), 1000000u), static_cast<long>(*C.Waits));
    }
    if (C.Walks) {
      EXPECT_EQ(Inv.Walks(), *C.Walks);
    }
    Inv.Check(R.ControllersMayStayBusy, R.PoolMayGrow, R.BarMayStayProbed, R.Violations);
    if (R.Between) R.Between(H, M, i);
  }
  EXPECT_EQ(H.Unload(), EFI_SUCCESS);
  EXPECT_TRUE(H.Fw().Violations().Empty()) << H.Fw().Violations().Joined();
}

}  // namespace scenario
