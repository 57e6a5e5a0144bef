// The debug log and the module volume it lives on. The utility library's start-up finds
// the module's loaded image, the volume it was loaded from, the directory of the image
// file (the home directory) and the path of the log file; file access works on that
// volume and path completion resolves relative names against the home directory.
#pragma once

#include "uefi/Uefi.h"

// Vendor GUID of the "DEBUGLOGPATH" variable that moves the debug log.
inline constexpr EFI_GUID DIAG_DEBUG_LOG_PATH_VARIABLE_GUID = {
    0x59D1C24F, 0x50F1, 0x401A, {0xB1, 0x01, 0xF3, 0x3E, 0x0D, 0xAE, 0xD4, 0x43}};

// The debug log: 8-bit, time-stamped lines appended to a file on the module volume; the
// file is opened, positioned at its end, written and closed for every line.
// Appends "<stamp>  <Text>" cut to 255 characters. EFI_NO_MEDIA without a module volume,
// else the status of the failing file operation or of the write.
EFI_STATUS LogWrite(const CHAR16 *Text);
// Formats at most 255 characters and appends them with LogWrite, whose status it returns.
EFI_STATUS LogPrint(const CHAR16 *Format, ...);
EFI_STATUS LogPrint(const CHAR8 *Format, ...);

// Start-up step of the utility library: records the firmware tables, finds the loaded image,
// the module volume (NULL when the image's device has no file system), the home directory
// and the log path ("DEBUGLOGPATH", else "<home>Debug.log"). Fails only with the status of
// the loaded-image lookup.
EFI_STATUS InitializeDebugLog(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// Formats the home directory ("\" before start-up; always ending in "\") into Buffer of
// BufferSize bytes. FALSE, nothing written, for a NULL buffer or one below 2 bytes.
BOOLEAN GetHomeDirectory(CHAR16 *Buffer, UINTN BufferSize);
// The module volume found by InitializeDebugLog, or NULL.
EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *DiagGetModuleVolume();
