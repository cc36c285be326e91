// The synced write of a plan's runtime state over a real file opened through the counting VFS: a
// synced write syncs the write-ahead log before it returns, an ordinary one does not, and the
// connection is back at the pool's normal level after a synced one.
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/active_plan_store.h"
#include "db/counting_vfs.h"
#include "db/db_fixture.h"

namespace vm::db {
namespace {

class SyncedWriteTest : public MigratedDbTest {
 protected:
  void SetUp() override {
    MigratedDbTest::SetUp();
    // The migrated file, reopened through the counting VFS on one connection, so that a write
    // after a synced one runs on the connection the synced one changed.
    db_.reset();
    PoolOptions o;
    o.maxOpen = 1;
    o.maxIdle = 1;
    o.vfs = CountingVfs::Register();
    auto db = Database::Open((dir_ / "vm.db").string(), o);
    ASSERT_TRUE(db.ok()) << db.error().Message();
    db_ = std::move(*db);

    ActivePlan p;
    p.ID = "plan-1";
    p.SourceTemplateID = "tpl-1";
    p.Name = "Lettuce";
    p.Status = plan_status::kRunning;
    p.DefinitionSnapshot = "{}";
    p.RuntimeState = "{}";
    p.VariableValues = "{}";
    // Also the first write into the fresh log, which syncs the log's header whatever the level:
    // the measured writes come after it.
    ASSERT_TRUE(InsertActivePlan(*db_, p).ok());
  }

  // The connection's synchronous level: 1 normal, 2 full.
  int64_t Level() {
    auto r = db_->Try([](SQLite::Database& c) {
      SQLite::Statement q(c, "PRAGMA synchronous");
      q.executeStep();
      return q.getColumn(0).getInt64();
    });
    EXPECT_TRUE(r.ok());
    return r ? *r : -1;
  }
};

TEST_F(SyncedWriteTest, OnlyASyncedWriteSyncsTheLogAndTheConnectionGoesBackToNormal) {
  struct Step {
    bool synced;
    bool logSynced;  // at least one sync of the log during the write; else none of any file
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"an ordinary write", {{false, false}}},
      {"a synced write", {{true, true}}},
      {"an ordinary write after a synced one", {{true, true}, {false, false}}},
      {"synced writes in a row", {{true, true}, {true, true}, {false, false}}},
      {"a synced write between ordinary ones", {{false, false}, {true, true}, {false, false}, {false, false}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Level(), 1);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const std::string state = R"({"n":)" + std::to_string(++n) + "}";
      const SyncCounts before = CountingVfs::Counts();
      ASSERT_TRUE(SaveActivePlanRuntimeState(*db_, "plan-1", state, c.steps[i].synced).ok());
      const SyncCounts d = CountingVfs::Counts() - before;
      if (c.steps[i].logSynced) {
        EXPECT_GE(d.wal, 1) << d;
      } else {
        EXPECT_EQ(d.wal, 0) << d;
        EXPECT_EQ(d.main, 0) << d;
      }
      EXPECT_EQ(Level(), 1);
      auto stored = FirstActivePlanRuntimeState(*db_);
      ASSERT_TRUE(stored.ok());
      EXPECT_EQ(stored->RuntimeState, state);
    }
  }
}

TEST_F(SyncedWriteTest, APoolNamingAnUnknownVfsDoesNotOpen) {
  PoolOptions o;
  o.vfs = "no-such-vfs";
  EXPECT_FALSE(Database::Open((dir_ / "other.db").string(), o).ok());
}

}  // namespace
}  // namespace vm::db
