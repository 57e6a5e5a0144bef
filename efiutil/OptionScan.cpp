// The command-line scanner.
#include "efiutil/OptionScan.h"

#include "efiutil/EfiDriverLib.h"
#include "efiutil/Memory.h"
#include "efiutil/Strings.h"

EFI_STATUS BeginOptionScan(const CHAR16 *CommandLine, OPTION_SCAN *Scan) {
  if (CommandLine == nullptr || Scan == nullptr) return EFI_INVALID_PARAMETER;
  Scan->Copy = nullptr;
  Scan->Cursor = nullptr;
  UINTN Size = TextSize(CommandLine);
  VOID *Block = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, Size, &Block)) || Block == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  MemFill(Block, Size, 0);
  MemCopy(Block, CommandLine, Size);
  Scan->Copy = (CHAR16 *)Block;
  Scan->Cursor = Scan->Copy;
  return EFI_SUCCESS;
}

UINTN GetNextOption(OPTION_SCAN *Scan, CHAR16 **Name, CHAR16 **Value) {
  if (Name != nullptr) *Name = nullptr;
  if (Value != nullptr) *Value = nullptr;
  if (Scan == nullptr || Scan->Cursor == nullptr) return 0;
  CHAR16 *p = Scan->Cursor;
  if (*p == 0) return 0;

  // Text up to the next "-" that follows a blank is not part of any option.
  if (*p != u'-') {
    for (++p; *p != 0 && !(*p == u'-' && IsBlank(p[-1])); ++p) {
    }
    if (*p == 0) {
      Scan->Cursor = p;
      return 0;
    }
  }

  ++p;  // the one "-" of the option
  CHAR16 *OptionName = p;
  while (*p != 0 && *p != u'=' && !IsBlank(*p)) ++p;
  CHAR16 *OptionValue = nullptr;
  UINTN Result = 1;
  if (*p == u'=') {
    *p++ = 0;
    bool Quoted = *p == u'"';
    if (Quoted) ++p;
    OptionValue = p;
    while (*p != 0 && (Quoted ? *p != u'"' : !IsBlank(*p))) ++p;
    if (*p == 0) {
      Result = 2;
    } else {
      *p++ = 0;
    }
  } else if (*p != 0) {
    *p++ = 0;  // the blank after a name without value
  }
  TextToLower(OptionName);
  Scan->Cursor = p;
  if (Name != nullptr) *Name = OptionName;
  if (Value != nullptr) *Value = OptionValue;
  return Result;
}

VOID EndOptionScan(OPTION_SCAN *Scan) {
  if (Scan == nullptr) return;
  if (Scan->Copy != nullptr) gBS->FreePool(Scan->Copy);
  Scan->Copy = nullptr;
  Scan->Cursor = nullptr;
}
