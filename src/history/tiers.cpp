/*
 * Works out where the raw history ends and the compacted one begins, from a settings row, a clock
 * and a time zone. HotCutoff reads the retention in days, falls back to the default when the row
 * gives no integer, and steps that many calendar days back to the start of a local day;
 * SplitTimeRange hands the result to SplitAtCutoff, which cuts a range into its two parts. Nothing
 * is cached, so two calls may see different cutoffs across midnight or a settings change.
 */
#include "history/tiers.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "db/database.h"
#include "db/settings_repo.h"

namespace vm::history {
namespace {

using namespace std::chrono;

// Calendar arithmetic beyond a few thousand years would leave the range of the time types; a
// retention that large means "everything is hot" (or compact) in every practical sense.
constexpr int64_t kMaxDayShift = 1'000'000;

int64_t ClampDays(int64_t d) { return std::clamp(d, -kMaxDayShift, kMaxDayShift); }

}  // namespace

std::optional<int64_t> ParseSettingInt(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // Digits only from here on; the sign is applied afterwards, so "-9223372036854775808" is the one
  // value read through its magnitude.
  uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  if (!negative && magnitude > kMax) return std::nullopt;
  // The negative side reaches one further than the positive: 9223372036854775808 passes with a
  // minus and fails without. Its magnitude doesn't fit int64_t, so the return below names
  // INT64_MIN instead of negating it.
  if (negative && magnitude > kMax + 1) return std::nullopt;
  if (negative) return magnitude == kMax + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
  return static_cast<int64_t>(magnitude);
}

int64_t GetSettingInt(db::Database& db, const std::string& key, int64_t fallback) {
  const std::optional<std::string> value = db::GetSettingValue(db, key);
  if (!value) return fallback;
  return ParseSettingInt(*value).value_or(fallback);
}

int64_t GetSettingInt(SQLite::Database& c, const std::string& key, int64_t fallback) {
  try {
    SQLite::Statement q(c, "SELECT value FROM system_settings WHERE key = ? LIMIT 1");
    q.bind(1, key);
    if (!q.executeStep() || q.getColumn(0).isNull()) return fallback;
    return ParseSettingInt(q.getColumn(0).getString()).value_or(fallback);
  } catch (const SQLite::Exception&) {
    return fallback;
  }
}

bool GetSettingBool(db::Database& db, const std::string& key, bool fallback) {
  const std::optional<std::string> value = db::GetSettingValue(db, key);
  if (!value) return fallback;
  return *value == "true";
}

Time MidnightDaysBefore(Time now, int64_t days, const TimeZone& zone) {
  const auto today = floor<std::chrono::days>(zone.ToLocal(now));
  // Shifting whole local dates, not multiples of 24 hours, keeps the result at a day's start over
  // clock changes: at 15:20 on 10 March, 3 days back gives 7 March.
  const auto target = today - std::chrono::days(ClampDays(days));
  return zone.StartOfDay(LocalTime(target));
}

Time SameTimeDaysBefore(Time now, int64_t days, const TimeZone& zone) {
  return zone.FromLocal(zone.ToLocal(now) - std::chrono::days(ClampDays(days)));
}

TimeSplit SplitAtCutoff(Time cutoff, Time start, Time end) {
  TimeSplit s;
  // A range lying exactly on the cutoff, start and end both equal to it, meets both tests; this
  // one runs first, so it counts as hot.
  if (start >= cutoff) {
    s.hotStart = start;
    s.hotEnd = end;
  } else if (end <= cutoff) {
    s.compactStart = start;
    s.compactEnd = end;
  } else {
    s.compactStart = start;
    s.compactEnd = cutoff;
    s.hotStart = cutoff;
    s.hotEnd = end;
  }
  return s;
}

HistoryTiers::HistoryTiers(db::Database& db, const Clock& clock, TimeZone zone) : db_(db), clock_(clock), zone_(zone) {}

Time HistoryTiers::HotCutoff() const {
  const int64_t days = GetSettingInt(db_, db::kHotRetentionKey, kDefaultHotRetentionDays);
  return MidnightDaysBefore(clock_.Now(), days, zone_);
}

TimeSplit HistoryTiers::SplitTimeRange(Time start, Time end) const { return SplitAtCutoff(HotCutoff(), start, end); }

}  // namespace vm::history
