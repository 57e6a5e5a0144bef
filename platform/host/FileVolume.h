// A simple file system whose root is a host directory: EFI_SIMPLE_FILE_SYSTEM_PROTOCOL
// and EFI_FILE_PROTOCOL as the UEFI specification describes them. Paths use "\", are
// case-sensitive as on the host, and never leave the root: ".." above the root and
// symbolic links that lead outside it are refused with EFI_ACCESS_DENIED.
#pragma once

#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/Glue.h"
#include "uefi/Uefi.h"

namespace host {

class Firmware;

class FileVolume {
 public:
  // Serves Root (which must exist) as a volume of Fw. The volume's device handle
  // carries the file system and a device path of its own.
  FileVolume(Firmware &Fw, std::filesystem::path Root);
  ~FileVolume();
  FileVolume(const FileVolume &) = delete;
  FileVolume &operator=(const FileVolume &) = delete;

  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Protocol() { return &Glue_.Record; }
  EFI_HANDLE DeviceHandle() const { return Device_; }
  const std::filesystem::path &Root() const { return Root_; }
  // The host path of a volume path such as \EFI\Tools\Debug.log (no confinement check).
  std::filesystem::path HostPath(const std::u16string &VolumePath) const;

  // Writes are refused with EFI_WRITE_PROTECTED while on.
  void SetReadOnly(bool On) { ReadOnly_ = On; }
  // File handles opened and not yet closed (the root directories from OpenVolume included).
  size_t OpenHandles() const;
  uint64_t Opens() const { return Opens_; }

 private:
  struct OpenFile;
  static EFI_STATUS EFIAPI OpenVolumeFn(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root);
  static EFI_STATUS EFIAPI OpenFn(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **New, const CHAR16 *Name,
                                  UINT64 Mode, UINT64 Attributes);
  static EFI_STATUS EFIAPI CloseFn(EFI_FILE_PROTOCOL *This);
  static EFI_STATUS EFIAPI DeleteFn(EFI_FILE_PROTOCOL *This);
  static EFI_STATUS EFIAPI ReadFn(EFI_FILE_PROTOCOL *This, UINTN *Size, VOID *Buffer);
  static EFI_STATUS EFIAPI WriteFn(EFI_FILE_PROTOCOL *This, UINTN *Size, const VOID *Buffer);
  static EFI_STATUS EFIAPI GetPositionFn(EFI_FILE_PROTOCOL *This, UINT64 *Position);
  static EFI_STATUS EFIAPI SetPositionFn(EFI_FILE_PROTOCOL *This, UINT64 Position);
  static EFI_STATUS EFIAPI GetInfoFn(EFI_FILE_PROTOCOL *This, const EFI_GUID *Type, UINTN *Size, VOID *Buffer);
  static EFI_STATUS EFIAPI SetInfoFn(EFI_FILE_PROTOCOL *This, const EFI_GUID *Type, UINTN Size, VOID *Buffer);
  static EFI_STATUS EFIAPI FlushFn(EFI_FILE_PROTOCOL *This);
  static EFI_STATUS EFIAPI OpenExFn(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **New, const CHAR16 *Name,
                                    UINT64 Mode, UINT64 Attributes, EFI_FILE_IO_TOKEN *Token);
  static EFI_STATUS EFIAPI TokenFn(EFI_FILE_PROTOCOL *This, EFI_FILE_IO_TOKEN *Token);

  // The open file behind This, or nullptr (with a violation) for a closed or foreign handle.
  static OpenFile *Live(EFI_FILE_PROTOCOL *This, const char *Call);
  OpenFile *NewHandle(std::vector<std::u16string> Components, bool Directory, int Fd, bool Writable);
  void Release(OpenFile &F);
  // Resolves Name against the directory of From; false when it escapes the root or is malformed.
  EFI_STATUS Resolve(const OpenFile &From, const CHAR16 *Name, std::vector<std::u16string> &Out) const;
  std::filesystem::path HostPathOf(const std::vector<std::u16string> &Components) const;
  bool Confined(const std::filesystem::path &P) const;

  Firmware &Fw_;
  std::filesystem::path Root_;
  Glue<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, FileVolume> Glue_;
  std::vector<UINT8> DevicePath_;
  EFI_HANDLE Device_ = nullptr;
  bool ReadOnly_ = false;
  uint64_t Opens_ = 0;
  std::deque<std::unique_ptr<OpenFile>> Files_;  // kept until the volume goes, so a stale This is caught
};

}  // namespace host
