#include "db/resource_definition_store.h"

#include <SQLiteCpp/Statement.h>

#include "db/database.h"
#include "db/record_json.h"
#include "db/sql_values.h"

namespace vm::db {

json::Value ResourceDefinition::ToJson() const {
  json::Value units = json::Value::array();
  for (const auto& u : AvailableUnits) units.push_back(u);
  json::Value v = json::Value::object();
  v["key"] = Key;
  v["displayName"] = DisplayName;
  v["description"] = Description;
  v["baseUnit"] = BaseUnit;
  v["isTracked"] = IsTracked;
  v["availableUnits"] = std::move(units);
  v["updatedAt"] = FormatJsonTime(UpdatedAt);
  return v;
}

Result<ResourceDefinition> ResourceDefinition::FromJson(const json::Value& body) {
  ResourceDefinition d;
  RecordReader r(body, "ResourceDefinition");
  r.String("key", d.Key)
      .String("displayName", d.DisplayName)
      .String("description", d.Description)
      .String("baseUnit", d.BaseUnit)
      .Bool("isTracked", d.IsTracked)
      .Timestamp("updatedAt", d.UpdatedAt);
  if (!r.status()) return r.status().error();
  // The units are never stored, but a body that sends them must send a list of texts.
  if (body.is_object()) {
    for (auto it = body.begin(); it != body.end(); ++it) {
      if (!EqualFold(it.key(), "availableUnits") || it->is_null()) continue;
      if (!it->is_array()) return MismatchError(*it, "ResourceDefinition", "availableUnits", "[]string");
      for (const auto& u : *it) {
        if (!u.is_string()) return MismatchError(u, "ResourceDefinition", "availableUnits", "string");
        d.AvailableUnits.push_back(u.get<std::string>());
      }
      break;
    }
  }
  return d;
}

namespace {

constexpr const char* kResourceDefinitionColumns = "key, display_name, description, base_unit, is_tracked, updated_at";

ResourceDefinition ReadDefinition(const SQLite::Statement& q) {
  ResourceDefinition d;
  d.Key = ReadText(q.getColumn(0));
  d.DisplayName = ReadText(q.getColumn(1));
  d.Description = ReadText(q.getColumn(2));
  d.BaseUnit = ReadText(q.getColumn(3));
  d.IsTracked = ReadBool(q.getColumn(4));
  d.UpdatedAt = ReadTime(q.getColumn(5));
  return d;
}

void BindDefinition(SQLite::Statement& q, const ResourceDefinition& d) {
  q.bind(1, d.Key);
  q.bind(2, d.DisplayName);
  q.bind(3, d.Description);
  q.bind(4, d.BaseUnit);
  q.bind(5, d.IsTracked ? 1 : 0);
  BindTime(q, 6, d.UpdatedAt);
}

}  // namespace

Result<std::vector<ResourceDefinition>> ListResourceDefinitions(Database& db) {
  return db.Try([](SQLite::Database& c) {
    SQLite::Statement q(c, std::string("SELECT ") + kResourceDefinitionColumns + " FROM resource_definitions");
    std::vector<ResourceDefinition> out;
    while (q.executeStep()) out.push_back(ReadDefinition(q));
    return out;
  });
}

Result<ResourceDefinition> FindResourceDefinition(Database& db, const std::string& key) {
  return db.Try([&](SQLite::Database& c) -> Result<ResourceDefinition> {
    SQLite::Statement q(
        c, std::string("SELECT ") + kResourceDefinitionColumns + " FROM resource_definitions WHERE key = ? LIMIT 1");
    q.bind(1, key);
    if (!q.executeStep()) return Error("record not found");
    return ReadDefinition(q);
  });
}

Status InsertResourceDefinition(Database& db, const ResourceDefinition& d) {
  return db.Try([&](SQLite::Database& c) {
    SQLite::Statement q(c, std::string("INSERT INTO resource_definitions (") + kResourceDefinitionColumns +
                               ") VALUES (?, ?, ?, ?, ?, ?)");
    BindDefinition(q, d);
    q.exec();
  });
}

Status SaveResourceDefinition(Database& db, const ResourceDefinition& d) {
  return db.Try([&](SQLite::Database& c) {
    SQLite::Statement q(c, std::string("INSERT INTO resource_definitions (") + kResourceDefinitionColumns +
                               ") VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(key) DO UPDATE SET "
                               "display_name = excluded.display_name, description = excluded.description, "
                               "base_unit = excluded.base_unit, is_tracked = excluded.is_tracked, "
                               "updated_at = excluded.updated_at");
    BindDefinition(q, d);
    q.exec();
  });
}

Result<std::vector<std::string>> ListDeviceResourceRoles(Database& db) {
  return db.Try([](SQLite::Database& c) {
    SQLite::Statement q(c, "SELECT DISTINCT resource_role FROM devices WHERE deleted_at IS NULL");
    std::vector<std::string> out;
    while (q.executeStep()) out.push_back(ReadText(q.getColumn(0)));
    return out;
  });
}

Result<std::vector<RoleDevice>> ListDevicesWithResourceRole(Database& db, const std::string& role) {
  return db.Try([&](SQLite::Database& c) {
    SQLite::Statement q(c,
                        "SELECT id, type, config FROM devices WHERE resource_role = ? AND deleted_at IS NULL "
                        "ORDER BY id");
    q.bind(1, role);
    std::vector<RoleDevice> out;
    while (q.executeStep()) {
      RoleDevice d;
      d.ID = ReadText(q.getColumn(0));
      d.Type = ReadText(q.getColumn(1));
      if (!q.getColumn(2).isNull()) {
        if (auto v = json::TryParse(q.getColumn(2).getString()))
          if (auto decoded = DeviceConfig::FromJson(*v)) d.Config = std::move(*decoded);
      }
      out.push_back(std::move(d));
    }
    return out;
  });
}

}  // namespace vm::db
