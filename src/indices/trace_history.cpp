/*
 * Reads sensor rows from SQLite between two text bounds and matches the rows of two devices by
 * time. A range from LastMinutes, Today or Day goes into ReadRows, which returns rows in time
 * order; ReadPairedRows does this for two devices and hands both lists to PairNearest, whose
 * single walk depends on that order. The bounds are compared with the stored stamps as text, so
 * both must keep the same layout.
 */
#include "indices/trace_history.h"

#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "db/database.h"
#include "db/device_group.h"
#include "db/time_text.h"
#include "db/trace_rows.h"
#include "indices/index_rules.h"

namespace vm::indices {
namespace {

using std::chrono::days;
using std::chrono::floor;

Error NoDatabase() { return Error("database not initialized"); }

}  // namespace

TraceHistory::TraceHistory(Options options)
    : db_(options.db), time_(options.time), now_(OrSystemNow(std::move(options.now))) {}

ZonedTime TraceHistory::Now() const {
  return ZonedTime{now_(), time_ != nullptr ? time_->GetTimezone() : TimeZone::Utc()};
}

ZonedTime TraceHistory::ServiceNow() const {
  if (time_ == nullptr) return Now();
  return time_->LocalNow();
}

std::string TraceHistory::BoundText(const ZonedTime& t) {
  // Rounding down instead of toward zero keeps instants before 1970 on the right second and day,
  // and the time of day below never negative.
  const auto local = floor<std::chrono::seconds>(t.Local());
  const auto day = floor<days>(local);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss clock{local - day};
  char buf[40];
  // The zero padding makes text order equal time order for four-digit years, which the range
  // comparison in ReadRows needs.
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return buf;
}

std::string TraceHistory::DateText(const std::chrono::year_month_day& d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return buf;
}

TimeRange TraceHistory::LastMinutes(int64_t minutes) const {
  const ZonedTime now = Now();
  // The clamp also keeps the subtraction from overflowing on a huge window; a negative one becomes
  // 0, so both ends of the range are the same second.
  const int64_t m = std::clamp<int64_t>(minutes, 0, kLongestWindowMinutes);
  const ZonedTime start{now.instant - std::chrono::minutes(m), now.zone};
  return TimeRange{BoundText(start), BoundText(now)};
}

TimeRange TraceHistory::Today() const {
  const ZonedTime now = Now();
  return TimeRange{BoundText(ZonedTime{now.StartOfDay(), now.zone}), BoundText(now)};
}

// The date is not checked, so it must already be in the form of the stored stamps. ReadRows
// includes both ends.
TimeRange TraceHistory::Day(std::string_view date) {
  return TimeRange{std::string(date) + " 00:00:00", std::string(date) + " 23:59:59"};
}

Result<std::vector<SensorRow>> TraceHistory::ReadRows(const RowQuery& rq) const {
  if (db_ == nullptr) return NoDatabase();
  const db::DeviceGroup group = db::DeviceOrLabelCondition(rq.deviceId, rq.label);
  std::string sql = "SELECT timestamp, sensor_val FROM execution_traces WHERE " + group.sql;
  sql += " AND timestamp >= ? AND timestamp <= ? AND sensor_val IS NOT NULL";
  if (rq.blockEndOnly) sql += " AND event_type = 'BLOCK_END'";
  sql += " ORDER BY timestamp ASC";
  auto rows = db_->Try([&](SQLite::Database& c) {
    SQLite::Statement q(c, sql);
    // The group's placeholders stand first in the statement and Bind returns the index after them,
    // so the two bounds follow correctly however many the group used.
    const int next = group.Bind(q, 1);
    q.bind(next, rq.range.From);
    q.bind(next + 1, rq.range.To);
    std::vector<SensorRow> out;
    while (q.executeStep()) {
      const SQLite::Column stamp = q.getColumn(0);
      auto at = db::ParseDbTime(std::string_view(stamp.getText(), static_cast<size_t>(stamp.getBytes())));
      auto value = db::ReadGeneratedNumber(q.getColumn(1));
      // An unreadable stamp or value costs only its own row; the rest of the range still counts.
      if (!at || !value) continue;
      out.push_back(SensorRow{*at, *value});
    }
    return out;
  });
  if (!rows) return rows;
  // Text order is time order within one offset; rows written across a change of offset are put
  // in the order of their instants.
  auto earlier = [](const SensorRow& a, const SensorRow& b) { return a.At < b.At; };
  // Rows already in order skip the sort. The stable sort leaves rows of one instant in the order
  // the query gave, and PairNearest takes the first of them.
  if (!std::is_sorted(rows->begin(), rows->end(), earlier)) std::stable_sort(rows->begin(), rows->end(), earlier);
  return rows;
}

Result<std::optional<double>> TraceHistory::NewestValue(const std::string& deviceId) const {
  if (db_ == nullptr) return NoDatabase();
  return db_->Try([&](SQLite::Database& c) -> std::optional<double> {
    SQLite::Statement q(c,
                        "SELECT sensor_val FROM execution_traces WHERE device_id = ? AND sensor_val IS NOT NULL "
                        "ORDER BY id DESC LIMIT 1");
    q.bind(1, deviceId);
    if (!q.executeStep()) return std::nullopt;
    // If the newest value does not read as a number the answer is nullopt as well; older rows are
    // not tried.
    return db::ReadGeneratedNumber(q.getColumn(0));
  });
}

Result<db::ComputedIndex> TraceHistory::LoadIndex(std::string_view sensorId) const {
  if (db_ == nullptr) return NoDatabase();
  return db::FindComputedIndex(*db_, IndexIdOf(sensorId));
}

// Both cursors only move forward, so the work grows with the sum of the two lengths. With rows of
// `second` at 0, 100 and 100 s, a row of `first` at 60 s sees gaps of 60 and 40 s and gets index
// 1, the earlier of the two at 100 s. One row of `second` may serve several rows of `first`.
std::vector<std::optional<size_t>> PairNearest(const std::vector<SensorRow>& first,
                                               const std::vector<SensorRow>& second) {
  std::vector<std::optional<size_t>> partner(first.size());
  size_t next = 0;         // the first row of `second` at or after the current row of `first`
  size_t beforeStart = 0;  // the first row of the instant just before `next`
  for (size_t i = 0; i < first.size(); ++i) {
    const Time t = first[i].At;
    while (next < second.size() && second[next].At < t) {
      // Moves only when a new instant begins. For rows at 10 and 10 s and `t` at 20 s, `next` ends
      // at 2 while `beforeStart` stays 0, the first of the equal rows.
      if (next == 0 || second[next].At != second[next - 1].At) beforeStart = next;
      ++next;
    }
    std::optional<size_t> best;
    // Holds a meaningful gap only once `best` is set, hence the test of `best` before it is
    // compared.
    Time::duration bestGap{};
    if (next > 0) {
      const Time::duration gap = t - second[beforeStart].At;
      if (gap <= kPairingLimit) {
        best = beforeStart;
        bestGap = gap;
      }
    }
    if (next < second.size()) {
      const Time::duration gap = second[next].At - t;
      // The later row wins a tie.
      if (gap <= kPairingLimit && (!best || gap <= bestGap)) best = next;
    }
    partner[i] = best;
  }
  return partner;
}

Result<PairedRows> ReadPairedRows(const TraceHistory& history, const std::string& firstDevice,
                                  const std::string& secondDevice, const TimeRange& range, bool blockEndOnly) {
  PairedRows out;
  // A device without rows is no error: its list is empty and no pairs result.
  auto first = history.ReadRows({.deviceId = firstDevice, .range = range, .blockEndOnly = blockEndOnly});
  if (!first) return first.error();
  auto second = history.ReadRows({.deviceId = secondDevice, .range = range, .blockEndOnly = blockEndOnly});
  if (!second) return second.error();
  out.first = std::move(*first);
  out.second = std::move(*second);
  // Pairing comes after the moves, so the partner indexes refer to the lists that are returned.
  out.partner = PairNearest(out.first, out.second);
  return out;
}

}  // namespace vm::indices
