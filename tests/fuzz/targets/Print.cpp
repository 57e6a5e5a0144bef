// The formatting engine with the conversions the module's formats use, in any order and
// mix with plain text, each given an argument from the input (texts of any content and
// length, NULL where a conversion takes it, any number, GUID, time or status), into
// buffers of any size. The argument types are those the engine documents, so that the
// call is what a correct caller makes.
#include <cstring>

#include "efiutil/Print.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

enum class Kind { None, U32, U64, Text16, Text8, Guid, Status, Time, StarText16 };

struct Conversion {
  const char16_t *Format;
  Kind Takes;
};
const Conversion kConversions[] = {
    {u"%s", Kind::Text16},   {u"%S", Kind::Text16},     {u"%-20s", Kind::Text16},  {u"%12s", Kind::Text16},
    {u"%*s", Kind::StarText16}, {u"%a", Kind::Text8},   {u"%-8a", Kind::Text8},    {u"%c", Kind::U32},
    {u"%d", Kind::U32},      {u"%02d", Kind::U32},      {u"%04d", Kind::U32},      {u"%,d", Kind::U32},
    {u"%-6d", Kind::U32},    {u"%ld", Kind::U64},       {u"%,ld", Kind::U64},      {u"%x", Kind::U32},
    {u"%X", Kind::U32},      {u"%02x", Kind::U32},      {u"%04x", Kind::U32},      {u"%08x", Kind::U32},
    {u"%lx", Kind::U64},     {u"%016lx", Kind::U64},    {u"%lX", Kind::U64},       {u"%g", Kind::Guid},
    {u"%r", Kind::Status},   {u"%t", Kind::Time},       {u"%%", Kind::None},
};

// One argument slot as the platform passes it: 4 or 8 bytes.
struct Slot {
  bool Wide;
  uint64_t Value;
};
constexpr bool kWidePointers = sizeof(void *) == 8;
constexpr size_t kMaxSlots = 8;

// Calls BufferPrint with the slots as arguments of their own widths.
template <typename... A>
UINTN Call(CHAR16 *Buffer, UINTN Size, const CHAR16 *Format, const Slot *S, size_t N, A... Args) {
  if constexpr (sizeof...(A) >= kMaxSlots) {
    return BufferPrint(Buffer, Size, Format, Args...);
  } else {
    if (N == 0) return BufferPrint(Buffer, Size, Format, Args...);
    if (S->Wide) return Call(Buffer, Size, Format, S + 1, N - 1, Args..., (UINT64)S->Value);
    return Call(Buffer, Size, Format, S + 1, N - 1, Args..., (UINT32)S->Value);
  }
}

}  // namespace

FUZZ_ENTRY {
  fuzz::Reader In(Data, Size);
  const UINTN BufferSize = (UINTN)(In.Bytes(2) % 2048);  // 0 and 1: no limit
  const bool TrailingPercent = (In.Byte() & 1) != 0;     // a format that ends right after "%"
  std::u16string Format;
  std::vector<Slot> Slots;
  // Owned argument data; reserved so that pointers into it stay put.
  std::vector<std::vector<CHAR16>> Texts16;
  std::vector<std::vector<CHAR8>> Texts8;
  std::vector<EFI_GUID> Guids;
  std::vector<EFI_TIME> Times;
  Texts16.reserve(kMaxSlots);
  Texts8.reserve(kMaxSlots);
  Guids.reserve(kMaxSlots);
  Times.reserve(kMaxSlots);
  auto Pointer = [&](const void *P) { Slots.push_back({kWidePointers, (uint64_t)(uintptr_t)P}); };
  auto Chunk = [&](size_t *Got) {
    const size_t Want = In.Byte();
    return In.Take(Want, Got);
  };
  while (In.Left() > 0 && Slots.size() + 2 <= kMaxSlots) {
    const uint8_t Op = In.Byte();
    if (Op >= 0x80) {  // plain text, without conversions
      size_t Got = 0;
      const uint8_t *P = In.Take(Op & 0x0F, &Got);
      for (size_t i = 0; i < Got; ++i) Format += P[i] == '%' || P[i] == 0 ? u'.' : (char16_t)P[i];
      continue;
    }
    const Conversion &C = kConversions[Op % std::size(kConversions)];
    Format += C.Format;
    const bool Null = (Op & 0x40) != 0;
    switch (C.Takes) {
      case Kind::None:
        break;
      case Kind::U32:
        Slots.push_back({false, (uint32_t)In.Bytes(4)});
        break;
      case Kind::U64:
        Slots.push_back({true, In.Bytes(8)});
        break;
      case Kind::StarText16:
        Slots.push_back({false, (uint32_t)In.Bytes(2) % 1024});
        [[fallthrough]];
      case Kind::Text16: {
        size_t Got = 0;
        const uint8_t *P = Chunk(&Got);
        Texts16.push_back(fuzz::Text16(P, Got));
        Pointer(Null ? nullptr : Texts16.back().data());
        break;
      }
      case Kind::Text8: {
        size_t Got = 0;
        const uint8_t *P = Chunk(&Got);
        Texts8.emplace_back(P, P + Got);
        Texts8.back().push_back(0);
        Pointer(Null ? nullptr : Texts8.back().data());
        break;
      }
      case Kind::Guid: {
        EFI_GUID G;
        size_t Got = 0;
        const uint8_t *P = In.Take(sizeof G, &Got);
        std::memset(&G, 0, sizeof G);
        std::memcpy(&G, P, Got);
        Guids.push_back(G);
        Pointer(&Guids.back());
        break;
      }
      case Kind::Time: {
        EFI_TIME T;
        size_t Got = 0;
        const uint8_t *P = In.Take(sizeof T, &Got);
        std::memset(&T, 0, sizeof T);
        std::memcpy(&T, P, Got);
        Times.push_back(T);
        Pointer(Null ? nullptr : &Times.back());
        break;
      }
      case Kind::Status:
        Slots.push_back({kWidePointers, kWidePointers ? In.Bytes(8) : (uint32_t)In.Bytes(4)});
        break;
    }
  }
  if (TrailingPercent) Format += u"%";
  std::vector<CHAR16> FormatText(Format.begin(), Format.end());
  FormatText.push_back(0);
  fuzz::Host::Get().Check([&] {
    // Guard characters after the buffer show a write beyond its size; without a limit
    // the text of eight arguments fits in far less than the buffer given.
    const size_t Chars = BufferSize >= 2 ? BufferSize / 2 : 32768;
    std::vector<CHAR16> Out(Chars + 16, 0xBEEF);
    const UINTN Written = Call(Out.data(), BufferSize, FormatText.data(), Slots.data(), Slots.size());
    for (size_t i = Chars; i < Out.size(); ++i)
      if (Out[i] != 0xBEEF) fuzz::Finding("a write beyond the buffer");
    if (Written == 0 || Written > Chars) fuzz::Finding("a count beyond the buffer");
    if (Out[Written - 1] != 0) fuzz::Finding("the text is not terminated where the count says");
  });
  return 0;
}
