// The handle database of the emulated firmware: handles in creation order, each with
// its protocol interfaces in installation order, as the UEFI boot services keep them.
#pragma once

#include <deque>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "uefi/Uefi.h"

namespace host {

class Pool;

class HandleDatabase {
 public:
  using Entry = std::pair<EFI_GUID, VOID *>;

  // InstallProtocolInterface: EFI_INVALID_PARAMETER for a NULL Handle pointer, a stale
  // handle or a protocol the handle already carries. *Handle NULL creates a handle.
  EFI_STATUS Install(EFI_HANDLE *Handle, const EFI_GUID &Protocol, VOID *Interface);
  // InstallMultipleProtocolInterfaces: all or nothing. EFI_ALREADY_STARTED when a new
  // handle would carry a device path that another handle already has.
  EFI_STATUS InstallMultiple(EFI_HANDLE *Handle, const std::vector<Entry> &Entries);
  // UninstallProtocolInterface: EFI_NOT_FOUND unless the protocol is on the handle with
  // exactly that interface. The handle goes away with its last protocol.
  EFI_STATUS Uninstall(EFI_HANDLE Handle, const EFI_GUID &Protocol, VOID *Interface);
  // UninstallMultipleProtocolInterfaces: all or nothing; EFI_INVALID_PARAMETER when any fails.
  EFI_STATUS UninstallMultiple(EFI_HANDLE Handle, const std::vector<Entry> &Entries);
  // ReinstallProtocolInterface.
  EFI_STATUS Reinstall(EFI_HANDLE Handle, const EFI_GUID &Protocol, VOID *OldInterface, VOID *NewInterface);

  // HandleProtocol: EFI_UNSUPPORTED when the handle lacks the protocol.
  EFI_STATUS HandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface) const;
  // LocateProtocol: the interface on the first handle (creation order) that carries it.
  EFI_STATUS LocateProtocol(const EFI_GUID *Protocol, VOID **Interface) const;
  // LocateHandle into a caller's buffer (AllHandles or ByProtocol).
  EFI_STATUS LocateHandle(EFI_LOCATE_SEARCH_TYPE Type, const EFI_GUID *Protocol, UINTN *BufferSize,
                          EFI_HANDLE *Buffer) const;
  // LocateHandleBuffer (AllHandles or ByProtocol), the buffer from the pool.
  EFI_STATUS LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE Type, const EFI_GUID *Protocol, UINTN *NoHandles,
                                EFI_HANDLE **Buffer, Pool &Pool) const;
  // ProtocolsPerHandle, the buffer from the pool.
  EFI_STATUS ProtocolsPerHandle(EFI_HANDLE Handle, EFI_GUID ***Buffer, UINTN *Count, Pool &Pool) const;

  // ---- for the harness and device models ----
  // A new handle carrying the given protocols (asserts that they install).
  EFI_HANDLE Create(const std::vector<Entry> &Entries);
  bool IsHandle(EFI_HANDLE Handle) const { return Find(Handle) != nullptr; }
  // The interface of Protocol on Handle, or nullptr.
  VOID *Interface(EFI_HANDLE Handle, const EFI_GUID &Protocol) const;
  // Live handles carrying Protocol, in creation order.
  std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID &Protocol) const;
  std::vector<Entry> Protocols(EFI_HANDLE Handle) const;
  size_t HandleCount() const;

 private:
  struct Record {
    bool Alive = true;
    std::vector<Entry> Protocols;
    std::vector<Entry>::iterator FindProtocol(const EFI_GUID &G);
    std::vector<Entry>::const_iterator FindProtocol(const EFI_GUID &G) const;
  };
  Record *Find(EFI_HANDLE Handle) const;
  std::vector<const Record *> Matching(EFI_LOCATE_SEARCH_TYPE Type, const EFI_GUID *Protocol) const;
  bool DevicePathTaken(const EFI_DEVICE_PATH_PROTOCOL *Path) const;
  // Records live as long as the database, so that a stale handle is never reused.
  std::deque<std::unique_ptr<Record>> Records_;
  std::unordered_map<const void *, Record *> Index_;
};

}  // namespace host
