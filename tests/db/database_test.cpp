/*
 * Exercises the connection pool, and the schema migration that runs on it, against a real database
 * file in a fresh temporary directory. Connections are borrowed either directly with Acquire,
 * where the handle's lifetime decides when they go back, or through With, Try and Transaction,
 * which run a callback on one. The tests check the settings and limits of the pool, how failures
 * turn into error values, what a rollback leaves behind and how a migration extends existing
 * tables. The last one puts the pool under load from more threads than it has connections.
 */
#include "db/database.h"

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "db/schema.h"
#include "db/settings_repo.h"

namespace vm::db {
namespace {

namespace fs = std::filesystem;

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and tmpl
    // holds the real path afterwards.
    std::string tmpl = (fs::temp_directory_path() / "vm_db_pool_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto db = Database::Open((dir_ / "vm.db").string());
    ASSERT_TRUE(db.ok()) << db.error().Message();
    db_ = std::move(*db);
  }
  void TearDown() override {
    // The pool must close its files before the directory holding them is removed.
    db_.reset();
    fs::remove_all(dir_);
  }

  // A table name cannot be bound as a parameter, so it is pasted into the SQL; pass fixed names
  // only.
  int64_t Count(const std::string& table) {
    return db_->With([&](SQLite::Database& c) {
      SQLite::Statement q(c, "SELECT count(*) FROM " + table);
      q.executeStep();
      return q.getColumn(0).getInt64();
    });
  }
  // The columns in table order. An unknown table yields no rows, so an empty result also means
  // that the table does not exist.
  std::vector<std::string> Columns(const std::string& table) {
    return db_->With([&](SQLite::Database& c) {
      SQLite::Statement q(c, "SELECT name FROM pragma_table_info(?)");
      q.bind(1, table);
      std::vector<std::string> out;
      while (q.executeStep()) out.push_back(q.getColumn(0).getString());
      return out;
    });
  }
  bool IndexExists(const std::string& name) {
    return db_->With([&](SQLite::Database& c) {
      SQLite::Statement q(c, "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = ?");
      q.bind(1, name);
      q.executeStep();
      return q.getColumn(0).getInt64() > 0;
    });
  }

  fs::path dir_;
  std::unique_ptr<Database> db_;
};

TEST_F(PoolTest, EveryConnectionIsTuned) {
  // Hold several at once so that each one is a distinct connection.
  std::vector<Database::Conn> held;
  for (int i = 0; i < 4; ++i) held.push_back(db_->Acquire());
  for (auto& c : held) {
    auto pragma = [&](const char* name) {
      SQLite::Statement q(*c, std::string("PRAGMA ") + name);
      q.executeStep();
      return q.getColumn(0).getString();
    };
    // Apart from the journal mode, which the database file remembers, these settings belong to a
    // single connection and have to be applied to each new one.
    EXPECT_EQ(pragma("busy_timeout"), "30000");
    EXPECT_EQ(pragma("journal_mode"), "wal");
    EXPECT_EQ(pragma("synchronous"), "1");  // NORMAL
    // A negative size counts KiB rather than pages, so this is about 64 MB for each connection.
    EXPECT_EQ(pragma("cache_size"), "-64000");
    EXPECT_EQ(pragma("wal_autocheckpoint"), "1000");
    EXPECT_EQ(pragma("foreign_keys"), "0");
  }
}

TEST_F(PoolTest, OpensAtMostTenAndKeepsFiveIdle) {
  std::vector<Database::Conn> held;
  for (int i = 0; i < 10; ++i) held.push_back(db_->Acquire());
  EXPECT_EQ(db_->Stats().open, 10);
  EXPECT_EQ(db_->Stats().inUse, 10);

  // With ten handles held, the thread can get a connection only once one is given back. If the
  // pool failed to wake it, the join below would hang.
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto c = db_->Acquire();  // waits for one of the ten
    got = true;
    EXPECT_LE(db_->Stats().open, 10);
  });
  held.pop_back();
  waiter.join();
  EXPECT_TRUE(got);

  // The waiter's connection went back when its thread ended. Returning the other nine leaves five
  // idle and closes the surplus.
  held.clear();
  EXPECT_EQ(db_->Stats().open, 5);
  EXPECT_EQ(db_->Stats().idle, 5);
  EXPECT_EQ(db_->Stats().inUse, 0);
}

TEST_F(PoolTest, PingBorrowsAConnectionAndGivesItBack) {
  EXPECT_TRUE(db_->Ping().ok());
  EXPECT_EQ(db_->Stats().inUse, 0);
  EXPECT_GE(db_->Stats().idle, 1);
}

TEST_F(PoolTest, FailuresBecomeErrors) {
  auto r = db_->Try([](SQLite::Database& c) {
    SQLite::Statement q(c, "SELECT * FROM no_such_table");
    return q.executeStep();
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "no such table: no_such_table");

  // SQLite creates a missing file but not a missing directory, so this open has to fail.
  auto open = Database::Open((dir_ / "missing" / "vm.db").string());
  ASSERT_FALSE(open.ok());
  EXPECT_EQ(open.error().Message(), "unable to open database file");
}

TEST_F(PoolTest, TransactionCommitsOrRollsBack) {
  ASSERT_TRUE(db_->Exec("CREATE TABLE t (v integer)").ok());
  auto insert = [](SQLite::Database& c) { c.exec("INSERT INTO t VALUES (1)"); };

  EXPECT_TRUE(db_->Transaction(insert).ok());
  EXPECT_EQ(Count("t"), 1);

  // The insert succeeds and the callback then returns an error, which alone must be enough to roll
  // it back.
  Status failed = db_->Transaction([&](SQLite::Database& c) -> Status {
    insert(c);
    return Error("changed my mind");
  });
  EXPECT_EQ(failed.error().Message(), "changed my mind");
  EXPECT_EQ(Count("t"), 1);

  // Here the failure is an exception from the second statement; it must undo the first insert and
  // come back as a failed status.
  Status broken = db_->Transaction([&](SQLite::Database& c) {
    insert(c);
    c.exec("INSERT INTO missing VALUES (1)");
  });
  EXPECT_FALSE(broken.ok());
  EXPECT_EQ(Count("t"), 1);

  // A connection handed back inside a transaction must not keep it open for the next borrower.
  {
    auto c = db_->Acquire();
    c->exec("BEGIN IMMEDIATE");
    c->exec("INSERT INTO t VALUES (2)");
  }
  // BEGIN fails inside an open transaction, so success shows that the abandoned one was ended.
  EXPECT_TRUE(db_->Transaction(insert).ok());
  // The two committed inserts of 1; had the abandoned row with 2 survived, there would be three.
  EXPECT_EQ(Count("t"), 2);
}

TEST_F(PoolTest, MigrationCreatesThenOnlyAdds) {
  using namespace col;
  // In an index, the third value makes it unique and the fourth is the condition of a partial
  // index.
  std::vector<TableSpec> v1 = {
      {"widgets",
       {AutoId(), Text("name"), Bool("active")},
       {{"idx_widgets_name", {"name"}, true}, {"idx_widgets_active", {"active"}, false, "active = 1"}}},
      {"pending", {}, {}},  // not defined yet: skipped
      {"pairs", {Key(Text("a")), Key(Int("b")), Real("weight")}, {}},
  };
  ASSERT_TRUE(Migrate(*db_, v1).ok());
  EXPECT_EQ(Columns("widgets"), (std::vector<std::string>{"id", "name", "active"}));
  EXPECT_TRUE(Columns("pending").empty());
  EXPECT_TRUE(IndexExists("idx_widgets_name"));
  EXPECT_TRUE(IndexExists("idx_widgets_active"));

  ASSERT_TRUE(db_->Exec("INSERT INTO widgets (name) VALUES ('a'), ('b')").ok());
  EXPECT_FALSE(db_->Exec("INSERT INTO widgets (name) VALUES ('a')").ok());  // unique index
  EXPECT_TRUE(db_->Exec("INSERT INTO pairs VALUES ('x', 1, 0.5), ('x', 2, 0.5)").ok());
  EXPECT_FALSE(db_->Exec("INSERT INTO pairs VALUES ('x', 1, 0.7)").ok());  // composite key

  // A later version of the record drops "active" and gains "weight" and an index.
  std::vector<TableSpec> v2 = {
      {"widgets", {AutoId(), Text("name"), Real("weight")}, {{"idx_widgets_weight", {"weight"}}}},
  };
  ASSERT_TRUE(Migrate(*db_, v2).ok());
  // The dropped column stays with its data, and the new one is added at the end, not where the
  // record lists it.
  EXPECT_EQ(Columns("widgets"), (std::vector<std::string>{"id", "name", "active", "weight"}));
  EXPECT_EQ(Count("widgets"), 2);
  EXPECT_TRUE(IndexExists("idx_widgets_weight"));
  EXPECT_TRUE(IndexExists("idx_widgets_active"));
}

TEST_F(PoolTest, FailedMigrationChangesNothing) {
  using namespace col;
  // The first table is valid and the second fails on its index, so finding neither afterwards
  // shows that the migration is undone as a whole.
  std::vector<TableSpec> tables = {
      {"first", {Text("a")}, {}},
      {"second", {Text("b")}, {{"idx_second_missing", {"nope"}}}},
  };
  Status st = Migrate(*db_, tables);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "second: no such column: nope");
  EXPECT_TRUE(Columns("first").empty());
  EXPECT_TRUE(Columns("second").empty());
}

TEST_F(PoolTest, ManyThreadsReadAndWrite) {
  ASSERT_TRUE(Migrate(*db_, RecordTables()).ok());
  // More threads than the ten connections allowed, so some have to wait their turn.
  constexpr int kThreads = 16;
  constexpr int kRounds = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        SystemSetting s;
        // Each thread writes five keys of its own, five times each in 25 rounds. No other thread
        // touches them, so a read straight after the save must return the value just written.
        s.Key = "load." + std::to_string(t) + "." + std::to_string(i % 5);
        s.Value = std::to_string(i);
        s.UpdatedAt = Now();
        // Failures are counted and checked after the join, so one bad round does not stop the
        // load.
        if (!SaveSystemSetting(*db_, s)) ++failures;
        auto found = FindSystemSetting(*db_, s.Key);
        if (!found || !found->has_value() || (*found)->Value != s.Value) ++failures;
        if (!ListSystemSettings(*db_)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  // Repeated saves update the row in place: 16 threads with 5 keys leave 80 rows from 400 saves.
  EXPECT_EQ(Count("system_settings"), kThreads * 5);
  EXPECT_LE(db_->Stats().open, 10);
  EXPECT_LE(db_->Stats().idle, 5);
}

}  // namespace
}  // namespace vm::db
