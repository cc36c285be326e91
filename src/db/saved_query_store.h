#pragma once
// The rows of "saved_queries": the insight questions a grower named and keeps for later. The query
// itself is one JSON text that the analytics floor writes and the client decodes.
//
//   SavedQuery q{NewRecordId(), "EC up", R"({"criteria":null,"target_resources":null})", Now()};
//   (void)InsertSavedQuery(db, q);
//   auto all = ListSavedQueries(db);   // newest first by creation
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "db/record_helpers.h"
#include "db/time_text.h"

namespace vm::db {

class Database;
template <class R>
class FieldTable;

struct SavedQuery {
  std::string ID;
  std::string Name;
  std::string QueryJSON;
  Time CreatedAt = kZeroTime;

  static const FieldTable<SavedQuery>& Table();
  // "id", "name", "query_json" (the JSON text as a string), "created_at" (RFC 3339).
  json::Value ToJson() const;
  static constexpr std::string_view TableName() { return tables::kSavedQueries; }
};

Status InsertSavedQuery(Database& db, const SavedQuery& q);
// Sets the name and the query text of the row with this id, keeping its creation time; answers
// whether a row had the id.
Result<bool> UpdateSavedQuery(Database& db, const std::string& id, const std::string& name,
                              const std::string& queryJson);
// Every row, newest first by creation (of two saved within the same instant, the later insert first).
Result<std::vector<SavedQuery>> ListSavedQueries(Database& db);
// Removes the row with this id; no row is no error.
Status DeleteSavedQuery(Database& db, const std::string& id);

}  // namespace vm::db
