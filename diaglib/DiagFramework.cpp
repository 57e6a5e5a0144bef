// Framework start-up, progress reports and user prompts.
//
// Progress and prompts go to the diagnostics manager while its interface is registered;
// only without it does the framework use the console, the keyboard and the message file.
#include "diaglib/DiagFramework.h"

#include "diaglib/DiagMessage.h"
#include "diaglib/DiagOutput.h"
#include "efiutil/Keys.h"
#include "efiutil/Path.h"
#include "efiutil/Print.h"
#include "efiutil/Variables.h"

namespace {

constexpr UINTN kDebugValueBytes = 64;
constexpr UINTN kPromptPathChars = 512;

EFI_SYSTEM_TABLE *mSystemTable = nullptr;
EFI_BOOT_SERVICES *mBootServices = nullptr;
EFI_UEFI_QVR_MANAGER_PROTOCOL **mManagerSlot = nullptr;

}  // namespace

EFI_STATUS InitializeCommonLib(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable,
                               EFI_UEFI_QVR_MANAGER_PROTOCOL **ManagerSlot) {
  (VOID) ImageHandle;
  mSystemTable = SystemTable;
  mBootServices = SystemTable != nullptr ? SystemTable->BootServices : nullptr;
  mManagerSlot = ManagerSlot;

  // One character more than the value may fill, so that the text is always terminated.
  CHAR16 Value[kDebugValueBytes / sizeof(CHAR16) + 1];
  BOOLEAN Found = FALSE;
  UINTN Size = kDebugValueBytes;
  EFI_STATUS Status = GetVariableByName(u"DIAG_DEBUG", &Found, &Size, Value);
  if (Found && !EFI_ERROR(Status)) {
    UINTN End = Size / sizeof(CHAR16);
    if (End > kDebugValueBytes / sizeof(CHAR16)) End = kDebugValueBytes / sizeof(CHAR16);
    Value[End] = 0;
    DiagSetDebugLevel(Value);
  }
  return EFI_SUCCESS;
}

EFI_UEFI_QVR_MANAGER_PROTOCOL *DiagGetManager() { return mManagerSlot != nullptr ? *mManagerSlot : nullptr; }

EFI_SYSTEM_TABLE *DiagGetSystemTable() { return mSystemTable; }

EFI_STATUS DiagReportProgress(UINT32 Percent, UINT32 SecondsRemaining, UINT32 *UserChoice) {
  EFI_UEFI_QVR_MANAGER_PROTOCOL *Manager = DiagGetManager();
  if (Manager != nullptr) {
    Manager->ReportProgress(Percent, SecondsRemaining, UserChoice);
    return EFI_SUCCESS;
  }
  if (UserChoice != nullptr) *UserChoice = DIAG_RESULT_IN_PROGRESS;
  DiagPrint("progress %d%%, time remaining %ds\r\n", Percent, SecondsRemaining);

  UINT16 ScanCode = SCAN_NULL;
  if (CheckUserInterrupt(&ScanCode)) {
    if (ScanCode == SCAN_ESC) {
      DiagTrace("progress update user interrupt: cancel\r\n");
      if (UserChoice != nullptr) *UserChoice = DIAG_RESULT_CANCELLED;
    } else if (ScanCode == SCAN_F8) {
      DiagTrace("progress update user interrupt: failed\r\n");
      if (UserChoice != nullptr) *UserChoice = DIAG_RESULT_FAILED;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS DiagPromptUser(UINT32 MessageNumber, const CHAR16 *MessageFile) {
  CHAR16 Path[kPromptPathChars];
  BufferPrint(Path, sizeof(Path), "%s", MessageFile);
  CompletePath(Path);

  EFI_UEFI_QVR_MANAGER_PROTOCOL *Manager = DiagGetManager();
  if (Manager != nullptr) return Manager->PromptUser(MessageNumber, Path);

  CHAR16 *Text = nullptr;
  EFI_STATUS Status = DiagGetMessage("eng", MessageNumber, Path, &Text);
  if (!EFI_ERROR(Status)) {
    DiagPrint("%s\r\n", Text);
    DiagPrint("\r\n");
    DiagPrint("Press Enter to Continue\r\n");
    if (Text != nullptr) mBootServices->FreePool(Text);
  } else {
    DiagPrint("Unable to get Message %d from Message File %s. (%r)\r\n", MessageNumber, Path, Status);
    DiagPrint("\r\n");
    DiagPrint("Press Enter to Continue\r\n");
  }
  WaitForEnter();
  return Status;
}
