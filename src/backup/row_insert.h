#pragma once
// Multi-row inserts of a restore: rows given as column values go into a record table in
// statements of at most kRestoreBatchRows rows, each statement naming every column of the table.
// A column a row leaves out is bound its declared default (the column declarations of
// db::RecordTables(), so the defaults are written once), a creation or update time the time of
// the restore, and an auto-increment id that is absent or 0 is left for the database to assign.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backup/backup_tables.h"
#include "core/error.h"
#include "db/schema.h"

namespace vm::backup {

// The value a column takes when a row leaves it out. `restoreTime` is the stored form of the
// restore's moment.
db::SqlValue ColumnDefault(const db::ColumnDecl& column, const std::string& restoreTime);

class RowInserter {
 public:
  // `table` must be a defined table of db::RecordTables().
  RowInserter(SQLite::Database& conn, const db::TableSpec& table, std::string restoreTime);
  ~RowInserter();

  // Queues one row; a full batch is written at once. Fails with the database's message, or for a
  // column the table does not have.
  Status Add(RowValues row);
  // Writes what is queued.
  Status Flush();
  // The INSERT statements run so far.
  int Statements() const { return statements_; }

 private:
  std::string InsertSql(int rows) const;
  // The column of a row's `position`-th value, found by its name; -1 when the table has none.
  int ColumnOf(size_t position, std::string_view name);

  SQLite::Database& conn_;
  const db::TableSpec& table_;
  std::vector<db::SqlValue> defaults_;
  std::vector<std::string_view> names_;  // column names, sorted, for the lookup of a row's columns
  std::vector<int> order_;               // column index of names_[i]
  std::vector<db::SqlValue> queued_;     // row-major, every column of each queued row
  std::vector<char> carried_;            // per queued cell: the row gave it (else its default binds)
  std::vector<int> hint_;                // per position in a row: the column it held in the last row
  int rows_ = 0;
  int statements_ = 0;
  std::unique_ptr<SQLite::Statement> full_;  // the statement of a whole batch, prepared once
};

}  // namespace vm::backup
