#include "platform/host/Variables.h"

#include <algorithm>
#include <cstring>

#include "platform/host/Text.h"

namespace host {

std::vector<Variables::Variable>::iterator Variables::Lookup(std::u16string_view Name, const EFI_GUID &Vendor) {
  return std::find_if(Vars_.begin(), Vars_.end(),
                      [&](const Variable &V) { return V.Name == Name && GuidEquals(V.Vendor, Vendor); });
}

const Variables::Variable *Variables::Find(const std::u16string &Name, const EFI_GUID &Vendor) const {
  auto It = const_cast<Variables *>(this)->Lookup(Name, Vendor);
  return It == Vars_.end() ? nullptr : &*It;
}

EFI_STATUS Variables::Get(const CHAR16 *Name, const EFI_GUID *Vendor, UINT32 *Attributes, UINTN *DataSize,
                          VOID *Data) {
  if (Name == nullptr || Vendor == nullptr || DataSize == nullptr) return EFI_INVALID_PARAMETER;
  if (GetFailure_ != EFI_SUCCESS) return GetFailure_;
  auto It = Lookup(std::u16string_view(Name, Length16(Name)), *Vendor);
  if (It == Vars_.end()) return EFI_NOT_FOUND;
  if (*DataSize < It->Data.size()) {
    *DataSize = It->Data.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Data == nullptr && !It->Data.empty()) return EFI_INVALID_PARAMETER;
  if (!It->Data.empty()) std::memcpy(Data, It->Data.data(), It->Data.size());
  *DataSize = It->Data.size();
  if (Attributes != nullptr) *Attributes = It->Attributes;
  return EFI_SUCCESS;
}

EFI_STATUS Variables::GetNextName(UINTN *NameSize, CHAR16 *Name, EFI_GUID *Vendor) {
  if (NameSize == nullptr || Name == nullptr || Vendor == nullptr) return EFI_INVALID_PARAMETER;
  if (GetNextFailure_ != EFI_SUCCESS) return GetNextFailure_;
  // The name passed in must be terminated within the buffer the caller declares.
  const size_t Limit = *NameSize / sizeof(CHAR16);
  const size_t Len = Length16(Name, Limit);
  if (Len == Limit) return EFI_INVALID_PARAMETER;
  size_t Next = 0;
  if (Len != 0) {
    auto It = Lookup(std::u16string_view(Name, Len), *Vendor);
    if (It == Vars_.end()) return EFI_INVALID_PARAMETER;
    Next = static_cast<size_t>(It - Vars_.begin()) + 1;
  }
  if (Next >= Vars_.size()) return EFI_NOT_FOUND;
  const Variable &V = Vars_[Next];
  const UINTN Needed = (V.Name.size() + 1) * sizeof(CHAR16);
  if (*NameSize < Needed) {
    *NameSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Name, V.Name.c_str(), Needed);
  *Vendor = V.Vendor;
  *NameSize = Needed;
  return EFI_SUCCESS;
}

EFI_STATUS Variables::Set(const CHAR16 *Name, const EFI_GUID *Vendor, UINT32 Attributes, UINTN DataSize,
                          const VOID *Data) {
  if (Name == nullptr || Vendor == nullptr || Name[0] == 0) return EFI_INVALID_PARAMETER;
  if (DataSize != 0 && Data == nullptr) return EFI_INVALID_PARAMETER;
  if ((Attributes & EFI_VARIABLE_RUNTIME_ACCESS) && !(Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS))
    return EFI_INVALID_PARAMETER;
  std::u16string Key(Name, Length16(Name));
  auto It = Lookup(Key, *Vendor);
  if (DataSize == 0 || (Attributes & 0x7) == 0) {
    if (It == Vars_.end()) return EFI_NOT_FOUND;
    Vars_.erase(It);
    return EFI_SUCCESS;
  }
  const auto *Bytes = static_cast<const UINT8 *>(Data);
  std::vector<UINT8> Value(Bytes, Bytes + DataSize);
  if (It != Vars_.end()) {
    It->Attributes = Attributes;
    It->Data = std::move(Value);
  } else {
    Vars_.push_back(Variable{std::move(Key), *Vendor, Attributes, std::move(Value)});
  }
  return EFI_SUCCESS;
}

void Variables::Put(const std::u16string &Name, const EFI_GUID &Vendor, std::vector<UINT8> Data,
                    UINT32 Attributes) {
  auto It = Lookup(Name, Vendor);
  if (It != Vars_.end()) {
    It->Data = std::move(Data);
    It->Attributes = Attributes;
  } else {
    Vars_.push_back(Variable{Name, Vendor, Attributes, std::move(Data)});
  }
}

void Variables::PutText(const std::u16string &Name, const EFI_GUID &Vendor, const std::u16string &Text) {
  std::vector<UINT8> Bytes((Text.size() + 1) * sizeof(CHAR16));
  std::memcpy(Bytes.data(), Text.c_str(), Bytes.size());
  Put(Name, Vendor, std::move(Bytes));
}

bool Variables::Remove(const std::u16string &Name, const EFI_GUID &Vendor) {
  auto It = Lookup(Name, Vendor);
  if (It == Vars_.end()) return false;
  Vars_.erase(It);
  return true;
}

}  // namespace host
