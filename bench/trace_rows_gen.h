#pragma once
// The trace rows the history, journal, indices and analytics benchmarks share: a plan's runs over
// 50 sensors and 50 actuators, written into "execution_traces" as the recorder writes them.
//
// Of every ten rows six are readings (a sensor's block end with its standard reading), two are
// actuator rows (an ACTUATOR_SET and the block end after it, alternately ON and OFF, with its
// millilitres, seconds, doses and flow capture) and two carry no device (a LOG and a BLOCK_START).
// `cycle` and `actuatorPairs` change that share: of every `cycle` rows, `actuatorPairs` pairs are
// an actuator's, one LOG and one BLOCK_START, and the rest readings (50 and 9: 18 % block ends).
// The rows are spread evenly over [from, to), oldest first, in runs of 50 rows per session
// ("<plan>_flow_0_<n>"). With `labelledYear`, sensor 0 ("s-0", label "tank_ec") reads once a minute
// of the span: its readings take the place of other sensors' readings, and the first tenth of
// them carry the id of the probe it replaced ("s-0-old") under the same label.
//
//   bench::TraceRowsShape shape{.rows = 1'000'000, .from = a, .to = b};
//   bench::InsertTraceRows(connection, shape);   // one transaction
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/time_service.h"
#include "db/time_text.h"

namespace vm::bench {

inline constexpr int kGenSensors = 50;
inline constexpr int kGenActuators = 50;
inline constexpr const char* kYearDeviceId = "s-0";
inline constexpr const char* kYearDeviceOldId = "s-0-old";
inline constexpr const char* kYearDeviceLabel = "tank_ec";

struct TraceRowsShape {
  int64_t rows = 1'000'000;
  Time from;
  Time to;
  std::chrono::seconds offset{0};  // the offset the timestamps are written with
  bool labelledYear = false;       // sensor 0 once a minute of [from, to)
  std::string plan = "p1";         // the session ids' program prefix
  int rowsPerSession = 50;
  int cycle = 10;         // rows of one turn of the layout above
  int actuatorPairs = 1;  // actuator pairs in each turn; at most (cycle - 2) / 2
};

// The data of a reading of `sensor` (its id, name and label).
inline std::string ReadingJson(const std::string& id, const std::string& label, double value) {
  return R"({"inputs":{"deviceId":")" + id + R"(","deviceName":"Sensor )" + id +
         R"(","deviceType":"SENSOR","analyticsLabel":")" + label +
         R"(","resourceRole":"soil_moisture"},"outputs":{"success":true,"reading_standard":{"val":)" +
         std::to_string(value) + R"(,"unit":"%"}}})";
}

inline std::string ActuatorInputs(int actuator, bool on) {
  const std::string id = "a-" + std::to_string(actuator);
  return R"({"deviceId":")" + id + R"(","deviceName":"Pump )" + id +
         R"(","deviceType":"ACTUATOR","analyticsLabel":"pump_)" + std::to_string(actuator) +
         R"(","resourceRole":"irrigation","action":")" + (on ? "ON" : "OFF") + R"(")";
}

// Writes the rows of `shape` through `c` in one transaction. Answers the number written.
inline int64_t InsertTraceRows(SQLite::Database& c, const TraceRowsShape& shape) {
  SQLite::Statement q(c,
                      "INSERT INTO execution_traces (session_id, flow_id, timestamp, event_type, node_id, "
                      "node_label, handle, message, data_json) VALUES (?, ?, ?, ?, ?, ?, NULL, ?, ?)");
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(shape.to - shape.from);
  const int64_t minutes = std::chrono::duration_cast<std::chrono::minutes>(shape.to - shape.from).count();
  // Readings open every turn; sensor 0 takes one of them per minute.
  const int perTurn = shape.cycle - 2 * shape.actuatorPairs - 2;
  const int64_t readings = shape.rows / shape.cycle * perTurn + std::min<int64_t>(shape.rows % shape.cycle, perTurn);
  int64_t reading = 0, yearRows = 0;
  int actuatorTurn = 0;
  std::string stamp;
  c.exec("BEGIN");
  for (int64_t i = 0; i < shape.rows; ++i) {
    const Time at = shape.from + span * i / shape.rows;
    stamp = db::FormatDbTimeAt(at, shape.offset);
    const std::string session = shape.plan + "_flow_0_" + std::to_string(i / shape.rowsPerSession);
    const int slot = static_cast<int>(i % shape.cycle);
    const int64_t turn = i / shape.cycle;
    std::string type, node, message, data;
    if (slot < perTurn) {
      bool year = false;
      if (shape.labelledYear && readings > 0) {
        year = reading * minutes / readings != (reading + 1) * minutes / readings;
        ++reading;
      }
      if (year) {
        const bool old = yearRows < minutes / 10;
        ++yearRows;
        data = ReadingJson(old ? kYearDeviceOldId : kYearDeviceId, kYearDeviceLabel, 1.5 + (i % 100) * 0.01);
      } else {
        // Sensors 1 to 49 when sensor 0 reads on its own schedule, else all fifty.
        const int sensors = shape.labelledYear ? kGenSensors - 1 : kGenSensors;
        const int sensor = static_cast<int>((turn * perTurn + slot) % sensors) + (shape.labelledYear ? 1 : 0);
        data = ReadingJson("s-" + std::to_string(sensor), "soil_" + std::to_string(sensor), 30.0 + (i % 400) * 0.05);
      }
      type = "BLOCK_END";
      node = "read";
    } else if (slot < perTurn + 2 * shape.actuatorPairs) {
      const int64_t visit = turn * shape.actuatorPairs + (slot - perTurn) / 2;
      const int actuator = static_cast<int>(visit % kGenActuators);
      // Each actuator turns on at its one visit and off at the next.
      const bool on = (visit / kGenActuators) % 2 == 0;
      if ((slot - perTurn) % 2 == 0) {
        type = "ACTUATOR_SET";
        data = R"({"inputs":)" + ActuatorInputs(actuator, on) + "}}";
      } else {
        type = "BLOCK_END";
        const double start = 100.0 + actuatorTurn * 0.5;
        data = R"({"inputs":)" + ActuatorInputs(actuator, on) +
               R"(,"params":{"amount":1},"sensor_capture":{"delta":0.5,"start_val":)" + std::to_string(start) +
               R"(,"end_val":)" + std::to_string(start + 0.5) +
               R"(}},"outputs":{"success":true,"targetMl":25,"duration":5,"witness_status":"final"}})";
        ++actuatorTurn;
      }
      node = "pump";
    } else if (slot == shape.cycle - 2) {
      type = "LOG";
      node = "log";
      message = "moisture checked";
      data = R"({"message":"moisture checked","level":"info"})";
    } else {
      type = "BLOCK_START";
      node = "read";
      data = R"({"windowId":"w-1"})";
    }
    q.reset();
    q.bind(1, session);
    q.bind(2, "flow-1");
    q.bind(3, stamp);
    q.bind(4, type);
    q.bind(5, node);
    q.bind(6, "Node " + node);
    q.bind(7, message);
    q.bind(8, data);
    q.exec();
  }
  c.exec("COMMIT");
  return shape.rows;
}

// The readings of a few sensors at a fixed cadence, as their own flows record them: over each day
// in `days`, every `interval` seconds, one BLOCK_END row for each sensor `devices[d]`, stamped
// `offsets[d]` after the step with the value `value(d, second of the day)`, then `others` times as
// many rows of the plan above over [first day, last day + 24 h). One transaction each. Answers the
// sensors' rows written.
template <typename F>
int64_t InsertCadenceReadings(SQLite::Database& c, const std::vector<std::string>& devices,
                              const std::vector<std::chrono::milliseconds>& offsets, const std::vector<Time>& days,
                              int interval, int others, F&& value) {
  int64_t mine = 0;
  {
    SQLite::Statement q(c,
                        "INSERT INTO execution_traces (session_id, flow_id, node_id, timestamp, event_type, "
                        "data_json) VALUES ('run', 'flow', 'read', ?, 'BLOCK_END', ?)");
    c.exec("BEGIN");
    for (Time day : days)
      for (int s = 0; s < 86'400; s += interval)
        for (size_t d = 0; d < devices.size(); ++d) {
          q.bind(1, db::FormatDbTimeAt(day + std::chrono::seconds(s) + offsets[d], std::chrono::seconds(0)));
          q.bind(2, ReadingJson(devices[d], "", value(d, s)));
          q.exec();
          q.reset();
          ++mine;
        }
    c.exec("COMMIT");
  }
  InsertTraceRows(c, {.rows = others * mine, .from = days.front(), .to = days.back() + std::chrono::hours(24)});
  return mine;
}

}  // namespace vm::bench
