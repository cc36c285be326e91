/*
 * Lends a bounded number of SQLite connections to one file. Acquire takes the most recently
 * returned idle connection or opens a new one, and the destructor of Conn hands it back through
 * Release, which keeps or closes it. mu_ guards idle_ and open_, where open_ counts lent and idle
 * connections together, and freed_ wakes a waiting caller. A Conn returns through a plain pointer
 * to its Database, so it must be gone before the Database is destroyed.
 */
#include "db/database.h"

#include <SQLiteCpp/Statement.h>

#include <sqlite3.h>

#include "core/log.h"
#include "db/prepared.h"

namespace vm::db {
namespace {

// Applied to every new connection; busy_timeout first so that the others wait for a lock too.
constexpr const char* kConnectionSettings =
    "PRAGMA busy_timeout = 30000;"
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = NORMAL;"
    "PRAGMA cache_size = -64000;"
    "PRAGMA wal_autocheckpoint = 1000;";

int TraceStatement(unsigned type, void*, void* stmt, void*) {
  if (type != SQLITE_TRACE_STMT) return 0;
  // SQLite allocates this text, with the bound values filled in, so it must be released with
  // sqlite3_free. It is null when memory runs out or the text exceeds SQLite's length limit.
  char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt));
  if (sql != nullptr) {
    log::Debug("SQL", {{"sql", std::string(sql)}});
    sqlite3_free(sql);
  }
  return 0;
}

}  // namespace

Database::Conn::Conn(Conn&& other) noexcept : pool_(other.pool_), conn_(std::move(other.conn_)) {
  other.pool_ = nullptr;
}

Database::Conn& Database::Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    // The connection held so far goes back first. Merely overwriting it would close it without
    // lowering open_, and the pool would lose that slot for good.
    Release();
    pool_ = other.pool_;
    conn_ = std::move(other.conn_);
    other.pool_ = nullptr;
  }
  return *this;
}

Database::Conn::~Conn() { Release(); }

void Database::Conn::Release() {
  if (pool_ != nullptr && conn_) pool_->Release(std::move(conn_));
  pool_ = nullptr;
}

Result<std::unique_ptr<Database>> Database::Open(const std::string& path, PoolOptions options) {
  // With a limit of 0, Acquire would wait forever, as nothing could be idle and nothing could be
  // opened.
  if (options.maxOpen < 1) options.maxOpen = 1;
  if (options.maxIdle < 0) options.maxIdle = 0;
  std::unique_ptr<Database> db(new Database(path, options));
  try {
    auto first = db->OpenConnection();
    // OpenConnection does not count what it opens. Release then keeps this connection as idle or,
    // with maxIdle 0, closes it and brings the count back to 0.
    db->open_ = 1;
    db->Release(std::move(first));
  } catch (const SQLite::Exception& e) {
    return Error(e.what());
  }
  return db;
}

Database::~Database() {
  std::lock_guard lk(mu_);
  for (const auto& c : idle_) detail::ForgetConnection(c->getHandle());
  idle_.clear();
}

PoolStats Database::Stats() const {
  std::lock_guard lk(mu_);
  PoolStats s;
  s.open = open_;
  s.idle = static_cast<int>(idle_.size());
  s.inUse = open_ - s.idle;
  return s;
}

std::unique_ptr<SQLite::Database> Database::OpenConnection() {
  auto c = std::make_unique<SQLite::Database>(path_, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, 0, options_.vfs);
  if (options_.logStatements) sqlite3_trace_v2(c->getHandle(), SQLITE_TRACE_STMT, TraceStatement, nullptr);
  c->exec(kConnectionSettings);
  detail::AdoptConnection(c->getHandle());
  return c;
}

Database::Conn Database::Acquire() {
  std::unique_lock lk(mu_);
  freed_.wait(lk, [&] { return !idle_.empty() || open_ < options_.maxOpen; });
  if (!idle_.empty()) {
    auto c = std::move(idle_.back());
    idle_.pop_back();
    return Conn(this, std::move(c));
  }
  // The slot is taken before the lock is dropped. With maxOpen 10 and 9 open, a second caller
  // already sees 10 and waits while the tenth is being opened.
  ++open_;
  lk.unlock();
  try {
    return Conn(this, OpenConnection());
  } catch (...) {
    lk.lock();
    // A failed open gives its slot back and wakes a waiter, which could otherwise sleep on
    // although there is room.
    --open_;
    lk.unlock();
    freed_.notify_one();
    throw;
  }
}

void Database::RollbackQuietly(SQLite::Database& c) noexcept {
  if (sqlite3_get_autocommit(c.getHandle()) != 0) return;
  sqlite3_exec(c.getHandle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Database::Release(std::unique_ptr<SQLite::Database> conn) {
  // A connection left inside a transaction would hold its locks for the next borrower.
  RollbackQuietly(*conn);
  // Still being inside a transaction here means the rollback failed, so the connection is closed
  // instead of kept.
  bool reusable = sqlite3_get_autocommit(conn->getHandle()) != 0;
  std::unique_ptr<SQLite::Database> closing;
  {
    std::lock_guard lk(mu_);
    if (reusable && static_cast<int>(idle_.size()) < options_.maxIdle) {
      idle_.push_back(std::move(conn));
    } else {
      closing = std::move(conn);
      --open_;
    }
  }
  freed_.notify_one();
  if (closing) {
    detail::ForgetConnection(closing->getHandle());
    closing.reset();
  }
}

Status Database::Exec(const std::string& sql) {
  return Try([&](SQLite::Database& c) { c.exec(sql); });
}

Status Database::Ping() {
  return Try([](SQLite::Database& c) {
    SQLite::Statement q(c, "SELECT 1");
    q.executeStep();
  });
}

}  // namespace vm::db
