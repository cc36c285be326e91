// The scheduler's small window steps: fallback conditions, the record of a trigger's run, the
// fallback's flows, the day reset and the one write path of a window's state over a real plan row.
#include <gtest/gtest.h>

#include "core/bus.h"
#include "core/json.h"
#include "db/active_plan_store.h"
#include "db/db_fixture.h"
#include "scheduling/active_plan_service.h"
#include "scheduling/times.h"
#include "scheduling/window_steps.h"

namespace vm::scheduling {
namespace {

using namespace std::chrono_literals;

// Checks a window's small state steps on values held in memory, then one write through the
// database. The tests before the last build a slot, a trigger or a state by hand, call a single
// step and compare what it returned or changed, so they need no database and pass any time in as a
// fixed value. The last test stores a plan row, changes two windows through the plan service and
// decodes the row again to see that neither write lost the other's data.
TEST(FallbackConditions, CompareTheDaysCountsWithTheirTargets) {
  struct Case {
    const char* op;
    int64_t count;  // the runs of "t1"
    int64_t target;
    bool holds;
  };
  const Case cases[] = {
      {"<", 0, 1, true},  {"<", 1, 1, false},  {"=", 1, 1, true},  {"==", 2, 1, false}, {">", 2, 1, true},
      {">=", 1, 1, true}, {"<=", 2, 1, false}, {"!=", 0, 1, true}, {"??", 0, 1, true},  {"??", 1, 1, false},
  };
  for (const auto& c : cases) {
    db::TemplateSlot slot;
    slot.FallbackConditions = {{"t1", c.op, c.target}};
    TimeSlotState state;
    // A count of 0 leaves "t1" out of the map, so those rows also check that a trigger without an
    // entry counts as never run.
    if (c.count > 0) state.TriggerCounts["t1"] = c.count;
    EXPECT_EQ(EvaluateFallbackConditions(slot, state), c.holds) << c.op << " " << c.count << " " << c.target;
  }

  // Joined: AND needs all, OR one; no conditions never run the fallback.
  db::TemplateSlot slot;
  slot.FallbackConditions = {{"t1", "<", 1}, {"t2", "<", 1}};
  TimeSlotState state;
  // One condition now fails (1 < 1) and the other holds (t2 has no entry, 0 < 1), so the result
  // depends on the join alone. With the operator left at its default the two are joined by AND.
  state.TriggerCounts["t1"] = 1;
  EXPECT_FALSE(EvaluateFallbackConditions(slot, state));
  slot.FallbackLogicalOperator = "OR";
  EXPECT_TRUE(EvaluateFallbackConditions(slot, state));
  slot.FallbackLogicalOperator = "or";  // only "OR" joins by OR
  EXPECT_FALSE(EvaluateFallbackConditions(slot, state));
  slot.FallbackConditions.clear();
  EXPECT_FALSE(EvaluateFallbackConditions(slot, state));
}

TEST(RecordTriggerExecution, CountsTheRunAndItsGridSlotOnce) {
  db::TemplateTrigger t;
  t.ID = "t1";
  t.PacingMode = "fixed_grid";
  t.PacingIntervalMinutes = 30;
  t.GridStartTime = "06:00";
  struct Case {
    const char* now;
    std::vector<std::string> slots;  // after this run
  };
  // 07:40 is 100 minutes after the 06:00 start, which is three whole steps of 30, so the run
  // belongs to 07:30. 05:59 comes before the grid starts: the run is counted but gets no slot.
  const Case cases[] = {
      {"2026-12-16T05:59:00Z", {}},
      {"2026-12-16T07:40:00Z", {"07:30"}},
      {"2026-12-16T07:45:00Z", {"07:30"}},  // the same slot is kept once
      {"2026-12-16T08:00:00Z", {"07:30", "08:00"}},
  };
  // One state passes through all the rows, so their order matters: each list includes the slots of
  // the earlier runs.
  TimeSlotState state;
  int64_t runs = 0;
  for (const auto& c : cases) {
    RecordTriggerExecution(t, state, ZonedTime{At(c.now), TimeZone::Utc()});
    EXPECT_EQ(state.TriggerCounts["t1"], ++runs);
    EXPECT_EQ(state.LastTriggeredTimes["t1"], At(c.now));
    EXPECT_EQ(state.ExecutedGridSlots["t1"], c.slots) << c.now;
  }

  // Relative pacing and an empty grid start record no grid slot, or the grid from midnight.
  TimeSlotState plain;
  t.PacingMode = "";
  RecordTriggerExecution(t, plain, ZonedTime{At("2026-12-16T07:40:00Z"), TimeZone::Utc()});
  // Looked at with empty() because reading through [] would itself add an entry for "t1".
  EXPECT_TRUE(plain.ExecutedGridSlots.empty());
  t.PacingMode = "fixed_grid";
  t.GridStartTime = "";
  t.PacingIntervalMinutes = 45;
  RecordTriggerExecution(t, plain, ZonedTime{At("2026-12-16T01:40:00Z"), TimeZone::Utc()});
  // 01:40 is 100 minutes after midnight and two whole steps of 45 make 90, hence 01:30.
  EXPECT_EQ(plain.ExecutedGridSlots["t1"], std::vector<std::string>{"01:30"});
}

TEST(FallbackFlows, AddTheFallbackTriggersFlowsOfTheSameWindowOnly) {
  db::TemplateSlot slot;
  slot.FallbackFlowIDs = {"a", "b"};
  db::TemplateTrigger t;
  t.ID = "t1";
  t.Actions = {{"c"}, {"a"}};
  slot.Triggers = {t};
  EXPECT_EQ(FallbackFlows(slot), (std::vector<std::string>{"a", "b"}));
  slot.FallbackTriggerID = "t1";
  // The trigger's flows follow the slot's own in action order, and "a" stays in twice: duplicates
  // are not removed.
  EXPECT_EQ(FallbackFlows(slot), (std::vector<std::string>{"a", "b", "c", "a"}));
  // An ID that matches no trigger of this slot adds nothing and is no error.
  slot.FallbackTriggerID = "elsewhere";
  EXPECT_EQ(FallbackFlows(slot), (std::vector<std::string>{"a", "b"}));
}

TEST(DayReset, KeepsSkipsAndTheCrashReport) {
  ActivePlanRuntimeState doc;
  TimeSlotState w;
  // The fields that the reset must clear start with values unlike the cleared ones, so a field it
  // forgets shows up below.
  w.Status = "completed";
  w.SkipCount = 2;
  w.TriggerCounts["t1"] = 3;
  w.TriggerSkips["t1"] = At("2026-12-20T00:00:00Z");
  w.BreakExecuted = true;
  w.StartEmitted = true;
  w.ActiveTriggerID = "t1";
  w.LastTriggeredTimes["t1"] = At("2026-12-15T07:00:00Z");
  // WindowStates is optional; emplace() creates the map first and returns it for the insertion.
  doc.WindowStates.emplace()["w1"] = w;
  doc.CrashInfo = CrashReport{};
  doc.CrashInfo->SlotID = "w1";
  doc.LastResetDate = "2026-12-15";
  ResetDay(doc, "2026-12-16");
  const TimeSlotState& r = doc.WindowStates->at("w1");
  EXPECT_EQ(r.Status, "pending");
  EXPECT_EQ(r.SkipCount, 2);
  // The skip of t1 carries a time four days after the reset date, so clearing it here would end it
  // early.
  EXPECT_EQ(r.TriggerSkips.size(), 1u);
  EXPECT_TRUE(r.TriggerCounts.empty());
  EXPECT_FALSE(r.BreakExecuted);
  EXPECT_FALSE(r.StartEmitted);
  EXPECT_TRUE(r.ActiveTriggerID.empty());
  EXPECT_TRUE(r.LastTriggeredTimes.empty());
  EXPECT_EQ(doc.LastResetDate, "2026-12-16");
  EXPECT_EQ(doc.CrashInfo->SlotID, "w1");
}

TEST(MarkSlotWrite, ClosesOrOpensUnlessSkippedOrFailed) {
  struct Case {
    const char* before;
    bool close;
    const char* after;
  };
  // "skipped" and "failed" are final for this step, whichever way it is called, while an empty
  // status opens just like "pending".
  const Case cases[] = {{"pending", false, "active"},
                        {"active", true, "completed"},
                        {"skipped", true, "skipped"},
                        {"failed", false, "failed"},
                        {"", false, "active"}};
  for (const auto& c : cases) {
    TimeSlotState s;
    s.Status = c.before;
    // Both flags get the same value, so the table covers both set and neither set, not one without
    // the other.
    MarkSlotWrite(s, c.close, c.close, At("2026-12-16T07:00:00Z"));
    EXPECT_EQ(s.Status, c.after) << c.before;
    // This holds for the "skipped" row too: the status stays, yet the break and the check time are
    // still recorded.
    EXPECT_EQ(s.BreakExecuted, c.close);
    EXPECT_EQ(s.LastCheck, c.close ? At("2026-12-16T07:00:00Z") : db::kZeroTime);
  }
}

class WindowWriteTest : public db::MigratedDbTest {};

TEST_F(WindowWriteTest, AWindowWriteKeepsWhatOthersWroteMeanwhile) {
  bus::EventBus bus;
  ManualClock clock(At("2026-12-16T10:00:00Z"));
  ActivePlanService plans({.db = *db_, .bus = bus, .clock = clock});
  db::ActivePlan p;
  p.ID = "plan-1";
  p.SourceTemplateID = "tpl";
  p.Name = "Plan";
  p.Status = "running";
  p.DefinitionSnapshot = "{}";
  // The reset date and the crash report are in the row from the start and are passed to neither
  // write below, so they survive only if each write merges into the stored document.
  p.RuntimeState =
      R"({"windowStates":{"w1":{"status":"active"}},"lastResetDate":"2026-12-16","crashInfo":{"slotId":"w1"}})";
  p.VariableValues = "{}";
  ASSERT_TRUE(db::InsertActivePlan(*db_, p).ok());

  // The scheduler's copy was read before a skip of w2 was written.
  ASSERT_TRUE(plans.UpdateSlotSkip("w2", 1).ok());
  // Built from scratch and unaware of w2, like a copy read before the skip. Writing it must
  // replace the entry of w1 alone.
  TimeSlotState w1;
  w1.Status = "completed";
  w1.TriggerCounts["t1"] = 1;
  ASSERT_TRUE(WriteWindowState(plans, "w1", w1).ok());

  // Read back from the database, since p still holds the text from before both writes.
  auto doc = DecodeRuntimeState(db::FirstActivePlan(*db_)->RuntimeState);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->WindowStates->at("w1").TriggerCounts.at("t1"), 1);
  EXPECT_EQ(doc->WindowStates->at("w2").Status, "skipped");
  EXPECT_EQ(doc->LastResetDate, "2026-12-16");
  ASSERT_TRUE(doc->CrashInfo.has_value());
  EXPECT_EQ(doc->CrashInfo->SlotID, "w1");

  // The trace rows the scheduler writes itself.
  db::TemplateSlot slot;
  slot.ID = "w1";
  slot.Name = "Day";
  slot.StartTime = "06:00";
  slot.EndTime = "08:00";
  db::TemplateTrigger trig;
  trig.ID = "t1";
  trig.Name = "Dry";
  const auto start = WindowStartRow(p, slot, clock.Now());
  EXPECT_EQ(start.SessionID, "plan-1_window_w1");
  EXPECT_EQ(json::Parse(start.DataJSON)["programName"], "Plan");
  // Flow IDs and flow names are separate lists, so a flow can be shown as "(deleted)" while its ID
  // is kept. The true argument is what makes the behavior "break".
  const auto fire = TriggerFireRow(p, slot, trig, {"f1"}, {"(deleted)"}, true, clock.Now(), clock.Now());
  const json::Value data = json::Parse(fire.DataJSON);
  EXPECT_EQ(data["behavior"], "break");
  EXPECT_EQ(data["flowNames"][0], "(deleted)");
  EXPECT_EQ(fire.NodeID, "t1");
  // Inserting both rows shows that the real trace table accepts them as built.
  ASSERT_TRUE(db::InsertTrace(*db_, start, 0s).ok());
  ASSERT_TRUE(db::InsertTrace(*db_, fire, 0s).ok());
}

}  // namespace
}  // namespace vm::scheduling
