// The diagnostic-module interface that the manager calls: the four functions of the
// EFI_UEFI_DIAG_MODULE_PROTOCOL record and its installation.
#pragma once

#include "uefi/Uefi.h"

// The module's version numbers, as GetVersion and the usage banner show them.
inline constexpr UINT32 PALLISTOR_VERSION_MAJOR = 1;
inline constexpr UINT32 PALLISTOR_VERSION_MINOR = 2;

// Allocates the record (zero-filled), fills its four slots and installs it on ImageHandle;
// keeps it as gDiagModuleInstance. EFI_OUT_OF_RESOURCES without memory, else the status
// of the installation (the record is then freed). Each failure prints one error line.
EFI_STATUS InstallDiagModuleProtocol(EFI_HANDLE ImageHandle);

// Expected duration of the test that Options names: 60 s for InteractivePortTest, 1 s for
// any other test, 0 when the command line asked for help, version or catalog.
// EFI_INVALID_PARAMETER for Parm above 1 or a NULL pointer (Seconds untouched); a parser
// failure status is returned with Seconds 0.
EFI_STATUS EFIAPI QvrGetTestRunTime(UINT32 Parm, CHAR16 *Options, UINT32 *Seconds);

// The module's name "Pallistor", cut to BufferSize bytes and terminated. EFI_INVALID_PARAMETER
// for a NULL buffer, EFI_BUFFER_TOO_SMALL when BufferSize has no room for a terminator.
EFI_STATUS EFIAPI QvrGetName(CHAR16 *Buffer, UINT32 BufferSize);

// Major 1, minor 2 and a new empty pool text as the note, which the caller frees.
// EFI_INVALID_PARAMETER for any NULL pointer; EFI_OUT_OF_RESOURCES (note NULL) without memory.
EFI_STATUS EFIAPI QvrGetVersion(UINT32 *Major, UINT32 *Minor, CHAR16 **Note);

// Runs the test that Options names and hands back its DIAG_TEST_RESULT and error code.
// EFI_SUCCESS whenever a test ran, whatever its outcome.
EFI_STATUS EFIAPI QvrRunTest(UINT32 Parm, CHAR16 *Options, UINT32 *Result, UINT32 *ErrorCode);
