#include "db/init_db.h"

#include <SQLiteCpp/Statement.h>

#include <array>
#include <stdexcept>

#include "core/log.h"
#include "db/execution_traces.h"
#include "db/schema.h"
#include "db/settings_repo.h"

namespace vm::db {
namespace {

Database* g_db = nullptr;

// The measurement standards were once keyed by a numeric id; such a table is dropped so the
// migration recreates it keyed by category (the seeds bring the defaults back).
void DropLegacyStandards(Database& db) {
  auto legacy = db.Try([](SQLite::Database& c) {
    SQLite::Statement q(c, "SELECT count(*) FROM pragma_table_info(?) WHERE name = ?");
    q.bind(1, std::string("measurement_standards"));
    q.bind(2, std::string("id"));
    q.executeStep();
    return q.getColumn(0).getInt64() > 0;
  });
  if (!legacy || !*legacy) return;
  log::Warn("Detected legacy MeasurementStandard schema. Dropping table to fix Primary Key.");
  (void)db.Exec("DROP TABLE measurement_standards");
}

// Indexes for the time-ranged queries of history, indices, analytics and backup. Those on tables
// that do not exist yet fail with a warning and are made at a later start.
void EnsureAnalyticsIndexes(Database& db) {
  static const std::array<const char*, 12> kIndexes = {
      "CREATE INDEX IF NOT EXISTS idx_traces_session_type ON execution_traces(session_id, event_type)",
      "CREATE INDEX IF NOT EXISTS idx_traces_device_timestamp ON execution_traces(device_id, timestamp) "
      "WHERE device_id IS NOT NULL",
      "CREATE INDEX IF NOT EXISTS idx_traces_sensor_val_ts ON execution_traces(sensor_val, timestamp) "
      "WHERE sensor_val IS NOT NULL",
      "CREATE INDEX IF NOT EXISTS idx_traces_actuator_ml_ts ON execution_traces(actuator_ml, timestamp) "
      "WHERE actuator_ml IS NOT NULL",
      "CREATE INDEX IF NOT EXISTS idx_traces_actuator_dur_ts ON execution_traces(actuator_duration, timestamp) "
      "WHERE actuator_duration IS NOT NULL",
      "CREATE INDEX IF NOT EXISTS idx_sysevents_cat_ts ON system_events(category, timestamp)",
      "CREATE INDEX IF NOT EXISTS idx_sysevents_type_ts ON system_events(event_type, timestamp)",
      "CREATE INDEX IF NOT EXISTS idx_sysevents_severity ON system_events(severity, timestamp) "
      "WHERE severity IN ('ERROR','CRITICAL')",
      "CREATE INDEX IF NOT EXISTS idx_traces_type_timestamp ON execution_traces(event_type, timestamp)",
      "CREATE INDEX IF NOT EXISTS idx_traces_label_timestamp ON execution_traces(analytics_label, timestamp) "
      "WHERE analytics_label IS NOT NULL",
      "CREATE INDEX IF NOT EXISTS idx_src_label_bucket ON sensor_readings_compact(analytics_label, bucket_start)",
      "CREATE INDEX IF NOT EXISTS idx_src_type_label_bucket ON sensor_readings_compact(device_type, "
      "analytics_label, bucket_start)",
  };
  for (const char* sql : kIndexes) {
    if (Status st = db.Exec(sql); !st) log::Warn("Index creation failed", {{"error", st.error()}});
  }
  log::Info("Analytics performance indexes verified");
}

// Known defects of stored device rows; each statement may fail (no devices table yet) unnoticed.
void RepairDevices(Database& db) {
  (void)db.Try([](SQLite::Database& c) {
    SQLite::Statement q(c, "UPDATE devices SET last_reading = NULL WHERE last_reading = ? OR last_reading = ?");
    q.bind(1, std::string());
    q.bind(2, std::string("\"\""));
    q.exec();
  });
  (void)db.Exec("UPDATE devices SET created_at = CURRENT_TIMESTAMP WHERE created_at IS NULL");
  (void)db.Exec("UPDATE devices SET updated_at = CURRENT_TIMESTAMP WHERE updated_at IS NULL");
}

}  // namespace

Result<std::unique_ptr<Database>> OpenAndMigrate(const std::string& path, bool debug) {
  PoolOptions options;
  options.maxOpen = 10;
  options.maxIdle = 5;
  options.logStatements = debug;
  auto opened = Database::Open(path, options);
  if (!opened) return Error("Failed to connect to database", opened.error());
  std::unique_ptr<Database> db = std::move(*opened);

  if (Status st = db->Exec("PRAGMA wal_checkpoint(TRUNCATE);"); !st) {
    log::Warn("Failed to execute startup WAL checkpoint", {{"error", st.error()}});
  } else {
    log::Info("Startup WAL checkpoint executed successfully (WAL truncated)");
  }
  log::Info("Database connection established", {{"path", path}});

  DropLegacyStandards(*db);

  if (Status st = Migrate(*db, RecordTables()); !st) return Error("Failed to migrate database", st.error());
  log::Info("Database migration completed");

  if (Status st = MigrateExecutionTraces(*db); !st) return Error("Failed to create execution_traces table", st.error());

  SeedStandards(*db);
  SeedSystemSettings(*db);
  RaiseTraceRetention(*db);

  EnsureAnalyticsIndexes(*db);
  RepairDevices(*db);
  return db;
}

void InitDB(const std::string& path, bool debug) {
  auto db = OpenAndMigrate(path, debug);
  if (!db) {
    const Error& e = db.error();
    log::Fatal(e.Message(), {{"error", e.Cause() != nullptr ? *e.Cause() : e}});
  }
  // The handle lives until the process ends; it is deliberately never destroyed, so that tasks
  // still running at exit never see it closed.
  g_db = db->release();
}

Database& DB() {
  if (g_db == nullptr) throw std::logic_error("database used before InitDB");
  return *g_db;
}

}  // namespace vm::db
