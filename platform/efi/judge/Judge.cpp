// The firmware as judge: a UEFI application, booted instead of the manager, that puts our
// libraries' view of the machine beside the firmware's own and writes both to
// \transcript.txt (8-bit text, tab-separated fields; the host test compares them):
//
//   START      status of our libraries' start-up
//   FWBRIDGE   index  interface  segment  bus ranges      the firmware's root bridges
//   OURBRIDGE  index  interface  segment  bus ranges      our root-bridge table
//   HANDLE     S B D F  root interface  our text  firmware text
//                        every handle with EFI_PCI_IO_PROTOCOL: its location, the root bridge
//                        the firmware places it under, our DevicePathText of its device path
//                        and ConvertDevicePathToText (display-only FALSE, shortcuts FALSE)
//   SELECT     S B D F  firmware text  Yes|No
//                        whether the firmware's text of the handle's device path, as a
//                        -DevicePath value, selects it (DevicePathTextMatches): once as
//                        above, once display-only with shortcuts
//   PATH       our text  firmware text
//                        the same for every other handle with a device path
//   WALK       S B D F  vendor:device  class         our enumeration with an empty match list
//   WALKEND    status
//   DIVIDE     a  b  a/b  a%b  (signed a/b)  (signed a%b)
//                        64-bit division as this image computes it (on IA32 through the
//                        runtime helpers of platform/efi/Runtime.cpp), checked on the host
//   LOG        status of each of four log lines, then of setting "DEBUGLOGPATH"
//                        the debug log on this firmware's file system: two lines at the
//                        default path, one at the path the variable gives, one more at the
//                        default path once the variable is gone (the host reads both files)
//   DONE
//
// START and DONE also go to \results.txt. Bus ranges are "min-max" pairs joined by ";".
// Then the machine is shut down.
#include "diaglib/DiagOutput.h"
#include "efiutil/DevicePathText.h"
#include "efiutil/EfiDriverLib.h"
#include "efiutil/EfiUtilityLib.h"
#include "efiutil/Print.h"
#include "pci/PciSupportInternal.h"
#include "platform/efi/manager/ManagerIo.h"

namespace {

constexpr UINTN kLineChars = 1000;

// Appends "min-max" for every bus range of a firmware root bridge's ACPI descriptors.
VOID FirmwareBusRanges(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *Bridge, CHAR16 *Text, UINTN TextBytes) {
  Text[0] = 0;
  VOID *Resources = nullptr;
  if (EFI_ERROR(Bridge->Configuration(Bridge, &Resources)) || Resources == nullptr) return;
  const UINT8 *At = (const UINT8 *)Resources;
  UINTN Used = 0;
  auto U64 = [](const UINT8 *P) {
    UINT64 V = 0;
    for (int I = 7; I >= 0; --I) V = (V << 8) | P[I];
    return V;
  };
  // QWORD descriptors (0x8A) until the end tag (0x79); small items are skipped by length.
  for (int Guard = 0; *At != ACPI_END_TAG_DESCRIPTOR && Guard < 64; ++Guard) {
    if (*At == ACPI_ADDRESS_SPACE_DESCRIPTOR) {
      UINT16 Length = (UINT16)(At[1] | (At[2] << 8));
      if (At[3] == ACPI_ADDRESS_SPACE_TYPE_BUS) {
        UINT64 Offset = U64(At + 30);
        Used += BufferPrint(Text + Used, TextBytes - Used * sizeof(CHAR16), Used == 0 ? u"%lx-%lx" : u";%lx-%lx",
                            U64(At + 14) + Offset, U64(At + 22) + Offset) - 1;
      }
      At += 3 + Length;
    } else if ((*At & 0x80) != 0) {
      At += 3 + (At[1] | (At[2] << 8));
    } else {
      At += 1 + (*At & 0x07);
    }
  }
}

VOID ShowBridges() {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  CHAR16 Ranges[kLineChars];
  if (!EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID, nullptr, &Count,
                                         &Handles))) {
    for (UINTN I = 0; I < Count; ++I) {
      EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *Bridge = nullptr;
      if (EFI_ERROR(gBS->HandleProtocol(Handles[I], &EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID, (VOID **)&Bridge))) continue;
      FirmwareBusRanges(Bridge, Ranges, sizeof(Ranges));
      ManagerShow(u"FWBRIDGE\t%d\t%lx\t%d\t%s\r\n", (UINT32)I, (UINT64)(UINTN)Bridge, Bridge->SegmentNumber, Ranges);
    }
    gBS->FreePool(Handles);
  }
  for (UINT32 I = 0; I < RootBridgeCount; ++I) {
    const PCI_ROOT_BRIDGE_INFO &Info = RootBridgeTable[I];
    UINTN Used = 0;
    Ranges[0] = 0;
    for (UINT32 R = 0; R < Info.BusRangeCount; ++R) {
      Used += BufferPrint(Ranges + Used, sizeof(Ranges) - Used * sizeof(CHAR16), R == 0 ? u"%lx-%lx" : u";%lx-%lx",
                          Info.BusBase[R], Info.BusLimit[R]) - 1;
    }
    ManagerShow(u"OURBRIDGE\t%d\t%lx\t%d\t%s\r\n", I, (UINT64)(UINTN)Info.RootBridgeIo,
                Info.RootBridgeIo != nullptr ? Info.RootBridgeIo->SegmentNumber : 0xFFFFFFFFu, Ranges);
  }
}

VOID ShowPciHandles() {
  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *ToText = nullptr;
  gBS->LocateProtocol(&EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID, nullptr, (VOID **)&ToText);
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &Count, &Handles))) return;
  for (UINTN I = 0; I < Count; ++I) {
    EFI_PCI_IO_PROTOCOL *PciIo = nullptr;
    EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[I], &EFI_PCI_IO_PROTOCOL_GUID, (VOID **)&PciIo))) continue;
    gBS->HandleProtocol(Handles[I], &EFI_DEVICE_PATH_PROTOCOL_GUID, (VOID **)&Path);
    UINTN S = 0, B = 0, D = 0, F = 0;
    PciIo->GetLocation(PciIo, &S, &B, &D, &F);
    // The root bridge the firmware places the function under: the nearest handle on its
    // device path that carries the root-bridge interface.
    EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *Root = nullptr;
    EFI_DEVICE_PATH_PROTOCOL *Remaining = Path;
    EFI_HANDLE RootHandle = nullptr;
    if (Path != nullptr &&
        !EFI_ERROR(gBS->LocateDevicePath(&EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID, &Remaining, &RootHandle))) {
      gBS->HandleProtocol(RootHandle, &EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID, (VOID **)&Root);
    }
    CHAR16 *Ours = Path != nullptr ? DevicePathText(Path) : nullptr;
    CHAR16 *Theirs = (Path != nullptr && ToText != nullptr) ? ToText->ConvertDevicePathToText(Path, FALSE, FALSE) : nullptr;
    ManagerShow(u"HANDLE\t%x\t%x\t%x\t%x\t%lx\t%s\t%s\r\n", (UINT32)S, (UINT32)B, (UINT32)D, (UINT32)F,
                (UINT64)(UINTN)Root, Ours != nullptr ? Ours : u"(none)", Theirs != nullptr ? Theirs : u"(none)");
    if (Ours != nullptr) gBS->FreePool(Ours);
    if (Theirs != nullptr) gBS->FreePool(Theirs);
    constexpr BOOLEAN FORMS[] = {FALSE, TRUE};
    for (BOOLEAN Short : FORMS) {
      CHAR16 *Text =
          (Path != nullptr && ToText != nullptr) ? ToText->ConvertDevicePathToText(Path, Short, Short) : nullptr;
      if (Text == nullptr) continue;
      ManagerShow(u"SELECT\t%x\t%x\t%x\t%x\t%s\t%s\r\n", (UINT32)S, (UINT32)B, (UINT32)D, (UINT32)F, Text,
                  DevicePathTextMatches(Path, Text) ? u"Yes" : u"No");
      gBS->FreePool(Text);
    }
  }
  gBS->FreePool(Handles);
}

// Device paths of every handle that has one and no PCI I/O (those are shown above).
VOID ShowOtherPaths() {
  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *ToText = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID, nullptr, (VOID **)&ToText))) return;
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &EFI_DEVICE_PATH_PROTOCOL_GUID, nullptr, &Count, &Handles))) return;
  for (UINTN I = 0; I < Count; ++I) {
    VOID *PciIo = nullptr;
    if (!EFI_ERROR(gBS->HandleProtocol(Handles[I], &EFI_PCI_IO_PROTOCOL_GUID, &PciIo))) continue;
    EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[I], &EFI_DEVICE_PATH_PROTOCOL_GUID, (VOID **)&Path))) continue;
    CHAR16 *Ours = DevicePathText(Path);
    CHAR16 *Theirs = ToText->ConvertDevicePathToText(Path, FALSE, FALSE);
    ManagerShow(u"PATH\t%s\t%s\r\n", Ours != nullptr ? Ours : u"(none)", Theirs != nullptr ? Theirs : u"(none)");
    if (Ours != nullptr) gBS->FreePool(Ours);
    if (Theirs != nullptr) gBS->FreePool(Theirs);
  }
  gBS->FreePool(Handles);
}

VOID ShowWalk() {
  UINT32 S = PCI_ENUMERATION_START, B = PCI_ENUMERATION_START, D = PCI_ENUMERATION_START, F = PCI_ENUMERATION_START;
  const PCI_CONFIG_MATCH *const Empty[] = {nullptr};
  EFI_STATUS Status;
  while (!EFI_ERROR(Status = EnumeratePCISubsystem(&S, &B, &D, &F, Empty, FALSE, FALSE))) {
    UINT32 Ids = 0, Class = 0;
    PciConfigRead32(S, B, D, F, 0x00, &Ids);
    PciConfigRead32(S, B, D, F, 0x08, &Class);
    ManagerShow(u"WALK\t%x\t%x\t%x\t%x\t%04x:%04x\t%06x\r\n", S, B, D, F, Ids & 0xFFFF, Ids >> 16, Class >> 8);
  }
  ManagerShow(u"WALKEND\t%r\r\n", Status);
}

// 64-bit divisions of values the compiler cannot see through, so that it emits the
// division itself (on IA32: calls of the runtime helpers).
VOID ShowDivisions() {
  static constexpr UINT64 kValues[] = {7, 10, 0xFFFFFFFFull, 0x100000000ull, 0x123456789ABCDEFull,
                                       0x8000000000000000ull, 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFF00000000ull};
  for (UINT64 A : kValues) {
    for (UINT64 B : kValues) {
      volatile UINT64 X = A, Y = B;
      volatile INT64 SX = (INT64)A, SY = (INT64)B;
      UINT64 Q = X / Y, R = X % Y;
      // The one signed quotient that does not fit (the processor would trap) is left out.
      bool Overflows = A == 0x8000000000000000ull && B == 0xFFFFFFFFFFFFFFFFull;
      INT64 SQ = Overflows ? 0 : SX / SY, SR = Overflows ? 0 : SX % SY;
      ManagerShow(u"DIVIDE\t%lx\t%lx\t%lx\t%lx\t%lx\t%lx\r\n", A, B, Q, R, (UINT64)SQ, (UINT64)SR);
    }
  }
}

// Writes the debug log through the module's own log writer on this firmware: time stamps
// from its clock, appends to files on its FAT volume, and the path that "DEBUGLOGPATH" gives.
VOID ShowDebugLog(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  static const CHAR16 kMoved[] = u"\\Moved.log";
  EFI_STATUS First = LogPrint(u"judge log line %d\r\n", 1u);
  EFI_STATUS Second = LogPrint(u"judge log line %d\r\n", 2u);
  EFI_STATUS Set = gRT->SetVariable(u"DEBUGLOGPATH", &DIAG_DEBUG_LOG_PATH_VARIABLE_GUID,
                                    EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof kMoved, kMoved);
  InitializeDebugLog(ImageHandle, SystemTable);
  EFI_STATUS Moved = LogPrint(u"judge log line %d\r\n", 3u);
  gRT->SetVariable(u"DEBUGLOGPATH", &DIAG_DEBUG_LOG_PATH_VARIABLE_GUID, 0, 0, nullptr);
  InitializeDebugLog(ImageHandle, SystemTable);
  EFI_STATUS Back = LogPrint(u"judge log line %d\r\n", 4u);
  ManagerShow(u"LOG\t%r\t%r\t%r\t%r\t%r\r\n", First, Second, Moved, Back, Set);
}

}  // namespace

// Entry of the judge application. Never returns on success: the machine is shut down.
extern "C" EFI_STATUS EFIAPI JudgeMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_STATUS Status = ManagerIoInitialize(ImageHandle, SystemTable);
  if (!EFI_ERROR(Status)) {
    ManagerOpenOutputFiles(u"\\transcript.txt", u"\\results.txt");
    Status = InitializeEfiUtilityLib(ImageHandle, SystemTable);
    if (!EFI_ERROR(Status)) Status = InitializeEfiPciSupportLib();
    ManagerShowResult(u"START\t%r\r\n", Status);
    if (!EFI_ERROR(Status)) {
      ShowBridges();
      ShowPciHandles();
      ShowOtherPaths();
      ShowWalk();
      ShowDivisions();
      ShowDebugLog(ImageHandle, SystemTable);
      ReleaseEfiPciSupportLib();
    }
    ManagerShowResult(u"DONE\r\n");
    ManagerCloseOutputFiles();
  }
  SystemTable->RuntimeServices->ResetSystem(EfiResetShutdown, Status, 0, nullptr);
  return Status;
}
