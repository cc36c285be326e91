#pragma once
// Rows of the history written straight into the test's database: settings, trace rows in their
// stored form (data_json as the automation writes it), sessions and system events.
#include <SQLiteCpp/Statement.h>

#include <chrono>
#include <optional>
#include <string>

#include "core/json.h"
#include "db/database.h"
#include "history_fixture.h"

namespace vm::history {

using namespace std::chrono;

// A wall-clock reading of a date and a time of day.
inline LocalTime Wall(year_month_day d, nanoseconds sinceMidnight = 0ns) {
  return LocalTime(local_days(d).time_since_epoch() + sinceMidnight);
}

inline TimeZone Zone(const std::string& name) {
  auto z = TimeZone::Load(name);
  EXPECT_TRUE(z.ok()) << name;
  return z.ok() ? *z : TimeZone::Utc();
}

// One stored trace row: the device part of `inputs`, outputs, the event type and the time text.
struct TraceSpec {
  std::string time;  // stored text, e.g. "2025-01-10 10:29:59.999+02:00"
  std::string eventType = "BLOCK_END";
  std::string deviceId;  // empty: a row without a device
  std::string deviceType = "SENSOR";
  std::string label;
  std::optional<double> reading;                  // outputs.reading_standard.val
  std::string action;                             // inputs.action
  std::optional<double> startVal, endVal, delta;  // inputs.sensor_capture
  std::optional<double> targetMl, duration, doses;
  bool preliminary = false;  // outputs.witness_status "preliminary" (else "final" for actuators)
  std::string session = "run-1";
  std::string flow = "flow-1";
};

// A reading of sensor `device` at `time`.
inline TraceSpec Reading(const std::string& time, double v, const std::string& device = "ph-1") {
  TraceSpec s;
  s.time = time;
  s.deviceId = device;
  s.reading = v;
  return s;
}

inline json::Value TraceData(const TraceSpec& s) {
  json::Value data = json::Value::object();
  json::Value inputs = json::Value::object();
  json::Value outputs = json::Value::object();
  if (!s.deviceId.empty()) {
    inputs["deviceId"] = s.deviceId;
    inputs["deviceName"] = "Device " + s.deviceId;
    inputs["deviceType"] = s.deviceType;
    inputs["analyticsLabel"] = s.label;
    inputs["resourceRole"] = "role";
  }
  if (!s.action.empty()) inputs["action"] = s.action;
  if (s.startVal || s.endVal || s.delta) {
    json::Value capture = json::Value::object();
    capture["sensor_id"] = "witness";
    if (s.startVal) capture["start_val"] = *s.startVal;
    if (s.endVal) capture["end_val"] = *s.endVal;
    if (s.delta) capture["delta"] = *s.delta;
    inputs["sensor_capture"] = capture;
  }
  if (s.doses) inputs["params"] = json::Value::object({{"amount", *s.doses}, {"unit", "doses"}});
  if (s.reading) outputs["reading_standard"] = json::Value::object({{"val", *s.reading}, {"unit", "pH"}});
  if (s.targetMl) outputs["targetMl"] = *s.targetMl;
  if (s.duration) outputs["duration"] = *s.duration;
  if (s.deviceType == "ACTUATOR" || s.deviceType == "actuator")
    outputs["witness_status"] = s.preliminary ? "preliminary" : "final";
  data["inputs"] = inputs;
  data["outputs"] = outputs;
  return data;
}

class TraceRowsTest : public HistoryTest {
 protected:
  void SetSetting(const std::string& key, const std::string& value) {
    auto st = db_->Try([&](SQLite::Database& c) {
      SQLite::Statement q(c,
                          "INSERT INTO system_settings (key, value, category, data_type) VALUES (?, ?, 'Analytics', "
                          "'int') ON CONFLICT(key) DO UPDATE SET value = excluded.value");
      q.bind(1, key);
      q.bind(2, value);
      q.exec();
    });
    ASSERT_TRUE(st.ok()) << st.error().Message();
  }

  int64_t AddTrace(const TraceSpec& s) {
    auto id = db_->Try([&](SQLite::Database& c) {
      SQLite::Statement q(c,
                          "INSERT INTO execution_traces (session_id, flow_id, timestamp, event_type, node_id, "
                          "node_label, handle, message, data_json) VALUES (?, ?, ?, ?, 'n1', 'Node', '', '', ?)");
      q.bind(1, s.session);
      q.bind(2, s.flow);
      q.bind(3, s.time);
      q.bind(4, s.eventType);
      q.bind(5, json::Dump(TraceData(s)));
      q.exec();
      return c.getLastInsertRowid();
    });
    EXPECT_TRUE(id.ok());
    return id.ok() ? *id : 0;
  }

  void Exec(const std::string& sql) { ASSERT_TRUE(db_->Exec(sql).ok()) << sql; }
};

}  // namespace vm::history
