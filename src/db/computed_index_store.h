#pragma once
// The rows of "computed_indices": the grower's configured agronomic indices. Each names an index
// type of the indices catalog, maps the type's sensor roles to devices and carries free settings.
// Rows are deleted for good.
//
//   ComputedIndex idx;                      // id and times filled in by the service
//   (void)InsertComputedIndex(db, idx);
//   auto row = FindComputedIndex(db, id);   // Error "record not found" when there is none
//
// The configuration is one JSON text column, {"sensorMappings": ..., "settings": ...}, each part
// written as null when it is empty.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "db/configured_row.h"
#include "db/time_text.h"

namespace vm::db {

class Database;

struct ComputedIndexConfig {
  std::map<std::string, std::string> SensorMappings;  // role ("air_temp") -> device id
  json::Value Settings;                               // an object of free values, or null when empty

  // {"sensorMappings": object or null, "settings": object or null}.
  json::Value ToJson() const;
  // Decodes the configuration of a request or of a merge; a member of the wrong kind fails with the
  // decoder's text ("json: cannot unmarshal number 5 into field ComputedIndexConfig.sensorMappings of
  // type string"). Null (or absent) parts stay empty.
  static Result<ComputedIndexConfig> FromJson(const json::Value& v);
};

struct ComputedIndex {
  std::string ID;
  std::string Name;
  std::string IndexType;  // "vpd", "dewpoint", ...: a key of the indices catalog
  ComputedIndexConfig Config;
  Time CreatedAt = kZeroTime;
  Time UpdatedAt = kZeroTime;

  // "id", "name", "indexType", "config", "createdAt", "updatedAt", in that order.
  json::Value ToJson() const;
  // Decodes a request body: no member is required; one of the wrong kind fails with the decoder's
  // text.
  static Result<ComputedIndex> FromJson(const json::Value& body);

  static constexpr std::string_view TableName() { return "computed_indices"; }
};

// Every row, oldest first ("created_at ASC").
Result<std::vector<ComputedIndex>> ListComputedIndices(Database& db);
// The row with this id; Error "record not found" when there is none.
Result<ComputedIndex> FindComputedIndex(Database& db, const std::string& id);
// Inserts the whole record as it is.
Status InsertComputedIndex(Database& db, const ComputedIndex& idx);
// Removes the row for good; an unknown id is no error.
Status DeleteComputedIndex(Database& db, const std::string& id);

// The table as its updates see it (db/configured_row.h).
const ConfiguredTable& ComputedIndicesTable();

}  // namespace vm::db
