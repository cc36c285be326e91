#pragma once
// The dashboard's sensor tiles: for each requested device, its average over the last hours, the
// value at the start of that period, its current value and whether it went up, down or stayed
// flat. The period is cut at the hot cutoff (history/tiers.h): the half-hour buckets before it,
// the raw traces from it on. A device with an analytics label counts the rows of every device
// that carries the label (db/device_group.h).
//
//   POST /api/analytics/dashboard/stats  {"deviceIds": ["ph-1"], "periodHours": 24}
//   -> {"success": true, "data": {"ph-1": {"deviceId": "ph-1", "avgValue": 6.1, "startValue": 6.0,
//                                          "currentValue": 6.2, "trendDirection": "up", "periodHours": 24}}}
//
// Every database failure only leaves its figure at 0 (and the trend "flat"); only a body that does
// not decode fails (400 {"error": text}).
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/http_message.h"
#include "core/http_routes.h"
#include "core/time_service.h"

namespace vm::db {
class Database;
}

namespace vm::analytics {

struct DashboardStatsServices {
  db::Database& db;
  const TimeService& time;             // "now" (simulated time included) and the zone the rows are stamped in
  const Clock& clock = SystemClock();  // the operating system's clock, for the hot cutoff
  TimeZone zone = TimeZone::Local();   // its zone
};

struct DashboardStatsRequest {
  std::vector<std::string> DeviceIDs;
  int64_t PeriodHours = 0;  // below 1: 24
};

struct DeviceStats {
  std::string DeviceID;
  double AvgValue = 0, StartVal = 0, EndVal = 0;
  std::string Trend = "flat";
  int64_t Period = 0;
};

// The longest period read; a longer request reads this far back (and still reports its own hours).
inline constexpr int64_t kMaxDashboardPeriodHours = 100LL * 366 * 24;

// "up" when `current` exceeds `start` by more than 1 % of |start| (0.1 when start is 0), "down"
// when it falls short by more, else "flat".
std::string TrendOf(double start, double current);

// One entry per distinct requested id.
std::map<std::string, DeviceStats> ComputeDashboardStats(const DashboardStatsServices& s,
                                                         const DashboardStatsRequest& req);

json::Value ToJson(const DeviceStats& d);

// POST /dashboard/stats.
http::Response GetDashboardStats(const DashboardStatsServices& s, http::Request& req);
void RegisterDashboardStatsRoutes(const http::Routes::Group& analytics, const DashboardStatsServices& s);

}  // namespace vm::analytics
