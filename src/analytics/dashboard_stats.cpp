/*
 * Answers a dashboard's list of device ids with an average, a start value, a current value and a
 * trend for each. The body is decoded first, then ComputeDashboardStats fixes one time range and
 * one split between compact and hot rows for the whole request. For each distinct id a
 * DeviceReader runs the queries and StatsOf combines their values. A failed or empty read becomes
 * a missing value, not an error, so the fields it would fill keep their defaults.
 */
#include "analytics/dashboard_stats.h"

#include <SQLiteCpp/Statement.h>

#include <chrono>
#include <cmath>
#include <optional>

#include "db/database.h"
#include "db/device_group.h"
#include "db/device_store.h"
#include "db/record_json.h"
#include "db/time_text.h"
#include "history/tiers.h"

namespace vm::analytics {
namespace {

// The columns of one single-row statement; each nullopt for NULL, and all of them for no row or a
// failed read.
using RowValues = std::vector<std::optional<double>>;
// `bind` must fill the placeholders of `sql`, and `columns` must match its select list. The row
// returned has `columns` entries even after a failure, so callers index it without checking its
// size.
template <typename Bind>
RowValues One(db::Database& db, const std::string& sql, Bind bind, int columns) {
  auto v = db.Try([&](SQLite::Database& c) {
    SQLite::Statement q(c, sql);
    bind(q);
    RowValues row(static_cast<std::size_t>(columns));
    if (!q.executeStep()) return row;
    for (int i = 0; i < columns; ++i)
      if (!q.getColumn(i).isNull()) row[static_cast<std::size_t>(i)] = q.getColumn(i).getDouble();
    return row;
  });
  return v ? *v : RowValues(static_cast<std::size_t>(columns));
}

// Reads one device's rows, matched by the group's condition. It holds the database and the zone by
// reference, so both must outlive it.
class DeviceReader {
 public:
  DeviceReader(db::Database& db, const TimeZone& rowZone, db::DeviceGroup group)
      : db_(db), zone_(rowZone), group_(std::move(group)) {}

  // The rows' own text form: both tables are stamped in the grower's zone.
  std::string Text(Time t) const { return db::FormatDbTimeAt(t, zone_.OffsetAt(t)); }

  // `tail` follows the group's condition and needs one placeholder for `from`, plus a second
  // exactly when `to` is given.
  RowValues Compact(const std::string& select, const std::string& tail, Time from, std::optional<Time> to,
                    int columns = 1) const {
    return One(
        db_, "SELECT " + select + " FROM sensor_readings_compact WHERE " + group_.sql + tail,
        [&](SQLite::Statement& q) {
          // The group's own placeholders come first in the statement; Bind returns the next free
          // index, where the times go.
          int next = group_.Bind(q, 1);
          q.bind(next++, Text(from));
          if (to) q.bind(next, Text(*to));
        },
        columns);
  }

  RowValues Hot(const std::string& select, const std::string& tail, Time from, int columns = 1) const {
    return One(
        db_, "SELECT " + select + " FROM execution_traces WHERE " + group_.sql + tail,
        [&](SQLite::Statement& q) { q.bind(group_.Bind(q, 1), Text(from)); }, columns);
  }

  // The newest reading of the group: each branch over its own index, the newer row winning.
  std::optional<double> Current() const {
    std::optional<double> value;
    std::optional<Time> at;
    // The device id is tried before the label, and the strict comparison below keeps the device's
    // row when both have the same time.
    for (bool labelBranch : {false, true}) {
      if (labelBranch && !group_.HasLabel()) break;
      auto row = db_.Try([&](SQLite::Database& c) -> std::optional<std::pair<double, Time>> {
        SQLite::Statement q(c, "SELECT sensor_val, timestamp FROM execution_traces WHERE " +
                                   group_.BranchSql(labelBranch) +
                                   " AND sensor_val IS NOT NULL ORDER BY timestamp DESC LIMIT 1");
        q.bind(1, labelBranch ? group_.label : group_.deviceId);
        if (!q.executeStep()) return std::nullopt;
        auto t = db::ParseDbTime(q.getColumn(1).getString());
        // A timestamp that does not parse counts as the zero time: its value loses to a later row
        // but still serves when it is the only one.
        return std::make_pair(q.getColumn(0).getDouble(), t ? *t : db::kZeroTime);
      });
      if (!row || !*row) continue;
      if (!at || (*row)->second > *at) {
        value = (*row)->first;
        at = (*row)->second;
      }
    }
    return value;
  }

 private:
  db::Database& db_;
  const TimeZone& zone_;
  db::DeviceGroup group_;
};

// `period` is only reported back; the rows read are set by `from`, `to` and `split`.
DeviceStats StatsOf(const DeviceReader& r, const std::string& id, int64_t period, Time from, Time to,
                    const history::TimeSplit& split) {
  DeviceStats st;
  st.DeviceID = id;
  st.Period = period;
  const bool compact = split.HasCompact(), hot = split.HasHot();
  // Weighted by readings per bucket: averages of 20 over 10 readings and 30 over 30 give 1100 / 40
  // = 27.5, not 25. With no rows SQLite yields NULL, which leaves AvgValue alone.
  const std::string compactAvg = "SUM(sensor_avg * sensor_count) / SUM(sensor_count)";
  const std::string compactRange = " AND bucket_start >= ? AND bucket_start < ?";
  const std::string hotFrom = " AND timestamp >= ? AND sensor_val IS NOT NULL";

  // The range spans both tiers, so their averages are weighted by count: 30 compact readings at 20
  // and 10 hot ones at 24 give 840 / 40 = 21.
  if (compact && hot) {
    const RowValues c =
        r.Compact(compactAvg + ", SUM(sensor_count)", compactRange, split.compactStart, split.compactEnd, 2);
    const RowValues h = r.Hot("AVG(sensor_val), COUNT(sensor_val)", hotFrom, split.hotStart, 2);
    const double cn = c[1].value_or(0), hn = h[1].value_or(0);
    // Without readings in either tier the divisor would be 0, so the default stays.
    if (cn + hn > 0) st.AvgValue = (cn * c[0].value_or(0) + hn * h[0].value_or(0)) / (cn + hn);
  } else if (compact) {
    if (auto a = r.Compact(compactAvg, compactRange, from, to)[0]) st.AvgValue = *a;
  } else {
    if (auto a = r.Hot("AVG(sensor_val)", hotFrom, from)[0]) st.AvgValue = *a;
  }

  // When the range has a compact part, the start value is the average of the first bucket found,
  // not a single reading.
  std::optional<double> start;
  if (compact) {
    start = r.Compact("sensor_avg", " AND bucket_start >= ? ORDER BY bucket_start ASC LIMIT 1", split.compactStart,
                      std::nullopt)[0];
  } else {
    start = r.Hot("sensor_val", hotFrom + " ORDER BY timestamp ASC LIMIT 1", from)[0];
  }
  if (start) st.StartVal = *start;
  // Current() has no lower time bound, so this value can be older than the period.
  const std::optional<double> current = r.Current();
  if (current) st.EndVal = *current;
  // A trend needs both ends; with one missing the field keeps its default.
  if (start && current) st.Trend = TrendOf(*start, *current);
  return st;
}

// A null body, or a null or missing `deviceIds`, gives a request without devices rather than an
// error.
Result<DashboardStatsRequest> DecodeRequest(const json::Value& body) {
  if (Status ok = json::ObjectBody(body, "DashboardStatsRequest"); !ok) return ok.error();
  DashboardStatsRequest r;
  if (body.is_null()) return r;
  if (const json::Value* ids = json::FindMember(body, "deviceIds"); ids != nullptr && !ids->is_null()) {
    if (!ids->is_array()) return json::MismatchError(*ids, "DashboardStatsRequest", "deviceIds", "[]string");
    for (const json::Value& id : *ids) {
      if (id.is_null()) {
        // A null entry becomes an empty id, which is later answered under the key "".
        r.DeviceIDs.emplace_back();
        continue;
      }
      if (!id.is_string()) return json::MismatchError(id, "DashboardStatsRequest", "deviceIds", "string");
      r.DeviceIDs.push_back(id.get<std::string>());
    }
  }
  db::RecordReader rd(body, "DashboardStatsRequest");
  rd.Int("periodHours", r.PeriodHours);
  if (!rd.status()) return rd.status().error();
  return r;
}

}  // namespace

// The band is 1% of the start's size, and a change must exceed it: from 50 it is 0.5, so 50.4 is
// flat and 51 is up. A start of 0 would give no band at all, hence the fixed 0.1.
std::string TrendOf(double start, double current) {
  double band = 0.01 * std::fabs(start);
  if (band == 0) band = 0.1;
  if (current > start + band) return "up";
  if (current < start - band) return "down";
  return "flat";
}

std::map<std::string, DeviceStats> ComputeDashboardStats(const DashboardStatsServices& s,
                                                         const DashboardStatsRequest& req) {
  const int64_t period = req.PeriodHours < 1 ? 24 : req.PeriodHours;
  // The cap limits only how far back is read; the answer reports the uncapped `period`.
  const int64_t readHours = std::min(period, kMaxDashboardPeriodHours);
  const Time to = s.time.LocalNow().instant;
  const Time from = to - std::chrono::hours(readHours);
  const history::TimeSplit split = history::HistoryTiers(s.db, s.clock, s.zone).SplitTimeRange(from, to);
  // The readers below refer to this local, so it must stay in scope until the loop ends.
  const TimeZone rowZone = s.time.GetTimezone();

  std::map<std::string, std::string> labels;
  // If the lookup fails or an id has no live device, the label stays empty and the id is still
  // answered.
  if (auto devices = db::FindLiveDevices(s.db, req.DeviceIDs); devices) {
    for (const db::Device& d : *devices)
      if (!d.AnalyticsLabel.empty()) labels[d.ID] = d.AnalyticsLabel;
  }

  std::map<std::string, DeviceStats> out;
  for (const std::string& id : req.DeviceIDs) {
    if (out.count(id) != 0) continue;  // a repeated id gives the same figures
    const auto label = labels.find(id);
    const DeviceReader reader(s.db, rowZone,
                              db::DeviceOrLabelCondition(id, label == labels.end() ? std::string() : label->second));
    out[id] = StatsOf(reader, id, period, from, to, split);
  }
  return out;
}

json::Value ToJson(const DeviceStats& d) {
  json::Value v = json::Value::object();
  v["deviceId"] = d.DeviceID;
  v["avgValue"] = d.AvgValue;
  v["startValue"] = d.StartVal;
  v["currentValue"] = d.EndVal;
  v["trendDirection"] = d.Trend;
  v["periodHours"] = d.Period;
  return v;
}

// Only a body that cannot be read or decoded gives 400. Failed database reads still answer 200,
// with default figures for the devices concerned.
http::Response GetDashboardStats(const DashboardStatsServices& s, http::Request& req) {
  std::string error;
  const auto body = http::BindJson(req, &error);
  if (!body) return http::ErrorReply(400, error);
  auto decoded = DecodeRequest(*body);
  if (!decoded) return http::ErrorReply(400, decoded.error().Message());
  json::Value data = json::Value::object();
  for (const auto& [id, stats] : ComputeDashboardStats(s, *decoded)) data[id] = ToJson(stats);
  return http::Response::Json(200, http::Ok(std::move(data)));
}

void RegisterDashboardStatsRoutes(const http::Routes::Group& analytics, const DashboardStatsServices& s) {
  // The lambda holds its own copy of `s`, because it runs after this function has returned.
  analytics.Post("/dashboard/stats", [s](http::Request& req) { return GetDashboardStats(s, req); });
}

}  // namespace vm::analytics
