// The dispatch of a parsed run: validation of its options, the sub-test, the repetition
// of the port count test, and the verdict line.
#include "module/Dispatch.h"

#include "diaglib/DiagOutput.h"
#include "diaglib/DiagTestTable.h"
#include "efiutil/EfiDriverLib.h"
#include "module/CommandLine.h"
#include "subtest/SubTests.h"

namespace {

struct VERDICT_LINES {
  const CHAR8 *Passed;
  const CHAR8 *Failed;  // NULL: no failure line
};

// Indexed by FIREWIRE_SUBTEST; every other value is dispatched to ListHostAdapters.
constexpr VERDICT_LINES kVerdicts[] = {
    {"Firewire List Host Adapters - PASSED\r\n", NULL},
    {"Firewire List Host Adapters - PASSED\r\n", NULL},
    {"Firewire Host Adapter Test - PASSED\r\n", "Firewire Host Adapter Test - FAILED\r\n"},
    {"Firewire Detect Device Test - PASSED\r\n", "Firewire Detect Device Test - FAILED\r\n"},
    {"Firewire Detect All - PASSED\r\n", "Firewire Detect All - FAILED\r\n"},
    {"Firewire Port Count Test - PASSED\r\n", "Firewire Port Count Test - FAILED\r\n"},
    {"Firewire Interactive Port Test - PASSED\r\n", "Firewire Interactive Port Test - FAILED\r\n"},
};
constexpr UINTN kVerdictCount = sizeof(kVerdicts) / sizeof(kVerdicts[0]);

// PortCountTest: Retries + 1 passes at most, DelayBeforeRetry seconds apart, until one passes.
EFI_STATUS RunPortCountTest(FIREWIRE_TEST_CONFIG *Config) {
  UINT64 TriesLeft = (UINT64)Config->Retries + 1;
  for (;;) {
    EFI_STATUS Status = RunPortCountPass(Config);
    if (Status == EFI_SUCCESS || --TriesLeft == 0) {
      return Status;
    }
    WaitSeconds(Config->DelayBeforeRetry);
  }
}

}  // namespace

EFI_STATUS RunSubTest(FIREWIRE_TEST_CONFIG *Config) {
  if (Config == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  DiagTrace("Name: %s\r\n", gDiagModuleDescriptor.Name);
  DiagTrace("Filename: %s\r\n", gDiagModuleDescriptor.FileName);
  DiagTrace("Version: %s\r\n", gDiagModuleDescriptor.Version);
  // The whole address in 64 bits: the same text as a 32-bit field on IA32, uncut on X64.
  DiagTrace("test_list: 0x%lx\r\n", (UINT64)(UINTN)gDiagModuleDescriptor.Tests);
  DiagTrace("TestName: #%s#\r\n", TestName);

  if (!DiagValidateTestArguments(&gDiagModuleDescriptor, TestName)) {
    DiagPrintError("Integrity Check Failed\r\n");
    Config->ErrorCode = EfiStatusCode32(EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }

  EFI_STATUS Status;
  switch (Config->SubTest) {
    case FIREWIRE_SUBTEST_HOST_ADAPTER:
      Status = RunHostAdapterTest(Config);
      break;
    case FIREWIRE_SUBTEST_DETECT_DEVICE:
      Status = RunDetectDeviceTest(Config);
      break;
    case FIREWIRE_SUBTEST_DETECT_ALL:
      Status = RunDetectAllTest(Config);
      break;
    case FIREWIRE_SUBTEST_PORT_COUNT:
      Status = RunPortCountTest(Config);
      break;
    case FIREWIRE_SUBTEST_INTERACTIVE_PORT_TEST:
      Status = RunInteractivePortTest(Config);
      break;
    default:
      Status = ListHostAdapters(Config);
      break;
  }

  const VERDICT_LINES &Verdict = kVerdicts[(UINT32)Config->SubTest < kVerdictCount ? (UINT32)Config->SubTest : 0];
  if (Status == EFI_SUCCESS) {
    DiagTrace("%a", Verdict.Passed);
  } else if (Verdict.Failed != NULL) {
    DiagTrace("%a", Verdict.Failed);
  }
  return Status;
}
