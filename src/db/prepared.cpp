#include "db/prepared.h"

#include <sqlite3.h>

#include <shared_mutex>
#include <unordered_map>

namespace vm::db {

// The statements of one connection. Only the connection's holder touches it, so it has no lock.
class StatementCache {
 public:
  struct Entry {
    std::unique_ptr<SQLite::Statement> statement;
    bool inUse = false;
  };

  // The kept statement of `sql`, marked in use; null when it is in use already or the cache is full.
  Entry* Take(SQLite::Database& c, const std::string& sql) {
    auto it = entries_.find(sql);
    if (it == entries_.end()) {
      if (entries_.size() >= Prepared::kMaxStatements) return nullptr;
      it = entries_.emplace(sql, Entry{std::make_unique<SQLite::Statement>(c, sql), false}).first;
    }
    if (it->second.inUse) return nullptr;
    it->second.inUse = true;
    return &it->second;
  }

  static void Give(Entry& entry) {
    // Reset before it is free again: a statement left stepping would hold its read open.
    (void)entry.statement->tryReset();
    try {
      entry.statement->clearBindings();
    } catch (const SQLite::Exception&) {
    }
    entry.inUse = false;
  }

  std::size_t Size() const { return entries_.size(); }

 private:
  std::unordered_map<std::string, Entry> entries_;
};

namespace {

struct Registry {
  std::shared_mutex mu;
  std::unordered_map<sqlite3*, std::unique_ptr<StatementCache>> caches;
};

Registry& Caches() {
  static Registry* r = new Registry();  // never destroyed: connections may close during exit
  return *r;
}

StatementCache* CacheOf(sqlite3* handle) {
  Registry& r = Caches();
  std::shared_lock lock(r.mu);
  auto it = r.caches.find(handle);
  return it == r.caches.end() ? nullptr : it->second.get();
}

}  // namespace

Prepared::Prepared(SQLite::Database& c, const std::string& sql) {
  if (StatementCache* cache = CacheOf(c.getHandle()); cache != nullptr) {
    if (StatementCache::Entry* entry = cache->Take(c, sql); entry != nullptr) {
      entry_ = entry;
      statement_ = entry->statement.get();
    }
  }
  if (statement_ == nullptr) {
    own_ = std::make_unique<SQLite::Statement>(c, sql);
    statement_ = own_.get();
  }
}

Prepared::~Prepared() {
  if (entry_ != nullptr) StatementCache::Give(*static_cast<StatementCache::Entry*>(entry_));
}

namespace detail {

void AdoptConnection(sqlite3* handle) {
  Registry& r = Caches();
  std::unique_lock lock(r.mu);
  r.caches[handle] = std::make_unique<StatementCache>();
}

void ForgetConnection(sqlite3* handle) {
  std::unique_ptr<StatementCache> gone;
  {
    Registry& r = Caches();
    std::unique_lock lock(r.mu);
    auto it = r.caches.find(handle);
    if (it == r.caches.end()) return;
    gone = std::move(it->second);
    r.caches.erase(it);
  }
  gone.reset();  // finalises the statements, before the connection closes
}

std::size_t KeptStatements(sqlite3* handle) {
  StatementCache* cache = CacheOf(handle);
  return cache == nullptr ? 0 : cache->Size();
}

}  // namespace detail

}  // namespace vm::db
