#pragma once
// The rows of "resource_definitions": what a device's resource role ("water", "ph_up", ...) stands
// for, in which unit it is counted and whether its usage is tracked. Plus the narrow reads of the
// devices table that the definitions are derived from.
//
//   auto defs = ListResourceDefinitions(db);           // every row, in stored order
//   auto water = FindResourceDefinition(db, "water");  // Error "record not found" when missing
//   (void)SaveResourceDefinition(db, *water);
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "db/device_config.h"
#include "db/time_text.h"

namespace vm::db {

class Database;
template <class R>
class FieldTable;

struct ResourceDefinition {
  std::string Key;  // the resource role, as in the devices' resource_role column
  std::string DisplayName;
  std::string Description;
  std::string BaseUnit;                     // the unit the resource is counted in
  bool IsTracked = false;                   // usage is tracked by the resource analytics
  std::vector<std::string> AvailableUnits;  // not stored: filled on reading
  Time UpdatedAt = kZeroTime;

  // key, displayName, description, baseUnit, isTracked, availableUnits (always a list), updatedAt.
  static const FieldTable<ResourceDefinition>& Table();
  json::Value ToJson() const;
  // Decodes a request body; missing or null members stay empty, a member of the wrong kind fails
  // with the decoder's text.
  static Result<ResourceDefinition> FromJson(const json::Value& body);
};

// Every row, in the order the database gives them; AvailableUnits empty.
Result<std::vector<ResourceDefinition>> ListResourceDefinitions(Database& db);
// The row with this key; Error "record not found" when there is none.
Result<ResourceDefinition> FindResourceDefinition(Database& db, const std::string& key);
// Inserts a new row; fails when the key exists.
Status InsertResourceDefinition(Database& db, const ResourceDefinition& d);
// Writes the whole row, inserting it when missing.
Status SaveResourceDefinition(Database& db, const ResourceDefinition& d);

// What the definitions read of a live device with a given resource role.
struct RoleDevice {
  std::string ID;
  std::string Type;     // "SENSOR" or "ACTUATOR"
  DeviceConfig Config;  // a stored configuration that does not decode reads as empty
};
// The distinct resource roles of the live devices (the empty one included), in no fixed order.
Result<std::vector<std::string>> ListDeviceResourceRoles(Database& db);
// The live devices whose resource role is `role`, by id.
Result<std::vector<RoleDevice>> ListDevicesWithResourceRole(Database& db, const std::string& role);

}  // namespace vm::db
