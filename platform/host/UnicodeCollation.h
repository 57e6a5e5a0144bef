// The Unicode Collation protocol with Latin-1 case mapping (so that a caller using it is
// distinguishable from plain ASCII folding: "É" lowers to "é").
#pragma once

#include "platform/host/Glue.h"
#include "uefi/Uefi.h"

namespace host {

class Firmware;

class UnicodeCollation {
 public:
  // Installs the protocol on a handle of its own.
  explicit UnicodeCollation(Firmware &Fw);
  ~UnicodeCollation();
  UnicodeCollation(const UnicodeCollation &) = delete;
  UnicodeCollation &operator=(const UnicodeCollation &) = delete;

  EFI_UNICODE_COLLATION_PROTOCOL *Protocol() { return &Glue_.Record; }
  EFI_HANDLE Handle() const { return Handle_; }
  uint64_t Calls() const { return Calls_; }

  static CHAR16 ToLower(CHAR16 C);
  static CHAR16 ToUpper(CHAR16 C);

 private:
  static INTN EFIAPI StriCollFn(EFI_UNICODE_COLLATION_PROTOCOL *This, const CHAR16 *A, const CHAR16 *B);
  static BOOLEAN EFIAPI MetaiMatchFn(EFI_UNICODE_COLLATION_PROTOCOL *This, const CHAR16 *String,
                                     const CHAR16 *Pattern);
  static VOID EFIAPI StrLwrFn(EFI_UNICODE_COLLATION_PROTOCOL *This, CHAR16 *Str);
  static VOID EFIAPI StrUprFn(EFI_UNICODE_COLLATION_PROTOCOL *This, CHAR16 *Str);
  static VOID EFIAPI FatToStrFn(EFI_UNICODE_COLLATION_PROTOCOL *This, UINTN FatSize, CHAR8 *Fat, CHAR16 *String);
  static BOOLEAN EFIAPI StrToFatFn(EFI_UNICODE_COLLATION_PROTOCOL *This, CHAR16 *String, UINTN FatSize, CHAR8 *Fat);
  static bool Match(const CHAR16 *S, const CHAR16 *P);

  Firmware &Fw_;
  Glue<EFI_UNICODE_COLLATION_PROTOCOL, UnicodeCollation> Glue_;
  EFI_HANDLE Handle_ = nullptr;
  uint64_t Calls_ = 0;
};

}  // namespace host
