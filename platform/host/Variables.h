// The firmware variable store: (name, vendor GUID) variables in creation order, served
// through GetVariable, GetNextVariableName and SetVariable as the UEFI specification says.
#pragma once

#include <string>
#include <vector>

#include "uefi/Uefi.h"

namespace host {

class Variables {
 public:
  struct Variable {
    std::u16string Name;
    EFI_GUID Vendor{};
    UINT32 Attributes = 0;
    std::vector<UINT8> Data;
  };

  // The runtime services.
  EFI_STATUS Get(const CHAR16 *Name, const EFI_GUID *Vendor, UINT32 *Attributes, UINTN *DataSize, VOID *Data);
  EFI_STATUS GetNextName(UINTN *NameSize, CHAR16 *Name, EFI_GUID *Vendor);
  EFI_STATUS Set(const CHAR16 *Name, const EFI_GUID *Vendor, UINT32 Attributes, UINTN DataSize, const VOID *Data);

  // ---- for the harness ----
  // Creates or replaces a variable with raw bytes.
  void Put(const std::u16string &Name, const EFI_GUID &Vendor, std::vector<UINT8> Data,
           UINT32 Attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS);
  // Creates or replaces a variable holding Text as UTF-16 with its terminator.
  void PutText(const std::u16string &Name, const EFI_GUID &Vendor, const std::u16string &Text);
  // The variable, or nullptr.
  const Variable *Find(const std::u16string &Name, const EFI_GUID &Vendor) const;
  bool Remove(const std::u16string &Name, const EFI_GUID &Vendor);
  const std::vector<Variable> &All() const { return Vars_; }

  // GetVariable fails with Status for every variable (EFI_SUCCESS: works again).
  void SetGetFailure(EFI_STATUS Status) { GetFailure_ = Status; }
  // GetNextVariableName fails with Status (EFI_SUCCESS: works again).
  void SetGetNextFailure(EFI_STATUS Status) { GetNextFailure_ = Status; }

  // A vendor GUID for variables that belong to no one in particular.
  static constexpr EFI_GUID kHostVendor = {0x2C3D4B5A, 0x0F1E, 0x4A6B, {0x9C, 0x8D, 0x7E, 0x6F, 0x50, 0x41, 0x32, 0x23}};

 private:
  std::vector<Variable>::iterator Lookup(std::u16string_view Name, const EFI_GUID &Vendor);
  std::vector<Variable> Vars_;
  EFI_STATUS GetFailure_ = EFI_SUCCESS;
  EFI_STATUS GetNextFailure_ = EFI_SUCCESS;
};

}  // namespace host
