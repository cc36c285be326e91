// The scheduler's clock, the instant of a local wall time, window time parsing and the window
// evaluator, over a time service on a clock the tests set.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/time_service.h"
#include "db/time_text.h"
#include "scheduling/plan_state.h"
#include "scheduling/scheduler_clock.h"
#include "scheduling/slot_evaluator.h"
#include "scheduling/times.h"
#include "scheduling/windows.h"

namespace vm::scheduling {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// The process time service on a manual clock, in the given zone.
struct Calendar {
  explicit Calendar(const char* now, const char* zone = "UTC") : clock(At(now)) {
    // A constructor cannot hold an ASSERT, which returns from the function, so a zone that fails
    // to load is reported here and the test runs on.
    EXPECT_TRUE(time.SetTimezone(zone).ok());
    time.WaitForSaves();
  }
  // Members are built in the order they are declared, and each one is handed the one before it, so
  // this order must stay. The time service follows this very clock: moving it later in a test
  // moves the scheduler's now as well.
  ManualClock clock;
  vm::TimeService time{nullptr, clock};
  SchedulerTimeService scheduler{time};
};

// Builds the plan the evaluator takes in: the windows go through a template into snapshot text and
// the states into runtime text, so a test also covers the decoding of both. Without startedAt the
// plan has no start time.
db::ActivePlan DayPlan(const std::vector<db::TemplateSlot>& windows,
                       const std::map<std::string, TimeSlotState>& states = {}, std::optional<Time> startedAt = {}) {
  db::Template t;
  t.ID = "tpl-1";
  t.Name = "Day plan";
  t.TimeSlots = windows;
  db::ActivePlan p;
  p.ID = "plan-1";
  p.Status = "running";
  p.DefinitionSnapshot = json::Dump(t.ToJson());
  ActivePlanRuntimeState rs;
  // With no states given, the runtime state stays as default construction leaves it, instead of
  // carrying an empty map.
  if (!states.empty()) rs.WindowStates = states;
  p.RuntimeState = json::Dump(ToJson(rs));
  p.StartedAt = startedAt;
  return p;
}

// Starts from the pending state, so whatever a row does not set keeps its pending value. Without
// lastCheck the window counts as never checked.
TimeSlotState State(const std::string& status, std::optional<Time> lastCheck = {}, int64_t skipCount = 0,
                    bool breakExecuted = false) {
  TimeSlotState s = PendingSlotState();
  s.Status = status;
  if (lastCheck) s.LastCheck = *lastCheck;
  s.SkipCount = skipCount;
  s.BreakExecuted = breakExecuted;
  return s;
}

// ---- the clock ---------------------------------------------------------------------------------

TEST(SchedulerClock, NowIsTheProcessLocalNowWithSimulationAndZone) {
  Calendar cal("2026-06-01T10:00:00Z", "Europe/Sofia");
  ZonedTime now = cal.scheduler.Now();
  EXPECT_EQ(now.instant, At("2026-06-01T10:00:00Z"));
  EXPECT_EQ(now.zone.Name(), "Europe/Sofia");
  EXPECT_EQ(now.Rfc3339(), "2026-06-01T13:00:00+03:00");
  EXPECT_EQ(cal.scheduler.GetTimezone().Name(), "Europe/Sofia");

  EXPECT_FALSE(cal.scheduler.IsSimulating());
  cal.scheduler.EnableSimulation(true, At("2026-12-24T20:00:00Z"));
  EXPECT_TRUE(cal.scheduler.IsSimulating());
  EXPECT_EQ(cal.scheduler.Now().instant, At("2026-12-24T20:00:00Z"));
  // Simulated time runs on with the underlying clock: 20:00:00 plus 90 seconds reads 20:01:30.
  cal.clock.Advance(90s);
  EXPECT_EQ(cal.scheduler.Now().instant, At("2026-12-24T20:01:30Z"));
  // Moves the simulated now without leaving the simulation. Midnight UTC on 1 January reads 02:00
  // in Sofia, at the winter offset of two hours, where June above had three.
  cal.scheduler.SetVirtualTime(At("2027-01-01T00:00:00Z"));
  EXPECT_EQ(cal.scheduler.Now().Rfc3339(), "2027-01-01T02:00:00+02:00");
  EXPECT_EQ(cal.scheduler.GetStatus()["isSimulating"], true);

  // Leaving the simulation goes back to the underlying clock, which kept the 90 seconds it was
  // advanced by: 10:00:00 has become 10:01:30.
  cal.scheduler.EnableSimulation(false, Time::min());
  EXPECT_EQ(cal.scheduler.Now().instant, At("2026-06-01T10:01:30Z"));
}

// ---- the instant of a local wall time -----------------------------------------------------------

TEST(SchedulerClock, InstantOfLocalTime) {
  using std::chrono::year;
  using std::chrono::year_month_day;
  // The date, hour and minute are wall time in the row's zone; want is the instant they name,
  // written in UTC.
  struct Case {
    const char* name;
    const char* zone;
    year_month_day date;
    int hour, minute;
    const char* want;
  };
  // In Sofia the clocks jump from 03:00 to 04:00 on 29 March, at 01:00 UTC, so 03:00, 03:30 and
  // 04:00 all give that one instant. On 25 October 03:30 comes twice, at 00:30 and at 01:30 UTC,
  // and the earlier is expected. Havana skips from 00:00 to 01:00 on 8 March, so 00:30 gives the
  // change at 05:00 UTC; New York's 02:30 likewise gives 07:00 UTC.
  const std::vector<Case> cases = {
      {"utc", "UTC", year(2026) / 5 / 10, 7, 5, "2026-05-10T07:05:00Z"},
      {"winter offset", "Europe/Sofia", year(2026) / 1 / 15, 0, 0, "2026-01-14T22:00:00Z"},
      {"summer offset", "Europe/Sofia", year(2026) / 7 / 15, 23, 59, "2026-07-15T20:59:00Z"},
      {"just before the skipped hour", "Europe/Sofia", year(2026) / 3 / 29, 2, 59, "2026-03-29T00:59:00Z"},
      {"skipped hour: its start", "Europe/Sofia", year(2026) / 3 / 29, 3, 0, "2026-03-29T01:00:00Z"},
      {"skipped hour: the moment of the change", "Europe/Sofia", year(2026) / 3 / 29, 3, 30, "2026-03-29T01:00:00Z"},
      {"first hour after the change", "Europe/Sofia", year(2026) / 3 / 29, 4, 0, "2026-03-29T01:00:00Z"},
      {"after the change", "Europe/Sofia", year(2026) / 3 / 29, 4, 30, "2026-03-29T01:30:00Z"},
      {"repeated hour: first occurrence", "Europe/Sofia", year(2026) / 10 / 25, 3, 30, "2026-10-25T00:30:00Z"},
      {"after the repeated hour", "Europe/Sofia", year(2026) / 10 / 25, 4, 0, "2026-10-25T02:00:00Z"},
      {"skipped midnight", "America/Havana", year(2026) / 3 / 8, 0, 30, "2026-03-08T05:00:00Z"},
      {"western zone", "America/New_York", year(2026) / 3 / 8, 2, 30, "2026-03-08T07:00:00Z"},
  };
  for (const Case& c : cases) {
    auto zone = TimeZone::Load(c.zone);
    ASSERT_TRUE(zone.ok()) << c.zone;
    EXPECT_EQ(FormatRfc3339(InstantOfLocalTime(*zone, c.date, c.hour, c.minute), TimeZone::Utc()), c.want) << c.name;
  }
}

// Two separate calculations must agree on a day that has no 00:00: the instant of a wall time that
// does not exist, and the zone's own start of the day.
TEST(SchedulerClock, SkippedMidnightMatchesTheStartOfTheDay) {
  auto havana = TimeZone::Load("America/Havana");
  ASSERT_TRUE(havana.ok());
  const auto date = std::chrono::year(2026) / 3 / 8;
  const Time midnight = InstantOfLocalTime(*havana, date, 0, 0);
  // The day is named by its noon, well clear of the change at midnight, so the argument itself is
  // a wall time that exists once.
  EXPECT_EQ(midnight, havana->StartOfDay(LocalTime(std::chrono::local_days(date)) + 12h));
}

// ---- window time parsing ------------------------------------------------------------------------

TEST(SlotEvaluator, ParseTimeOfDay) {
  // In rows with an error the hour and minute are placeholders and are not compared.
  struct Case {
    const char* text;
    int hour, minute;
    const char* error;  // null: parses
  };
  // Two integers around a colon are read and the rest is ignored, so "07:30:45" and "8:15pm"
  // parse. Leading spaces and a sign are accepted, which is why "-1:00" reads as a number and then
  // fails the range check. "0730" is taken whole as the hour and the text ends before a colon,
  // while "7.30" has a wrong character where the colon belongs; the two give different messages.
  const std::vector<Case> cases = {
      {"07:30", 7, 30, nullptr},
      {"7:5", 7, 5, nullptr},
      {"00:00", 0, 0, nullptr},
      {"23:59", 23, 59, nullptr},
      {"07:30:45", 7, 30, nullptr},
      {"8:15pm", 8, 15, nullptr},
      {" 9: 05", 9, 5, nullptr},
      {"+6:+7", 6, 7, nullptr},
      {"24:00", 0, 0, "invalid time: 24:00"},
      {"7:60", 0, 0, "invalid time: 7:60"},
      {"-1:00", 0, 0, "invalid time: -1:00"},
      {"12:-1", 0, 0, "invalid time: 12:-1"},
      {"0730", 0, 0, "unexpected EOF"},
      {"", 0, 0, "unexpected EOF"},
      {"7:", 0, 0, "unexpected EOF"},
      {"7.30", 0, 0, "input does not match format"},
      {"ab:cd", 0, 0, "expected integer"},
      {"7:xx", 0, 0, "expected integer"},
      {"99999999999999999999:00", 0, 0, "integer overflow on token 99999999999999999999"},
  };
  for (const Case& c : cases) {
    auto t = ParseTimeOfDay(c.text);
    if (c.error) {
      ASSERT_FALSE(t.ok()) << c.text;
      EXPECT_EQ(t.error().Message(), c.error) << c.text;
    } else {
      ASSERT_TRUE(t.ok()) << c.text << ": " << t.error().Message();
      EXPECT_EQ(t->Hour, c.hour) << c.text;
      EXPECT_EQ(t->Minute, c.minute) << c.text;
    }
  }
}

TEST(SlotEvaluator, WindowTimeIsTodayInTheClockZone) {
  Calendar cal("2026-06-01T22:30:00Z", "Europe/Sofia");  // 01:30 on 2 June in Sofia
  // The date comes from now in its own zone. The instant is still 1 June in UTC, so taking the UTC
  // date would put the window a day early.
  auto t = ParseWindowTime("7:5", cal.scheduler.Now());
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(FormatRfc3339(*t, cal.scheduler.GetTimezone()), "2026-06-02T07:05:00+03:00");
}

TEST(SlotEvaluator, ShouldCheckTriggers) {
  const Time now = At("2026-06-01T10:00:00Z");
  struct Case {
    const char* name;
    std::optional<Time> lastCheck;
    int64_t interval;
    bool want;
  };
  // The interval is in minutes and its end is inclusive: a check exactly 5 minutes old is due, one
  // 4 minutes old is not. Interval 0 is due even at the instant of the last check.
  const std::vector<Case> cases = {
      {"never checked", std::nullopt, 5, true},
      {"interval not over", now - 4min, 5, false},
      {"interval just over", now - 5min, 5, true},
      {"interval 0", now, 0, true},
      {"a check in the far past", At("1900-01-01T00:00:00Z"), 5, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ShouldCheckTriggers(c.interval, now, State("active", c.lastCheck)), c.want) << c.name;
}

// ---- evaluation --------------------------------------------------------------------------------

TEST(SlotEvaluator, Evaluate) {
  const char* nowText = "2026-06-01T08:30:00Z";
  const Time now = At(nowText);
  struct Case {
    const char* name;
    // The order matters: the first window that is neither completed nor has its break executed is
    // taken, even when a later one is open. With "late" at 10:00 listed before "now", the result
    // at 08:30 is pending for 90 minutes.
    std::vector<db::TemplateSlot> windows;
    std::map<std::string, TimeSlotState> states;
    // Decides staleness of a past window: for an end at 08:00, a plan started at 08:10 is stale,
    // while one started at 07:10 or without a start time is not.
    std::optional<Time> startedAt;
    // Makes a check due before the interval is over; the next one is then a full interval away.
    bool force;
    const char* status;
    const char* slot;  // null: no window
    bool shouldCheck;
    nanoseconds nextCheckIn;
    bool stale = false;
  };
  // The clock reads 08:30. Before the start, the next check is the time left until it: 08:31 gives
  // 1 minute. In an open window that is not due, it is the rest of the interval: checked 2 minutes
  // ago with interval 5 gives 3. When a check is due now, it is the full interval, cut at the
  // window's end: an end at 08:32 gives 2 minutes. With no window left to take, it is 10 seconds.
  const std::vector<Case> cases = {
      {"before the start", {Window("a", "08:31", "09:00")}, {}, {}, false, "pending", "a", false, 1min},
      {"inside, never checked", {Window("a", "08:00", "09:00")}, {}, {}, false, "active", "a", true, 5min},
      {"inside, checked 2 min ago",
       {Window("a", "08:00", "09:00")},
       {{"a", State("active", now - 2min)}},
       {},
       false,
       "active",
       "a",
       false,
       3min},
      {"inside, check overdue",
       {Window("a", "08:00", "09:00")},
       {{"a", State("active", now - 6min)}},
       {},
       false,
       "active",
       "a",
       true,
       5min},
      {"forced before the interval",
       {Window("a", "08:00", "09:00")},
       {{"a", State("active", now - 1min)}},
       {},
       true,
       "active",
       "a",
       true,
       5min},
      {"next check capped by the end", {Window("a", "08:00", "08:32")}, {}, {}, false, "active", "a", true, 2min},
      {"check interval 0", {Window("a", "08:00", "09:00", 0)}, {}, {}, false, "active", "a", true, 0ns},
      {"skip count",
       {Window("a", "08:00", "09:00")},
       {{"a", State("pending", {}, 2)}},
       {},
       false,
       "skipped",
       "a",
       false,
       0ns},
      {"past, plan started after its end",
       {Window("a", "07:00", "08:00")},
       {},
       At("2026-06-01T08:10:00Z"),
       false,
       "past",
       "a",
       false,
       0ns,
       true},
      {"past, plan started before its end",
       {Window("a", "07:00", "08:00")},
       {},
       At("2026-06-01T07:10:00Z"),
       false,
       "past",
       "a",
       false,
       0ns,
       false},
      {"past, plan without a start time", {Window("a", "07:00", "08:00")}, {}, {}, false, "past", "a", false, 0ns},
      {"end not after start, before the start",
       {Window("a", "09:00", "08:00")},
       {},
       {},
       false,
       "pending",
       "a",
       false,
       30min},
      {"end not after start, from the start on",
       {Window("a", "08:30", "08:30")},
       {},
       {},
       false,
       "past",
       "a",
       false,
       0ns},
      {"completed window passed over",
       {Window("a", "08:00", "09:00"), Window("b", "08:15", "10:00")},
       {{"a", State("completed")}},
       {},
       false,
       "active",
       "b",
       true,
       5min},
      {"break executed passed over",
       {Window("a", "08:00", "09:00"), Window("b", "10:00", "11:00")},
       {{"a", State("active", {}, 0, true)}},
       {},
       false,
       "pending",
       "b",
       false,
       90min},
      {"snapshot order decides",
       {Window("late", "10:00", "11:00"), Window("now", "08:00", "09:00")},
       {},
       {},
       false,
       "pending",
       "late",
       false,
       90min},
      {"no window", {}, {}, {}, false, "pending", nullptr, false, 10s},
      {"every window closed",
       {Window("a", "06:00", "07:00"), Window("b", "08:00", "09:00")},
       {{"a", State("completed")}, {"b", State("failed", {}, 0, true)}},
       {},
       false,
       "pending",
       nullptr,
       false,
       10s},
  };
  for (const Case& c : cases) {
    // The evaluator remembers the day of its last check, so each row gets its own clock and
    // evaluator. A new evaluator starts on the current day, which is why no row reports a new day.
    Calendar cal(nowText);
    SlotEvaluator evaluator(cal.scheduler);
    auto r = evaluator.Evaluate(DayPlan(c.windows, c.states, c.startedAt), c.force);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r->SlotStatus, c.status) << c.name;
    if (c.slot) {
      ASSERT_TRUE(r->CurrentSlot.has_value()) << c.name;
      EXPECT_EQ(r->CurrentSlot->ID, c.slot) << c.name;
    } else {
      EXPECT_FALSE(r->CurrentSlot.has_value()) << c.name;
    }
    EXPECT_EQ(r->ShouldCheck, c.shouldCheck) << c.name;
    EXPECT_EQ(r->NextCheckIn, c.nextCheckIn) << c.name;
    EXPECT_EQ(r->IsStale, c.stale) << c.name;
    EXPECT_FALSE(r->IsNewDay) << c.name;
  }
}

TEST(SlotEvaluator, Failures) {
  struct Case {
    const char* name;
    db::ActivePlan plan;
    // Null marks the row that must succeed.
    const char* prefix;
  };
  db::ActivePlan badSnapshot = DayPlan({Window("a", "08:00", "09:00")});
  badSnapshot.DefinitionSnapshot = "{not json";
  db::ActivePlan wrongSnapshot = DayPlan({});
  // Valid JSON of the wrong type fails in decoding rather than in parsing, yet must carry the same
  // prefix as broken JSON.
  wrongSnapshot.DefinitionSnapshot = R"({"timeSlots": 7})";
  db::ActivePlan badRuntime = DayPlan({Window("a", "08:00", "09:00")});
  badRuntime.RuntimeState = R"({"windowStates": [1]})";
  const std::vector<Case> cases = {
      {"snapshot not JSON", badSnapshot, "failed to parse template snapshot: "},
      {"snapshot of the wrong shape", wrongSnapshot, "failed to parse template snapshot: "},
      {"runtime state of the wrong shape", badRuntime, "failed to parse runtime state: "},
      {"bad start", DayPlan({Window("a", "24:00", "09:00")}), "invalid start time 24:00: invalid time: 24:00"},
      {"bad end", DayPlan({Window("a", "08:00", "0900")}), "invalid end time 0900: unexpected EOF"},
      {"a later bad window is not read", DayPlan({Window("a", "08:00", "09:00"), Window("b", "x", "y")}), nullptr},
  };
  for (const Case& c : cases) {
    // At 07:00 both 08:00 windows are still ahead. The bad end must fail all the same, so both
    // times are parsed before the window is judged. In the last row window "a" settles the result,
    // and the unreadable times of "b" are not reached.
    Calendar cal("2026-06-01T07:00:00Z");
    SlotEvaluator evaluator(cal.scheduler);
    auto r = evaluator.Evaluate(c.plan, false);
    if (!c.prefix) {
      EXPECT_TRUE(r.ok()) << c.name;
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.name;
    // Only the start is compared, because for broken JSON the rest of the message is the parser's
    // own wording.
    EXPECT_TRUE(r.error().HasPrefix(c.prefix)) << c.name << ": " << r.error().Message();
    EXPECT_NE(r.error().Cause(), nullptr) << c.name;
  }
}

TEST(SlotEvaluator, EmptyRuntimeStateReadsAsNoStates) {
  Calendar cal("2026-06-01T08:30:00Z");
  SlotEvaluator evaluator(cal.scheduler);
  db::ActivePlan plan = DayPlan({Window("a", "08:00", "09:00")});
  // Empty text is not valid JSON, so it needs its own handling instead of the parse error a
  // malformed state gives.
  plan.RuntimeState.clear();
  auto r = evaluator.Evaluate(plan, false);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->SlotStatus, "active");
}

// A new day is a change of the day of the month in the clock's zone, not in UTC.
TEST(SlotEvaluator, NewDayFollowsTheLocalDayOfTheMonth) {
  Calendar cal("2026-01-14T21:59:50Z", "Europe/Sofia");  // 23:59:50 in Sofia
  SlotEvaluator evaluator(cal.scheduler);
  // The day is set when the evaluator is built, before any evaluation, so the first one does not
  // count as a new day.
  EXPECT_EQ(evaluator.LastCheckDate(), 14u);
  const db::ActivePlan plan = DayPlan({Window("a", "08:00", "09:00")});
  auto first = evaluator.Evaluate(plan, false);
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(first->IsNewDay);

  cal.clock.Advance(20s);  // 00:00:10 on the 15th in Sofia, still the 14th in UTC
  auto second = evaluator.Evaluate(plan, false);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second->IsNewDay);
  EXPECT_EQ(evaluator.LastCheckDate(), 15u);

  // Same instant as the second evaluation, which has already stored the 15th: a new day is
  // reported once.
  auto third = evaluator.Evaluate(plan, false);
  ASSERT_TRUE(third.ok());
  EXPECT_FALSE(third->IsNewDay);
}

// On the day the clocks go forward at 03:00, a window from 03:30 to 04:30 opens at the change
// (04:00 on the new offset) and closes at 04:30.
TEST(SlotEvaluator, WindowStartingInTheSkippedHourOpensAtTheChange) {
  struct Step {
    const char* utc;
    const char* status;
    nanoseconds nextCheckIn;
  };
  const std::vector<Step> steps = {
      {"2026-03-29T00:59:59Z", "pending", 1s},    // 02:59:59 +02:00
      {"2026-03-29T01:00:00Z", "active", 30min},  // 04:00 +03:00: the end caps the next check
      {"2026-03-29T01:29:59Z", "active", 1s},     // 04:29:59
      {"2026-03-29T01:30:00Z", "past", 0ns},      // 04:30
  };
  Calendar cal(steps.front().utc, "Europe/Sofia");
  SlotEvaluator evaluator(cal.scheduler);
  // The interval of 60 minutes is longer than the window really lasts. 03:30 does not exist and
  // becomes 01:00 UTC, and 04:30 is 01:30 UTC, so the window is open for 30 minutes and its end
  // sets the next check.
  const db::ActivePlan plan = DayPlan({Window("night", "03:30", "04:30", 60)});
  for (const Step& s : steps) {
    // The plan is const and records no check, so each step sees a window never checked; the
    // results differ by the clock alone. The end is exclusive: at 04:30 sharp the window is past.
    cal.clock.Set(At(s.utc));
    auto r = evaluator.Evaluate(plan, false);
    ASSERT_TRUE(r.ok()) << s.utc;
    EXPECT_EQ(r->SlotStatus, s.status) << s.utc;
    EXPECT_EQ(r->NextCheckIn, s.nextCheckIn) << s.utc;
  }
}

}  // namespace
}  // namespace vm::scheduling
