#pragma once
// The record tables and their one migration.
//
// `RecordTables()` lists every record table in the order the migration handles them. A slot whose
// column list is still empty stands for a record type that is not defined yet: the migration skips
// it. Defining a record type's table means filling in its slot in schema.cpp:
//
//   {"system_settings",
//    {Key(Text("key")), Text("value"), Text("category"), Text("data_type"), Text("description"),
//     Time("updated_at")},
//    {{"idx_system_settings_category", {"category"}}}},
//
// The migration only adds: missing tables, then the missing columns and indexes of existing tables.
// Columns that a record no longer has stay in place; nothing is dropped or converted.
#include <string>
#include <vector>

#include "core/error.h"

namespace vm::db {

class Database;

struct ColumnDecl {
  std::string name;
  std::string decl;            // type and constraints as SQL, e.g. "text" or "integer NOT NULL DEFAULT 0"
  bool primaryKey = false;     // part of the table's primary key
  bool autoIncrement = false;  // "integer PRIMARY KEY AUTOINCREMENT": ids are never reused
};

struct IndexSpec {
  std::string name;
  std::vector<std::string> columns = {};
  bool unique = false;
  std::string where = {};  // condition of a partial index, SQL; empty for none
};

struct TableSpec {
  std::string name;
  std::vector<ColumnDecl> columns;
  std::vector<IndexSpec> indexes = {};
  bool Defined() const { return !columns.empty(); }
};

// Column declarations by field kind.
namespace col {
ColumnDecl Text(std::string name);  // "text"
ColumnDecl Time(std::string name);  // "datetime", written in the stored form of db/time_text.h
ColumnDecl Bool(std::string name);  // "numeric", 0 or 1
ColumnDecl Int(std::string name);   // "integer"
ColumnDecl Real(std::string name);  // "real"
ColumnDecl Key(ColumnDecl c);       // marks a primary-key column
ColumnDecl AutoId(std::string name = "id");
}  // namespace col

// The record tables, in migration order.
const std::vector<TableSpec>& RecordTables();

std::string CreateTableSql(const TableSpec& table);
std::string CreateIndexSql(const TableSpec& table, const IndexSpec& index);

// Brings `tables` up to date in one transaction: all of it or nothing.
Status Migrate(Database& db, const std::vector<TableSpec>& tables);

}  // namespace vm::db
