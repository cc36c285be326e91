#pragma once
// The table "execution_traces": one row per recorded run event, the hot store of the history.
//
// Writers insert the stored columns only (id, session_id, flow_id, timestamp, event_type, node_id,
// node_label, handle, message, data_json); the twelve generated columns (sensor_val, actuator_ml,
// actuator_doses, actuator_duration, device_id, device_name, device_type, analytics_label,
// resource_role, captured_flow, captured_start, captured_end) are computed from data_json when read
// or indexed and can never be written. data_json is a JSON object or NULL; other text is refused.
#include <string>

#include "core/error.h"

namespace vm::db {

class Database;

// The table's definition ("CREATE TABLE IF NOT EXISTS execution_traces (...)").
const std::string& ExecutionTracesTableSql();

// Creates the table when missing (an existing one is left exactly as it is) and its indexes when
// missing. Fails only when the table cannot be created; index failures are logged as warnings.
Status MigrateExecutionTraces(Database& db);

}  // namespace vm::db
