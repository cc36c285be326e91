/*
 * Converts between column values and the types that records use, with the zero time standing for
 * anything unreadable.
 */
#include "db/sql_values.h"

#include <sqlite3.h>

namespace vm::db {

Time ReadTime(const SQLite::Column& c) {
  // Tests the type of this very value, since SQLite lets rows of one column differ.
  switch (c.getType()) {
    case SQLITE_INTEGER: {
      // Whole seconds; beyond what the clock carries reads as unset.
      long long s = c.getInt64();
      // Checked before the conversion, which could overflow: 9223372034 is still accepted,
      // 9223372035 is not.
      if (s <= -9223372035LL || s >= 9223372035LL) return kZeroTime;
      return Time{std::chrono::seconds{s}};
    }
    case SQLITE_TEXT: {
      auto t = ParseDbTime(c.getString());
      return t ? *t : kZeroTime;
    }
    default:
      return kZeroTime;
  }
}

void BindTime(SQLite::Statement& q, int index, Time t) { q.bind(index, FormatDbTime(t)); }

void BindSqlValue(SQLite::Statement& q, int index, const SqlValue& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // Chosen at compile time, so nullptr never reaches the overloads that bind a value.
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          q.bind(index);
        } else {
          q.bind(index, x);
        }
      },
      v);
}

}  // namespace vm::db
