#include "platform/host/FileVolume.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/host/Firmware.h"
#include "platform/host/Text.h"

namespace fs = std::filesystem;

namespace host {

namespace {
// A vendor device-path node naming the emulated volume, then the end node.
constexpr EFI_GUID kVolumeVendor = {0x5E3A9B71, 0x4C2D, 0x4F8E, {0xA1, 0x6B, 0x3D, 0x90, 0x27, 0xC4, 0x5F, 0x18}};
constexpr UINT64 kModeR = EFI_FILE_MODE_READ;
constexpr UINT64 kModeRW = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE;
constexpr UINT64 kModeRWC = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE;

EFI_TIME ToEfiTime(const struct timespec &Ts) {
  struct tm Tm {};
  time_t T = Ts.tv_sec;
  gmtime_r(&T, &Tm);
  EFI_TIME E{};
  E.Year = static_cast<UINT16>(Tm.tm_year + 1900);
  E.Month = static_cast<UINT8>(Tm.tm_mon + 1);
  E.Day = static_cast<UINT8>(Tm.tm_mday);
  E.Hour = static_cast<UINT8>(Tm.tm_hour);
  E.Minute = static_cast<UINT8>(Tm.tm_min);
  E.Second = static_cast<UINT8>(Tm.tm_sec);
  E.Nanosecond = static_cast<UINT32>(Ts.tv_nsec);
  E.TimeZone = 0x07FF;
  return E;
}

EFI_STATUS FromErrno(int E) {
  switch (E) {
    case ENOENT:
    case ENOTDIR:
      return EFI_NOT_FOUND;
    case EACCES:
    case EPERM:
      return EFI_ACCESS_DENIED;
    case EROFS:
      return EFI_WRITE_PROTECTED;
    case ENOSPC:
      return EFI_VOLUME_FULL;
    default:
      return EFI_DEVICE_ERROR;
  }
}

// Fills an EFI_FILE_INFO for the host path P named Name; EFI_BUFFER_TOO_SMALL gives the size.
EFI_STATUS FillInfo(const fs::path &P, const std::u16string &Name, UINTN *Size, VOID *Buffer) {
  struct stat St {};
  if (stat(P.c_str(), &St) != 0) return FromErrno(errno);
  const UINTN Needed = SIZE_OF_EFI_FILE_INFO + (Name.size() + 1) * sizeof(CHAR16);
  if (*Size < Needed) {
    *Size = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  EFI_FILE_INFO Info{};
  const bool Dir = S_ISDIR(St.st_mode);
  Info.Size = Needed;
  Info.FileSize = Dir ? 0 : static_cast<UINT64>(St.st_size);
  Info.PhysicalSize = (Info.FileSize + 511) / 512 * 512;
  Info.CreateTime = ToEfiTime(St.st_ctim);
  Info.LastAccessTime = ToEfiTime(St.st_atim);
  Info.ModificationTime = ToEfiTime(St.st_mtim);
  Info.Attribute = Dir ? EFI_FILE_DIRECTORY : EFI_FILE_ARCHIVE;
  if (access(P.c_str(), W_OK) != 0) Info.Attribute |= EFI_FILE_READ_ONLY;
  auto *Out = static_cast<UINT8 *>(Buffer);
  std::memcpy(Out, &Info, SIZE_OF_EFI_FILE_INFO);
  std::memcpy(Out + SIZE_OF_EFI_FILE_INFO, Name.c_str(), (Name.size() + 1) * sizeof(CHAR16));
  *Size = Needed;
  return EFI_SUCCESS;
}
}  // namespace

struct FileVolume::OpenFile {
  Glue<EFI_FILE_PROTOCOL, OpenFile> G;
  FileVolume *Volume = nullptr;
  bool Closed = false;
  std::vector<std::u16string> Components;  // below the root
  bool Directory = false;
  bool Writable = false;
  int Fd = -1;
  UINT64 Position = 0;
  std::vector<std::u16string> Listing;  // directory entries for Read, taken at position 0
  size_t NextEntry = 0;
  bool Listed = false;
};

FileVolume::FileVolume(Firmware &Fw, fs::path Root) : Fw_(Fw) {
  std::error_code Ec;
  Root_ = fs::canonical(Root, Ec);
  if (Ec || !fs::is_directory(Root_)) {
    std::fprintf(stderr, "host volume: %s is not a directory\n", Root.c_str());
    std::abort();
  }
  Glue_.Self = this;
  Glue_.Record.Revision = 0x00010000;
  Glue_.Record.OpenVolume = OpenVolumeFn;

  VENDOR_DEVICE_PATH Node{};
  Node.Header.Type = HARDWARE_DEVICE_PATH;
  Node.Header.SubType = HW_VENDOR_DP;
  SetDevicePathNodeLength(&Node.Header, sizeof Node);
  Node.Guid = kVolumeVendor;
  // Each volume gets a distinct path: the firmware refuses two handles with the same one.
  static UINT8 Serial = 0;
  Node.Guid.Data4[7] = ++Serial;
  DevicePath_.resize(sizeof Node + sizeof(EFI_DEVICE_PATH_PROTOCOL));
  std::memcpy(DevicePath_.data(), &Node, sizeof Node);
  EFI_DEVICE_PATH_PROTOCOL End{END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
  std::memcpy(DevicePath_.data() + sizeof Node, &End, sizeof End);
  Device_ = Fw_.Handles().Create({{EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, Protocol()},
                                  {EFI_DEVICE_PATH_PROTOCOL_GUID, DevicePath_.data()}});
}

FileVolume::~FileVolume() {
  Fw_.Handles().UninstallMultiple(Device_, {{EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, Protocol()},
                                            {EFI_DEVICE_PATH_PROTOCOL_GUID, DevicePath_.data()}});
  for (auto &F : Files_)
    if (F->Fd >= 0) close(F->Fd);
}

size_t FileVolume::OpenHandles() const {
  return static_cast<size_t>(std::count_if(Files_.begin(), Files_.end(), [](const auto &F) { return !F->Closed; }));
}

fs::path FileVolume::HostPathOf(const std::vector<std::u16string> &Components) const {
  fs::path P = Root_;
  for (const auto &C : Components) P /= Utf8(C);
  return P;
}

fs::path FileVolume::HostPath(const std::u16string &VolumePath) const {
  std::vector<std::u16string> Parts;
  std::u16string Cur;
  for (CHAR16 C : VolumePath + u"\\") {
    if (C == u'\\') {
      if (!Cur.empty()) Parts.push_back(Cur);
      Cur.clear();
    } else {
      Cur += C;
    }
  }
  return HostPathOf(Parts);
}

bool FileVolume::Confined(const fs::path &P) const {
  std::error_code Ec;
  fs::path Real = fs::weakly_canonical(P, Ec);
  if (Ec) return false;
  auto R = Root_.begin();
  auto Q = Real.begin();
  for (; R != Root_.end(); ++R, ++Q)
    if (Q == Real.end() || *Q != *R) return false;
  return true;
}

EFI_STATUS FileVolume::Resolve(const OpenFile &From, const CHAR16 *Name, std::vector<std::u16string> &Out) const {
  Out.clear();
  if (Name[0] != u'\\') {
    Out = From.Components;
    if (!From.Directory && !Out.empty()) Out.pop_back();  // relative to the file's directory
  }
  std::u16string Cur;
  const size_t Len = Length16(Name, 4096);
  if (Len == 4096) return EFI_INVALID_PARAMETER;
  for (size_t i = 0; i <= Len; ++i) {
    const CHAR16 C = i < Len ? Name[i] : u'\\';
    if (C != u'\\') {
      if (C == u'/' || C < 0x20) return EFI_INVALID_PARAMETER;  // the host would read "/" as a separator
      Cur += C;
      continue;
    }
    if (Cur == u"..") {
      if (Out.empty()) return EFI_ACCESS_DENIED;
      Out.pop_back();
    } else if (!Cur.empty() && Cur != u".") {
      Out.push_back(Cur);
    }
    Cur.clear();
  }
  return EFI_SUCCESS;
}

FileVolume::OpenFile *FileVolume::NewHandle(std::vector<std::u16string> Components, bool Directory, int Fd,
                                            bool Writable) {
  auto F = std::make_unique<OpenFile>();
  F->G.Self = F.get();
  auto &P = F->G.Record;
  P.Revision = EFI_FILE_PROTOCOL_REVISION;
  P.Open = OpenFn;
  P.Close = CloseFn;
  P.Delete = DeleteFn;
  P.Read = ReadFn;
  P.Write = WriteFn;
  P.GetPosition = GetPositionFn;
  P.SetPosition = SetPositionFn;
  P.GetInfo = GetInfoFn;
  P.SetInfo = SetInfoFn;
  P.Flush = FlushFn;
  P.OpenEx = OpenExFn;
  P.ReadEx = TokenFn;
  P.WriteEx = TokenFn;
  P.FlushEx = TokenFn;
  F->Volume = this;
  F->Components = std::move(Components);
  F->Directory = Directory;
  F->Fd = Fd;
  F->Writable = Writable;
  ++Opens_;
  Files_.push_back(std::move(F));
  return Files_.back().get();
}

void FileVolume::Release(OpenFile &F) {
  if (F.Fd >= 0) close(F.Fd);
  F.Fd = -1;
  F.Closed = true;
  F.Listing.clear();
}

FileVolume::OpenFile *FileVolume::Live(EFI_FILE_PROTOCOL *This, const char *Call) {
  OpenFile *F = OwnerOf<OpenFile>(This);
  if (F == nullptr) {
    Firmware::Current().Violation(std::string("EFI_FILE_PROTOCOL.") + Call + " with a NULL This");
    return nullptr;
  }
  if (F->Closed) {
    F->Volume->Fw_.Violation(std::string("EFI_FILE_PROTOCOL.") + Call + " on a file handle already closed (\\" +
                             Utf8(F->Components.empty() ? u"" : F->Components.back()) + ")");
    return nullptr;
  }
  return F;
}

EFI_STATUS EFIAPI FileVolume::OpenVolumeFn(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root) {
  FileVolume *V = OwnerOf<FileVolume>(This);
  if (V == nullptr || Root == nullptr) return EFI_INVALID_PARAMETER;
  if (auto F = V->Fw_.Faults().Check(Service::OpenVolume)) return *F;
  *Root = &V->NewHandle({}, true, -1, !V->ReadOnly_)->G.Record;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileVolume::OpenFn(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **New, const CHAR16 *Name,
                                     UINT64 Mode, UINT64 Attributes) {
  OpenFile *From = Live(This, "Open");
  if (From == nullptr) return EFI_INVALID_PARAMETER;
  FileVolume &V = *From->Volume;
  if (auto F = V.Fw_.Faults().Check(Service::FileOpen)) return *F;
  if (New == nullptr || Name == nullptr) return EFI_INVALID_PARAMETER;
  if (Mode != kModeR && Mode != kModeRW && Mode != kModeRWC) return EFI_INVALID_PARAMETER;
  const bool Write = (Mode & EFI_FILE_MODE_WRITE) != 0;
  if (Write && V.ReadOnly_) return EFI_WRITE_PROTECTED;

  std::vector<std::u16string> Parts;
  EFI_STATUS S = V.Resolve(*From, Name, Parts);
  if (EFI_ERROR(S)) return S;
  const fs::path P = V.HostPathOf(Parts);
  if (!V.Confined(P)) return EFI_ACCESS_DENIED;

  struct stat St {};
  if (stat(P.c_str(), &St) == 0) {
    if (S_ISDIR(St.st_mode)) {
      *New = &V.NewHandle(std::move(Parts), true, -1, Write)->G.Record;
      return EFI_SUCCESS;
    }
    if (!S_ISREG(St.st_mode)) return EFI_ACCESS_DENIED;
    int Fd = open(P.c_str(), (Write ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (Fd < 0) return FromErrno(errno);
    *New = &V.NewHandle(std::move(Parts), false, Fd, Write)->G.Record;
    return EFI_SUCCESS;
  }
  if (errno != ENOENT) return FromErrno(errno);
  if (!(Mode & EFI_FILE_MODE_CREATE) || Parts.empty()) return EFI_NOT_FOUND;
  struct stat Parent {};
  if (stat(P.parent_path().c_str(), &Parent) != 0 || !S_ISDIR(Parent.st_mode)) return EFI_NOT_FOUND;
  if (Attributes & EFI_FILE_DIRECTORY) {
    if (mkdir(P.c_str(), 0777) != 0) return FromErrno(errno);
    *New = &V.NewHandle(std::move(Parts), true, -1, Write)->G.Record;
    return EFI_SUCCESS;
  }
  int Fd = open(P.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, (Attributes & EFI_FILE_READ_ONLY) ? 0444 : 0666);
  if (Fd < 0) return FromErrno(errno);
  *New = &V.NewHandle(std::move(Parts), false, Fd, true)->G.Record;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileVolume::CloseFn(EFI_FILE_PROTOCOL *This) {
  OpenFile *F = Live(This, "Close");
  if (F == nullptr) return EFI_INVALID_PARAMETER;
  F->Volume->Fw_.Faults().Check(Service::FileClose);  // counted; Close always closes
  F->Volume->Release(*F);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileVolume::DeleteFn(EFI_FILE_PROTOCOL *This) {
  OpenFile *F = Live(This, "Delete");
  if (F == nullptr) return EFI_INVALID_PARAMETER;
  FileVolume &V = *F->Volume;
  // The handle is closed whatever happens.
  const fs::path P = V.HostPathOf(F->Components);
  const bool Root = F->Components.empty();
  const bool Writable = F->Writable;
  const bool Directory = F->Directory;
  V.Release(*F);
  if (auto Fault = V.Fw_.Faults().Check(Service::FileDelete)) return *Fault;
  if (Root || !Writable) return EFI_WARN_DELETE_FAILURE;
  if ((Directory ? rmdir(P.c_str()) : unlink(P.c_str())) != 0) return EFI_WARN_DELETE_FAILURE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileVolume::ReadFn(EFI_FILE_PROTOCOL *This, UINTN *Size, VOID *Buffer) {
  OpenFile *F = Live(This, "Read");
  if (F == nullptr) return EFI_INVALID_PARAMETER;
  FileVolume &V = *F->Volume;
  if (auto Fault = V.Fw_.Faults().Check(Service::FileRead)) return *Fault;
  if (Size == nullptr || (*Size != 0 && Buffer == nullptr)) return EFI_INVALID_PARAMETER;
  if (F->Directory) {
    const fs::path Dir = V.HostPathOf(F->Components);
    if (!F->Listed) {
      F->Listing.clear();
      std::error_code Ec;
      struct stat St {};
      for (const auto &E : fs::directory_iterator(Dir, Ec))
        if (V.Confined(E.path()) && stat(E.path().c_str(), &St) == 0)  // no links out, no dangling links
          F->Listing.push_back(Utf16(E.path().filename().string()));
      std::sort(F->Listing.begin(), F->Listing.end());
      F->Listed = true;
      F->NextEntry = 0;
    }
    if (F->NextEntry >= F->Listing.size()) {
      *Size = 0;
      return EFI_SUCCESS;
    }
    const std::u16string &Name = F->Listing[F->NextEntry];
    EFI_STATUS S = FillInfo(Dir / Utf8(Name), Name, Size, Buffer);
    if (S == EFI_SUCCESS) ++F->NextEntry;
    return S;
  }
  struct stat St {};
  if (fstat(F->Fd, &St) != 0) return EFI_DEVICE_ERROR;
  if (F->Position > static_cast<UINT64>(St.st_size)) return EFI_DEVICE_ERROR;
  ssize_t N = pread(F->Fd, Buffer, *Size, static_cast<off_t>(F->Position));
  if (N < 0) return EFI_DEVICE_ERROR;
  *Size = static_cast<UINTN>(N);
  F->Position += static_cast<UINT64>(N);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileVolume::WriteFn(EFI_FILE_PROTOCOL *This, UINTN *Size, const VOID *Buffer) {
  OpenFile *F = Live(This, "Write");
  if (F == nullptr) return EFI_INVALID_PARAMETER;
  FileVolume &V = *F->Volume;
  if (auto Fault = V.Fw_.Faults().Check(Service::FileWrite)) return *Fault;
  if (Size == nullptr || (*Size != 0 && Buffer == nullptr)) return EFI_INVALID_PARAMETER;
  if (F->Directory) return EFI_UNSUPPORTED;
  if (!F->Writable) return EFI_ACCESS_DENIED;
  if (V.ReadOnly_) return EFI_WRITE_PROTECTED;
  size_t Done = 0;
  while (Done < *Size) {
    ssize_t N = pwrite(F->Fd, static_cast<const UINT8 *>(Buffer) + Done, *Size - Done,
                       static_cast<off_t>(F->Position + Done));
    if (N <= 0) {
      *Size = Done;
      F->Position += Done;
      return FromErrno(errno);
    }
    Done += static_cast<size_t>(N);
  }
  F->Position += Done;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileVolume::GetPositionFn(EFI_FILE_PROTOCOL *This, UINT64 *Position) {
  OpenFile *F = Live(This, "GetPosition");
  if (F == nullptr) return EFI_INVALID_PARAMETER;
  if (auto Fault = F->Volume->Fw_.Faults().Check(Service::FileGetPosition)) return *Fault;
  if (Position == nullptr) return EFI_INVALID_PARAMETER;
  if (F->Directory) return EFI_UNSUPPORTED;
  *Position = F->Position;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileVolume::SetPositionFn(EFI_FILE_PROTOCOL *This, UINT64 Position) {
  OpenFile *F = Live(This, "SetPosition");
  if (F == nullptr) return EFI_INVALID_PARAMETER;
  if (auto Fault = F->Volume->Fw_.Faults().Check(Service::FileSetPosition)) return *Fault;
  if (F->Directory) {
    if (Position != 0) return EFI_UNSUPPORTED;
    F->Listed = false;  // the listing starts again
    return EFI_SUCCESS;
  }
  if (Position == EFI_FILE_POSITION_END) {
    struct stat St {};
    if (fstat(F->Fd, &St) != 0) return EFI_DEVICE_ERROR;
    F->Position = static_cast<UINT64>(St.st_size);
  } else {
    F->Position = Position;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileVolume::GetInfoFn(EFI_FILE_PROTOCOL *This, const EFI_GUID *Type, UINTN *Size, VOID *Buffer) {
  OpenFile *F = Live(This, "GetInfo");
  if (F == nullptr) return EFI_INVALID_PARAMETER;
  if (auto Fault = F->Volume->Fw_.Faults().Check(Service::FileGetInfo)) return *Fault;
  if (Type == nullptr || Size == nullptr) return EFI_INVALID_PARAMETER;
  if (!GuidEquals(*Type, EFI_FILE_INFO_ID)) return EFI_UNSUPPORTED;
  const std::u16string Name = F->Components.empty() ? std::u16string() : F->Components.back();
  return FillInfo(F->Volume->HostPathOf(F->Components), Name, Size, Buffer);
}

EFI_STATUS EFIAPI FileVolume::SetInfoFn(EFI_FILE_PROTOCOL *This, const EFI_GUID *, UINTN, VOID *) {
  return Live(This, "SetInfo") == nullptr ? EFI_INVALID_PARAMETER : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI FileVolume::FlushFn(EFI_FILE_PROTOCOL *This) {
  OpenFile *F = Live(This, "Flush");
  if (F == nullptr) return EFI_INVALID_PARAMETER;
  if (auto Fault = F->Volume->Fw_.Faults().Check(Service::FileFlush)) return *Fault;
  return F->Directory || F->Writable ? EFI_SUCCESS : EFI_ACCESS_DENIED;
}

EFI_STATUS EFIAPI FileVolume::OpenExFn(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **, const CHAR16 *, UINT64,
                                       UINT64, EFI_FILE_IO_TOKEN *) {
  OpenFile *F = Live(This, "OpenEx");
  if (F != nullptr) F->Volume->Fw_.Violation("EFI_FILE_PROTOCOL.OpenEx called on a revision 1 file protocol");
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI FileVolume::TokenFn(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *) {
  OpenFile *F = Live(This, "ReadEx/WriteEx/FlushEx");
  if (F != nullptr) F->Volume->Fw_.Violation("EFI_FILE_PROTOCOL revision 2 call on a revision 1 file protocol");
  return EFI_UNSUPPORTED;
}

}  // namespace host
