// Prompt texts for the stand-in manager, from the module's own message file.
#pragma once

#include "uefi/Uefi.h"

// Looks up message Number ("eng") in the message file at FilePath on the volume. On success
// *Text is a pool block the caller frees with FreePool. Otherwise the lookup's status.
EFI_STATUS ManagerLookUpMessage(UINT32 Number, const CHAR16 *FilePath, CHAR16 **Text);
