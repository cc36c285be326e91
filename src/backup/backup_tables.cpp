/*
 * Converts database rows to backup JSON and file rows back to column values, with one pair of
 * functions for each entity key. BuildTables gathers the pairs once in a fixed order, and
 * FindBackupTable hands out pointers into that list. Going out, a SELECT runs through ExportWith,
 * the record's reader fills a record and its JSON form joins an array. Coming in, the record's
 * decoder checks the row, then its cells are cut down to the columns the row carries. Devices,
 * relays and controllers have builders of their own; the other tables share FieldTableRows.
 */
#include "backup/backup_tables.h"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <optional>
#include <span>

#include "db/controller_store.h"
#include "db/dashboard.h"
#include "db/device_store.h"
#include "db/diary_store.h"
#include "db/field_table.h"
#include "db/flow_store.h"
#include "db/journal_rows.h"
#include "db/notification_store.h"
#include "db/nutrient_store.h"
#include "db/relay_store.h"
#include "db/resource_definition_store.h"
#include "db/resource_profile_store.h"
#include "db/saved_query_store.h"
#include "db/session_store.h"
#include "db/settings_repo.h"
#include "db/template_store.h"

namespace vm::backup {
namespace {

using db::CustomField;
using db::FieldTable;

// How a table's rows are chosen and keyed.
struct RowRules {
  // Set it only for a table that has a deleted_at column, since the filter names that column and
  // the SELECT would otherwise fail. Decoding does not look at this flag.
  bool softDelete = false;    // rows whose deleted_at is set are not exported
  std::string_view autoId{};  // an auto-increment id column: absent or 0 leaves it to the database
  // The stored form of the table's times, as its store writes them: most stores write the
  // process's zone, the nutrient and diary records and the saved queries UTC.
  std::string (*timeText)(db::Time) = db::FormatDbTime;
};

constexpr RowRules kSoftDeleted{.softDelete = true};
constexpr RowRules kUtcTimes{.timeText = db::StoredUtcTime};

// For columns "id, name" of "relays" with softDelete this gives "SELECT id, name FROM relays WHERE
// deleted_at IS NULL". The names go in unquoted, so they have to come from the code and not from a
// file. There is no ORDER BY, so callers may not rely on an order of rows.
std::string SelectSql(const std::string& columns, std::string_view table, bool softDelete) {
  return "SELECT " + columns + " FROM " + std::string(table) + (softDelete ? " WHERE deleted_at IS NULL" : "");
}

// Every row that `sql` selects, each turned into its JSON form by `read`.
template <class ReadRow>
Result<json::Value> ExportWith(SQLite::Database& c, const std::string& sql, ReadRow read) {
  // Preparing, stepping and reading columns all happen inside the try, so an SQLite exception from
  // any of them becomes an Error. The first row that cannot be read ends the export, and the rows
  // gathered so far are dropped.
  try {
    SQLite::Statement q(c, sql);
    // Starting from an explicit array makes an empty table export as [] rather than null.
    json::Value out = json::Value::array();
    while (q.executeStep()) {
      Result<json::Value> row = read(q);
      if (!row) return row.error();
      out.push_back(std::move(*row));
    }
    return out;
  } catch (const SQLite::Exception& e) {
    return Error(e.what());
  }
}

// The rows of a record described by a field table: read with the table's columns, written by the
// record's own JSON form, decoded by the record's own decoder where it has one (else the table's,
// which is the nutrient and diary records' own).
template <class R, class ToJson>
BackupTable FieldTableRows(std::string_view key, const FieldTable<R>& table, ToJson toJson, RowRules rules = {}) {
  BackupTable t;
  // The key is a view, not a copy; BuildTables passes string literals, which live as long as the
  // program.
  t.key = key;
  t.table = table.Table();
  // The field table is captured by reference and has to outlive the list that BackupTables keeps,
  // while toJson and rules are locals of this call and are therefore copied into the function.
  t.exportRows = [&table, toJson, rules](SQLite::Database& c) -> Result<json::Value> {
    return ExportWith(c, SelectSql(table.Columns(), table.Table(), rules.softDelete),
                      [&](const SQLite::Statement& q) -> Result<json::Value> {
                        R r;
                        // The SELECT above lists the columns with table.Columns(), so the
                        // positions Read relies on come from the same field table.
                        if (Status st = table.Read(q, r); !st) return st.error();
                        return toJson(r);
                      });
  };
  t.decodeRow = [&table, rules](const json::Value& row) -> Result<RowValues> {
    R r;
    // The choice is made at compile time: a record type with a static FromJson is decoded by it,
    // and any other type by the field table. Adding a FromJson to a record therefore changes how
    // its backup rows are checked, with no edit here.
    if constexpr (requires { R::FromJson(row); }) {
      // The record's own decoder, with the checks it makes beyond the field kinds.
      auto decoded = R::FromJson(row);
      if (!decoded) return decoded.error();
      r = std::move(*decoded);
    } else if (Status st = table.Decode(row, r); !st) {
      return st.error();
    }
    // The original row goes along with the record because the record alone cannot tell an absent
    // member from one that holds an empty value.
    RowValues values = table.Values(std::move(r), &row, rules.timeText);
    // A row with "id": 0 decodes to the pair ("id", 0), which is removed here so that the insert
    // does not store a literal 0; an id of 7 stays and is restored as 7.
    if (!rules.autoId.empty()) {
      std::erase_if(values, [&](const auto& v) {
        const auto* id = std::get_if<int64_t>(&v.second);
        return v.first == rules.autoId && id != nullptr && *id == 0;
      });
    }
    return values;
  };
  return t;
}

template <class R>
json::Value OwnJson(const R& r) {
  return r.ToJson();
}

// The JSON key a column is decoded from; "connection.ip" names a member of a nested object.
struct KeyColumn {
  std::string_view column;
  std::string_view key;
};

// Tells whether the row has the member at all, whatever its value. "connection.ip" splits at index
// 10 into "connection" and "ip", and both have to be found. Only the first dot splits, so a path
// reaches one level down at most.
bool RowCarries(const json::Value& row, std::string_view path) {
  const size_t dot = path.find('.');
  if (dot == std::string_view::npos) return json::FindMember(row, path) != nullptr;
  const json::Value* outer = json::FindMember(row, path.substr(0, dot));
  return outer != nullptr && json::FindMember(*outer, path.substr(dot + 1)) != nullptr;
}

// Keeps the columns whose key the row carries; every column must have one.
Result<RowValues> CarriedColumns(const json::Value& row, RowValues all, std::span<const KeyColumn> keys) {
  RowValues out;
  for (auto& [column, value] : all) {
    const auto k = std::find_if(keys.begin(), keys.end(), [&](const KeyColumn& kc) { return kc.column == column; });
    // The lookup comes before the check of the row, so a store column without an entry in the key
    // list fails each row, even one that does not carry it. A column added to the relay or
    // controller store needs its entry here too.
    if (k == keys.end()) return Error("no JSON key for column " + column);
    if (RowCarries(row, k->key)) out.emplace_back(std::move(column), std::move(value));
  }
  return out;
}

// A column value written as JSON (the relay and controller stores' form) in its stored form.
db::SqlValue StoredCell(std::string_view column, const json::Value& v) {
  if (v.is_null()) return nullptr;
  if (v.is_string()) {
    const bool isTime = column.ends_with("_at") || column == "last_connection_check";
    if (isTime) {
      if (auto t = db::ParseJsonTime(v.get_ref<const std::string&>())) return db::FormatDbTime(*t);
    }
    return v.get<std::string>();
  }
  if (v.is_boolean()) return int64_t{v.get<bool>() ? 1 : 0};
  // Whole numbers are tested before the general number case, which would match them as well and
  // turn them into doubles.
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) return static_cast<int64_t>(v.get<uint64_t>());
  if (v.is_number()) return v.get<double>();
  // Arrays and objects end up here and are stored as their JSON text.
  return json::Dump(v);
}

RowValues StoredCells(const std::vector<std::pair<std::string, json::Value>>& cells) {
  RowValues out;
  out.reserve(cells.size());
  for (const auto& [column, v] : cells) out.emplace_back(column, StoredCell(column, v));
  return out;
}

// --- devices, relays, controllers: their stores' own readers, writers and decoders ---

BackupTable DeviceRows() {
  BackupTable t;
  t.key = "devices";
  t.table = db::Device::TableName();
  t.exportRows = [](SQLite::Database& c) {
    return ExportWith(
        c, SelectSql(db::DeviceSelectColumns(), "devices", true),
        [](const SQLite::Statement& q) -> Result<json::Value> { return db::ReadStoredDevice(q).ToJson(); });
  };
  // Decoding is the same as for a field table, but the export above uses the device store's own
  // column list and reader, which have to agree on the column order.
  t.decodeRow = [](const json::Value& row) -> Result<RowValues> {
    auto d = db::Device::FromJson(row);
    if (!d) return d.error();
    return db::Device::Table().Values(*d, &row, db::FormatDbTime);
  };
  return t;
}

// CarriedColumns looks up each relay column here to learn which member of the file row decides
// whether it is inserted. The spelling differs between the two sides, as in controller_id and
// "controllerId" or created_at and "CreatedAt".
constexpr KeyColumn kRelayKeys[] = {
    {"id", "id"},
    {"name", "name"},
    {"type", "type"},
    {"status", "status"},
    {"controller_id", "controllerId"},
    {"channels", "channels"},
    {"connection_strategy", "connectionStrategy"},
    {"config", "config"},
    {"created_at", "CreatedAt"},
    {"updated_at", "UpdatedAt"},
    {"deleted_at", "DeletedAt"},
};

BackupTable RelayRows() {
  BackupTable t;
  t.key = "relays";
  t.table = "relays";
  t.exportRows = [](SQLite::Database& c) {
    return ExportWith(
        c, SelectSql(db::RelaySelectColumns(), "relays", true),
        [](const SQLite::Statement& q) -> Result<json::Value> { return db::ReadStoredRelay(q).ToJson(); });
  };
  // Three steps: the relay decoder checks the row, StoredCells turns the store's JSON cells into
  // database values, and CarriedColumns drops those whose member is absent.
  t.decodeRow = [](const json::Value& row) -> Result<RowValues> {
    auto r = db::Relay::FromJson(row);
    if (!r) return r.error();
    return CarriedColumns(row, StoredCells(db::RelayRowColumns(*r)), kRelayKeys);
  };
  return t;
}

// The conn_ columns are flat in the table but nested under "connection" in the file, hence the
// dotted keys. A row without a "connection" object yields none of these eight columns.
constexpr KeyColumn kControllerKeys[] = {
    {"id", "id"},
    {"name", "name"},
    {"description", "description"},
    {"mac_address", "macAddress"},
    {"type", "type"},
    {"status", "status"},
    {"last_connection_check", "lastConnectionCheck"},
    {"is_active", "isActive"},
    {"ports", "ports"},
    {"capabilities", "capabilities"},
    {"features", "features"},
    {"conn_type", "connection.type"},
    {"conn_serial_port", "connection.serialPort"},
    {"conn_baud_rate", "connection.baudRate"},
    {"conn_ip", "connection.ip"},
    {"conn_port", "connection.port"},
    {"conn_mqtt_id", "connection.mqttId"},
    {"conn_mqtt_auth", "connection.mqttAuth"},
    {"conn_mqtt_url", "connection.mqttUrl"},
    {"electrical_specs", "electrical_specs"},
    {"created_at", "CreatedAt"},
    {"updated_at", "UpdatedAt"},
    {"deleted_at", "DeletedAt"},
    {"operation_mode", "operationMode"},
    {"sleep_interval", "sleepInterval"},
    {"wifi_retries", "wifiRetries"},
    {"wifi_retry_delay", "wifiRetryDelay"},
};

BackupTable ControllerRows() {
  BackupTable t;
  t.key = "controllers";
  t.table = db::ControllerRow::TableName();
  t.exportRows = [](SQLite::Database& c) {
    return ExportWith(c, SelectSql(db::ControllerSelectColumns("controllers"), "controllers", true),
                      [](const SQLite::Statement& q) -> Result<json::Value> {
                        const db::ControllerRow row = db::ReadControllerRow(q, 0);
                        json::Value v = db::ControllerToJson(row);
                        // The answers mask the login; the file carries it as stored, for the
                        // caller's credential rule.
                        v["connection"]["mqttAuth"] = row.Connection.MqttAuth;
                        return v;
                      });
  };
  t.decodeRow = [](const json::Value& row) -> Result<RowValues> {
    auto r = db::ControllerFromJson(row);
    if (!r) return r.error();
    return CarriedColumns(row, StoredCells(db::ControllerRowColumns(*r)), kControllerKeys);
  };
  return t;
}

// The position in this list is the restore order, so a new table goes before the tables it refers
// to: relays carry a controller_id and stand before controllers. The first argument is the name
// used in files; changing it means rows stored under the old name are no longer found.
std::vector<BackupTable> BuildTables() {
  std::vector<BackupTable> out;
  out.push_back(DeviceRows());
  out.push_back(RelayRows());
  out.push_back(ControllerRows());
  out.push_back(FieldTableRows("programs", db::Template::Table(), OwnJson<db::Template>, kSoftDeleted));
  out.push_back(FieldTableRows("flows", db::Flow::Table(), OwnJson<db::Flow>, kSoftDeleted));
  out.push_back(FieldTableRows("notification_rules", db::NotificationRule::Table(), OwnJson<db::NotificationRule>));
  out.push_back(
      FieldTableRows("resource_refills", db::ResourceRefill::Table(), OwnJson<db::ResourceRefill>, {.autoId = "id"}));
  out.push_back(FieldTableRows("resource_profiles", db::ResourceProfile::Table(), OwnJson<db::ResourceProfile>));
  out.push_back(
      FieldTableRows("resource_stock_profiles", db::ResourceStockProfile::Table(), OwnJson<db::ResourceStockProfile>));
  out.push_back(
      FieldTableRows("resource_definitions", db::ResourceDefinition::Table(), OwnJson<db::ResourceDefinition>));
  // The time writer has to match the table's store. In a process running at UTC+2, 12:00 UTC would
  // be written as 14:00 by the default and as 12:00 by this rule, so a wrong choice would mix two
  // forms in one column.
  out.push_back(FieldTableRows("fertilizer_transactions", db::FertilizerTransaction::Table(),
                               OwnJson<db::FertilizerTransaction>, kUtcTimes));
  out.push_back(FieldTableRows("diary_logs", db::DiaryLog::Table(), OwnJson<db::DiaryLog>, kUtcTimes));
  out.push_back(FieldTableRows("diary_objects", db::DiaryObject::Table(), OwnJson<db::DiaryObject>, kUtcTimes));
  out.push_back(FieldTableRows("solution_mixes", db::SolutionMix::Table(), OwnJson<db::SolutionMix>, kUtcTimes));
  out.push_back(FieldTableRows("water_profiles", db::WaterProfile::Table(), OwnJson<db::WaterProfile>, kUtcTimes));
  out.push_back(FieldTableRows("recipes", db::Recipe::Table(), OwnJson<db::Recipe>, kUtcTimes));
  out.push_back(FieldTableRows("fertilizers", db::Fertilizer::Table(), OwnJson<db::Fertilizer>, kUtcTimes));
  out.push_back(FieldTableRows("system_settings", db::SystemSetting::Table(), OwnJson<db::SystemSetting>));
  out.push_back(
      FieldTableRows("measurement_standards", db::MeasurementStandard::Table(), OwnJson<db::MeasurementStandard>));
  out.push_back(FieldTableRows("dashboard_sections", db::UIDashboardSection::Table(), OwnJson<db::UIDashboardSection>));
  out.push_back(FieldTableRows("saved_queries", db::SavedQuery::Table(), OwnJson<db::SavedQuery>, kUtcTimes));
  out.push_back(FieldTableRows("insight_sessions", db::InsightSessionRow::Table(), OwnJson<db::InsightSessionRow>));
  out.push_back(FieldTableRows("journal_windows", db::JournalWindowRow::Table(), OwnJson<db::JournalWindowRow>));
  out.push_back(FieldTableRows("sessions", db::Session::Table(), OwnJson<db::Session>));
  return out;
}

}  // namespace

// The list is built on the first call, once even if several threads arrive together, and is not
// changed afterwards, so pointers into it stay valid until the program ends.
const std::vector<BackupTable>& BackupTables() {
  static const std::vector<BackupTable> tables = BuildTables();
  return tables;
}

const BackupTable* FindBackupTable(std::string_view key) {
  for (const auto& t : BackupTables())
    if (t.key == key) return &t;
  return nullptr;
}

}  // namespace vm::backup
