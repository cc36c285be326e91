/*
 * Turns rows of a trace query into records and writes those records as JSON. TraceRowColumns and
 * ReadTraceRow are a pair: the reader goes by position alone, so a column added, dropped or moved
 * in one must change in the other. Both JSON forms go through WriteMembers, which fixes the keys
 * and their order once, whether the output is a value or text appended to a string.
 */
#include "db/trace_rows.h"

#include <charconv>
#include <cmath>

#include "core/json_write.h"
#include "db/sql_values.h"

namespace vm::db {
namespace {

// The whole text must be one finite number: "2.5" gives 2.5, while "12 ml" stops early at the
// space, and "inf" parses but fails the finite check. Empty text and values beyond double's range
// come back as an error code.
std::optional<double> NumberFromText(const std::string& s) {
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace

std::optional<double> ReadGeneratedNumber(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  // Asks for the type the value really has in this row, since SQLite can hold text in a column
  // declared as a number.
  if (c.isInteger() || c.isFloat()) return c.getDouble();
  return NumberFromText(c.getString());
}

// The strings are built once and returned by reference. The variant without data puts NULL where
// data_json stands, so every later column keeps its index.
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
  // Runs on from `first` through all the columns, so a query may select columns of its own ahead
  // of these. Each read must stay in list order.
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
  // A number goes through double to text, so an integer 10 and a real 10.0 both become "10".
  if (flow.isInteger() || flow.isFloat()) {
    r.CapturedFlow = json::FormatNumber(flow.getDouble());
  } else {
    r.CapturedFlow = ReadText(flow);
  }
  r.CapturedStart = ReadGeneratedNumber(q.getColumn(i++));
  r.CapturedEnd = ReadGeneratedNumber(q.getColumn(i++));
  return r;
}

namespace {

// The members of a trace record in their order, for both of its writers: `w` takes Str, Int and
// Num calls, a member left out when null or empty.
template <class W>
void WriteMembers(const ExecutionTraceRow& r, W& w) {
  const ExecutionTrace& t = r.Trace;
  // Clamped because ValueMembers::Int casts to unsigned, where -1 would turn into
  // 18446744073709551615.
  w.Int("id", t.ID < 0 ? 0 : t.ID);
  w.Str("sessionId", t.SessionID).Str("flowId", t.FlowID).Str("timestamp", FormatJsonTime(t.Timestamp));
  w.Str("eventType", t.EventType).Str("nodeId", t.NodeID).Str("nodeLabel", t.NodeLabel).Str("handle", t.Handle);
  w.Str("message", t.Message);
  // Only the members written through these two helpers can be left out; those above appear even
  // when empty.
  auto text = [&](std::string_view key, const std::string& s) {
    if (!s.empty()) w.Str(key, s);
  };
  auto number = [&](std::string_view key, const std::optional<double>& n) {
    if (n) w.Num(key, *n);
  };
  text("dataJson", t.DataJSON);
  number("sensorVal", r.SensorVal);
  number("actuatorMl", r.ActuatorML);
  number("actuatorDoses", r.ActuatorDoses);
  number("actuatorDuration", r.ActuatorDuration);
  text("deviceId", r.DeviceID);
  text("deviceName", r.DeviceName);
  text("deviceType", r.DeviceType);
  text("analyticsLabel", r.AnalyticsLabel);
  text("resourceRole", r.ResourceRole);
  text("capturedFlow", r.CapturedFlow);
  number("capturedStart", r.CapturedStart);
  number("capturedEnd", r.CapturedEnd);
}

// Builds the members into a value; the id is the one integer and never negative.
struct ValueMembers {
  json::Value& v;
  // Returns itself because WriteMembers chains its Str calls.
  ValueMembers& Str(std::string_view key, std::string_view s) {
    v[std::string(key)] = std::string(s);
    return *this;
  }
  ValueMembers& Int(std::string_view key, int64_t n) {
    v[std::string(key)] = static_cast<uint64_t>(n);
    return *this;
  }
  ValueMembers& Num(std::string_view key, double d) {
    v[std::string(key)] = d;
    return *this;
  }
};

}  // namespace

json::Value ExecutionTraceRow::ToJson() const {
  json::Value v = json::Value::object();
  ValueMembers members{v};
  WriteMembers(*this, members);
  return v;
}

void ExecutionTraceRow::WriteJson(std::string& out) const {
  json::ObjectWriter w(out);
  WriteMembers(*this, w);
  w.End();
}

}  // namespace vm::db
