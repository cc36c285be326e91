#pragma once
// Counts the SQL statements every SQLite connection of the process runs, by table and kind, for
// tests that bound how often a road reads or writes a row. Connections opened after Install()
// are traced (an auto extension), so install it before the pool under test is opened.
//
//   StatementCounter::Install();
//   auto db = db::Database::Open(path);
//   StatementCounter::Reset();
//   ...                                                  // the work measured
//   EXPECT_LE(StatementCounter::Reads("active_plans"), 2);
//
// A statement counts once, when it starts running; statements run by triggers are not counted.
// Reads are SELECTs naming the table after FROM or JOIN; writes are INSERT, REPLACE, UPDATE and
// DELETE of it. Header only.
#include <sqlite3.h>

#include <cctype>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace vm::db {

class StatementCounter {
 public:
  static void Install() {
    static std::once_flag once;
    std::call_once(once, [] {
      if (sqlite3_auto_extension(reinterpret_cast<void (*)()>(&Attach)) != SQLITE_OK)
        throw std::runtime_error("cannot register the statement counter");
    });
  }

  static void Reset() {
    std::lock_guard lock(Get().mu);
    Get().statements.clear();
  }

  static int Reads(const std::string& table) { return Count(table, false); }
  static int Writes(const std::string& table) { return Count(table, true); }
  // Every statement counted since the last Reset, in order (for failure messages).
  static std::vector<std::string> Statements() {
    std::lock_guard lock(Get().mu);
    return Get().statements;
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<std::string> statements;  // lower-cased, whitespace folded
  };
  static State& Get() {
    static State s;
    return s;
  }

  static int Attach(sqlite3* db, char**, const sqlite3_api_routines*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &Trace, nullptr);
    return SQLITE_OK;
  }

  static int Trace(unsigned, void*, void*, void* x) {
    const char* sql = static_cast<const char*>(x);
    if (sql == nullptr || (sql[0] == '-' && sql[1] == '-')) return 0;  // a trigger's statement
    std::string folded;
    bool space = false;
    for (const char* p = sql; *p != '\0'; ++p) {
      const auto c = static_cast<unsigned char>(*p);
      if (std::isspace(c)) {
        space = !folded.empty();
        continue;
      }
      if (space) folded += ' ';
      space = false;
      folded += static_cast<char>(std::tolower(c));
    }
    std::lock_guard lock(Get().mu);
    Get().statements.push_back(std::move(folded));
    return 0;
  }

  static bool Names(const std::string& sql, const std::string& word, const std::string& table) {
    const std::string needle = word + " " + table;
    for (std::size_t at = sql.find(needle); at != std::string::npos; at = sql.find(needle, at + 1)) {
      const std::size_t end = at + needle.size();
      if (end == sql.size() || !(std::isalnum(static_cast<unsigned char>(sql[end])) || sql[end] == '_')) return true;
    }
    return false;
  }

  static int Count(const std::string& table, bool writes) {
    std::lock_guard lock(Get().mu);
    int n = 0;
    for (const std::string& s : Get().statements) {
      const bool write = Names(s, "insert into", table) || Names(s, "replace into", table) ||
                         Names(s, "update", table) || Names(s, "delete from", table) ||
                         Names(s, "insert or replace into", table);
      const bool read = s.starts_with("select") && (Names(s, "from", table) || Names(s, "join", table));
      if (writes ? write : (read && !write)) ++n;
    }
    return n;
  }
};

}  // namespace vm::db
