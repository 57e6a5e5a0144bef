// Prompt texts through the module's own message lookup, linked from the module's objects.
// The lookup reads files on "its" volume: the set-up of the module's file access, run here
// for the manager's own image, makes that the manager's volume (the same disk).
#include "platform/efi/manager/ManagerMessages.h"

#include "diaglib/DiagMessage.h"
#include "diaglib/DiagOutput.h"
#include "efiutil/EfiDriverLib.h"
#include "platform/efi/manager/ManagerIo.h"

namespace {
bool mFileAccessReady = false;
}

EFI_STATUS ManagerLookUpMessage(UINT32 Number, const CHAR16 *FilePath, CHAR16 **Text) {
  if (!mFileAccessReady) {
    EFI_STATUS Status = InitializeDebugLog(gManagerImage, gST);
    if (EFI_ERROR(Status)) return Status;
    mFileAccessReady = true;
  }
  return DiagGetMessage("eng", Number, FilePath, Text);
}
