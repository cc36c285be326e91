#pragma once
// The scheduler's "now": every part of the scheduler (window evaluator, ticker, trigger matcher,
// flow runner, simulation) reads the time through one clock, so the simulated time and the grower's
// zone apply to all of them alike.
//
//   SchedulerTimeService clock(processTime);       // over the process's TimeService
//   ZonedTime now = clock.Now();                   // possibly simulated, in the configured zone
//   Time start = InstantOfLocalTime(now.zone, now.Date(), 7, 30);   // 07:30 of today
//
// The one reader of the plans' "HH:MM" texts is here too: ParseTimeOfDay for window times (strict)
// and GridMinutesOfDay for a pacing grid's start (lenient).
//
// The names differ from the core's Clock and TimeService on purpose: both are in use beside these
// in this namespace.
#include <chrono>
#include <cstdint>
#include <string_view>

#include "core/error.h"

#include "core/json.h"
#include "core/time_service.h"

namespace vm::scheduling {

// What the scheduler asks for "now".
class SchedulerClock {
 public:
  virtual ~SchedulerClock() = default;
  // The current, possibly simulated, time in the configured zone.
  virtual ZonedTime Now() const = 0;
};

// The scheduler's clock over the process time service. Holds nothing of its own: the process
// service keeps the simulation offset and the zone under its own lock.
class SchedulerTimeService final : public SchedulerClock {
 public:
  // `time` must outlive the adapter.
  explicit SchedulerTimeService(vm::TimeService& time) : time_(time) {}

  ZonedTime Now() const override { return time_.LocalNow(); }
  void EnableSimulation(bool on, Time start) { time_.EnableSimulation(on, start); }
  void SetVirtualTime(Time t) { time_.SetVirtualTime(t); }
  bool IsSimulating() const { return time_.IsSimulating(); }
  TimeZone GetTimezone() const { return time_.GetTimezone(); }
  json::Value GetStatus() const { return time_.GetStatus(); }

 private:
  vm::TimeService& time_;
};

// Hour and minute read from a window time.
struct TimeOfDay {
  int Hour = 0;
  int Minute = 0;
};

// Scans "H:M": an integer (optional blanks and sign before it), a colon, an integer; anything after
// the minutes is ignored, so "7:5" is 07:05 and "07:30:00" is 07:30. A text that does not scan
// fails with the scanner's error unchanged: "expected integer" where a number is missing,
// "unexpected EOF" when the text ends before the colon or the minutes, "input does not match
// format" when another character stands where the colon belongs, "integer overflow on token <t>"
// for a number past the integer range. Hours 0-23 and minutes 0-59, else "invalid time: <text>".
Result<TimeOfDay> ParseTimeOfDay(std::string_view text);

// A grid's start "H:M" as minutes since midnight, where a part that does not read counts as 0:
// "6" is 06:00 and "xx" or "" 00:00. Numbers are read as ParseTimeOfDay reads them, clamped far
// below overflow, and not range-checked.
int64_t GridMinutesOfDay(std::string_view text);

// The instant of hour:minute (0 seconds) on the local date `date` in `zone`. A reading that occurs
// twice (clocks set back) is its first occurrence; one that falls into a skipped hour (clocks set
// forward) is the moment of the change, as the first instant of a day with a skipped midnight is.
// `hour` and `minute` are not checked: 24:00 is the next day's midnight.
Time InstantOfLocalTime(const TimeZone& zone, std::chrono::year_month_day date, int hour, int minute);

}  // namespace vm::scheduling
