// Console, trace and debug-log output. Every line of the module passes through here.
//
// With the diagnostics manager registered, the five formatting functions hand their line
// to the manager's OutputText and to nothing else. Without it, a line goes to ConOut,
// StdErr and the debug log as the console switch and the debug level decide. Messages
// carry their own "\r\n". Lines are cut to 999 characters (the log: 255, stamp included).
// The debug log itself (LogWrite, LogPrint) is written by the utility library
// (efiutil/DebugLog.h, included here), which the layers below the framework use as well.
#pragma once

#include <stdarg.h>

#include "efiutil/DebugLog.h"
#include "uefi/Uefi.h"

enum DIAG_DEBUG_LEVEL : UINT32 { DIAG_DEBUG_OFF = 0, DIAG_DEBUG_LOG = 1, DIAG_DEBUG_ALL = 2 };

// Console attributes (foreground on black); 0 leaves the attribute alone.
inline constexpr UINTN DIAG_ATTR_TRACE = 6;    // brown
inline constexpr UINTN DIAG_ATTR_NORMAL = 7;   // light grey, restored after every coloured line
inline constexpr UINTN DIAG_ATTR_ERROR = 12;   // light red
inline constexpr UINTN DIAG_ATTR_WHITE = 15;

// An ordinary line: console (when the switch is on) and log. Returns EFI_SUCCESS.
EFI_STATUS DiagPrint(const CHAR16 *Format, ...);
// As DiagPrint, in the given attribute, then back to light grey. Returns EFI_SUCCESS.
EFI_STATUS DiagPrintAttr(UINTN Attribute, const CHAR16 *Format, ...);
// An error line in light red: StdErr (ConOut without one) when the switch is on, and the log.
EFI_STATUS DiagPrintError(const CHAR16 *Format, ...);
// A line for the log only (and the manager). Returns EFI_SUCCESS.
EFI_STATUS DiagLog(const CHAR16 *Format, ...);
// A trace line: dropped at DIAG_DEBUG_OFF without being formatted; log at DIAG_DEBUG_LOG;
// console in brown (when the switch is on) and log at DIAG_DEBUG_ALL. Returns EFI_SUCCESS.
EFI_STATUS DiagTrace(const CHAR16 *Format, ...);
// The same five with an 8-bit format: the module's own formats are ASCII literals, stored
// at one byte a character; the line printed is UTF-16 all the same.
EFI_STATUS DiagPrint(const CHAR8 *Format, ...);
EFI_STATUS DiagPrintAttr(UINTN Attribute, const CHAR8 *Format, ...);
EFI_STATUS DiagPrintError(const CHAR8 *Format, ...);
EFI_STATUS DiagLog(const CHAR8 *Format, ...);
EFI_STATUS DiagTrace(const CHAR8 *Format, ...);
// The common sink: the manager when registered; else StdErr (ToErrorConsole; ConOut when
// there is none), ConOut (ToConsole) and always the log. Attribute 0: left alone.
// Returns EFI_SUCCESS whatever the consoles and the log did.
EFI_STATUS DiagOutput(const CHAR16 *Text, BOOLEAN ToConsole, BOOLEAN ToErrorConsole, UINTN Attribute);

// The console switch: on at load; the command line turns it off after help, version or catalog.
VOID DiagSetConsoleOutput(BOOLEAN On);
BOOLEAN DiagGetConsoleOutput();
// Sets the debug level from a word, lower-casing Text in place. NULL or "": DIAG_DEBUG_ALL;
// "false", "off", "no", "0": DIAG_DEBUG_OFF; "log", "1": DIAG_DEBUG_LOG; any other word: DIAG_DEBUG_ALL.
VOID DiagSetDebugLevel(CHAR16 *Text);
DIAG_DEBUG_LEVEL DiagGetDebugLevel();
