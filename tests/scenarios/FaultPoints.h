// The fault points of the emulated firmware and its controllers that a sweep fails one at
// a time: every firmware service with the status it fails with, and every fault an
// emulated controller can show. The module's sweep (Sweep.cpp) and the field tool's
// (FieldTool.cpp) share them, and the machines they run on.
#pragma once

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/host/Faults.h"
#include "platform/host/ohci/OhciController.h"

namespace scenario {

// The services a fault is injected into, with the status each fails with. FreePool and
// FreePages are left out (a failed free keeps its memory, which no caller can undo), and
// so is Close of a file (it always closes).
struct ServiceFault {
  host::Service S;
  const char *Name;
  EFI_STATUS Status;
};
inline const ServiceFault kServices[] = {
    {host::Service::AllocatePool, "AllocatePool", EFI_OUT_OF_RESOURCES},
    {host::Service::AllocatePages, "AllocatePages", EFI_OUT_OF_RESOURCES},
    {host::Service::InstallProtocolInterface, "InstallProtocolInterface", EFI_OUT_OF_RESOURCES},
    {host::Service::UninstallProtocolInterface, "UninstallProtocolInterface", EFI_ACCESS_DENIED},
    {host::Service::ReinstallProtocolInterface, "ReinstallProtocolInterface", EFI_ACCESS_DENIED},
    {host::Service::HandleProtocol, "HandleProtocol", EFI_UNSUPPORTED},
    {host::Service::LocateHandle, "LocateHandle", EFI_NOT_FOUND},
    {host::Service::LocateHandleBuffer, "LocateHandleBuffer", EFI_NOT_FOUND},
    {host::Service::LocateProtocol, "LocateProtocol", EFI_NOT_FOUND},
    {host::Service::InstallMultipleProtocolInterfaces, "InstallMultipleProtocolInterfaces", EFI_OUT_OF_RESOURCES},
    {host::Service::UninstallMultipleProtocolInterfaces, "UninstallMultipleProtocolInterfaces", EFI_INVALID_PARAMETER},
    {host::Service::OpenProtocol, "OpenProtocol", EFI_UNSUPPORTED},
    {host::Service::CloseProtocol, "CloseProtocol", EFI_NOT_FOUND},
    {host::Service::ProtocolsPerHandle, "ProtocolsPerHandle", EFI_OUT_OF_RESOURCES},
    {host::Service::GetTime, "GetTime", EFI_DEVICE_ERROR},
    {host::Service::GetVariable, "GetVariable", EFI_DEVICE_ERROR},
    {host::Service::GetNextVariableName, "GetNextVariableName", EFI_DEVICE_ERROR},
    {host::Service::SetVariable, "SetVariable", EFI_DEVICE_ERROR},
    {host::Service::OpenVolume, "OpenVolume", EFI_DEVICE_ERROR},
    {host::Service::FileOpen, "FileOpen", EFI_DEVICE_ERROR},
    {host::Service::FileDelete, "FileDelete", EFI_WARN_DELETE_FAILURE},
    {host::Service::FileRead, "FileRead", EFI_DEVICE_ERROR},
    {host::Service::FileWrite, "FileWrite", EFI_VOLUME_FULL},
    {host::Service::FileGetPosition, "FileGetPosition", EFI_DEVICE_ERROR},
    {host::Service::FileSetPosition, "FileSetPosition", EFI_DEVICE_ERROR},
    {host::Service::FileGetInfo, "FileGetInfo", EFI_DEVICE_ERROR},
    {host::Service::FileFlush, "FileFlush", EFI_DEVICE_ERROR},
};

inline const host::Service kLeftOut[] = {host::Service::FreePool, host::Service::FreePages, host::Service::FileClose};

// The faults an emulated controller can show, switched on before the call.
struct ControllerFault {
  std::string Name;
  std::function<void(host::OhciController::Faults &)> Set;
  bool MayStayBusy = false;  // the soft reset the module asks for never ends
};
inline std::vector<ControllerFault> ControllerFaults() {
  using F = host::OhciController::Faults;
  std::vector<ControllerFault> Out = {
      {"PHY interface stuck busy", [](F &X) { X.PhyInterfaceStuckBusy = true; }},
      {"rdDone never", [](F &X) { X.RdDoneNever = true; }},
      {"a reply for another register", [](F &X) { X.ReplyForOtherRegister = true; }},
      {"softReset never clears", [](F &X) { X.SoftResetNeverClears = true; }, true},
      {"LPS never sets", [](F &X) { X.LpsNeverSets = true; }},
      {"linkEnable never sets", [](F &X) { X.LinkEnableNeverSets = true; }},
      {"selfIDComplete never", [](F &X) { X.SelfIdCompleteNever = true; }},
      {"an empty Self-ID phase", [](F &X) { X.EmptySelfIdPhase = true; }},
  };
  for (int Register = 0; Register < 16; ++Register) {
    Out.push_back({"rdDone never for PHY register " + std::to_string(Register), [Register](F &X) {
                     X.RdDoneNever = true;
                     X.PhyFaultRegister = Register;
                   }});
    Out.push_back({"a reply for another register than PHY register " + std::to_string(Register), [Register](F &X) {
                     X.ReplyForOtherRegister = true;
                     X.PhyFaultRegister = Register;
                   }});
  }
  const std::pair<host::SelfIdCorruption, const char *> Corruptions[] = {
      {host::SelfIdCorruption::BadInverse, "bad inverse"},
      {host::SelfIdCorruption::PhyIdGap, "phy_ID gap"},
      {host::SelfIdCorruption::RootHasParent, "root has a parent"}};
  for (const auto &Corruption : Corruptions)
    for (unsigned Sets : {1u, 5u}) {
      const host::SelfIdCorruption C = Corruption.first;
      Out.push_back({std::to_string(Sets) + " inconsistent Self-ID set(s), " + Corruption.second, [C, Sets](F &X) {
                       X.InconsistentSelfIdSets = Sets;
                       X.Corruption = C;
                     }});
    }
  return Out;
}

// The built-in machine Name with its root bridges' bus ranges cut to the buses its
// functions use: every point walks the whole range afresh, and the probes of empty
// buses beyond the last one are all alike.
inline std::string SweepMachine(const std::string &Name) {
  static std::map<std::string, std::string> Cache;
  auto &Text = Cache[Name];
  if (!Text.empty()) return Text;
  std::ifstream In(std::string(PALLISTOR_SOURCE_DIR) + "/data/machines/" + Name + ".json");
  nlohmann::json J = nlohmann::json::parse(In);
  for (auto &Root : J.at("rootBridges")) {
    EXPECT_FALSE(Root.contains("descriptors")) << Name;
    unsigned Last = 0;
    std::function<void(const nlohmann::json &)> Walk = [&](const nlohmann::json &Functions) {
      for (const auto &F : Functions)
        if (F.contains("bridge")) {
          Last = std::max(Last, F["bridge"].at("subordinateBus").get<unsigned>());
          Walk(F["bridge"].value("functions", nlohmann::json::array()));
        }
    };
    Walk(Root.value("functions", nlohmann::json::array()));
    Root["descriptors"] = nlohmann::json::array(
        {{{"bus", {0, Last}}}, {{"io", {"0x1000", "0xFFFF"}}}, {{"memory", {"0x80000000", "0xDFFFFFFF"}}}});
  }
  Text = J.dump();
  return Text;
}

}  // namespace scenario
