#pragma once
// The update of one configured record: a row with an id, plain text columns, one JSON
// configuration column ("config") and its creation and update times. The configured indices and
// the configured conclusions share it.
//
//   auto column = ConfiguredColumn(ComputedIndicesTable(), "indexType");   // "index_type"
//   ConfiguredRowUpdate u{.config = merged, .columns = {{"name", "Tent"}}};
//   Status st = UpdateConfiguredRow(db, ComputedIndicesTable(), id, u, now);
//
// Column names only ever come from the table's fixed list; every value is bound.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "db/time_text.h"

namespace vm::db {

class Database;

struct ConfiguredTable {
  std::string_view name;                                                  // "computed_indices"
  std::span<const std::string_view> columns;                              // every column of the row
  std::span<const std::pair<std::string_view, std::string_view>> fields;  // record field name -> column
};

// The column an update key names: its JSON key ("indexType"), its column name ("index_type") or
// its field name ("IndexType"); nullopt for a key that names none.
std::optional<std::string> ConfiguredColumn(const ConfiguredTable& table, std::string_view key);

// One update of a row: the whole configuration when `config` is set (the JSON as it is stored),
// then the given columns (each resolved by ConfiguredColumn and checked by the caller; a "config"
// among them is stored as its JSON text), with updated_at set to `now` unless a value for it is
// given. All of it in one transaction. An unknown id is no error; it writes nothing.
struct ConfiguredRowUpdate {
  std::optional<json::Value> config;
  std::vector<std::pair<std::string, json::Value>> columns;  // text columns: text; times: JSON time text
};
Status UpdateConfiguredRow(Database& db, const ConfiguredTable& table, const std::string& id,
                           const ConfiguredRowUpdate& update, Time now);

}  // namespace vm::db
