// Linked instead of ManagerMessages.cpp while the module's message lookup cannot be linked
// yet: prompts are then shown with their numbers only.
#include "platform/efi/manager/ManagerMessages.h"

EFI_STATUS ManagerLookUpMessage(UINT32 Number, const CHAR16 *FilePath, CHAR16 **Text) {
  (VOID) Number;
  (VOID) FilePath;
  *Text = nullptr;
  return EFI_UNSUPPORTED;
}
