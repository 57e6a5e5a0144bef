// The diagnostic-module interface that the manager calls: the four functions of the
// EFI_UEFI_DIAG_MODULE_PROTOCOL record and its installation.
#pragma once

#include "uefi/Uefi.h"

// The module's version numbers, as GetVersion and the usage banner show them.
inline constexpr UINT32 PALLISTOR_VERSION_MAJOR = 1;
inline constexpr UINT32 PALLISTOR_VERSION_MINOR = 2;

// Allocates, fills and installs the interface record on the image handle.
// EFI_OUT_OF_RESOURCES without memory; the installation's status when that fails.
EFI_STATUS InstallDiagModuleProtocol(EFI_HANDLE ImageHandle);

// Expected duration of the test that Options names: 60 s for InteractivePortTest, 1 s for
// any other test, 0 when the command line asked for help, version or catalog.
// EFI_INVALID_PARAMETER for Parm above 1 or a NULL pointer (Seconds untouched); a parser
// failure status is returned with Seconds 0.
EFI_STATUS EFIAPI QvrGetTestRunTime(UINT32 Parm, CHAR16 *Options, UINT32 *Seconds);

// The module's name, "Pallistor", cut to BufferSize bytes. EFI_INVALID_PARAMETER for NULL.
EFI_STATUS EFIAPI QvrGetName(CHAR16 *Buffer, UINT32 BufferSize);

// Major and minor version and a new pool copy of the version note (the caller frees it).
EFI_STATUS EFIAPI QvrGetVersion(UINT32 *Major, UINT32 *Minor, CHAR16 **Note);

// Runs the test that Options names and hands back its DIAG_TEST_RESULT and error code.
// EFI_SUCCESS whenever a test ran, whatever its outcome.
EFI_STATUS EFIAPI QvrRunTest(UINT32 Parm, CHAR16 *Options, UINT32 *Result, UINT32 *ErrorCode);
