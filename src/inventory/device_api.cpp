/*
 * Turns HTTP requests about device records into calls on the device service or, for ordering and
 * averages, straight on the database, and the outcome into a reply. A handler that needs a body
 * decodes and checks it first, so a malformed one is answered 400 before anything is written.
 * Records and lists go out through the two answer helpers, which have the record code write its
 * own JSON, while the other replies are built as JSON values or plain messages. The handlers keep
 * no state between requests: what they share is reached through the DeviceApi passed in.
 */
#include "inventory/device_api.h"

#include <charconv>
#include <optional>
#include <string>

#include "db/device_store.h"
#include "db/record_helpers.h"
#include "db/record_json.h"
#include "db/sensor_average.h"
#include "inventory/device_service.h"
#include "inventory/written_answer.h"

namespace vm::inventory {
namespace {

// In seconds. The average handler also spells it as the text "1800" for a missing query member, so
// the two change together.
constexpr int64_t kDefaultAveragePeriod = 1800;

http::Response DeviceAnswer(int status, const db::Device& d) {
  return WrittenOk(status, [&](std::string& out) { d.WriteJson(out); });
}

http::Response DeviceListAnswer(const std::vector<db::Device>& devices) {
  return WrittenOk(200, [&](std::string& out) { db::WriteDeviceList(out, devices); });
}

// A decimal integer with an optional sign and nothing else; nullopt when the text is not one.
std::optional<int64_t> ParseInteger(const std::string& text) {
  std::string_view s = text;
  // from_chars accepts a leading minus but no plus, so one plus is dropped here: "+900" gives 900,
  // while "++900" is refused by the next line.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // from_chars stops at the first character it cannot use and still reports success, so the end is
  // compared too: "30s" parses 30 but leaves "s" and is refused. A number beyond int64_t fails
  // through ec.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

struct AverageAnswer {
  std::optional<double> Value;
  int64_t SamplesCount = 0;
  int64_t PeriodSeconds = 0;
  std::string Unit;

  json::Value ToJson() const {
    json::Value v = json::Value::object();
    // Without a value the member is still written, as null, so a client can tell "no reading" from
    // a reading of 0.
    v["value"] = Value ? json::Value(*Value) : json::Value();
    v["samplesCount"] = SamplesCount;
    v["periodSeconds"] = PeriodSeconds;
    v["unit"] = Unit;
    return v;
  }
};

}  // namespace

http::Response GetOrphans(DeviceApi& api, http::Request&) {
  auto list = api.Devices.GetOrphanDevices();
  if (!list) return http::FailReply(500, list.error().Message());
  return DeviceListAnswer(*list);
}

http::Response GetDevices(DeviceApi& api, http::Request& req) {
  auto list = api.Devices.GetDevices(req.QueryOr("deleted", "") == "true");
  if (!list) return http::FailReply(500, list.error().Message());
  return DeviceListAnswer(*list);
}

http::Response GetDevice(DeviceApi& api, http::Request& req) {
  auto d = api.Devices.GetDeviceFormatted(req.Param("id"));
  if (!d) return http::FailReply(404, "Device not found");
  return DeviceAnswer(200, *d);
}

http::Response GetDeviceAverage(DeviceApi& api, http::Request& req) {
  int64_t period = kDefaultAveragePeriod;
  // A period that is no positive integer is not refused: "abc", "0" and "-5" all leave the default
  // in place, while "600" gives 600.
  if (auto n = ParseInteger(req.QueryOr("periodSeconds", "1800")); n && *n > 0) period = *n;

  const std::string key = req.Param("id");
  db::Device device;  // an unknown id or label goes on with an empty record
  if (auto found = db::FindDeviceByIdOrLabel(api.DB, key); found && found->has_value()) device = std::move(**found);

  AverageAnswer answer;
  answer.PeriodSeconds = period;
  // The unit chosen for the device wins over the one its last reading carries; with neither, the
  // text is empty.
  auto unit = [&] {
    if (!device.DisplayUnit.empty()) return device.DisplayUnit;
    return device.LastReading ? device.LastReading->Unit : std::string();
  };
  auto avg = db::CalculateSensorAverage(api.DB, key, period, {.time = api.Time});
  // With no samples in the period, or a failed calculation, the last reading stands in as a single
  // sample. Its age is not checked here, and periodSeconds still reports the period used for the
  // query.
  if (!avg || avg->Count == 0) {
    if (device.LastReading && device.LastReading->Value) {
      answer.Value = device.LastReading->Value;
      answer.SamplesCount = 1;
      answer.Unit = unit();
    } else {
      answer.Unit = device.DisplayUnit;
    }
  } else {
    answer.Value = avg->Value;
    answer.SamplesCount = avg->Count;
    answer.Unit = unit();
  }
  return http::Response::Json(200, http::Ok(answer.ToJson()));
}

http::Response CreateDevice(DeviceApi& api, http::Request& req) {
  std::string err;
  auto body = http::BindJson(req, &err);
  if (!body) return http::FailReply(400, err);
  auto device = db::Device::FromJson(*body);
  if (!device) return http::FailReply(400, device.error().Message());
  // The service gets the record by reference, and the 201 answer is then written from that same
  // object.
  if (Status st = api.Devices.CreateDevice(*device); !st) return http::FailReply(400, st.error().Message());
  return DeviceAnswer(201, *device);
}

http::Response UpdateDevice(DeviceApi& api, http::Request& req) {
  std::string err;
  auto body = http::BindJson(req, &err);
  if (!body) return http::FailReply(400, err);
  if (!body->is_object())
    return http::FailReply(400, "json: cannot unmarshal " + db::JsonKindName(*body) + " into value of type map");
  // What no update may write, and numbers their columns cannot hold, are the client's fault.
  if (Status st = DeviceService::CheckUpdateRequest(*body); !st) return http::FailReply(400, st.error().Message());
  // The body is moved away here, so every check that reads it has to come before. Failures from
  // this point on are answered 500.
  auto updated = api.Devices.UpdateDevice(req.Param("id"), std::move(*body));
  if (!updated) return http::FailReply(500, updated.error().Message());
  return DeviceAnswer(200, *updated);
}

http::Response ReorderDevices(DeviceApi& api, http::Request& req) {
  std::string err;
  auto body = http::BindJson(req, &err);
  if (!body) return http::FailReply(400, err);
  if (!body->is_array())
    return http::FailReply(400,
                           "json: cannot unmarshal " + db::JsonKindName(*body) + " into value of type []ReorderItem");
  // All entries are decoded before the store is called: if the third of five is malformed, the
  // answer is 400 and none of the five is written.
  std::vector<db::DeviceOrderItem> items;
  for (const auto& entry : *body) {
    db::DeviceOrderItem item;
    // The reader fills plain integers, where an absent member and a 0 look the same, so presence
    // is looked up separately below. {"id": "a", "dashboardOrder": 0} sets DashboardOrder to 0 and
    // leaves ControllerOrder unset.
    int64_t dashboard = 0;
    int64_t controller = 0;
    db::RecordReader r(entry, "ReorderItem");
    r.String("id", item.ID).Int("dashboardOrder", dashboard).Int("controllerOrder", controller);
    if (!r.status()) return http::FailReply(400, r.status().error().Message());
    // Zero is an order to store; only an absent or null member leaves the column alone.
    auto given = [&](std::string_view key) {
      const json::Value* m = db::FindMember(entry, key);
      return m != nullptr && !m->is_null();
    };
    if (given("dashboardOrder")) item.DashboardOrder = dashboard;
    if (given("controllerOrder")) item.ControllerOrder = controller;
    items.push_back(std::move(item));
  }
  if (Status st = db::ReorderDevices(api.DB, items); !st) return http::FailReply(500, st.error().Message());
  return http::Response::Json(200, http::OkMessage("Device order updated successfully"));
}

http::Response DeleteDevice(DeviceApi& api, http::Request& req) {
  if (Status st = api.Devices.DeleteDevice(req.Param("id")); !st) return http::FailReply(500, st.error().Message());
  return http::Response::Json(200, http::OkMessage("Device deleted"));
}

http::Response RestoreDevice(DeviceApi& api, http::Request& req) {
  // A body that is absent or not JSON counts as no name.
  std::string name;
  if (auto body = json::TryParse(req.body); body && body->is_object()) name = json::GetString(*body, "name");
  if (Status st = api.Devices.RestoreDevice(req.Param("id"), name); !st)
    return http::FailReply(500, st.error().Message());
  return http::Response::Json(200, http::OkMessage("Device restored"));
}

http::Response HardDeleteDevice(DeviceApi& api, http::Request& req) {
  if (Status st = api.Devices.HardDeleteDevice(req.Param("id")); !st) return http::FailReply(500, st.error().Message());
  return http::Response::Json(200, http::OkMessage("Device permanently deleted"));
}

http::Response DetachDevice(DeviceApi& api, http::Request& req) {
  if (Status st = api.Devices.DetachDevice(req.Param("id")); !st) return http::FailReply(500, st.error().Message());
  return http::Response::Json(200, http::OkMessage("Device detached successfully"));
}

// Follows the device's template from "roles" through one role to its "displayUnits". Only a failed
// device lookup is an error; a template, role or list that is missing or of the wrong kind answers
// 200 with an empty array.
http::Response GetAvailableUnits(DeviceApi& api, http::Request& req) {
  auto d = api.Devices.GetDeviceFormatted(req.Param("id"));
  if (!d) return http::FailReply(404, "Device not found");
  const json::Value empty = json::Value::array();
  if (!d->Template) return http::Response::Json(200, http::Ok(empty));
  const json::Value& tpl = *d->Template;
  auto rolesIt = tpl.find("roles");
  if (rolesIt == tpl.end() || !rolesIt->is_object()) return http::Response::Json(200, http::Ok(empty));
  const json::Value& roles = *rolesIt;

  // The first non-empty name wins: active role, the template's default, the resource role, then
  // the first role listed. A name that is set but absent from the template is not replaced by the
  // next choice: an active role "x" that "roles" lacks gives an empty list, even when defaultRole
  // would match.
  std::string role = d->Config.ActiveRole;
  if (role.empty()) role = json::GetString(tpl, "defaultRole");
  if (role.empty()) role = d->ResourceRole;
  // begin() may only be read when there is a role; with none, the name stays empty and the lookup
  // below finds nothing.
  if (role.empty() && !roles.empty()) role = roles.begin().key();

  auto r = roles.find(role);
  if (r == roles.end() || !r->is_object()) return http::Response::Json(200, http::Ok(empty));
  auto units = r->find("displayUnits");
  if (units == r->end() || !units->is_array()) return http::Response::Json(200, http::Ok(empty));
  return http::Response::Json(200, http::Ok(*units));
}

}  // namespace vm::inventory
