/*
 * Reads the devices, relays, controllers and active plan from the database and assembles them into
 * one JSON object. The measurement standards are read first, because ConvertBaseToDisplay needs
 * them for each device's reading and BuildProgramState gets the same map. One clock reading taken
 * at the start stamps the snapshot and is handed to the program part, so both speak of the same
 * moment. A list that fails to load becomes an empty array.
 */
#include "remote/snapshot.h"

#include <ctime>

#include "core/text.h"
#include "db/active_plan_store.h"
#include "db/controller_store.h"
#include "db/device_store.h"
#include "db/relay_store.h"
#include "remote/program_state.h"

namespace vm::remote {
namespace {

bool Contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// True as soon as one word occurs anywhere in the role. Letter case counts here, so the caller
// lower-cases the role first.
bool AnyOf(std::string_view role, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (Contains(role, w)) return true;
  return false;
}

bool SameUnit(std::string_view a, std::string_view b) {
  return AsciiLower(std::string(a)) == AsciiLower(std::string(b));
}

// The unit the device asks for, else its standard's display unit, else the fixed default.
std::string UnitOr(std::string_view unit, const Standards& standards, const char* category, const char* fallback) {
  if (!unit.empty()) return std::string(unit);
  // The map's keys are lower-case, so `category` must be given in lower case too.
  auto it = standards.find(category);
  if (it != standards.end() && !it->second.DisplayUnit.empty()) return it->second.DisplayUnit;
  return fallback;
}

}  // namespace

// When two categories differ only in letter case, the later row replaces the earlier one. A failed
// read gives an empty map, and UnitOr then falls back to its fixed defaults.
Standards ReadStandards(db::Database& db) {
  Standards out;
  auto rows = db::ListMeasurementStandards(db);
  if (!rows) return out;
  for (auto& s : *rows) out[AsciiLower(s.Category)] = s;
  return out;
}

// The groups are tried from top to bottom, so their order is part of the result. Role "tank" with
// 2500 ml, no device unit and no volume standard falls back to "L" and gives 2.5 L.
DisplayValue ConvertBaseToDisplay(std::string_view roleText, std::string_view u, const Standards& standards, double v) {
  const std::string role = AsciiLower(std::string(roleText));
  if (AnyOf(role, {"volume", "water", "liquid", "tank"})) {
    const std::string unit = UnitOr(u, standards, "volume", "L");
    if (SameUnit(unit, "L")) return {"L", v / 1000};
    if (SameUnit(unit, "gal")) return {"gal", v / 3785.41};
    // A unit the group does not know ends here: the value stays as stored and carries the base
    // unit's name. The other groups end the same way.
    return {"ml", v};
  }
  if (AnyOf(role, {"ec", "conductivity", "tds"})) {
    const std::string unit = UnitOr(u, standards, "conductivity", "mS/cm");
    if (SameUnit(unit, "mS/cm")) return {"mS/cm", v / 1000};
    // Both ppm scales are labelled "ppm" and differ in the factor: 2000 µS/cm reads 1000 on the
    // 500 scale and 1400 on the 700 scale.
    if (SameUnit(unit, "ppm500")) return {"ppm", v * 0.5};
    if (SameUnit(unit, "ppm700")) return {"ppm", v * 0.7};
    return {"µS/cm", v};
  }
  if (AnyOf(role, {"distance", "ultrasonic", "level", "depth"})) {
    const std::string unit = UnitOr(u, standards, "distance", "cm");
    if (SameUnit(unit, "cm")) return {"cm", v / 10};
    if (SameUnit(unit, "m")) return {"m", v / 1000};
    if (SameUnit(unit, "in") || SameUnit(unit, "inch")) return {"in", v / 25.4};
    return {"mm", v};
  }
  // A role that contains "temp" skips the humidity, pressure and pH checks, so "temp_humidity" is
  // shown as a temperature.
  const bool temp = Contains(role, "temp");
  if (!temp && AnyOf(role, {"humidity", "moisture"})) return {"%", v};
  if (!temp && Contains(role, "pressure")) {
    const std::string unit = UnitOr(u, standards, "pressure", "bar");
    if (SameUnit(unit, "bar")) return {"bar", v * 0.0689476};
    if (SameUnit(unit, "kPa")) return {"kPa", v * 6.89476};
    return {"psi", v};
  }
  if (!temp && Contains(role, "ph")) return {"pH", v};
  if (!temp) return {std::string(u), v};
  const std::string unit = UnitOr(u, standards, "temperature", "C");
  // 25 °C becomes 25 * 1.8 + 32 = 77 °F.
  if (SameUnit(unit, "F") || SameUnit(unit, "°F")) return {"°F", v * 1.8 + 32};
  return {"°C", v};
}

std::string UtcSeconds(db::Time t) {
  if (db::IsZeroTime(t)) return "0001-01-01T00:00:00Z";
  // Flooring keeps the second that has begun, also for times before 1970, where truncation would
  // round up.
  const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  if (gmtime_r(&secs, &tm) == nullptr) return "0001-01-01T00:00:00Z";
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

Result<json::Value> SnapshotProvider::GetSnapshot() {
  const db::Time now = opt_.now ? opt_.now() : db::Now();
  const std::string capturedAt = UtcSeconds(now);
  json::Value out = json::Value::object();
  out["nodeID"] = NodeID();
  out["nodeLabel"] = HostName();
  out["capturedAt"] = capturedAt;

  const Standards standards = ReadStandards(opt_.db);

  json::Value sensors = json::Value::array();
  // Declared outside the read because the program state below borrows the same list by pointer.
  std::vector<db::Device> devices;
  if (auto list = db::ListDevices(opt_.db, false)) devices = std::move(*list);
  for (const auto& d : devices) {
    const std::string role = d.Config.GetActiveRole();
    const double value = d.LastReading && d.LastReading->Value ? *d.LastReading->Value : 0.0;
    const DisplayValue shown = ConvertBaseToDisplay(role, d.DisplayUnit, standards, value);
    json::Value s = json::Value::object();
    s["id"] = d.ID;
    s["name"] = d.Name;
    s["label"] = d.AnalyticsLabel;
    s["type"] = role;
    s["unit"] = shown.unit;
    s["value"] = shown.value;
    s["rawValue"] = d.LastReading ? d.LastReading->Raw : 0.0;
    s["status"] = d.Status;
    s["isVirtual"] = d.ParentDeviceID.has_value() && !d.ParentDeviceID->empty();
    // A device without a reading carries the zero time, which tells its 0 values from a measured
    // zero.
    s["updatedAt"] = UtcSeconds(d.LastReading ? d.LastReading->Timestamp : db::kZeroTime);
    sensors.push_back(std::move(s));
  }
  out["sensors"] = std::move(sensors);

  json::Value relays = json::Value::array();
  if (auto list = db::ListRelays(opt_.db, false)) {
    for (const auto& r : *list) {
      json::Value j = json::Value::object();
      j["id"] = r.ID;
      j["name"] = r.Name;
      j["status"] = r.Status;
      j["channelCount"] = r.Channels ? static_cast<int64_t>(r.Channels->size()) : int64_t{0};
      j["controllerID"] = r.ControllerID.value_or("");
      relays.push_back(std::move(j));
    }
  }
  out["relays"] = std::move(relays);

  json::Value controllers = json::Value::array();
  if (auto list = db::ListControllers(opt_.db, false)) {
    for (const auto& c : *list) {
      json::Value j = json::Value::object();
      j["id"] = c.ID;
      j["name"] = c.Name;
      j["type"] = c.Type;
      j["status"] = c.Status;
      j["firmwareVersion"] = "";
      controllers.push_back(std::move(j));
    }
  }
  out["controllers"] = std::move(controllers);

  // Stays null unless an active plan is found, so the key is present in either case.
  out["program"] = nullptr;
  if (auto plan = db::FirstActivePlan(opt_.db)) {
    ProgramInputs in{.db = opt_.db, .devices = &devices, .indices = opt_.indices, .time = opt_.time, .now = now};
    out["program"] = BuildProgramState(in, *plan, capturedAt, standards);
  }
  return out;
}

}  // namespace vm::remote
