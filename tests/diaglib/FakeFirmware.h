// A small recording firmware for the unit tests of the output, log and framework functions:
// consoles that record strings and attributes, a manager that records its calls, a key
// script, a settable clock, a variable store, and an in-memory volume whose steps can fail.
// Only the services these functions use are filled in.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <cstdarg>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "diaglib/DiagFramework.h"
#include "diaglib/DiagOutput.h"
#include "efiutil/EfiDriverLib.h"
#include "uefi/Uefi.h"

namespace fake {

inline std::string Narrow(const std::u16string &Text) {
  std::string out;
  for (char16_t c : Text) out += c < 0x80 ? (char)c : '?';
  return out;
}

// One console: every SetAttribute and OutputString, in order, as "[attr N]" or the text.
struct Console {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL Protocol{};
  SIMPLE_TEXT_OUTPUT_MODE Mode{};
  std::vector<std::u16string> Events;

  Console() {
    Protocol.OutputString = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *Text) -> EFI_STATUS {
      reinterpret_cast<Console *>(This)->Events.push_back(Text);
      return EFI_SUCCESS;
    };
    Protocol.SetAttribute = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Attribute) -> EFI_STATUS {
      std::string tag = "[attr " + std::to_string(Attribute) + "]";
      reinterpret_cast<Console *>(This)->Events.push_back(std::u16string(tag.begin(), tag.end()));
      return EFI_SUCCESS;
    };
    Protocol.Mode = &Mode;
  }
  std::u16string Text() const {
    std::u16string all;
    for (const auto &e : Events)
      if (e.rfind(u"[attr ", 0) != 0) all += e;
    return all;
  }
};
static_assert(offsetof(Console, Protocol) == 0);

// The manager stand-in: records the three slots the module may call.
struct Manager {
  EFI_UEFI_QVR_MANAGER_PROTOCOL Protocol{};
  std::vector<std::u16string> Output;
  std::vector<std::vector<UINTN>> Progress;  // percent, seconds, choice pointer
  std::vector<std::pair<UINT32, std::u16string>> Prompts;
  EFI_STATUS PromptStatus = EFI_SUCCESS;
  std::function<void(const std::u16string &)> OnOutput;  // called after each line is recorded
  static inline Manager *Current = nullptr;

  Manager() {
    Current = this;
    Protocol.ReportProgress = [](UINT32 Percent, UINT32 Seconds, UINT32 *Choice) -> EFI_STATUS {
      Current->Progress.push_back({Percent, Seconds, (UINTN)Choice});
      return EFI_SUCCESS;
    };
    Protocol.OutputText = [](const CHAR16 *Text) -> EFI_STATUS {
      Current->Output.push_back(Text);
      if (Current->OnOutput) Current->OnOutput(Text);
      return EFI_SUCCESS;
    };
    Protocol.PromptUser = [](UINT32 Number, const CHAR16 *File) -> EFI_STATUS {
      Current->Prompts.push_back({Number, File});
      return Current->PromptStatus;
    };
    Protocol.Slot1 = []() -> EFI_STATUS {
      ADD_FAILURE() << "manager slot 1 called";
      return EFI_UNSUPPORTED;
    };
    Protocol.Slot3 = []() -> EFI_STATUS {
      ADD_FAILURE() << "manager slot 3 called";
      return EFI_UNSUPPORTED;
    };
  }
  ~Manager() { Current = nullptr; }
};

// The steps of a log write that a test can make fail.
enum class FileStep { None, OpenVolume, Open, SetPosition, Write };

struct Firmware;

// An open file of the in-memory volume (the root directory when Name is empty).
struct File {
  EFI_FILE_PROTOCOL Protocol{};
  Firmware *Owner = nullptr;
  std::u16string Name;
  size_t Position = 0;
};
static_assert(offsetof(File, Protocol) == 0);

struct Firmware {
  EFI_SYSTEM_TABLE System{};
  EFI_BOOT_SERVICES Boot{};
  EFI_RUNTIME_SERVICES Runtime{};
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL Input{};
  Console ConOut;
  Console StdErr;
  EFI_LOADED_IMAGE_PROTOCOL Image{};
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL Volume{};
  std::vector<UINT8> FilePathBytes;

  int ImageHandleTag = 0, DeviceHandleTag = 0;
  EFI_HANDLE ImageHandle = &ImageHandleTag;
  EFI_HANDLE DeviceHandle = &DeviceHandleTag;

  bool HasVolume = true;             // the image's device carries a simple file system
  bool LocateFileSystemsFails = false;
  FileStep FailingStep = FileStep::None;
  EFI_STATUS FailStatus = EFI_DEVICE_ERROR;
  std::map<std::u16string, std::string> Files;  // path -> bytes
  int OpenFiles = 0;
  std::vector<std::pair<std::u16string, UINT64>> Opens;  // name, mode

  bool ClockWorks = true;
  EFI_TIME Time{2013, 3, 7, 9, 5, 2, 0, 0, 0, 0, 0};
  struct Variable {
    std::u16string Name;
    EFI_GUID Guid;
    std::vector<UINT8> Data;
  };
  std::vector<Variable> Variables;  // in enumeration order

  std::deque<EFI_INPUT_KEY> Keys;
  int KeyReads = 0;
  int IdleReadsBeforeError = 3;  // an empty key script ends as a device error
  int Idle = 0;

  std::map<void *, size_t> Pool;
  bool PoolExhausted = false;  // every AllocatePool fails while set

  // Protocols the module looks for and installs.
  EFI_UEFI_QVR_MANAGER_PROTOCOL *ManagerInterface = nullptr;  // located by GUID when set
  int ImageLookups = 0;
  int FailImageLookupFrom = 0;  // the N-th (from 1) and later loaded-image lookups fail; 0: none
  EFI_STATUS InstallStatus = EFI_SUCCESS, UninstallStatus = EFI_SUCCESS;
  std::map<std::pair<EFI_HANDLE, std::string>, void *> Installed;
  static std::string Key(const EFI_GUID &Guid) { return std::string((const char *)&Guid, sizeof Guid); }
  void *InstalledOn(EFI_HANDLE Handle, const EFI_GUID &Guid) const {
    auto it = Installed.find({Handle, Key(Guid)});
    return it == Installed.end() ? nullptr : it->second;
  }

  // One PCI root bridge decoding buses 0 to 255, without functions.
  bool HasRootBridge = true;
  int RootBridgeHandleTag = 0;
  EFI_HANDLE RootBridgeHandle = &RootBridgeHandleTag;
  EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL RootBridge{};
  std::vector<UINT8> RootBridgeResources;

  static inline Firmware *Current = nullptr;

  Firmware() {
    Current = this;
    System.ConOut = &ConOut.Protocol;
    System.StdErr = &StdErr.Protocol;
    System.ConIn = &Input;
    System.BootServices = &Boot;
    System.RuntimeServices = &Runtime;
    Input.ReadKeyStroke = [](EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, EFI_INPUT_KEY *Key) -> EFI_STATUS {
      Firmware *f = Current;
      ++f->KeyReads;
      if (f->Keys.empty()) return ++f->Idle > f->IdleReadsBeforeError ? EFI_DEVICE_ERROR : EFI_NOT_READY;
      *Key = f->Keys.front();
      f->Keys.pop_front();
      return EFI_SUCCESS;
    };
    Boot.AllocatePool = [](EFI_MEMORY_TYPE, UINTN Size, VOID **Buffer) -> EFI_STATUS {
      if (Current->PoolExhausted) return EFI_OUT_OF_RESOURCES;
      *Buffer = std::malloc(Size == 0 ? 1 : Size);
      Current->Pool[*Buffer] = Size;
      return EFI_SUCCESS;
    };
    Boot.FreePool = [](VOID *Buffer) -> EFI_STATUS {
      EXPECT_EQ(Current->Pool.erase(Buffer), 1u) << "FreePool of a block that is not live";
      std::free(Buffer);
      return EFI_SUCCESS;
    };
    Boot.SetMem = [](VOID *Buffer, UINTN Size, UINT8 Value) { std::memset(Buffer, Value, Size); };
    Boot.CopyMem = [](VOID *To, const VOID *From, UINTN Size) { std::memmove(To, From, Size); };
    Boot.HandleProtocol = [](EFI_HANDLE Handle, const EFI_GUID *Guid, VOID **Interface) -> EFI_STATUS {
      Firmware *f = Current;
      if (Handle == f->ImageHandle && GuidEquals(*Guid, EFI_LOADED_IMAGE_PROTOCOL_GUID)) {
        ++f->ImageLookups;
        if (f->FailImageLookupFrom != 0 && f->ImageLookups >= f->FailImageLookupFrom) return EFI_UNSUPPORTED;
        *Interface = &f->Image;
        return EFI_SUCCESS;
      }
      if (Handle == f->DeviceHandle && f->HasVolume && GuidEquals(*Guid, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID)) {
        *Interface = &f->Volume;
        return EFI_SUCCESS;
      }
      if (Handle == f->RootBridgeHandle && f->HasRootBridge && GuidEquals(*Guid, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID)) {
        *Interface = &f->RootBridge;
        return EFI_SUCCESS;
      }
      if (void *installed = f->InstalledOn(Handle, *Guid)) {
        *Interface = installed;
        return EFI_SUCCESS;
      }
      return EFI_UNSUPPORTED;
    };
    Boot.LocateHandleBuffer = [](EFI_LOCATE_SEARCH_TYPE, const EFI_GUID *Guid, VOID *, UINTN *Count,
                                 EFI_HANDLE **Buffer) -> EFI_STATUS {
      Firmware *f = Current;
      EFI_HANDLE found = nullptr;
      if (GuidEquals(*Guid, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID) && f->HasVolume && !f->LocateFileSystemsFails)
        found = f->DeviceHandle;
      if (GuidEquals(*Guid, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID) && f->HasRootBridge) found = f->RootBridgeHandle;
      if (found == nullptr) return EFI_NOT_FOUND;
      EFI_STATUS status = f->Boot.AllocatePool(EfiBootServicesData, sizeof(EFI_HANDLE), (VOID **)Buffer);
      if (EFI_ERROR(status)) return status;
      (*Buffer)[0] = found;
      *Count = 1;
      return EFI_SUCCESS;
    };
    Boot.LocateProtocol = [](const EFI_GUID *Guid, VOID *, VOID **Interface) -> EFI_STATUS {
      if (GuidEquals(*Guid, EFI_UEFI_QVR_MANAGER_PROTOCOL_GUID) && Current->ManagerInterface != nullptr) {
        *Interface = Current->ManagerInterface;
        return EFI_SUCCESS;
      }
      return EFI_NOT_FOUND;
    };
    Boot.InstallMultipleProtocolInterfaces = &Firmware::InstallMultiple;
    Boot.UninstallMultipleProtocolInterfaces = &Firmware::UninstallMultiple;
    // A QWORD bus range descriptor for buses 0 to 255, then the end tag.
    RootBridgeResources.assign(sizeof(EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR) + sizeof(EFI_ACPI_END_TAG_DESCRIPTOR), 0);
    {
      EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR bus{};
      bus.Desc = ACPI_ADDRESS_SPACE_DESCRIPTOR;
      bus.Len = 0x2B;
      bus.ResType = ACPI_ADDRESS_SPACE_TYPE_BUS;
      bus.AddrRangeMin = 0;
      bus.AddrRangeMax = 0xFF;
      bus.AddrLen = 0x100;
      std::memcpy(RootBridgeResources.data(), &bus, sizeof bus);
      RootBridgeResources[sizeof bus] = ACPI_END_TAG_DESCRIPTOR;
    }
    RootBridge.Configuration = [](EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *, VOID **Resources) -> EFI_STATUS {
      *Resources = Current->RootBridgeResources.data();
      return EFI_SUCCESS;
    };
    RootBridge.Pci.Read = [](EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *, EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_WIDTH Width, UINT64,
                             UINTN Count, VOID *Buffer) -> EFI_STATUS {
      std::memset(Buffer, 0xFF, Count << (Width & 3));  // no function anywhere
      return EFI_SUCCESS;
    };
    Runtime.GetTime = [](EFI_TIME *Time, EFI_TIME_CAPABILITIES *) -> EFI_STATUS {
      if (!Current->ClockWorks) return EFI_DEVICE_ERROR;
      *Time = Current->Time;
      return EFI_SUCCESS;
    };
    Runtime.GetVariable = [](const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *, UINTN *Size,
                             VOID *Data) -> EFI_STATUS {
      for (const Variable &v : Current->Variables) {
        if (v.Name != Name || !GuidEquals(v.Guid, *Guid)) continue;
        if (*Size < v.Data.size()) {
          *Size = v.Data.size();
          return EFI_BUFFER_TOO_SMALL;
        }
        *Size = v.Data.size();
        std::memcpy(Data, v.Data.data(), v.Data.size());
        return EFI_SUCCESS;
      }
      return EFI_NOT_FOUND;
    };
    Runtime.GetNextVariableName = [](UINTN *Size, CHAR16 *Name, EFI_GUID *Guid) -> EFI_STATUS {
      auto &vars = Current->Variables;
      size_t next = 0;
      if (Name[0] != 0) {
        while (next < vars.size() && !(vars[next].Name == Name && GuidEquals(vars[next].Guid, *Guid))) ++next;
        if (next == vars.size()) return EFI_INVALID_PARAMETER;
        ++next;
      }
      if (next == vars.size()) return EFI_NOT_FOUND;
      UINTN need = (vars[next].Name.size() + 1) * sizeof(CHAR16);
      if (*Size < need) {
        *Size = need;
        return EFI_BUFFER_TOO_SMALL;
      }
      std::memcpy(Name, vars[next].Name.c_str(), need);
      *Guid = vars[next].Guid;
      return EFI_SUCCESS;
    };
    Volume.OpenVolume = [](EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *, EFI_FILE_PROTOCOL **Root) -> EFI_STATUS {
      Firmware *f = Current;
      if (f->FailingStep == FileStep::OpenVolume) return f->FailStatus;
      *Root = &f->NewFile(u"")->Protocol;
      return EFI_SUCCESS;
    };
    SetImagePath(u"\\EFI\\Tools\\Pallistor.efi");
    Image.DeviceHandle = DeviceHandle;
    Image.SystemTable = &System;
  }
  ~Firmware() {
    for (auto &[block, size] : Pool) std::free(block);
    Current = nullptr;
  }

  static std::vector<std::pair<const EFI_GUID *, void *>> Pairs(va_list Args) {
    std::vector<std::pair<const EFI_GUID *, void *>> pairs;
    while (const EFI_GUID *guid = va_arg(Args, const EFI_GUID *)) pairs.push_back({guid, va_arg(Args, void *)});
    return pairs;
  }
  static EFI_STATUS InstallMultiple(EFI_HANDLE *Handle, ...) {
    Firmware *f = Current;
    va_list args;
    va_start(args, Handle);
    auto pairs = Pairs(args);
    va_end(args);
    if (EFI_ERROR(f->InstallStatus)) return f->InstallStatus;
    for (auto &[guid, iface] : pairs)
      if (f->InstalledOn(*Handle, *guid)) return EFI_INVALID_PARAMETER;
    for (auto &[guid, iface] : pairs) f->Installed[{*Handle, Key(*guid)}] = iface;
    return EFI_SUCCESS;
  }
  static EFI_STATUS UninstallMultiple(EFI_HANDLE Handle, ...) {
    Firmware *f = Current;
    va_list args;
    va_start(args, Handle);
    auto pairs = Pairs(args);
    va_end(args);
    if (EFI_ERROR(f->UninstallStatus)) return f->UninstallStatus;
    for (auto &[guid, iface] : pairs)
      if (iface == nullptr || f->InstalledOn(Handle, *guid) != iface) return EFI_INVALID_PARAMETER;
    for (auto &[guid, iface] : pairs) f->Installed.erase({Handle, Key(*guid)});
    return EFI_SUCCESS;
  }

  // The first node of the image's FilePath: a file path node with Path, then the end node.
  void SetImagePath(const std::u16string &Path) {
    const UINT16 nodeLength = (UINT16)(4 + (Path.size() + 1) * 2);
    FilePathBytes.assign(nodeLength + 4, 0);
    FilePathBytes[0] = MEDIA_DEVICE_PATH;
    FilePathBytes[1] = MEDIA_FILEPATH_DP;
    FilePathBytes[2] = (UINT8)(nodeLength & 0xFF);
    FilePathBytes[3] = (UINT8)(nodeLength >> 8);
    std::memcpy(FilePathBytes.data() + 4, Path.c_str(), (Path.size() + 1) * 2);
    FilePathBytes[nodeLength] = END_DEVICE_PATH_TYPE;
    FilePathBytes[nodeLength + 1] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
    FilePathBytes[nodeLength + 2] = 4;
    Image.FilePath = (EFI_DEVICE_PATH_PROTOCOL *)FilePathBytes.data();
  }

  void SetVariable(const std::u16string &Name, const EFI_GUID &Guid, const std::u16string &Value,
                   bool Terminated = true) {
    std::vector<UINT8> data((const UINT8 *)Value.c_str(),
                            (const UINT8 *)Value.c_str() + (Value.size() + (Terminated ? 1 : 0)) * 2);
    Variables.push_back({Name, Guid, data});
  }

  File *NewFile(const std::u16string &Name) {
    auto *file = new File;
    file->Owner = this;
    file->Name = Name;
    ++OpenFiles;
    file->Protocol.Close = [](EFI_FILE_PROTOCOL *This) -> EFI_STATUS {
      auto *file = reinterpret_cast<File *>(This);
      --file->Owner->OpenFiles;
      delete file;
      return EFI_SUCCESS;
    };
    file->Protocol.Open = [](EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **New, const CHAR16 *Name, UINT64 Mode,
                             UINT64) -> EFI_STATUS {
      Firmware *f = reinterpret_cast<File *>(This)->Owner;
      f->Opens.push_back({Name, Mode});
      if (f->FailingStep == FileStep::Open) return f->FailStatus;
      if (!f->Files.count(Name)) {
        if (!(Mode & EFI_FILE_MODE_CREATE)) return EFI_NOT_FOUND;
        f->Files[Name] = "";
      }
      *New = &f->NewFile(Name)->Protocol;
      return EFI_SUCCESS;
    };
    file->Protocol.SetPosition = [](EFI_FILE_PROTOCOL *This, UINT64 Position) -> EFI_STATUS {
      auto *file = reinterpret_cast<File *>(This);
      if (file->Owner->FailingStep == FileStep::SetPosition) return file->Owner->FailStatus;
      file->Position = Position == EFI_FILE_POSITION_END ? file->Owner->Files[file->Name].size() : Position;
      return EFI_SUCCESS;
    };
    file->Protocol.Write = [](EFI_FILE_PROTOCOL *This, UINTN *Size, const VOID *Data) -> EFI_STATUS {
      auto *file = reinterpret_cast<File *>(This);
      if (file->Owner->FailingStep == FileStep::Write) return file->Owner->FailStatus;
      std::string &bytes = file->Owner->Files[file->Name];
      if (bytes.size() < file->Position + *Size) bytes.resize(file->Position + *Size);
      bytes.replace(file->Position, *Size, (const char *)Data, *Size);
      file->Position += *Size;
      return EFI_SUCCESS;
    };
    file->Protocol.Read = [](EFI_FILE_PROTOCOL *This, UINTN *Size, VOID *Data) -> EFI_STATUS {
      auto *file = reinterpret_cast<File *>(This);
      const std::string &bytes = file->Owner->Files[file->Name];
      size_t count = file->Position >= bytes.size() ? 0 : std::min(bytes.size() - file->Position, (size_t)*Size);
      std::memcpy(Data, bytes.data() + file->Position, count);
      file->Position += count;
      *Size = count;
      return EFI_SUCCESS;
    };
    file->Protocol.GetInfo = [](EFI_FILE_PROTOCOL *This, const EFI_GUID *Type, UINTN *Size,
                                VOID *Data) -> EFI_STATUS {
      auto *file = reinterpret_cast<File *>(This);
      if (!GuidEquals(*Type, EFI_FILE_INFO_ID)) return EFI_UNSUPPORTED;
      UINTN need = SIZE_OF_EFI_FILE_INFO + (file->Name.size() + 1) * sizeof(CHAR16);
      if (*Size < need) {
        *Size = need;
        return EFI_BUFFER_TOO_SMALL;
      }
      std::memset(Data, 0, need);
      auto *info = (EFI_FILE_INFO *)Data;
      info->Size = need;
      info->FileSize = info->PhysicalSize = file->Owner->Files[file->Name].size();
      std::memcpy(info->FileName, file->Name.c_str(), (file->Name.size() + 1) * sizeof(CHAR16));
      *Size = need;
      return EFI_SUCCESS;
    };
    return file;
  }
};

// The output and log functions started on a fake firmware, as start-up leaves them: driver
// library, debug log, framework (the manager slot is ManagerPointer).
struct Started {
  Firmware Fw;
  EFI_UEFI_QVR_MANAGER_PROTOCOL *ManagerPointer = nullptr;

  void Start() {
    ASSERT_EQ(EfiInitializeDriverLib(Fw.ImageHandle, &Fw.System), EFI_SUCCESS);
    ASSERT_EQ(InitializeDebugLog(Fw.ImageHandle, &Fw.System), EFI_SUCCESS);
    ASSERT_EQ(InitializeCommonLib(Fw.ImageHandle, &Fw.System, &ManagerPointer), EFI_SUCCESS);
  }
  std::string Log(const std::u16string &Path = u"\\EFI\\Tools\\Debug.log") const {
    auto it = Fw.Files.find(Path);
    return it == Fw.Files.end() ? std::string() : it->second;
  }
};

}  // namespace fake
