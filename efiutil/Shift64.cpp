// 64-bit shifts as functions, so that 32-bit code shifts 64-bit values the same way.
#include "efiutil/Shift64.h"

UINT64 RShiftU64(UINT64 Value, UINTN Count) { return Value >> (Count & 63); }

UINT64 LShiftU64(UINT64 Value, UINTN Count) { return Value << (Count & 63); }
