// Completion and normalisation of file paths on the module volume.
#include "efiutil/DebugLog.h"
#include "efiutil/Print.h"
#include "efiutil/Strings.h"

namespace {
constexpr UINTN PATH_CHARS = 512;        // working texts: 511 characters and the terminator
constexpr UINTN HOME_BUFFER_SIZE = 512;  // bytes: the home directory keeps at most 255 characters
}  // namespace

VOID NormalizePath(CHAR16 *Path) {
  CHAR16 Work[PATH_CHARS];
  BufferPrint(Work, sizeof Work, "%s", Path);

  CHAR16 Result[PATH_CHARS];
  UINTN Length = 0;
  Result[0] = 0;
  CHAR16 *Position = nullptr;
  for (CHAR16 *Piece = NextToken(Work, u"\\", &Position); Piece != nullptr;
       Piece = NextToken(nullptr, u"\\", &Position)) {
    if (TextCompare(Piece, u"..") == 0) {
      CHAR16 *Last = FindLastChar(Result, u'\\');
      if (Last != nullptr) {
        *Last = 0;
        Length = (UINTN)(Last - Result);
      }
    } else if (TextCompare(Piece, u".") != 0) {
      // Cut, never overflow, when the pieces outgrow the working text.
      Length += BufferPrint(Result + Length, (PATH_CHARS - Length) * sizeof(CHAR16), "\\%s", Piece) - 1;
    }
  }
  TextCopy(Path, Result);
}

VOID CompletePath(CHAR16 *Path) {
  if (Path[0] == u'\\') {
    NormalizePath(Path);
    return;
  }
  CHAR16 Home[HOME_BUFFER_SIZE / sizeof(CHAR16)];
  Home[0] = 0;
  GetHomeDirectory(Home, sizeof Home);
  CHAR16 Work[PATH_CHARS];
  BufferPrint(Work, sizeof Work, "%s\\%s", Home, Path);
  NormalizePath(Work);
  TextCopy(Path, Work);
}
