// The daily light integral of PAR sensors from the raw readings of the hot tier.
#include <SQLiteCpp/Statement.h>

#include <chrono>

#include "analytics/sensor_service.h"
#include "analytics/sensor_service_times.h"
#include "db/database.h"
#include "db/device_group.h"
#include "db/time_text.h"
#include "indices/dli.h"

namespace vm::analytics {
namespace {

// A pair of light readings farther apart than this is a gap in the day's record.
constexpr double kLongestLightGapSeconds = 7200;

struct LightReading {
  db::ZonedDbTime at;
  double value = 0;
};

// The readings of the device's label group between two wall-clock texts, both inclusive, oldest
// first. A device that cannot be read counts as one without a label.
Result<std::vector<LightReading>> ReadLightReadings(db::Database& db, const std::string& deviceId,
                                                    const std::string& from, const std::string& to) {
  const db::DeviceGroup group = db::DeviceGroupOf(db, deviceId);
  return db.Try([&](SQLite::Database& c) {
    SQLite::Statement q(c, "SELECT timestamp, sensor_val FROM execution_traces WHERE " + group.sql +
                               " AND timestamp >= ? AND timestamp <= ? AND sensor_val IS NOT NULL"
                               " AND event_type = 'BLOCK_END' ORDER BY timestamp ASC");
    int next = group.Bind(q, 1);
    q.bind(next++, from);
    q.bind(next, to);
    std::vector<LightReading> out;
    while (q.executeStep()) {
      auto at = db::ParseDbTimeWithOffset(q.getColumn(0).getString());
      if (!at) continue;  // a stamp that is no time has no place on the time axis
      out.push_back({*at, q.getColumn(1).getDouble()});
    }
    return out;
  });
}

double SecondsBetween(const LightReading& a, const LightReading& b) {
  return std::chrono::duration<double>(b.at.instant - a.at.instant).count();
}

}  // namespace

Result<DLIResponse> AnalyticsSensorService::GetParDLI(const std::string& deviceId) const {
  const TimeZone zone = Zone();
  const Time now = clock_.Now();
  const Time dayStart = zone.StartOfDay(zone.ToLocal(now));
  auto readings = ReadLightReadings(db_, deviceId, WallTextIn(dayStart, zone), WallTextIn(now, zone));
  if (!readings) return readings.error();

  DLIResponse out;
  out.startTime = Rfc3339In(dayStart, zone);
  out.endTime = Rfc3339In(now, zone);
  out.readingsCount = static_cast<int64_t>(readings->size());
  if (readings->empty()) return out;
  if (readings->size() == 1) {
    const LightReading& only = readings->front();
    out.avgPar = only.value;
    out.startTime = out.endTime = Rfc3339AtOffset(only.at.instant, only.at.offset);
    return out;
  }
  // Today's integral so far bridges every gap: the running figure is what the lights gave.
  double sum = 0;
  double total = 0;
  for (size_t i = 0; i < readings->size(); ++i) {
    total += (*readings)[i].value;
    if (i > 0) {
      const LightReading& a = (*readings)[i - 1];
      const LightReading& b = (*readings)[i];
      sum += indices::TrapezoidStep(a.value, b.value, SecondsBetween(a, b));
    }
  }
  out.dli = sum / 1'000'000;
  out.avgPar = total / static_cast<double>(readings->size());
  return out;
}

Result<std::map<std::string, double>> AnalyticsSensorService::calculateDailyDLI(const std::string& deviceId,
                                                                                const std::string& start,
                                                                                const std::string& end) const {
  auto readings = ReadLightReadings(db_, deviceId, start, end);
  if (!readings) return readings.error();
  std::map<std::string, double> out;
  if (readings->size() < 2) return out;
  const TimeZone zone = Zone();
  std::string current;
  double sum = 0;
  for (size_t i = 1; i < readings->size(); ++i) {
    const LightReading& a = (*readings)[i - 1];
    const LightReading& b = (*readings)[i];
    // A pair that spans midnight counts wholly toward its later reading's date.
    std::string date = DateIn(b.at.instant, zone);
    if (!current.empty() && current != date) {
      out[current] = sum / 1'000'000;
      sum = 0;
    }
    current = std::move(date);
    const double s = SecondsBetween(a, b);
    if (s > kLongestLightGapSeconds || s < 0) continue;
    sum += indices::TrapezoidStep(a.value, b.value, s);
  }
  out[current] = sum / 1'000'000;
  return out;
}

}  // namespace vm::analytics
