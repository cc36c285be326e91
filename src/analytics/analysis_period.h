#pragma once
// Analysis periods: the short texts the resource pages choose a range with ("30d", "12h", "1m",
// "all", "custom:2025-03-01:2025-03-31"), turned into the range, the range of equal length just
// before it (for trends) and the number of days that turns totals into daily averages.
//
//   AnalysisPeriod p = ParsePeriod("7d", time);   // ends at time.Now()
//   double days = CalculatePeriodDays(p.start, p.end);
//
// Nothing fails: a text that does not read is the default of 30 calendar days. Relative periods
// step back on the calendar of the operating system's zone; custom dates are days of the
// configured zone.
#include <optional>
#include <string_view>

#include "core/time_service.h"
#include "db/time_text.h"

namespace vm::analytics {

// Unset times are db::kZeroTime: an unset start reads from the beginning of the history, an unset
// previous range means there is none.
struct AnalysisPeriod {
  Time start = db::kZeroTime;
  Time end = db::kZeroTime;
  Time previousStart = db::kZeroTime;
  Time previousEnd = db::kZeroTime;

  bool HasPrevious() const { return !db::IsZeroTime(previousStart) || !db::IsZeroTime(previousEnd); }
};

// The earliest instant the stored time text reads back (about 1677-09-22): a period reaching
// further back starts here.
Time EarliestPeriodTime();

// The period of `text` ending at `now`; `local` is the zone of the relative steps (the operating
// system's), `configured` the zone of custom dates.
AnalysisPeriod ParsePeriod(std::string_view text, Time now, const TimeZone& local, const TimeZone& configured);
// The same at the time service's Now() (simulated time included) and its configured zone.
AnalysisPeriod ParsePeriod(std::string_view text, const TimeService& time, const TimeZone& local = TimeZone::Local());

// The start of a relative period ("5d", "+12h", "2w", "1m", "1y": N > 0 steps back from
// `reference`, calendar steps in `zone`, hours as exact durations); nullopt when `text` is not one.
// A start before EarliestPeriodTime() is that time.
std::optional<Time> ParseRelativePeriod(std::string_view text, Time reference, const TimeZone& zone);

// The length in days, always above 0: 1 when either time is unset or the span is not positive;
// a span within 0.01 of a whole number of days is that number.
double CalculatePeriodDays(Time start, Time end);

// end - start in seconds, for any two instants the clock holds.
double SpanSeconds(Time start, Time end);

}  // namespace vm::analytics
