// Message texts for the host side (the manager stand-in and the runners): a prompt's
// text from a message file, read with the module's own XML reader and message search.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace host {

// The text of message Number in Language from the message file at Path on the host.
// Like the module's lookup, a message that is not found is looked for under "eng" and
// then in the file "x_" + name beside it; a file that exists but cannot be read or is not
// acceptable XML ends the search. std::nullopt when no text was found.
std::optional<std::u16string> MessageText(const std::filesystem::path &Path, uint32_t Number,
                                          const std::string &Language = "eng");

// The text of message Number in Language from the bytes of a message file (no fallbacks).
std::optional<std::u16string> MessageTextFromBytes(const std::vector<uint8_t> &Bytes, uint32_t Number,
                                                   const std::string &Language = "eng");

}  // namespace host
