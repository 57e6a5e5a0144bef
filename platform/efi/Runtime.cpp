// The compiler's runtime helpers for the firmware images. Nothing else is linked into the
// image, so the calls the compiler itself emits (block fill, copy and compare, and on IA32
// 64-bit division) are answered here. This file is built like every other image source
// (freestanding implies no builtins), so the loops below are not turned back into calls.
#include <stddef.h>
#include <stdint.h>

extern "C" {

// Fills Count bytes at Destination with the low byte of Value; returns Destination.
void *memset(void *Destination, int Value, size_t Count) {
  unsigned char *To = (unsigned char *)Destination;
  while (Count-- != 0) *To++ = (unsigned char)Value;
  return Destination;
}

// Copies Count bytes from Source to Destination (the blocks must not overlap); returns Destination.
void *memcpy(void *Destination, const void *Source, size_t Count) {
  unsigned char *To = (unsigned char *)Destination;
  const unsigned char *From = (const unsigned char *)Source;
  while (Count-- != 0) *To++ = *From++;
  return Destination;
}

// Copies Count bytes from Source to Destination; the blocks may overlap. Returns Destination.
void *memmove(void *Destination, const void *Source, size_t Count) {
  unsigned char *To = (unsigned char *)Destination;
  const unsigned char *From = (const unsigned char *)Source;
  if (To < From) {
    while (Count-- != 0) *To++ = *From++;
  } else if (To > From) {
    To += Count;
    From += Count;
    while (Count-- != 0) *--To = *--From;
  }
  return Destination;
}

// Compares Count bytes; returns the difference of the first unequal pair (as unsigned bytes), or 0.
int memcmp(const void *Left, const void *Right, size_t Count) {
  const unsigned char *A = (const unsigned char *)Left;
  const unsigned char *B = (const unsigned char *)Right;
  for (; Count != 0; --Count, ++A, ++B) {
    if (*A != *B) return (int)*A - (int)*B;
  }
  return 0;
}

}  // extern "C"

#if defined(__i386__)
// 64-bit division on IA32. The compiler calls these by their Microsoft names, with the
// stdcall convention (the callee removes the two 64-bit arguments from the stack), and
// expects the result in EDX:EAX. The asm labels give the exact symbol names.
#include "platform/efi/Divide64.h"

// Quotient of two unsigned 64-bit numbers.
extern "C" __attribute__((stdcall)) uint64_t RuntimeAullDiv(uint64_t Dividend, uint64_t Divisor) __asm__("__aulldiv");
extern "C" __attribute__((stdcall)) uint64_t RuntimeAullDiv(uint64_t Dividend, uint64_t Divisor) {
  return DivideUnsigned64(Dividend, Divisor).Quotient;
}

// Remainder of two unsigned 64-bit numbers.
extern "C" __attribute__((stdcall)) uint64_t RuntimeAullRem(uint64_t Dividend, uint64_t Divisor) __asm__("__aullrem");
extern "C" __attribute__((stdcall)) uint64_t RuntimeAullRem(uint64_t Dividend, uint64_t Divisor) {
  return DivideUnsigned64(Dividend, Divisor).Remainder;
}

// Quotient of two signed 64-bit numbers, rounded toward zero.
extern "C" __attribute__((stdcall)) int64_t RuntimeAllDiv(int64_t Dividend, int64_t Divisor) __asm__("__alldiv");
extern "C" __attribute__((stdcall)) int64_t RuntimeAllDiv(int64_t Dividend, int64_t Divisor) {
  return (int64_t)DivideSigned64(Dividend, Divisor).Quotient;
}

// Remainder of two signed 64-bit numbers; it takes the sign of the dividend.
extern "C" __attribute__((stdcall)) int64_t RuntimeAllRem(int64_t Dividend, int64_t Divisor) __asm__("__allrem");
extern "C" __attribute__((stdcall)) int64_t RuntimeAllRem(int64_t Dividend, int64_t Divisor) {
  return (int64_t)DivideSigned64(Dividend, Divisor).Remainder;
}
#endif
