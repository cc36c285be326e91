#include "db/controller_store.h"

#include <SQLiteCpp/Statement.h>

#include <utility>

#include "db/database.h"
#include "db/sql_values.h"

namespace vm::db {
namespace {

constexpr const char* kColumns =
    "id, name, description, mac_address, type, status, last_connection_check, is_active, ports, capabilities, "
    "features, conn_type, conn_serial_port, conn_baud_rate, conn_ip, conn_port, conn_mqtt_id, conn_mqtt_auth, "
    "conn_mqtt_url, electrical_specs, created_at, updated_at, deleted_at, operation_mode, sleep_interval, "
    "wifi_retries, wifi_retry_delay";

// A JSON column holding NULL or text that is not JSON reads as null rather than failing the row:
// one bad cell must not hide a board from the link layer.
json::Value ReadJson(const SQLite::Column& c) {
  if (c.isNull()) return nullptr;
  auto v = json::TryParse(c.getString());
  return v ? std::move(*v) : json::Value();
}

ControllerRow ReadRow(const SQLite::Statement& q) {
  ControllerRow r;
  int i = 0;
  r.ID = ReadText(q.getColumn(i++));
  r.Name = ReadText(q.getColumn(i++));
  r.Description = ReadText(q.getColumn(i++));
  r.MacAddress = ReadText(q.getColumn(i++));
  r.Type = ReadText(q.getColumn(i++));
  r.Status = ReadText(q.getColumn(i++));
  r.LastConnectionCheck = ReadTime(q.getColumn(i++));
  r.IsActive = ReadBool(q.getColumn(i++));
  r.Ports = ReadJson(q.getColumn(i++));
  r.Capabilities = ReadJson(q.getColumn(i++));
  r.Features = ReadJson(q.getColumn(i++));
  r.Connection.Type = ReadText(q.getColumn(i++));
  r.Connection.SerialPort = ReadText(q.getColumn(i++));
  r.Connection.BaudRate = q.getColumn(i++).getInt64();
  r.Connection.IP = ReadText(q.getColumn(i++));
  r.Connection.Port = q.getColumn(i++).getInt64();
  r.Connection.MqttID = ReadText(q.getColumn(i++));
  r.Connection.MqttAuth = ReadText(q.getColumn(i++));
  r.Connection.MqttUrl = ReadText(q.getColumn(i++));
  r.ElectricalSpecs = ReadJson(q.getColumn(i++));
  r.CreatedAt = ReadTime(q.getColumn(i++));
  r.UpdatedAt = ReadTime(q.getColumn(i++));
  // Only rows with deleted_at IS NULL are selected, but keep the field honest for any reader.
  if (const auto c = q.getColumn(i++); !c.isNull()) r.DeletedAt = ReadTime(c);
  r.OperationMode = ReadText(q.getColumn(i++));
  r.SleepInterval = q.getColumn(i++).getInt64();
  r.WifiRetries = q.getColumn(i++).getInt64();
  r.WifiRetryDelay = q.getColumn(i++).getInt64();
  return r;
}

}  // namespace

Result<ControllerRow> FindController(Database& db, const std::string& id) {
  return db.Try([&](SQLite::Database& c) -> Result<ControllerRow> {
    SQLite::Statement q(c, std::string("SELECT ") + kColumns +
                               " FROM controllers WHERE id = ? AND deleted_at IS NULL LIMIT 1");
    q.bind(1, id);
    if (!q.executeStep()) return Error("record not found");
    return ReadRow(q);
  });
}

Status SetLastConnectionCheck(Database& db, const std::string& id, Time t) {
  return db.Try([&](SQLite::Database& c) {
    SQLite::Statement q(
        c, "UPDATE controllers SET last_connection_check = ?, updated_at = ? WHERE id = ? AND deleted_at IS NULL");
    BindTime(q, 1, t);
    BindTime(q, 2, Now());
    q.bind(3, id);
    q.exec();
  });
}

Result<std::vector<ControllerRow>> ListActiveControllers(Database& db) {
  return db.Try([](SQLite::Database& c) {
    SQLite::Statement q(c, std::string("SELECT ") + kColumns +
                               " FROM controllers WHERE is_active AND deleted_at IS NULL ORDER BY rowid");
    std::vector<ControllerRow> out;
    while (q.executeStep()) out.push_back(ReadRow(q));
    return out;
  });
}

}  // namespace vm::db

namespace vm::db {
namespace {

// `column` is one of the fixed names of the callers below, never outside input.
Status SetTextColumn(Database& db, const char* column, const std::string& id, const std::string& value) {
  return db.Try([&](SQLite::Database& c) {
    SQLite::Statement q(c, std::string("UPDATE controllers SET ") + column +
                               " = ?, updated_at = ? WHERE id = ? AND deleted_at IS NULL");
    q.bind(1, value);
    BindTime(q, 2, Now());
    q.bind(3, id);
    q.exec();
  });
}

Result<std::vector<ControllerRow>> ListWhere(Database& db, const char* condition) {
  return db.Try([&](SQLite::Database& c) {
    SQLite::Statement q(c, std::string("SELECT ") + kColumns +
                               " FROM controllers WHERE is_active AND deleted_at IS NULL AND (" + condition +
                               ") ORDER BY rowid");
    std::vector<ControllerRow> out;
    while (q.executeStep()) out.push_back(ReadRow(q));
    return out;
  });
}

}  // namespace

Status SetControllerCapabilities(Database& db, const std::string& id, const json::Value& capabilities) {
  return SetTextColumn(db, "capabilities", id, json::Dump(capabilities));
}

Status SetControllerFeatures(Database& db, const std::string& id, const json::Value& features) {
  return SetTextColumn(db, "features", id, json::Dump(features));
}

Status SetControllerMacAddress(Database& db, const std::string& id, const std::string& mac) {
  return SetTextColumn(db, "mac_address", id, mac);
}

Result<std::vector<ControllerRow>> ListReconnectCandidates(Database& db) {
  return ListWhere(db, "status IN ('offline', 'error', '', 'updating', 'sleeping') OR status IS NULL");
}

Result<std::vector<ControllerRow>> ListCheckInControllers(Database& db) {
  return ListWhere(db,
                   "(operation_mode = 'deep_sleep' OR status = 'sleeping') AND (status IS NULL OR status <> 'offline')");
}

Result<std::vector<ControllerRow>> ListSyncControllers(Database& db) {
  return ListWhere(db, "operation_mode = 'always_on' OR status = 'updating'");
}

}  // namespace vm::db
