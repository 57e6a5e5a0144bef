// Prompt texts through the module's own message lookup, linked from the module's objects.
#include "platform/efi/manager/ManagerMessages.h"

#include "diaglib/DiagMessage.h"

EFI_STATUS ManagerLookUpMessage(UINT32 Number, const CHAR16 *FilePath, CHAR16 **Text) {
  return DiagGetMessage("eng", Number, FilePath, Text);
}
