// The command line of pallistor-sim.
#pragma once

#include <string>
#include <vector>

namespace sim {

enum class Answer { Enter, Cancel, Error };

struct SimOptions {
  std::string Machine = "one-adapter";
  std::string Volume;  // empty: a fresh directory under the build directory
  std::string ImagePath = "\\EFI\\Tools\\Pallistor.efi";
  std::vector<std::pair<std::string, std::string>> Variables;
  std::vector<Answer> Answers;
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
