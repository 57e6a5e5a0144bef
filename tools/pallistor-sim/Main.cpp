// pallistor-sim: the module in the emulated firmware, driven as the diagnostics manager
// drives it. Prints what the manager receives as it arrives, then one summary per call.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "SimOptions.h"
#include "platform/host/Harness.h"
#include "platform/host/MessageText.h"
#include "platform/host/Text.h"

namespace fs = std::filesystem;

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

std::string JsonString(const std::string &S) {
  std::string Out = "\"";
  for (unsigned char C : S) {
    switch (C) {
      case '"': Out += "\\\""; break;
      case '\\': Out += "\\\\"; break;
      case '\n': Out += "\\n"; break;
      case '\r': Out += "\\r"; break;
      case '\t': Out += "\\t"; break;
      default:
        if (C < 0x20) {
          char Buf[8];
          std::snprintf(Buf, sizeof Buf, "\\u%04x", C);
          Out += Buf;
        } else {
          Out += static_cast<char>(C);
        }
    }
  }
  return Out + "\"";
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

struct CallRecord {
  std::vector<std::string> Output;
  std::vector<std::string> Prompts;   // JSON objects
  std::vector<std::string> Progress;  // JSON objects
  std::vector<std::string> Violations;
};

int Run(int Argc, char **Argv);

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

namespace {

int Run(int Argc, char **Argv) {
  sim::SimOptions O;
  std::string Error;
  if (!sim::ParseSimOptions(std::vector<std::string>(Argv + 1, Argv + Argc), &O, &Error)) {
    std::cerr << "pallistor-sim: " << Error << "\n" << sim::SimUsage();
    return kExitUsage;
  }
  if (O.Help) {
    std::cout << sim::SimUsage();
    return 0;
  }

  // The volume.
  fs::path VolumeDir;
  if (O.FileSystem) {
    std::error_code Ec;
    if (!O.Volume.empty()) {
      VolumeDir = O.Volume;
      fs::create_directories(VolumeDir, Ec);
      if (!fs::is_directory(VolumeDir)) {
        std::cerr << "pallistor-sim: cannot use " << O.Volume << " as the volume\n";
        return kExitUsage;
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
  }

  host::HarnessOptions HO;
  HO.Manager = O.Manager;
  HO.StdErr = O.StdErr;
  HO.Collation = O.Collation;
  HO.Volume = O.FileSystem;
  HO.VolumeDir = VolumeDir;
  HO.ImagePath = host::Utf16(O.ImagePath);
  for (const auto &[Name, Value] : O.Variables) HO.Variables.push_back({host::Utf16(Name), host::Utf16(Value), {}});
  host::Harness H(HO);
  {
    auto M = host::BuildMachine(O.Machine, H.Fw(), &Error);
    if (!M) {
      std::cerr << "pallistor-sim: " << Error << "\n";
      return kExitUsage;
    }
    H.SetMachine(std::move(M));
  }

  CallRecord Record;
  auto Say = [&](const std::string &Line) {
    if (O.Json)
      Record.Output.push_back(Line);
    else
      std::cout << Line << "\n";
  };
  LineSplitter ManagerLines(Say);
  LineSplitter ConOutLines([&](const std::string &L) {
    if (O.Json) Record.Output.push_back(L);
    else std::cout << L << "\n";
  });
  LineSplitter StdErrLines([&](const std::string &L) {
    if (O.Json) Record.Output.push_back(L);
    else std::cerr << L << "\n";
  });
  H.Fw().ConOut().SetListener([&](const host::TextOutput::Event &E) {
    if (E.What == host::TextOutput::Event::String) ConOutLines.Add(host::Utf8(E.Text));
  });
  H.Fw().StdErr().SetListener([&](const host::TextOutput::Event &E) {
    if (E.What == host::TextOutput::Event::String) StdErrLines.Add(host::Utf8(E.Text));
  });
  H.Fw().Violations().SetListener([&](const std::string &V) {
    std::cerr << "pallistor-sim: firmware violation: " << V << "\n";
    if (O.Json) Record.Violations.push_back(V);
  });

  if (auto *M = H.Mgr()) {
    for (auto A : O.Answers)
      M->PushAnswer(A == sim::Answer::Enter ? EFI_SUCCESS : A == sim::Answer::Cancel ? EFI_ABORTED : EFI_DEVICE_ERROR);
    M->SetListener([&](const host::Manager::Event &E) {
      if (E.What == host::Manager::Event::Output) {
        ManagerLines.Add(host::Utf8(E.Text));
        return;
      }
      ManagerLines.Flush();
      if (E.What == host::Manager::Event::Progress) {
        if (O.Json)
          Record.Progress.push_back("{\"percent\":" + std::to_string(E.Percent) +
                                    ",\"secondsRemaining\":" + std::to_string(E.SecondsLeft) + "}");
        else
          std::cout << "Progress: " << E.Percent << "%, " << E.SecondsLeft << " s remaining\n";
        return;
      }
      // A prompt: its text from the message file the module named, as found on the volume.
      std::string Text;
      if (H.Volume() != nullptr) {
        if (auto T = host::MessageText(H.Volume()->HostPath(E.MessageFile), E.MessageNumber)) Text = host::Utf8(*T);
      }
      if (O.Json) {
        Record.Prompts.push_back("{\"message\":" + std::to_string(E.MessageNumber) + ",\"text\":" + JsonString(Text) +
                                 ",\"file\":" + JsonString(host::Utf8(E.MessageFile)) +
                                 ",\"answer\":" + JsonString(StatusText(E.Answer)) + "}");
      } else {
        std::cout << "Prompt " << E.MessageNumber << ": " << (Text.empty() ? "(no text in the message file)" : Text)
                  << "\n";
        std::cout << "Answer: " << StatusText(E.Answer) << "\n";
      }
    });
  }

  const EFI_STATUS Start = H.Load();
  ManagerLines.Flush();
  ConOutLines.Flush();
  StdErrLines.Flush();
  if (EFI_ERROR(Start) || !H.Resident()) {
    if (O.Json) {
      std::string Lines;
      for (const auto &L : Record.Output) Lines += (Lines.empty() ? "" : ",") + JsonString(L);
      std::cout << "{\"call\":\"start\",\"status\":" << JsonString(StatusText(Start)) << ",\"statusCode\":\""
                << Hex32(EfiStatusCode32(Start)) << "\",\"output\":[" << Lines << "]}\n";
    }
    std::cerr << "pallistor-sim: the module did not start (" << StatusText(Start) << ")"
              << (H.LoadError().empty() ? "" : ": " + H.LoadError()) << "\n";
    return kExitNoStart;
  }
  if (O.Json) Record = CallRecord{};  // start-up lines are not part of the first call

  int Exit = 0;
  for (const auto &Call : O.Calls) {
    const std::u16string Options = host::Utf16(Call);
    const uint64_t Before = H.Fw().Clock().Now();
    EFI_STATUS Status;
    UINT32 Seconds = 0;
    host::Harness::RunResult R;
    if (O.RunTime) {
      Status = H.GetTestRunTime(Options, &Seconds);
    } else {
      R = H.RunTest(Options);
      Status = R.Status;
    }
    const uint64_t Took = H.Fw().Clock().Now() - Before;
    ManagerLines.Flush();
    ConOutLines.Flush();
    StdErrLines.Flush();
    if (O.RunTime)
      Exit = EFI_ERROR(Status) ? 8 : 0;
    else
      Exit = (R.Result == 1 || R.Result == 4) ? 0 : (R.Result == 0 ? 8 : static_cast<int>(R.Result));

    char Time[48];
    std::snprintf(Time, sizeof Time, "%llu.%06llu", static_cast<unsigned long long>(Took / 1000000),
                  static_cast<unsigned long long>(Took % 1000000));
    if (O.Json) {
      auto Join = [](const std::vector<std::string> &V, bool Quote) {
        std::string Out;
        for (const auto &S : V) Out += (Out.empty() ? "" : ",") + (Quote ? JsonString(S) : S);
        return Out;
      };
      std::cout << "{\"call\":" << JsonString(O.RunTime ? "GetTestRunTime" : "RunTest")
                << ",\"options\":" << JsonString(Call) << ",\"status\":" << JsonString(StatusText(Status))
                << ",\"statusCode\":\"" << Hex32(EfiStatusCode32(Status)) << "\"";
      if (O.RunTime)
        std::cout << ",\"seconds\":" << Seconds;
      else
        std::cout << ",\"result\":" << R.Result << ",\"resultName\":" << JsonString(ResultText(R.Result))
                  << ",\"errorCode\":\"" << Hex32(R.ErrorCode) << "\"";
      std::cout << ",\"microseconds\":" << Took << ",\"output\":[" << Join(Record.Output, true) << "],\"prompts\":["
                << Join(Record.Prompts, false) << "],\"progress\":[" << Join(Record.Progress, false)
                << "],\"violations\":[" << Join(Record.Violations, true) << "]}\n";
      Record = CallRecord{};
    } else {
      if (O.RunTime) {
        std::cout << "Seconds: " << Seconds;
        if (Status != EFI_SUCCESS) std::cout << ", Status " << StatusText(Status);
        std::cout << "\n";
      } else {
        std::cout << "Result: " << ResultText(R.Result) << " (" << R.Result << "), ErrorCode " << Hex32(R.ErrorCode)
                  << ", Status " << StatusText(Status) << "\n";
      }
      if (O.Time) std::cout << "Time: " << Time << " s\n";
    }
    std::cout.flush();
  }

  H.Unload();
  ManagerLines.Flush();
  ConOutLines.Flush();
  StdErrLines.Flush();
  return Exit;
}

}  // namespace
