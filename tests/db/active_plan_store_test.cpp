/*
 * Exercises the active plan storage against a migrated SQLite database, from plain column round
 * trips to the split storage of the runtime document. A document whose windowStates is an object
 * is stored in two parts: one row per window in active_plan_windows and the remaining members with
 * the plan. Whole reads join the parts again, while the tick read leaves the windows out and says
 * so in WindowStatesLeftOut. Single-window writes depend on that split and are refused when the
 * document cannot be split or no plan is stored. The last test builds an older database file by
 * hand and migrates it.
 */
#include "db/active_plan_store.h"

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/init_db.h"
#include "db/record_helpers.h"
#include "db_fixture.h"

namespace vm::db {
namespace {

class ActivePlanStoreTest : public MigratedDbTest {
 protected:
  // Fills the required columns and leaves LastError and the times unset, so a test sets only what
  // it is about. The literals matter: later checks compare against "tpl-1", "Lettuce" and the "{}"
  // documents.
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
  // A failed ASSERT_TRUE returns from this helper only; the calling test is marked as failed but
  // carries on with its next line.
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
  // "Running" and "running " pin an exact comparison, with no case folding and no trimming. The
  // empty list covers a table without rows, which must answer false and not an error.
  const Case cases[] = {
      {{}, false},           {{"running"}, true},           {{"paused"}, false},
      {{"loaded"}, false},   {{"stopped"}, false},          {{"Running"}, false},
      {{"running "}, false}, {{"paused", "running"}, true},  // any row, not only the first
  };
  for (const auto& c : cases) {
    Exec("DELETE FROM active_plans");
    int n = 0;
    // The counter gives each row its own id, p0 and then p1, so the two-status case really stores
    // two rows.
    for (const auto& s : c.statuses) ASSERT_TRUE(InsertActivePlan(*db_, Plan("p" + std::to_string(n++), s)).ok());
    auto r = RunningPlanExists(*db_);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(*r, c.running) << (c.statuses.empty() ? "<none>" : c.statuses.back());
  }
}

TEST_F(ActivePlanStoreTest, ADatabaseFailureIsAnErrorNotFalse) {
  // Without the table the query itself fails, and that must surface as an error the caller can
  // tell apart from "no plan is running".
  Exec("DROP TABLE active_plans");
  EXPECT_FALSE(RunningPlanExists(*db_).ok());
}

TEST_F(ActivePlanStoreTest, EveryColumnRoundTrips) {
  ActivePlan p = Plan("p1", "paused");
  p.LastError = R"({"error":"pump"})";
  p.HasConfigurationGap = true;
  p.MissingVariablesCount = 3;
  p.CreatedAt = *ParseJsonTime("2026-03-01T08:00:00Z");
  // The half second checks that fractions of a second survive storage.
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
  // A time that was never set has to come back empty, not as some default time.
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
      // Parameter 1 is the id, so the four required columns start at 2. bind with an index alone
      // binds NULL. For column "name" the values become "v", NULL, "v", "v", so exactly one
      // constraint can be the cause of the refusal.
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
  // Empty strings are not NULL, so this row is accepted. The refused inserts left nothing behind,
  // which makes 'bare' the first plan, and the gap columns missing from the insert must still read
  // as false and 0.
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
  // Comparing vectors checks the order of the keys as well as their presence. The unset lastError,
  // startedAt, pausedAt and stoppedAt must be absent, not written as null.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "sourceTemplateId", "name", "status", "definitionSnapshot", "runtimeState",
                                      "variableValues", "hasConfigurationGap", "missingVariablesCount", "createdAt"}));
  // The snapshot is itself JSON text, yet it must stay a string and not turn into a nested object.
  EXPECT_TRUE(v["definitionSnapshot"].is_string());
  EXPECT_EQ(v["runtimeState"], "{}");

  p.LastError = "{}";
  p.StartedAt = p.CreatedAt;
  p.PausedAt = p.CreatedAt;
  p.StoppedAt = p.CreatedAt;
  v = p.ToJson();
  keys.clear();
  for (const auto& [k, _] : v.items()) keys.push_back(k);
  // With everything set, lastError takes its place between status and definitionSnapshot instead
  // of being appended at the end.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "sourceTemplateId", "name", "status", "lastError", "definitionSnapshot",
                                      "runtimeState", "variableValues", "hasConfigurationGap", "missingVariablesCount",
                                      "createdAt", "startedAt", "pausedAt", "stoppedAt"}));
  EXPECT_EQ(v["lastError"], "{}");
}

// Window ids in id order, as the store hands them back; one id holds a space and a quote.
constexpr const char* kThreeWindows =
    R"({"windowStates":{"w 3\"x":{"status":"completed"},"w1":{"status":"active","skipCount":2},"w2":null},)"
    R"("lastResetDate":"2026-03-01","crashInfo":{"slotId":"w1"}})";

// Counts the rows of all plans, so leftovers of a deleted plan would show too. A failed query
// gives -1, which no real count can equal.
int WindowRows(Database& db) {
  auto n = db.Try([](SQLite::Database& c) -> int64_t {
    SQLite::Statement q(c, "SELECT count(*) FROM active_plan_windows");
    q.executeStep();
    return q.getColumn(0).getInt64();
  });
  return n.ok() ? static_cast<int>(*n) : -1;
}

// A window write that succeeded and wrote; false for an error as for a refusal.
bool Written(const Result<bool>& r) { return r.ok() && *r; }
// True only when the call succeeded and answered false. A failed call satisfies neither this nor
// Written, so an error cannot pass for a refusal.
bool Refused(const Result<bool>& r) { return r.ok() && !*r; }

// An absent window gives nullopt. A failed lookup gives the marker text instead, so it cannot
// satisfy a check that expects nullopt.
std::optional<std::string> Stored(Database& db, const std::string& plan, const std::string& window) {
  auto r = FindActivePlanWindowState(db, plan, window);
  return r.ok() ? *r : std::optional<std::string>("<error>");
}

// The text as JSON when it is JSON, else the text itself: what a reader of the document sees.
json::Value Seen(const std::string& text) {
  // Parsing takes spacing out of the comparison, since a document joined from its rows need not
  // match the input byte for byte. Text such as "{not json" has no parsed form and is compared as
  // a plain string.
  auto v = json::TryParse(text);
  return v ? *v : json::Value(text);
}

TEST_F(ActivePlanStoreTest, WholeDocumentsComeBackAsWrittenWhateverTheyHold) {
  struct Case {
    const char* name;
    std::string doc;
    int rows;  // window rows kept apart; -1: the document is kept whole
  };
  // 0 and -1 differ: an empty windowStates object is still split, into no rows, while a missing,
  // null or array windowStates keeps the document whole. The window states themselves may be any
  // JSON value, as the scalar case with 5 rows shows.
  const Case cases[] = {
      {"windows and members", kThreeWindows, 3},
      {"no windows yet", "{}", -1},
      {"no windows, but members", R"({"lastResetDate":"2026-03-01"})", -1},
      {"empty windows", R"({"windowStates":{},"lastResetDate":"2026-03-01"})", 0},
      {"null windows", R"({"windowStates":null,"lastResetDate":"x"})", -1},
      {"windows not an object", R"({"windowStates":[1,2]})", -1},
      {"scalars as window states", R"({"windowStates":{"a":true,"b":1.5,"c":"text","d":[1],"e":false}})", 5},
      {"not an object", "[1]", -1},
      {"not JSON", "{not json", -1},
      {"empty text", "", -1},
  };
  for (const auto& c : cases) {
    // Through each whole-document write: the insert, the record's save and the state's own save.
    for (int road = 0; road < 3; ++road) {
      // Both tables are emptied, so the row count below belongs to this case and road alone.
      Exec("DELETE FROM active_plans");
      Exec("DELETE FROM active_plan_windows");
      ActivePlan p = Plan("p1", "running");
      // On roads 1 and 2 the insert stores the "{}" from Plan, and the document arrives with the
      // later write, replacing one that was kept whole.
      if (road == 0) p.RuntimeState = c.doc;
      ASSERT_TRUE(InsertActivePlan(*db_, p).ok()) << c.name;
      if (road == 1) {
        p.RuntimeState = c.doc;
        ASSERT_TRUE(SaveActivePlan(*db_, p).ok()) << c.name;
      } else if (road == 2) {
        ASSERT_TRUE(SaveActivePlanRuntimeState(*db_, "p1", c.doc).ok()) << c.name;
      }
      auto got = FirstActivePlan(*db_);
      ASSERT_TRUE(got.ok()) << c.name;
      EXPECT_EQ(Seen(got->RuntimeState), Seen(c.doc)) << c.name << " road " << road << ": " << got->RuntimeState;
      EXPECT_FALSE(got->WindowStatesLeftOut) << c.name;
      auto whole = FirstActivePlanRuntimeState(*db_);
      ASSERT_TRUE(whole.ok()) << c.name;
      EXPECT_EQ(Seen(whole->RuntimeState), Seen(c.doc)) << c.name;
      // max turns the -1 of a document kept whole into the 0 rows expected for it.
      EXPECT_EQ(WindowRows(*db_), std::max(c.rows, 0)) << c.name << " road " << road;
      auto tick = FirstActivePlanForTick(*db_);
      ASSERT_TRUE(tick.ok()) << c.name;
      // The flag follows the split and not the number of rows, so it is also true for the empty
      // windowStates object.
      EXPECT_EQ(tick->WindowStatesLeftOut, c.rows >= 0) << c.name;
      EXPECT_TRUE(tick->DefinitionSnapshot.empty()) << c.name;
      // A document kept whole must come back byte for byte, which is stricter than the Seen
      // comparison above.
      if (c.rows < 0) EXPECT_EQ(tick->RuntimeState, c.doc) << c.name;
    }
  }
}

TEST_F(ActivePlanStoreTest, AWindowWriteTouchesItsRowAndKeepsTheRestOfTheDocument) {
  ActivePlan p = Plan("p1", "running");
  p.RuntimeState = kThreeWindows;
  ASSERT_TRUE(InsertActivePlan(*db_, p).ok());
  // The id goes in raw, with its space and quote, and has to hit the existing row.
  auto set = SetFirstActivePlanWindowState(*db_, "w 3\"x", R"({"status":"active"})", true);
  ASSERT_TRUE(set.ok()) << set.error().Message();
  EXPECT_TRUE(*set);
  ASSERT_TRUE(Written(SetFirstActivePlanWindowState(*db_, "new", R"({"status":"pending"})")));

  json::Value want = json::Parse(kThreeWindows);
  want["windowStates"]["w 3\"x"] = json::Parse(R"({"status":"active"})");
  want["windowStates"]["new"] = json::Parse(R"({"status":"pending"})");
  json::Value got = json::Parse(FirstActivePlan(*db_)->RuntimeState);
  // Compared member by member: the window ids come back in id order.
  EXPECT_EQ(got["lastResetDate"], want["lastResetDate"]);
  EXPECT_EQ(got["crashInfo"], want["crashInfo"]);
  // Three original windows plus "new" make 4; a fifth would mean the overwrite had added a row
  // beside the old one.
  ASSERT_EQ(got["windowStates"].size(), 4u);
  for (const auto& [id, state] : want["windowStates"].items()) EXPECT_EQ(got["windowStates"][id], state) << id;

  auto tick = FirstActivePlanForTick(*db_);
  ASSERT_TRUE(tick.ok());
  // The split document keeps an empty windowStates object where its windows were.
  EXPECT_EQ(json::Parse(tick->RuntimeState)["windowStates"], json::Value::object());
  std::vector<std::string> ids;
  ASSERT_TRUE(ForEachActivePlanWindowState(*db_, "p1", [&](std::string_view id, std::string_view) {
                ids.emplace_back(id);
              }).ok());
  // Ids compare by character, so "new" comes first although it was written last, and "w 3\"x"
  // precedes "w1" because a space sorts before a digit.
  EXPECT_EQ(ids, (std::vector<std::string>{"new", "w 3\"x", "w1", "w2"}));
  EXPECT_EQ(Stored(*db_, "p1", "w1"), std::optional<std::string>(R"({"status":"active","skipCount":2})"));
  EXPECT_EQ(Stored(*db_, "p1", "none"), std::nullopt);

  // A document that cannot keep its windows apart is left to the caller's whole-document write.
  ASSERT_TRUE(SaveActivePlanRuntimeState(*db_, "p1", R"({"windowStates":[1]})").ok());
  EXPECT_EQ(WindowRows(*db_), 0);
  EXPECT_TRUE(Refused(SetFirstActivePlanWindowState(*db_, "w1", "{}")));
  EXPECT_EQ(FirstActivePlan(*db_)->RuntimeState, R"({"windowStates":[1]})");

  ASSERT_TRUE(DeleteActivePlan(*db_, "p1").ok());
  // With no plan left there is nothing to attach a window to, so the write is refused and leaves
  // no orphan row.
  EXPECT_TRUE(Refused(SetFirstActivePlanWindowState(*db_, "w1", "{}")));
  EXPECT_EQ(WindowRows(*db_), 0);
}

TEST_F(ActivePlanStoreTest, TheSnapshotGenerationMovesWithTheSnapshotOnly) {
  ActivePlan p = Plan("p1", "loaded");
  ASSERT_TRUE(InsertActivePlan(*db_, p).ok());
  const int64_t first = FirstActivePlan(*db_)->SnapshotGeneration;

  // Status, runtime state and a single window all change here while the snapshot text stays the
  // same, so the generation must not move.
  p.Status = "running";
  p.RuntimeState = kThreeWindows;
  ASSERT_TRUE(SaveActivePlan(*db_, p).ok());
  ASSERT_TRUE(Written(SetFirstActivePlanWindowState(*db_, "w1", "{}")));
  EXPECT_EQ(FirstActivePlanForTick(*db_)->SnapshotGeneration, first);

  p.DefinitionSnapshot = R"({"id":"tpl-1","name":"Lettuce, edited"})";
  ASSERT_TRUE(SaveActivePlan(*db_, p).ok());
  const int64_t edited = FirstActivePlanForTick(*db_)->SnapshotGeneration;
  // Only inequality is checked; nothing here relies on generations growing.
  EXPECT_NE(edited, first);
  auto snapshot = FindActivePlanSnapshot(*db_, "p1");
  ASSERT_TRUE(snapshot.ok());
  // The tick read carries the generation without the text. This lookup returns both together, and
  // its number must agree with the one from the tick read.
  EXPECT_EQ(snapshot->Text, p.DefinitionSnapshot);
  EXPECT_EQ(snapshot->Generation, edited);
  EXPECT_TRUE(IsRecordNotFound(FindActivePlanSnapshot(*db_, "other").error()));

  // Unloaded and loaded again under the same id: not the old plan's generation.
  ASSERT_TRUE(DeleteActivePlan(*db_, "p1").ok());
  ASSERT_TRUE(InsertActivePlan(*db_, Plan("p1", "loaded")).ok());
  // The new plan has the same id and snapshot text as the first one, so a generation derived from
  // either, or restarted at a fixed value, would fail here.
  const int64_t again = FirstActivePlan(*db_)->SnapshotGeneration;
  EXPECT_NE(again, first);
  EXPECT_NE(again, edited);
}

// A database written before the window rows and the snapshot generation existed.
TEST(ActivePlanStoreMigration, APlanStoredBeforeTheWindowRowsOpensWholeAndSplitsAtItsFirstWindowWrite) {
  // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer, and the path may be taken
  // from tmpl only after the call.
  std::string tmpl = (std::filesystem::temp_directory_path() / "vm_db_test_XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const std::filesystem::path dir = tmpl;
  const std::string path = (dir / "vm.db").string();
  {
    // The block closes this connection before the same file is opened for migration.
    SQLite::Database old(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    old.exec(
        "CREATE TABLE `active_plans` (`id` text,`source_template_id` text NOT NULL,`name` text NOT NULL,"
        "`status` text NOT NULL,`last_error` text,`definition_snapshot` text NOT NULL,`runtime_state` text,"
        "`variable_values` text,`has_configuration_gap` numeric DEFAULT 0,`missing_variables_count` integer "
        "DEFAULT 0,`created_at` datetime,`started_at` datetime,`paused_at` datetime,`stopped_at` datetime,"
        "PRIMARY KEY (`id`))");
    SQLite::Statement q(old,
                        "INSERT INTO active_plans (id, source_template_id, name, status, definition_snapshot, "
                        "runtime_state, variable_values) VALUES ('p1', 'tpl-1', 'Lettuce', 'running', ?, ?, '{}')");
    q.bind(1, R"({"id":"tpl-1","name":"Lettuce"})");
    q.bind(2, kThreeWindows);
    q.exec();
  }
  {
    auto opened = OpenAndMigrate(path, false);
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    Database& db = **opened;
    auto plan = FirstActivePlan(db);
    ASSERT_TRUE(plan.ok()) << plan.error().Message();
    EXPECT_EQ(plan->Status, "running");
    EXPECT_EQ(plan->DefinitionSnapshot, R"({"id":"tpl-1","name":"Lettuce"})");
    // Migration must not rewrite the document: it comes back unchanged, and the tick read still
    // contains the windows.
    EXPECT_EQ(plan->RuntimeState, kThreeWindows);
    auto tick = FirstActivePlanForTick(db);
    ASSERT_TRUE(tick.ok());
    EXPECT_FALSE(tick->WindowStatesLeftOut);
    EXPECT_EQ(tick->RuntimeState, kThreeWindows);

    // This first window write moves all the windows into rows. w2 was already there as null, so it
    // is replaced and the count stays at 3.
    ASSERT_TRUE(Written(SetFirstActivePlanWindowState(db, "w2", R"({"status":"active"})")));
    json::Value want = json::Parse(kThreeWindows);
    want["windowStates"]["w2"] = json::Parse(R"({"status":"active"})");
    // The whole documents can be compared here because the windows already stand in id order and
    // none is added.
    EXPECT_EQ(json::Parse(FirstActivePlan(db)->RuntimeState), want);
    EXPECT_TRUE(FirstActivePlanForTick(db)->WindowStatesLeftOut);
    EXPECT_EQ(WindowRows(db), 3);
  }
  // The inner block has ended, so the database is closed before its directory is removed.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vm::db
