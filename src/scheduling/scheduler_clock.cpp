#include "scheduling/scheduler_clock.h"

#include <algorithm>
#include <limits>
#include <string>

namespace vm::scheduling {

using std::chrono::nanoseconds;
using std::chrono::seconds;

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Scans one decimal integer at `pos` (blanks and a sign may come first), as a format's "%d" does.
Result<int64_t> ScanInt(std::string_view text, std::size_t& pos) {
  while (pos < text.size() && IsBlank(text[pos])) ++pos;
  if (pos == text.size()) return Error("unexpected EOF");
  const std::size_t begin = pos;
  bool negative = false;
  if (text[pos] == '+' || text[pos] == '-') negative = text[pos++] == '-';
  const std::size_t digits = pos;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
  if (pos == digits) return Error("expected integer");
  int64_t value = 0;
  for (std::size_t i = digits; i < pos; ++i) {
    const int d = text[i] - '0';
    if (value > (std::numeric_limits<int64_t>::max() - d) / 10)
      return Error("integer overflow on token " + std::string(text.substr(begin, pos - begin)));
    value = value * 10 + d;
  }
  return negative ? -value : value;
}

}  // namespace

Result<TimeOfDay> ParseTimeOfDay(std::string_view text) {
  std::size_t pos = 0;
  auto hour = ScanInt(text, pos);
  if (!hour) return hour.error();
  if (pos == text.size()) return Error("unexpected EOF");
  if (text[pos] != ':') return Error("input does not match format");
  ++pos;
  auto minute = ScanInt(text, pos);
  if (!minute) return minute.error();
  if (*hour < 0 || *hour > 23 || *minute < 0 || *minute > 59) return Error("invalid time: " + std::string(text));
  return TimeOfDay{static_cast<int>(*hour), static_cast<int>(*minute)};
}

int64_t GridMinutesOfDay(std::string_view text) {
  if (text.empty()) return 0;
  std::size_t pos = 0;
  // A number past the range is read as its clamp, as a part that does not read is read as 0.
  auto part = [&](int64_t& out) {
    auto v = ScanInt(text, pos);
    if (v) {
      out = std::clamp<int64_t>(*v, -1'000'000'000, 1'000'000'000);
      return true;
    }
    if (v.error().Message().starts_with("integer overflow")) {
      out = 1'000'000'000;
      while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
      return true;
    }
    return false;
  };
  int64_t hours = 0;
  int64_t minutes = 0;
  if (!part(hours)) return 0;
  if (pos < text.size() && text[pos] == ':') {
    ++pos;
    if (!part(minutes)) minutes = 0;
  }
  return hours * 60 + minutes;
}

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
