// Device paths as the firmware hands them out: nodes of any type, subtype and content,
// each within the path and the path ended by an end node, as their text.
#include <cstring>

#include "efiutil/DevicePathText.h"
#include "tests/fuzz/FuzzSupport.h"

FUZZ_ENTRY {
  // Each node: type, subtype, a length byte (the node's own length, 4 and more, capped by
  // what the input still holds), then its content.
  std::vector<uint8_t> Path;
  fuzz::Reader In(Data, Size);
  while (In.Left() >= 3 && Path.size() < 4096) {
    const uint8_t Type = In.Byte();
    const uint8_t SubType = In.Byte();
    size_t Want = In.Byte();
    size_t Got = 0;
    const uint8_t *Body = In.Take(Want, &Got);
    if (Type == 0x7F && (SubType == 0xFF || SubType == 0x01)) continue;  // the end nodes come last
    const size_t Length = 4 + Got;
    Path.insert(Path.end(), {Type, SubType, (uint8_t)(Length & 0xFF), (uint8_t)(Length >> 8)});
    Path.insert(Path.end(), Body, Body + Got);
  }
  Path.insert(Path.end(), {0x7F, 0xFF, 0x04, 0x00});
  fuzz::Host::Get().Check([&] {
    const auto *Dp = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Path.data());
    CHAR16 *Whole = DevicePathText(Dp);
    CHAR16 *First = DevicePathFirstNodeText(Dp);
    if (Whole == NULL || First == NULL) fuzz::Finding("no text");
    size_t Chars = 0;
    while (Whole[Chars] != 0) ++Chars;
    if ((Chars + 1) * 2 >= 960) fuzz::Finding("the whole path's text reaches 960 bytes");
    gBS->FreePool(Whole);
    gBS->FreePool(First);
  });
  return 0;
}
