// Input and output of the stand-in diagnostics manager.
#include "platform/efi/manager/ManagerIo.h"

#include <stdarg.h>

#include "efiutil/EfiDriverLib.h"
#include "efiutil/Print.h"

EFI_HANDLE gManagerImage = nullptr;
EFI_LOADED_IMAGE_PROTOCOL *gManagerLoadedImage = nullptr;

namespace {

constexpr UINTN kLineBytes = 2000;

EFI_FILE_PROTOCOL *mRoot = nullptr;
EFI_FILE_PROTOCOL *mTranscript = nullptr;
EFI_FILE_PROTOCOL *mResults = nullptr;

// Writes a text to an open file as 8-bit characters (others become '?').
VOID WriteAscii(EFI_FILE_PROTOCOL *File, const CHAR16 *Text) {
  if (File == nullptr) return;
  CHAR8 Chunk[256];
  UINTN Used = 0;
  for (const CHAR16 *At = Text;; ++At) {
    if (*At == 0 || Used == sizeof(Chunk)) {
      UINTN Size = Used;
      if (Size != 0) File->Write(File, &Size, Chunk);
      Used = 0;
      if (*At == 0) break;
    }
    Chunk[Used++] = *At < 0x80 ? (CHAR8)*At : '?';
  }
}

// Opens a file for writing, replacing an earlier one.
EFI_FILE_PROTOCOL *CreateFile(const CHAR16 *Path) {
  if (mRoot == nullptr) return nullptr;
  EFI_FILE_PROTOCOL *File = nullptr;
  if (!EFI_ERROR(mRoot->Open(mRoot, &File, Path, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0))) {
    File->Delete(File);  // closes the handle as well
    File = nullptr;
  }
  EFI_STATUS Status =
      mRoot->Open(mRoot, &File, Path, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, 0);
  if (EFI_ERROR(Status)) {
    ManagerShow(u"Manager: cannot create %s (%r)\r\n", Path, Status);
    return nullptr;
  }
  return File;
}

VOID CloseFile(EFI_FILE_PROTOCOL **File) {
  if (*File == nullptr) return;
  (*File)->Flush(*File);
  (*File)->Close(*File);
  *File = nullptr;
}

}  // namespace

EFI_STATUS ManagerIoInitialize(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gManagerImage = ImageHandle;
  EFI_STATUS Status = EfiInitializeDriverLib(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) return Status;
  Status = gBS->HandleProtocol(ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, (VOID **)&gManagerLoadedImage);
  if (EFI_ERROR(Status)) return Status;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Volume = nullptr;
  Status = gBS->HandleProtocol(gManagerLoadedImage->DeviceHandle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                               (VOID **)&Volume);
  if (EFI_ERROR(Status)) return Status;
  return Volume->OpenVolume(Volume, &mRoot);
}

EFI_STATUS ManagerReadFile(const CHAR16 *Path, CHAR8 **Contents, UINTN *Size) {
  *Contents = nullptr;
  *Size = 0;
  EFI_FILE_PROTOCOL *File = nullptr;
  EFI_STATUS Status = mRoot->Open(mRoot, &File, Path, EFI_FILE_MODE_READ, 0);
  if (EFI_ERROR(Status)) return Status;
  // The size from the file's information, then one read of the whole file.
  alignas(8) UINT8 InfoBuffer[sizeof(EFI_FILE_INFO) + 512];
  UINTN InfoSize = sizeof(InfoBuffer);
  Status = File->GetInfo(File, &EFI_FILE_INFO_ID, &InfoSize, InfoBuffer);
  if (!EFI_ERROR(Status)) {
    UINTN FileSize = (UINTN)((EFI_FILE_INFO *)InfoBuffer)->FileSize;
    Status = gBS->AllocatePool(EfiBootServicesData, FileSize + 1, (VOID **)Contents);
    if (!EFI_ERROR(Status)) {
      UINTN Got = FileSize;
      Status = File->Read(File, &Got, *Contents);
      if (EFI_ERROR(Status)) {
        gBS->FreePool(*Contents);
        *Contents = nullptr;
      } else {
        (*Contents)[Got] = 0;
        *Size = Got;
      }
    }
  }
  File->Close(File);
  return Status;
}

VOID ManagerOpenOutputFiles(const CHAR16 *TranscriptPath, const CHAR16 *ResultsPath) {
  mTranscript = CreateFile(TranscriptPath);
  mResults = CreateFile(ResultsPath);
}

VOID ManagerCloseOutputFiles() {
  CloseFile(&mTranscript);
  CloseFile(&mResults);
}

VOID ManagerShowText(const CHAR16 *Text) {
  if (Text == nullptr) return;
  if (gST != nullptr && gST->ConOut != nullptr) gST->ConOut->OutputString(gST->ConOut, Text);
  WriteAscii(mTranscript, Text);
}

VOID ManagerShow(const CHAR16 *Format, ...) {
  CHAR16 Line[kLineBytes / sizeof(CHAR16)];
  va_list Args;
  va_start(Args, Format);
  BufferPrintV(Line, sizeof(Line), Format, Args);
  va_end(Args);
  ManagerShowText(Line);
}

VOID ManagerShowResult(const CHAR16 *Format, ...) {
  CHAR16 Line[kLineBytes / sizeof(CHAR16)];
  va_list Args;
  va_start(Args, Format);
  BufferPrintV(Line, sizeof(Line), Format, Args);
  va_end(Args);
  ManagerShowText(Line);
  WriteAscii(mResults, Line);
  if (mResults != nullptr) mResults->Flush(mResults);
  if (mTranscript != nullptr) mTranscript->Flush(mTranscript);
}
