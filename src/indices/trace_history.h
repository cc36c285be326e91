#pragma once
// How the index calculators read sensor history: the readings that flow runs left in the hot tier
// ("execution_traces", through its generated columns sensor_val and device_id), over time ranges
// bound as text in the grower's zone, and how two sensors' rows are paired and time spans summed.
//
//   TraceHistory history({.db = &db, .time = &timeService});  // "now": the process clock
//   auto rows = history.ReadRows({.deviceId = id, .range = history.LastMinutes(15)});
//   auto paired = ReadPairedRows(history, tempId, humidityId, history.Today(), true);
//   for (size_t i = 0; i < paired->first.size(); ++i)
//     if (auto j = paired->partner[i]) use(paired->first[i].Value, paired->second[*j].Value);
//   std::optional<double> mean = MeanOverPairs(*paired, ComputeVPDAtPoint);
//   double seconds = PairedSpanSeconds(*paired, [](double t, double rh) { return ComputeVPDAtPoint(t, rh) > 1.2; });
//
// "Now" is the process clock (injected for tests), not the time service's simulated clock; the
// time service gives only the zone in which the bounds are written. Stored stamps and bounds are
// compared as text: year-month-day, a blank, hours:minutes:seconds.
//
// Keeps no state; any number of tasks may read at once.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/time_service.h"
#include "db/computed_index_store.h"

namespace vm::db {
class Database;
}

namespace vm::indices {

// One reading of a sensor: when it was recorded and its value in the standard unit.
struct SensorRow {
  Time At{};
  double Value = 0;
};

// Bounds of a range as the stored stamps are compared with them ("2026-05-01 00:00:00").
struct TimeRange {
  std::string From;
  std::string To;
};

// Two readings farther apart than this are no pair.
inline constexpr std::chrono::seconds kPairingLimit{180};
// A span between consecutive readings longer than this is a gap in the data, not time spent.
inline constexpr std::chrono::seconds kLongestSpan{1800};

class TraceHistory {
 public:
  struct Options {
    db::Database* db = nullptr;         // null: every read fails with "database not initialized"
    const TimeService* time = nullptr;  // the grower's zone; null: UTC
    NowFunction now = {};               // the process clock; empty: the system clock
  };
  explicit TraceHistory(Options options);

  db::Database* Db() const { return db_; }

  // The process clock's now in the grower's zone.
  ZonedTime Now() const;
  // The time service's now (simulation included) in its zone; the process clock without one.
  ZonedTime ServiceNow() const;

  // "YYYY-MM-DD HH:MM:SS" of the instant in its zone.
  static std::string BoundText(const ZonedTime& t);
  // "YYYY-MM-DD" of a civil date.
  static std::string DateText(const std::chrono::year_month_day& d);
  // Now − `minutes` (whole, clamped to a century) to now.
  TimeRange LastMinutes(int64_t minutes) const;
  // Midnight of today in the grower's zone to now.
  TimeRange Today() const;
  // The named day "YYYY-MM-DD": "%s 00:00:00" to "%s 23:59:59".
  static TimeRange Day(std::string_view date);

  struct RowQuery {
    std::string deviceId;
    // When not empty, rows of the device's label group count too (db::DeviceOrLabelCondition).
    std::string label = {};
    TimeRange range = {};
    bool blockEndOnly = true;  // "event_type = 'BLOCK_END'"
  };
  // The rows with a sensor value in the range, oldest first. Rows whose stamp does not read as a
  // time are left out.
  Result<std::vector<SensorRow>> ReadRows(const RowQuery& q) const;

  // The value of the device's newest row with a sensor value (highest id, any event type);
  // nullopt when it has none.
  Result<std::optional<double>> NewestValue(const std::string& deviceId) const;

  // The index a condition names ("index:<id>" or the id itself), loaded by "id = ?".
  Result<db::ComputedIndex> LoadIndex(std::string_view sensorId) const;

 private:
  db::Database* db_;
  const TimeService* time_;
  NowFunction now_;
};

// For each row of `first`, the index in `second` of its partner: the row nearest in time, within
// kPairingLimit either way; of two equally near the later one, of rows at one instant the first.
// nullopt for a row without partner. Both lists must be in time order (ReadRows gives them so);
// they are walked once, side by side.
std::vector<std::optional<size_t>> PairNearest(const std::vector<SensorRow>& first,
                                               const std::vector<SensorRow>& second);

// The rows of two devices over one range, with the partner in `second` of each row of `first`.
struct PairedRows {
  std::vector<SensorRow> first;
  std::vector<SensorRow> second;
  std::vector<std::optional<size_t>> partner;  // one per row of `first`
};
Result<PairedRows> ReadPairedRows(const TraceHistory& history, const std::string& firstDevice,
                                  const std::string& secondDevice, const TimeRange& range, bool blockEndOnly);

// Sums, in seconds, the spans from each row to its successor for which `counts(i)` holds (i the
// earlier row). A span that is not positive or longer than kLongestSpan is skipped.
template <typename F>
double SumSpanSeconds(const std::vector<SensorRow>& rows, F&& counts) {
  double total = 0;
  for (size_t i = 0; i + 1 < rows.size(); ++i) {
    const auto span = rows[i + 1].At - rows[i].At;
    if (span <= Time::duration::zero() || span > kLongestSpan) continue;
    if (counts(i)) total += std::chrono::duration<double>(span).count();
  }
  return total;
}

// The mean of `f(first's value, its partner's value)` over the pairs of `p`, pairs whose `f` is not
// finite left out; none when no pair counts.
template <typename F>
std::optional<double> MeanOverPairs(const PairedRows& p, F&& f) {
  double sum = 0;
  int64_t count = 0;
  for (size_t i = 0; i < p.first.size(); ++i) {
    const std::optional<size_t>& j = p.partner[i];
    if (!j) continue;
    const double v = f(p.first[i].Value, p.second[*j].Value);
    if (!std::isfinite(v)) continue;  // a reading the formula cannot take is no pair
    sum += v;
    ++count;
  }
  if (count == 0) return std::nullopt;
  return sum / static_cast<double>(count);
}

// SumSpanSeconds over the rows of `first`, counting a span when its earlier row has a partner and
// `holds(that row's value, the partner's value)`.
template <typename F>
double PairedSpanSeconds(const PairedRows& p, F&& holds) {
  return SumSpanSeconds(p.first, [&](size_t i) {
    const std::optional<size_t>& j = p.partner[i];
    return j && holds(p.first[i].Value, p.second[*j].Value);
  });
}

}  // namespace vm::indices
