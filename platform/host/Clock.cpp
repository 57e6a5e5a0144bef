#include "platform/host/Clock.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace host {

namespace {
// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t Y, unsigned M, unsigned D) {
  Y -= M <= 2;
  const int64_t Era = (Y >= 0 ? Y : Y - 399) / 400;
  const unsigned Yoe = static_cast<unsigned>(Y - Era * 400);
  const unsigned Doy = (153 * (M + (M > 2 ? -3 : 9)) + 2) / 5 + D - 1;
  const unsigned Doe = Yoe * 365 + Yoe / 4 - Yoe / 100 + Doy;
  return Era * 146097 + static_cast<int64_t>(Doe) - 719468;
}

void CivilFromDays(int64_t Z, int64_t &Y, unsigned &M, unsigned &D) {
  Z += 719468;
  const int64_t Era = (Z >= 0 ? Z : Z - 146096) / 146097;
  const unsigned Doe = static_cast<unsigned>(Z - Era * 146097);
  const unsigned Yoe = (Doe - Doe / 1460 + Doe / 36524 - Doe / 146096) / 365;
  const unsigned Doy = Doe - (365 * Yoe + Yoe / 4 - Yoe / 100);
  const unsigned Mp = (5 * Doy + 2) / 153;
  D = Doy - (153 * Mp + 2) / 5 + 1;
  M = Mp < 10 ? Mp + 3 : Mp - 9;
  Y = static_cast<int64_t>(Yoe) + Era * 400 + (M <= 2);
}
}  // namespace

Clock::Clock() { Base_ = MakeTime(2013, 3, 7, 9, 5, 2); }

EFI_TIME Clock::MakeTime(int Year, int Month, int Day, int Hour, int Minute, int Second) {
  EFI_TIME T{};
  T.Year = static_cast<UINT16>(Year);
  T.Month = static_cast<UINT8>(Month);
  T.Day = static_cast<UINT8>(Day);
  T.Hour = static_cast<UINT8>(Hour);
  T.Minute = static_cast<UINT8>(Minute);
  T.Second = static_cast<UINT8>(Second);
  T.TimeZone = 0x07FF;  // EFI_UNSPECIFIED_TIMEZONE
  return T;
}

EFI_TIME Clock::CurrentTime() const {
  if (!Follows_) return Base_;
  EFI_TIME T = Base_;
  uint64_t Micro = static_cast<uint64_t>(Base_.Nanosecond) / 1000 + Now_;
  int64_t Secs = DaysFromCivil(Base_.Year, Base_.Month, Base_.Day) * 86400 + Base_.Hour * 3600 +
                 Base_.Minute * 60 + Base_.Second + static_cast<int64_t>(Micro / 1000000);
  int64_t Days = Secs / 86400;
  int64_t Rem = Secs % 86400;
  int64_t Y;
  unsigned M, D;
  CivilFromDays(Days, Y, M, D);
  T.Year = static_cast<UINT16>(Y);
  T.Month = static_cast<UINT8>(M);
  T.Day = static_cast<UINT8>(D);
  T.Hour = static_cast<UINT8>(Rem / 3600);
  T.Minute = static_cast<UINT8>(Rem / 60 % 60);
  T.Second = static_cast<UINT8>(Rem % 60);
  T.Nanosecond = static_cast<UINT32>(Micro % 1000000 * 1000);
  return T;
}

uint64_t Clock::Schedule(uint64_t Delay, Callback Fn) { return ScheduleAt(Now_ + Delay, std::move(Fn)); }

uint64_t Clock::ScheduleAt(uint64_t At, Callback Fn) {
  if (At < Now_) At = Now_;
  const uint64_t Id = NextId_++;
  Events_.emplace(Key{At, Id}, std::move(Fn));
  EventAt_.emplace(Id, At);
  return Id;
}

bool Clock::Cancel(uint64_t Id) {
  auto It = EventAt_.find(Id);
  if (It == EventAt_.end()) return false;
  Events_.erase(Key{It->second, Id});
  EventAt_.erase(It);
  return true;
}

uint64_t Clock::AddAdvanceHook(AdvanceHook Hook) {
  const uint64_t Id = NextId_++;
  Hooks_.emplace(Id, std::move(Hook));
  return Id;
}

void Clock::RemoveHook(uint64_t Id) { Hooks_.erase(Id); }

void Clock::Advance(uint64_t Microseconds) {
  const uint64_t From = Now_;
  const uint64_t To = Now_ + Microseconds;
  if (Deadline_ != 0 && To > Deadline_) {
    std::fprintf(stderr,
                 "host clock: virtual time would pass the deadline of %llu us (now %llu us, Stall(%llu)); "
                 "a wait without an end?\n",
                 static_cast<unsigned long long>(Deadline_), static_cast<unsigned long long>(Now_),
                 static_cast<unsigned long long>(Microseconds));
    std::fflush(stdout);
    std::_Exit(kDeadlineExitStatus);
  }
  while (!Events_.empty() && Events_.begin()->first.At <= To) {
    auto It = Events_.begin();
    Callback Fn = std::move(It->second);
    Now_ = It->first.At;
    EventAt_.erase(It->first.Id);
    Events_.erase(It);
    Fn();
  }
  Now_ = To;
  if (To != From) {
    // Copy, so that a hook may add or remove hooks.
    std::vector<AdvanceHook> Current;
    Current.reserve(Hooks_.size());
    for (auto &[Id, H] : Hooks_) Current.push_back(H);
    for (auto &H : Current) H(From, To);
  }
}

}  // namespace host
