#include "db/schema.h"

#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "db/database.h"

namespace vm::db {

namespace col {
ColumnDecl Text(std::string name) { return {std::move(name), "text"}; }
ColumnDecl Time(std::string name) { return {std::move(name), "datetime"}; }
ColumnDecl Bool(std::string name) { return {std::move(name), "numeric"}; }
ColumnDecl Int(std::string name) { return {std::move(name), "integer"}; }
ColumnDecl Real(std::string name) { return {std::move(name), "real"}; }
ColumnDecl Key(ColumnDecl c) {
  c.primaryKey = true;
  return c;
}
ColumnDecl AutoId(std::string name) {
  ColumnDecl c{std::move(name), "integer"};
  c.primaryKey = true;
  c.autoIncrement = true;
  return c;
}
}  // namespace col

const std::vector<TableSpec>& RecordTables() {
  using namespace col;
  // Slots without columns belong to record types that are not defined yet.
  // clang-format off
  static const std::vector<TableSpec> tables = {
      // `group` is quoted by the migration like every name, so the keyword is a fine column name.
      {"devices",
       {Key(Text("id")), Text("name"), Text("model"), Text("analytics_label"), Text("type"), Bool("is_enabled"),
        Text("status"), Text("sub_status"), col::Time("last_connection_check"), Text("tags"), Text("group"),
        Text("hardware"), Text("config"), Text("metadata"), Bool("dashboard_pinned"), Int("dashboard_order"),
        {"controller_order", "integer DEFAULT 0"}, Text("base_unit"), Text("display_unit"), Text("display_units"),
        Text("calibrations"), Text("last_reading"), Text("resource_role"), Text("parent_device_id"),
        col::Time("created_at"), col::Time("updated_at"), col::Time("deleted_at")},
       {{"idx_devices_deleted_at", {"deleted_at"}}}},
      // Program templates; the windows are one JSON document in configuration.
      {"templates",
       {Key(Text("id")), {"name", "text NOT NULL"}, Text("description"), {"min_cycle_interval", "integer DEFAULT 60"},
        col::Time("created_at"), col::Time("updated_at"), col::Time("deleted_at"), Text("configuration")},
       {{"idx_templates_deleted_at", {"deleted_at"}}}},
      // At most one row: the plan being run. The three JSON documents are plain text columns.
      {"active_plans",
       {Key(Text("id")), {"source_template_id", "text NOT NULL"}, {"name", "text NOT NULL"},
        {"status", "text NOT NULL"}, Text("last_error"), {"definition_snapshot", "text NOT NULL"},
        Text("runtime_state"), Text("variable_values"), {"has_configuration_gap", "numeric DEFAULT 0"},
        {"missing_variables_count", "integer DEFAULT 0"}, col::Time("created_at"), col::Time("started_at"),
        col::Time("paused_at"), col::Time("stopped_at"),
        // Moves with every change of the snapshot; 1 in window_rows: the window states are rows below.
        {"snapshot_generation", "integer NOT NULL DEFAULT 0"}, {"window_rows", "integer NOT NULL DEFAULT 0"}},
       {}},
      // The active plan's window states, one row each (the state is the window's JSON document), so
      // that a scheduler tick writes the window it handles and nothing else. `revision` grows
      // with every write, so that a reader can ask for what changed since it last read.
      {"active_plan_windows",
       {Key(Text("plan_id")), Key(Text("window_id")), {"state", "text NOT NULL"},
        {"revision", "integer NOT NULL DEFAULT 0"}},
       {{"idx_active_plan_windows_revision", {"plan_id", "revision"}}}},
      // One row per flow run; its times are written in the grower's configured zone.
      {"sessions",
       {Key(Text("id")), Text("parent_session_id"), Text("program_id"), Text("window_id"), Text("trigger_id"),
        {"type", "text NOT NULL"}, {"status", "text NOT NULL"}, {"start_time", "datetime NOT NULL"},
        col::Time("end_time"), Text("meta_json")},
       {{"idx_sessions_parent_session_id", {"parent_session_id"}}, {"idx_sessions_program_id", {"program_id"}},
        {"idx_sessions_window_id", {"window_id"}}, {"idx_sessions_trigger_id", {"trigger_id"}},
        {"idx_sessions_status", {"status"}}}},
      // The eight conn_ columns are the embedded connection record, in its field order.
      {"controllers",
       {Key(Text("id")), Text("name"), Text("description"), Text("mac_address"), Text("type"), Text("status"),
        col::Time("last_connection_check"), Bool("is_active"), Text("ports"), Text("capabilities"), Text("features"),
        Text("conn_type"), Text("conn_serial_port"), Int("conn_baud_rate"), Text("conn_ip"), Int("conn_port"),
        Text("conn_mqtt_id"), Text("conn_mqtt_auth"), Text("conn_mqtt_url"), Text("electrical_specs"),
        col::Time("created_at"), col::Time("updated_at"), col::Time("deleted_at"),
        {"operation_mode", "text DEFAULT 'always_on'"}, {"sleep_interval", "integer DEFAULT 1800"},
        {"wifi_retries", "integer DEFAULT 3"}, {"wifi_retry_delay", "integer DEFAULT 5"}},
       {{"idx_controllers_deleted_at", {"deleted_at"}}}},
      {"relays",
       {Key(Text("id")), Text("name"), Text("type"), Text("status"), Text("controller_id"), Text("channels"),
        Text("connection_strategy"), Text("config"), col::Time("created_at"), col::Time("updated_at"), col::Time("deleted_at")},
       {{"idx_relays_deleted_at", {"deleted_at"}}}},
      // i2_c_address, not i2c_address: the bus listings and the service actions name it so.
      {"expanders",
       {Key(Text("id")), Text("name"), Text("definition_id"), Text("type"), Text("provided_pin_type"), Text("status"),
        Text("controller_id"), Text("bus_port_id"), Int("i2_c_address"), Text("channels"), Text("config"),
        {"controller_order", "integer DEFAULT 0"}, col::Time("created_at"), col::Time("updated_at"), col::Time("deleted_at")},
       {{"idx_expanders_deleted_at", {"deleted_at"}}}},
      {"flows",
       {Key(Text("id")), Text("name"), Text("description"), Text("mode"), Text("nodes"), Text("edges"),
        Text("variables"), Text("zones"), {"validation_status", "text DEFAULT 'VALID'"},
        {"is_active", "numeric DEFAULT 1"}, {"timeout_sec", "integer DEFAULT 0"},
        {"on_timeout", "text DEFAULT 'PAUSE'"}, col::Time("created_at"), col::Time("updated_at"), col::Time("deleted_at")},
       {{"idx_flows_deleted_at", {"deleted_at"}}}},
      {"active_flow_contexts",
       {Key(Text("context_id")), Text("flow_id"), Key(Text("var_id")), Text("value"), Real("tolerance"),
        {"tol_mode", "text DEFAULT 'symmetric'"}, col::Time("created_at")},
       {{"idx_active_flow_contexts_flow_id", {"flow_id"}}}},
      {"system_settings",
       {Key(Text("key")), Text("value"), Text("category"), Text("data_type"), Text("description"),
        col::Time("updated_at")},
       {{"idx_system_settings_category", {"category"}}}},
      // The grower's named insight queries; the request is one JSON text.
      {"saved_queries", {Key(Text("id")), Text("name"), Text("query_json"), col::Time("created_at")}, {}},
      {"measurement_standards",
       {Key(Text("category")), Text("base_unit"), Text("display_unit"), Bool("is_auto"), Int("precision"),
        col::Time("updated_at")},
       {}},
      // Notification records; a provider's configuration is stored only sealed.
      {"notification_providers",
       {Key(Text("id")), {"name", "text NOT NULL"}, {"type", "text NOT NULL"}, Text("config_encrypted"),
        {"is_enabled", "numeric DEFAULT 1"}, col::Time("created_at"), col::Time("updated_at"), col::Time("deleted_at")},
       {{"idx_notification_providers_name", {"name"}, true},
        {"idx_notification_providers_deleted_at", {"deleted_at"}}}},
      {"notification_channels",
       {Key(Text("id")), {"name", "text NOT NULL"}, Text("description"), {"is_system", "numeric DEFAULT 0"},
        col::Time("created_at"), col::Time("updated_at"), col::Time("deleted_at")},
       {{"idx_notification_channels_name", {"name"}, true},
        {"idx_notification_channels_deleted_at", {"deleted_at"}}}},
      // A channel's providers: the pair is the key, so a provider is linked to a channel once.
      {"channel_providers", {Key(Text("notification_channel_id")), Key(Text("notification_provider_id"))}, {}},
      {"notification_rules",
       {Key(Text("id")), {"event", "text NOT NULL"}, Text("channel_id"), {"is_enabled", "numeric DEFAULT 0"},
        Text("template"), col::Time("created_at"), col::Time("updated_at")},
       {{"idx_notification_rules_event", {"event"}, true}}},
      {"resource_definitions",
       {Key(Text("key")), Text("display_name"), Text("description"), Text("base_unit"), Bool("is_tracked"),
        col::Time("updated_at")},
       {}},
      // The agent gateway's audit log; the timestamp is UTC text, so its text order is time order.
      {"agent_audit_entries",
       {AutoId(), col::Time("timestamp"), Text("agent_id"), Text("client_ip"), Text("tool"), Text("args"),
        Bool("success"), Text("error"), Int("duration_ms")},
       {{"idx_agent_audit_entries_timestamp", {"timestamp"}}}},
      {"ui_dashboard_sections",
       {Key(Text("id")), {"section_key", "text NOT NULL"}, Text("title"), Text("config_json"),
        {"sort_order", "integer DEFAULT 0"}, {"is_enabled", "numeric DEFAULT 1"}, col::Time("created_at"),
        col::Time("updated_at")},
       {{"idx_ui_dashboard_sections_section_key", {"section_key"}, true}}},
      // The AI assistant's conversations; a message names its session (deleted with it in code,
      // since foreign keys are not enforced).
      {"ai_chat_sessions",
       {Key(Text("id")), Text("title"), Text("user_id"), col::Time("created_at"), col::Time("updated_at")},
       {}},
      {"ai_chat_messages",
       {Key(Text("id")), {"session_id", "text REFERENCES ai_chat_sessions(id) ON DELETE CASCADE"}, Text("role"),
        Text("content"), Text("metadata"), col::Time("created_at")},
       {{"idx_ai_chat_messages_session_id", {"session_id"}}}},
      // One frozen window of the plan per day (and plan), its details as one JSON text.
      {"journal_windows",
       {Key(Text("id")), {"date", "text NOT NULL"}, {"window_id", "text NOT NULL"}, Text("window_name"),
        Text("program_id"), Text("program_name"), Text("window_start"), Text("window_end"), Text("status"),
        Text("details_json"), col::Time("created_at")},
       {{"idx_journal_windows_date", {"date"}}}},
      // The compact tier: one row per device and half hour, merged by single upserts.
      {"sensor_readings_compact",
       {AutoId(), {"device_id", "text NOT NULL"}, Text("device_name"), Text("analytics_label"), Text("resource_role"),
        Text("device_type"), {"bucket_start", "datetime NOT NULL"}, {"bucket_end", "datetime NOT NULL"},
        Real("sensor_avg"), Real("sensor_min"), Real("sensor_max"), Int("sensor_count"),
        {"actuator_ml_sum", "real DEFAULT 0"}, {"actuator_dur_sum", "real DEFAULT 0"},
        {"actuator_doses_sum", "real DEFAULT 0"}, {"captured_flow_sum", "real DEFAULT 0"}},
       {{"idx_src_device_bucket", {"device_id", "bucket_start"}, true}}},
      // The resource analytics' records: what a resource is made of, the stores it draws from, what
      // was added to a store and what was measured in it. Rows name each other by id only.
      {"resource_profiles",
       {Key(Text("id")), Text("name"), Text("icon"), Text("unit"), Text("device_filters"), Text("stock_source_id"),
        Int("sort_order"), {"is_active", "numeric DEFAULT 1"}, col::Time("created_at"), col::Time("updated_at")},
       {}},
      {"resource_stock_profiles",
       {Key(Text("id")), Text("name"), Text("icon"), Text("unit"), Int("sort_order"),
        {"is_active", "numeric DEFAULT 1"}, col::Time("created_at"), col::Time("updated_at")},
       {}},
      {"resource_refills",
       {AutoId(), Text("stock_profile_id"), Real("amount"), Real("price"), Text("currency"), Text("note"),
        Text("refill_date"), col::Time("created_at")},
       {}},
      {"resource_stock_checkpoints",
       {Key({"id", "uuid"}), {"stock_profile_id", "text NOT NULL"}, {"checkpoint_time", "datetime NOT NULL"},
        {"actual_amount", "real NOT NULL"}, Text("note"), col::Time("created_at")},
       {{"idx_resource_stock_checkpoints_stock_profile_id", {"stock_profile_id"}}}},
      // The grower's configured indices; the sensor mappings and settings are one JSON document.
      {"computed_indices",
       {Key(Text("id")), Text("name"), Text("index_type"), Text("config"), col::Time("created_at"),
        col::Time("updated_at")},
       {}},
      // The grower's configured conclusions; the input mappings and settings are one JSON document.
      {"computed_conclusions",
       {Key(Text("id")), Text("name"), Text("conclusion_type"), Text("config"), col::Time("created_at"),
        col::Time("updated_at")},
       {}},
      // The installation's log outside the flow runs; the time-ranged indexes come with the
      // analytics indexes of init_db.cpp.
      {"system_events",
       {AutoId(), {"timestamp", "datetime NOT NULL"}, {"category", "text NOT NULL"}, {"event_type", "text NOT NULL"},
        {"severity", "text NOT NULL DEFAULT 'INFO'"}, Text("source"), Text("message"), Text("data_json")},
       {{"idx_system_events_timestamp", {"timestamp"}}, {"idx_system_events_category", {"category"}},
        {"idx_system_events_event_type", {"event_type"}}}},
      // One row per program run that has ended, the run's plan snapshot with it.
      {"program_run_histories",
       {Key(Text("id")), {"template_id", "text NOT NULL"}, {"template_name", "text NOT NULL"},
        {"status", "text NOT NULL"}, col::Time("started_at"), col::Time("ended_at"), Int("run_duration_seconds"),
        Text("crash_reason_json"), Text("snapshot_json"), col::Time("created_at")},
       {{"idx_program_run_histories_template_id", {"template_id"}}}},
      // The sensor and actuator facts of one snapshot, the insight engine's input.
      {"insight_sessions",
       {Key(Text("id")), Text("program_id"), Text("window_id"), {"date", "text NOT NULL"},
        {"timestamp", "datetime NOT NULL"}, Text("template_name"), Text("window_name"), Text("window_start"),
        Text("window_end"), Text("sensors_json"), Text("actuators_json")},
       {{"idx_insight_sessions_program_id", {"program_id"}}, {"idx_insight_sessions_window_id", {"window_id"}},
        {"idx_insight_sessions_date", {"date"}}, {"idx_insight_sessions_timestamp", {"timestamp"}}}},
      // The nutrient module's records: columns in field order, times as UTC text (their text order
      // is time order), JSON columns as their JSON text.
      {"fertilizers",
       {Key(Text("id")), Text("name"), Text("description"), Text("brand"), {"eligible_for_mix", "numeric DEFAULT 1"},
        Text("default_lead_element"), Text("default_tank"), Bool("is_liquid"), Text("physical_form"),
        Text("composition_unit"), Real("manual_concentration"), {"category", "text DEFAULT 'nutrient'"},
        {"metadata", "text DEFAULT '{}'"}, Real("density"), Text("group_tag"), Real("n_no3"), Real("n_nh4"),
        Real("n_total"), Real("p"), Real("k"), Real("ca"), Real("mg"), Real("s"), Real("b"), Real("cu"), Real("fe"),
        Real("mn"), Real("mo"), Real("zn"), col::Time("created_at"), col::Time("updated_at"), Text("unit_mapping"),
        Text("stock_unit")},
       {{"idx_fertilizers_group_tag", {"group_tag"}}}},
      {"recipes",
       {Key(Text("id")), Text("name"), Text("description"), Text("crop"), Text("icon"), Text("stage"),
        {"n", "real DEFAULT 0"}, {"no3", "real DEFAULT 0"}, {"nh4", "real DEFAULT 0"}, {"p", "real DEFAULT 0"},
        Real("k"), Real("ca"), Real("mg"), Real("s"), Real("b"), Real("cu"), Real("fe"), Real("mn"), Real("mo"),
        Real("zn"), Real("target_ec"), Real("target_ph"), col::Time("created_at"), col::Time("updated_at")},
       {}},
      {"water_profiles",
       {Key(Text("id")), Text("name"), Real("n"), Real("p"), Real("k"), Real("ca"), Real("mg"), Real("s"), Real("fe"),
        Real("mn"), Real("zn"), Real("cu"), Real("b"), Real("mo"), Real("na"), Real("cl"), Real("ec"), Real("ph"),
        col::Time("created_at"), col::Time("updated_at")},
       {}},
      {"solution_mixes",
       {Key(Text("id")), Text("name"), Text("recipe_id"), Text("water_profile_id"), Real("water_volume_liter"),
        Text("water_volume_unit"), Real("concentration"), {"items", "JSON"}, Real("stock_water_a"),
        Real("stock_water_b"), Real("total_cost"), Real("estimated_ec"), Text("crop"), col::Time("created_at"),
        col::Time("updated_at")},
       {}},
      {"fertilizer_transactions",
       {Key(Text("id")), Text("fertilizer_id"), Text("type"), Real("quantity"), Text("unit"), Real("normalized_qty"),
        Real("total_price"), Real("unit_price"), Text("note"), Text("batch_id"), col::Time("date"),
        col::Time("created_at")},
       {{"idx_fertilizer_transactions_fertilizer_id", {"fertilizer_id"}}}},
      {"diary_objects",
       {Key(Text("id")), Text("name"), Text("description"), Text("type"), Text("growth_stage"),
        {"is_archived", "numeric DEFAULT 0"}, Text("settings"), col::Time("created_at"), col::Time("updated_at")},
       {}},
      {"diary_logs",
       {Key(Text("id")), Text("object_id"), Text("title"), col::Time("recorded_at"), col::Time("event_at"),
        Text("blocks"), Text("last_status_color"), Text("last_status_problems"), Text("last_status_note"),
        Text("last_growth_stage"), col::Time("created_at"), col::Time("updated_at")},
       {{"idx_diary_logs_object_id", {"object_id"}}}},
      // Outputs the server owes an OFF (the owed-off ledger): a command's ttl, a timed run, a run's
      // plain ON held for its owner (due_at_ms null until settled), an OFF a board did not take;
      // written before the output goes on, so the promise survives a crash or a restart. Times are
      // Unix milliseconds.
      {"auto_off_sessions",
       {Key(Text("device_id")), Text("controller_id"), Text("command"), Text("params"), Int("started_at_ms"),
        Int("duration_ms"), Int("due_at_ms"), {"attempts", "integer DEFAULT 0"}, Text("last_error"), Text("owner")},
       {}},
      // Expander channels switched on for a timed test whose switch-off is still owed, so a crash
      // does not leave a relay on for good: the next start sends the switch-off.
      {"channel_test_pulses", {Key(Text("id")), Text("expander_id"), Int("channel"), Int("due_at_ms")}, {}},
  };
  // clang-format on
  return tables;
}

namespace {

// Backticks, not double quotes: SQLite reads a double-quoted name that matches no column as a
// text literal, which would turn a misspelt index column into an index on a constant.
std::string Quote(const std::string& ident) {
  std::string out = "`";
  for (char c : ident) {
    if (c == '`') out += '`';
    out += c;
  }
  return out + "`";
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool TableExists(SQLite::Database& c, const std::string& name) {
  SQLite::Statement q(c, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ? COLLATE NOCASE");
  q.bind(1, name);
  q.executeStep();
  return q.getColumn(0).getInt64() > 0;
}

std::set<std::string> ColumnNames(SQLite::Database& c, const std::string& table) {
  SQLite::Statement q(c, "SELECT name FROM pragma_table_info(?)");
  q.bind(1, table);
  std::set<std::string> names;
  while (q.executeStep()) names.insert(Lower(q.getColumn(0).getString()));
  return names;
}

}  // namespace

std::string CreateTableSql(const TableSpec& table) {
  std::string sql = "CREATE TABLE " + Quote(table.name) + " (";
  std::vector<std::string> keys;
  bool inlineKey = false;
  for (size_t i = 0; i < table.columns.size(); ++i) {
    const auto& c = table.columns[i];
    if (i > 0) sql += ",";
    sql += Quote(c.name) + " " + c.decl;
    if (c.autoIncrement) {
      sql += " PRIMARY KEY AUTOINCREMENT";
      inlineKey = true;
    } else if (c.primaryKey) {
      keys.push_back(Quote(c.name));
    }
  }
  if (!inlineKey && !keys.empty()) {
    sql += ",PRIMARY KEY (";
    for (size_t i = 0; i < keys.size(); ++i) sql += (i > 0 ? "," : "") + keys[i];
    sql += ")";
  }
  return sql + ")";
}

std::string CreateIndexSql(const TableSpec& table, const IndexSpec& index) {
  std::string sql = index.unique ? "CREATE UNIQUE INDEX IF NOT EXISTS " : "CREATE INDEX IF NOT EXISTS ";
  sql += Quote(index.name) + " ON " + Quote(table.name) + " (";
  for (size_t i = 0; i < index.columns.size(); ++i) sql += (i > 0 ? "," : "") + Quote(index.columns[i]);
  sql += ")";
  if (!index.where.empty()) sql += " WHERE " + index.where;
  return sql;
}

Status Migrate(Database& db, const std::vector<TableSpec>& tables) {
  return db.Transaction([&](SQLite::Database& c) -> Status {
    for (const auto& t : tables) {
      if (!t.Defined()) continue;
      try {
        if (!TableExists(c, t.name)) {
          c.exec(CreateTableSql(t));
        } else {
          auto have = ColumnNames(c, t.name);
          for (const auto& column : t.columns) {
            if (have.count(Lower(column.name)) > 0) continue;
            // Key constraints cannot be added to an existing table; the column comes with its type.
            c.exec("ALTER TABLE " + Quote(t.name) + " ADD COLUMN " + Quote(column.name) + " " + column.decl);
          }
        }
        for (const auto& index : t.indexes) c.exec(CreateIndexSql(t, index));
      } catch (const SQLite::Exception& e) {
        return Error(t.name + ": " + e.what());
      }
    }
    return Status::Ok();
  });
}

}  // namespace vm::db
