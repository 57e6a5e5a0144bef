// The debug log: 8-bit, time-stamped lines appended to a file on the module volume, and
// the start-up step that finds the volume, the home directory and the log path.
// Line buffers live on the stack; only the start-up step receives pool memory, and frees it.
#include "efiutil/DebugLog.h"

#include "efiutil/DevicePathText.h"
#include "efiutil/Print.h"
#include "efiutil/Strings.h"

namespace {

constexpr UINTN kLogLineBytes = 512;       // 255 characters and the terminator
constexpr UINTN kPathChars = 512;

constexpr UINT64 kLogOpenMode = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE;

// The extensions that mark the last path element as the image file itself.
constexpr const CHAR16 *kImageExtensions[] = {u".efi", u".EFI", u".qvr", u".QVR", nullptr};

// Log state, written by InitializeDebugLog.
EFI_RUNTIME_SERVICES *mLogRuntimeServices = nullptr;
EFI_BOOT_SERVICES *mLogBootServices = nullptr;
EFI_LOADED_IMAGE_PROTOCOL *mLogLoadedImage = nullptr;
EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *mModuleVolume = nullptr;
CHAR16 mHomeDirectory[kPathChars] = u"\\";
CHAR16 mLogPath[kPathChars] = u"";

// Opens the log file from the volume root, moves to its end and writes Bytes.
EFI_STATUS AppendToLogFile(const UINT8 *Bytes, UINTN Count) {
  if (mModuleVolume == nullptr) return EFI_NO_MEDIA;
  EFI_FILE_PROTOCOL *Root = nullptr;
  EFI_STATUS Status = mModuleVolume->OpenVolume(mModuleVolume, &Root);
  if (EFI_ERROR(Status)) return Status;
  EFI_FILE_PROTOCOL *File = nullptr;
  Status = Root->Open(Root, &File, mLogPath, kLogOpenMode, 0);
  if (EFI_ERROR(Status)) {
    Root->Close(Root);
    return Status;
  }
  Status = File->SetPosition(File, EFI_FILE_POSITION_END);
  if (!EFI_ERROR(Status)) {
    UINTN Written = Count;
    Status = File->Write(File, &Written, Bytes);
  }
  File->Close(File);
  Root->Close(Root);
  return Status;
}

// Turns the text of the image's file path node into the directory that holds the image,
// always ending in "\".
VOID DirectoryOfImagePath(CHAR16 *Path) {
  BOOLEAN NamesImageFile = FALSE;
  for (UINTN Index = 0; kImageExtensions[Index] != nullptr; ++Index) {
    if (FindText(Path, kImageExtensions[Index]) != nullptr) NamesImageFile = TRUE;
  }
  UINTN Length = TextLength(Path);
  if (NamesImageFile) {
    if (Length > 0 && Path[Length - 1] == u'\\') Path[--Length] = 0;
    CHAR16 *LastSeparator = FindLastChar(Path, u'\\');
    if (LastSeparator != nullptr) {
      LastSeparator[1] = 0;
    } else {
      // A bare file name: the image sits in the root directory.
      Path[0] = u'\\';
      Path[1] = 0;
    }
  } else if (Length == 0 || Path[Length - 1] != u'\\') {
    Path[Length] = u'\\';
    Path[Length + 1] = 0;
  }
}

}  // namespace

EFI_STATUS LogWrite(const CHAR16 *Text) {
  CHAR16 Stamp[kLogLineBytes / sizeof(CHAR16)];
  EFI_TIME Time;
  if (mLogRuntimeServices == nullptr || EFI_ERROR(mLogRuntimeServices->GetTime(&Time, nullptr))) {
    BufferPrint(Stamp, sizeof(Stamp), "Clock not functional");
  } else {
    BufferPrint(Stamp, sizeof(Stamp), "%02d/%02d/%02d %02d:%02d:%02d", (UINT32)Time.Month, (UINT32)Time.Day,
                (UINT32)Time.Year, (UINT32)Time.Hour, (UINT32)Time.Minute, (UINT32)Time.Second);
  }
  CHAR16 Line[kLogLineBytes / sizeof(CHAR16)];
  UINTN Length = BufferPrint(Line, sizeof(Line), "%s  %s", Stamp, Text) - 1;

  // The file holds 8-bit text: the low byte of every character.
  UINT8 Bytes[kLogLineBytes / sizeof(CHAR16)];
  for (UINTN Index = 0; Index < Length; ++Index) Bytes[Index] = (UINT8)(Line[Index] & 0xFF);
  return AppendToLogFile(Bytes, Length);
}

EFI_STATUS LogPrint(const CHAR16 *Format, ...) {
  CHAR16 Line[kLogLineBytes / sizeof(CHAR16)];
  va_list Args;
  va_start(Args, Format);
  BufferPrintV(Line, sizeof(Line), Format, Args);
  va_end(Args);
  return LogWrite(Line);
}

EFI_STATUS LogPrint(const CHAR8 *Format, ...) {
  CHAR16 Line[kLogLineBytes / sizeof(CHAR16)];
  va_list Args;
  va_start(Args, Format);
  BufferPrintV(Line, sizeof(Line), Format, Args);
  va_end(Args);
  return LogWrite(Line);
}

EFI_STATUS InitializeDebugLog(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  mLogRuntimeServices = SystemTable->RuntimeServices;
  mLogBootServices = SystemTable->BootServices;

  EFI_STATUS Status =
      mLogBootServices->HandleProtocol(ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, (VOID **)&mLogLoadedImage);
  if (EFI_ERROR(Status)) return Status;

  UINTN HandleCount = 0;
  EFI_HANDLE *Handles = nullptr;
  Status = mLogBootServices->LocateHandleBuffer(ByProtocol, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, nullptr,
                                                &HandleCount, &Handles);
  if (EFI_ERROR(Status)) {
    if (SystemTable->ConOut != nullptr) {
      SystemTable->ConOut->OutputString(SystemTable->ConOut, u"Failed Locating Simple File System Protocol\r\n");
    }
  } else if (Handles != nullptr) {
    mLogBootServices->FreePool(Handles);
  }

  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Volume = nullptr;
  Status = mLogBootServices->HandleProtocol(mLogLoadedImage->DeviceHandle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                            (VOID **)&Volume);
  mModuleVolume = EFI_ERROR(Status) ? nullptr : Volume;

  // Room for 255 characters, the appended "\" and the terminator.
  CHAR16 Directory[kPathChars / 2 + 2];
  Directory[0] = 0;
  CHAR16 *NodeText = DevicePathFirstNodeText(mLogLoadedImage->FilePath);
  if (NodeText != nullptr) {
    BufferPrint(Directory, kPathChars, "%s", NodeText);
    mLogBootServices->FreePool(NodeText);
  }
  DirectoryOfImagePath(Directory);
  BufferPrint(mHomeDirectory, sizeof(mHomeDirectory), "%s", Directory);

  UINTN Size = sizeof(mLogPath);
  Status = mLogRuntimeServices->GetVariable(u"DEBUGLOGPATH", &DIAG_DEBUG_LOG_PATH_VARIABLE_GUID, nullptr, &Size, mLogPath);
  if (EFI_ERROR(Status)) {
    BufferPrint(mLogPath, sizeof(mLogPath), "%sDebug.log", mHomeDirectory);
  } else {
    // The value is used as a text: it ends at its own terminator, at the end of the data,
    // or at the last character of the buffer, whichever comes first.
    UINTN End = Size / sizeof(CHAR16);
    if (End >= kPathChars) End = kPathChars - 1;
    mLogPath[End] = 0;
  }
  return EFI_SUCCESS;
}

BOOLEAN GetHomeDirectory(CHAR16 *Buffer, UINTN BufferSize) {
  // Below two bytes the engine would set no limit at all; there is no room to write into.
  if (Buffer == nullptr || BufferSize < sizeof(CHAR16)) return FALSE;
  BufferPrint(Buffer, BufferSize, "%s", mHomeDirectory);
  return TRUE;
}

EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *DiagGetModuleVolume() { return mModuleVolume; }
