/*
 * Maps resource definitions between JSON, record and row, and reads the device rows that they are
 * derived from. ResourceDefinition::Table() is the one description behind it: it decodes bodies,
 * writes the JSON form, and supplies the SELECT and INSERT texts with the matching reading and
 * binding. Only the update part of the save names its columns by hand. The device reads at the end
 * have their own SQL and look at live devices only.
 */
#include "db/resource_definition_store.h"

#include <SQLiteCpp/Statement.h>

#include "db/database.h"
#include "db/field_table.h"
#include "db/sql_values.h"

namespace vm::db {

namespace {

// The units are never stored, but a body that sends them must send a list of texts.
CustomField<ResourceDefinition> UnitsField() {
  using D = ResourceDefinition;
  // Only the two JSON functions are given; with the empty column name in Table() the field takes
  // no part in the SQL, so it needs no cell functions.
  return {
      [](const D& d) -> json::Value {
        // An explicit array, so that a definition without units gives [] and not null.
        json::Value units = json::Value::array();
        for (const auto& u : d.AvailableUnits) units.push_back(u);
        return units;
      },
      [](D& d, const json::Value& v, std::string_view record) -> Status {
        if (v.is_null()) return Status::Ok();
        if (!v.is_array()) return MismatchError(v, record, "availableUnits", "[]string");
        for (const auto& u : v) {
          if (!u.is_string()) return MismatchError(u, record, "availableUnits", "string");
          // Units before a wrong element are already in the list when the error returns; FromJson
          // then drops the whole record, so no caller of it sees a partial list.
          d.AvailableUnits.push_back(u.get<std::string>());
        }
        return Status::Ok();
      },
  };
}

}  // namespace

const FieldTable<ResourceDefinition>& ResourceDefinition::Table() {
  using D = ResourceDefinition;
  // The order of the stored fields is also the order of the INSERT's parameters, which
  // BindDefinition relies on.
  static const FieldTable<D> t("ResourceDefinition", "resource_definitions",
                               {
                                   {"key", "key", &D::Key},
                                   {"displayName", "display_name", &D::DisplayName},
                                   {"description", "description", &D::Description},
                                   {"baseUnit", "base_unit", &D::BaseUnit},
                                   {"isTracked", "is_tracked", &D::IsTracked},
                                   {"availableUnits", "", UnitsField()},
                                   {"updatedAt", "updated_at", &D::UpdatedAt},
                               });
  return t;
}

json::Value ResourceDefinition::ToJson() const { return Table().ToJson(*this); }

Result<ResourceDefinition> ResourceDefinition::FromJson(const json::Value& body) {
  ResourceDefinition d;
  if (Status st = Table().Decode(body, d); !st) return st.error();
  return d;
}

namespace {

void BindDefinition(SQLite::Statement& q, const ResourceDefinition& d) {
  // Numbering starts at parameter 1. Insert and save can share this because both statements begin
  // with the same InsertSql() and the save's conflict clause adds no parameters.
  ResourceDefinition::Table().Bind(q, d, 1, FormatDbTime);
}

}  // namespace

Result<std::vector<ResourceDefinition>> ListResourceDefinitions(Database& db) {
  return db.Try([](SQLite::Database& c) {
    // No ORDER BY is added, so callers must not rely on a particular order.
    SQLite::Statement q(c, ResourceDefinition::Table().SelectSql());
    return ResourceDefinition::Table().ReadAll(q);
  });
}

Result<ResourceDefinition> FindResourceDefinition(Database& db, const std::string& key) {
  return db.Try([&](SQLite::Database& c) -> Result<ResourceDefinition> {
    SQLite::Statement q(c, ResourceDefinition::Table().SelectSql() + " WHERE key = ? LIMIT 1");
    q.bind(1, key);
    return ResourceDefinition::Table().ReadOne(q);
  });
}

Status InsertResourceDefinition(Database& db, const ResourceDefinition& d) {
  return db.Try([&](SQLite::Database& c) {
    // There is no conflict clause, so an existing key makes the statement fail;
    // SaveResourceDefinition is the one that overwrites.
    SQLite::Statement q(c, ResourceDefinition::Table().InsertSql());
    BindDefinition(q, d);
    q.exec();
  });
}

Status SaveResourceDefinition(Database& db, const ResourceDefinition& d) {
  return db.Try([&](SQLite::Database& c) {
    // "excluded" is the row the insert tried to write, so the bound values serve both cases. A
    // column added to Table() must be added to this list too, or saving over an existing key would
    // leave its old value in place.
    SQLite::Statement q(c, ResourceDefinition::Table().InsertSql() +
                               " ON CONFLICT(key) DO UPDATE SET "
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
      // The configuration is taken only when the cell is not NULL, parses as JSON and decodes. If
      // one of these fails, the device is still listed, with the default Config, so one bad row
      // does not spoil the whole read.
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
