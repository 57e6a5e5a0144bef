// The stand-in diagnostics manager's input and output on firmware: its volume (the one it
// was booted from), whole-file reads, 8-bit text files it writes, and the lines it shows.
#pragma once

#include "uefi/Uefi.h"

// Records the firmware tables and opens the root of the manager's own volume.
// Returns the status of the first step that fails (loaded image, file system, volume).
EFI_STATUS ManagerIoInitialize(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Reads a whole file of the volume into a new pool block (one zero byte appended, not
// counted in *Size). The caller frees *Contents with FreePool.
EFI_STATUS ManagerReadFile(const CHAR16 *Path, CHAR8 **Contents, UINTN *Size);

// Opens the transcript (every line shown) and the results file (one line per call),
// both replaced if they exist. Failures are shown and leave that file unused.
VOID ManagerOpenOutputFiles(const CHAR16 *TranscriptPath, const CHAR16 *ResultsPath);
// Flushes and closes both files.
VOID ManagerCloseOutputFiles();

// Shows a text as it stands (its own "\r\n" included) on the console and in the transcript.
VOID ManagerShowText(const CHAR16 *Text);
// Formats and shows a line (the format carries its "\r\n").
VOID ManagerShow(const CHAR16 *Format, ...);
// Formats and shows a result line, and appends it to the results file as well.
VOID ManagerShowResult(const CHAR16 *Format, ...);

extern EFI_HANDLE gManagerImage;
extern EFI_LOADED_IMAGE_PROTOCOL *gManagerLoadedImage;
