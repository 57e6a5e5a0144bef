#include "platform/host/Command.h"

#include <sys/wait.h>

#include <cstdio>

namespace host {

CommandRun RunCommand(const std::string &Command) {
  CommandRun R;
  FILE *P = popen(Command.c_str(), "r");
  if (P == nullptr) return R;
  char Buf[4096];
  size_t N;
  while ((N = fread(Buf, 1, sizeof Buf, P)) > 0) R.Out.append(Buf, N);
  const int Status = pclose(P);
  R.Exit = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  return R;
}

}  // namespace host
