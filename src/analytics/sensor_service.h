#pragma once
// The sensor side of the analytics: the daily light integral of PAR sensors and the sensor lab,
// which plots any sensors over any range at a resolution fitting its length, across both tiers of
// the recorded history.
//
//   AnalyticsSensorService sensors({.db = db, .time = &timeService});
//   auto today = sensors.GetParDLI("par-1");                       // today's integral so far
//   auto lab = sensors.GetSensorLab(start, end, {"ph-1", "par-1"}, "auto");
//
// A series follows the sensor's analytics label rather than its device id, so the history of a
// label survives the replacement of the device that carries it. The service holds nothing but its
// options and only reads; any number of callers may use one object at once.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/time_service.h"
#include "history/tiers.h"

namespace vm::db {
class Database;
struct Device;
}  // namespace vm::db

namespace vm::analytics {

// Today's light integral of one sensor so far.
struct DLIResponse {
  double dli = 0;             // mol/m²
  int64_t readingsCount = 0;  //
  double avgPar = 0;          // µmol/m²/s
  std::string startTime;      // RFC 3339, no fraction
  std::string endTime;

  json::Value ToJson() const;  // "dli", "readingsCount", "avgPar", "startTime", "endTime"
};

struct SensorMeta {
  std::string deviceId;
  std::string name;
  std::string role;
  std::string unit;
  std::string color;

  json::Value ToJson() const;  // "device_id", "name", "role", "unit", "color"
};

struct DataPoint {
  std::string timestamp;  // RFC 3339 without fraction
  double value = 0;
};

struct SensorDataSet {
  std::string deviceId;
  std::optional<std::vector<DataPoint>> data;  // none: no point in the range

  json::Value ToJson() const;  // "device_id", "data" (null when none)
};

struct SensorLabResponse {
  std::optional<std::vector<SensorMeta>> sensors;  // none: no requested device exists
  std::vector<SensorDataSet> datasets;             // one per requested id, in request order
  std::string interval;
  std::map<std::string, double> dailyDli;  // date -> mol/m²/day of the par sensors

  // "sensors", "datasets", "interval", and "metadata" {"daily_dli": ...} only when it holds a date.
  json::Value ToJson() const;
};

// One row of either tier.
struct QueryResult {
  std::string deviceId;
  std::string label;
  std::string time;  // the point's time, already in its answer form
  double value = 0;
};

// The chart colour of a resource role; "#6b7280" for any other.
std::string SensorColor(std::string_view role);

class AnalyticsSensorService {
 public:
  struct Options {
    db::Database& db;
    const TimeService* time = nullptr;       // the grower's zone; null: UTC
    const Clock* clock = nullptr;            // the operating system's clock (real time); null: the system clock
    TimeZone localZone = TimeZone::Local();  // the operating system's zone: the hot cutoff, 5-minute slots
  };
  explicit AnalyticsSensorService(Options options);

  // Today (midnight in the grower's zone to the real now) of the device's label group.
  Result<DLIResponse> GetParDLI(const std::string& deviceId) const;
  // One integral per date of the grower's zone between two wall-clock texts ("YYYY-MM-DD HH:MM:SS"
  // in that zone, both inclusive); a pair more than two hours apart, or out of order, adds nothing.
  Result<std::map<std::string, double>> calculateDailyDLI(const std::string& deviceId, const std::string& start,
                                                          const std::string& end) const;

  // Errors: "invalid start date: <cause>", "invalid end date: <cause>", a failed device read.
  Result<SensorLabResponse> GetSensorLab(const std::string& start, const std::string& end,
                                         const std::vector<std::string>& sensorIds, const std::string& interval) const;

  // "raw" up to 6 hours, "5min" up to 24, "1hour" up to 31 days, "daily" beyond; an end before the
  // start is "raw".
  static std::string determineInterval(Time start, Time end);
  Result<std::vector<SensorMeta>> getSensorMetadata(const std::vector<std::string>& sensorIds) const;
  std::vector<SensorDataSet> fetchSensorData(const std::vector<std::string>& sensorIds, Time start,
                                             const std::string& interval, Time end) const;
  // Never fail: a failing statement answers no rows.
  std::vector<QueryResult> fetchFromHot(const std::vector<std::string>& ids, const std::vector<std::string>& labels,
                                        const std::string& interval, Time start, Time end) const;
  std::vector<QueryResult> fetchFromCompact(const std::vector<std::string>& ids, const std::vector<std::string>& labels,
                                            Time start, Time end) const;

 private:
  TimeZone Zone() const;
  // `t` as a wall-clock text of the grower's zone, "YYYY-MM-DD HH:MM:SS".
  std::string WallText(Time t) const;
  std::vector<SensorDataSet> SeriesOf(const std::vector<std::string>& sensorIds, const std::vector<db::Device>& devices,
                                      Time start, const std::string& interval, Time end) const;

  db::Database& db_;
  const TimeService* time_;
  const Clock& clock_;
  TimeZone localZone_;
  history::HistoryTiers tiers_;
};

}  // namespace vm::analytics
