/*
 * Turns a node's params into a block that takes one live reading through the engine context,
 * stores it and reports it. NewSensorReadBlock decodes the params and builds the executor, whose
 * Execute reads the sensor, writes the variable and then gathers the report, in that order. A
 * failed read or variable write fails the block, while a failed lookup of the last reading costs
 * the report some fields. Without tracing, the lookup and the report are skipped.
 */
#include "automation/blocks/sensor_read_block.h"

#include <fmt/format.h>

#include <cstdio>

#include "automation/blocks/block_params.h"
#include "automation/values.h"
#include "core/time_service.h"

namespace vm::automation {

namespace {

// The device fields of a last reading that the block reports, each only when it is a text.
constexpr std::pair<const char*, const char*> kSensorDeviceFields[] = {{"deviceName", "name"},
                                                                       {"deviceType", "type"},
                                                                       {"analyticsLabel", "analyticsLabel"},
                                                                       {"resourceRole", "resourceRole"}};

// Gives null for a missing key as well as for a value that is not an object, so callers need not
// check the shape of a last reading first.
json::Value MemberOrNull(const json::Value& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? json::Value() : *it;
}

}  // namespace

Result<SensorReadParams> DecodeSensorReadParams(const json::Value& params) {
  SensorReadParams p;
  ParamReader r(params, "SensorReadParams");
  r.Text("deviceId", p.DeviceID);
  r.Text("variable", p.Variable);
  r.Text("onFailure", p.OnFailure);
  r.Text("readingType", p.ReadingType);
  r.Int("retryCount", p.RetryCount);
  if (Status s = r.Done(); !s) return s.error();
  return p;
}

Result<std::shared_ptr<BlockExecutor>> NewSensorReadBlock(const Node& node) {
  Result<SensorReadParams> p = DecodeSensorReadParams(node.Params);
  if (!p) return Error::Wrap("invalid params for SENSOR_READ: ", p.error());
  return std::shared_ptr<BlockExecutor>(std::make_shared<SensorReadBlockExecutor>(std::move(*p)));
}

Status SensorReadBlockExecutor::Validate() const {
  if (params_.DeviceID.empty()) return Error("deviceId is required");
  return {};
}

Result<BlockOutcome> SensorReadBlockExecutor::Execute(std::stop_token, EngineContext& ctx) {
  const std::string& deviceId = params_.DeviceID;
  if (deviceId.empty()) return Error("DeviceID is missing");
  fmt::print(stdout, "[SENSOR BLOCK] Reading Device: {}\n", deviceId);

  Result<double> reading = ctx.ReadSensor(deviceId);
  if (!reading) {
    fmt::print(stdout, "[SENSOR BLOCK] Error reading sensor: {}\n", reading.error().Message());
    return reading.error();
  }
  // This number, not the raw reading, goes to both the variable and reading_standard, so the two
  // agree.
  const double clean = ToFloat(RunValue(json::Value(*reading)));
  fmt::print(stdout, "[SENSOR BLOCK] Value Read: {:.2f} (Clean: {})\n", *reading, json::FormatNumber(clean));

  if (!params_.Variable.empty()) {
    if (Status s = ctx.SetVariable(params_.Variable, RunValue(json::Value(clean))); !s)
      return Error::Wrap("failed to set variable " + params_.Variable + ": ", s.error());
  }

  // The last reading only fills in the event's units.
  if (!ctx.Traced()) return BlockOutcome{};

  MapBuilder inputs(7);
  inputs.Add("deviceId", deviceId).Add("variable", params_.Variable).Add("readingType", params_.ReadingType);
  MapBuilder outputs(4);
  outputs.Add("success", true).Add("timestamp", FormatRfc3339(ctx.Now(), TimeZone::Local()));

  // The value is already read and stored, so a failure here is a warning: the event still reports
  // success, without reading_standard and reading_raw.
  Result<json::Value> last = ctx.GetLastReading(deviceId);
  if (!last) {
    fmt::print(stdout, "[SENSOR BLOCK] Warning: Failed to fetch detailed reading units: {}\n", last.error().Message());
  } else {
    for (const auto& [to, from] : kSensorDeviceFields) {
      json::Value v = MemberOrNull(*last, from);
      if (v.is_string()) inputs.Add(to, std::move(v));
    }
    // The value comes from this execution's read, but its unit and the whole raw pair come from
    // the last reading; a member absent there is reported as null.
    outputs.Add("reading_standard", json::Map({{"val", clean}, {"unit", MemberOrNull(*last, "unit")}}));
    outputs.Add("reading_raw",
                json::Map({{"val", MemberOrNull(*last, "raw")}, {"unit", MemberOrNull(*last, "rawUnit")}}));
  }

  json::Value result = MapBuilder(2).Add("inputs", inputs.Take()).Add("outputs", outputs.Take()).Take();
  // Emit gets the map before it is moved into the outcome, so event and completion carry the same
  // content.
  ctx.Emit("SENSOR_READ", "", result);
  return BlockOutcome{"", std::move(result)};
}

}  // namespace vm::automation
