#pragma once
// Statements prepared once per connection of the pool, for the reads and writes of the hot roads
// (a command's device, controller and route rows, one device's answer, the settings of a run).
// SQLite compiles a statement in several microseconds, more than the look-up it runs; a statement
// kept with its connection is only reset and bound again.
//
//   db.Try([&](SQLite::Database& c) -> Result<Device> {
//     Prepared q(c, kFindDeviceSql);  // the connection's own statement, or a fresh one
//     q->bind(1, id);
//     if (!q->executeStep()) return Error("record not found");
//     return ReadDeviceRow(*q);
//   });                               // reset, bindings cleared, kept for the next borrower
//
// Only connections the pool opened keep statements (they are dropped when the pool closes the
// connection); on any other connection, and for a text already in use on this connection (a
// statement nested in its own loop), Prepared prepares a fresh one. The text must be fixed in
// code: every distinct text is one more statement kept (at most kMaxStatements per connection;
// past that, fresh ones).
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <cstddef>
#include <memory>
#include <string>

struct sqlite3;

namespace vm::db {

class Prepared {
 public:
  static constexpr std::size_t kMaxStatements = 128;

  // Throws SQLite::Exception when the text does not compile.
  Prepared(SQLite::Database& c, const std::string& sql);
  ~Prepared();
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;

  SQLite::Statement& operator*() const { return *statement_; }
  SQLite::Statement* operator->() const { return statement_; }
  // Whether the statement is the connection's kept one (tests).
  bool Kept() const { return entry_ != nullptr; }

 private:
  void* entry_ = nullptr;  // the connection's kept statement, when it is one
  std::unique_ptr<SQLite::Statement> own_;
  SQLite::Statement* statement_ = nullptr;
};

namespace detail {
// The pool's side: a connection keeps statements from Adopt until Forget (called before it closes).
void AdoptConnection(sqlite3* handle);
void ForgetConnection(sqlite3* handle);
// Statements kept on one connection (tests).
std::size_t KeptStatements(sqlite3* handle);
}  // namespace detail

}  // namespace vm::db
