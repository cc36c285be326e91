/*
 * Builds and runs SQL for tables described by a list of column specs, with rows given as pairs of
 * column name and JSON value. Values are bound as parameters, by the column's kind and the value's
 * type, while column names become part of the SQL text. Update checks the names against the specs
 * itself; Insert and Save expect names that are already checked. UpdateLive and UpdateAnyState
 * differ only in whether Update skips rows with a deleted_at.
 */
#include "db/column_table.h"

#include <SQLiteCpp/Statement.h>

#include <algorithm>

#include "db/database.h"
#include "db/record_json.h"
#include "db/sql_values.h"

namespace vm::db {
namespace {

// Quoting lets a column have a name that is also an SQL keyword, such as order.
std::string Quoted(std::string_view column) { return "\"" + std::string(column) + "\""; }

void BindNumber(SQLite::Statement& q, int i, const json::Value& v) {
  // Integers are tried first because a double is exact only up to 2^53: 9007199254740993 would be
  // stored as 9007199254740992.
  if (auto n = json::Int64Of(v)) return q.bind(i, *n);
  q.bind(i, v.get<double>());
}

// The order of the tests matters. Null comes first, so a Json column gets an SQL NULL and not the
// text null; the Json kind comes before the string test, so a string there is stored with its JSON
// quotes.
void BindValue(SQLite::Statement& q, int i, ColumnKind kind, const json::Value& v) {
  if (v.is_null()) return q.bind(i);
  if (kind == ColumnKind::Json) return q.bind(i, json::Dump(v));
  if (v.is_string()) {
    const std::string text = v.get<std::string>();
    if (kind == ColumnKind::Time) {
      // Text that does not parse as a time falls through and is stored as given.
      if (auto t = ParseJsonTime(text)) return BindTime(q, i, *t);
    }
    return q.bind(i, text);
  }
  if (v.is_boolean()) return q.bind(i, v.get<bool>() ? 1 : 0);
  if (v.is_number()) return BindNumber(q, i, v);
  q.bind(i, json::Dump(v));  // objects and lists are kept as their JSON text
}

// Callers check the names first, so every column named here is one of the table's.
void BindAll(const ColumnTable& table, SQLite::Statement& q, int first, const ColumnValues& values) {
  // Marks are filled in the order of `values`, the same order in which Insert and Assignments
  // write the column names; changing one alone would put values into the wrong columns.
  for (size_t k = 0; k < values.size(); ++k)
    BindValue(q, first + static_cast<int>(k), table.Find(values[k].first)->kind, values[k].second);
}

// "a" = ?, "b" = ? for the columns of `values`.
std::string Assignments(const ColumnValues& values) {
  std::string sets;
  for (const auto& [column, _] : values) sets += (sets.empty() ? "" : ", ") + Quoted(column) + " = ?";
  return sets;
}

}  // namespace

ColumnTable::ColumnTable(std::string_view table, std::span<const ColumnSpec> specs) : table_(table), specs_(specs) {
  columns_.reserve(specs_.size());
  for (const auto& s : specs_) columns_.push_back(s.column);
}

const ColumnSpec* ColumnTable::Find(std::string_view column) const {
  for (const auto& s : specs_)
    if (s.column == column) return &s;
  return nullptr;
}

// The row needs at least one value, since SQLite rejects an empty column list.
Status ColumnTable::Insert(Database& db, const ColumnValues& row) const {
  std::string names;
  std::string marks;
  for (const auto& [column, _] : row) {
    names += (names.empty() ? "" : ", ") + Quoted(column);
    marks += marks.empty() ? "?" : ", ?";
  }
  return db.Try([&](SQLite::Database& c) {
    SQLite::Statement q(c, "INSERT INTO " + std::string(table_) + " (" + names + ") VALUES (" + marks + ")");
    BindAll(*this, q, 1, row);
    q.exec();
  });
}

Status ColumnTable::Save(Database& db, const std::string& id, ColumnValues row) const {
  // The first pair is dropped whatever its name, so the caller must put the id first.
  if (!row.empty()) row.erase(row.begin());  // the id selects the row
  return db.Try([&](SQLite::Database& c) {
    SQLite::Statement q(c, "UPDATE " + std::string(table_) + " SET " + Assignments(row) + " WHERE id = ?");
    BindAll(*this, q, 1, row);
    // The id's mark follows those of the SET list: with three values left, it is parameter 4.
    q.bind(static_cast<int>(row.size()) + 1, id);
    q.exec();
  });
}

Result<int64_t> ColumnTable::CountLiveByNameOrId(Database& db, const std::string& name, const std::string& id) const {
  return db.Try([&](SQLite::Database& c) -> int64_t {
    // AND binds tighter than OR, so without the parentheses a deleted row with the same id would
    // be counted too.
    SQLite::Statement q(
        c, "SELECT count(*) FROM " + std::string(table_) + " WHERE deleted_at IS NULL AND (name = ? OR id = ?)");
    q.bind(1, name);
    q.bind(2, id);
    // count(*) yields one row even when nothing matches, so the step's answer needs no test.
    q.executeStep();
    return q.getColumn(0).getInt64();
  });
}

// Removes the row itself, whether or not deleted_at is set.
Status ColumnTable::DeleteById(Database& db, const std::string& id) const {
  return db.Try([&](SQLite::Database& c) {
    SQLite::Statement q(c, "DELETE FROM " + std::string(table_) + " WHERE id = ?");
    q.bind(1, id);
    q.exec();
  });
}

Status ColumnTable::UpdateLive(Database& db, const std::string& id, const ColumnValues& given) const {
  return Update(db, id, given, true);
}

Status ColumnTable::UpdateAnyState(Database& db, const std::string& id, const ColumnValues& given) const {
  return Update(db, id, given, false);
}

// Merges repeated columns, the last value winning in the first one's place: a=1, b=2, a=3 becomes
// a=3, b=2. An updated_at given by the caller is kept; otherwise the current time is appended.
ColumnValues StampedChanges(const ColumnValues& given) {
  ColumnValues values;
  for (const auto& [column, value] : given) {
    auto same = std::find_if(values.begin(), values.end(), [&](const auto& cv) { return cv.first == column; });
    if (same != values.end()) {
      same->second = value;
    } else {
      values.emplace_back(column, value);
    }
  }
  if (std::none_of(values.begin(), values.end(), [](const auto& cv) { return cv.first == "updated_at"; }))
    values.emplace_back("updated_at", FormatJsonTime(Now()));
  return values;
}

Status ColumnTable::Update(Database& db, const std::string& id, const ColumnValues& given, bool liveOnly) const {
  // Names are checked before any SQL is built, so one unknown column refuses the whole update.
  for (const auto& [column, _] : given)
    if (Find(column) == nullptr) return Error("no such column: " + column);
  // Returning before the stamp means an empty change leaves updated_at alone.
  if (given.empty()) return {};
  // The stamp is added after the name check, so a table updated this way must list updated_at in
  // its specs.
  const ColumnValues values = StampedChanges(given);
  return db.Try([&](SQLite::Database& c) {
    SQLite::Statement q(c, "UPDATE " + std::string(table_) + " SET " + Assignments(values) +
                               (liveOnly ? " WHERE id = ? AND deleted_at IS NULL" : " WHERE id = ?"));
    BindAll(*this, q, 1, values);
    q.bind(static_cast<int>(values.size()) + 1, id);
    q.exec();
  });
}

}  // namespace vm::db
