#include "platform/host/HandleDatabase.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/host/Pool.h"

namespace host {

namespace {
size_t DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *P) {
  const auto *Start = reinterpret_cast<const UINT8 *>(P);
  while (!IsDevicePathEnd(P)) {
    if (DevicePathNodeLength(P) < sizeof(EFI_DEVICE_PATH_PROTOCOL)) break;
    P = NextDevicePathNode(P);
  }
  return static_cast<size_t>(reinterpret_cast<const UINT8 *>(P) - Start) + sizeof(EFI_DEVICE_PATH_PROTOCOL);
}
}  // namespace

std::vector<HandleDatabase::Entry>::iterator HandleDatabase::Record::FindProtocol(const EFI_GUID &G) {
  return std::find_if(Protocols.begin(), Protocols.end(), [&](const Entry &E) { return GuidEquals(E.first, G); });
}
std::vector<HandleDatabase::Entry>::const_iterator HandleDatabase::Record::FindProtocol(const EFI_GUID &G) const {
  return std::find_if(Protocols.begin(), Protocols.end(), [&](const Entry &E) { return GuidEquals(E.first, G); });
}

HandleDatabase::Record *HandleDatabase::Find(EFI_HANDLE Handle) const {
  auto It = Index_.find(Handle);
  if (It == Index_.end() || !It->second->Alive) return nullptr;
  return It->second;
}

EFI_STATUS HandleDatabase::Install(EFI_HANDLE *Handle, const EFI_GUID &Protocol, VOID *Interface) {
  if (Handle == nullptr) return EFI_INVALID_PARAMETER;
  Record *R = nullptr;
  if (*Handle == nullptr) {
    Records_.push_back(std::make_unique<Record>());
    R = Records_.back().get();
    Index_.emplace(R, R);
    R->Protocols.emplace_back(Protocol, Interface);
    *Handle = R;
    return EFI_SUCCESS;
  }
  R = Find(*Handle);
  if (R == nullptr) return EFI_INVALID_PARAMETER;
  if (R->FindProtocol(Protocol) != R->Protocols.end()) return EFI_INVALID_PARAMETER;
  R->Protocols.emplace_back(Protocol, Interface);
  return EFI_SUCCESS;
}

bool HandleDatabase::DevicePathTaken(const EFI_DEVICE_PATH_PROTOCOL *Path) const {
  if (Path == nullptr) return false;
  const size_t Size = DevicePathSize(Path);
  for (const auto &R : Records_) {
    if (!R->Alive) continue;
    auto It = R->FindProtocol(EFI_DEVICE_PATH_PROTOCOL_GUID);
    if (It == R->Protocols.end() || It->second == nullptr) continue;
    const auto *Other = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(It->second);
    if (DevicePathSize(Other) == Size && std::memcmp(Other, Path, Size) == 0) return true;
  }
  return false;
}

EFI_STATUS HandleDatabase::InstallMultiple(EFI_HANDLE *Handle, const std::vector<Entry> &Entries) {
  if (Handle == nullptr) return EFI_INVALID_PARAMETER;
  if (*Handle == nullptr) {
    for (const auto &E : Entries)
      if (GuidEquals(E.first, EFI_DEVICE_PATH_PROTOCOL_GUID) &&
          DevicePathTaken(static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(E.second)))
        return EFI_ALREADY_STARTED;
  }
  const EFI_HANDLE Original = *Handle;
  size_t Done = 0;
  EFI_STATUS Status = EFI_SUCCESS;
  for (; Done < Entries.size(); ++Done) {
    // The same protocol twice in one call is refused like a protocol already present.
    Status = Install(Handle, Entries[Done].first, Entries[Done].second);
    if (EFI_ERROR(Status)) break;
  }
  if (!EFI_ERROR(Status)) return EFI_SUCCESS;
  for (size_t i = Done; i-- > 0;) Uninstall(*Handle, Entries[i].first, Entries[i].second);
  *Handle = Original;
  return Status;
}

EFI_STATUS HandleDatabase::Uninstall(EFI_HANDLE Handle, const EFI_GUID &Protocol, VOID *Interface) {
  Record *R = Find(Handle);
  if (R == nullptr) return EFI_INVALID_PARAMETER;
  auto It = R->FindProtocol(Protocol);
  if (It == R->Protocols.end() || It->second != Interface) return EFI_NOT_FOUND;
  R->Protocols.erase(It);
  if (R->Protocols.empty()) R->Alive = false;
  return EFI_SUCCESS;
}

EFI_STATUS HandleDatabase::UninstallMultiple(EFI_HANDLE Handle, const std::vector<Entry> &Entries) {
  Record *R = Find(Handle);
  if (R == nullptr) return EFI_INVALID_PARAMETER;
  // Check first, so that nothing changes when any entry does not match.
  std::vector<Entry> Before = R->Protocols;
  for (size_t i = 0; i < Entries.size(); ++i) {
    auto It = R->FindProtocol(Entries[i].first);
    if (It == R->Protocols.end() || It->second != Entries[i].second) {
      R->Protocols = Before;
      return EFI_INVALID_PARAMETER;
    }
    R->Protocols.erase(It);
  }
  if (R->Protocols.empty()) R->Alive = false;
  return EFI_SUCCESS;
}

EFI_STATUS HandleDatabase::Reinstall(EFI_HANDLE Handle, const EFI_GUID &Protocol, VOID *OldInterface,
                                     VOID *NewInterface) {
  Record *R = Find(Handle);
  if (R == nullptr) return EFI_INVALID_PARAMETER;
  auto It = R->FindProtocol(Protocol);
  if (It == R->Protocols.end() || It->second != OldInterface) return EFI_NOT_FOUND;
  It->second = NewInterface;
  return EFI_SUCCESS;
}

EFI_STATUS HandleDatabase::HandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface) const {
  if (Interface == nullptr || Protocol == nullptr) return EFI_INVALID_PARAMETER;
  *Interface = nullptr;
  const Record *R = Find(Handle);
  if (R == nullptr) return EFI_INVALID_PARAMETER;
  auto It = R->FindProtocol(*Protocol);
  if (It == R->Protocols.end()) return EFI_UNSUPPORTED;
  *Interface = It->second;
  return EFI_SUCCESS;
}

EFI_STATUS HandleDatabase::LocateProtocol(const EFI_GUID *Protocol, VOID **Interface) const {
  if (Interface == nullptr || Protocol == nullptr) return EFI_INVALID_PARAMETER;
  *Interface = nullptr;
  for (const auto &R : Records_) {
    if (!R->Alive) continue;
    auto It = R->FindProtocol(*Protocol);
    if (It != R->Protocols.end()) {
      *Interface = It->second;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

std::vector<const HandleDatabase::Record *> HandleDatabase::Matching(EFI_LOCATE_SEARCH_TYPE Type,
                                                                     const EFI_GUID *Protocol) const {
  std::vector<const Record *> Out;
  for (const auto &R : Records_) {
    if (!R->Alive) continue;
    if (Type == AllHandles || R->FindProtocol(*Protocol) != R->Protocols.end()) Out.push_back(R.get());
  }
  return Out;
}

EFI_STATUS HandleDatabase::LocateHandle(EFI_LOCATE_SEARCH_TYPE Type, const EFI_GUID *Protocol, UINTN *BufferSize,
                                        EFI_HANDLE *Buffer) const {
  if (BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  if (Type != AllHandles && Type != ByProtocol) return EFI_INVALID_PARAMETER;
  if (Type == ByProtocol && Protocol == nullptr) return EFI_INVALID_PARAMETER;
  auto Found = Matching(Type, Protocol);
  const UINTN Needed = Found.size() * sizeof(EFI_HANDLE);
  if (Found.empty()) {
    *BufferSize = 0;
    return EFI_NOT_FOUND;
  }
  if (*BufferSize < Needed) {
    *BufferSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  for (size_t i = 0; i < Found.size(); ++i) Buffer[i] = const_cast<Record *>(Found[i]);
  *BufferSize = Needed;
  return EFI_SUCCESS;
}

EFI_STATUS HandleDatabase::LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE Type, const EFI_GUID *Protocol,
                                              UINTN *NoHandles, EFI_HANDLE **Buffer, Pool &P) const {
  if (NoHandles == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (Type != AllHandles && Type != ByProtocol) return EFI_INVALID_PARAMETER;
  if (Type == ByProtocol && Protocol == nullptr) return EFI_INVALID_PARAMETER;
  *NoHandles = 0;
  *Buffer = nullptr;
  auto Found = Matching(Type, Protocol);
  if (Found.empty()) return EFI_NOT_FOUND;
  VOID *Block = nullptr;
  EFI_STATUS Status = P.Allocate(EfiBootServicesData, Found.size() * sizeof(EFI_HANDLE), &Block);
  if (EFI_ERROR(Status)) return EFI_OUT_OF_RESOURCES;
  auto *Handles = static_cast<EFI_HANDLE *>(Block);
  for (size_t i = 0; i < Found.size(); ++i) Handles[i] = const_cast<Record *>(Found[i]);
  *NoHandles = Found.size();
  *Buffer = Handles;
  return EFI_SUCCESS;
}

EFI_STATUS HandleDatabase::ProtocolsPerHandle(EFI_HANDLE Handle, EFI_GUID ***Buffer, UINTN *Count,
                                              Pool &P) const {
  if (Buffer == nullptr || Count == nullptr) return EFI_INVALID_PARAMETER;
  const Record *R = Find(Handle);
  if (R == nullptr) return EFI_INVALID_PARAMETER;
  VOID *Block = nullptr;
  if (EFI_ERROR(P.Allocate(EfiBootServicesData, R->Protocols.size() * sizeof(EFI_GUID *), &Block)))
    return EFI_OUT_OF_RESOURCES;
  auto **Guids = static_cast<EFI_GUID **>(Block);
  for (size_t i = 0; i < R->Protocols.size(); ++i) Guids[i] = const_cast<EFI_GUID *>(&R->Protocols[i].first);
  *Buffer = Guids;
  *Count = R->Protocols.size();
  return EFI_SUCCESS;
}

EFI_HANDLE HandleDatabase::Create(const std::vector<Entry> &Entries) {
  EFI_HANDLE H = nullptr;
  if (Entries.empty() || EFI_ERROR(InstallMultiple(&H, Entries))) std::abort();
  return H;
}

VOID *HandleDatabase::Interface(EFI_HANDLE Handle, const EFI_GUID &Protocol) const {
  const Record *R = Find(Handle);
  if (R == nullptr) return nullptr;
  auto It = R->FindProtocol(Protocol);
  return It == R->Protocols.end() ? nullptr : It->second;
}

std::vector<EFI_HANDLE> HandleDatabase::HandlesWith(const EFI_GUID &Protocol) const {
  std::vector<EFI_HANDLE> Out;
  for (const Record *R : Matching(ByProtocol, &Protocol)) Out.push_back(const_cast<Record *>(R));
  return Out;
}

std::vector<HandleDatabase::Entry> HandleDatabase::Protocols(EFI_HANDLE Handle) const {
  const Record *R = Find(Handle);
  return R == nullptr ? std::vector<Entry>{} : R->Protocols;
}

size_t HandleDatabase::HandleCount() const {
  return static_cast<size_t>(std::count_if(Records_.begin(), Records_.end(), [](const auto &R) { return R->Alive; }));
}

}  // namespace host
