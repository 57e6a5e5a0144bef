#include "platform/host/UnicodeCollation.h"

#include "platform/host/Firmware.h"

namespace host {

namespace {
char gLanguages[] = "eng";
}

CHAR16 UnicodeCollation::ToLower(CHAR16 C) {
  if (C >= u'A' && C <= u'Z') return static_cast<CHAR16>(C + 32);
  if (C >= 0xC0 && C <= 0xDE && C != 0xD7) return static_cast<CHAR16>(C + 32);
  return C;
}

CHAR16 UnicodeCollation::ToUpper(CHAR16 C) {
  if (C >= u'a' && C <= u'z') return static_cast<CHAR16>(C - 32);
  if (C >= 0xE0 && C <= 0xFE && C != 0xF7) return static_cast<CHAR16>(C - 32);
  return C;
}

UnicodeCollation::UnicodeCollation(Firmware &Fw) : Fw_(Fw) {
  Glue_.Self = this;
  auto &P = Glue_.Record;
  P.StriColl = StriCollFn;
  P.MetaiMatch = MetaiMatchFn;
  P.StrLwr = StrLwrFn;
  P.StrUpr = StrUprFn;
  P.FatToStr = FatToStrFn;
  P.StrToFat = StrToFatFn;
  P.SupportedLanguages = gLanguages;
  Handle_ = Fw.Handles().Create({{EFI_UNICODE_COLLATION_PROTOCOL_GUID, Protocol()}});
}

UnicodeCollation::~UnicodeCollation() { Fw_.Handles().Uninstall(Handle_, EFI_UNICODE_COLLATION_PROTOCOL_GUID, Protocol()); }

INTN EFIAPI UnicodeCollation::StriCollFn(EFI_UNICODE_COLLATION_PROTOCOL *This, const CHAR16 *A, const CHAR16 *B) {
  ++OwnerOf<UnicodeCollation>(This)->Calls_;
  while (*A != 0 && ToUpper(*A) == ToUpper(*B)) ++A, ++B;
  return static_cast<INTN>(ToUpper(*A)) - static_cast<INTN>(ToUpper(*B));
}

bool UnicodeCollation::Match(const CHAR16 *S, const CHAR16 *P) {
  for (;;) {
    const CHAR16 C = *P++;
    switch (C) {
      case 0:
        return *S == 0;
      case u'*':
        for (;;) {
          if (Match(S, P)) return true;
          if (*S++ == 0) return false;
        }
      case u'?':
        if (*S++ == 0) return false;
        break;
      case u'[': {
        if (*S == 0) return false;
        const CHAR16 Want = ToUpper(*S++);
        bool Hit = false;
        CHAR16 Prev = 0;
        while (*P != 0 && *P != u']') {
          if (*P == u'-' && Prev != 0 && P[1] != 0 && P[1] != u']') {
            if (Want >= ToUpper(Prev) && Want <= ToUpper(P[1])) Hit = true;
            P += 2;
            Prev = 0;
            continue;
          }
          Prev = *P++;
          if (ToUpper(Prev) == Want) Hit = true;
        }
        if (*P == u']') ++P;
        if (!Hit) return false;
        break;
      }
      default:
        if (ToUpper(*S++) != ToUpper(C)) return false;
    }
  }
}

BOOLEAN EFIAPI UnicodeCollation::MetaiMatchFn(EFI_UNICODE_COLLATION_PROTOCOL *This, const CHAR16 *String,
                                              const CHAR16 *Pattern) {
  ++OwnerOf<UnicodeCollation>(This)->Calls_;
  return Match(String, Pattern) ? TRUE : FALSE;
}

VOID EFIAPI UnicodeCollation::StrLwrFn(EFI_UNICODE_COLLATION_PROTOCOL *This, CHAR16 *Str) {
  ++OwnerOf<UnicodeCollation>(This)->Calls_;
  for (; *Str != 0; ++Str) *Str = ToLower(*Str);
}

VOID EFIAPI UnicodeCollation::StrUprFn(EFI_UNICODE_COLLATION_PROTOCOL *This, CHAR16 *Str) {
  ++OwnerOf<UnicodeCollation>(This)->Calls_;
  for (; *Str != 0; ++Str) *Str = ToUpper(*Str);
}

VOID EFIAPI UnicodeCollation::FatToStrFn(EFI_UNICODE_COLLATION_PROTOCOL *This, UINTN FatSize, CHAR8 *Fat,
                                         CHAR16 *String) {
  ++OwnerOf<UnicodeCollation>(This)->Calls_;
  UINTN i = 0;
  for (; i < FatSize && Fat[i] != 0; ++i) String[i] = static_cast<CHAR16>(static_cast<unsigned char>(Fat[i]));
  String[i] = 0;
}

BOOLEAN EFIAPI UnicodeCollation::StrToFatFn(EFI_UNICODE_COLLATION_PROTOCOL *This, CHAR16 *String, UINTN FatSize,
                                            CHAR8 *Fat) {
  ++OwnerOf<UnicodeCollation>(This)->Calls_;
  BOOLEAN Lossy = FALSE;
  UINTN Out = 0;
  for (; *String != 0 && Out < FatSize; ++String) {
    const CHAR16 C = ToUpper(*String);
    if (C == u'.' || C == u' ') continue;  // FAT names keep neither
    if (C > 0xFF || C == u'*' || C == u'?' || C == u'+' || C == u',' || C == u';' || C == u'=' || C == u'[' ||
        C == u']' || C == u'"' || C == u'/' || C == u'\\' || C == u':' || C == u'<' || C == u'>' || C == u'|') {
      Fat[Out++] = '_';
      Lossy = TRUE;
    } else {
      Fat[Out++] = static_cast<CHAR8>(C);
    }
  }
  if (*String != 0) Lossy = TRUE;
  for (; Out < FatSize; ++Out) Fat[Out] = ' ';
  return Lossy;
}

}  // namespace host
