#include "db/saved_query_store.h"

#include <SQLiteCpp/Statement.h>

#include <chrono>

#include "db/database.h"
#include "db/sql_values.h"

namespace vm::db {

json::Value SavedQuery::ToJson() const {
  json::Value v = json::Value::object();
  v["id"] = ID;
  v["name"] = Name;
  v["query_json"] = QueryJSON;
  v["created_at"] = FormatJsonTime(CreatedAt);
  return v;
}

Status InsertSavedQuery(Database& db, const SavedQuery& q) {
  return db.Try([&](SQLite::Database& c) {
    SQLite::Statement s(c, "INSERT INTO saved_queries (id, name, query_json, created_at) VALUES (?, ?, ?, ?)");
    s.bind(1, q.ID);
    s.bind(2, q.Name);
    s.bind(3, q.QueryJSON);
    // UTC text, so that the text order of the column is the order of creation.
    s.bind(4, FormatDbTimeAt(q.CreatedAt, std::chrono::seconds(0)));
    s.exec();
  });
}

Result<bool> UpdateSavedQuery(Database& db, const std::string& id, const std::string& name,
                              const std::string& queryJson) {
  return db.Try([&](SQLite::Database& c) {
    SQLite::Statement s(c, "UPDATE saved_queries SET name = ?, query_json = ? WHERE id = ?");
    s.bind(1, name);
    s.bind(2, queryJson);
    s.bind(3, id);
    return s.exec() > 0;
  });
}

Result<std::vector<SavedQuery>> ListSavedQueries(Database& db) {
  return db.Try([&](SQLite::Database& c) {
    SQLite::Statement s(
        c, "SELECT id, name, query_json, created_at FROM saved_queries ORDER BY created_at DESC, rowid DESC");
    std::vector<SavedQuery> out;
    while (s.executeStep()) {
      SavedQuery q;
      q.ID = ReadText(s.getColumn(0));
      q.Name = ReadText(s.getColumn(1));
      q.QueryJSON = ReadText(s.getColumn(2));
      q.CreatedAt = ReadTime(s.getColumn(3));
      out.push_back(std::move(q));
    }
    return out;
  });
}

Status DeleteSavedQuery(Database& db, const std::string& id) {
  return db.Try([&](SQLite::Database& c) {
    SQLite::Statement s(c, "DELETE FROM saved_queries WHERE id = ?");
    s.bind(1, id);
    s.exec();
  });
}

}  // namespace vm::db
