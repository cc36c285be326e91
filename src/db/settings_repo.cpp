/*
 * Keeps settings and measurement standards in their SQLite tables and supplies their default rows.
 * One field table per record type drives JSON, SELECT, INSERT and binding alike, so these agree on
 * names and order. Saving is the same insert with a conflict clause that turns it into an update.
 * Seeding looks up each default and inserts it only when the lookup succeeds and finds nothing.
 */
#include "db/settings_repo.h"

#include <SQLiteCpp/Statement.h>

#include "core/log.h"
#include "db/database.h"
#include "db/field_table.h"
#include "db/prepared.h"
#include "db/sql_values.h"

namespace vm::db {

// --- records ---

const FieldTable<SystemSetting>& SystemSetting::Table() {
  using S = SystemSetting;
  // Each entry ties a JSON member and a column to a field of the record. A new field needs its
  // column in the database and also a place in the conflict clause of SaveSystemSetting, which
  // lists its columns by hand. The static is built once, on the first call, and lives as long as
  // the program, so returning a reference is sound.
  static const FieldTable<S> t("SystemSetting", "system_settings",
                               {
                                   {"key", "key", &S::Key},
                                   {"value", "value", &S::Value},
                                   {"category", "category", &S::Category},
                                   {"dataType", "data_type", &S::DataType},
                                   {"description", "description", &S::Description},
                                   {"updatedAt", "updated_at", &S::UpdatedAt},
                               });
  return t;
}

json::Value SystemSetting::ToJson() const { return Table().ToJson(*this); }

// Decoding fills a default record, so what the body leaves out keeps its initial value; a decoding
// error is handed to the caller in place of the record.
Result<SystemSetting> SystemSetting::FromJson(const json::Value& body) {
  SystemSetting s;
  if (Status st = Table().Decode(body, s); !st) return st.error();
  return s;
}

const FieldTable<MeasurementStandard>& MeasurementStandard::Table() {
  using M = MeasurementStandard;
  // The time's JSON member is spelled "UpdatedAt" here but "updatedAt" for settings; clients see
  // these names, so changing either changes the API.
  static const FieldTable<M> t("MeasurementStandard", "measurement_standards",
                               {
                                   {"category", "category", &M::Category},
                                   {"baseUnit", "base_unit", &M::BaseUnit},
                                   {"displayUnit", "display_unit", &M::DisplayUnit},
                                   {"isAuto", "is_auto", &M::IsAuto},
                                   {"precision", "precision", &M::Precision},
                                   {"UpdatedAt", "updated_at", &M::UpdatedAt},
                               });
  return t;
}

json::Value MeasurementStandard::ToJson() const { return Table().ToJson(*this); }

Result<MeasurementStandard> MeasurementStandard::FromJson(const json::Value& body) {
  MeasurementStandard s;
  if (Status st = Table().Decode(body, s); !st) return st.error();
  return s;
}

namespace {

// The row `q` stands on; no field of these records fails its read.
template <class R>
R ReadRecordRow(const SQLite::Statement& q) {
  // The statement must already have stepped onto a row, which the callers check with
  // executeStep().
  R r;
  (void)R::Table().Read(q, r);
  return r;
}

// Inserts every stored field, times in the process's zone as the store writes them; `onConflict`
// goes on the statement (an upsert's clause).
template <class R>
Status InsertRecordRow(Database& db, const R& r, std::string_view onConflict = {}) {
  return db.Try([&](SQLite::Database& c) {
    // The clause is appended without a separator, so it must begin with a space, as those of the
    // two save functions do. Left empty, the statement is a plain insert and an existing key makes
    // it fail.
    SQLite::Statement q(c, R::Table().InsertSql() + std::string(onConflict));
    // Binding starts at parameter 1, the first in SQLite's numbering. The conflict clause adds no
    // parameters of its own, because it takes its values from "excluded".
    R::Table().Bind(q, r, 1, FormatDbTime);
    q.exec();
  });
}

}  // namespace

// --- system_settings ---

Result<std::vector<SystemSetting>> ListSystemSettings(Database& db) {
  return db.Try([](SQLite::Database& c) {
    // IS NOT also keeps a row whose key is NULL, which a plain inequality would drop.
    SQLite::Statement q(c, SystemSetting::Table().SelectSql() + " WHERE key IS NOT ? ORDER BY rowid");
    q.bind(1, kAiConfigKey);
    return SystemSetting::Table().ReadAll(q);
  });
}

// The result has two layers: an error when the query fails, and an empty optional when no row has
// the key. Seeding relies on the difference, since only the second case may lead to an insert.
Result<std::optional<SystemSetting>> FindSystemSetting(Database& db, const std::string& key) {
  return db.Try([&](SQLite::Database& c) -> std::optional<SystemSetting> {
    Prepared qKept(c, SystemSetting::Table().SelectSql() + " WHERE key = ? LIMIT 1");
    // The reference points at the statement held by qKept, so it must not be used beyond this
    // scope.
    SQLite::Statement& q = *qKept;
    q.bind(1, key);
    if (!q.executeStep()) return std::nullopt;
    return ReadRecordRow<SystemSetting>(q);
  });
}

Status InsertSystemSetting(Database& db, const SystemSetting& s) { return InsertRecordRow(db, s); }

// Needs a unique constraint on "key" for the conflict clause to apply. Every column but the key is
// overwritten from the record, so callers pass a complete row; an empty Category would erase the
// stored one. The update happens in place and keeps the rowid, so an edited setting does not move
// in the list, as it would with a delete and a new insert.
Status SaveSystemSetting(Database& db, const SystemSetting& s) {
  return InsertRecordRow(db, s,
                         " ON CONFLICT(key) DO UPDATE SET "
                         "value = excluded.value, category = excluded.category, data_type = excluded.data_type, "
                         "description = excluded.description, updated_at = excluded.updated_at");
}

// A stored empty value comes back as an empty string, not as nullopt, so callers can tell it from
// a missing key.
std::optional<std::string> GetSettingValue(Database& db, const std::string& key) {
  auto found = FindSystemSetting(db, key);
  if (!found || !found->has_value()) return std::nullopt;
  return (*found)->Value;
}

// --- measurement_standards ---

Result<std::vector<MeasurementStandard>> ListMeasurementStandards(Database& db) {
  return db.Try([](SQLite::Database& c) {
    // Rowid order keeps the list stable across edits, because saving updates a row in place.
    SQLite::Statement q(c, MeasurementStandard::Table().SelectSql() + " ORDER BY rowid");
    return MeasurementStandard::Table().ReadAll(q);
  });
}

Result<std::optional<MeasurementStandard>> FindMeasurementStandard(Database& db, const std::string& category) {
  return db.Try([&](SQLite::Database& c) -> std::optional<MeasurementStandard> {
    SQLite::Statement q(c, MeasurementStandard::Table().SelectSql() + " WHERE category = ? LIMIT 1");
    q.bind(1, category);
    if (!q.executeStep()) return std::nullopt;
    return ReadRecordRow<MeasurementStandard>(q);
  });
}

Status InsertMeasurementStandard(Database& db, const MeasurementStandard& s) { return InsertRecordRow(db, s); }

// The base unit is written too, so a caller that means to leave it alone must start from the
// stored row, as the update handler does.
Status SaveMeasurementStandard(Database& db, const MeasurementStandard& s) {
  return InsertRecordRow(db, s,
                         " ON CONFLICT(category) DO UPDATE SET "
                         "base_unit = excluded.base_unit, display_unit = excluded.display_unit, "
                         "is_auto = excluded.is_auto, precision = excluded.precision, "
                         "updated_at = excluded.updated_at");
}

// --- defaults ---

const std::vector<MeasurementStandard>& DefaultMeasurementStandards() {
  // The values follow the member order of the record: category, base unit, display unit, automatic
  // choice, decimals. Volume, for instance, is kept in ml and shown in L with 2 decimals, so 1500
  // ml reads as 1.50 L. The time stays at zero here and is set when the row is seeded.
  static const std::vector<MeasurementStandard> rows = {
      {"Volume", "ml", "L", false, 2},
      {"Temperature", "C", "C", false, 1},
      {"Time", "sec", "sec", false, 0},
      {"Conductivity", "uS/cm", "mS/cm", false, 2},
      {"Acidity", "pH", "pH", false, 2},
      {"Potential", "mV", "mV", false, 0},
      {"Concentration", "mg/L", "mg/L", false, 2},
      {"Pressure", "psi", "psi", false, 1},
      {"PAR", "umol/m2/s", "umol/m2/s", false, 0},
      {"Illuminance", "lux", "lux", false, 0},
      {"Flow", "L/min", "L/min", false, 1},
      {"Distance", "mm", "cm", false, 1},
      {"Weight", "g", "g", false, 1},
      {"Sound Level", "dBA", "dBA", false, 1},
      {"Voltage", "V", "V", false, 2},
  };
  return rows;
}

namespace {

// Goes through the JSON library because the value column holds text: the whole object is stored as
// one dumped string, with quoting handled by the library.
std::string DefaultAutomixSettings() {
  json::Value v = json::Value::object();
  v["macroPriority"] = json::Value::array({"p", "ca", "n", "mg", "k", "s"});
  v["microPriority"] = json::Value::array({"fe", "b", "mn", "zn", "cu", "mo"});
  v["overshootWarnPct"] = 115;
  v["nh4MaxPct"] = 10;
  v["excludeElements"] = json::Value::array();
  return json::Dump(v);
}

}  // namespace

const std::vector<SystemSetting>& DefaultSystemSettings() {
  // Values are text whatever their data type, so numbers and flags are quoted. Changing one here
  // affects only databases that lack the row, because seeding leaves existing rows alone. The
  // retention default of "180" matches the minimum that RaiseTraceRetention enforces; keep the two
  // in step.
  static const std::vector<SystemSetting> rows = {
      {"ui.show_welcome", "true", "UI", "bool", "Show the Welcome onboarding modal on system startup."},
      {"mixer.automix_settings", DefaultAutomixSettings(), "Mixer", "json",
       "AutoMix generator settings: element priority order, warning thresholds, excluded elements."},
      {kHotRetentionKey, "180", "Analytics", "int",
       "Days to keep raw high-resolution traces in HOT layer (execution_traces)."},
      {"analytics.compact_bucket_minutes", "30", "Analytics", "int",
       "Bucket size in minutes for compacting sensor readings to the WARM layer."},
      {"analytics.archive_enabled", "true", "Analytics", "bool",
       "Create yearly SQLite archive files when permanently removing raw traces."},
      {"analytics.compaction_hour", "3", "Analytics", "int",
       "Internal hour (0-23) for nightly database compaction worker to run."},
      {"analytics.compaction_batch_size", "5000", "Analytics", "int",
       "Number of trace records to process and delete per batch to avoid DB lockout."},
      {"crash_recovery.auto_resolve_timeout", "60", "Crash Recovery", "int",
       "Auto-resolve timeout in seconds for crash recovery upon startup."},
      {"crash_recovery.default_action", "ignore", "Crash Recovery", "string",
       "Default action to take on timeout: ignore, resume, or stop."},
      {"system.max_pause_minutes", "60", "Time", "int",
       "Maximum time in minutes an Active Plan can be paused before triggering fail-safe action."},
      {"system.pause_timeout_action", "auto_resume", "Time", "string",
       "Fail-safe action to execute when pause duration expires: auto_resume or stop."},
      {"automation.runaway_rows_per_second", "1000", "Automation", "int",
       "Trace rows a second a flow run may record; a run that would record more is held for the rest of the second."},
      {"automation.runaway_seconds", "30", "Automation", "int",
       "Seconds in a row a run may be held at the trace-row bound before it is stopped as a runaway."},
  };
  return rows;
}

void SeedStandards(Database& db) {
  for (const auto& def : DefaultMeasurementStandards()) {
    auto found = FindMeasurementStandard(db, def.Category);
    // A lookup that fails for another reason than a missing row leaves the row alone.
    if (!found || found->has_value()) continue;
    // The defaults are shared and const, so the time is set on a copy.
    MeasurementStandard row = def;
    row.UpdatedAt = Now();
    // This is a plain insert, not a save: if another writer adds the category after the lookup,
    // the insert fails and that writer's row stays. One failure is logged and the loop goes on to
    // the next default.
    if (Status st = InsertMeasurementStandard(db, row); !st) {
      log::Error("Failed to seed standard", {{"category", row.Category}, {"error", st.error()}});
      continue;
    }
    log::Info("Seeded MeasurementStandard", {{"category", row.Category}});
  }
}

void SeedSystemSettings(Database& db) {
  for (const auto& def : DefaultSystemSettings()) {
    auto found = FindSystemSetting(db, def.Key);
    // A row counts as present even when its value is empty or was edited. After a failed lookup
    // the default is skipped without a log entry, and a later call can still add it.
    if (!found || found->has_value()) continue;
    SystemSetting row = def;
    row.UpdatedAt = Now();
    if (Status st = InsertSystemSetting(db, row); !st) {
      log::Error("Failed to seed system setting", {{"key", row.Key}, {"error", st.error()}});
      continue;
    }
    log::Info("Seeded SystemSetting", {{"key", row.Key}});
  }
}

void RaiseTraceRetention(Database& db) {
  // Raw traces are never kept for less than 180 days; a value that is not a number counts as 0.
  (void)db.Try([](SQLite::Database& c) {
    // CAST reads the leading digits of the text: "90" gives 90 and is raised, "365" stays, and
    // "abc" gives 0 and is raised. COALESCE covers a NULL value, which would otherwise fail the
    // comparison. Being an UPDATE, it does nothing when the row is missing.
    SQLite::Statement q(c,
                        "UPDATE system_settings SET value = ?, updated_at = ? "
                        "WHERE key = ? AND COALESCE(CAST(value AS INTEGER), 0) < ?");
    // The new value is bound as text, the form in which settings are stored.
    q.bind(1, std::string("180"));
    BindTime(q, 2, Now());
    q.bind(3, std::string(kHotRetentionKey));
    // The limit must be bound as an integer. SQLite sorts every integer before any text, so a
    // bound "180" would match all values, 365 included.
    q.bind(4, 180);
    q.exec();
  });
}

}  // namespace vm::db
