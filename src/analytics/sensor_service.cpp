/*
 * Turns instants into date and time texts, writes the response types as JSON, and sets up the
 * service's clock, zones and history tiers. The text functions share one helper that shifts the
 * instant by an offset and splits it into date and time of day, so they agree on where a day ends.
 * The offset is either given by the caller or looked up in a zone for that very instant.
 */
#include "analytics/sensor_service.h"

#include <cstdio>

#include "analytics/sensor_service_times.h"

namespace vm::analytics {
namespace {

using std::chrono::seconds;

struct WallParts {
  std::chrono::year_month_day date;
  std::chrono::hh_mm_ss<seconds> time;
};

// Rounds down, not towards zero, so instants before 1970 land on the right day too. Example:
// 1970-01-01 22:30 UTC with an offset of 7200 s is 81000 + 7200 = 88200 s, which is day 1 and 1800
// s, so 1970-01-02 00:30.
WallParts WallOf(Time t, seconds offset) {
  const auto local = std::chrono::floor<seconds>(t) + offset;
  const auto day = std::chrono::floor<std::chrono::days>(local);
  return {std::chrono::year_month_day(day), std::chrono::hh_mm_ss<seconds>(local - day)};
}

std::string DateTextOf(const std::chrono::year_month_day& d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return buf;
}

std::string WallAt(Time t, seconds offset, char separator, bool withSeconds) {
  const WallParts p = WallOf(t, offset);
  char buf[32];
  if (withSeconds) {
    std::snprintf(buf, sizeof buf, "%c%02d:%02d:%02d", separator, static_cast<int>(p.time.hours().count()),
                  static_cast<int>(p.time.minutes().count()), static_cast<int>(p.time.seconds().count()));
  } else {
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", separator, static_cast<int>(p.time.hours().count()),
                  static_cast<int>(p.time.minutes().count()));
  }
  return DateTextOf(p.date) + buf;
}

}  // namespace

std::string Rfc3339AtOffset(Time t, seconds offset) {
  std::string out = WallAt(t, offset, 'T', true);
  if (offset.count() == 0) return out + "Z";
  const int64_t total = offset.count();
  // The sign is taken off first so that hours and minutes stay positive: -12600 s gives 3 h and
  // 1800 s, written -03:30.
  const int64_t a = total < 0 ? -total : total;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", total < 0 ? '-' : '+', static_cast<int>(a / 3600),
                static_cast<int>((a % 3600) / 60));
  return out + buf;
}

std::string Rfc3339In(Time t, const TimeZone& zone) { return Rfc3339AtOffset(t, zone.OffsetAt(t)); }

// The text carries no offset. Compared as text, a stored time that starts with it and goes on with
// an offset sorts after it, so a bound with >= keeps that second and one with < leaves it out.
std::string WallTextIn(Time t, const TimeZone& zone) {
  if (t == Time::min()) return "0001-01-01 00:00:00";  // the zero time: before every stored time
  return WallAt(t, zone.OffsetAt(t), ' ', true);
}

std::string DateIn(Time t, const TimeZone& zone) { return DateTextOf(WallOf(t, zone.OffsetAt(t)).date); }

std::string MinuteTextAtOffset(Time t, seconds offset) { return WallAt(t, offset, ' ', false); }

json::Value DLIResponse::ToJson() const {
  json::Value v = json::Value::object();
  v["dli"] = dli;
  v["readingsCount"] = readingsCount;
  v["avgPar"] = avgPar;
  v["startTime"] = startTime;
  v["endTime"] = endTime;
  return v;
}

json::Value SensorMeta::ToJson() const {
  json::Value v = json::Value::object();
  v["device_id"] = deviceId;
  v["name"] = name;
  v["role"] = role;
  v["unit"] = unit;
  v["color"] = color;
  return v;
}

json::Value SensorDataSet::ToJson() const {
  json::Value v = json::Value::object();
  v["device_id"] = deviceId;
  // Unset data becomes null, while a set but empty list becomes an empty array.
  if (!data) {
    v["data"] = nullptr;
    return v;
  }
  json::Value points = json::Value::array();
  for (const DataPoint& p : *data)
    points.push_back(json::Value::object({{"timestamp", p.timestamp}, {"value", p.value}}));
  v["data"] = std::move(points);
  return v;
}

json::Value SensorLabResponse::ToJson() const {
  json::Value v = json::Value::object();
  if (sensors) {
    json::Value list = json::Value::array();
    for (const SensorMeta& m : *sensors) list.push_back(m.ToJson());
    v["sensors"] = std::move(list);
  } else {
    v["sensors"] = nullptr;
  }
  json::Value sets = json::Value::array();
  for (const SensorDataSet& d : datasets) sets.push_back(d.ToJson());
  v["datasets"] = std::move(sets);
  v["interval"] = interval;
  // Without any daily integral the metadata member is left out altogether, not written as null.
  if (!dailyDli.empty()) {
    json::Value days = json::Value::object();
    for (const auto& [date, value] : dailyDli) days[date] = value;
    v["metadata"] = json::Value::object({{"daily_dli", std::move(days)}});
  }
  return v;
}

std::string SensorColor(std::string_view role) {
  static const std::map<std::string_view, std::string_view> kColors = {
      {"ph", "#3b82f6"},        {"ec", "#f59e0b"},     {"water_temp", "#ef4444"},    {"air_temp", "#f97316"},
      {"soil_temp", "#78350f"}, {"volume", "#06b6d4"}, {"soil_moisture", "#10b981"}, {"par", "#8b5cf6"},
  };
  // The match is exact; any other role, the empty one included, gets the same fallback colour.
  auto it = kColors.find(role);
  return std::string(it == kColors.end() ? "#6b7280" : it->second);
}

// The tiers are built from the member clock_, so the class must declare clock_ before tiers_:
// members are initialised in declaration order, not in the order of this list.
AnalyticsSensorService::AnalyticsSensorService(Options options)
    : db_(options.db),
      time_(options.time),
      clock_(options.clock != nullptr ? *options.clock : SystemClock()),
      localZone_(options.localZone),
      tiers_(options.db, clock_, options.localZone) {}

// Looked up anew on each call, with UTC when there is no time service. Wall texts use this zone,
// while the tiers are given localZone.
TimeZone AnalyticsSensorService::Zone() const { return time_ != nullptr ? time_->GetTimezone() : TimeZone::Utc(); }

std::string AnalyticsSensorService::WallText(Time t) const { return WallTextIn(t, Zone()); }

}  // namespace vm::analytics
