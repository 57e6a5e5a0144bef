#include "SimOptions.h"

#include <algorithm>
#include <cstddef>

namespace sim {

std::string SimUsage() {
  return "usage: pallistor-sim [options] [--] COMMAND LINE\n"
         "Starts the Pallistor module in the emulated firmware and runs COMMAND LINE through its\n"
         "diagnostic-module interface, as the diagnostics manager does.\n"
         "  --machine NAME|FILE    built-in machine or description file (default: one-adapter)\n"
         "  --volume DIR           the module's volume (default: a fresh directory under build/); a volume\n"
         "                         without the message file beside the image gets a copy of data/pallistor.msg.xml\n"
         "  --image-path PATH      the image's file path on the volume (default: \\EFI\\Tools\\Pallistor.efi)\n"
         "  --var NAME=VALUE       a firmware variable holding VALUE as UTF-16 text (repeatable)\n"
         "  --answer enter|cancel|error\n"
         "                         the result of the next prompt (repeatable, in order; enter once used up)\n"
         "  --keys KEY,...         the firmware's keyboard: prompts that no --answer answers wait for Enter\n"
         "                         (done) or Esc (cancel), other keys ignored; each KEY (enter, esc, f8, space,\n"
         "                         comma or one character) is pressed when the manager waits for a key, or with\n"
         "                         a leading + typed ahead, read by the next progress report (Esc: cancel, F8: fail)\n"
         "  --runtime              call GetTestRunTime instead of RunTest and print \"Seconds: N\"\n"
         "  --args TEXT            TEXT as make run's ARGS gives it: runner options split at blanks up to a\n"
         "                         lone \"--\", then the module's COMMAND LINE exactly as written (all of TEXT\n"
         "                         when it does not begin with \"--\"); no shell reads TEXT\n"
         "  --run CMD              one more call in the same loaded module (repeatable; COMMAND LINE is the first)\n"
         "  --json                 one JSON object per call instead of the text summary\n"
         "  --time                 print the virtual firmware time each call took\n"
         "  --no-manager           no diagnostics manager (the module then does not start)\n"
         "  --no-stderr            no error console in the system table\n"
         "  --no-collation         no Unicode Collation protocol\n"
         "  --no-file-system       the image's device carries no file system\n"
         "  -h, --help             this text\n"
         "Exit status: 0 when every call passed or was skipped, else the worst call's result kind\n"
         "(8 software error, then 3 failed, then 2 cancelled, then 7, 6, 5); 64 for a bad invocation\n"
         "or a machine description that cannot be built; 70 when the module does not start; 71 when\n"
         "a call would wait past 2^36 s of virtual time (a wait without an end); 75 when the\n"
         "firmware's boot watchdog reset the machine.\n";
}

namespace {

// --args TEXT as the argument list it stands for: its options as words, and its command
// line, exactly as written, as the one word after "--".
std::vector<std::string> ArgsText(const std::string &Text) {
  const size_t Start = Text.find_first_not_of(" \t");
  if (Start == std::string::npos) return {};
  if (Text.compare(Start, 2, "--") != 0) return {"--", Text.substr(Start)};
  std::vector<std::string> Out;
  size_t At = Start;
  while (At != std::string::npos) {
    const size_t End = Text.find_first_of(" \t", At);
    const std::string Word = Text.substr(At, End == std::string::npos ? std::string::npos : End - At);
    if (Word == "--") {
      Out.push_back("--");
      const size_t Rest = End == std::string::npos ? End : Text.find_first_not_of(" \t", End);
      if (Rest != std::string::npos) Out.push_back(Text.substr(Rest));
      return Out;
    }
    Out.push_back(Word);
    At = End == std::string::npos ? End : Text.find_first_not_of(" \t", End);
  }
  return Out;
}

constexpr unsigned short kScanF8 = 0x12, kScanEsc = 0x17;

// One word of --keys; false for a word that names no key.
bool ParseKey(std::string Word, Key *Out) {
  Key K;
  if (Word.size() > 1 && Word[0] == '+') {
    K.Ahead = true;
    Word.erase(0, 1);
  }
  if (Word == "enter")
    K.Char = u'\r';
  else if (Word == "esc")
    K.ScanCode = kScanEsc;
  else if (Word == "f8")
    K.ScanCode = kScanF8;
  else if (Word == "space")
    K.Char = u' ';
  else if (Word == "comma")
    K.Char = u',';
  else if (Word.size() == 1 && Word[0] > ' ' && Word[0] < 0x7F)
    K.Char = static_cast<char16_t>(Word[0]);
  else
    return false;
  *Out = K;
  return true;
}

}  // namespace

bool ParseSimOptions(const std::vector<std::string> &Given, SimOptions *Out, std::string *Error) {
  // --args TEXT stands for the options and the command line it holds, in its place.
  std::vector<std::string> Args;
  for (size_t k = 0; k < Given.size(); ++k) {
    if (Given[k] == "--") {
      Args.insert(Args.end(), Given.begin() + static_cast<std::ptrdiff_t>(k), Given.end());
      break;
    }
    if (Given[k] != "--args") {
      Args.push_back(Given[k]);
      continue;
    }
    if (k + 1 >= Given.size()) {
      *Error = "--args needs a value";
      return false;
    }
    const std::vector<std::string> Held = ArgsText(Given[++k]);
    if (k + 1 < Given.size() || std::find(Held.begin(), Held.end(), "--args") != Held.end()) {
      *Error = "--args must come last, once";
      return false;
    }
    Args.insert(Args.end(), Held.begin(), Held.end());
  }
  SimOptions O;
  std::vector<std::string> Runs;
  std::string Command;
  bool HaveCommand = false;
  size_t i = 0;
  auto Value = [&](const std::string &Name, std::string *V) {
    if (i + 1 >= Args.size()) {
      *Error = Name + " needs a value";
      return false;
    }
    *V = Args[++i];
    return true;
  };
  for (; i < Args.size(); ++i) {
    const std::string &A = Args[i];
    std::string V;
    if (A == "--") {
      ++i;
      break;
    }
    if (A == "-h" || A == "--help") {
      O.Help = true;
    } else if (A == "--machine") {
      if (!Value(A, &O.Machine)) return false;
    } else if (A == "--volume") {
      if (!Value(A, &O.Volume)) return false;
    } else if (A == "--image-path") {
      if (!Value(A, &O.ImagePath)) return false;
      if (O.ImagePath.empty() || O.ImagePath[0] != '\\') {
        *Error = "--image-path must begin with \"\\\"";
        return false;
      }
    } else if (A == "--var") {
      if (!Value(A, &V)) return false;
      const size_t Eq = V.find('=');
      if (Eq == std::string::npos || Eq == 0) {
        *Error = "--var takes NAME=VALUE";
        return false;
      }
      O.Variables.emplace_back(V.substr(0, Eq), V.substr(Eq + 1));
    } else if (A == "--answer") {
      if (!Value(A, &V)) return false;
      if (V == "enter")
        O.Answers.push_back(Answer::Enter);
      else if (V == "cancel")
        O.Answers.push_back(Answer::Cancel);
      else if (V == "error")
        O.Answers.push_back(Answer::Error);
      else {
        *Error = "--answer takes enter, cancel or error, not \"" + V + "\"";
        return false;
      }
    } else if (A == "--keys") {
      if (!Value(A, &V)) return false;
      O.Keyboard = true;
      size_t Start = 0;
      while (Start <= V.size()) {
        size_t End = V.find(',', Start);
        if (End == std::string::npos) End = V.size();
        Key K;
        if (!ParseKey(V.substr(Start, End - Start), &K)) {
          *Error = "--keys takes enter, esc, f8, space, comma or one character, each with an optional +, not \"" +
                   V.substr(Start, End - Start) + "\"";
          return false;
        }
        O.Keys.push_back(K);
        Start = End + 1;
      }
    } else if (A == "--run") {
      if (!Value(A, &V)) return false;
      Runs.push_back(V);
    } else if (A == "--runtime") {
      O.RunTime = true;
    } else if (A == "--json") {
      O.Json = true;
    } else if (A == "--time") {
      O.Time = true;
    } else if (A == "--no-manager") {
      O.Manager = false;
    } else if (A == "--no-stderr") {
      O.StdErr = false;
    } else if (A == "--no-collation") {
      O.Collation = false;
    } else if (A == "--no-file-system") {
      O.FileSystem = false;
    } else if (A.rfind("--", 0) == 0) {
      *Error = "unknown option " + A;
      return false;
    } else {
      break;  // the command line begins
    }
  }
  for (; i < Args.size(); ++i) {
    Command += (HaveCommand ? " " : "") + Args[i];
    HaveCommand = true;
  }
  if (HaveCommand || Runs.empty()) O.Calls.push_back(Command);
  for (auto &R : Runs) O.Calls.push_back(R);
  *Out = std::move(O);
  return true;
}

}  // namespace sim
