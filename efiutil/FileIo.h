// File access on the module's own volume (the file system the image was loaded from).
#pragma once

#include "uefi/Uefi.h"

// Reads the whole file (path opened from the volume root unchanged) into a new pool block.
EFI_STATUS FileIoReadFile(const CHAR16 *Path, VOID **Contents, UINTN *Size);
// Opens a UTF-16 text file for writing; a new file starts with the byte-order mark.
EFI_STATUS FileOpenForWrite(const CHAR16 *Path, BOOLEAN Replace, EFI_FILE_PROTOCOL **Root,
                            EFI_FILE_PROTOCOL **File);
EFI_STATUS FileWriteText(EFI_FILE_PROTOCOL *File, const CHAR16 *Text);
EFI_STATUS FilePrint(EFI_FILE_PROTOCOL *File, const CHAR16 *Format, ...);
EFI_STATUS FileClose(EFI_FILE_PROTOCOL **Root, EFI_FILE_PROTOCOL **File);
