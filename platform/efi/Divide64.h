// 64-bit division without a 64-bit divide instruction, for the IA32 image's runtime helpers
// (and tested on the host). Shift and subtract: one quotient bit per step, from the
// dividend's top bit down.
#pragma once

#include <stdint.h>

struct DIVIDE64_RESULT {
  uint64_t Quotient;
  uint64_t Remainder;
};

// Divides Dividend by Divisor. A zero divisor gives an all-ones quotient and the dividend
// as remainder (the caller has a fault either way; this one never loops or traps).
constexpr DIVIDE64_RESULT DivideUnsigned64(uint64_t Dividend, uint64_t Divisor) {
  if ((Dividend >> 32) == 0 && (Divisor >> 32) == 0 && Divisor != 0) {
    // Both fit in 32 bits: the processor's own 32-bit division does it.
    uint32_t Low = (uint32_t)Dividend, By = (uint32_t)Divisor;
    return {Low / By, Low % By};
  }
  if (Divisor == 0) return {~(uint64_t)0, Dividend};
  if (Divisor > Dividend) return {0, Dividend};
  // Line the divisor's top bit up with the dividend's, then take one bit per step.
  int Shift = __builtin_clzll(Divisor) - __builtin_clzll(Dividend);
  uint64_t Quotient = 0;
  Divisor <<= Shift;
  for (int Bit = Shift; Bit >= 0; --Bit) {
    Quotient <<= 1;
    if (Dividend >= Divisor) {
      Dividend -= Divisor;
      Quotient |= 1;
    }
    Divisor >>= 1;
  }
  return {Quotient, Dividend};
}

// Signed division rounded toward zero; the remainder takes the sign of the dividend.
constexpr DIVIDE64_RESULT DivideSigned64(int64_t Dividend, int64_t Divisor) {
  uint64_t A = Dividend < 0 ? (uint64_t)0 - (uint64_t)Dividend : (uint64_t)Dividend;
  uint64_t B = Divisor < 0 ? (uint64_t)0 - (uint64_t)Divisor : (uint64_t)Divisor;
  DIVIDE64_RESULT R = DivideUnsigned64(A, B);
  if ((Dividend < 0) != (Divisor < 0)) R.Quotient = (uint64_t)0 - R.Quotient;
  if (Dividend < 0) R.Remainder = (uint64_t)0 - R.Remainder;
  return R;
}
