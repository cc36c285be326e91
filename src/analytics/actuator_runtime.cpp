// How long the labelled actuators ran: the summary and the stepped series of AnalyticsResourceService.
#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "analytics/analysis_period.h"
#include "analytics/resource_usage.h"
#include "db/database.h"
#include "db/sql_values.h"

namespace vm::analytics {
namespace {

enum class RuntimeStep { Minute, Hour, Day };

// The step of a series over [start, end]: minutes up to 12 hours, hours up to 7 days, else days;
// days when either time is unset.
RuntimeStep RuntimeStepOf(Time start, Time end) {
  // An unset time leaves no span to measure, so the coarsest step is used.
  if (db::IsZeroTime(start) || db::IsZeroTime(end)) return RuntimeStep::Day;
  const double span = SpanSeconds(start, end);
  // Both limits are inclusive: exactly 43200 seconds still gives minutes, and 43201 gives hours.
  if (span <= 43200) return RuntimeStep::Minute;
  if (span <= 604800) return RuntimeStep::Hour;
  return RuntimeStep::Day;
}

// The step of a stored time, read from its wall-clock text: the stored times are written in the
// configured zone, so a grower's hour is one text whichever tier holds it.
std::string RuntimeStepSql(RuntimeStep step, const std::string& column) {
  // Cutting at fixed positions relies on a year-first text of constant width. A time of 09:37:12
  // becomes 09:37:00 by minute and 09:00:00 by hour; by day only the ten characters of the date
  // remain. Such texts also sort in time order.
  switch (step) {
    case RuntimeStep::Minute:
      return "substr(" + column + ", 1, 16) || ':00'";
    case RuntimeStep::Hour:
      return "substr(" + column + ", 1, 13) || ':00:00'";
    case RuntimeStep::Day:
      break;
  }
  return "substr(" + column + ", 1, 10)";
}

// The seconds of every kept actuator event of the hot tier, as a table "secs" with device_name,
// label, step (the event's step text, when asked) and s. `durationSql` reads the event's own
// duration. An ON without a later event runs up to the bound "open end".
std::string RuntimeEventsSql(const std::string& durationSql, const std::string& stepSql, bool hasStart, bool hasEnd) {
  // Returns only the WITH part, to which the caller adds its own SELECT. The arguments are spliced
  // in as SQL, so they must be fixed expressions. Placeholders come in the order start, end, open
  // end, with the first two present only when asked for.
  std::string sql =
      "WITH ev AS (SELECT device_name, analytics_label AS label, timestamp AS ts, "
      "json_extract(data_json, '$.inputs.action') AS action, " +
      durationSql +
      " AS dur, json_extract(data_json, '$.inputs.deviceId') AS dev, "
      "CAST(json_extract(data_json, '$.outputs.witnessDelaySeconds') AS REAL) AS witness_delay "
      "FROM execution_traces WHERE device_type = 'ACTUATOR' AND analytics_label IS NOT NULL "
      "AND analytics_label != ''";
  // The bounds apply before events are paired, so an ON whose following event lies outside the
  // range counts as still open.
  if (hasStart) sql += " AND timestamp >= ?";
  if (hasEnd) sql += " AND timestamp <= ?";
  // A positive recorded duration wins. Otherwise an ON lasts until the same device's next event,
  // less that event's witness delay: ON at 10:00, next event at 10:05 with a delay of 20, gives
  // 300 - 20 = 280 seconds. MAX keeps a delay longer than the gap from going below zero. Events
  // that are neither ON nor timed are dropped only after LEAD has used them as endings. A run
  // belongs wholly to the step in which it began.
  sql +=
      "), seq AS (SELECT ev.*, LEAD(ts) OVER w AS next_ts, "
      "LEAD(witness_delay) OVER w AS next_delay "
      "FROM ev WINDOW w AS (PARTITION BY dev ORDER BY ts)), "
      "secs AS (SELECT device_name, label, " +
      stepSql +
      " AS step, CASE WHEN dur > 0 THEN dur "
      "WHEN action IN ('ON', 'TURN_ON') AND next_ts IS NOT NULL THEN "
      "MAX(0, (JULIANDAY(next_ts) - JULIANDAY(ts)) * 86400 - COALESCE(next_delay, 0)) "
      "WHEN action IN ('ON', 'TURN_ON') THEN MAX(0, (JULIANDAY(?) - JULIANDAY(ts)) * 86400) ELSE 0 END AS s "
      "FROM seq WHERE dur > 0 OR action IN ('ON', 'TURN_ON')) ";
  return sql;
}

// The compact tier's actuator rows of labelled devices before `end`, from `start` when it is set.
std::string CompactRuntimeSql(const std::string& select, bool hasStart, const std::string& tail) {
  std::string sql = "SELECT " + select +
                    " FROM sensor_readings_compact WHERE device_type IN ('ACTUATOR', 'actuator') "
                    "AND analytics_label IS NOT NULL AND analytics_label != ''";
  if (hasStart) sql += " AND bucket_start >= ?";
  // The end is exclusive, so a bucket starting exactly on it is left out, whereas the hot query
  // includes its end. This bound is not optional: callers must bind it after the start, if there
  // is one. The tail follows the conditions, which is where a GROUP BY has to stand.
  sql += " AND bucket_start < ?";
  return sql + tail;
}

}  // namespace

json::Value RuntimeSummaryJson(const RuntimeSummary& s) {
  // An explicit array keeps "devices" a list even when nothing ran.
  json::Value devices = json::Value::array();
  for (const auto& d : s.devices) {
    json::Value v = json::Value::object();
    v["deviceName"] = d.deviceName;
    v["analyticsLabel"] = d.analyticsLabel;
    v["totalSeconds"] = d.totalSeconds;
    v["avgPerDay"] = d.avgPerDay;
    v["percent"] = d.percent;
    devices.push_back(std::move(v));
  }
  json::Value v = json::Value::object();
  v["totalSeconds"] = s.totalSeconds;
  v["devices"] = std::move(devices);
  return v;
}

json::Value RuntimeDetailJson(const RuntimeDetailResponse& r) {
  json::Value chart = json::Value::array();
  for (const auto& p : r.chartData) {
    json::Value v = json::Value::object();
    v["date"] = p.date;
    v["analyticsLabel"] = p.analyticsLabel;
    v["deviceName"] = p.deviceName;
    v["totalSeconds"] = p.totalSeconds;
    chart.push_back(std::move(v));
  }
  json::Value v = json::Value::object();
  v["summary"] = RuntimeSummaryJson(r.summary);
  v["chartData"] = std::move(chart);
  return v;
}

Result<std::vector<RuntimeLabelSeconds>> AnalyticsResourceService::GetRuntimeSummaryFromHot(Time hotStart,
                                                                                            Time hotEnd) const {
  const bool hasStart = !db::IsZeroTime(hotStart);
  const bool hasEnd = !db::IsZeroTime(hotEnd);
  // A total needs no steps, so the step column is a blank text. Devices sharing a label are added
  // together under one name, the greatest in text order.
  const std::string sql = RuntimeEventsSql("actuator_duration", "''", hasStart, hasEnd) +
                          "SELECT MAX(device_name), label, COALESCE(SUM(s), 0) AS total_seconds FROM secs "
                          "GROUP BY label HAVING total_seconds > 0 ORDER BY total_seconds DESC";
  return db_.Try([&](SQLite::Database& c) {
    SQLite::Statement q(c, sql);
    // Counting the placeholders keeps the numbers right when a bound is missing: without a start,
    // the end takes 1 and the open end 2.
    int n = 1;
    if (hasStart) q.bind(n++, Bound(hotStart));
    if (hasEnd) q.bind(n++, Bound(hotEnd));
    q.bind(n++, OpenRunEnd(hotEnd));
    std::vector<RuntimeLabelSeconds> out;
    while (q.executeStep())
      out.push_back({db::ReadText(q.getColumn(0)), db::ReadText(q.getColumn(1)), q.getColumn(2).getDouble()});
    return out;
  });
}

Result<std::vector<RuntimeDailyChart>> AnalyticsResourceService::GetRuntimeDetailFromHot(Time hotStart,
                                                                                         Time hotEnd) const {
  const bool hasStart = !db::IsZeroTime(hotStart);
  const bool hasEnd = !db::IsZeroTime(hotEnd);
  const std::string step = RuntimeStepSql(RuntimeStepOf(hotStart, hotEnd), "ts");
  // The duration is taken from the event's JSON here, where the summary reads the
  // actuator_duration column. Steps without any running time give no row, so the series can have
  // gaps.
  const std::string sql = RuntimeEventsSql("json_extract(data_json, '$.outputs.duration')", step, hasStart, hasEnd) +
                          "SELECT step, MAX(device_name), label, SUM(s) AS total_seconds FROM secs WHERE s > 0 "
                          "GROUP BY step, label ORDER BY step ASC, total_seconds DESC";
  return db_.Try([&](SQLite::Database& c) {
    SQLite::Statement q(c, sql);
    int n = 1;
    if (hasStart) q.bind(n++, Bound(hotStart));
    if (hasEnd) q.bind(n++, Bound(hotEnd));
    // The open-end placeholder stands after the range bounds in the SQL text, so it has to be
    // bound last.
    q.bind(n++, OpenRunEnd(hotEnd));
    std::vector<RuntimeDailyChart> out;
    while (q.executeStep())
      out.push_back({db::ReadText(q.getColumn(0)), db::ReadText(q.getColumn(2)), db::ReadText(q.getColumn(1)),
                     q.getColumn(3).getDouble()});
    return out;
  });
}

// Adds the compact and hot parts of the range per label, then derives averages and shares from the
// sums. A tier that cannot be read is passed over without an error, so the result may then rest on
// the other one alone.
Result<RuntimeSummary> AnalyticsResourceService::GetRuntimeSummary(Time start, Time end) const {
  const history::TimeSplit part = tiers_.SplitTimeRange(start, end);
  std::map<std::string, RuntimeLabelSeconds> byLabel;
  if (part.HasCompact()) {
    const bool hasStart = !db::IsZeroTime(part.compactStart);
    (void)db_.Try([&](SQLite::Database& c) {
      SQLite::Statement q(c, CompactRuntimeSql("MAX(device_name), analytics_label, COALESCE(SUM(actuator_dur_sum), 0)",
                                               hasStart, " GROUP BY analytics_label"));
      int n = 1;
      if (hasStart) q.bind(n++, Bound(part.compactStart));
      q.bind(n++, Bound(part.compactEnd));
      while (q.executeStep()) {
        RuntimeLabelSeconds r{db::ReadText(q.getColumn(0)), db::ReadText(q.getColumn(1)), q.getColumn(2).getDouble()};
        // The query groups by label, so each label arrives once and this overwrites nothing.
        byLabel[r.analyticsLabel] = r;
      }
    });
  }
  if (part.HasHot()) {
    if (auto hot = GetRuntimeSummaryFromHot(part.hotStart, part.hotEnd)) {
      for (const auto& h : *hot) {
        auto it = byLabel.find(h.analyticsLabel);
        if (it == byLabel.end()) {
          byLabel[h.analyticsLabel] = h;
          continue;
        }
        // The compact tier's name is kept when it has one; the hot tier only fills a blank.
        if (it->second.deviceName.empty()) it->second.deviceName = h.deviceName;
        it->second.seconds += h.seconds;
      }
    }
  }
  // With no start, or a span that is not positive, one day is assumed, which avoids a division by
  // zero and makes the average equal the total. Otherwise the days may be fractional: 36 hours is
  // 1.5 days, so 7200 seconds of running average 4800 a day.
  double days = 1;
  if (!db::IsZeroTime(start)) {
    days = SpanSeconds(start, end) / 86400;
    if (days <= 0) days = 1;
  }
  RuntimeSummary summary;
  // The whole sum must be known before the next loop can work out any share.
  for (const auto& [_, r] : byLabel)
    if (r.seconds > 0) summary.totalSeconds += r.seconds;
  for (const auto& [_, r] : byLabel) {
    if (r.seconds <= 0) continue;
    RuntimeDevice d;
    d.deviceName = r.deviceName;
    d.analyticsLabel = r.analyticsLabel;
    d.totalSeconds = r.seconds;
    d.avgPerDay = r.seconds / days;
    // Rounds to one decimal: 100 of 300 seconds gives 333.3, rounded to 333, then 33.3. Shares are
    // rounded one by one, so three equal ones add up to 99.9.
    d.percent = summary.totalSeconds > 0 ? std::round(r.seconds / summary.totalSeconds * 1000) / 10 : 0;
    summary.devices.push_back(std::move(d));
  }
  // The devices arrive in label order from the map, and a stable sort keeps that order among equal
  // totals.
  std::stable_sort(summary.devices.begin(), summary.devices.end(),
                   [](const RuntimeDevice& a, const RuntimeDevice& b) { return a.totalSeconds > b.totalSeconds; });
  return summary;
}

// Combines the summary with a chart for the same period. The period is resolved once, so both
// parts work from the same start and end.
Result<RuntimeDetailResponse> AnalyticsResourceService::GetRuntimeDetail(std::string_view period) const {
  const AnalysisPeriod p = ParsePeriod(period, time_, osZone_);
  RuntimeDetailResponse out;
  auto summary = GetRuntimeSummary(p.start, p.end);
  if (!summary) return summary.error();
  out.summary = std::move(*summary);

  const history::TimeSplit part = tiers_.SplitTimeRange(p.start, p.end);
  std::vector<RuntimeDailyChart> rows;
  if (part.HasCompact()) {
    const bool hasStart = !db::IsZeroTime(part.compactStart);
    const std::string step = RuntimeStepSql(RuntimeStepOf(p.start, p.end), "bucket_start");
    (void)db_.Try([&](SQLite::Database& c) {
      SQLite::Statement q(c, CompactRuntimeSql(step + " AS date, MAX(device_name), analytics_label, "
                                                      "COALESCE(SUM(actuator_dur_sum), 0)",
                                               hasStart, " GROUP BY " + step + ", analytics_label"));
      int n = 1;
      if (hasStart) q.bind(n++, Bound(part.compactStart));
      q.bind(n++, Bound(part.compactEnd));
      while (q.executeStep())
        rows.push_back({db::ReadText(q.getColumn(0)), db::ReadText(q.getColumn(2)), db::ReadText(q.getColumn(1)),
                        q.getColumn(3).getDouble()});
    });
  }
  if (part.HasHot()) {
    // Hot rows go after the compact ones, so in the merge below a compact row is the first to
    // claim its point.
    if (auto hot = GetRuntimeDetailFromHot(part.hotStart, part.hotEnd))
      rows.insert(rows.end(), hot->begin(), hot->end());
  }
  // One point per step and label, whichever tiers gave it.
  std::map<std::string, size_t> index;
  for (auto& r : rows) {
    const std::string key = r.date + "|" + r.analyticsLabel;
    auto it = index.find(key);
    if (it == index.end()) {
      // The index holds a position rather than a pointer, since the vector may move its elements
      // as it grows. It is taken before the push, when the size equals the place the new point
      // will get.
      index.emplace(key, out.chartData.size());
      out.chartData.push_back(std::move(r));
      continue;
    }
    RuntimeDailyChart& kept = out.chartData[it->second];
    // The key already guarantees the same date and label, so what this gains is the device name
    // the first row lacked.
    if (kept.deviceName.empty()) {
      kept.date = r.date;
      kept.deviceName = r.deviceName;
      kept.analyticsLabel = r.analyticsLabel;
    }
    kept.totalSeconds += r.totalSeconds;
  }
  // The merged rows are no longer in order once two tiers contributed. Comparing dates as text
  // gives time order, and within one step the longest running label comes first.
  std::stable_sort(out.chartData.begin(), out.chartData.end(),
                   [](const RuntimeDailyChart& a, const RuntimeDailyChart& b) {
                     if (a.date != b.date) return a.date < b.date;
                     return a.totalSeconds > b.totalSeconds;
                   });
  return out;
}

}  // namespace vm::analytics
