#pragma once
// The rows of "computed_conclusions": the grower's configured daily conclusions. Each names a
// conclusion type of the conclusions catalog, maps the type's input roles to a device or a
// configured index and carries free settings (custom rules, a daily window). Rows are deleted for
// good.
//
//   ComputedConclusion c;                        // id and times filled in by the service
//   (void)InsertComputedConclusion(db, c);
//   auto row = FindComputedConclusion(db, id);   // Error "record not found" when there is none
//
// The configuration is one JSON text column, {"inputMappings": ..., "settings": ...}, each part
// written as null when it is empty.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "db/configured_row.h"
#include "db/time_text.h"

namespace vm::db {

class Database;

// What one input role of a conclusion reads: a device ("sensor") or a configured index ("index").
struct ConclusionInputRef {
  std::string Type;
  std::string ID;
};

struct ComputedConclusionConfig {
  std::map<std::string, ConclusionInputRef> InputMappings;  // role ("air_temp") -> input
  json::Value Settings;                                     // an object of free values, or null when empty

  // {"inputMappings": object or null, "settings": object or null}.
  json::Value ToJson() const;
  // Decodes the configuration of a request or of a merge; a member of the wrong kind fails with the
  // decoder's text. Null (or absent) parts stay empty.
  static Result<ComputedConclusionConfig> FromJson(const json::Value& v);
};

struct ComputedConclusion {
  std::string ID;
  std::string Name;
  std::string ConclusionType;  // "climate_stress", ...: a key of the conclusions catalog
  ComputedConclusionConfig Config;
  Time CreatedAt = kZeroTime;
  Time UpdatedAt = kZeroTime;

  // "id", "name", "conclusionType", "config", "createdAt", "updatedAt", in that order.
  json::Value ToJson() const;
  // Decodes a request body: no member is required; one of the wrong kind fails with the decoder's
  // text.
  static Result<ComputedConclusion> FromJson(const json::Value& body);
};

// Every row, oldest first ("created_at ASC").
Result<std::vector<ComputedConclusion>> ListComputedConclusions(Database& db);
// The row with this id; Error "record not found" when there is none.
Result<ComputedConclusion> FindComputedConclusion(Database& db, const std::string& id);
// Inserts the whole record as it is; a taken id fails with the storage error.
Status InsertComputedConclusion(Database& db, const ComputedConclusion& c);
// Removes the rows with this id in one statement; an unknown id is no error.
Status DeleteComputedConclusion(Database& db, const std::string& id);

// The table as its updates see it (db/configured_row.h).
const ConfiguredTable& ComputedConclusionsTable();

}  // namespace vm::db
