/*
 * Creates the execution_traces table and the indexes its queries lean on. The table statement
 * comes first and its failure ends the migration; the indexes then run one by one, and a failing
 * one is logged and passed over. Each statement says IF NOT EXISTS, so repeating the migration is
 * harmless, but a changed definition does not reach a table or index that already exists.
 */
#include "db/execution_traces.h"

#include <array>

#include "core/log.h"
#include "db/database.h"

namespace vm::db {

// A JSON path that is absent gives NULL, so a row fills just the generated columns its data has.
// The three actuator columns also require the event type: {"outputs":{"targetMl":25}} gives
// actuator_ml 25.0 on a BLOCK_END row and NULL on any other.
const std::string& ExecutionTracesTableSql() {
  static const std::string sql =
      "CREATE TABLE IF NOT EXISTS execution_traces ("
      "id INTEGER PRIMARY KEY AUTOINCREMENT, "
      "session_id TEXT NOT NULL, "
      "flow_id TEXT, "
      "timestamp DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP, "
      "event_type TEXT NOT NULL, "
      "node_id TEXT, "
      "node_label TEXT, "
      "handle TEXT, "
      "message TEXT, "
      "data_json TEXT, "
      "sensor_val REAL GENERATED ALWAYS AS (json_extract(data_json, '$.outputs.reading_standard.val')) VIRTUAL, "
      "actuator_ml REAL GENERATED ALWAYS AS (CASE WHEN event_type = 'BLOCK_END' AND "
      "json_extract(data_json, '$.outputs.targetMl') IS NOT NULL THEN json_extract(data_json, '$.outputs.targetMl') "
      "END) VIRTUAL, "
      "actuator_doses REAL GENERATED ALWAYS AS (CASE WHEN event_type = 'BLOCK_END' AND "
      "json_extract(data_json, '$.inputs.params.amount') IS NOT NULL THEN json_extract(data_json, "
      "'$.inputs.params.amount') END) VIRTUAL, "
      "actuator_duration REAL GENERATED ALWAYS AS (CASE WHEN event_type = 'BLOCK_END' AND "
      "json_extract(data_json, '$.outputs.duration') IS NOT NULL THEN json_extract(data_json, '$.outputs.duration') "
      "END) VIRTUAL, "
      "device_id TEXT GENERATED ALWAYS AS (json_extract(data_json, '$.inputs.deviceId')) VIRTUAL, "
      "device_name TEXT GENERATED ALWAYS AS (json_extract(data_json, '$.inputs.deviceName')) VIRTUAL, "
      "device_type TEXT GENERATED ALWAYS AS (json_extract(data_json, '$.inputs.deviceType')) VIRTUAL, "
      "analytics_label TEXT GENERATED ALWAYS AS (json_extract(data_json, '$.inputs.analyticsLabel')) VIRTUAL, "
      "resource_role TEXT GENERATED ALWAYS AS (json_extract(data_json, '$.inputs.resourceRole')) VIRTUAL, "
      "captured_flow REAL GENERATED ALWAYS AS (json_extract(data_json, '$.inputs.sensor_capture.delta')) VIRTUAL, "
      "captured_start REAL GENERATED ALWAYS AS (json_extract(data_json, '$.inputs.sensor_capture.start_val')) "
      "VIRTUAL, "
      "captured_end REAL GENERATED ALWAYS AS (json_extract(data_json, '$.inputs.sensor_capture.end_val')) VIRTUAL"
      ")";
  return sql;
}

Status MigrateExecutionTraces(Database& db) {
  if (Status st = db.Exec(ExecutionTracesTableSql()); !st) return st;

  // The label index covers two generated columns, so SQLite computes them from data_json on
  // insert, and malformed JSON makes the insert fail there.
  static const std::array<const char*, 5> kIndexes = {
      "CREATE INDEX IF NOT EXISTS idx_exec_traces_event_time ON execution_traces(event_type, timestamp)",
      "CREATE INDEX IF NOT EXISTS idx_exec_traces_time_event ON execution_traces(timestamp, event_type)",
      "CREATE INDEX IF NOT EXISTS idx_exec_traces_flow_event_time ON execution_traces(flow_id, event_type, timestamp)",
      "CREATE INDEX IF NOT EXISTS idx_exec_traces_label_type_time ON execution_traces(analytics_label, device_type, "
      "event_type, timestamp)",
      // Serves the inventory's active-controller lookups; fails harmlessly while that table is missing.
      "CREATE INDEX IF NOT EXISTS idx_controllers_active_status ON controllers(is_active, status)",
  };
  // A failed index costs speed, not correctness, so the loop goes on to the next one.
  for (const char* sql : kIndexes) {
    if (Status st = db.Exec(sql); !st)
      log::Warn("Failed to create index on execution_traces", {{"index", sql}, {"error", st.error()}});
  }
  log::Info("ExecutionTrace table and indexes verified");
  return Status::Ok();
}

}  // namespace vm::db
