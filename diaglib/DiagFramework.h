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

// ManagerSlot: the address of the variable holding the manager interface pointer.
EFI_STATUS InitializeCommonLib(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable,
                               EFI_UEFI_QVR_MANAGER_PROTOCOL **ManagerSlot);
// The manager interface when registered (slot and pointer both set), else NULL.
EFI_UEFI_QVR_MANAGER_PROTOCOL *DiagGetManager();
EFI_SYSTEM_TABLE *DiagGetSystemTable();

EFI_STATUS DiagReportProgress(UINT32 Percent, UINT32 SecondsRemaining, UINT32 *UserChoice);
EFI_STATUS DiagPromptUser(UINT32 MessageNumber, const CHAR16 *MessageFile);
