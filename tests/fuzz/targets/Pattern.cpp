// Patterns and the texts they are matched against: the first byte chooses case
// sensitivity and greediness, the pattern runs to the first zero byte, the text follows.
// The search backtracks over every combination of repetition counts, so its cost grows
// with the text's length to the power of the open-ended elements: arbitrary patterns
// (up to 24 characters) meet the first 12 characters of the text, and the pattern the
// module itself uses (the XML declaration's version) meets the whole text.
#include <algorithm>
#include <cstring>

#include "tests/fuzz/FuzzSupport.h"
#include "xml/Pattern.h"

FUZZ_ENTRY {
  if (Size == 0) return 0;
  const uint8_t Flags = Data[0];
  const uint8_t *Rest = Data + 1;
  const size_t Left = Size - 1;
  const uint8_t *Zero = static_cast<const uint8_t *>(std::memchr(Rest, 0, Left));
  const size_t PatternBytes = Zero != nullptr ? (size_t)(Zero - Rest) : Left;
  std::vector<CHAR16> Pattern = fuzz::Text16(Rest, PatternBytes);
  if (Pattern.size() > 25) {
    Pattern.resize(24);
    Pattern.push_back(0);
  }
  const std::vector<CHAR16> Text =
      Zero != nullptr ? fuzz::Text16(Zero + 1, Left - PatternBytes - 1) : std::vector<CHAR16>{0};
  std::vector<CHAR16> Short(Text.begin(), Text.begin() + (long)std::min<size_t>(Text.size() - 1, 12));
  Short.push_back(0);
  static const CHAR16 kVersionPattern[] = u"[1][.][0-9]+";
  auto Search = [&](const std::vector<CHAR16> &In, const CHAR16 *P) {
    const CHAR16 *Start = NULL;
    UINT32 Length = 0;
    const EFI_STATUS Status = PatternSearch(In.data(), P, (Flags & 1) != 0, (Flags & 2) != 0, &Start, &Length);
    if (Status != EFI_SUCCESS && Status != EFI_INVALID_PARAMETER) fuzz::Finding("an undocumented status");
    const CHAR16 *End = In.data() + In.size() - 1;
    if (Start != NULL) {
      if (Start < In.data() || Start > End || Start + Length > End) fuzz::Finding("a match outside the text");
    } else if (Length != 0) {
      fuzz::Finding("a length without a match");
    }
  };
  fuzz::Host::Get().Check([&] {
    Search(Short, Pattern.data());
    Search(Text, kVersionPattern);
    PATTERN_ELEMENT *Elements = NULL;
    if (PatternCompile(Pattern.data(), &Elements) == EFI_SUCCESS) {
      PatternFree(Elements);
    } else if (Elements != NULL) {
      fuzz::Finding("a failed compile handed out elements");
    }
  });
  return 0;
}
