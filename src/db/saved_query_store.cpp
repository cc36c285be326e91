/*
 * Keeps saved queries as rows, with one field table supplying the insert and select SQL, the
 * binding, the row reading and the JSON form. Each operation runs its statement inside Try and
 * returns what that yields. Update, delete and the list's ordering name columns in their own SQL,
 * so a renamed column must change there too.
 */
#include "db/saved_query_store.h"

#include <SQLiteCpp/Statement.h>

#include "db/database.h"
#include "db/field_table.h"

namespace vm::db {

const FieldTable<SavedQuery>& SavedQuery::Table() {
  using Q = SavedQuery;
  static const FieldTable<Q> t("SavedQuery", "saved_queries",
                               {
                                   {"id", "id", &Q::ID},
                                   {"name", "name", &Q::Name},
                                   {"query_json", "query_json", &Q::QueryJSON},
                                   {"created_at", "created_at", &Q::CreatedAt},
                               });
  return t;
}

json::Value SavedQuery::ToJson() const { return Table().ToJson(*this); }

Status InsertSavedQuery(Database& db, const SavedQuery& q) {
  return db.Try([&](SQLite::Database& c) {
    SQLite::Statement s(c, SavedQuery::Table().InsertSql());
    // UTC text, so that the text order of the column is the order of creation.
    SavedQuery::Table().Bind(s, q);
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
    // SQLite counts matched rows, so saving identical values still answers true; false means no
    // row has the id.
    return s.exec() > 0;
  });
}

Result<std::vector<SavedQuery>> ListSavedQueries(Database& db) {
  return db.Try([&](SQLite::Database& c) {
    // The key is text, so rowid is a separate integer that SQLite assigns on insert; it orders
    // rows whose created_at is equal.
    SQLite::Statement s(c, SavedQuery::Table().SelectSql() + " ORDER BY created_at DESC, rowid DESC");
    return SavedQuery::Table().ReadAll(s);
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
