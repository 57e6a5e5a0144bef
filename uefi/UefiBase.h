// Base types as the UEFI specification (2.x) defines them, written from that public document.
// Shared by the module (freestanding), the firmware images and the host platform.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Calling convention of firmware interfaces. The image targets (i686-windows and
// x86_64-windows) already use the UEFI conventions (cdecl and the Microsoft x64 ABI);
// the host platform calls the module with its own native convention on both sides.
#define EFIAPI

typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef uint64_t UINT64;
typedef int8_t INT8;
typedef int16_t INT16;
typedef int32_t INT32;
typedef int64_t INT64;
typedef uintptr_t UINTN;
typedef intptr_t INTN;
typedef UINT8 BOOLEAN;
typedef char CHAR8;
typedef char16_t CHAR16;
typedef void VOID;

#ifndef TRUE
#define TRUE ((BOOLEAN)1)
#define FALSE ((BOOLEAN)0)
#endif
#ifndef NULL
#define NULL nullptr
#endif

typedef UINTN EFI_STATUS;
typedef VOID *EFI_HANDLE;
typedef VOID *EFI_EVENT;
typedef UINTN EFI_TPL;
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;
typedef UINT64 EFI_LBA;

struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16);

struct EFI_TIME {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  UINT8 Pad1;
  UINT32 Nanosecond;
  INT16 TimeZone;
  UINT8 Daylight;
  UINT8 Pad2;
};
static_assert(sizeof(EFI_TIME) == 16);

struct EFI_TIME_CAPABILITIES {
  UINT32 Resolution;
  UINT32 Accuracy;
  BOOLEAN SetsToZero;
};

// Status codes. Errors carry the top bit of a UINTN (bit 31 on IA32, bit 63 on X64).
inline constexpr EFI_STATUS EFI_MAX_BIT = (EFI_STATUS)1 << (sizeof(EFI_STATUS) * 8 - 1);
constexpr EFI_STATUS EfiErr(UINTN Code) { return EFI_MAX_BIT | Code; }
constexpr bool EFI_ERROR(EFI_STATUS Status) { return (Status & EFI_MAX_BIT) != 0; }

// The 32-bit form of a status, as error codes and status texts use it on every target:
// 0x8000000E is EFI_NOT_FOUND on IA32, X64 and the host alike.
constexpr UINT32 EfiStatusCode32(EFI_STATUS Status) {
  return EFI_ERROR(Status) ? (0x80000000u | (UINT32)(Status & 0x7FFFFFFFu)) : (UINT32)Status;
}

inline constexpr EFI_STATUS EFI_SUCCESS = 0;
inline constexpr EFI_STATUS EFI_WARN_UNKNOWN_GLYPH = 1;
inline constexpr EFI_STATUS EFI_WARN_DELETE_FAILURE = 2;
inline constexpr EFI_STATUS EFI_WARN_WRITE_FAILURE = 3;
inline constexpr EFI_STATUS EFI_WARN_BUFFER_TOO_SMALL = 4;
inline constexpr EFI_STATUS EFI_LOAD_ERROR = EfiErr(1);
inline constexpr EFI_STATUS EFI_INVALID_PARAMETER = EfiErr(2);
inline constexpr EFI_STATUS EFI_UNSUPPORTED = EfiErr(3);
inline constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EfiErr(4);
inline constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EfiErr(5);
inline constexpr EFI_STATUS EFI_NOT_READY = EfiErr(6);
inline constexpr EFI_STATUS EFI_DEVICE_ERROR = EfiErr(7);
inline constexpr EFI_STATUS EFI_WRITE_PROTECTED = EfiErr(8);
inline constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EfiErr(9);
inline constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = EfiErr(10);
inline constexpr EFI_STATUS EFI_VOLUME_FULL = EfiErr(11);
inline constexpr EFI_STATUS EFI_NO_MEDIA = EfiErr(12);
inline constexpr EFI_STATUS EFI_MEDIA_CHANGED = EfiErr(13);
inline constexpr EFI_STATUS EFI_NOT_FOUND = EfiErr(14);
inline constexpr EFI_STATUS EFI_ACCESS_DENIED = EfiErr(15);
inline constexpr EFI_STATUS EFI_NO_RESPONSE = EfiErr(16);
inline constexpr EFI_STATUS EFI_NO_MAPPING = EfiErr(17);
inline constexpr EFI_STATUS EFI_TIMEOUT = EfiErr(18);
inline constexpr EFI_STATUS EFI_NOT_STARTED = EfiErr(19);
inline constexpr EFI_STATUS EFI_ALREADY_STARTED = EfiErr(20);
inline constexpr EFI_STATUS EFI_ABORTED = EfiErr(21);
inline constexpr EFI_STATUS EFI_ICMP_ERROR = EfiErr(22);
inline constexpr EFI_STATUS EFI_TFTP_ERROR = EfiErr(23);
inline constexpr EFI_STATUS EFI_PROTOCOL_ERROR = EfiErr(24);
inline constexpr EFI_STATUS EFI_INCOMPATIBLE_VERSION = EfiErr(25);
inline constexpr EFI_STATUS EFI_SECURITY_VIOLATION = EfiErr(26);
inline constexpr EFI_STATUS EFI_CRC_ERROR = EfiErr(27);
inline constexpr EFI_STATUS EFI_END_OF_MEDIA = EfiErr(28);
inline constexpr EFI_STATUS EFI_END_OF_FILE = EfiErr(31);

// Memory types for AllocatePool and AllocatePages.
enum EFI_MEMORY_TYPE : UINT32 {
  EfiReservedMemoryType,
  EfiLoaderCode,
  EfiLoaderData,
  EfiBootServicesCode,
  EfiBootServicesData,
  EfiRuntimeServicesCode,
  EfiRuntimeServicesData,
  EfiConventionalMemory,
  EfiUnusableMemory,
  EfiACPIReclaimMemory,
  EfiACPIMemoryNVS,
  EfiMemoryMappedIO,
  EfiMemoryMappedIOPortSpace,
  EfiPalCode,
  EfiPersistentMemory,
  EfiMaxMemoryType
};
static_assert(sizeof(EFI_MEMORY_TYPE) == 4);

enum EFI_ALLOCATE_TYPE : UINT32 { AllocateAnyPages, AllocateMaxAddress, AllocateAddress, MaxAllocateType };
enum EFI_LOCATE_SEARCH_TYPE : UINT32 { AllHandles, ByRegisterNotify, ByProtocol };
enum EFI_INTERFACE_TYPE : UINT32 { EFI_NATIVE_INTERFACE };
enum EFI_TIMER_DELAY : UINT32 { TimerCancel, TimerPeriodic, TimerRelative };
enum EFI_RESET_TYPE : UINT32 { EfiResetCold, EfiResetWarm, EfiResetShutdown, EfiResetPlatformSpecific };

constexpr bool GuidEquals(const EFI_GUID &A, const EFI_GUID &B) {
  if (A.Data1 != B.Data1 || A.Data2 != B.Data2 || A.Data3 != B.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (A.Data4[i] != B.Data4[i]) return false;
  return true;
}
