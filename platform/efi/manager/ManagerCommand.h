// The command interface of the resident stand-in manager (ResidentManager.efi, loaded from a
// UEFI Shell with `load`): one manager script command per call, with what it shows on the
// console. DiagRun.efi, a Shell command, hands its command line to it.
#pragma once

#include "uefi/Uefi.h"

inline constexpr EFI_GUID PALLISTOR_MANAGER_COMMAND_PROTOCOL_GUID = {
    0x6C1E2B7A, 0x0D43, 0x4F95, {0x9A, 0x3E, 0x51, 0xB8, 0x0C, 0x27, 0xE4, 0x6D}};

struct PALLISTOR_MANAGER_COMMAND_PROTOCOL {
  // Runs one command line of the manager's script language ("run -test=ListDevices",
  // "name", ...). EFI_INVALID_PARAMETER for a NULL, empty or unknown command; for run the
  // verdict's status (EFI_SUCCESS for PASSED and SKIPPED, EFI_DEVICE_ERROR for FAILED,
  // EFI_ABORTED for CANCELLED, EFI_PROTOCOL_ERROR for SOFTWARE ERROR, EFI_UNSUPPORTED for
  // NOT AVAILABLE, NOT INSTALLED and WARNING), for a failed runtime EFI_PROTOCOL_ERROR,
  // EFI_NOT_STARTED when the command needs a module and none is loaded; else EFI_SUCCESS.
  // What the command did is in the lines it shows.
  EFI_STATUS(EFIAPI *RunCommand)(const CHAR16 *CommandLine);
};
