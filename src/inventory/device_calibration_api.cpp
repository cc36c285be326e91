#include "inventory/device_calibration_api.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "core/numbers.h"
#include "core/time_service.h"
#include "db/controller_store.h"
#include "db/device_store.h"
#include "db/record_json.h"
#include "db/time_text.h"
#include "hardware/template_manager.h"
#include "inventory/device_service.h"
#include "inventory/written_answer.h"

namespace vm::inventory {
namespace {

constexpr const char* kDeviceNotFound = "Device not found";
constexpr const char* kTemplateNotFound = "Template not found for device";
constexpr const char* kDataNotObject = "Calibration data must be a JSON object";

http::Response DeviceAnswer(const db::Device& d) {
  return WrittenOk(200, [&](std::string& out) { d.WriteJson(out); });
}

// The role a save or a delete files its entry under: the active role, else the resource role.
std::string SaveRole(const db::Device& d) { return d.Config.ActiveRole.empty() ? d.ResourceRole : d.Config.ActiveRole; }

std::string EntryKey(const std::string& role, const std::string& strategy) { return role + ":" + strategy; }

std::string NotAllowed(const std::string& strategy, const std::string& role) {
  return "Strategy '" + strategy + "' is not allowed for role '" + role + "'";
}

// Whether the device template's entry for `role` lists `strategy`: its "allowedStrategies" list,
// else (only when that is no list) its "strategies" list. No template is an error; no roles, no
// entry or no list allows nothing, and an element that is not a text matches nothing.
Result<bool> StrategyAllowed(const hardware::TemplateManager& templates, const db::Device& d, const std::string& role,
                             const std::string& strategy) {
  hardware::TemplatePtr tpl = templates.GetDeviceTemplate(d.Config.DriverID);
  if (!tpl) return Error(kTemplateNotFound);
  const json::Value* roles = json::Member(*tpl, "roles");
  const json::Value* entry = roles != nullptr ? json::Member(*roles, role.c_str()) : nullptr;
  if (entry == nullptr || !entry->is_object()) return false;
  const json::Value* list = json::Member(*entry, "allowedStrategies");
  if (list == nullptr || !list->is_array()) list = json::Member(*entry, "strategies");
  if (list == nullptr || !list->is_array()) return false;
  for (const auto& s : *list)
    if (s.is_string() && s.get<std::string>() == strategy) return true;
  return false;
}

// The stored calibrations as an object to change; anything else starts from an empty one.
json::Value CalibrationsObject(const db::Device& d) {
  return d.Calibrations.is_object() ? d.Calibrations : json::Value::object();
}

// Stores `data` (an object) with a fresh lastCalibrated under `key` of the device's calibrations,
// applies `configure` to its configuration, writes the three columns and answers the device.
// Runs under the write lock, on the row read under it.
template <typename Configure>
http::Response StoreEntry(DeviceCalibrationApi& api, db::Device& device, const std::string& key, json::Value data,
                          Configure&& configure) {
  const db::Time now = db::Now();
  // Kept as maps (members sorted), as they read back from the column.
  json::MapSet(data, "lastCalibrated", db::FormatJsonTime(now));
  json::Value calibrations = CalibrationsObject(device);
  json::MapSet(calibrations, key, std::move(data));
  std::string encoded;
  try {
    encoded = json::Dump(calibrations);
  } catch (const json::EncodeError&) {
    return http::FailReply(500, "Failed to encode calibration data");
  }
  db::DeviceConfig config = device.Config;
  configure(config);
  config.Calibrations = nullptr;  // the older store inside the configuration gives way to the column
  Status st = db::SetDeviceColumns(api.DB, device.ID,
                                   {{"calibrations", std::move(encoded)},
                                    {"config", json::Dump(config.ToJson())},
                                    {"updated_at", db::FormatDbTime(now)}});
  if (!st) return http::FailReply(500, st.error().Message());
  device.Calibrations = std::move(calibrations);
  device.Config = std::move(config);
  device.UpdatedAt = now;
  return DeviceAnswer(device);
}

// The calibration file as the import reads it. Members are matched as records decode them; a
// member of the wrong kind makes the body unreadable.
struct CalibrationFile {
  std::string Schema;
  std::string Role;
  std::string StrategyID;
  const json::Value* Data = nullptr;  // inside the decoded body
};

Result<CalibrationFile> DecodeFile(const json::Value& body) {
  CalibrationFile f;
  std::string exportedAt;
  std::string calibrationKey;
  db::RecordReader top(body, "CalibrationFile");
  top.String("schema", f.Schema).String("exportedAt", exportedAt).String("calibrationKey", calibrationKey);
  if (!top.status()) return top.status().error();
  if (const json::Value* source = json::FindMember(body, "source"); source != nullptr && !source->is_null()) {
    std::string ignored;
    int64_t adcBits = 0;
    db::RecordReader r(*source, "CalibrationSource");
    r.String("deviceName", ignored)
        .String("analyticsLabel", ignored)
        .String("driverId", ignored)
        .String("role", f.Role)
        .String("strategyId", f.StrategyID)
        .String("controllerModel", ignored)
        .Int("adcBits", adcBits);
    if (!r.status()) return r.status().error();
  }
  if (const json::Value* data = json::FindMember(body, "data"); data != nullptr && !data->is_null()) f.Data = data;
  return f;
}

}  // namespace

http::Response SaveCalibration(DeviceCalibrationApi& api, http::Request& req) {
  std::string err;
  auto body = http::BindJson(req, &err);
  if (!body) return http::FailReply(400, err);
  std::string strategy;
  db::RecordReader r(*body, "CalibrationRequest");
  r.String("strategyId", strategy);
  if (!r.status()) return http::FailReply(400, r.status().error().Message());
  // The entry carries lastCalibrated, so only an object can become one.
  const json::Value* data = json::FindMember(*body, "data");
  if (data == nullptr || !data->is_object()) return http::FailReply(400, kDataNotObject);

  std::lock_guard lock(api.Devices.WriteLock());
  auto device = db::FindDevice(api.DB, req.Param("id"));
  if (!device) return http::FailReply(404, kDeviceNotFound);
  const std::string role = SaveRole(*device);
  auto allowed = StrategyAllowed(api.Templates, *device, role, strategy);
  if (!allowed) return http::FailReply(500, allowed.error().Message());
  if (!*allowed) return http::FailReply(400, NotAllowed(strategy, role));
  return StoreEntry(api, *device, EntryKey(role, strategy), *data,
                    [&](db::DeviceConfig& c) { c.ConversionStrategy = strategy; });
}

http::Response DeleteCalibration(DeviceCalibrationApi& api, http::Request& req) {
  const std::string strategy = req.Param("strategyId");
  std::lock_guard lock(api.Devices.WriteLock());
  auto device = db::FindDevice(api.DB, req.Param("id"));
  if (!device) return http::FailReply(404, kDeviceNotFound);
  if (!device->Calibrations.is_object()) return http::Response::Json(200, http::OkMessage("No calibrations to delete"));

  const db::Time now = db::Now();
  const std::string key = EntryKey(SaveRole(*device), strategy);
  if (device->Calibrations.contains(key)) {
    json::Value calibrations = device->Calibrations;
    calibrations.erase(key);
    Status st = db::SetDeviceColumns(
        api.DB, device->ID, {{"calibrations", json::Dump(calibrations)}, {"updated_at", db::FormatDbTime(now)}});
    if (!st) return http::FailReply(500, st.error().Message());
    device->Calibrations = std::move(calibrations);
    device->UpdatedAt = now;
  } else if (device->Config.Calibrations.is_object() && device->Config.Calibrations.contains(strategy)) {
    // An entry of the older store, keyed by the strategy alone.
    db::DeviceConfig config = device->Config;
    config.Calibrations.erase(strategy);
    Status st = db::SetDeviceColumns(api.DB, device->ID,
                                     {{"config", json::Dump(config.ToJson())}, {"updated_at", db::FormatDbTime(now)}});
    if (!st) return http::FailReply(500, st.error().Message());
    device->Config = std::move(config);
    device->UpdatedAt = now;
  }
  return DeviceAnswer(*device);
}

http::Response ExportCalibration(DeviceCalibrationApi& api, http::Request& req) {
  auto device = db::FindDevice(api.DB, req.Param("id"));
  if (!device) return http::FailReply(404, kDeviceNotFound);
  const std::string role = device->Config.GetActiveRole();
  const std::string strategy = device->Config.GetConversionStrategy();
  if (role.empty() || strategy.empty() || strategy == "none")
    return http::FailReply(400, "Device has no active role or calibration strategy configured");

  const std::string key = EntryKey(role, strategy);
  const json::Value* entry = json::Member(device->Calibrations, key.c_str());
  if (entry == nullptr || entry->is_null())
    return http::FailReply(404, "No calibration data found for the active strategy");
  if (!entry->is_object()) return http::FailReply(500, "Calibration data format error");
  json::Value data = *entry;
  data.erase("lastCalibrated");  // the importing device stamps its own

  std::string controllerModel;
  int64_t adcBits = 0;
  if (const std::string& controllerId = device->Hardware.ParentID; !controllerId.empty()) {
    if (auto c = db::FindController(api.DB, controllerId)) {
      controllerModel = c->Type;
      adcBits = num::TruncateToInt64(json::GetNumber(c->ElectricalSpecs, "adc_max", 0));
    }
  }

  json::Value source = json::Value::object();
  source["deviceName"] = device->Name;
  source["analyticsLabel"] = device->AnalyticsLabel;
  source["driverId"] = device->Config.DriverID;
  source["role"] = role;
  source["strategyId"] = strategy;
  source["controllerModel"] = controllerModel;
  source["adcBits"] = adcBits;
  json::Value file = json::Value::object();
  file["schema"] = kCalibrationSchema;
  // "2026-12-15T08:03:14Z": the instant in UTC, whole seconds.
  file["exportedAt"] = FormatRfc3339(std::chrono::floor<std::chrono::seconds>(db::Now()), TimeZone::Utc());
  file["calibrationKey"] = key;
  file["source"] = std::move(source);
  file["data"] = std::move(data);
  return http::Response::Json(200, http::Ok(std::move(file)));
}

http::Response ImportCalibration(DeviceCalibrationApi& api, http::Request& req) {
  // The file is checked on its own before any device is read.
  auto body = json::TryParse(req.body);
  if (!body) return http::FailReply(400, "Invalid request body");
  auto file = DecodeFile(*body);
  if (!file) return http::FailReply(400, "Invalid request body");
  if (file->Schema != kCalibrationSchema)
    return http::FailReply(400, "Invalid calibration file format (schema mismatch)");
  if (file->Data == nullptr || !file->Data->is_object()) return http::FailReply(400, kDataNotObject);

  std::lock_guard lock(api.Devices.WriteLock());
  auto device = db::FindDevice(api.DB, req.Param("id"));
  if (!device) return http::FailReply(404, kDeviceNotFound);
  const std::string role = device->Config.GetActiveRole();
  const std::string current = device->Config.GetConversionStrategy();
  if (file->Role != role)
    return http::FailReply(400,
                           "Role mismatch: file is for '" + file->Role + "', device is configured for '" + role + "'");
  auto allowed = StrategyAllowed(api.Templates, *device, role, file->StrategyID);
  if (!allowed) return http::FailReply(500, allowed.error().Message());
  // The device's own strategy is accepted even when the role does not list it.
  if (!*allowed && file->StrategyID != current) return http::FailReply(400, NotAllowed(file->StrategyID, role));
  const std::string strategy = file->StrategyID;
  return StoreEntry(api, *device, EntryKey(role, strategy), *file->Data, [&](db::DeviceConfig& c) {
    c.ConversionStrategy = strategy;
    c.LegacyStrategy = strategy;
  });
}

}  // namespace vm::inventory
