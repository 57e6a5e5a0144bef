// pallistor-sim: the module in the emulated firmware, driven as the diagnostics manager
// drives it. Prints what the manager receives as it arrives, then one summary per call.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "SimOptions.h"
#include "platform/host/Harness.h"
#include "platform/host/MessageText.h"
#include "platform/host/Text.h"
#include "platform/host/machine/DescribedMachine.h"

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;  // keys in the order written

namespace {

constexpr int kExitUsage = 64;
constexpr int kExitNoStart = 70;

// The module's own names of status values, as its formatting engine prints them.
struct StatusText {
  UINT32 Code;
  const char *Text;
};
constexpr StatusText kStatusTexts[] = {
    {0x00000000u, "Success"},          {0x00000001u, "Warning Unknown Glyph"}, {0x00000002u, "Warning Delete Failure"},
    {0x00000003u, "Warning Write Failure"}, {0x00000004u, "Warning Buffer Too Small"}, {0x80000001u, "Load Error"},
    {0x80000002u, "Invalid Parameter"}, {0x80000003u, "Unsupported"},      {0x80000004u, "Bad Buffer Size"},
    {0x80000005u, "Buffer Too Small"}, {0x80000006u, "Not Ready"},         {0x80000007u, "Device Error"},
    {0x80000008u, "Write Protected"},  {0x80000009u, "Out of Resources"},  {0x8000000Au, "Volume Corrupt"},
    {0x8000000Bu, "Volume Full"},      {0x8000000Cu, "No Media"},          {0x8000000Du, "Media changed"},
    {0x8000000Eu, "Not Found"},        {0x8000000Fu, "Access Denied"},     {0x80000010u, "No Response"},
    {0x80000011u, "No mapping"},       {0x80000012u, "Time out"},          {0x80000013u, "Not started"},
    {0x80000014u, "Already started"},  {0x80000015u, "Aborted"},           {0x80000016u, "ICMP Error"},
    {0x80000017u, "TFTP Error"},       {0x80000018u, "Protocol Error"},
};

std::string StatusText(EFI_STATUS Status) {
  const UINT32 Code = EfiStatusCode32(Status);
  for (const auto &T : kStatusTexts)
    if (T.Code == Code) return T.Text;
  char Buf[16];
  std::snprintf(Buf, sizeof Buf, "%08X", Code);
  return Buf;
}

struct ResultName {
  UINT32 Kind;
  const char *Name;
};
constexpr ResultName kResultNames[] = {
    {0, "IN PROGRESS"}, {1, "PASSED"},        {2, "CANCELLED"}, {3, "FAILED"},        {4, "SKIPPED"},
    {5, "NOT AVAILABLE"}, {6, "NOT INSTALLED"}, {7, "WARNING"}, {8, "SOFTWARE ERROR"},
};

std::string ResultText(UINT32 Kind) {
  for (const auto &R : kResultNames)
    if (R.Kind == Kind) return R.Name;
  return "UNKNOWN";
}

std::string Hex32(UINT32 V) {
  char Buf[16];
  std::snprintf(Buf, sizeof Buf, "0x%08X", V);
  return Buf;
}

// Cuts a stream of texts into lines at "\r\n" and hands each complete line on.
class LineSplitter {
 public:
  explicit LineSplitter(std::function<void(const std::string &)> Emit) : Emit_(std::move(Emit)) {}
  void Add(const std::string &Text) {
    Pending_ += Text;
    size_t End;
    while ((End = Pending_.find("\r\n")) != std::string::npos) {
      Emit_(Pending_.substr(0, End));
      Pending_.erase(0, End + 2);
    }
  }
  void Flush() {
    if (!Pending_.empty()) Emit_(Pending_);
    Pending_.clear();
  }

 private:
  std::function<void(const std::string &)> Emit_;
  std::string Pending_;
};

fs::path ExecutableDir() {
  std::error_code Ec;
  fs::path Self = fs::read_symlink("/proc/self/exe", Ec);
  return Ec ? fs::current_path() : Self.parent_path();
}

// The image's directory on the volume as a host path, e.g. <volume>/EFI/Tools.
fs::path ImageDirectory(const fs::path &Volume, const std::string &ImagePath) {
  fs::path P = Volume;
  std::string Piece;
  const size_t Last = ImagePath.rfind('\\');
  for (char C : ImagePath.substr(0, Last == std::string::npos ? 0 : Last) + "\\") {
    if (C == '\\') {
      if (!Piece.empty()) P /= Piece;
      Piece.clear();
    } else {
      Piece += C;
    }
  }
  return P;
}


// The volume's directory, made ready: the image's directory and the message file beside
// the image. Empty, with the reason on stderr, when --volume names no usable directory.
std::optional<fs::path> PrepareVolume(const sim::SimOptions &O) {
  std::error_code Ec;
  fs::path VolumeDir;
  if (!O.Volume.empty()) {
    VolumeDir = O.Volume;
    fs::create_directories(VolumeDir, Ec);
    if (!fs::is_directory(VolumeDir)) {
      std::cerr << "pallistor-sim: cannot use " << O.Volume << " as the volume\n";
      return std::nullopt;
    }
  } else {
    host::TempDir Fresh("volume-", ExecutableDir().parent_path() / "volumes");
    Fresh.Keep();  // left for a look at Debug.log afterwards
    VolumeDir = Fresh.Path();
  }
  const fs::path Home = ImageDirectory(VolumeDir, O.ImagePath);
  const fs::path Messages = fs::path(PALLISTOR_SOURCE_DIR) / "data" / "pallistor.msg.xml";
  fs::create_directories(Home, Ec);  // the image's directory, as on the real volume
  if (!fs::exists(Home / "pallistor.msg.xml") && fs::exists(Messages))
    fs::copy_file(Messages, Home / "pallistor.msg.xml", Ec);
  return VolumeDir;
}

host::HarnessOptions HarnessOptionsFor(const sim::SimOptions &O, const fs::path &VolumeDir) {
  host::HarnessOptions HO;
  HO.Manager = O.Manager;
  HO.StdErr = O.StdErr;
  HO.Collation = O.Collation;
  HO.Volume = O.FileSystem;
  HO.VolumeDir = VolumeDir;
  HO.ImagePath = host::Utf16(O.ImagePath);
  for (const auto &[Name, Value] : O.Variables) HO.Variables.push_back({host::Utf16(Name), host::Utf16(Value), {}});
  return HO;
}

// What one call leaves for its JSON object beside its outcome.
struct CallRecord {
  std::vector<std::string> Output;
  Json Prompts = Json::array();
  Json Progress = Json::array();
  std::vector<std::string> Violations;
};

// Where the module's texts go as they arrive: the manager's lines and the console's to
// stdout and the error console's to stderr, or, for --json, into the record of the call.
// The manager's prompts and progress reports go the same way.
class Transcript {
 public:
  explicit Transcript(bool AsJson)
      : AsJson_(AsJson), ManagerLines_(Sink(std::cout)), ConOutLines_(Sink(std::cout)), StdErrLines_(Sink(std::cerr)) {}
  Transcript(const Transcript &) = delete;
  Transcript &operator=(const Transcript &) = delete;

  void Listen(host::Harness &H) {
    H.Fw().ConOut().SetListener(LinesOf(ConOutLines_));
    H.Fw().StdErr().SetListener(LinesOf(StdErrLines_));
    H.Fw().Violations().SetListener([this](const std::string &V) {
      std::cerr << "pallistor-sim: firmware violation: " << V << "\n";
      if (AsJson_) Record_.Violations.push_back(V);
    });
    if (auto *M = H.Mgr()) M->SetListener([this, &H](const host::Manager::Event &E) { OnManager(H, E); });
  }

  // Hands on the last line of each stream that did not end in "\r\n".
  void Flush() {
    ManagerLines_.Flush();
    ConOutLines_.Flush();
    StdErrLines_.Flush();
  }

  // The record of the call that just ended; the next call starts with an empty one.
  CallRecord Take() { return std::exchange(Record_, CallRecord{}); }

 private:
  std::function<void(const std::string &)> Sink(std::ostream &Out) {
    return [this, &Out](const std::string &Line) {
      if (AsJson_)
        Record_.Output.push_back(Line);
      else
        Out << Line << "\n";
    };
  }

  static std::function<void(const host::TextOutput::Event &)> LinesOf(LineSplitter &Lines) {
    return [&Lines](const host::TextOutput::Event &E) {
      if (E.What == host::TextOutput::Event::String) Lines.Add(host::Utf8(E.Text));
    };
  }

  void OnManager(host::Harness &H, const host::Manager::Event &E) {
    if (E.What == host::Manager::Event::Output) {
      ManagerLines_.Add(host::Utf8(E.Text));
      return;
    }
    ManagerLines_.Flush();
    if (E.What == host::Manager::Event::Progress)
      OnProgress(E);
    else
      OnPrompt(H, E);
  }

  // A key read at a progress report, as the firmware's manager shows it.
  static std::string ProgressKeyLine(const host::Manager::Event &E) {
    const std::string Name = E.KeyChoice == 2 ? "Esc" : "F8";
    if (!E.ChoicePointer) return "Progress: " + Name + ", but the test takes no choice here and runs on";
    return "Progress: " + Name + ", the test is asked to " + (E.KeyChoice == 2 ? "cancel" : "fail");
  }

  void OnProgress(const host::Manager::Event &E) {
    if (AsJson_) {
      Json J{{"percent", E.Percent}, {"secondsRemaining", E.SecondsLeft}};
      if (E.KeyChoice != 0) J["key"] = E.KeyChoice == 2 ? "esc" : "f8";
      Record_.Progress.push_back(std::move(J));
    } else {
      std::cout << "Progress: " << E.Percent << "%, " << E.SecondsLeft << " s remaining\n";
      if (E.KeyChoice != 0) std::cout << ProgressKeyLine(E) << "\n";
    }
  }

  // A prompt: its text from the message file the module named, as found on the volume.
  void OnPrompt(host::Harness &H, const host::Manager::Event &E) {
    std::string Text;
    if (H.Volume() != nullptr) {
      if (auto T = host::MessageText(H.Volume()->HostPath(E.MessageFile), E.MessageNumber)) Text = host::Utf8(*T);
    }
    if (E.KeysRanOut)
      std::cerr << "pallistor-sim: --keys has no key left for prompt " << E.PromptIndex << " (message "
                << E.MessageNumber << "); it ends with " << StatusText(E.Answer) << "\n";
    if (AsJson_) {
      Json J{{"message", E.MessageNumber}, {"text", Text}, {"file", host::Utf8(E.MessageFile)}};
      if (E.Keyboard) J["ignoredKeys"] = E.IgnoredKeys;
      J["answer"] = StatusText(E.Answer);
      Record_.Prompts.push_back(std::move(J));
    } else {
      std::cout << "Prompt " << E.MessageNumber << ": " << (Text.empty() ? "(no text in the message file)" : Text)
                << "\n";
      if (E.Keyboard) {
        // What the firmware's manager shows while it waits, and at each key it ignores.
        std::cout << "Press Enter when done, or Esc to cancel\n";
        for (uint32_t I = 0; I < E.IgnoredKeys; ++I)
          std::cout << "Only Enter (done) or Esc (cancel) answers this prompt\n";
      }
      std::cout << "Answer: " << StatusText(E.Answer) << "\n";
    }
  }

  const bool AsJson_;
  CallRecord Record_;
  LineSplitter ManagerLines_;
  LineSplitter ConOutLines_;
  LineSplitter StdErrLines_;
};

// One object on a line. Texts that are not UTF-8 (an argument, say) are written with
// U+FFFD in place of the bytes that are not.
void PrintJson(const Json &J) {
  std::cout << J.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
}

void QueueAnswers(host::Manager &M, const std::vector<sim::Answer> &Answers) {
  for (auto A : Answers)
    M.PushAnswer(A == sim::Answer::Enter ? EFI_SUCCESS : A == sim::Answer::Cancel ? EFI_ABORTED : EFI_DEVICE_ERROR);
}

// The outcome of one call of the module's interface.
struct CallOutcome {
  EFI_STATUS Status = EFI_SUCCESS;
  UINT32 Seconds = 0;              // GetTestRunTime
  host::Harness::RunResult Run;    // RunTest
  uint64_t Microseconds = 0;       // virtual time the call took
};

CallOutcome MakeCall(host::Harness &H, const std::string &Call, bool RunTime) {
  const std::u16string Options = host::Utf16(Call);
  const uint64_t Before = H.Fw().Clock().Now();
  CallOutcome Out;
  if (RunTime) {
    Out.Status = H.GetTestRunTime(Options, &Out.Seconds);
  } else {
    Out.Run = H.RunTest(Options);
    Out.Status = Out.Run.Status;
  }
  Out.Microseconds = H.Fw().Clock().Now() - Before;
  return Out;
}

// The exit status a call leaves: 0 for a pass or a skip, else the result kind (8 for a call
// still "in progress" and for a failed GetTestRunTime).
int ExitStatusOf(const CallOutcome &C, bool RunTime) {
  if (RunTime) return EFI_ERROR(C.Status) ? 8 : 0;
  const UINT32 Result = C.Run.Result;
  return (Result == 1 || Result == 4) ? 0 : (Result == 0 || Result > 8 ? 8 : static_cast<int>(Result));
}

// Of two calls' exit statuses, the worse: SOFTWARE ERROR (8), then FAILED (3), then
// CANCELLED (2), then the other kinds (7, 6, 5), then a pass (0). tools/qemu-run.sh
// combines the calls of a boot by the same rule.
int WorseExit(int A, int B) {
  auto Rank = [](int Code) { return Code == 8 ? 4 : Code == 3 ? 3 : Code == 2 ? 2 : Code != 0 ? 1 : 0; };
  return Rank(B) > Rank(A) ? B : A;
}

Json CallJson(const std::string &Call, const CallOutcome &C, bool RunTime, CallRecord Record) {
  Json J;
  J["call"] = RunTime ? "GetTestRunTime" : "RunTest";
  J["options"] = Call;
  J["status"] = StatusText(C.Status);
  J["statusCode"] = Hex32(EfiStatusCode32(C.Status));
  if (RunTime) {
    J["seconds"] = C.Seconds;
  } else {
    J["result"] = C.Run.Result;
    J["resultName"] = ResultText(C.Run.Result);
    J["errorCode"] = Hex32(C.Run.ErrorCode);
  }
  J["microseconds"] = C.Microseconds;
  J["output"] = std::move(Record.Output);
  J["prompts"] = std::move(Record.Prompts);
  J["progress"] = std::move(Record.Progress);
  J["violations"] = std::move(Record.Violations);
  return J;
}

void PrintCallText(const CallOutcome &C, bool RunTime, bool Time) {
  if (RunTime) {
    std::cout << "Seconds: " << C.Seconds;
    if (C.Status != EFI_SUCCESS) std::cout << ", Status " << StatusText(C.Status);
    std::cout << "\n";
  } else {
    std::cout << "Result: " << ResultText(C.Run.Result) << " (" << C.Run.Result << "), ErrorCode "
              << Hex32(C.Run.ErrorCode) << ", Status " << StatusText(C.Status) << "\n";
  }
  if (Time) {
    char Seconds[48];
    std::snprintf(Seconds, sizeof Seconds, "%llu.%06llu", static_cast<unsigned long long>(C.Microseconds / 1000000),
                  static_cast<unsigned long long>(C.Microseconds % 1000000));
    std::cout << "Time: " << Seconds << " s\n";
  }
}

// The module did not start: the reason on stderr, and for --json the start-up's own object.
int ReportNoStart(const sim::SimOptions &O, host::Harness &H, EFI_STATUS Start, CallRecord Record) {
  if (O.Json) {
    PrintJson(Json{{"call", "start"},
                   {"status", StatusText(Start)},
                   {"statusCode", Hex32(EfiStatusCode32(Start))},
                   {"output", std::move(Record.Output)}});
  }
  std::cerr << "pallistor-sim: the module did not start (" << StatusText(Start) << ")"
            << (H.LoadError().empty() ? "" : ": " + H.LoadError()) << "\n";
  return kExitNoStart;
}

// The built-in machines, each with the first words of its own description.
std::string BuiltInMachines() {
  std::string Text = "Built-in machines (data/machines/NAME.json; docs/machines.md for descriptions of your own):\n";
  for (const std::string &Name : host::BuiltInMachineNames()) {
    std::string About;
    if (auto Description = host::ReadDescription(Name, nullptr)) {
      About = Json::parse(*Description, nullptr, false).value("description", "");
      About = About.substr(0, std::min(About.find(". "), About.find(": ")));
    }
    Text += "  " + Name + std::string(Name.size() < 21 ? 21 - Name.size() : 1, ' ') + About + "\n";
  }
  return Text;
}

int Run(int Argc, char **Argv) {
  sim::SimOptions O;
  std::string Error;
  if (!sim::ParseSimOptions(std::vector<std::string>(Argv + 1, Argv + Argc), &O, &Error)) {
    std::cerr << "pallistor-sim: " << Error << "\n" << sim::SimUsage();
    return kExitUsage;
  }
  if (O.Help) {
    std::cout << sim::SimUsage() << BuiltInMachines();
    return 0;
  }
  fs::path VolumeDir;
  if (O.FileSystem) {
    auto Prepared = PrepareVolume(O);
    if (!Prepared) return kExitUsage;
    VolumeDir = *Prepared;
  }

  host::Harness H(HarnessOptionsFor(O, VolumeDir));
  auto M = host::BuildMachine(O.Machine, H.Fw(), &Error);
  if (!M) {
    std::cerr << "pallistor-sim: " << Error << "\n";
    return kExitUsage;
  }
  H.SetMachine(std::move(M));

  Transcript Out(O.Json);
  Out.Listen(H);
  if (auto *Mgr = H.Mgr()) {
    QueueAnswers(*Mgr, O.Answers);
    Mgr->SetKeyboard(O.Keyboard);
  }
  for (const sim::Key &K : O.Keys) {
    if (K.Ahead)
      H.Fw().ConIn().PushKey(K.ScanCode, K.Char);
    else
      H.Fw().ConIn().PushAwaitedKey(K.ScanCode, K.Char);
  }

  const EFI_STATUS Start = H.Load();
  Out.Flush();
  if (EFI_ERROR(Start) || !H.Resident()) return ReportNoStart(O, H, Start, Out.Take());
  Out.Take();  // start-up lines are not part of the first call

  int Exit = 0;
  for (const auto &Call : O.Calls) {
    const CallOutcome C = MakeCall(H, Call, O.RunTime);
    Out.Flush();
    Exit = WorseExit(Exit, ExitStatusOf(C, O.RunTime));
    if (O.Json)
      PrintJson(CallJson(Call, C, O.RunTime, Out.Take()));
    else
      PrintCallText(C, O.RunTime, O.Time);
    std::cout.flush();
  }

  H.Unload();
  Out.Flush();
  return Exit;
}

}  // namespace

// Every refusal ends in one line and a documented status: a model error that surfaces while
// a call runs (a device the description cannot hold, say) is not a crash of the runner.
int main(int Argc, char **Argv) {
  try {
    return Run(Argc, Argv);
  } catch (const std::exception &E) {
    std::cout.flush();
    std::cerr << "pallistor-sim: " << E.what() << "\n";
    return kExitUsage;
  }
}
