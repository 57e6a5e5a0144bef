#include "platform/host/Text.h"

#include <cstdio>

namespace host {

namespace {
void AppendUtf8(std::string &Out, char32_t C) {
  if (C < 0x80) {
    Out += static_cast<char>(C);
  } else if (C < 0x800) {
    Out += static_cast<char>(0xC0 | (C >> 6));
    Out += static_cast<char>(0x80 | (C & 0x3F));
  } else if (C < 0x10000) {
    Out += static_cast<char>(0xE0 | (C >> 12));
    Out += static_cast<char>(0x80 | ((C >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (C & 0x3F));
  } else {
    Out += static_cast<char>(0xF0 | (C >> 18));
    Out += static_cast<char>(0x80 | ((C >> 12) & 0x3F));
    Out += static_cast<char>(0x80 | ((C >> 6) & 0x3F));
    Out += static_cast<char>(0x80 | (C & 0x3F));
  }
}
}  // namespace

std::string Utf8(std::u16string_view Text) {
  std::string Out;
  Out.reserve(Text.size());
  for (size_t i = 0; i < Text.size(); ++i) {
    char32_t C = Text[i];
    if (C >= 0xD800 && C < 0xDC00 && i + 1 < Text.size() && Text[i + 1] >= 0xDC00 && Text[i + 1] < 0xE000) {
      C = 0x10000 + ((C - 0xD800) << 10) + (Text[i + 1] - 0xDC00);
      ++i;
    } else if (C >= 0xD800 && C < 0xE000) {
      C = 0xFFFD;
    }
    AppendUtf8(Out, C);
  }
  return Out;
}

std::string Utf8(const CHAR16 *Text) {
  if (Text == nullptr) return {};
  return Utf8(std::u16string_view(Text, Length16(Text)));
}

std::u16string Utf16(std::string_view Text) {
  std::u16string Out;
  Out.reserve(Text.size());
  size_t i = 0;
  while (i < Text.size()) {
    unsigned char B = static_cast<unsigned char>(Text[i]);
    char32_t C;
    size_t N;
    if (B < 0x80) {
      C = B, N = 1;
    } else if ((B & 0xE0) == 0xC0) {
      C = B & 0x1F, N = 2;
    } else if ((B & 0xF0) == 0xE0) {
      C = B & 0x0F, N = 3;
    } else if ((B & 0xF8) == 0xF0) {
      C = B & 0x07, N = 4;
    } else {
      Out += u'\xFFFD';
      ++i;
      continue;
    }
    bool Ok = i + N <= Text.size();
    for (size_t k = 1; Ok && k < N; ++k) {
      unsigned char T = static_cast<unsigned char>(Text[i + k]);
      if ((T & 0xC0) != 0x80) Ok = false;
      C = (C << 6) | (T & 0x3F);
    }
    if (!Ok || C > 0x10FFFF || (C >= 0xD800 && C < 0xE000)) {
      Out += u'\xFFFD';
      ++i;
      continue;
    }
    if (C >= 0x10000) {
      C -= 0x10000;
      Out += static_cast<char16_t>(0xD800 + (C >> 10));
      Out += static_cast<char16_t>(0xDC00 + (C & 0x3FF));
    } else {
      Out += static_cast<char16_t>(C);
    }
    i += N;
  }
  return Out;
}

size_t Length16(const CHAR16 *Text, size_t Limit) {
  size_t N = 0;
  while (N < Limit && Text[N] != 0) ++N;
  return N;
}

std::string GuidText(const EFI_GUID &G) {
  char Buf[40];
  std::snprintf(Buf, sizeof Buf, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", G.Data1, G.Data2, G.Data3,
                G.Data4[0], G.Data4[1], G.Data4[2], G.Data4[3], G.Data4[4], G.Data4[5], G.Data4[6], G.Data4[7]);
  return Buf;
}

std::string StatusName(EFI_STATUS Status) {
  static constexpr const char *kErrors[] = {
      "EFI_SUCCESS",          "EFI_LOAD_ERROR",        "EFI_INVALID_PARAMETER", "EFI_UNSUPPORTED",
      "EFI_BAD_BUFFER_SIZE",  "EFI_BUFFER_TOO_SMALL",  "EFI_NOT_READY",         "EFI_DEVICE_ERROR",
      "EFI_WRITE_PROTECTED",  "EFI_OUT_OF_RESOURCES",  "EFI_VOLUME_CORRUPTED",  "EFI_VOLUME_FULL",
      "EFI_NO_MEDIA",         "EFI_MEDIA_CHANGED",     "EFI_NOT_FOUND",         "EFI_ACCESS_DENIED",
      "EFI_NO_RESPONSE",      "EFI_NO_MAPPING",        "EFI_TIMEOUT",           "EFI_NOT_STARTED",
      "EFI_ALREADY_STARTED",  "EFI_ABORTED",           "EFI_ICMP_ERROR",        "EFI_TFTP_ERROR",
      "EFI_PROTOCOL_ERROR",   "EFI_INCOMPATIBLE_VERSION", "EFI_SECURITY_VIOLATION", "EFI_CRC_ERROR",
      "EFI_END_OF_MEDIA",     nullptr,                 nullptr,                 "EFI_END_OF_FILE"};
  UINT32 Code = EfiStatusCode32(Status);
  if (Status == EFI_SUCCESS) return kErrors[0];
  if (EFI_ERROR(Status)) {
    UINT32 Low = Code & 0x7FFFFFFFu;
    if (Low < sizeof kErrors / sizeof kErrors[0] && kErrors[Low] != nullptr) return kErrors[Low];
  }
  char Buf[24];
  std::snprintf(Buf, sizeof Buf, "0x%08X", Code);
  return Buf;
}

}  // namespace host
