// The emulated firmware's clocks: a virtual microsecond clock that only Stall (and the
// harness) advances, with scheduled callbacks and advance hooks for device models, and
// the settable wall-clock time that GetTime reports.
#pragma once

#include <cstdint>
#include <functional>
#include <map>

#include "uefi/UefiBase.h"

namespace host {

class Clock {
 public:
  using Callback = std::function<void()>;
  // Called with the time before and after each advance (From < To).
  using AdvanceHook = std::function<void(uint64_t From, uint64_t To)>;

  Clock();

  // Virtual microseconds since the firmware started.
  uint64_t Now() const { return Now_; }
  // Advances the clock by Microseconds. Scheduled callbacks that fall due run in time
  // order (ties in the order they were scheduled), each with Now() set to its due time;
  // then the advance hooks see the whole interval. Callbacks may schedule more callbacks.
  void Advance(uint64_t Microseconds);

  // Runs Fn when the clock reaches Now() + Delay (Delay 0: at the next advance).
  // Returns an id for Cancel.
  uint64_t Schedule(uint64_t Delay, Callback Fn);
  // Runs Fn when the clock reaches the absolute time At (or at the next advance if At has passed).
  uint64_t ScheduleAt(uint64_t At, Callback Fn);
  // When the earliest scheduled callback falls due (UINT64_MAX: none is scheduled).
  uint64_t NextEventAt() const { return Events_.empty() ? UINT64_MAX : Events_.begin()->first.At; }
  // Cancels a scheduled callback; false when it already ran or was cancelled.
  bool Cancel(uint64_t Id);
  // Adds a hook called on every advance; returns an id for RemoveHook.
  uint64_t AddAdvanceHook(AdvanceHook Hook);
  void RemoveHook(uint64_t Id);

  // A safety net against a wait that never ends: when an advance would pass the virtual
  // time At, the process prints one line on stderr and exits with kDeadlineExitStatus
  // (0: no deadline). Nothing valid gets there unless a polling loop lacks its bound.
  static constexpr int kDeadlineExitStatus = 71;
  void SetDeadline(uint64_t At) { Deadline_ = At; }
  uint64_t Deadline() const { return Deadline_; }

  // Calls of Stall and the microseconds they asked for.
  uint64_t StallCalls() const { return StallCalls_; }
  uint64_t StalledMicroseconds() const { return Stalled_; }
  void CountStall(uint64_t Microseconds) {
    ++StallCalls_;
    Stalled_ += Microseconds;
  }

  // ---- wall-clock time (GetTime) ----
  // The time at virtual time 0; by default 7 March 2013, 09:05:02.
  void SetTime(const EFI_TIME &Time) { Base_ = Time; }
  // When Follows is true (the default) GetTime adds the virtual time elapsed since 0.
  void SetTimeFollowsClock(bool Follows) { Follows_ = Follows; }
  // GetTime fails with Status (EFI_SUCCESS makes it work again).
  void SetTimeFailure(EFI_STATUS Status) { TimeFailure_ = Status; }
  EFI_STATUS TimeFailure() const { return TimeFailure_; }
  // The current wall-clock time.
  EFI_TIME CurrentTime() const;

  // A time from its parts.
  static EFI_TIME MakeTime(int Year, int Month, int Day, int Hour, int Minute, int Second);

 private:
  struct Key {
    uint64_t At;
    uint64_t Id;
    bool operator<(const Key &O) const { return At != O.At ? At < O.At : Id < O.Id; }
  };
  uint64_t Now_ = 0;
  uint64_t NextId_ = 1;
  std::map<Key, Callback> Events_;
  std::map<uint64_t, uint64_t> EventAt_;  // id -> due time
  std::map<uint64_t, AdvanceHook> Hooks_;
  uint64_t Deadline_ = 0;
  uint64_t StallCalls_ = 0;
  uint64_t Stalled_ = 0;
  EFI_TIME Base_{};
  bool Follows_ = true;
  EFI_STATUS TimeFailure_ = EFI_SUCCESS;
};

}  // namespace host
