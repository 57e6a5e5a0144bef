// Failure injection for the firmware services: make the Nth call of a service (optionally
// only calls about one protocol GUID) return a chosen status, once or several times.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "uefi/UefiBase.h"

namespace host {

enum class Service {
  AllocatePool,
  FreePool,
  AllocatePages,
  FreePages,
  InstallProtocolInterface,
  UninstallProtocolInterface,
  ReinstallProtocolInterface,
  HandleProtocol,
  LocateHandle,
  LocateHandleBuffer,
  LocateProtocol,
  InstallMultipleProtocolInterfaces,
  UninstallMultipleProtocolInterfaces,
  OpenProtocol,
  CloseProtocol,
  ProtocolsPerHandle,
  GetTime,
  GetVariable,
  GetNextVariableName,
  SetVariable,
  // The simple file system and its file handles.
  OpenVolume,
  FileOpen,
  FileClose,
  FileDelete,
  FileRead,
  FileWrite,
  FileGetPosition,
  FileSetPosition,
  FileGetInfo,
  FileFlush,
  Count
};

class Faults {
 public:
  static constexpr uint64_t kForever = ~uint64_t(0);

  // After Skip matching calls, the next Times matching calls of S return Status without
  // doing anything. With Protocol set, only calls about that GUID match (for the
  // services that take one).
  void Fail(Service S, EFI_STATUS Status, uint64_t Skip = 0, uint64_t Times = 1,
            std::optional<EFI_GUID> Protocol = std::nullopt);
  void Clear() { Rules_.clear(); }

  // Counts the call and returns the injected status, if any.
  std::optional<EFI_STATUS> Check(Service S, const EFI_GUID *Protocol = nullptr);
  // Calls of S so far (injected failures included).
  uint64_t Calls(Service S) const { return Calls_[static_cast<size_t>(S)]; }

 private:
  struct Rule {
    Service S;
    EFI_STATUS Status;
    uint64_t Skip;
    uint64_t Times;
    std::optional<EFI_GUID> Protocol;
  };
  std::vector<Rule> Rules_;
  std::array<uint64_t, static_cast<size_t>(Service::Count)> Calls_{};
};

}  // namespace host
