// Command lines of a run, as the manager hands them over: parsed into a test
// configuration, traced, the options validated against the test table as the dispatch
// does, and released; a command line that is refused prints the usage, as a run does.
#include "diaglib/DiagTestTable.h"
#include "module/CommandLine.h"
#include "tests/fuzz/FuzzSupport.h"

FUZZ_ENTRY {
  std::vector<CHAR16> Line = fuzz::Text16(Data, Size);
  // The switches a command line may change persist from call to call: each input starts
  // from the same ones, with every trace line printed.
  static CHAR16 All[] = u"all";
  fuzz::Host::Get().Check([&] {
    DiagSetDebugLevel(All);
    DiagSetConsoleOutput(TRUE);
    FIREWIRE_TEST_CONFIG Config;
    const EFI_STATUS Status = ParseCommandLine(&Config, Line.data());
    if (Status == EFI_SUCCESS) {
      TraceTestConfig(&Config);
      if (Config.SubTest > FIREWIRE_SUBTEST_INTERACTIVE_PORT_TEST) fuzz::Finding("an unknown sub-test");
      const BOOLEAN Valid = DiagValidateTestArguments(&gDiagModuleDescriptor, TestName);
      if (Valid && Config.SubTest == FIREWIRE_SUBTEST_NONE) {
        fuzz::Finding("a command line without a test passes validation");
      }
    } else if (Status == EFI_INVALID_PARAMETER) {
      PrintUsage(NULL);
    } else if (Status != FIREWIRE_REQUEST_HANDLED) {
      fuzz::Finding("ParseCommandLine returned an undocumented status");
    }
    FreeTestConfig(&Config);
  });
  return 0;
}
