#include "db/trace_rows.h"

#include <charconv>
#include <cmath>

#include "db/sql_values.h"

namespace vm::db {
namespace {

std::optional<double> NumberFromText(const std::string& s) {
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace

std::optional<double> ReadGeneratedNumber(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  if (c.isInteger() || c.isFloat()) return c.getDouble();
  return NumberFromText(c.getString());
}

const std::string& TraceRowColumns(bool withData) {
  static const std::string generated =
      "sensor_val, actuator_ml, actuator_doses, actuator_duration, device_id, device_name, device_type, "
      "analytics_label, resource_role, captured_flow, captured_start, captured_end";
  static const std::string with =
      "id, session_id, flow_id, timestamp, event_type, node_id, node_label, handle, message, data_json, " + generated;
  static const std::string without =
      "id, session_id, flow_id, timestamp, event_type, node_id, node_label, handle, message, NULL, " + generated;
  return withData ? with : without;
}

ExecutionTraceRow ReadTraceRow(const SQLite::Statement& q, int first) {
  ExecutionTraceRow r;
  int i = first;
  ExecutionTrace& t = r.Trace;
  t.ID = q.getColumn(i++).getInt64();
  t.SessionID = ReadText(q.getColumn(i++));
  t.FlowID = ReadText(q.getColumn(i++));
  t.Timestamp = ReadTime(q.getColumn(i++));
  t.EventType = ReadText(q.getColumn(i++));
  t.NodeID = ReadText(q.getColumn(i++));
  t.NodeLabel = ReadText(q.getColumn(i++));
  t.Handle = ReadText(q.getColumn(i++));
  t.Message = ReadText(q.getColumn(i++));
  t.DataJSON = ReadText(q.getColumn(i++));
  r.SensorVal = ReadGeneratedNumber(q.getColumn(i++));
  r.ActuatorML = ReadGeneratedNumber(q.getColumn(i++));
  r.ActuatorDoses = ReadGeneratedNumber(q.getColumn(i++));
  r.ActuatorDuration = ReadGeneratedNumber(q.getColumn(i++));
  r.DeviceID = ReadText(q.getColumn(i++));
  r.DeviceName = ReadText(q.getColumn(i++));
  r.DeviceType = ReadText(q.getColumn(i++));
  r.AnalyticsLabel = ReadText(q.getColumn(i++));
  r.ResourceRole = ReadText(q.getColumn(i++));
  const SQLite::Column flow = q.getColumn(i++);
  if (flow.isInteger() || flow.isFloat()) {
    r.CapturedFlow = json::FormatNumber(flow.getDouble());
  } else {
    r.CapturedFlow = ReadText(flow);
  }
  r.CapturedStart = ReadGeneratedNumber(q.getColumn(i++));
  r.CapturedEnd = ReadGeneratedNumber(q.getColumn(i++));
  return r;
}

json::Value ExecutionTraceRow::ToJson() const {
  json::Value v = json::Value::object();
  v["id"] = static_cast<uint64_t>(Trace.ID < 0 ? 0 : Trace.ID);
  v["sessionId"] = Trace.SessionID;
  v["flowId"] = Trace.FlowID;
  v["timestamp"] = FormatJsonTime(Trace.Timestamp);
  v["eventType"] = Trace.EventType;
  v["nodeId"] = Trace.NodeID;
  v["nodeLabel"] = Trace.NodeLabel;
  v["handle"] = Trace.Handle;
  v["message"] = Trace.Message;
  if (!Trace.DataJSON.empty()) v["dataJson"] = Trace.DataJSON;
  auto number = [&](const char* key, const std::optional<double>& n) {
    if (n) v[key] = *n;
  };
  auto text = [&](const char* key, const std::string& s) {
    if (!s.empty()) v[key] = s;
  };
  number("sensorVal", SensorVal);
  number("actuatorMl", ActuatorML);
  number("actuatorDoses", ActuatorDoses);
  number("actuatorDuration", ActuatorDuration);
  text("deviceId", DeviceID);
  text("deviceName", DeviceName);
  text("deviceType", DeviceType);
  text("analyticsLabel", AnalyticsLabel);
  text("resourceRole", ResourceRole);
  text("capturedFlow", CapturedFlow);
  number("capturedStart", CapturedStart);
  number("capturedEnd", CapturedEnd);
  return v;
}

}  // namespace vm::db
