// The two interfaces between the module and the diagnostics manager.
#pragma once

#include "uefi/UefiBase.h"

// Published by the module on its image handle; the manager calls the slots by place.
inline constexpr EFI_GUID EFI_UEFI_DIAG_MODULE_PROTOCOL_GUID = {
    0xB49FB783, 0x6096, 0x4640, {0x81, 0x3B, 0xEE, 0x93, 0xBB, 0xE3, 0xE6, 0xCF}};

typedef EFI_STATUS(EFIAPI *DIAG_GET_TEST_RUN_TIME)(UINT32 Parm, CHAR16 *Options, UINT32 *Seconds);
typedef EFI_STATUS(EFIAPI *DIAG_GET_NAME)(CHAR16 *Buffer, UINT32 BufferSize);
typedef EFI_STATUS(EFIAPI *DIAG_GET_VERSION)(UINT32 *Major, UINT32 *Minor, CHAR16 **Note);
typedef EFI_STATUS(EFIAPI *DIAG_RUN_TEST)(UINT32 Parm, CHAR16 *Options, UINT32 *Result, UINT32 *ErrorCode);

struct EFI_UEFI_DIAG_MODULE_PROTOCOL {
  DIAG_GET_TEST_RUN_TIME GetTestRunTime;
  DIAG_GET_NAME GetName;
  DIAG_GET_VERSION GetVersion;
  DIAG_RUN_TEST RunTest;
};
static_assert(sizeof(EFI_UEFI_DIAG_MODULE_PROTOCOL) == 4 * sizeof(VOID *));

// Published by the diagnostics manager. The module calls slots 0, 2 and 4 only.
inline constexpr EFI_GUID EFI_UEFI_QVR_MANAGER_PROTOCOL_GUID = {
    0x7EDFAFED, 0x5779, 0x4A29, {0x90, 0xBE, 0x55, 0x22, 0x28, 0xF6, 0xBD, 0x21}};

typedef EFI_STATUS(EFIAPI *QVR_REPORT_PROGRESS)(UINT32 PercentDone, UINT32 SecondsRemaining, UINT32 *UserChoice);
typedef EFI_STATUS(EFIAPI *QVR_OUTPUT_TEXT)(const CHAR16 *Text);
typedef EFI_STATUS(EFIAPI *QVR_PROMPT_USER)(UINT32 MessageNumber, const CHAR16 *MessageFile);
typedef EFI_STATUS(EFIAPI *QVR_UNUSED_SLOT)(VOID);

struct EFI_UEFI_QVR_MANAGER_PROTOCOL {
  QVR_REPORT_PROGRESS ReportProgress;  // slot 0
  QVR_UNUSED_SLOT Slot1;               // never called by the module
  QVR_OUTPUT_TEXT OutputText;          // slot 2
  QVR_UNUSED_SLOT Slot3;               // never called by the module
  QVR_PROMPT_USER PromptUser;          // slot 4
};
static_assert(offsetof(EFI_UEFI_QVR_MANAGER_PROTOCOL, PromptUser) == 4 * sizeof(VOID *));
