// The cycle time of the serial bus, as a node's CYCLE_TIME register and the controller's
// IsochronousCycleTimer hold it: cycle_seconds 31:25, cycle_count 24:12 (0 to 7999) and
// cycle_offset 11:0 (0 to 3071), counting the ticks of a 24.576 MHz clock; it wraps at 128
// seconds.
#pragma once

#include <cstdint>

#include "uefi/Ohci.h"

namespace host {

inline constexpr uint64_t kTicksPerCycle = 3072, kCyclesPerSecond = 8000;
inline constexpr uint64_t kCycleTicksPerSecond = kTicksPerCycle * kCyclesPerSecond;
inline constexpr uint64_t kCycleTimeWrap = 128 * kCycleTicksPerSecond;  // ticks until the value repeats

// Ticks of the clock in a span of virtual microseconds.
inline constexpr uint64_t CycleTicksIn(uint64_t Microseconds) { return Microseconds * kCycleTicksPerSecond / 1000000; }

// The value after Ticks ticks from zero.
inline constexpr uint32_t CycleTimeAt(uint64_t Ticks) {
  const uint64_t Cycles = Ticks / kTicksPerCycle;
  return (uint32_t)((Cycles / kCyclesPerSecond) % 128) << OHCI_IsochronousCycleTimer_cycleSecondsShift |
         (uint32_t)(Cycles % kCyclesPerSecond) << OHCI_IsochronousCycleTimer_cycleCountShift |
         (uint32_t)(Ticks % kTicksPerCycle);
}

// The ticks from zero that a written value stands for (a count or offset beyond its range
// counts modulo the range, as the counters carry over).
inline constexpr uint64_t CycleTicksOf(uint32_t Value) {
  const uint64_t Seconds = Value >> OHCI_IsochronousCycleTimer_cycleSecondsShift;
  const uint64_t Count = (Value & OHCI_IsochronousCycleTimer_cycleCountMask) >> OHCI_IsochronousCycleTimer_cycleCountShift;
  const uint64_t Offset = Value & OHCI_IsochronousCycleTimer_cycleOffsetMask;
  return (Seconds * kCyclesPerSecond + Count % kCyclesPerSecond) * kTicksPerCycle + Offset % kTicksPerCycle;
}

}  // namespace host
