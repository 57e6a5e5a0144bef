#include "platform/host/Firmware.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/host/Text.h"

namespace host {

namespace {

Firmware *gCurrent = nullptr;
std::vector<Firmware *> gLive;  // in creation order

Firmware &Fw() { return Firmware::Current(); }

// A slot the module has no business calling: record it and refuse.
EFI_STATUS Refuse(const char *Name) {
  Fw().Violation(std::string("boot or runtime service ") + Name + " called; the emulated firmware does not offer it");
  return EFI_UNSUPPORTED;
}

#define PALLISTOR_REFUSE(Name, ...) \
  [](__VA_ARGS__) EFIAPI -> EFI_STATUS { return Refuse(Name); }

// ---- boot services: memory -------------------------------------------------------

EFI_TPL EFIAPI RaiseTpl(EFI_TPL NewTpl) {
  Refuse("RaiseTPL");
  return NewTpl;
}
VOID EFIAPI RestoreTpl(EFI_TPL) { Refuse("RestoreTPL"); }

EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer) {
  if (auto F = Fw().Faults().Check(Service::AllocatePool)) return *F;
  return Fw().Pool().Allocate(Type, Size, Buffer);
}

EFI_STATUS EFIAPI FreePool(VOID *Buffer) {
  if (auto F = Fw().Faults().Check(Service::FreePool)) return *F;
  return Fw().Pool().Free(Buffer);
}

EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                EFI_PHYSICAL_ADDRESS *Memory) {
  if (auto F = Fw().Faults().Check(Service::AllocatePages)) return *F;
  return Fw().Pool().AllocatePages(Type, MemoryType, Pages, Memory);
}

EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  if (auto F = Fw().Faults().Check(Service::FreePages)) return *F;
  return Fw().Pool().FreePages(Memory, Pages);
}

VOID EFIAPI CopyMem(VOID *Destination, const VOID *Source, UINTN Length) {
  if (Length == 0) return;
  if (Destination == nullptr || Source == nullptr) {
    Fw().Violation("CopyMem with a NULL buffer and length " + std::to_string(Length));
    return;
  }
  std::memmove(Destination, Source, Length);
}

VOID EFIAPI SetMem(VOID *Buffer, UINTN Size, UINT8 Value) {
  if (Size == 0) return;
  if (Buffer == nullptr) {
    Fw().Violation("SetMem with a NULL buffer and length " + std::to_string(Size));
    return;
  }
  std::memset(Buffer, Value, Size);
}

// ---- boot services: protocols ----------------------------------------------------

EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE *Handle, const EFI_GUID *Protocol, EFI_INTERFACE_TYPE Type,
                                           VOID *Interface) {
  if (auto F = Fw().Faults().Check(Service::InstallProtocolInterface, Protocol)) return *F;
  if (Protocol == nullptr || Type != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
  return Fw().Handles().Install(Handle, *Protocol, Interface);
}

EFI_STATUS EFIAPI ReinstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID *Old, VOID *New) {
  if (auto F = Fw().Faults().Check(Service::ReinstallProtocolInterface, Protocol)) return *F;
  if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
  return Fw().Handles().Reinstall(Handle, *Protocol, Old, New);
}

EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID *Interface) {
  if (auto F = Fw().Faults().Check(Service::UninstallProtocolInterface, Protocol)) return *F;
  if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
  return Fw().Handles().Uninstall(Handle, *Protocol, Interface);
}

EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface) {
  if (auto F = Fw().Faults().Check(Service::HandleProtocol, Protocol)) return *F;
  return Fw().Handles().HandleProtocol(Handle, Protocol, Interface);
}

EFI_STATUS EFIAPI LocateHandle(EFI_LOCATE_SEARCH_TYPE Type, const EFI_GUID *Protocol, VOID *SearchKey,
                               UINTN *BufferSize, EFI_HANDLE *Buffer) {
  if (auto F = Fw().Faults().Check(Service::LocateHandle, Protocol)) return *F;
  if (Type == ByRegisterNotify || SearchKey != nullptr) return Refuse("LocateHandle(ByRegisterNotify)");
  return Fw().Handles().LocateHandle(Type, Protocol, BufferSize, Buffer);
}

EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE Type, const EFI_GUID *Protocol, VOID *SearchKey,
                                     UINTN *NoHandles, EFI_HANDLE **Buffer) {
  if (auto F = Fw().Faults().Check(Service::LocateHandleBuffer, Protocol)) return *F;
  if (Type == ByRegisterNotify || SearchKey != nullptr) return Refuse("LocateHandleBuffer(ByRegisterNotify)");
  return Fw().Handles().LocateHandleBuffer(Type, Protocol, NoHandles, Buffer, Fw().Pool());
}

EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
  if (auto F = Fw().Faults().Check(Service::LocateProtocol, Protocol)) return *F;
  if (Registration != nullptr) return Refuse("LocateProtocol with a registration key");
  return Fw().Handles().LocateProtocol(Protocol, Interface);
}

// Reads the (GUID, interface) pairs of a variadic call up to the NULL GUID.
bool ReadPairs(va_list Args, std::vector<HandleDatabase::Entry> &Out, const char *Who) {
  for (int i = 0; i < 64; ++i) {
    const EFI_GUID *G = va_arg(Args, const EFI_GUID *);
    if (G == nullptr) return true;
    VOID *I = va_arg(Args, VOID *);
    Out.emplace_back(*G, I);
  }
  Fw().Violation(std::string(Who) + ": no NULL terminating the list after 64 pairs");
  return false;
}

EFI_STATUS EFIAPI InstallMultipleProtocolInterfaces(EFI_HANDLE *Handle, ...) {
  std::vector<HandleDatabase::Entry> Pairs;
  va_list Args;
  va_start(Args, Handle);
  bool Ok = ReadPairs(Args, Pairs, "InstallMultipleProtocolInterfaces");
  va_end(Args);
  if (auto F = Fw().Faults().Check(Service::InstallMultipleProtocolInterfaces,
                                   Pairs.empty() ? nullptr : &Pairs.front().first))
    return *F;
  if (!Ok) return EFI_INVALID_PARAMETER;
  return Fw().Handles().InstallMultiple(Handle, Pairs);
}

EFI_STATUS EFIAPI UninstallMultipleProtocolInterfaces(EFI_HANDLE Handle, ...) {
  std::vector<HandleDatabase::Entry> Pairs;
  va_list Args;
  va_start(Args, Handle);
  bool Ok = ReadPairs(Args, Pairs, "UninstallMultipleProtocolInterfaces");
  va_end(Args);
  if (auto F = Fw().Faults().Check(Service::UninstallMultipleProtocolInterfaces,
                                   Pairs.empty() ? nullptr : &Pairs.front().first))
    return *F;
  if (!Ok) return EFI_INVALID_PARAMETER;
  return Fw().Handles().UninstallMultiple(Handle, Pairs);
}

constexpr UINT32 kOpenByHandleProtocol = 0x01;
constexpr UINT32 kOpenGetProtocol = 0x02;
constexpr UINT32 kOpenTestProtocol = 0x04;

EFI_STATUS EFIAPI OpenProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface, EFI_HANDLE Agent,
                               EFI_HANDLE Controller, UINT32 Attributes) {
  if (auto F = Fw().Faults().Check(Service::OpenProtocol, Protocol)) return *F;
  (void)Agent;
  (void)Controller;
  if (Attributes != kOpenByHandleProtocol && Attributes != kOpenGetProtocol && Attributes != kOpenTestProtocol)
    return Refuse("OpenProtocol BY_DRIVER, BY_CHILD_CONTROLLER or EXCLUSIVE");
  if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
  if (Attributes == kOpenTestProtocol) {
    if (!Fw().Handles().IsHandle(Handle)) return EFI_INVALID_PARAMETER;
    return Fw().Handles().Interface(Handle, *Protocol) != nullptr ? EFI_SUCCESS : EFI_UNSUPPORTED;
  }
  if (Interface == nullptr) return EFI_INVALID_PARAMETER;
  return Fw().Handles().HandleProtocol(Handle, Protocol, Interface);
}

EFI_STATUS EFIAPI CloseProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, EFI_HANDLE, EFI_HANDLE) {
  if (auto F = Fw().Faults().Check(Service::CloseProtocol, Protocol)) return *F;
  if (Protocol == nullptr || !Fw().Handles().IsHandle(Handle)) return EFI_INVALID_PARAMETER;
  VOID *I = nullptr;
  return EFI_ERROR(Fw().Handles().HandleProtocol(Handle, Protocol, &I)) ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS EFIAPI ProtocolsPerHandle(EFI_HANDLE Handle, EFI_GUID ***Buffer, UINTN *Count) {
  if (auto F = Fw().Faults().Check(Service::ProtocolsPerHandle)) return *F;
  return Fw().Handles().ProtocolsPerHandle(Handle, Buffer, Count, Fw().Pool());
}

// ---- boot services: miscellaneous ------------------------------------------------

EFI_STATUS EFIAPI Stall(UINTN Microseconds) {
  Fw().Clock().CountStall(Microseconds);
  Fw().Clock().Advance(Microseconds);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetNextMonotonicCount(UINT64 *Count) {
  if (Count == nullptr) return EFI_INVALID_PARAMETER;
  *Count = Fw().NextMonotonicCount();
  return EFI_SUCCESS;
}

// Codes 0x0000 to 0xFFFF are the firmware's own; loaders and managers use others. The
// data, when given, starts with a terminated description within DataSize bytes.
EFI_STATUS EFIAPI SetWatchdogTimer(UINTN Timeout, UINT64 WatchdogCode, UINTN DataSize, CHAR16 *WatchdogData) {
  if (Timeout != 0 && WatchdogCode <= 0xFFFF) {
    Fw().Violation("SetWatchdogTimer(" + std::to_string(Timeout) + " s) with code " + std::to_string(WatchdogCode) +
                   ", one of the firmware's reserved codes 0x0000 to 0xFFFF");
    return EFI_INVALID_PARAMETER;
  }
  if (DataSize != 0) {
    bool Terminated = false;
    for (UINTN i = 0; WatchdogData != nullptr && (i + 1) * sizeof(CHAR16) <= DataSize; ++i) {
      if (WatchdogData[i] == 0) {
        Terminated = true;
        break;
      }
    }
    if (!Terminated) {
      Fw().Violation("SetWatchdogTimer data of " + std::to_string(DataSize) +
                     " bytes without a terminated description");
      return EFI_INVALID_PARAMETER;
    }
  }
  Fw().ArmWatchdog(Timeout, WatchdogCode);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CalculateCrc32(VOID *Data, UINTN Size, UINT32 *Crc) {
  if (Data == nullptr || Crc == nullptr || Size == 0) return EFI_INVALID_PARAMETER;
  *Crc = Firmware::Crc32(Data, Size);
  return EFI_SUCCESS;
}

// ---- runtime services ------------------------------------------------------------

EFI_STATUS EFIAPI GetTime(EFI_TIME *Time, EFI_TIME_CAPABILITIES *Capabilities) {
  if (auto F = Fw().Faults().Check(Service::GetTime)) return *F;
  if (Time == nullptr) return EFI_INVALID_PARAMETER;
  if (Fw().Clock().TimeFailure() != EFI_SUCCESS) return Fw().Clock().TimeFailure();
  *Time = Fw().Clock().CurrentTime();
  if (Capabilities != nullptr) {
    Capabilities->Resolution = 1;
    Capabilities->Accuracy = 50000000;
    Capabilities->SetsToZero = FALSE;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetVariable(const CHAR16 *Name, const EFI_GUID *Vendor, UINT32 *Attributes, UINTN *DataSize,
                              VOID *Data) {
  if (auto F = Fw().Faults().Check(Service::GetVariable, Vendor)) return *F;
  return Fw().Variables().Get(Name, Vendor, Attributes, DataSize, Data);
}

EFI_STATUS EFIAPI GetNextVariableName(UINTN *NameSize, CHAR16 *Name, EFI_GUID *Vendor) {
  if (auto F = Fw().Faults().Check(Service::GetNextVariableName)) return *F;
  return Fw().Variables().GetNextName(NameSize, Name, Vendor);
}

EFI_STATUS EFIAPI SetVariable(const CHAR16 *Name, const EFI_GUID *Vendor, UINT32 Attributes, UINTN DataSize,
                              const VOID *Data) {
  if (auto F = Fw().Faults().Check(Service::SetVariable, Vendor)) return *F;
  return Fw().Variables().Set(Name, Vendor, Attributes, DataSize, Data);
}

VOID EFIAPI ResetSystem(EFI_RESET_TYPE, EFI_STATUS, UINTN, VOID *) { Refuse("ResetSystem"); }

EFI_STATUS EFIAPI ReservedSlot() { return Refuse("the reserved boot-services slot"); }

}  // namespace

Firmware &Firmware::Current() {
  if (gCurrent == nullptr) {
    std::fprintf(stderr, "host firmware: a firmware service was called while no firmware exists\n");
    std::abort();
  }
  return *gCurrent;
}

Firmware::Firmware() : Firmware(Options{}) {}

Firmware::Firmware(const Options &O)
    : Pool_(std::make_unique<host::Pool>([this](std::string T) { Violations_.Add("pool: " + std::move(T)); },
                                         O.PoolArenaBytes)),
      ConOut_(Violations_, "ConOut"),
      StdErr_(Violations_, "StdErr"),
      ConIn_(Violations_),
      Mmio_(Violations_),
      Dma_(*Pool_, Violations_) {
  Build(O);
  gLive.push_back(this);
  MakeCurrent(this);
}

Firmware::~Firmware() {
  Mmio_.Detach();
  gLive.erase(std::find(gLive.begin(), gLive.end(), this));
  if (gCurrent == this) MakeCurrent(gLive.empty() ? nullptr : gLive.back());
}

Firmware *Firmware::MakeCurrent(Firmware *Fw) {
  Firmware *Was = gCurrent;
  gCurrent = Fw;
  if (Fw != nullptr) Fw->Mmio_.Attach();
  return Was;
}

void Firmware::SetStdErrPresent(bool Present) {
  St_.StdErr = Present ? StdErr_.Protocol() : nullptr;
  St_.StandardErrorHandle = Present ? StdErrHandle_ : nullptr;
  UpdateTableCrcs();
}

void Firmware::ArmWatchdog(uint64_t Seconds, UINT64 Code) {
  if (WatchdogEvent_ != 0) Clock_.Cancel(WatchdogEvent_);
  WatchdogEvent_ = 0;
  WatchdogSeconds_ = Seconds;
  WatchdogCode_ = Code;
  if (Seconds == 0) return;
  WatchdogDue_ = Clock_.Now() + Seconds * 1000000;
  WatchdogEvent_ = Clock_.ScheduleAt(WatchdogDue_, [this] {
    // A reset ends everything at once: what was printed so far is flushed, nothing unwinds.
    std::fflush(stdout);
    std::fprintf(stderr, "host firmware: the watchdog timer expired after %llu s (code 0x%llX): the machine resets\n",
                 static_cast<unsigned long long>(WatchdogSeconds_), static_cast<unsigned long long>(WatchdogCode_));
    std::fflush(stderr);
    std::_Exit(kWatchdogResetExitStatus);
  });
}

UINT32 Firmware::Crc32(const void *Data, size_t Size) {
  static const auto Table = [] {
    std::array<UINT32, 256> T{};
    for (UINT32 i = 0; i < 256; ++i) {
      UINT32 C = i;
      for (int k = 0; k < 8; ++k) C = (C & 1) ? 0xEDB88320u ^ (C >> 1) : C >> 1;
      T[i] = C;
    }
    return T;
  }();
  UINT32 C = 0xFFFFFFFFu;
  const auto *P = static_cast<const UINT8 *>(Data);
  for (size_t i = 0; i < Size; ++i) C = Table[(C ^ P[i]) & 0xFF] ^ (C >> 8);
  return C ^ 0xFFFFFFFFu;
}

void Firmware::UpdateTableCrcs() {
  St_.Hdr.CRC32 = 0;
  St_.Hdr.CRC32 = Crc32(&St_, sizeof St_);
  Bs_.Hdr.CRC32 = 0;
  Bs_.Hdr.CRC32 = Crc32(&Bs_, sizeof Bs_);
  Rt_.Hdr.CRC32 = 0;
  Rt_.Hdr.CRC32 = Crc32(&Rt_, sizeof Rt_);
}

void Firmware::Build(const Options &O) {
  constexpr UINT32 kRevision = (2u << 16) | 70u;  // UEFI 2.70
  static CHAR16 Vendor[] = u"Pallistor host firmware";

  Bs_.Hdr = {EFI_BOOT_SERVICES_SIGNATURE, kRevision, sizeof(EFI_BOOT_SERVICES), 0, 0};
  Bs_.RaiseTPL = RaiseTpl;
  Bs_.RestoreTPL = RestoreTpl;
  Bs_.AllocatePages = AllocatePages;
  Bs_.FreePages = FreePages;
  Bs_.GetMemoryMap = PALLISTOR_REFUSE("GetMemoryMap", UINTN *, EFI_MEMORY_DESCRIPTOR *, UINTN *, UINTN *, UINT32 *);
  Bs_.AllocatePool = AllocatePool;
  Bs_.FreePool = FreePool;
  Bs_.CreateEvent = PALLISTOR_REFUSE("CreateEvent", UINT32, EFI_TPL, EFI_EVENT_NOTIFY, VOID *, EFI_EVENT *);
  Bs_.SetTimer = PALLISTOR_REFUSE("SetTimer", EFI_EVENT, EFI_TIMER_DELAY, UINT64);
  Bs_.WaitForEvent = PALLISTOR_REFUSE("WaitForEvent", UINTN, EFI_EVENT *, UINTN *);
  Bs_.SignalEvent = PALLISTOR_REFUSE("SignalEvent", EFI_EVENT);
  Bs_.CloseEvent = PALLISTOR_REFUSE("CloseEvent", EFI_EVENT);
  Bs_.CheckEvent = PALLISTOR_REFUSE("CheckEvent", EFI_EVENT);
  Bs_.InstallProtocolInterface = InstallProtocolInterface;
  Bs_.ReinstallProtocolInterface = ReinstallProtocolInterface;
  Bs_.UninstallProtocolInterface = UninstallProtocolInterface;
  Bs_.HandleProtocol = HandleProtocol;
  Bs_.Reserved = reinterpret_cast<VOID *>(&ReservedSlot);
  Bs_.RegisterProtocolNotify = PALLISTOR_REFUSE("RegisterProtocolNotify", const EFI_GUID *, EFI_EVENT, VOID **);
  Bs_.LocateHandle = LocateHandle;
  Bs_.LocateDevicePath = PALLISTOR_REFUSE("LocateDevicePath", const EFI_GUID *, EFI_DEVICE_PATH_PROTOCOL **,
                                          EFI_HANDLE *);
  Bs_.InstallConfigurationTable = PALLISTOR_REFUSE("InstallConfigurationTable", const EFI_GUID *, VOID *);
  Bs_.LoadImage = PALLISTOR_REFUSE("LoadImage", BOOLEAN, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *, VOID *, UINTN,
                                   EFI_HANDLE *);
  Bs_.StartImage = PALLISTOR_REFUSE("StartImage", EFI_HANDLE, UINTN *, CHAR16 **);
  Bs_.Exit = PALLISTOR_REFUSE("Exit", EFI_HANDLE, EFI_STATUS, UINTN, CHAR16 *);
  Bs_.UnloadImage = PALLISTOR_REFUSE("UnloadImage", EFI_HANDLE);
  Bs_.ExitBootServices = PALLISTOR_REFUSE("ExitBootServices", EFI_HANDLE, UINTN);
  Bs_.GetNextMonotonicCount = GetNextMonotonicCount;
  Bs_.Stall = Stall;
  Bs_.SetWatchdogTimer = SetWatchdogTimer;
  Bs_.ConnectController = PALLISTOR_REFUSE("ConnectController", EFI_HANDLE, EFI_HANDLE *,
                                           EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN);
  Bs_.DisconnectController = PALLISTOR_REFUSE("DisconnectController", EFI_HANDLE, EFI_HANDLE, EFI_HANDLE);
  Bs_.OpenProtocol = OpenProtocol;
  Bs_.CloseProtocol = CloseProtocol;
  Bs_.OpenProtocolInformation = PALLISTOR_REFUSE("OpenProtocolInformation", EFI_HANDLE, const EFI_GUID *,
                                                 EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **, UINTN *);
  Bs_.ProtocolsPerHandle = ProtocolsPerHandle;
  Bs_.LocateHandleBuffer = LocateHandleBuffer;
  Bs_.LocateProtocol = LocateProtocol;
  Bs_.InstallMultipleProtocolInterfaces = InstallMultipleProtocolInterfaces;
  Bs_.UninstallMultipleProtocolInterfaces = UninstallMultipleProtocolInterfaces;
  Bs_.CalculateCrc32 = CalculateCrc32;
  Bs_.CopyMem = CopyMem;
  Bs_.SetMem = SetMem;
  Bs_.CreateEventEx = PALLISTOR_REFUSE("CreateEventEx", UINT32, EFI_TPL, EFI_EVENT_NOTIFY, const VOID *,
                                       const EFI_GUID *, EFI_EVENT *);

  Rt_.Hdr = {EFI_RUNTIME_SERVICES_SIGNATURE, kRevision, sizeof(EFI_RUNTIME_SERVICES), 0, 0};
  Rt_.GetTime = GetTime;
  Rt_.SetTime = PALLISTOR_REFUSE("SetTime", EFI_TIME *);
  Rt_.GetWakeupTime = PALLISTOR_REFUSE("GetWakeupTime", BOOLEAN *, BOOLEAN *, EFI_TIME *);
  Rt_.SetWakeupTime = PALLISTOR_REFUSE("SetWakeupTime", BOOLEAN, EFI_TIME *);
  Rt_.SetVirtualAddressMap = PALLISTOR_REFUSE("SetVirtualAddressMap", UINTN, UINTN, UINT32, EFI_MEMORY_DESCRIPTOR *);
  Rt_.ConvertPointer = PALLISTOR_REFUSE("ConvertPointer", UINTN, VOID **);
  Rt_.GetVariable = GetVariable;
  Rt_.GetNextVariableName = GetNextVariableName;
  Rt_.SetVariable = SetVariable;
  Rt_.GetNextHighMonotonicCount = PALLISTOR_REFUSE("GetNextHighMonotonicCount", UINT32 *);
  Rt_.ResetSystem = ResetSystem;
  Rt_.UpdateCapsule = PALLISTOR_REFUSE("UpdateCapsule", VOID **, UINTN, EFI_PHYSICAL_ADDRESS);
  Rt_.QueryCapsuleCapabilities = PALLISTOR_REFUSE("QueryCapsuleCapabilities", VOID **, UINTN, UINT64 *,
                                                  EFI_RESET_TYPE *);
  Rt_.QueryVariableInfo = PALLISTOR_REFUSE("QueryVariableInfo", UINT32, UINT64 *, UINT64 *, UINT64 *);

  St_.Hdr = {EFI_SYSTEM_TABLE_SIGNATURE, kRevision, sizeof(EFI_SYSTEM_TABLE), 0, 0};
  St_.FirmwareVendor = Vendor;
  St_.FirmwareRevision = 0x00010000;
  St_.ConIn = ConIn_.Protocol();
  St_.ConOut = ConOut_.Protocol();
  St_.StdErr = O.StdErr ? StdErr_.Protocol() : nullptr;
  St_.ConsoleInHandle = Handles_.Create({{kSimpleTextInputProtocolGuid, ConIn_.Protocol()}});
  St_.ConsoleOutHandle = Handles_.Create({{kSimpleTextOutputProtocolGuid, ConOut_.Protocol()}});
  StdErrHandle_ = Handles_.Create({{kSimpleTextOutputProtocolGuid, StdErr_.Protocol()}});
  St_.StandardErrorHandle = O.StdErr ? StdErrHandle_ : nullptr;
  St_.RuntimeServices = &Rt_;
  St_.BootServices = &Bs_;
  St_.NumberOfTableEntries = 0;
  St_.ConfigurationTable = nullptr;
  UpdateTableCrcs();
}

}  // namespace host
