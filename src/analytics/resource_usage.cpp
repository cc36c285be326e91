/*
 * Sums what actuators dosed, how long they ran and the flow they captured for a set of analytics
 * labels, as totals, daily series or single events. tiers_ cuts a range into a compact part, read
 * from summed buckets, and a hot part, worked out from trace events, and the two results are
 * combined. The hot statements come from one builder steered by HotUsageShape; the same shape must
 * steer the binding, or placeholders and values mismatch. In the combining methods a tier whose
 * query fails adds nothing, while the hot-only methods and the detail table hand the failure back.
 */
#include "analytics/resource_usage.h"

#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "db/database.h"
#include "db/sql_values.h"

namespace vm::analytics {

// One JSON array fills a single placeholder that json_each unfolds inside the query, so the
// statement text does not depend on the number of labels. Because the list is used with IN, a
// label given twice still matches its rows once.
std::string LabelListParam(const std::vector<std::string>& labels) {
  json::Value list = json::Value::array();
  for (const auto& l : labels) list.push_back(l);
  return json::Dump(list);
}

// 50 ml dosed and 0.2 litres of flow under one label give 50 + 200 = 250.
double LabelsVolume(const std::map<std::string, UsageTotals>& usage, const std::vector<std::string>& labels) {
  double sum = 0;
  for (const auto& l : labels)
    if (auto it = usage.find(l); it != usage.end()) sum += it->second.Volume();
  return sum;
}

namespace {

// The parts of a hot usage statement, which differ only in their filters, partition and grouping.
struct HotUsageShape {
  bool active = false;  // only events that dosed, ran or switch
  bool daily = false;   // grouped (and successors partitioned) by the grower's date
  bool batch = false;   // grouped by label
  // An unset bound drops both its condition and its placeholder, so the SQL and the binding must
  // read the same flags.
  bool hasStart = false;
  bool hasEnd = false;
};

// The relevant events with their successor, as a common table expression "seq".
std::string UsageEventsSql(const HotUsageShape& s) {
  // Builds two steps: `ev` picks the block ends and lifts the needed values out of their JSON, and
  // `seq` adds to each event the time, action, witness and delay of its successor. The witness is
  // the capture's end value, or its start value when there is no end value. `day` is cut from the
  // stored text, so it is the date written there, without any zone conversion.
  std::string sql =
      "WITH ev AS (SELECT t.id AS id, t.timestamp AS ts, t.session_id AS session_id, t.device_id AS device_id, "
      "t.device_name AS device_name, t.analytics_label AS label, t.actuator_ml AS ml, t.actuator_duration AS dur, "
      "CAST(json_extract(t.data_json, '$.outputs.witnessDelaySeconds') AS REAL) AS witness_delay, "
      "json_extract(t.data_json, '$.inputs.action') AS action, "
      "CAST(COALESCE(json_extract(t.data_json, '$.inputs.sensor_capture.end_val'), "
      "json_extract(t.data_json, '$.inputs.sensor_capture.start_val')) AS REAL) AS witness, "
      "CAST(json_extract(t.data_json, '$.inputs.sensor_capture.delta') AS REAL) AS delta, "
      "substr(t.timestamp, 1, 10) AS day "
      "FROM execution_traces t WHERE t.device_type = 'ACTUATOR' "
      "AND t.analytics_label IN (SELECT value FROM json_each(?)) AND t.event_type = 'BLOCK_END' "
      // A block end whose witness is still preliminary is followed by its final row.
      "AND (json_extract(t.data_json, '$.outputs.witness_status') IS NULL "
      "OR json_extract(t.data_json, '$.outputs.witness_status') != 'preliminary')";
  // Both bounds are inclusive. They act inside `ev`, before successors are looked up, so an event
  // outside the range is never the successor of one inside it.
  if (s.hasStart) sql += " AND t.timestamp >= ?";
  if (s.hasEnd) sql += " AND t.timestamp <= ?";
  // OFF events must stay although they dose nothing, since the ON before them takes its end from
  // them. Filtering ahead of the LEAD calls also keeps idle events from standing between an ON and
  // its OFF.
  if (s.active)
    sql +=
        " AND (t.actuator_ml > 0 OR t.actuator_duration > 0 OR json_extract(t.data_json, '$.inputs.action') IN "
        "('ON', 'OFF', 'PULSE_ON', 'DOSE'))";
  sql += "), seq AS (SELECT ev.*, LEAD(ts) OVER w AS next_ts, LEAD(action) OVER w AS next_action, ";
  sql += "LEAD(witness) OVER w AS next_witness, ";
  sql += "LEAD(witness_delay) OVER w AS next_delay ";
  // Successors are sought per device, so an event of one device never closes a run of another. In
  // a daily shape an ON pairs only with an event of its own date.
  sql += std::string("FROM ev WINDOW w AS (PARTITION BY device_id") + (s.daily ? ", day" : "") + " ORDER BY ts)) ";
  return sql;
}

// Seconds of one counted event: its duration, else the gap of an ON to its successor less the
// successor's witness delay, never below 0.
constexpr const char* kUsageSecondsSql =
    "CASE WHEN dur IS NOT NULL THEN dur WHEN action = 'ON' AND next_ts IS NOT NULL THEN "
    "MAX(0, (JULIANDAY(next_ts) - JULIANDAY(ts)) * 86400 - COALESCE(next_delay, 0)) ELSE 0 END";
// Litres of one counted event: a pulse's delta, or the witness change from an ON to its OFF.
constexpr const char* kUsageLitresSql =
    "CASE WHEN action = 'PULSE_ON' AND delta IS NOT NULL THEN ABS(delta) "
    "WHEN action = 'ON' AND next_action = 'OFF' AND witness IS NOT NULL AND next_witness IS NOT NULL "
    "THEN ABS(next_witness - witness) ELSE 0 END";
// The events that count; an OFF only closes the ON before it.
constexpr const char* kUsageCountedSql = "WHERE action IS NULL OR action IN ('ON', 'DOSE', 'PULSE_ON')";

// The columns are label, day, millilitres, seconds and litres, less those the shape leaves out.
// Callers read them by position, so a change here must be carried over to them. Example: an ON at
// 10:00:00 with witness 5.0 and no duration, followed by an OFF at 10:02:00 with witness 5.8 and a
// delay of 10, gives 120 - 10 = 110 seconds and 0.8 litres.
std::string HotUsageSql(const HotUsageShape& s) {
  std::string sql = UsageEventsSql(s) + "SELECT ";
  if (s.batch) sql += "label, ";
  if (s.daily) sql += "day, ";
  // The inner COALESCE covers events without an amount, the outer one a sum over no rows, which
  // SQL makes NULL.
  sql += "COALESCE(SUM(COALESCE(ml, 0)), 0), ";
  if (!s.daily) sql += std::string("COALESCE(SUM(") + kUsageSecondsSql + "), 0), ";
  // The filter on counted events applies to `seq`, once the successors are attached. Moved into
  // `ev`, it would remove the OFFs from which an ON gets its litres and the end of its gap.
  sql += std::string("COALESCE(SUM(") + kUsageLitresSql + "), 0) FROM seq " + kUsageCountedSql;
  if (s.batch && s.daily) sql += " GROUP BY label, day ORDER BY day ASC";
  if (s.batch && !s.daily) sql += " GROUP BY label";
  if (!s.batch && s.daily) sql += " GROUP BY day ORDER BY day ASC";
  return sql;
}

// The compact tier's rows of the labels before `end`, from `start` when it is set.
std::string CompactUsageSql(const std::string& select, bool hasStart, const std::string& tail) {
  // Both spellings of the device type are accepted. The placeholders are the label list, the start
  // if asked for, and the end; `tail` carries the grouping and order, which must come after the
  // conditions.
  std::string sql = "SELECT " + select +
                    " FROM sensor_readings_compact WHERE device_type IN ('ACTUATOR', 'actuator') "
                    "AND analytics_label IN (SELECT value FROM json_each(?))";
  if (hasStart) sql += " AND bucket_start >= ?";
  // The end is exclusive here while the hot statement includes its start, so a moment at which one
  // tier stops and the other begins is counted once.
  sql += " AND bucket_start < ?";
  return sql + tail;
}

// Binds the label list and the set bounds of a hot usage statement, in its placeholder order.
template <class BoundText>
void BindHotUsage(SQLite::Statement& q, const std::vector<std::string>& labels, const HotUsageShape& shape, Time start,
                  Time end, const BoundText& bound) {
  int n = 1;
  // bind copies the text, so the temporary list may vanish right after the call; bindNoCopy would
  // need it to live until the statement has run.
  q.bind(n++, LabelListParam(labels));
  if (shape.hasStart) q.bind(n++, bound(start));
  if (shape.hasEnd) q.bind(n++, bound(end));
}

}  // namespace

json::Value ResourceDetail::ToJson() const {
  json::Value v = json::Value::object();
  v["date"] = date;
  v["window_name"] = window_name;
  v["device_name"] = device_name;
  v["amount"] = amount;
  v["duration"] = duration;
  return v;
}

AnalyticsResourceService::AnalyticsResourceService(db::Database& db, const TimeService& time,
                                                   const hardware::Service& units, const Clock& osClock,
                                                   TimeZone osZone)
    : db_(db), time_(time), units_(units), osZone_(osZone), tiers_(db, osClock, osZone) {}

// Uses the offset in force at `t` itself, not the present one, so bounds on either side of a clock
// change each carry the offset of their own season.
std::string AnalyticsResourceService::Bound(Time t) const {
  return db::FormatDbTimeAt(t, time_.GetTimezone().OffsetAt(t));
}

std::string AnalyticsResourceService::OpenRunEnd(Time rangeEnd) const {
  const Time now = time_.Now();
  return Bound(db::IsZeroTime(rangeEnd) ? now : std::min(rangeEnd, now));
}

Result<UsageTotals> AnalyticsResourceService::CalculateTotalUsageByLabelsFromHot(const std::vector<std::string>& labels,
                                                                                 Time hotStart, Time hotEnd) const {
  // A zero time leaves that side of the range open.
  const HotUsageShape shape{.active = true, .hasStart = !db::IsZeroTime(hotStart), .hasEnd = !db::IsZeroTime(hotEnd)};
  return db_.Try([&](SQLite::Database& c) {
    SQLite::Statement q(c, HotUsageSql(shape));
    BindHotUsage(q, labels, shape, hotStart, hotEnd, [this](Time t) { return Bound(t); });
    UsageTotals t;
    // Without GROUP BY a successful query gives exactly one row, holding zeros when nothing
    // matched.
    if (q.executeStep()) {
      t.ML = q.getColumn(0).getDouble();
      t.Sec = q.getColumn(1).getDouble();
      t.Flow = q.getColumn(2).getDouble();
    }
    return t;
  });
}

Result<std::map<std::string, UsageTotals>> AnalyticsResourceService::CalculateBatchUsageByLabelsFromHot(
    const std::vector<std::string>& labels, Time hotStart, Time hotEnd) const {
  const HotUsageShape shape{
      .active = true, .batch = true, .hasStart = !db::IsZeroTime(hotStart), .hasEnd = !db::IsZeroTime(hotEnd)};
  return db_.Try([&](SQLite::Database& c) {
    SQLite::Statement q(c, HotUsageSql(shape));
    BindHotUsage(q, labels, shape, hotStart, hotEnd, [this](Time t) { return Bound(t); });
    std::map<std::string, UsageTotals> out;
    while (q.executeStep()) {
      // Grouping yields rows only for labels with counted events, so a reader must take a missing
      // label as no usage, as LabelsVolume does.
      UsageTotals& t = out[db::ReadText(q.getColumn(0))];
      t.ML = q.getColumn(1).getDouble();
      t.Sec = q.getColumn(2).getDouble();
      t.Flow = q.getColumn(3).getDouble();
    }
    return out;
  });
}

Result<std::vector<UsageDayRow>> AnalyticsResourceService::GetDailyBreakdownByLabelsFromHot(
    const std::vector<std::string>& labels, Time hotStart, Time hotEnd) const {
  // `active` stays off, so a date whose counted events had no amount still gets a row of 0. A
  // daily shape selects no seconds, which is why litres directly follow millilitres in the columns
  // read below.
  const HotUsageShape shape{.daily = true, .hasStart = !db::IsZeroTime(hotStart), .hasEnd = !db::IsZeroTime(hotEnd)};
  return db_.Try([&](SQLite::Database& c) {
    SQLite::Statement q(c, HotUsageSql(shape));
    BindHotUsage(q, labels, shape, hotStart, hotEnd, [this](Time t) { return Bound(t); });
    std::vector<UsageDayRow> out;
    while (q.executeStep())
      out.push_back({"", db::ReadText(q.getColumn(0)), q.getColumn(1).getDouble(), q.getColumn(2).getDouble()});
    return out;
  });
}

// Adds up the two tiers of the range: 300 ml in the compact part and 120 ml in the hot part give
// 420. An empty label list returns zeros without a query.
UsageTotals AnalyticsResourceService::CalculateTotalUsageByLabels(const std::vector<std::string>& labels, Time start,
                                                                  Time end) const {
  UsageTotals total;
  if (labels.empty()) return total;
  const history::TimeSplit part = tiers_.SplitTimeRange(start, end);
  if (part.HasCompact()) {
    // Only the start of the compact part may be open; its end has a placeholder in every case and
    // must be bound.
    const bool hasStart = !db::IsZeroTime(part.compactStart);
    auto compact = db_.Try([&](SQLite::Database& c) {
      SQLite::Statement q(c, CompactUsageSql("COALESCE(SUM(actuator_ml_sum), 0), COALESCE(SUM(actuator_dur_sum), 0), "
                                             "COALESCE(SUM(captured_flow_sum), 0)",
                                             hasStart, ""));
      int n = 1;
      q.bind(n++, LabelListParam(labels));
      if (hasStart) q.bind(n++, Bound(part.compactStart));
      q.bind(n++, Bound(part.compactEnd));
      UsageTotals t;
      if (q.executeStep()) t = {q.getColumn(0).getDouble(), q.getColumn(1).getDouble(), q.getColumn(2).getDouble()};
      return t;
    });
    // Plain assignment is enough because nothing has been added yet. After a failure the total
    // stays at zero and the hot part still counts.
    if (compact) total = *compact;
  }
  if (part.HasHot()) {
    if (auto hot = CalculateTotalUsageByLabelsFromHot(labels, part.hotStart, part.hotEnd)) {
      total.ML += hot->ML;
      total.Sec += hot->Sec;
      total.Flow += hot->Flow;
    }
  }
  return total;
}

// Gives for each label what CalculateTotalUsageByLabels gives for the whole list, with one
// statement per tier and not one per label. A label without rows in either tier has no entry.
std::map<std::string, UsageTotals> AnalyticsResourceService::CalculateBatchUsageByLabels(
    const std::vector<std::string>& labels, Time start, Time end) const {
  std::map<std::string, UsageTotals> out;
  if (labels.empty()) return out;
  const history::TimeSplit part = tiers_.SplitTimeRange(start, end);
  if (part.HasCompact()) {
    const bool hasStart = !db::IsZeroTime(part.compactStart);
    (void)db_.Try([&](SQLite::Database& c) {
      SQLite::Statement q(c, CompactUsageSql("analytics_label, COALESCE(SUM(actuator_ml_sum), 0), "
                                             "COALESCE(SUM(actuator_dur_sum), 0), COALESCE(SUM(captured_flow_sum), 0)",
                                             hasStart, " GROUP BY analytics_label"));
      int n = 1;
      q.bind(n++, LabelListParam(labels));
      if (hasStart) q.bind(n++, Bound(part.compactStart));
      q.bind(n++, Bound(part.compactEnd));
      while (q.executeStep()) {
        // A label seen for the first time starts at zeros, so adding is right for new and known
        // labels alike; the hot loop below relies on the same behaviour.
        UsageTotals& t = out[db::ReadText(q.getColumn(0))];
        t.ML += q.getColumn(1).getDouble();
        t.Sec += q.getColumn(2).getDouble();
        t.Flow += q.getColumn(3).getDouble();
      }
    });
  }
  if (part.HasHot()) {
    if (auto hot = CalculateBatchUsageByLabelsFromHot(labels, part.hotStart, part.hotEnd)) {
      for (const auto& [label, h] : *hot) {
        UsageTotals& t = out[label];
        t.ML += h.ML;
        t.Sec += h.Sec;
        t.Flow += h.Flow;
      }
    }
  }
  return out;
}

namespace {
// The compact tier's daily rows of the labels; grouped by label too for the batch series.
Result<std::vector<UsageDayRow>> CompactUsageDays(db::Database& db, const std::string& labels, bool batch,
                                                  const std::optional<std::string>& start, const std::string& end) {
  return db.Try([&](SQLite::Database& c) {
    // The first ten characters of the bucket time are its date, the same cut that UsageEventsSql
    // makes, so dates of both tiers match as keys.
    const std::string day = "substr(bucket_start, 1, 10)";
    // Without `batch` an empty literal takes the place of the label, so date, millilitres and
    // litres sit at the same positions in both forms and one reading loop serves both.
    SQLite::Statement q(c, CompactUsageSql(std::string(batch ? "analytics_label, " : "''") + (batch ? "" : ", ") + day +
                                               ", COALESCE(SUM(COALESCE(actuator_ml_sum, 0)), 0), "
                                               "COALESCE(SUM(COALESCE(ABS(captured_flow_sum), 0)), 0)",
                                           start.has_value(),
                                           std::string(" GROUP BY ") + (batch ? "analytics_label, " : "") + day +
                                               " ORDER BY " + day + " ASC"));
    int n = 1;
    q.bind(n++, labels);
    // Bound only when its condition was written; otherwise the end would land in the wrong
    // placeholder.
    if (start) q.bind(n++, *start);
    q.bind(n++, end);
    std::vector<UsageDayRow> out;
    while (q.executeStep())
      out.push_back({db::ReadText(q.getColumn(0)), db::ReadText(q.getColumn(1)), q.getColumn(2).getDouble(),
                     q.getColumn(3).getDouble()});
    return out;
  });
}
}  // namespace

std::vector<DailyStat> AnalyticsResourceService::GetDailyBreakdownByLabels(const std::vector<std::string>& labels,
                                                                           Time start, Time end) const {
  // Keyed by date, so a day cut between the tiers becomes one entry: 200 from compact rows and 150
  // from hot ones give 350. Year-month-day text sorts in calendar order, which makes the resulting
  // series ascending. Days without rows are absent, not zero.
  std::map<std::string, double> byDate;
  if (labels.empty()) return {};
  const history::TimeSplit part = tiers_.SplitTimeRange(start, end);
  if (part.HasCompact()) {
    std::optional<std::string> from;
    if (!db::IsZeroTime(part.compactStart)) from = Bound(part.compactStart);
    if (auto rows = CompactUsageDays(db_, LabelListParam(labels), false, from, Bound(part.compactEnd)))
      for (const auto& r : *rows) byDate[r.date] += r.Amount();
  }
  if (part.HasHot()) {
    if (auto rows = GetDailyBreakdownByLabelsFromHot(labels, part.hotStart, part.hotEnd))
      for (const auto& r : *rows) byDate[r.date] += r.Amount();
  }
  std::vector<DailyStat> out;
  for (const auto& [date, amount] : byDate) out.push_back({date, amount});
  return out;
}

// Builds one series per label from at most one statement per tier. Rows are appended as they come:
// the order within a series rests on each statement's ORDER BY day and on reading the compact tier
// before the hot one, as no sort follows.
std::map<std::string, std::vector<DailyStat>> AnalyticsResourceService::GetDailyBatchBreakdownByLabels(
    const std::vector<std::string>& labels, Time start, Time end) const {
  std::map<std::string, std::vector<DailyStat>> out;
  if (labels.empty()) return out;
  const history::TimeSplit part = tiers_.SplitTimeRange(start, end);
  if (part.HasCompact()) {
    std::optional<std::string> from;
    if (!db::IsZeroTime(part.compactStart)) from = Bound(part.compactStart);
    if (auto rows = CompactUsageDays(db_, LabelListParam(labels), true, from, Bound(part.compactEnd)))
      for (const auto& r : *rows) out[r.label].push_back({r.date, r.Amount()});
  }
  if (part.HasHot()) {
    // Grouping by both label and day puts the label in column 0 and the date in column 1, the
    // layout CompactUsageDays reads too.
    const HotUsageShape shape{.daily = true,
                              .batch = true,
                              .hasStart = !db::IsZeroTime(part.hotStart),
                              .hasEnd = !db::IsZeroTime(part.hotEnd)};
    (void)db_.Try([&](SQLite::Database& c) {
      SQLite::Statement q(c, HotUsageSql(shape));
      BindHotUsage(q, labels, shape, part.hotStart, part.hotEnd, [this](Time t) { return Bound(t); });
      while (q.executeStep()) {
        const UsageDayRow r{db::ReadText(q.getColumn(0)), db::ReadText(q.getColumn(1)), q.getColumn(2).getDouble(),
                            q.getColumn(3).getDouble()};
        out[r.label].push_back({r.date, r.Amount()});
      }
    });
  }
  return out;
}

// Lists single events, newest first, and reads the traces for the whole range without splitting
// it, since compact rows hold sums that cannot be taken apart into events.
Result<std::vector<ResourceDetail>> AnalyticsResourceService::GetDetailTableByLabels(
    const std::vector<std::string>& labels, Time start, Time end) const {
  if (labels.empty()) return std::vector<ResourceDetail>{};
  // The amount takes the first case that fits: a pulse's delta, the ml of a pulse or dose, the
  // witness change from ON to OFF, another delta, then ml; a delta of -0.25 shows as 250. A
  // duration above 0 wins, else an ON gets the gap to its successor less the delay. An ON with
  // only such a gap and no measured change is not listed. The LEFT JOIN keeps events that have no
  // session.
  const HotUsageShape shape{.active = true, .hasStart = !db::IsZeroTime(start), .hasEnd = !db::IsZeroTime(end)};
  // Litres are shown as millilitres, like every amount that may stand beside a dosed one.
  const std::string sql =
      UsageEventsSql(shape) +
      "SELECT substr(e.ts, 1, 19), COALESCE(json_extract(s.meta_json, '$.windowName'), ''), e.device_name, "
      "CASE WHEN e.action = 'PULSE_ON' AND COALESCE(e.delta, 0) != 0 THEN ABS(e.delta) * 1000 "
      "WHEN e.action IN ('PULSE_ON', 'DOSE') THEN COALESCE(e.ml, 0) "
      "WHEN e.action = 'ON' AND e.next_action = 'OFF' AND e.witness IS NOT NULL AND e.next_witness IS NOT NULL "
      "THEN ABS(e.next_witness - e.witness) * 1000 "
      "WHEN COALESCE(e.delta, 0) != 0 THEN ABS(e.delta) * 1000 ELSE COALESCE(e.ml, 0) END, "
      "CASE WHEN e.dur > 0 THEN e.dur WHEN e.action = 'ON' AND e.next_ts IS NOT NULL THEN "
      "MAX(0, (JULIANDAY(e.next_ts) - JULIANDAY(e.ts)) * 86400 - COALESCE(e.next_delay, 0)) ELSE 0 END "
      "FROM seq e LEFT JOIN sessions s ON s.id = e.session_id "
      "WHERE (e.action IS NULL OR e.action IN ('ON', 'DOSE', 'PULSE_ON')) "
      "AND (e.ml > 0 OR e.dur > 0 OR (e.action = 'PULSE_ON' AND COALESCE(e.delta, 0) != 0) "
      "OR (e.action = 'ON' AND e.next_action = 'OFF' AND e.witness IS NOT NULL AND e.next_witness IS NOT NULL "
      "AND e.next_witness != e.witness)) "
      "ORDER BY e.ts DESC";
  return db_.Try([&](SQLite::Database& c) {
    SQLite::Statement q(c, sql);
    BindHotUsage(q, labels, shape, start, end, [this](Time t) { return Bound(t); });
    std::vector<ResourceDetail> out;
    while (q.executeStep()) {
      ResourceDetail d;
      // The statement cuts the time to 19 characters, which drops a fraction and an offset and
      // leaves the clock time as stored.
      d.date = db::ReadText(q.getColumn(0));
      d.window_name = db::ReadText(q.getColumn(1));
      // An event without a session, or whose session has no window name, arrives here as empty
      // text; the literal text "null" is treated the same, so all of them share one fixed name.
      if (d.window_name.empty() || d.window_name == "null") d.window_name = "Manual / Flow";
      d.device_name = db::ReadText(q.getColumn(2));
      d.amount = q.getColumn(3).getDouble();
      d.duration = q.getColumn(4).getDouble();
      out.push_back(std::move(d));
    }
    return out;
  });
}

}  // namespace vm::analytics
