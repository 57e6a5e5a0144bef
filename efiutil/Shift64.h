// 64-bit shifts; the count is taken modulo 64.
#pragma once

#include "uefi/UefiBase.h"

UINT64 RShiftU64(UINT64 Value, UINTN Count);
UINT64 LShiftU64(UINT64 Value, UINTN Count);
