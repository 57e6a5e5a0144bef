// Keys from the firmware's console input.
#include "efiutil/Keys.h"

#include "efiutil/EfiDriverLib.h"

EFI_STATUS ReadKeyNoWait(EFI_INPUT_KEY *Key) {
  if (Key == nullptr) return EFI_INVALID_PARAMETER;
  return gST->ConIn->ReadKeyStroke(gST->ConIn, Key);
}

BOOLEAN CheckUserInterrupt(UINT16 *ScanCode) {
  EFI_INPUT_KEY Key;
  Key.ScanCode = SCAN_NULL;
  Key.UnicodeChar = 0;
  if (EFI_ERROR(ReadKeyNoWait(&Key))) return FALSE;
  if (Key.ScanCode != SCAN_F8 && Key.ScanCode != SCAN_ESC) return FALSE;
  if (ScanCode != nullptr) *ScanCode = Key.ScanCode;
  return TRUE;
}

BOOLEAN WaitForKey(EFI_INPUT_KEY *Key) {
  if (Key == nullptr) return FALSE;
  for (;;) {
    EFI_STATUS Status = ReadKeyNoWait(Key);
    if (Status == EFI_SUCCESS) return TRUE;
    // Only "no key yet" is worth waiting for; a console that fails otherwise
    // (EFI_DEVICE_ERROR, EFI_UNSUPPORTED) would never deliver one.
    if (Status != EFI_NOT_READY) return FALSE;
  }
}

BOOLEAN WaitForEnter() {
  EFI_INPUT_KEY Key;
  Key.ScanCode = SCAN_NULL;
  Key.UnicodeChar = 0;
  do {
    if (!WaitForKey(&Key)) return FALSE;
  } while (Key.UnicodeChar != CHAR_CARRIAGE_RETURN);
  return TRUE;
}
