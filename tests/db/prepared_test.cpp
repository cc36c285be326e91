/*
 * Checks that prepared statements are kept per pool connection and found again by their SQL text,
 * against a real database file in a temporary directory. Each test opens the pool through the
 * fixture, borrows a connection with With and builds Prepared objects on it, whose scope decides
 * when a statement goes back. Kept tells a statement held by the connection from one made just for
 * that object, and detail::KeptStatements counts what a raw handle holds.
 */
#include "db/prepared.h"

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>

#include "db/database.h"
#include "support/temp_files.h"

namespace vm::db {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSelectByKey = "SELECT v FROM kv WHERE k = ?";

class KeptStatementTest : public ::testing::Test {
 protected:
  void Open(PoolOptions options = {}) {
    auto db = Database::Open((dir_ / "vm.db").string(), options);
    ASSERT_TRUE(db.ok()) << db.error().Message();
    db_ = std::move(*db);
    ASSERT_TRUE(db_->Exec("CREATE TABLE IF NOT EXISTS kv (k TEXT PRIMARY KEY, v TEXT NOT NULL);"
                          "INSERT OR IGNORE INTO kv VALUES ('a', '1'), ('b', '2'), ('c', '3');")
                    .ok());
  }
  void TearDown() override {
    // The pool goes first, so that its connections are closed before the directory with their file
    // is removed.
    db_.reset();
    fs::remove_all(dir_);
  }

  const fs::path dir_ = testsupport::MakeTempDir("kept_statements");
  std::unique_ptr<Database> db_;
};

TEST_F(KeptStatementTest, APoolConnectionKeepsOneStatementPerTextAndHandsItBackReset) {
  Open();
  db_->With([&](SQLite::Database& c) {
    // Only the growth is compared, since the connection may hold statements already. Three keys
    // with one text must add exactly one.
    const std::size_t before = detail::KeptStatements(c.getHandle());
    for (const char* key : {"a", "b", "c"}) {
      Prepared q(c, kSelectByKey);
      EXPECT_TRUE(q.Kept());
      q->bind(1, key);
      ASSERT_TRUE(q->executeStep());
    }
    EXPECT_EQ(detail::KeptStatements(c.getHandle()), before + 1);

    // Left mid-way through its rows, then taken again: it starts from the first row, unbound.
    {
      Prepared all(c, "SELECT k FROM kv WHERE k >= coalesce(?, '') ORDER BY k");
      all->bind(1, "b");
      ASSERT_TRUE(all->executeStep());
    }
    Prepared again(c, "SELECT k FROM kv WHERE k >= coalesce(?, '') ORDER BY k");
    // Nothing is bound here on purpose: had the earlier "b" survived, the first row would be "b"
    // and not "a".
    ASSERT_TRUE(again->executeStep());
    EXPECT_EQ(again->getColumn(0).getString(), "a");
  });
}

TEST_F(KeptStatementTest, ATextInUseOnItsConnectionGetsAFreshStatement) {
  Open();
  db_->With([&](SQLite::Database& c) {
    Prepared outer(c, kSelectByKey);
    outer->bind(1, "a");
    ASSERT_TRUE(outer->executeStep());
    // Sharing one statement would move outer off its row, so the last two checks read both: "3"
    // from inner and still "1" from outer.
    Prepared inner(c, kSelectByKey);
    EXPECT_TRUE(outer.Kept());
    EXPECT_FALSE(inner.Kept());
    inner->bind(1, "c");
    ASSERT_TRUE(inner->executeStep());
    EXPECT_EQ(inner->getColumn(0).getString(), "3");
    EXPECT_EQ(outer->getColumn(0).getString(), "1");
  });
}

TEST_F(KeptStatementTest, AFailedWriteLeavesTheKeptStatementUsable) {
  Open();
  db_->With([&](SQLite::Database& c) {
    constexpr const char* kInsert = "INSERT INTO kv (k, v) VALUES (?, ?)";
    {
      Prepared q(c, kInsert);
      q->bind(1, "a");  // taken: the primary key refuses it
      q->bind(2, "x");
      EXPECT_THROW(q->exec(), SQLite::Exception);
    }
    Prepared q(c, kInsert);
    EXPECT_TRUE(q.Kept());
    q->bind(1, "d");
    q->bind(2, "4");
    EXPECT_EQ(q->exec(), 1);
  });
}

TEST_F(KeptStatementTest, OnlyThePoolsConnectionsKeepStatementsAndAClosedOneForgetsThem) {
  // No idle connection is kept: each goes back closed, its statements finalised first.
  PoolOptions options;
  options.maxOpen = 2;
  options.maxIdle = 0;
  Open(options);
  sqlite3* handle = nullptr;
  db_->With([&](SQLite::Database& c) {
    handle = c.getHandle();
    Prepared q(c, kSelectByKey);
    EXPECT_TRUE(q.Kept());
    EXPECT_GT(detail::KeptStatements(handle), 0u);
  });
  // Zero means the closed connection's entry is gone, so a later connection given the same address
  // does not start with stale statements.
  EXPECT_EQ(detail::KeptStatements(handle), 0u);
  EXPECT_EQ(db_->Stats().open, 0);

  SQLite::Database own((dir_ / "vm.db").string(), SQLite::OPEN_READWRITE);
  Prepared q(own, kSelectByKey);
  EXPECT_FALSE(q.Kept());
  q->bind(1, "b");
  ASSERT_TRUE(q->executeStep());
  EXPECT_EQ(q->getColumn(0).getString(), "2");
}

}  // namespace
}  // namespace vm::db
