#include "analytics/analysis_period.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace vm::analytics {
namespace {

using namespace std::chrono;

// Whole seconds of the earliest instant the stored text form reads back; the clock holds about
// 292 years either side of 1970 in nanoseconds.
constexpr int64_t kEarliestPeriodSeconds = -(std::numeric_limits<int64_t>::max() / 1000000000 - 2);
// A step larger than this reaches before the earliest time from any date the clock holds.
constexpr int64_t kMaxPeriodDays = 2 * 300 * 366;

// Local seconds (wall clock of the zone) of a civil date and a time of day.
int64_t PeriodLocalSeconds(const year_month_day& ymd, int64_t secondsOfDay) {
  return static_cast<int64_t>(local_days(ymd).time_since_epoch().count()) * 86400 + secondsOfDay;
}

// The civil date `months` months before (year, month) with the day kept; a day the target month
// lacks rolls over into the next month.
year_month_day PeriodMonthsBack(const year_month_day& ymd, int64_t months) {
  const int64_t total =
      static_cast<int64_t>(static_cast<int>(ymd.year())) * 12 + (static_cast<unsigned>(ymd.month()) - 1) - months;
  const int64_t y = total >= 0 ? total / 12 : -((-total + 11) / 12);
  const auto m = static_cast<unsigned>(total - y * 12 + 1);
  const sys_days first = sys_days(year_month_day(year(static_cast<int>(y)), month(m), day(1)));
  return year_month_day(first + days(static_cast<unsigned>(ymd.day()) - 1));
}

// The instant of a local wall-clock reading given in whole local seconds plus a fraction, or the
// earliest time when the reading lies before it.
Time PeriodFromLocal(const TimeZone& zone, int64_t localSeconds, nanoseconds fraction) {
  if (localSeconds < kEarliestPeriodSeconds + 86400) return EarliestPeriodTime();
  return zone.FromLocal(LocalTime(seconds(localSeconds)) + fraction);
}

// "2025-03-01": four-digit year, two-digit month and day, a day that exists.
std::optional<year_month_day> PeriodDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  auto digits = [&](size_t from, size_t n) -> std::optional<int> {
    int v = 0;
    for (size_t i = from; i < from + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  auto y = digits(0, 4), m = digits(5, 2), d = digits(8, 2);
  if (!y || !m || !d) return std::nullopt;
  year_month_day ymd{year(*y), month(static_cast<unsigned>(*m)), day(static_cast<unsigned>(*d))};
  if (!ymd.ok()) return std::nullopt;
  // Dates the clock cannot carry read as no date.
  if (*y < 1678 || *y > 2261) return std::nullopt;
  return ymd;
}

// The range before [start, end] of the same length; absent when it would begin before the
// earliest time.
void SetPreviousPeriod(AnalysisPeriod& p) {
  const int64_t startSeconds = floor<seconds>(p.start).time_since_epoch().count();
  const int64_t span = floor<seconds>(p.end).time_since_epoch().count() - startSeconds;
  // Checked in whole seconds first: the span of two far-apart instants overflows nanoseconds.
  if (startSeconds - span <= kEarliestPeriodSeconds + 1 || span > kMaxPeriodDays * 86400 / 2) return;
  p.previousEnd = p.start;
  p.previousStart = p.start - (p.end - p.start);
}

}  // namespace

double SpanSeconds(Time start, Time end) {
  // Each side on its own: the difference of two far-apart instants overflows nanoseconds.
  const auto whole = [](Time t) { return floor<seconds>(t); };
  const double wholeSpan = static_cast<double>(whole(end).time_since_epoch().count()) -
                           static_cast<double>(whole(start).time_since_epoch().count());
  return wholeSpan + duration<double>(end - whole(end)).count() - duration<double>(start - whole(start)).count();
}

Time EarliestPeriodTime() { return Time(seconds(kEarliestPeriodSeconds)); }

std::optional<Time> ParseRelativePeriod(std::string_view text, Time reference, const TimeZone& zone) {
  if (text.size() < 2) return std::nullopt;
  std::string_view number = text.substr(0, text.size() - 1);
  if (number.front() == '+') number.remove_prefix(1);
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
  if (number.empty() || ec != std::errc() || end != number.data() + number.size() || n <= 0) return std::nullopt;
  const char unit = text.back();
  if (unit == 'h') {
    if (n > kMaxPeriodDays * 24) return EarliestPeriodTime();
    const auto startSeconds = duration_cast<seconds>(reference.time_since_epoch()).count() - n * 3600;
    if (startSeconds <= kEarliestPeriodSeconds) return EarliestPeriodTime();
    return reference - hours(n);
  }
  if (unit != 'd' && unit != 'w' && unit != 'm' && unit != 'y') return std::nullopt;
  const LocalTime local = zone.ToLocal(reference);
  const auto localDay = floor<days>(local);
  const nanoseconds timeOfDay = local - localDay;
  const auto wholeSeconds = floor<seconds>(timeOfDay);
  const nanoseconds fraction = timeOfDay - wholeSeconds;
  const year_month_day ymd{localDay};
  int64_t targetSeconds = 0;
  if (unit == 'd' || unit == 'w') {
    if (n > kMaxPeriodDays) return EarliestPeriodTime();
    const int64_t back = unit == 'd' ? n : n * 7;
    targetSeconds = (static_cast<int64_t>(localDay.time_since_epoch().count()) - back) * 86400 + wholeSeconds.count();
  } else {
    const int64_t months = unit == 'm' ? n : n * 12;
    if (n > kMaxPeriodDays / 28) return EarliestPeriodTime();
    targetSeconds = PeriodLocalSeconds(PeriodMonthsBack(ymd, months), wholeSeconds.count());
  }
  return PeriodFromLocal(zone, targetSeconds, fraction);
}

AnalysisPeriod ParsePeriod(std::string_view text, Time now, const TimeZone& local, const TimeZone& configured) {
  AnalysisPeriod p;
  if (text.size() > 6 && text.starts_with("custom:")) {
    std::vector<std::string_view> parts;
    for (size_t from = 0;;) {
      const size_t at = text.find(':', from);
      parts.push_back(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
      if (at == std::string_view::npos) break;
      from = at + 1;
    }
    if (parts.size() == 3) {
      auto first = PeriodDate(parts[1]);
      auto last = PeriodDate(parts[2]);
      if (first && last) {
        p.start = configured.FromLocal(LocalTime(local_days(*first).time_since_epoch()));
        p.end = configured.FromLocal(LocalTime(local_days(*last).time_since_epoch()) + days(1) - nanoseconds(1));
        SetPreviousPeriod(p);
        return p;
      }
    }
  }
  p.end = now;
  if (text == "all") return p;
  auto start = ParseRelativePeriod(text, now, local);
  p.start = start ? *start : *ParseRelativePeriod("30d", now, local);
  SetPreviousPeriod(p);
  return p;
}

AnalysisPeriod ParsePeriod(std::string_view text, const TimeService& time, const TimeZone& local) {
  return ParsePeriod(text, time.Now(), local, time.GetTimezone());
}

double CalculatePeriodDays(Time start, Time end) {
  if (db::IsZeroTime(start) || db::IsZeroTime(end)) return 1;
  const double hoursSpanned = SpanSeconds(start, end) / 3600;
  double days = hoursSpanned / 24;
  const double whole = std::round(days);
  if (std::abs(days - whole) < 0.01) days = whole;
  return days <= 0 ? 1 : days;
}

}  // namespace vm::analytics
