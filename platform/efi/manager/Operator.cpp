#include "platform/efi/manager/Operator.h"

namespace {

constexpr UINT16 kBase = 0x530;
constexpr UINT32 kSignature = 0x4F4C4150;  // "PALO"
enum : UINT32 { kPrompt = 1, kAttach = 2, kUnplug = 3, kRemoveAll = 4, kMark = 5 };

UINT32 In32(UINT16 Port) {
  UINT32 Value;
  __asm__ volatile("inl %w1, %0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

VOID Out32(UINT16 Port, UINT32 Value) { __asm__ volatile("outl %0, %w1" : : "a"(Value), "Nd"(Port)); }

int mPresent = -1;

VOID Command(UINT32 What, UINT32 Argument) {
  if (!OperatorPresent()) return;
  Out32(kBase + 4, Argument);
  Out32(kBase, What);
}

}  // namespace

bool OperatorPresent() {
  if (mPresent < 0) mPresent = In32(kBase) == kSignature ? 1 : 0;
  return mPresent == 1;
}

bool OperatorPrompt(UINT32 MessageNumber, EFI_STATUS *Answer) {
  if (!OperatorPresent()) return false;
  Command(kPrompt, MessageNumber);
  if (In32(kBase + 4) == 0) return false;
  const UINT32 Code = In32(kBase + 8);
  // The 32-bit form of a status: its top bit is the error bit on every target.
  *Answer = (Code & 0x80000000u) != 0 ? EfiErr((UINTN)(Code & 0x7FFFFFFFu)) : (EFI_STATUS)Code;
  return true;
}

VOID OperatorAttach(UINT32 Adapter, UINT32 Port, UINT32 Ports) {
  Command(kAttach, (Adapter & 0xFF) | (Port & 0xFF) << 8 | (Ports & 0xFF) << 16);
}

VOID OperatorUnplug(UINT32 Adapter, UINT32 Port) { Command(kUnplug, (Adapter & 0xFF) | (Port & 0xFF) << 8); }

VOID OperatorRemoveAll() { Command(kRemoveAll, 0); }

VOID OperatorMark(UINT32 Number) { Command(kMark, Number); }
