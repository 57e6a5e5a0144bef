// Text conversions between the firmware's UTF-16 texts and the host's UTF-8.
#pragma once

#include <string>
#include <string_view>

#include "uefi/UefiBase.h"

namespace host {

// UTF-8 of a UTF-16 text; unpaired surrogates become U+FFFD.
std::string Utf8(std::u16string_view Text);
// UTF-8 of a zero-terminated UTF-16 text; NULL gives "".
std::string Utf8(const CHAR16 *Text);
// UTF-16 of a UTF-8 text; malformed bytes become U+FFFD.
std::u16string Utf16(std::string_view Text);
// Length of a zero-terminated UTF-16 text, reading at most Limit characters.
size_t Length16(const CHAR16 *Text, size_t Limit = static_cast<size_t>(-1));
// Text of a GUID in the registry form, e.g. "7EDFAFED-5779-4A29-90BE-552228F6BD21".
std::string GuidText(const EFI_GUID &Guid);
// Text of a status, e.g. "EFI_NOT_FOUND" or "0x8000001F".
std::string StatusName(EFI_STATUS Status);

}  // namespace host
