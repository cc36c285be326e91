#pragma once
// The record tables a backup file carries, each under its entity key, with the two directions of
// its rows: every live row in the record's own JSON form, and one file row decoded back into the
// column values of an insert.
//
//   const BackupTable* t = FindBackupTable("programs");      // the rows of "templates"
//   auto rows = t->exportRows(conn);                         // inside the caller's read transaction
//   auto values = t->decodeRow(row);                         // what the row carries, column by column
//
// A row is read through the record's own reader and written by the record's own JSON form
// (computed fields empty or zero, times RFC 3339, JSON columns nested as the record nests them);
// credentials are exported as stored, the caller empties them. Decoding goes through the record's
// JSON decoding: a member of the wrong kind fails with the decoder's text, unknown members are
// ignored, and a member that is absent yields no column, so the caller binds the column's declared
// default (or the time of the restore for a creation or update time); a member that is null is
// carried, as the value the decoder leaves for it (NULL for a field that may be null). An auto-increment
// id that is absent or 0 yields no column either, so the database assigns one. Values are in the
// stored form of their column: times as stored time text, flags 0 or 1, JSON as its text; the
// controllers' MQTT login ("conn_mqtt_auth") comes as the file holds it, for the caller to seal.
#include <SQLiteCpp/Database.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "db/sql_values.h"

namespace vm::backup {

// Column name -> value, in the table's column order.
using RowValues = std::vector<std::pair<std::string, db::SqlValue>>;

struct BackupTable {
  std::string_view key;    // entity key, e.g. "programs"
  std::string_view table;  // SQL table, e.g. "templates"
  // Every row that is not soft-deleted, as a JSON array, in the order the database returns them;
  // read on `conn`, which the caller holds inside one read transaction.
  std::function<Result<json::Value>(SQLite::Database& conn)> exportRows;
  // One file row into the column values to insert (see above).
  std::function<Result<RowValues>(const json::Value& row)> decodeRow;
};

// The 24 tables, in restore order: each referring table before the table its rows refer to.
const std::vector<BackupTable>& BackupTables();
// nullptr for a key that names none of them.
const BackupTable* FindBackupTable(std::string_view key);

}  // namespace vm::backup
