// Keys from the firmware's console input.
#pragma once

#include "uefi/Uefi.h"

EFI_STATUS ReadKeyNoWait(EFI_INPUT_KEY *Key);
BOOLEAN CheckUserInterrupt(UINT16 *ScanCode);
BOOLEAN WaitForKey(EFI_INPUT_KEY *Key);
BOOLEAN WaitForEnter();
