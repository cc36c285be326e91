#include "db/active_plan_store.h"

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/record_helpers.h"
#include "db_fixture.h"

namespace vm::db {
namespace {

class ActivePlanStoreTest : public MigratedDbTest {
 protected:
  static ActivePlan Plan(const std::string& id, const std::string& status) {
    ActivePlan p;
    p.ID = id;
    p.SourceTemplateID = "tpl-1";
    p.Name = "Lettuce";
    p.Status = status;
    p.DefinitionSnapshot = R"({"id":"tpl-1","name":"Lettuce"})";
    p.RuntimeState = "{}";
    p.VariableValues = "{}";
    return p;
  }
  void Exec(const std::string& sql) {
    auto st = db_->Try([&](SQLite::Database& c) { c.exec(sql); });
    ASSERT_TRUE(st.ok()) << st.error().Message();
  }
};

TEST_F(ActivePlanStoreTest, RunningIsExactlyTheStatusRunningOfAnyRow) {
  struct Case {
    std::vector<std::string> statuses;
    bool running;
  };
  const Case cases[] = {
      {{}, false},           {{"running"}, true},           {{"paused"}, false},
      {{"loaded"}, false},   {{"stopped"}, false},          {{"Running"}, false},
      {{"running "}, false}, {{"paused", "running"}, true},  // any row, not only the first
  };
  for (const auto& c : cases) {
    Exec("DELETE FROM active_plans");
    int n = 0;
    for (const auto& s : c.statuses) ASSERT_TRUE(InsertActivePlan(*db_, Plan("p" + std::to_string(n++), s)).ok());
    auto r = RunningPlanExists(*db_);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(*r, c.running) << (c.statuses.empty() ? "<none>" : c.statuses.back());
  }
}

TEST_F(ActivePlanStoreTest, ADatabaseFailureIsAnErrorNotFalse) {
  Exec("DROP TABLE active_plans");
  EXPECT_FALSE(RunningPlanExists(*db_).ok());
}

TEST_F(ActivePlanStoreTest, EveryColumnRoundTrips) {
  ActivePlan p = Plan("p1", "paused");
  p.LastError = R"({"error":"pump"})";
  p.HasConfigurationGap = true;
  p.MissingVariablesCount = 3;
  p.CreatedAt = *ParseJsonTime("2026-03-01T08:00:00Z");
  p.StartedAt = *ParseJsonTime("2026-03-01T09:00:00.5Z");
  p.PausedAt = *ParseJsonTime("2026-03-01T10:00:00Z");
  ASSERT_TRUE(InsertActivePlan(*db_, p).ok());

  auto got = FirstActivePlan(*db_);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->ID, "p1");
  EXPECT_EQ(got->SourceTemplateID, "tpl-1");
  EXPECT_EQ(got->Name, "Lettuce");
  EXPECT_EQ(got->Status, "paused");
  EXPECT_EQ(got->LastError, p.LastError);
  EXPECT_EQ(got->DefinitionSnapshot, p.DefinitionSnapshot);
  EXPECT_EQ(got->RuntimeState, "{}");
  EXPECT_EQ(got->VariableValues, "{}");
  EXPECT_TRUE(got->HasConfigurationGap);
  EXPECT_EQ(got->MissingVariablesCount, 3);
  EXPECT_EQ(got->CreatedAt, p.CreatedAt);
  EXPECT_EQ(got->StartedAt, p.StartedAt);
  EXPECT_EQ(got->PausedAt, p.PausedAt);
  EXPECT_FALSE(got->StoppedAt.has_value());
}

TEST_F(ActivePlanStoreTest, EmptyTableIsNotFound) {
  auto got = FirstActivePlan(*db_);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(IsRecordNotFound(got.error()));
}

TEST_F(ActivePlanStoreTest, TheRequiredColumnsRefuseNull) {
  for (const char* column : {"source_template_id", "name", "status", "definition_snapshot"}) {
    auto st = db_->Try([&](SQLite::Database& c) {
      std::string cols = "id, source_template_id, name, status, definition_snapshot";
      SQLite::Statement q(c, "INSERT INTO active_plans (" + cols + ") VALUES (?, ?, ?, ?, ?)");
      q.bind(1, std::string("x-") + column);
      int i = 2;
      for (const char* other : {"source_template_id", "name", "status", "definition_snapshot"}) {
        if (std::string(other) == column) {
          q.bind(i++);
        } else {
          q.bind(i++, "v");
        }
      }
      q.exec();
    });
    EXPECT_FALSE(st.ok()) << column;
  }
  Exec(
      "INSERT INTO active_plans (id, source_template_id, name, status, definition_snapshot) VALUES "
      "('bare', '', '', '', '')");
  auto got = FirstActivePlan(*db_);
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->HasConfigurationGap);
  EXPECT_EQ(got->MissingVariablesCount, 0);
}

TEST_F(ActivePlanStoreTest, JsonFormKeepsDocumentsAsTextAndLeavesOutNulls) {
  ActivePlan p = Plan("p1", "running");
  p.CreatedAt = *ParseJsonTime("2026-03-01T08:00:00Z");
  json::Value v = p.ToJson();
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "sourceTemplateId", "name", "status", "definitionSnapshot", "runtimeState",
                                      "variableValues", "hasConfigurationGap", "missingVariablesCount", "createdAt"}));
  EXPECT_TRUE(v["definitionSnapshot"].is_string());
  EXPECT_EQ(v["runtimeState"], "{}");

  p.LastError = "{}";
  p.StartedAt = p.CreatedAt;
  p.PausedAt = p.CreatedAt;
  p.StoppedAt = p.CreatedAt;
  v = p.ToJson();
  keys.clear();
  for (const auto& [k, _] : v.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "sourceTemplateId", "name", "status", "lastError", "definitionSnapshot",
                                      "runtimeState", "variableValues", "hasConfigurationGap", "missingVariablesCount",
                                      "createdAt", "startedAt", "pausedAt", "stoppedAt"}));
  EXPECT_EQ(v["lastError"], "{}");
}

}  // namespace
}  // namespace vm::db
