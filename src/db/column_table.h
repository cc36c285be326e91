#pragma once
// The writes that a store of plain rows shares, over a fixed description of its table: the table
// name and its columns, each with the kind that decides how a value is bound. Every name that
// reaches SQL text here comes from that description, which the store spells out in code.
//
//   constexpr ColumnSpec kSpecs[] = {{"id", ColumnKind::Text}, {"config", ColumnKind::Json}, ...};
//   const ColumnTable& Table() { static const ColumnTable t("relays", kSpecs); return t; }
//   Table().UpdateLive(db, id, {{"name", "Board A"}});   // updated_at renewed
//
// A row is "live" while its deleted_at is NULL; the table must have the columns id, updated_at and
// deleted_at.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace vm::db {

class Database;

// How a column takes a JSON value. Whatever the kind, null binds NULL.
enum class ColumnKind {
  Text,      // by the value's JSON kind: text, whole or other number, boolean as 1 or 0, else its JSON text
  Int,       // as Text; the name says what the column holds
  Json,      // always the value's JSON text, a text value included
  JsonText,  // holds JSON text the caller has already written; bound as Text
  Time,      // as Text, but a text that reads as a JSON time is stored in the stored time form
};

struct ColumnSpec {
  std::string_view column;
  ColumnKind kind;
};

// Column name and value of one write.
using ColumnValues = std::vector<std::pair<std::string, json::Value>>;

// The columns of a partial write: each column once, at its last value, and updated_at renewed
// (now, as JSON time text) unless it is one of them.
ColumnValues StampedChanges(const ColumnValues& given);

class ColumnTable {
 public:
  // `specs` in table order; both must outlive the table (they are constants of the store).
  ColumnTable(std::string_view table, std::span<const ColumnSpec> specs);

  // The column names, in table order.
  const std::vector<std::string_view>& Columns() const { return columns_; }
  // The name and kind of this column; nullptr when the table has none by that name.
  const ColumnSpec* Find(std::string_view column) const;

  // Inserts one row; `row` names columns of the table only.
  Status Insert(Database& db, const ColumnValues& row) const;
  // Writes every column of `row` but its first, the id, to the row with that id, deleted or not.
  // No such row is no error.
  Status Save(Database& db, const std::string& id, ColumnValues row) const;
  // How many live rows have this name or this id; the table must have a column "name".
  Result<int64_t> CountLiveByNameOrId(Database& db, const std::string& name, const std::string& id) const;
  // Removes the row with this id for good, deleted or not; an unknown id is no error.
  Status DeleteById(Database& db, const std::string& id) const;
  // Writes the given columns of the live row with this id in one statement, renewing updated_at
  // unless it is one of them; a column named twice takes its last value. A name the table lacks
  // fails with "no such column: <name>" before any SQL runs. No values, or no live row, is no error.
  Status UpdateLive(Database& db, const std::string& id, const ColumnValues& given) const;
  // The same for the row with this id whether or not its deleted_at is set, for the writes that
  // set or clear deleted_at itself.
  Status UpdateAnyState(Database& db, const std::string& id, const ColumnValues& given) const;

 private:
  Status Update(Database& db, const std::string& id, const ColumnValues& given, bool liveOnly) const;

  std::string_view table_;
  std::span<const ColumnSpec> specs_;
  std::vector<std::string_view> columns_;
};

}  // namespace vm::db
