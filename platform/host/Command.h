// Running a shell command from the host side (the tests run our runners this way): what it
// printed on standard output and its exit status.
#pragma once

#include <string>

namespace host {

struct CommandRun {
  int Exit = -1;    // the exit status; -1 when it could not start or did not exit
  std::string Out;  // standard output (add " 2>&1" to the command for its errors too)
};
CommandRun RunCommand(const std::string &Command);

}  // namespace host
