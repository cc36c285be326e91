/*
 * Checks how the variables of a flow run are saved, read, looked up and deleted under a context
 * id, using a migrated database. A save writes one row per variable, or a single marker row when
 * there are none, and either stores the whole list or nothing. The cases save through SaveContext
 * and then look through GetContext and ContextExists, which also shows what failed saves and
 * deletes left behind.
 */
#include "db/flow_context.h"

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <unistd.h>
#include "db_fixture.h"

#include <filesystem>
#include <string>
#include <vector>

#include "db/init_db.h"

namespace vm::db {
namespace {

namespace fs = std::filesystem;

// Evaluates the expression once and keeps the Status, so a save inside it runs a single time. The
// do/while makes the macro one statement. Commas in brace lists are fine as long as they sit
// inside the call's parentheses.
#define EXPECT_OK(expr)                                              \
  do {                                                               \
    Status st_ = (expr);                                             \
    EXPECT_TRUE(st_.ok()) << #expr << ": " << st_.error().Message(); \
  } while (0)
// Same check, but a failure returns from the enclosing function, so it fits functions returning
// void.
#define ASSERT_OK(expr)                                              \
  do {                                                               \
    Status st_ = (expr);                                             \
    ASSERT_TRUE(st_.ok()) << #expr << ": " << st_.error().Message(); \
  } while (0)

class FlowContextTest : public MigratedDbTest {
 protected:
  // Uses EXPECT because a fatal assertion cannot be used in a function that returns a value. A
  // failed read is recorded and gives an empty list, so look at the first failure before trusting
  // a size mismatch.
  std::vector<ActiveFlowContext> Get(const std::string& ctx) {
    auto rows = GetContext(*db_, ctx);
    EXPECT_TRUE(rows.ok()) << rows.error().Message();
    return rows.ok() ? *rows : std::vector<ActiveFlowContext>{};
  }
  static std::vector<std::string> VarIds(const std::vector<ActiveFlowContext>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.VarID);
    return out;
  }
};

TEST_F(FlowContextTest, VariablesComeBackAsSaved) {
  // Taken before the save, so that each row's creation time can be checked against it from below.
  Time before = Now();
  ASSERT_OK(SaveContext(*db_, "run-1", "flow-a",
                        {{"target", "6.5", 0.2, "positive"},
                         {"meta", R"({"source":"test","steps":[1,2]})", 0, ""},
                         {"depth", "12", 1.5, "negative"}}));
  auto rows = Get("run-1");
  ASSERT_EQ(rows.size(), 3u);
  // The ids run against alphabetical order, so sorting by name would give depth first and fail.
  EXPECT_EQ(VarIds(rows), (std::vector<std::string>{"target", "meta", "depth"}));  // stored order
  for (const auto& r : rows) {
    EXPECT_EQ(r.ContextID, "run-1");
    EXPECT_EQ(r.FlowID, "flow-a");
    EXPECT_GE(r.CreatedAt, before);
  }
  EXPECT_EQ(rows[0].Value, "6.5");
  EXPECT_DOUBLE_EQ(rows[0].Tolerance, 0.2);
  EXPECT_EQ(rows[0].TolMode, "positive");
  EXPECT_EQ(rows[1].Value, R"({"source":"test","steps":[1,2]})");
  EXPECT_DOUBLE_EQ(rows[1].Tolerance, 0);
  EXPECT_EQ(rows[1].TolMode, "symmetric");  // no mode given
  EXPECT_EQ(rows[2].TolMode, "negative");
  EXPECT_TRUE(ContextExists(*db_, "run-1"));
  // An unknown context reads as an empty list without error; Get would have recorded a failure
  // otherwise.
  EXPECT_TRUE(Get("run-2").empty());
  EXPECT_FALSE(ContextExists(*db_, "run-2"));
}

TEST_F(FlowContextTest, AContextWithoutVariablesKeepsAMarkerRow) {
  ASSERT_OK(SaveContext(*db_, "run-1", "flow-a", {}));
  // The marker row is what makes an empty context exist. GetContext does not filter it out, so
  // callers receive one row with an empty VarID, which still carries the flow id.
  EXPECT_TRUE(ContextExists(*db_, "run-1"));
  auto rows = Get("run-1");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].VarID, "");
  EXPECT_EQ(rows[0].Value, "");
  EXPECT_DOUBLE_EQ(rows[0].Tolerance, 0);
  EXPECT_EQ(rows[0].TolMode, "symmetric");
  EXPECT_EQ(rows[0].FlowID, "flow-a");
}

TEST_F(FlowContextTest, ASaveIsAllOrNothing) {
  ASSERT_OK(SaveContext(*db_, "run-1", "flow-a", {{"target", "6.5", 0.2, "positive"}}));
  ASSERT_OK(SaveContext(*db_, "run-m", "flow-a", {}));

  struct Case {
    const char* what;
    std::string ctx;
    std::vector<ContextVarData> vars;
  };
  // In the first row "extra" is new and precedes the clashing "target", so a save that stopped
  // halfway would leave it behind. The second row clashes on the empty variable id of the marker.
  // In the third, a and b are fine and the clash comes with the repeated a.
  const Case cases[] = {
      // The second save of a context meets its first: nothing of it is stored.
      {"saved twice", "run-1", {{"extra", "1", 0, ""}, {"target", "7.0", 0, ""}}},
      {"marker saved twice", "run-m", {}},
      // A list naming one variable twice fails on its second row.
      {"duplicate in list", "run-2", {{"a", "1", 0, ""}, {"b", "2", 0, ""}, {"a", "3", 0, ""}}},
  };
  for (const auto& c : cases) {
    // The saves name flow-b while the stored rows belong to flow-a, and they still clash:
    // uniqueness covers context and variable, not the flow.
    Status st = SaveContext(*db_, c.ctx, "flow-b", c.vars);
    ASSERT_FALSE(st.ok()) << c.what;
    EXPECT_NE(st.error().Message().find("UNIQUE"), std::string::npos) << c.what << ": " << st.error().Message();
  }
  auto rows = Get("run-1");
  // One row means "extra" was taken back, and the old value and flow below show that nothing was
  // overwritten.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Value, "6.5");
  EXPECT_EQ(rows[0].FlowID, "flow-a");
  EXPECT_FALSE(ContextExists(*db_, "run-2"));
  EXPECT_EQ(Get("run-m").size(), 1u);

  // Reusing a context id after deleting it works.
  ASSERT_OK(DeleteContext(*db_, "run-1"));
  ASSERT_OK(SaveContext(*db_, "run-1", "flow-b", {{"target", "7.0", 0, ""}}));
  EXPECT_EQ(Get("run-1").at(0).Value, "7.0");
}

TEST_F(FlowContextTest, DeletingByContextOrByFlow) {
  ASSERT_OK(SaveContext(*db_, "run-1", "flow-a", {{"x", "1", 0, ""}, {"y", "2", 0, ""}}));
  // This context has just a marker row, and deleting by flow must find it through the flow id
  // stored there.
  ASSERT_OK(SaveContext(*db_, "run-2", "flow-a", {}));
  ASSERT_OK(SaveContext(*db_, "run-3", "flow-b", {{"x", "1", 0, ""}}));
  ASSERT_OK(SaveContext(*db_, "run-4", "flow-b", {{"x", "1", 0, ""}}));

  ASSERT_OK(DeleteFlowContexts(*db_, "flow-a"));
  EXPECT_FALSE(ContextExists(*db_, "run-1"));
  EXPECT_FALSE(ContextExists(*db_, "run-2"));
  EXPECT_TRUE(ContextExists(*db_, "run-3"));

  ASSERT_OK(DeleteContext(*db_, "run-3"));
  EXPECT_FALSE(ContextExists(*db_, "run-3"));
  // run-4 belongs to the same flow and holds the same variable as run-3, so its survival shows
  // that the delete goes by context id alone.
  EXPECT_TRUE(ContextExists(*db_, "run-4"));
  // Deleting what does not exist is no error.
  EXPECT_OK(DeleteContext(*db_, "run-3"));
  EXPECT_OK(DeleteFlowContexts(*db_, "flow-z"));
}

TEST_F(FlowContextTest, AStoreThatCannotBeReadAnswersErrorsAndNoContext) {
  ASSERT_OK(SaveContext(*db_, "run-1", "flow-a", {}));
  // Dropping the table makes each later statement fail, so nothing that needs stored data may
  // follow.
  ASSERT_TRUE(db_->Exec("DROP TABLE active_flow_contexts").ok());
  // ContextExists returns a plain bool, so a failed read looks the same as an absent context.
  // GetContext does report the error, as the next line shows.
  EXPECT_FALSE(ContextExists(*db_, "run-1"));
  EXPECT_FALSE(GetContext(*db_, "run-1").ok());
  EXPECT_FALSE(SaveContext(*db_, "run-1", "flow-a", {}).ok());
  EXPECT_FALSE(DeleteContext(*db_, "run-1").ok());
  EXPECT_FALSE(DeleteFlowContexts(*db_, "flow-a").ok());
}

}  // namespace
}  // namespace vm::db
