#pragma once
// The two tiers of the recorded history and the boundary between them.
//
// The hot tier is the raw rows of "execution_traces"; the compact tier is "sensor_readings_compact",
// one row per device and half hour, into which the nightly compaction folds the rows that have
// aged out of the hot tier. The boundary, the hot cutoff, is 00:00 of the date that lies
// "analytics.hot_retention_days" days before today, on the operating system's clock and in its
// zone (not the grower's configured zone). The compaction cuts at the same moment, so every row
// before the cutoff is, once the night's pass has run, in the compact tier, and every row from it
// on is still hot.
//
// Readers of long ranges split them once and ask each tier with one statement:
//
//   HistoryTiers tiers(db);                 // the process: SystemClock(), TimeZone::Local()
//   TimeSplit part = tiers.SplitTimeRange(from, to);
//   if (part.HasCompact()) ... bucket_start >= part.compactStart (when set) AND bucket_start < part.compactEnd
//   if (part.HasHot())     ... timestamp >= part.hotStart AND timestamp <= part.hotEnd
//
// Each reader states whether its bounds are inclusive; the cutoff is the end of the one part and
// the start of the other. The retention is read at every call, so a change applies at the next
// split. Unset times are db::kZeroTime (the records' zero time): a range from kZeroTime starts at
// the beginning of the history.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/time_service.h"
#include "db/settings_repo.h"
#include "db/time_text.h"

namespace SQLite {
class Database;
}

namespace vm::db {
class Database;
}

namespace vm::history {

// The settings of the history's storage life (category "Analytics"), and their defaults; the
// retention's key is db::kHotRetentionKey (db/settings_repo.h).
inline constexpr const char* kCompactionHourKey = "analytics.compaction_hour";
inline constexpr const char* kCompactionBatchSizeKey = "analytics.compaction_batch_size";
inline constexpr const char* kArchiveEnabledKey = "analytics.archive_enabled";
// The highest trace id the one-time backfill has folded into the buckets (absent: 0). Rows up to
// it are counted in the compact tier already while they are still hot.
inline constexpr const char* kBackfillFoldedIdKey = "analytics.backfill_folded_id";
inline constexpr int64_t kDefaultHotRetentionDays = 180;
inline constexpr int64_t kDefaultCompactionHour = 3;
inline constexpr int64_t kDefaultCompactionBatchSize = 5000;

// A setting's text as an integer: base 10 with an optional sign ("+90", "-3", "0090"), nothing
// else (no blanks, no fraction, no exponent); nullopt otherwise and when out of range.
std::optional<int64_t> ParseSettingInt(std::string_view text);
// The integer value of setting `key`; `fallback` when the row is missing, the read fails or the
// value is not an integer. No range check.
int64_t GetSettingInt(db::Database& db, const std::string& key, int64_t fallback);
// The same on the caller's connection (inside its transaction, when it has one).
int64_t GetSettingInt(SQLite::Database& c, const std::string& key, int64_t fallback);
// Whether setting `key` is exactly "true"; `fallback` when the row is missing or the read fails.
bool GetSettingBool(db::Database& db, const std::string& key, bool fallback);

// 00:00 in `zone` of the date `days` calendar days before the date of `now` in `zone` (after it
// when `days` is negative); where midnight is skipped, the clock change that begins the day.
Time MidnightDaysBefore(Time now, int64_t days, const TimeZone& zone);
// The same moment `days` calendar days earlier on the wall clock of `zone`: same time of day.
Time SameTimeDaysBefore(Time now, int64_t days, const TimeZone& zone);

// One range cut at the hot cutoff. A part that is empty has both its times unset (kZeroTime).
struct TimeSplit {
  Time compactStart = db::kZeroTime;
  Time compactEnd = db::kZeroTime;
  Time hotStart = db::kZeroTime;
  Time hotEnd = db::kZeroTime;

  // A compact part exists when its end is set (its start is unset for a range from the beginning).
  bool HasCompact() const { return !db::IsZeroTime(compactEnd); }
  bool HasHot() const { return !db::IsZeroTime(hotStart); }
};

// [start, end] cut at `cutoff`: wholly hot when start is at or after it, wholly compact when end
// is at or before it, else compact up to the cutoff and hot from it.
TimeSplit SplitAtCutoff(Time cutoff, Time start, Time end);

// The hot cutoff over the settings table, on an injected clock and zone (tests step midnights and
// daylight-saving days with a ManualClock and a loaded zone).
class HistoryTiers {
 public:
  // `db` and `clock` must outlive the object.
  explicit HistoryTiers(db::Database& db, const Clock& clock = SystemClock(), TimeZone zone = TimeZone::Local());

  // MidnightDaysBefore(now, the retention setting).
  Time HotCutoff() const;
  TimeSplit SplitTimeRange(Time start, Time end) const;

 private:
  db::Database& db_;
  const Clock& clock_;
  TimeZone zone_;
};

}  // namespace vm::history
