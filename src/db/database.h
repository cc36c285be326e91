#pragma once
// The connection pool over the one SQLite file of the system.
//
// Every connection the pool opens is tuned the same way (busy timeout 30 s, write-ahead log,
// normal synchronisation, a 64,000 KiB page cache, automatic checkpoints every 1,000 pages).
// At most `maxOpen` connections exist at once; callers beyond that wait for a free one. Up to
// `maxIdle` released connections are kept open for reuse, the rest are closed. Connections live as
// long as the pool.
//
//   auto n = db.Try([](SQLite::Database& c) {
//     SQLite::Statement q(c, "SELECT count(*) FROM system_settings WHERE category = ?");
//     q.bind(1, category);
//     q.executeStep();
//     return q.getColumn(0).getInt64();
//   });  // Result<int64_t>; SQLite failures become vm::Error
//
// Every statement binds its values; table and column names are fixed in code.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.h"

namespace vm::db {

struct PoolOptions {
  int maxOpen = 10;
  int maxIdle = 5;
  bool logStatements = false;  // every statement at the DEBUG level
  std::string vfs;             // the registered SQLite VFS every connection opens through; empty: the default
};

struct PoolStats {
  int open = 0;   // connections that exist, in use or idle
  int idle = 0;   // connections kept for reuse
  int inUse = 0;  // connections handed out
};

namespace detail {
template <typename R>
struct TryResult {
  using type = Result<R>;
};
template <>
struct TryResult<void> {
  using type = Status;
};
template <>
struct TryResult<Status> {
  using type = Status;
};
template <typename T>
struct TryResult<Result<T>> {
  using type = Result<T>;
};
template <typename T>
inline constexpr bool kIsStatusLike = false;
template <>
inline constexpr bool kIsStatusLike<Status> = true;
template <typename T>
inline constexpr bool kIsStatusLike<Result<T>> = true;
}  // namespace detail

class Database {
 public:
  // A connection borrowed from the pool; goes back when destroyed. A connection returned with an
  // open transaction is rolled back first.
  class Conn {
   public:
    Conn(Conn&& other) noexcept;
    Conn& operator=(Conn&& other) noexcept;
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    ~Conn();

    SQLite::Database& operator*() const { return *conn_; }
    SQLite::Database* operator->() const { return conn_.get(); }

   private:
    friend class Database;
    Conn(Database* pool, std::unique_ptr<SQLite::Database> conn) : pool_(pool), conn_(std::move(conn)) {}
    void Release();
    Database* pool_ = nullptr;
    std::unique_ptr<SQLite::Database> conn_;
  };

  // Opens the file (SQLite creates a missing one) and checks that a first connection works.
  static Result<std::unique_ptr<Database>> Open(const std::string& path, PoolOptions options = {});

  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  const std::string& Path() const { return path_; }
  PoolStats Stats() const;

  // Waits for a free connection. Throws SQLite::Exception when a new connection cannot be opened.
  Conn Acquire();

  // Runs f(connection); SQLite exceptions reach the caller.
  template <typename F>
  decltype(auto) With(F&& f) {
    Conn c = Acquire();
    return std::forward<F>(f)(*c);
  }

  // Runs f(connection) and turns SQLite failures into errors: Status for f returning void or
  // Status, Result<T> for f returning T or Result<T>.
  template <typename F>
  auto Try(F&& f) -> typename detail::TryResult<std::invoke_result_t<F, SQLite::Database&>>::type {
    using R = std::invoke_result_t<F, SQLite::Database&>;
    try {
      Conn c = Acquire();
      if constexpr (std::is_void_v<R>) {
        std::forward<F>(f)(*c);
        return Status::Ok();
      } else {
        return std::forward<F>(f)(*c);
      }
    } catch (const SQLite::Exception& e) {
      return Error(e.what());
    }
  }

  // Like Try, inside one write transaction (BEGIN IMMEDIATE, so it waits for other writers up to
  // the busy timeout instead of failing on upgrade). Commits when f returns normally and, for a
  // Status or Result, successfully; rolls back otherwise.
  template <typename F>
  auto Transaction(F&& f) -> typename detail::TryResult<std::invoke_result_t<F, SQLite::Database&>>::type {
    using R = std::invoke_result_t<F, SQLite::Database&>;
    return Try([&](SQLite::Database& c) -> typename detail::TryResult<R>::type {
      c.exec("BEGIN IMMEDIATE");
      try {
        if constexpr (std::is_void_v<R>) {
          std::forward<F>(f)(c);
          c.exec("COMMIT");
          return Status::Ok();
        } else if constexpr (detail::kIsStatusLike<R>) {
          R r = std::forward<F>(f)(c);
          c.exec(r.ok() ? "COMMIT" : "ROLLBACK");
          return r;
        } else {
          R r = std::forward<F>(f)(c);
          c.exec("COMMIT");
          return r;
        }
      } catch (...) {
        RollbackQuietly(c);
        throw;
      }
    });
  }

  // Runs statements without parameters (schema, pragmas).
  Status Exec(const std::string& sql);

  // Borrows a connection (waiting for one as long as Acquire does) and runs one statement on it:
  // whether the pool can still reach its file.
  Status Ping();

 private:
  Database(std::string path, PoolOptions options) : path_(std::move(path)), options_(options) {}
  std::unique_ptr<SQLite::Database> OpenConnection();
  void Release(std::unique_ptr<SQLite::Database> conn);
  static void RollbackQuietly(SQLite::Database& c) noexcept;

  std::string path_;
  PoolOptions options_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<SQLite::Database>> idle_;
  int open_ = 0;
};

}  // namespace vm::db
