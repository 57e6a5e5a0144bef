// The two interface functions that take a command line: the expected run time of a test
// and the run of a test with its result kind and error code.
#include "diaglib/DiagFramework.h"
#include "diaglib/DiagOutput.h"
#include "module/CommandLine.h"
#include "module/DiagModule.h"
#include "module/Dispatch.h"

namespace {

constexpr UINT32 kInteractiveTestSeconds = 60;
constexpr UINT32 kTestSeconds = 1;

// The manager's result kind for the outcome code a test left in ErrorCode.
DIAG_TEST_RESULT ResultOf(UINT32 ErrorCode) {
  switch (ErrorCode) {
    case 0:
      return DIAG_RESULT_PASSED;
    case FIREWIRE_ERROR_USER_CANCELLED:
      return DIAG_RESULT_CANCELLED;
    case FIREWIRE_ERROR_INVALID_PARAMETER:
    case FIREWIRE_ERROR_SOFTWARE:
      return DIAG_RESULT_SOFTWARE_ERROR;
    default:
      return DIAG_RESULT_FAILED;
  }
}

}  // namespace

EFI_STATUS EFIAPI QvrGetTestRunTime(UINT32 Parm, CHAR16 *Options, UINT32 *Seconds) {
  DiagTrace("QvrGetTestRunTime() called with parm %d, and options %s.\r\n", Parm, Options);
  if (Parm > 1 || Options == NULL || Seconds == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  *Seconds = 0;
  FIREWIRE_TEST_CONFIG Config;
  EFI_STATUS Status = ParseCommandLine(&Config, Options);
  if (Status == EFI_SUCCESS) {
    *Seconds = Config.SubTest == FIREWIRE_SUBTEST_INTERACTIVE_PORT_TEST ? kInteractiveTestSeconds : kTestSeconds;
  } else if (Status == FIREWIRE_REQUEST_HANDLED) {
    Status = EFI_SUCCESS;
  }
  FreeTestConfig(&Config);
  return Status;
}

EFI_STATUS EFIAPI QvrRunTest(UINT32 Parm, CHAR16 *Options, UINT32 *Result, UINT32 *ErrorCode) {
  if (Result == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  *Result = DIAG_RESULT_IN_PROGRESS;
  if (ErrorCode == NULL) {
    *Result = DIAG_RESULT_SOFTWARE_ERROR;
    return EFI_INVALID_PARAMETER;
  }
  *ErrorCode = 0;
  if (Parm > 1 || Options == NULL) {
    *ErrorCode = FIREWIRE_ERROR_INVALID_PARAMETER;
    *Result = DIAG_RESULT_SOFTWARE_ERROR;
    return EFI_INVALID_PARAMETER;
  }

  FIREWIRE_TEST_CONFIG Config;
  EFI_STATUS Status = ParseCommandLine(&Config, Options);
  if (Status == FIREWIRE_REQUEST_HANDLED) {
    *Result = DIAG_RESULT_SKIPPED;
    Status = EFI_SUCCESS;
  } else if (Status != EFI_SUCCESS) {
    if (Status == EFI_INVALID_PARAMETER) {
      PrintUsage(NULL);
    }
    *ErrorCode = FIREWIRE_ERROR_INVALID_PARAMETER;
    *Result = DIAG_RESULT_SOFTWARE_ERROR;
  } else {
    TraceTestConfig(&Config);
    RunSubTest(&Config);  // the outcome is in ErrorCode
    *Result = ResultOf(Config.ErrorCode);
    *ErrorCode = Config.ErrorCode;
  }
  FreeTestConfig(&Config);
  return Status;
}
