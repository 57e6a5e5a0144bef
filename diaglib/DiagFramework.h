// Results, progress, prompts and framework start-up.
#pragma once

#include "uefi/Uefi.h"

enum DIAG_TEST_RESULT : UINT32 {
  DIAG_RESULT_IN_PROGRESS = 0,
  DIAG_RESULT_PASSED = 1,
  DIAG_RESULT_CANCELLED = 2,
  DIAG_RESULT_FAILED = 3,
  DIAG_RESULT_SKIPPED = 4,
  DIAG_RESULT_NOT_AVAILABLE = 5,
  DIAG_RESULT_NOT_INSTALLED = 6,
  DIAG_RESULT_WARNING = 7,
  DIAG_RESULT_SOFTWARE_ERROR = 8,
};

// Records the system table and the manager slot (the address of the variable holding the
// manager interface pointer, read afresh at every call), and sets the debug level from the
// "DIAG_DEBUG" variable of any vendor when it exists and fits in 64 bytes. Always EFI_SUCCESS.
EFI_STATUS InitializeCommonLib(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable,
                               EFI_UEFI_QVR_MANAGER_PROTOCOL **ManagerSlot);
// The manager interface when registered (slot and pointer both set), else NULL.
EFI_UEFI_QVR_MANAGER_PROTOCOL *DiagGetManager();
// The system table recorded by InitializeCommonLib, or NULL before it.
EFI_SYSTEM_TABLE *DiagGetSystemTable();

// Reports progress: to the manager's ReportProgress when registered; otherwise prints
// "progress ..." and reads one waiting key: Esc gives DIAG_RESULT_CANCELLED, F8
// DIAG_RESULT_FAILED, anything else DIAG_RESULT_IN_PROGRESS in *UserChoice (may be NULL).
// Always EFI_SUCCESS.
EFI_STATUS DiagReportProgress(UINT32 Percent, UINT32 SecondsRemaining, UINT32 *UserChoice);
// Shows message MessageNumber of MessageFile (completed against the home directory): the
// manager's PromptUser when registered, whose status is returned; otherwise the text (or an
// "Unable to get Message" line) and "Press Enter to Continue", waits for Enter and returns
// the status of the message lookup.
EFI_STATUS DiagPromptUser(UINT32 MessageNumber, const CHAR16 *MessageFile);
