#include "scheduling/scheduler_clock.h"

namespace vm::scheduling {

using std::chrono::nanoseconds;
using std::chrono::seconds;

Time InstantOfLocalTime(const TimeZone& zone, std::chrono::year_month_day date, int hour, int minute) {
  const LocalTime local =
      LocalTime(std::chrono::local_days(date)) + std::chrono::hours(hour) + std::chrono::minutes(minute);
  const Time t = zone.FromLocal(local);
  const nanoseconds drift = zone.ToLocal(t) - local;
  if (drift <= nanoseconds::zero()) return t;
  // `local` lies in a gap. FromLocal read it with the offset before the change, which puts `t`
  // `drift` (the gap's length) past the change at most; the change lies in (t - drift, t]. Zone
  // changes fall on whole seconds, so halving that span down to one second finds it.
  Time before = std::chrono::floor<seconds>(t - drift);  // still on the old offset
  Time after = std::chrono::ceil<seconds>(t);            // on the new one
  const seconds oldOffset = zone.OffsetAt(before);
  while (after - before > seconds(1)) {
    Time mid = std::chrono::floor<seconds>(before + (after - before) / 2);
    if (zone.OffsetAt(mid) == oldOffset)
      before = mid;
    else
      after = mid;
  }
  return after;
}

}  // namespace vm::scheduling
