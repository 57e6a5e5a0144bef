// Message file lookup: each try loads the message file afresh, searches the tree,
// copies one text out and frees the tree again.
#include "diaglib/DiagMessage.h"

#include "efiutil/EfiDriverLib.h"
#include "efiutil/Memory.h"
#include "efiutil/Path.h"
#include "efiutil/Strings.h"

namespace {

constexpr UINTN kPathCharacters = 512;
constexpr UINTN kLanguageCharacters = 16;

bool IsEnglish(const CHAR8 *Language) { return AsciiCompareNoCase(Language, "eng") == 0; }

}  // namespace

EFI_STATUS DiagGetMessageFromFile(const CHAR8 *Language, UINT32 MessageNumber, const CHAR16 *FilePath,
                                  CHAR16 **Text) {
  if (Text == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Text = nullptr;
  if (Language == nullptr || FilePath == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  CHAR16 Path[kPathCharacters];
  TextCopyBounded(Path, FilePath, sizeof(Path));
  Path[kPathCharacters - 1] = 0;
  CompletePath(Path);

  XML_NODE *Document;
  EFI_STATUS Status = XmlLoad(Path, &Document, TRUE);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  CHAR16 WideLanguage[kLanguageCharacters];
  UINTN Index = 0;
  for (; Index < kLanguageCharacters - 1 && Language[Index] != 0; Index++) {
    WideLanguage[Index] = (CHAR16)(UINT8)Language[Index];
  }
  WideLanguage[Index] = 0;

  Status = EFI_NOT_FOUND;
  const XML_NODE *Message = DiagFindMessage(Document, WideLanguage, MessageNumber);
  if (Message != nullptr) {
    UINTN Size = TextSize(Message->Name);
    VOID *Copy = nullptr;
    Status = gBS->AllocatePool(EfiBootServicesData, Size, &Copy);
    if (!EFI_ERROR(Status) && Copy == nullptr) {
      Status = EFI_OUT_OF_RESOURCES;
    }
    if (!EFI_ERROR(Status)) {
      MemCopy(Copy, Message->Name, Size);
      *Text = (CHAR16 *)Copy;
    }
  }
  XmlFree(Document);
  return Status;
}

EFI_STATUS DiagGetMessage(const CHAR8 *Language, UINT32 MessageNumber, const CHAR16 *FilePath, CHAR16 **Text) {
  if (Text == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Text = nullptr;
  if (Language == nullptr || FilePath == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The alternative file: "x_" in front of the file name, in the same directory.
  CHAR16 Alternative[kPathCharacters];
  const CHAR16 *Separator = FindLastChar(FilePath, '\\');
  UINTN NameStart = Separator == nullptr ? 0 : (UINTN)(Separator - FilePath) + 1;
  UINTN Write = 0;
  auto Put = [&](CHAR16 Character) {
    if (Write < kPathCharacters - 1) Alternative[Write++] = Character;
  };
  for (UINTN Read = 0; Read < NameStart; Read++) Put(FilePath[Read]);
  Put('x');
  Put('_');
  for (UINTN Read = NameStart; FilePath[Read] != 0; Read++) Put(FilePath[Read]);
  Alternative[Write] = 0;

  const CHAR16 *Files[] = {FilePath, Alternative};
  EFI_STATUS Status = EFI_NOT_FOUND;
  for (const CHAR16 *File : Files) {
    Status = DiagGetMessageFromFile(Language, MessageNumber, File, Text);
    if (Status != EFI_NOT_FOUND) {
      return Status;
    }
    if (!IsEnglish(Language)) {
      Status = DiagGetMessageFromFile("eng", MessageNumber, File, Text);
      if (Status != EFI_NOT_FOUND) {
        return Status;
      }
    }
  }
  return Status;
}
