#pragma once
// Reading and binding the values that records keep in their columns.
#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Statement.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "db/time_text.h"

namespace vm::db {

// A value bound to a column.
using SqlValue = std::variant<std::nullptr_t, int64_t, double, std::string>;

// A datetime column: the stored text form, or whole seconds since the epoch. NULL and text that
// does not read as a time give the zero time.
Time ReadTime(const SQLite::Column& c);
void BindTime(SQLite::Statement& q, int index, Time t);

// Binds a column value; nullptr binds NULL.
void BindSqlValue(SQLite::Statement& q, int index, const SqlValue& v);

// Text of a column; NULL gives "".
inline std::string ReadText(const SQLite::Column& c) { return c.isNull() ? std::string() : c.getString(); }
inline bool ReadBool(const SQLite::Column& c) { return !c.isNull() && c.getInt64() != 0; }

}  // namespace vm::db
