// Console, trace and debug-log output. Every line of the module passes through here.
#pragma once

#include <stdarg.h>

#include "uefi/Uefi.h"

enum DIAG_DEBUG_LEVEL : UINT32 { DIAG_DEBUG_OFF = 0, DIAG_DEBUG_LOG = 1, DIAG_DEBUG_ALL = 2 };

inline constexpr UINTN DIAG_ATTR_TRACE = 6;
inline constexpr UINTN DIAG_ATTR_NORMAL = 7;
inline constexpr UINTN DIAG_ATTR_ERROR = 12;
inline constexpr UINTN DIAG_ATTR_WHITE = 15;

EFI_STATUS DiagPrint(const CHAR16 *Format, ...);
EFI_STATUS DiagPrintAttr(UINTN Attribute, const CHAR16 *Format, ...);
EFI_STATUS DiagPrintError(const CHAR16 *Format, ...);
EFI_STATUS DiagLog(const CHAR16 *Format, ...);
EFI_STATUS DiagTrace(const CHAR16 *Format, ...);
EFI_STATUS DiagOutput(const CHAR16 *Text, BOOLEAN ToConsole, BOOLEAN ToErrorConsole, UINTN Attribute);

VOID DiagSetConsoleOutput(BOOLEAN On);
BOOLEAN DiagGetConsoleOutput();
VOID DiagSetDebugLevel(CHAR16 *Text);  // lower-cases Text in place
DIAG_DEBUG_LEVEL DiagGetDebugLevel();

// The debug log: 8-bit, time-stamped lines appended to a file on the module volume.
EFI_STATUS LogWrite(const CHAR16 *Text);
EFI_STATUS LogPrint(const CHAR16 *Format, ...);

EFI_STATUS InitializeDebugLog(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
BOOLEAN GetHomeDirectory(CHAR16 *Buffer, UINTN BufferSize);
// The module volume found by InitializeDebugLog, or NULL.
EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *DiagGetModuleVolume();
