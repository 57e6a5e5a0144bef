// File access on the module volume: whole-file reads and UTF-16 text files.
#include "efiutil/FileIo.h"

#include "efiutil/DebugLog.h"
#include "efiutil/EfiDriverLib.h"
#include "efiutil/Memory.h"
#include "efiutil/Path.h"
#include "efiutil/Print.h"
#include "efiutil/Strings.h"

namespace {

constexpr UINTN FILE_INFO_BUFFER_SIZE = 512;
constexpr UINTN PATH_CHARS = 512;
constexpr UINTN HOME_BUFFER_SIZE = 512;
constexpr UINTN FILE_PRINT_BUFFER_SIZE = 2048;
constexpr UINT64 OPEN_READ_WRITE = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE;
constexpr UINT64 OPEN_CREATE = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE;
constexpr UINT64 END_OF_FILE_POSITION = 0xFFFFFFFFFFFFFFFFull;

void CloseHandle(EFI_FILE_PROTOCOL *&Handle) {
  if (Handle != nullptr) Handle->Close(Handle);
  Handle = nullptr;
}

// Makes a path for writing absolute (against the home directory), turns "/" into "\"
// and normalises it, in a buffer of PATH_CHARS.
void ResolveWritePath(const CHAR16 *Path, CHAR16 *Resolved) {
  if (Path[0] == u'\\' || Path[0] == u'/') {
    BufferPrint(Resolved, PATH_CHARS * sizeof(CHAR16), "%s", Path);
  } else {
    CHAR16 Home[HOME_BUFFER_SIZE / sizeof(CHAR16)];
    Home[0] = 0;
    GetHomeDirectory(Home, sizeof Home);
    BufferPrint(Resolved, PATH_CHARS * sizeof(CHAR16), "%s%s", Home, Path);
  }
  for (CHAR16 *p = Resolved; *p != 0; ++p) {
    if (*p == u'/') *p = u'\\';
  }
  NormalizePath(Resolved);
}

}  // namespace

EFI_STATUS FileIoReadFile(const CHAR16 *Path, VOID **Contents, UINTN *Size) {
  if (Path == nullptr || Contents == nullptr || Size == nullptr) return EFI_INVALID_PARAMETER;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Volume = DiagGetModuleVolume();
  if (Volume == nullptr) return EFI_NO_MEDIA;

  EFI_FILE_PROTOCOL *Root = nullptr;
  EFI_STATUS Status = Volume->OpenVolume(Volume, &Root);
  if (EFI_ERROR(Status)) return Status;
  EFI_FILE_PROTOCOL *File = nullptr;
  Status = Root->Open(Root, &File, Path, EFI_FILE_MODE_READ, 0);
  if (EFI_ERROR(Status)) {
    CloseHandle(Root);
    return Status;
  }

  UINT64 InfoBuffer[FILE_INFO_BUFFER_SIZE / sizeof(UINT64)];
  UINTN InfoSize = sizeof InfoBuffer;
  Status = File->GetInfo(File, &EFI_FILE_INFO_ID, &InfoSize, InfoBuffer);
  if (!EFI_ERROR(Status)) {
    UINTN FileSize = (UINT32)((const EFI_FILE_INFO *)InfoBuffer)->FileSize;
    // An empty file still gets a small zeroed block, so that the caller always owns one.
    UINTN BlockSize = FileSize < sizeof(CHAR16) ? sizeof(CHAR16) : FileSize;
    VOID *Block = nullptr;
    if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, BlockSize, &Block)) || Block == nullptr) {
      Status = EFI_OUT_OF_RESOURCES;
    } else {
      MemFill(Block, BlockSize, 0);
      *Contents = Block;
      *Size = FileSize;
      UINTN ReadSize = FileSize;
      Status = File->Read(File, &ReadSize, Block);
      if (!EFI_ERROR(Status) && ReadSize != FileSize) Status = EFI_DEVICE_ERROR;
      if (EFI_ERROR(Status)) {
        gBS->FreePool(Block);
        *Contents = nullptr;
      }
    }
  }
  CloseHandle(File);
  CloseHandle(Root);
  return Status;
}

EFI_STATUS FileOpenForWrite(const CHAR16 *Path, BOOLEAN Replace, EFI_FILE_PROTOCOL **Root,
                            EFI_FILE_PROTOCOL **File) {
  if (Root == nullptr || File == nullptr) return EFI_INVALID_PARAMETER;
  *Root = nullptr;
  *File = nullptr;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Volume = DiagGetModuleVolume();
  if (Volume == nullptr) return EFI_NO_MEDIA;
  if (Path == nullptr) return EFI_INVALID_PARAMETER;

  CHAR16 Resolved[PATH_CHARS];
  ResolveWritePath(Path, Resolved);
  // A path of no pieces would name the root directory itself.
  if (Resolved[0] == 0) return EFI_INVALID_PARAMETER;

  EFI_STATUS Status = Volume->OpenVolume(Volume, Root);
  if (EFI_ERROR(Status)) {
    *Root = nullptr;
    return Status;
  }

  EFI_FILE_PROTOCOL *Existing = nullptr;
  Status = (*Root)->Open(*Root, &Existing, Resolved, OPEN_READ_WRITE, 0);
  if (!EFI_ERROR(Status) && Existing != nullptr) {
    if (!Replace) {
      *File = Existing;  // later writes go to its end
      return EFI_SUCCESS;
    }
    // Delete closes the handle, whatever its outcome.
    Status = Existing->Delete(Existing);
    Existing = nullptr;
    if (Status != EFI_SUCCESS) {
      // EFI_WARN_DELETE_FAILURE left the old file in place: writing on would put the
      // byte-order mark over its first bytes, so the open fails instead.
      if (!EFI_ERROR(Status)) Status = EFI_ACCESS_DENIED;
      CloseHandle(*Root);
      return Status;
    }
  }

  Status = (*Root)->Open(*Root, File, Resolved, OPEN_CREATE, 0);
  if (EFI_ERROR(Status)) {
    *File = nullptr;
    CloseHandle(*Root);
    return Status;
  }
  static constexpr UINT8 BYTE_ORDER_MARK[2] = {0xFF, 0xFE};
  UINTN MarkSize = sizeof BYTE_ORDER_MARK;
  Status = (*File)->Write(*File, &MarkSize, BYTE_ORDER_MARK);
  if (EFI_ERROR(Status)) {
    CloseHandle(*File);
    CloseHandle(*Root);
    return Status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS FileWriteText(EFI_FILE_PROTOCOL *File, const CHAR16 *Text) {
  if (DiagGetModuleVolume() == nullptr) return EFI_NO_MEDIA;
  if (Text == nullptr) return EFI_SUCCESS;
  if (File == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = File->SetPosition(File, END_OF_FILE_POSITION);
  if (EFI_ERROR(Status)) return Status;
  UINTN Bytes = TextLength(Text) * sizeof(CHAR16);
  return File->Write(File, &Bytes, Text);
}

EFI_STATUS FilePrint(EFI_FILE_PROTOCOL *File, const CHAR16 *Format, ...) {
  if (DiagGetModuleVolume() == nullptr) return EFI_NO_MEDIA;
  CHAR16 Line[FILE_PRINT_BUFFER_SIZE / sizeof(CHAR16)];
  va_list Args;
  va_start(Args, Format);
  BufferPrintV(Line, sizeof Line, Format, Args);
  va_end(Args);
  return FileWriteText(File, Line);
}

EFI_STATUS FileClose(EFI_FILE_PROTOCOL **Root, EFI_FILE_PROTOCOL **File) {
  if (File != nullptr) CloseHandle(*File);
  if (Root != nullptr) CloseHandle(*Root);
  return EFI_SUCCESS;
}
