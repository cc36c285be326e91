// The sensor lab: series of any sensors over any range, at a resolution fitting its length, from
// both tiers of the recorded history.
#include <SQLiteCpp/Statement.h>

#include <chrono>
#include <iostream>
#include <unordered_map>

#include "analytics/sensor_service.h"
#include "analytics/sensor_service_times.h"
#include "db/database.h"
#include "db/device_store.h"
#include "db/time_text.h"

namespace vm::analytics {
namespace {

using namespace std::chrono_literals;

// The rows of the requested devices, or of any device carrying one of their labels. Both lists are
// bound as one JSON array each, so a long request stays within SQLite's parameter limit.
constexpr const char* kLabSeriesCondition =
    "((device_id IS NOT NULL AND device_id IN (SELECT value FROM json_each(?1)))"
    " OR (analytics_label IS NOT NULL AND analytics_label IN (SELECT value FROM json_each(?2))"
    " AND analytics_label != ''))";

std::string JsonList(const std::vector<std::string>& items) {
  json::Value list = json::Value::array();
  for (const std::string& s : items) list.push_back(s);
  return json::Dump(list);
}

std::string TextOr(const SQLite::Column& c) { return c.isNull() ? std::string() : c.getString(); }

// A stored time as the answer writes it: RFC 3339 without fraction, with the offset it was stored
// with; a text that is no time is passed on as it is.
std::string StoredTimeAnswer(const std::string& stored) {
  auto at = db::ParseDbTimeWithOffset(stored);
  if (!at) return stored;
  return Rfc3339AtOffset(at->instant, at->offset);
}

// The start of a stored wall hour or date (`prefix`: "YYYY-MM-DD HH" or "YYYY-MM-DD") with the
// offset of `first`, a stored time of the group.
std::string GroupStartAnswer(const std::string& prefix, const std::string& first) {
  auto at = db::ParseDbTimeWithOffset(first);
  const std::string wall = prefix.size() == 10 ? prefix + " 00:00:00" : prefix + ":00:00";
  if (!at) return wall;
  auto start = db::ParseDbTime(wall);
  if (!start) return wall;
  // The wall text was read as UTC: take the group's offset back off.
  return Rfc3339AtOffset(*start - at->offset, at->offset);
}

void LogSqlFailure(const std::exception& e) { std::cerr << "[ERROR] SQL Execution failed: " << e.what() << '\n'; }

}  // namespace

std::string AnalyticsSensorService::determineInterval(Time start, Time end) {
  // In whole seconds: the zero time (the start of the history) is the clock's lowest value.
  const auto d = std::chrono::floor<std::chrono::seconds>(end) - std::chrono::floor<std::chrono::seconds>(start);
  if (d <= 6h) return "raw";
  if (d <= 24h) return "5min";
  if (d > std::chrono::hours(24 * 31)) return "daily";
  return "1hour";
}

Result<SensorLabResponse> AnalyticsSensorService::GetSensorLab(const std::string& start, const std::string& end,
                                                               const std::vector<std::string>& sensorIds,
                                                               const std::string& interval) const {
  auto from = db::ParseJsonTime(start);
  if (!from) return Error("invalid start date: " + from.error().Message());
  auto to = db::ParseJsonTime(end);
  if (!to) return Error("invalid end date: " + to.error().Message());

  SensorLabResponse out;
  out.interval = interval.empty() || interval == "auto" ? determineInterval(*from, *to) : interval;
  auto devices = db::FindLiveDevices(db_, sensorIds);
  if (!devices) return devices.error();
  if (!devices->empty()) {
    std::vector<SensorMeta> metas;
    for (const db::Device& d : *devices)
      metas.push_back({d.ID, d.Name, d.ResourceRole, d.DisplayUnit, SensorColor(d.ResourceRole)});
    out.sensors = std::move(metas);
  }
  out.datasets = SeriesOf(sensorIds, *devices, *from, out.interval, *to);

  if (out.sensors) {
    const std::string fromText = WallText(*from);
    const std::string toText = WallText(*to);
    for (const SensorMeta& m : *out.sensors) {
      if (m.role != "par") continue;
      auto days = calculateDailyDLI(m.deviceId, fromText, toText);
      if (!days) continue;  // the integrals are extra: the series stand without them
      for (const auto& [date, value] : *days) out.dailyDli[date] = value;
    }
  }
  return out;
}

Result<std::vector<SensorMeta>> AnalyticsSensorService::getSensorMetadata(
    const std::vector<std::string>& sensorIds) const {
  auto devices = db::FindLiveDevices(db_, sensorIds);
  if (!devices) return devices.error();
  std::vector<SensorMeta> out;
  for (const db::Device& d : *devices)
    out.push_back({d.ID, d.Name, d.ResourceRole, d.DisplayUnit, SensorColor(d.ResourceRole)});
  return out;
}

std::vector<SensorDataSet> AnalyticsSensorService::fetchSensorData(const std::vector<std::string>& sensorIds,
                                                                   Time start, const std::string& interval,
                                                                   Time end) const {
  auto devices = db::FindLiveDevices(db_, sensorIds);
  return SeriesOf(sensorIds, devices ? *devices : std::vector<db::Device>{}, start, interval, end);
}

std::vector<SensorDataSet> AnalyticsSensorService::SeriesOf(const std::vector<std::string>& sensorIds,
                                                            const std::vector<db::Device>& devices, Time start,
                                                            const std::string& interval, Time end) const {
  std::vector<std::string> labels;
  std::unordered_map<std::string, std::string> owner;  // label -> the device whose series it feeds
  for (const db::Device& d : devices) {
    if (d.AnalyticsLabel.empty()) continue;
    if (owner.find(d.AnalyticsLabel) == owner.end()) labels.push_back(d.AnalyticsLabel);
    owner[d.AnalyticsLabel] = d.ID;  // the later device read owns a shared label
  }
  if (labels.empty()) labels.push_back("");  // matches nothing: labels are compared only when not empty

  std::vector<QueryResult> rows;
  if (interval == "raw" || interval == "5min") {
    rows = fetchFromHot(sensorIds, labels, interval, start, end);
  } else {
    const history::TimeSplit split = tiers_.SplitTimeRange(start, end);
    if (split.HasCompact()) rows = fetchFromCompact(sensorIds, labels, split.compactStart, split.compactEnd);
    if (split.HasHot()) {
      std::vector<QueryResult> hot = fetchFromHot(sensorIds, labels, interval, split.hotStart, split.hotEnd);
      rows.insert(rows.end(), std::make_move_iterator(hot.begin()), std::make_move_iterator(hot.end()));
    }
  }

  std::unordered_map<std::string, std::vector<DataPoint>> byKey;
  for (QueryResult& r : rows) {
    std::string key = r.deviceId;
    if (!r.label.empty()) {
      if (auto it = owner.find(r.label); it != owner.end()) key = it->second;
    }
    byKey[key].push_back({std::move(r.time), r.value});
  }
  std::vector<SensorDataSet> out;
  out.reserve(sensorIds.size());
  for (const std::string& id : sensorIds) {
    SensorDataSet set{id, std::nullopt};
    if (auto it = byKey.find(id); it != byKey.end()) set.data = it->second;
    out.push_back(std::move(set));
  }
  return out;
}

std::vector<QueryResult> AnalyticsSensorService::fetchFromHot(const std::vector<std::string>& ids,
                                                              const std::vector<std::string>& labels,
                                                              const std::string& interval, Time start, Time end) const {
  enum class Shape { Raw, Slot, Hour, Day };
  Shape shape;
  std::string sql;
  const std::string where = std::string(" FROM execution_traces WHERE ") + kLabSeriesCondition +
                            " AND timestamp >= ?3 AND timestamp < ?4 AND sensor_val IS NOT NULL"
                            " AND event_type = 'BLOCK_END'";
  // Readings of every device carrying one label are averaged together.
  const std::string key = "COALESCE(NULLIF(analytics_label, ''), device_id)";
  if (interval == "raw") {
    shape = Shape::Raw;
    sql = "SELECT device_id, analytics_label, timestamp, sensor_val" + where + " ORDER BY timestamp ASC";
  } else if (interval == "5min") {
    shape = Shape::Slot;
    sql =
        "SELECT device_id, analytics_label, CAST(strftime('%s', timestamp) AS INTEGER) / 300 * 300 AS slot, "
        "AVG(sensor_val)" +
        where + " GROUP BY " + key + ", CAST(strftime('%s', timestamp) AS INTEGER) / 300 ORDER BY slot ASC";
  } else if (interval == "1hour" || interval == "daily") {
    // Hours and dates are those of the stored wall clock, the grower's zone the rows were written
    // in, so a daily point falls on the same date as that day's light integral.
    shape = interval == "1hour" ? Shape::Hour : Shape::Day;
    const std::string len = interval == "1hour" ? "13" : "10";
    sql = "SELECT device_id, analytics_label, substr(MIN(timestamp), 1, " + len +
          ") AS bucket, AVG(sensor_val), MIN(timestamp)" + where + " GROUP BY " + key + ", substr(timestamp, 1, " +
          len + ") ORDER BY bucket ASC";
  } else {
    std::cerr << "invalid interval: " << interval << '\n';
    return {};
  }

  std::vector<QueryResult> out;
  try {
    db_.With([&](SQLite::Database& c) {
      SQLite::Statement q(c, sql);
      q.bind(1, JsonList(ids));
      q.bind(2, JsonList(labels));
      q.bind(3, WallText(start));
      q.bind(4, WallText(end));
      while (q.executeStep()) {
        QueryResult r{TextOr(q.getColumn(0)), TextOr(q.getColumn(1)), std::string(), q.getColumn(3).getDouble()};
        switch (shape) {
          case Shape::Raw:
            r.time = StoredTimeAnswer(q.getColumn(2).getString());
            break;
          case Shape::Slot:
            r.time = Rfc3339In(Time(std::chrono::seconds(q.getColumn(2).getInt64())), localZone_);
            break;
          case Shape::Hour:
          case Shape::Day:
            r.time = GroupStartAnswer(q.getColumn(2).getString(), q.getColumn(4).getString());
            break;
        }
        out.push_back(std::move(r));
      }
    });
  } catch (const std::exception& e) {
    LogSqlFailure(e);
    return {};
  }
  return out;
}

std::vector<QueryResult> AnalyticsSensorService::fetchFromCompact(const std::vector<std::string>& ids,
                                                                  const std::vector<std::string>& labels, Time start,
                                                                  Time end) const {
  const TimeZone zone = Zone();
  const auto bound = [&](Time t) {
    return db::IsZeroTime(t) ? db::FormatDbTimeAt(t, 0s) : db::FormatDbTimeAt(t, zone.OffsetAt(t));
  };
  std::vector<QueryResult> out;
  try {
    db_.With([&](SQLite::Database& c) {
      SQLite::Statement q(c, std::string("SELECT device_id, analytics_label, bucket_start, sensor_avg "
                                         "FROM sensor_readings_compact WHERE ") +
                                 kLabSeriesCondition +
                                 " AND bucket_start >= ?3 AND bucket_start < ?4 AND sensor_avg IS NOT NULL"
                                 " ORDER BY bucket_start ASC");
      q.bind(1, JsonList(ids));
      q.bind(2, JsonList(labels));
      q.bind(3, bound(start));
      q.bind(4, bound(end));
      while (q.executeStep()) {
        out.push_back({TextOr(q.getColumn(0)), TextOr(q.getColumn(1)), StoredTimeAnswer(q.getColumn(2).getString()),
                       q.getColumn(3).getDouble()});
      }
    });
  } catch (const std::exception&) {
    return {};  // the compact part is then missing from the answer
  }
  return out;
}

}  // namespace vm::analytics
