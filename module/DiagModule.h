// The diagnostic-module interface: the four functions the manager calls by their place
// in the record, and its installation on the image handle.
#pragma once

#include "uefi/Uefi.h"

// Allocates the record (zero-filled), fills its four slots and installs it on ImageHandle;
// keeps it as gDiagModuleInstance. EFI_OUT_OF_RESOURCES without memory, else the status
// of the installation (the record is freed on failure). Each failure prints one error line.
EFI_STATUS InstallDiagModuleProtocol(EFI_HANDLE ImageHandle);

// The expected run time, in seconds, of the test that Options names.
EFI_STATUS EFIAPI QvrGetTestRunTime(UINT32 Parm, CHAR16 *Options, UINT32 *Seconds);
// The module's name "Pallistor", cut to BufferSize bytes and terminated. EFI_INVALID_PARAMETER
// for a NULL buffer, EFI_BUFFER_TOO_SMALL when BufferSize has no room for a terminator.
EFI_STATUS EFIAPI QvrGetName(CHAR16 *Buffer, UINT32 BufferSize);
// Major 1, minor 2 and a new empty pool text as the note, which the caller frees.
// EFI_INVALID_PARAMETER for any NULL pointer; EFI_OUT_OF_RESOURCES (note NULL) without memory.
EFI_STATUS EFIAPI QvrGetVersion(UINT32 *Major, UINT32 *Minor, CHAR16 **Note);
// Runs the test given as the command line Options; the result kind and error code come back.
EFI_STATUS EFIAPI QvrRunTest(UINT32 Parm, CHAR16 *Options, UINT32 *Result, UINT32 *ErrorCode);
