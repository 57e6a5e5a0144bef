// The command line of pallistor-sim.
#pragma once

#include <string>
#include <vector>

namespace sim {

enum class Answer { Enter, Cancel, Error };

// One key of --keys: pressed once the manager waits for a key, or typed ahead (already
// pressed when the keyboard is next read, while a test runs).
struct Key {
  unsigned short ScanCode = 0;
  char16_t Char = 0;
  bool Ahead = false;
};

struct SimOptions {
  std::string Machine = "one-adapter";
  std::string Volume;  // empty: a fresh directory under the build directory
  std::string ImagePath = "\\EFI\\Tools\\Pallistor.efi";
  std::vector<std::pair<std::string, std::string>> Variables;
  std::vector<Answer> Answers;
  bool Keyboard = false;  // --keys given: prompts no --answer answers read the keyboard
  std::vector<Key> Keys;
  bool RunTime = false;
  bool Json = false;
  bool Time = false;
  bool Manager = true;
  bool StdErr = true;
  bool Collation = true;
  bool FileSystem = true;
  bool Help = false;
  std::vector<std::string> Calls;  // the COMMAND LINE first, then every --run
};

// Parses Args (without the program name). False with the reason in *Error for a bad invocation.
bool ParseSimOptions(const std::vector<std::string> &Args, SimOptions *Out, std::string *Error);
// The usage text.
std::string SimUsage();

}  // namespace sim
