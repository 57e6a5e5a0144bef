// Machine descriptions for the runner: any text is built into a fresh emulated firmware
// or refused with a reason of one line, and a built machine is taken down again cleanly.
#include <string>

#include "platform/host/machine/DescribedMachine.h"
#include "tests/fuzz/FuzzSupport.h"

FUZZ_ENTRY {
  host::Firmware::Options O;
  O.PoolArenaBytes = 4u << 20;
  host::Firmware Fw(O);
  std::string Error;
  auto M = host::DescribedMachine::FromJson(std::string(reinterpret_cast<const char *>(Data), Size), Fw, &Error);
  if (M == nullptr && Error.empty()) fuzz::Finding("a refusal that gives no reason");
  if (M == nullptr && Error.find('\n') != std::string::npos) fuzz::Finding("a refusal of more than one line: " + Error);
  M.reset();
  if (!Fw.Violations().Empty()) fuzz::Finding(Fw.Violations().Joined());
  return 0;
}
