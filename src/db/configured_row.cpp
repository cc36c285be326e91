/*
 * Turns an update's key into one of a table's own column names and writes a row's new values in
 * one transaction. The configuration goes first, in a statement of its own; the given columns then
 * share a second one, whose SET list and bound values come from two passes over the same vector.
 */
#include "db/configured_row.h"

#include <SQLiteCpp/Statement.h>

#include <algorithm>

#include "db/column_keys.h"
#include "db/database.h"
#include "db/sql_values.h"

namespace vm::db {
namespace {

bool HasColumn(const ConfiguredTable& table, std::string_view column) {
  return std::find(table.columns.begin(), table.columns.end(), column) != table.columns.end();
}

}  // namespace

// The record field names are tried last and must match exactly, case included.
std::optional<std::string> ConfiguredColumn(const ConfiguredTable& table, std::string_view key) {
  if (auto column = ResolveColumnKey(key, table.columns)) return column;
  for (const auto& [field, column] : table.fields)
    if (key == field) return std::string(column);
  return std::nullopt;
}

Status UpdateConfiguredRow(Database& db, const ConfiguredTable& table, const std::string& id,
                           const ConfiguredRowUpdate& update, Time now) {
  const std::string name(table.name);
  return db.Transaction([&](SQLite::Database& c) -> Status {
    if (update.config) {
      SQLite::Statement q(c, "UPDATE `" + name + "` SET config = ?, updated_at = ? WHERE id = ?");
      q.bind(1, json::Dump(*update.config));
      BindTime(q, 2, now);
      q.bind(3, id);
      q.exec();
    }
    if (update.columns.empty()) return Status::Ok();
    std::string sql = "UPDATE `" + name + "` SET ";
    bool setsUpdatedAt = false;
    for (size_t i = 0; i < update.columns.size(); ++i) {
      const std::string& column = update.columns[i].first;
      // A column name cannot be bound, so one outside the table's list is refused before it joins
      // the SQL text.
      if (!HasColumn(table, column)) return Error("no such column: " + column);
      if (column == "updated_at") setsUpdatedAt = true;
      sql += (i == 0 ? "`" : ", `") + column + "` = ?";
    }
    if (!setsUpdatedAt) sql += ", updated_at = ?";
    sql += " WHERE id = ?";
    SQLite::Statement q(c, sql);
    // n follows the marks as they were written: two given columns without updated_at take 1 and 2,
    // the stamp 3 and the id 4.
    int n = 1;
    for (const auto& [column, value] : update.columns) {
      if (value.is_null()) {
        q.bind(n++);
      } else if (column == "created_at" || column == "updated_at") {
        // A value that is no readable time is still stored, as its own text.
        auto t = ParseJsonTime(value.is_string() ? value.get<std::string>() : std::string());
        if (t) {
          BindTime(q, n++, *t);
        } else {
          q.bind(n++, value.is_string() ? value.get<std::string>() : json::Dump(value));
        }
      } else if (value.is_string()) {
        q.bind(n++, value.get<std::string>());
      } else {
        q.bind(n++, json::Dump(value));
      }
    }
    if (!setsUpdatedAt) BindTime(q, n++, now);
    q.bind(n, id);
    q.exec();
    return Status::Ok();
  });
}

}  // namespace vm::db
