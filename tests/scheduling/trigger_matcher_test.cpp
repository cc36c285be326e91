// The trigger matcher over faked sensor readings and indices and a clock stepped by hand: the
// repeat and pacing gate, condition groups, operators, consecutive confirmation counted in the
// window state, threshold units, averages, and the calendar filters of the time of day.
#include "scheduling/trigger_matcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridges/hardware_sensors.h"
#include "core/time_service.h"
#include "db/db_fixture.h"
#include "db/sensor_average.h"
#include "db/time_text.h"
#include "hardware/units.h"
#include "scheduling/scheduler_clock.h"

namespace vm::scheduling {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// NaN lets a list of readings carry a failure in the middle of a sequence, as in {30, kFails, 30,
// 30}. The fake turns it into an error, so the matcher is never handed a NaN.
constexpr double kFails = NAN;  // a live read that fails

// Stands in for the three places a reading can come from: a live read, the last stored reading and
// a historical average. They are set independently, so a test can give each a different number and
// tell from the result which one the matcher used.
class FakeSensors final : public MatcherSensors {
 public:
  std::map<std::string, double> live;       // absent or NaN: the read fails
  std::map<std::string, json::Value> last;  // absent: the device is unknown
  // Left empty, it makes the average fail as if nothing had been recorded. A test installs its own
  // function to return a figure or to record the sensor and period it is asked for.
  std::function<Result<db::SensorAverage>(const std::string&, int64_t)> average;
  // Ids in the order they were asked for, failed attempts included. Tests compare the whole list
  // to prove which reads took place and which were skipped.
  std::vector<std::string> liveReads;

  Result<double> ReadSensorValue(const std::string& id) override {
    // Recorded before the lookup, so a read that fails still counts as an attempt.
    liveReads.push_back(id);
    auto it = live.find(id);
    if (it == live.end() || std::isnan(it->second)) return Error("board timeout");
    return it->second;
  }
  Result<json::Value> GetLastReading(const std::string& id) override {
    auto it = last.find(id);
    if (it == last.end()) return Error("device not found");
    return it->second;
  }
  Result<db::SensorAverage> SensorAverage(const std::string& sensor, int64_t period) override {
    if (!average) return Error("no historical readings in window");
    return average(sensor, period);
  }
};

// Gives the same canned answer to each call, whatever the index, and keeps the step and condition
// it was given. The kept condition is what reaches the service after unit conversion, so tests can
// check the converted thresholds there.
class FakeIndices final : public MatcherIndices {
 public:
  IndexTriggerOutcome answer;
  std::string unit;
  std::vector<std::pair<int64_t, db::TriggerCondition>> asked;  // step and condition of each call

  IndexTriggerOutcome EvaluateIndexTrigger(const std::string&, int64_t step, const db::TriggerCondition& c) override {
    asked.emplace_back(step, c);
    return answer;
  }
  Result<IndexValue> ComputeIndexValue(const std::string&) override { return IndexValue{}; }
  std::string GetIndexUnit(const std::string&) override { return unit; }
};

// The scheduler's clock, moved by hand, in Sofia's zone.
class SteppedClock final : public SchedulerClock {
 public:
  // The start is a Saturday noon, the day before Sofia's clocks go forward. The zone must be
  // loaded before SetLocal runs, because SetLocal converts through it. The body runs after both
  // members are initialized, so the time it sets stays.
  SteppedClock() : zone_(*TimeZone::Load("Europe/Sofia")) { SetLocal(2026y / March / 28, 12, 0); }
  ZonedTime Now() const override { return ZonedTime{now_, zone_}; }
  void SetLocal(year_month_day date, int hour, int minute) { now_ = At(date, hour, minute); }
  // Computes an instant without moving the clock. Hours and minutes are added to the local date
  // before the conversion, so 10:00 means ten on the wall clock even on 29 March, when an hour is
  // skipped.
  Time At(year_month_day date, int hour, int minute) const {
    return zone_.FromLocal(LocalTime(local_days(date)) + hours(hour) + minutes(minute));
  }
  const TimeZone& Zone() const { return zone_; }

 private:
  TimeZone zone_;
  Time now_{};
};

// Without a max, ValueMax stays empty rather than 0, and the operator test relies on this:
// "between" with no upper bound does not match.
db::TriggerCondition Cond(std::string sensor, std::string op, double value, std::optional<double> max = {}) {
  db::TriggerCondition c;
  c.SensorID = std::move(sensor);
  c.Operator = std::move(op);
  c.Value = value;
  c.ValueMax = max;
  return c;
}

// Puts all conditions into a single "AND" group. Tests that need "OR" change that group
// afterwards, and tests that need a second group append one.
db::TemplateTrigger Trig(std::string id, std::vector<db::TriggerCondition> conditions, std::string behavior = "") {
  db::TemplateTrigger t;
  t.ID = std::move(id);
  // Read from t.ID because id has already been moved from.
  t.Name = "trigger " + t.ID;
  t.ConditionEnabled = true;
  t.ConditionGroups = {{"g1", "AND", std::move(conditions)}};
  t.Behavior = std::move(behavior);
  return t;
}

// A trigger without conditions: it fires whenever the gate lets it through.
db::TemplateTrigger Always(std::string id) {
  db::TemplateTrigger t = Trig(std::move(id), {});
  t.ConditionEnabled = false;
  return t;
}

// Each match points at the trigger in the list given to the matcher, so that list must still exist
// here. In Ids(Run({t}).ContinueTriggers) the temporary list lives until the end of the whole
// expression, which is long enough.
std::vector<std::string> Ids(const std::vector<MatchedTrigger>& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m.Trigger->ID);
  return out;
}

// The matcher works on the fakes held here, so a test changes a reading or the time and simply
// evaluates again. The fakes are declared before the matcher because its initializer takes them,
// and members are built in declaration order.
class TriggerMatcherTest : public ::testing::Test {
 protected:
  // Uses windows_ under the key "w1" each time, so counters left by one call are seen by the next
  // unless the test clears the map.
  MultiMatchResult Run(const std::vector<db::TemplateTrigger>& triggers, const std::string& source = "live") {
    return matcher_.EvaluateAllTriggers(triggers, source, windows_, "w1");
  }
  // The one condition result of a one-condition trigger, or none when the trigger did not fire.
  std::optional<ConditionResult> Single(const db::TemplateTrigger& trigger, const std::string& source = "live") {
    // The braces make a temporary copy of the trigger that is gone after this statement, so the
    // pointer inside r.Trigger must not be followed afterwards. Matched and Conditions are enough
    // here.
    MatchResult r = matcher_.EvaluateTriggers({trigger}, source, windows_, "w1");
    if (!r.Matched) return std::nullopt;
    return r.Conditions.at(0);
  }
  // Creates the state when it is missing. That matters in itself: with no entry for the window the
  // matcher has nowhere to keep its counters, so some tests call this just to make one.
  TimeSlotState& Window() { return windows_["w1"]; }

  FakeSensors sensors_;
  SteppedClock clock_;
  TriggerMatcher matcher_{sensors_, clock_};
  std::map<std::string, TimeSlotState> windows_;
};

// The number of past firings is written straight into the window state and one evaluation follows,
// so each row tests the gate alone and not the counting.
TEST_F(TriggerMatcherTest, RepeatModesLetATriggerFireAsOftenAsTheyAllow) {
  struct Case {
    std::string mode;
    int64_t repeatCount;
    std::optional<int64_t> fired;  // none: the window has no state yet
    bool evaluated;
  };
  // An empty or unknown mode acts like "once": open at 0 firings, closed at 1. "count" is open
  // while fired is below repeatCount, so 2 of 3 passes, 3 of 3 does not, and a count of 0 never
  // opens.
  const std::vector<Case> cases = {
      {"", 0, 0, true},       {"", 0, 1, false},     {"once", 0, 0, true},   {"once", 0, 1, false},
      {"count", 3, 0, true},  {"count", 3, 2, true}, {"count", 3, 3, false}, {"always", 0, 7, true},
      {"other", 0, 1, false}, {"once", 0, {}, true}, {"count", 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + " " + std::to_string(c.repeatCount) + " fired " + std::to_string(c.fired.value_or(-1)));
    windows_.clear();
    // Skipped for the row without a number, which leaves windows_ empty. A missing window must
    // read as "not fired yet".
    if (c.fired) Window().TriggerCounts["t1"] = *c.fired;
    db::TemplateTrigger t = Always("t1");
    t.RepeatMode = c.mode;
    t.RepeatCount = c.repeatCount;
    EXPECT_EQ(Ids(Run({t}).ContinueTriggers).size(), c.evaluated ? 1u : 0u);
  }
}

// Covers the two ways of pacing: "fixed_grid" asks whether the current slot was already executed,
// "interval" asks how long ago the last firing was.
TEST_F(TriggerMatcherTest, PacingGatesByGridSlotOrByTheLastFiring) {
  struct Case {
    std::string mode;
    std::string gridStart;
    int64_t interval;
    std::vector<std::string> executedSlots;
    std::optional<std::pair<int, int>> lastFired;  // local hour and minute today
    int hour, minute;                              // now
    bool evaluated;
  };
  // A slot is named by its start. From 06:00 in steps of 30, 07:40 is 100 minutes in, so three
  // full steps have passed and the slot is 07:30. From 06:10 it is 90 minutes in, exactly three
  // steps, which gives 07:40. Before the grid starts, as at 05:59, nothing passes. For "interval"
  // the limit itself passes: 15 minutes after 10:00 is enough, 10 is not.
  const std::vector<Case> cases = {
      {"fixed_grid", "06:00", 30, {"07:30"}, {}, 7, 40, false},
      {"fixed_grid", "06:00", 30, {"07:30"}, {}, 8, 0, true},
      {"fixed_grid", "06:00", 30, {}, {}, 7, 40, true},
      {"fixed_grid", "06:00", 30, {}, {}, 5, 59, false},
      {"fixed_grid", "", 60, {"07:00"}, {}, 7, 59, false},
      {"fixed_grid", "6", 30, {"07:30"}, {}, 7, 40, false},     // missing minutes read as 0
      {"fixed_grid", "xx", 30, {"07:30"}, {}, 7, 40, false},    // nothing readable: 00:00
      {"fixed_grid", "06:10", 30, {"07:30"}, {}, 7, 40, true},  // the slot is 07:40
      {"fixed_grid", "06:00", 0, {"07:30"}, {}, 7, 40, true},   // no interval, no pacing
      {"interval", "", 15, {}, std::pair{10, 0}, 10, 10, false},
      {"interval", "", 15, {}, std::pair{10, 0}, 10, 15, true},
      {"", "", 15, {}, {}, 10, 10, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.gridStart + " /" + std::to_string(c.interval) + " at " + std::to_string(c.hour) +
                 ":" + std::to_string(c.minute));
    windows_.clear();
    TimeSlotState& w = Window();
    if (!c.executedSlots.empty()) w.ExecutedGridSlots["t1"] = c.executedSlots;
    if (c.lastFired)
      w.LastTriggeredTimes["t1"] = clock_.At(2026y / March / 28, c.lastFired->first, c.lastFired->second);
    // Sets the "now" of the row. The last firing above was computed with At, which leaves the
    // clock alone, so the two times do not disturb each other.
    clock_.SetLocal(2026y / March / 28, c.hour, c.minute);
    db::TemplateTrigger t = Always("t1");
    // Takes the repeat gate out of play, so pacing alone decides the outcome.
    t.RepeatMode = "always";
    t.PacingMode = c.mode;
    t.GridStartTime = c.gridStart;
    t.PacingIntervalMinutes = c.interval;
    EXPECT_EQ(Run({t}).ContinueTriggers.size(), c.evaluated ? 1u : 0u);
  }
}

// Runs a series of readings through the same window state and checks both the firing and the
// stored counter after each one.
TEST_F(TriggerMatcherTest, ConsecutiveHitsAreCountedInTheWindowStateAndStartOverAfterAFiring) {
  struct Case {
    int64_t required;  // the condition's consecutiveHits
    std::vector<double> readings;
    std::vector<bool> fired;
    std::vector<int64_t> counter;  // after each check; -1: no counter (removed by the firing)
  };
  // First row, with 0 meaning the default of two: 30 counts 1, 10 resets to 0, 30 counts 1, the
  // next 30 is the second hit and fires, which removes the counter. The following 30 starts again
  // at 1 and the last one fires.
  const std::vector<Case> cases = {
      // Two in a row when unset; a miss or a failed read restarts; a firing needs two new hits.
      {0, {30, 10, 30, 30, 30, 30}, {false, false, false, true, false, true}, {1, 0, 1, -1, 1, -1}},
      {0, {30, kFails, 30, 30}, {false, false, false, true}, {1, 0, 1, -1}},
      {3, {30, 30, 30, 30}, {false, false, true, false}, {1, 2, -1, 1}},
      {1, {30, 10, 30}, {true, false, true}, {-1, 0, -1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("required " + std::to_string(c.required));
    windows_.clear();
    // The state must exist before the first check, or the hits would not be kept from one check to
    // the next.
    Window();
    db::TriggerCondition cond = Cond("s1", ">", 25);
    cond.EvaluationMode = "consecutive";
    cond.ConsecutiveHits = c.required;
    db::TemplateTrigger t = Trig("t1", {cond});
    t.RepeatMode = "always";
    for (size_t i = 0; i < c.readings.size(); ++i) {
      SCOPED_TRACE("check " + std::to_string(i));
      sensors_.live["s1"] = c.readings[i];
      EXPECT_EQ(Run({t}).ContinueTriggers.size(), c.fired[i] ? 1u : 0u);
      const auto& hits = Window().ConsecutiveHits;
      // The key is the trigger's id and the sensor's id joined by a colon, so two triggers on one
      // sensor count separately. Looked up with find because operator[] would insert a 0 and hide
      // that the counter was removed.
      auto it = hits.find("t1:s1");
      EXPECT_EQ(it == hits.end() ? -1 : it->second, c.counter[i]);
    }
  }

  // Without a window state nothing is stored: one hit is all there ever is.
  windows_.clear();
  db::TriggerCondition cond = Cond("s1", ">", 25);
  cond.EvaluationMode = "consecutive";
  sensors_.live["s1"] = 30;
  // Each round counts this one hit and forgets it, so the default of two is never reached.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Run({Trig("t1", {cond})}).ContinueTriggers.empty());
  cond.ConsecutiveHits = 1;
  EXPECT_EQ(Run({Trig("t1", {cond})}).ContinueTriggers.size(), 1u);
  // The matcher must not create the missing window on its own.
  EXPECT_TRUE(windows_.empty());
}

// "between" includes both bounds, so 5 and 7 match while 4.99 and 7.01 do not, and it fails
// without an upper bound. "=" and "==" mean the same. An unknown operator such as "~" does not
// match even when the values are equal.
TEST_F(TriggerMatcherTest, OperatorsCompareTheReadingWithTheThresholds) {
  struct Case {
    std::string op;
    double value;
    std::optional<double> max;
    double reading;
    bool matched;
  };
  const std::vector<Case> cases = {
      {"between", 5, 7, 7, true},     {"between", 5, 7, 5, true},   {"between", 5, 7, 7.01, false},
      {"between", 5, 7, 4.99, false}, {"between", 5, {}, 6, false}, {"<", 5, {}, 4, true},
      {"<", 5, {}, 5, false},         {"=", 5, {}, 5, true},        {"==", 5, {}, 5.5, false},
      {">", 5, {}, 5, false},         {">=", 5, {}, 5, true},       {"<=", 5, {}, 5, true},
      {"!=", 5, {}, 5, false},        {"!=", 5, {}, 6, true},       {"~", 5, {}, 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op + " " + std::to_string(c.reading));
    sensors_.live["s1"] = c.reading;
    auto r = Single(Trig("t1", {Cond("s1", c.op, c.value, c.max)}));
    windows_.clear();
    EXPECT_EQ(r.has_value(), c.matched);
    if (r) {
      // Reachable for matching rows alone, because a trigger that does not fire yields no
      // condition result.
      EXPECT_EQ(r->Actual, c.reading);
      EXPECT_FALSE(r->Err);
    }
  }
  sensors_.live["s1"] = 7;
  auto r = Single(Trig("t1", {Cond("s1", "between", 5, 7)}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Expected, "between 5.00");  // only the lower bound is shown
  EXPECT_EQ(r->SensorID, "s1");
}

// Thresholds are written in the category's base unit and compared in the unit of the reading. The
// threshold is converted, not the reading, so Actual stays what the sensor reported.
TEST_F(TriggerMatcherTest, ABaseUnitThresholdIsConvertedIntoTheSensorsUnit) {
  auto catalog = hardware::ParseUnitCatalog(R"({"categories": {"temperature": {"baseUnit": "C", "units": {
      "C": {"multiplier": 1, "offset": 0, "label": "Celsius"},
      "F": {"multiplier": 0.5555555555555556, "offset": -32, "label": "Fahrenheit"}}}}})");
  ASSERT_TRUE(catalog.ok()) << catalog.error().Message();
  const hardware::Service service(std::move(*catalog));
  const bridges::HardwareUnits units(service);
  // The matcher gets the address of units, so units and the service beneath it are declared first
  // and outlive it.
  TriggerMatcher withUnits(sensors_, clock_, &units);

  struct Case {
    std::string unit;  // of the sensor's stored reading
    db::TriggerCondition condition;
    double reading;
    std::string expected;
    bool matched;
  };
  // To the base unit the catalog computes (value + offset) * multiplier, so a threshold goes the
  // other way: 25 / 0.5556 + 32 = 77 and 20 / 0.5556 + 32 = 68. A reading of 76 is therefore not
  // above 25 C, and 78 is.
  const std::vector<Case> cases = {
      {"F", Cond("s1", ">", 25), 76, "> 77.00", false},
      {"F", Cond("s1", ">", 25), 78, "> 77.00", true},
      {"F", Cond("s1", "between", 20, 25), 70, "between 68.00", true},
      {"F", Cond("s1", "between", 20, 25), 78, "between 68.00", false},
      {"C", Cond("s1", ">", 25), 26, "> 25.00", true},   // already the base unit
      {"K?", Cond("s1", ">", 25), 26, "> 25.00", true},  // a unit the catalog does not know
      {"", Cond("s1", ">", 25), 26, "> 25.00", true},    // no unit stored
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unit + " " + c.expected + " " + std::to_string(c.reading));
    // The unit is taken from the stored reading, next to its value, which is why this test
    // evaluates with the "cached" source.
    sensors_.last["s1"] = json::Map({{"value", c.reading}, {"unit", c.unit}});
    std::map<std::string, TimeSlotState> windows;
    MatchResult r = withUnits.EvaluateTriggers({Trig("t1", {c.condition})}, "cached", windows, "w1");
    std::vector<ConditionResult> results = r.Conditions;
    if (!r.Matched) {
      // Read back the result through a trigger whose second group always holds.
      db::TemplateTrigger t = Trig("t1", {c.condition});
      // An unmatched trigger returns no conditions. This empty group holds, so the trigger matches
      // and the failed condition's result comes back with it. The empty group adds no result of
      // its own, so the size stays 1.
      t.ConditionGroups.push_back({"rest", "AND", {}});
      results = withUnits.EvaluateTriggers({t}, "cached", windows, "w1").Conditions;
    }
    EXPECT_EQ(r.Matched, c.matched);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].Expected, c.expected);
    EXPECT_EQ(results[0].Actual, c.reading);
  }

  // Without the conversion service the threshold is compared as written.
  sensors_.last["s1"] = json::Map({{"value", 26}, {"unit", "F"}});
  // 26 is above 25 as written. Converted to 77 the threshold would not be met, so a match proves
  // that nothing was converted.
  auto plain = Single(Trig("t1", {Cond("s1", ">", 25)}), "cached");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Expected, "> 25.00");
}

// The rule under test is the number of local calendar days since the plan started, taken modulo
// the interval, with day 0 included.
TEST_F(TriggerMatcherTest, IntervalDaysCountsCalendarDaysInTheSchedulersZone) {
  // Any minute of the day is at least 0, so the comparison always holds and the calendar filter
  // alone decides.
  db::TriggerCondition every3 = Cond("system:time", ">=", 0);
  every3.Strategy = "interval_days";
  every3.IntervalDays = 3;
  const Time startMorning = clock_.At(2026y / March / 27, 9, 0);
  const Time startLate = clock_.At(2026y / March / 27, 23, 30);               // 71 hours before 03-30 00:10
  const Time startUtcDayBefore = sys_days(2026y / March / 26) + 23h + 30min;  // 01:30 on 03-27 in Sofia

  struct Case {
    std::optional<Time> startedAt;
    year_month_day today;
    int hour, minute;
    bool fires;
  };
  // Counted from 27 March: the 30th is day 3 and 2 April day 6, so both fire at any hour, while 3
  // April is day 7 and does not. From startLate to 30 March 00:10 is less than 72 hours, and
  // dividing hours by 24 would give day 2, yet three dates have passed. startUtcDayBefore is still
  // the 26th in UTC but must count from the 27th.
  const std::vector<Case> cases = {
      {startMorning, 2026y / March / 27, 10, 0, true},      {startMorning, 2026y / March / 28, 10, 0, false},
      {startMorning, 2026y / March / 29, 10, 0, false},  // clocks go forward this night
      {startMorning, 2026y / March / 30, 10, 0, true},      {startMorning, 2026y / March / 31, 10, 0, false},
      {startMorning, 2026y / April / 2, 10, 0, true},       {startMorning, 2026y / April / 2, 0, 5, true},
      {startMorning, 2026y / April / 3, 23, 59, false},     {startLate, 2026y / March / 30, 0, 10, true},
      {startUtcDayBefore, 2026y / March / 30, 0, 30, true}, {startUtcDayBefore, 2026y / March / 29, 12, 0, false},
      {std::nullopt, 2026y / March / 28, 10, 0, true},   // counting starts today
      {db::kZeroTime, 2026y / March / 28, 10, 0, true},  // the zero time is no start
      {startMorning, 2026y / March / 25, 10, 0, true},   // before the start: day 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.today.month()) * 100 + static_cast<unsigned>(c.today.day()));
    // The matcher keeps this value until the next call, so it is set for each row. Passing an
    // empty value removes the start left by an earlier row.
    matcher_.SetPlanStartedAt(c.startedAt);
    clock_.SetLocal(c.today, c.hour, c.minute);
    windows_.clear();
    EXPECT_EQ(Single(Trig("t1", {every3})).has_value(), c.fires);
  }

  every3.IntervalDays = 1;
  matcher_.SetPlanStartedAt(startMorning);
  // Day 4 after the start, which an interval of 3 would reject. With an interval of 1 each day
  // counts.
  clock_.SetLocal(2026y / March / 31, 10, 0);
  EXPECT_TRUE(Single(Trig("t1", {every3})).has_value());
}

// "system:time" is compared in minutes since local midnight: 1320 is 22:00, 1439 is 23:59 and 600
// is 10:00. The calendar filter and the time range must both hold for the trigger to fire.
TEST_F(TriggerMatcherTest, TimeOfDayWithCalendarFilters) {
  db::TriggerCondition weekendEvenings = Cond("system:time", "between", 1320, 1439);
  weekendEvenings.Strategy = "days_of_week";
  // Days are numbered from Monday as 1, so 6 and 7 are Saturday and Sunday.
  weekendEvenings.DaysOfWeek = {6, 7};
  db::TriggerCondition onDate = Cond("system:time", ">=", 600);
  onDate.Strategy = "specific_date";
  onDate.SpecificDate = "2026-03-28";

  struct Case {
    db::TriggerCondition condition;
    year_month_day day;
    int hour, minute;
    bool fires;
  };
  const std::vector<Case> cases = {
      {weekendEvenings, 2026y / March / 28, 22, 0, true},    // Saturday
      {weekendEvenings, 2026y / March / 29, 23, 0, true},    // Sunday
      {weekendEvenings, 2026y / March / 29, 23, 59, true},   // minute 1439
      {weekendEvenings, 2026y / March / 27, 22, 0, false},   // Friday
      {weekendEvenings, 2026y / March / 28, 21, 59, false},  // Saturday, too early
      {weekendEvenings, 2026y / March / 30, 22, 30, false},  // Monday
      {onDate, 2026y / March / 28, 10, 0, true},
      {onDate, 2026y / March / 28, 9, 59, false},
      {onDate, 2026y / March / 29, 10, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<unsigned>(c.day.day())) + " " + std::to_string(c.hour) + ":" +
                 std::to_string(c.minute));
    clock_.SetLocal(c.day, c.hour, c.minute);
    windows_.clear();
    auto r = Single(Trig("t1", {c.condition}));
    EXPECT_EQ(r.has_value(), c.fires);
    if (r) {
      // This is wall-clock time, not time elapsed since midnight. On 29 March 23:00 reads as 1380,
      // although the skipped hour means that 22 hours have passed.
      EXPECT_EQ(r->Actual, c.hour * 60 + c.minute);
    }
  }
  // No days listed: every day.
  weekendEvenings.DaysOfWeek.clear();
  clock_.SetLocal(2026y / March / 30, 22, 30);
  EXPECT_TRUE(Single(Trig("t1", {weekendEvenings})).has_value());
}

TEST_F(TriggerMatcherTest, ConditionGroupsAndTheLegacyList) {
  sensors_.live = {{"s1", 1}, {"s2", 2}, {"s3", 3}};
  // Starts from an empty map each time, so the same trigger id can be reused without firings or
  // counters carrying over.
  auto fires = [&](const db::TemplateTrigger& t) {
    windows_.clear();
    return matcher_.EvaluateTriggers({t}, "live", windows_, "w1");
  };

  // The first group fails on one condition; the second holds on one of two: both groups' results.
  db::TemplateTrigger two = Trig("t1", {Cond("s1", ">", 100), Cond("s2", ">", 0)});
  two.ConditionGroups.push_back({"g2", "OR", {Cond("s3", ">", 100), Cond("s2", "=", 2)}});
  MatchResult r = fires(two);
  EXPECT_TRUE(r.Matched);
  // Results are collected from each group evaluated, the failed one included, in the order
  // written: two from g1, then two from g2.
  ASSERT_EQ(r.Conditions.size(), 4u);
  EXPECT_EQ(r.Conditions[0].SensorID, "s1");
  EXPECT_FALSE(r.Conditions[0].Matched);
  EXPECT_TRUE(r.Conditions[1].Matched);
  EXPECT_FALSE(r.Conditions[2].Matched);
  EXPECT_TRUE(r.Conditions[3].Matched);

  // A group that holds ends the evaluation: the later group is not read.
  sensors_.liveReads.clear();
  db::TemplateTrigger early = Trig("t1", {Cond("s1", ">", 0)});
  early.ConditionGroups.push_back({"g2", "AND", {Cond("s3", ">", 0)}});
  EXPECT_EQ(fires(early).Conditions.size(), 1u);
  EXPECT_EQ(sensors_.liveReads, std::vector<std::string>{"s1"});

  // Within a group every condition is read.
  sensors_.liveReads.clear();
  // The first condition already settles the "AND" group, but s2 and s3 are still read, so the
  // results are complete.
  EXPECT_FALSE(fires(Trig("t1", {Cond("s1", ">", 100), Cond("s2", ">", 0), Cond("s3", ">", 0)})).Matched);
  EXPECT_EQ(sensors_.liveReads, (std::vector<std::string>{"s1", "s2", "s3"}));

  // The older flat list: "AND" when no operator is written.
  db::TemplateTrigger legacy;
  legacy.ID = "legacy";
  legacy.ConditionEnabled = true;
  // One condition holds and one does not, so the outcome depends on the operator alone: false for
  // "AND", true for "OR".
  legacy.Conditions = {Cond("s1", ">", 0), Cond("s2", ">", 100)};
  EXPECT_FALSE(fires(legacy).Matched);
  legacy.LogicalOperator = "OR";
  EXPECT_TRUE(fires(legacy).Matched);

  // Conditions switched off, or none written: it fires with an empty list.
  db::TemplateTrigger off = Trig("t1", {Cond("s1", ">", 100)});
  off.ConditionEnabled = false;
  r = fires(off);
  EXPECT_TRUE(r.Matched);
  EXPECT_TRUE(r.Conditions.empty());
  db::TemplateTrigger none;
  none.ID = "none";
  none.ConditionEnabled = true;
  EXPECT_TRUE(fires(none).Matched);
  // An empty group holds.
  EXPECT_TRUE(fires(Trig("t1", {})).Matched);
}

// EvaluateAllTriggers collects each match until a "break" trigger matches, while EvaluateTriggers
// stops at the first match of either kind.
TEST_F(TriggerMatcherTest, ABreakTriggerEndsTheEvaluation) {
  sensors_.live = {{"s1", 1}, {"s2", 2}, {"s9", 9}};
  // Kept in a named list because the results point into it: one check below compares the address,
  // others follow the pointer.
  const std::vector<db::TemplateTrigger> list = {Trig("first", {Cond("s1", ">", 0)}),
                                                 Trig("stop", {Cond("s2", ">", 0)}, "break"),
                                                 Trig("after", {Cond("s9", ">", 0)})};
  MultiMatchResult all = Run(list);
  EXPECT_EQ(Ids(all.ContinueTriggers), std::vector<std::string>{"first"});
  EXPECT_EQ(Ids(all.BreakTriggers), std::vector<std::string>{"stop"});
  // s9 is missing from the reads, so "after" was not evaluated at all, rather than evaluated and
  // dropped.
  EXPECT_EQ(sensors_.liveReads, (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(all.BreakTriggers[0].Trigger, &list[1]);

  MatchResult one = matcher_.EvaluateTriggers(list, "live", windows_, "w1");
  EXPECT_EQ(one.Trigger->Trigger->ID, "first");
  // "stop" would hold too, but the search ended at "first", so no break is reported.
  EXPECT_FALSE(one.HasBreak);

  sensors_.live["s1"] = -1;
  one = matcher_.EvaluateTriggers(list, "live", windows_, "w1");
  ASSERT_TRUE(one.Matched);
  EXPECT_EQ(one.Trigger->Trigger->ID, "stop");
  EXPECT_TRUE(one.HasBreak);
  // "first" was evaluated and failed, yet its result is not passed on: the conditions belong to
  // the trigger that matched.
  ASSERT_EQ(one.Conditions.size(), 1u);

  sensors_.live["s2"] = -1;
  sensors_.live["s9"] = -1;
  one = matcher_.EvaluateTriggers(list, "live", windows_, "w1");
  EXPECT_FALSE(one.Matched);
  EXPECT_FALSE(one.Trigger);
  EXPECT_TRUE(one.Conditions.empty());
}

// A failed read never ends the evaluation. It makes its own condition false, reports 0 as the
// actual value and carries the reason.
TEST_F(TriggerMatcherTest, FailedReadsFailTheConditionWithTheirCause) {
  sensors_.last["never"] = json::Map({{"value", nullptr}, {"unit", "pH"}});
  // A number stored as text is accepted: "6.5" is compared as 6.5, while "wet" below cannot be
  // read as a number and is an error.
  sensors_.last["text"] = json::Map({{"value", "6.5"}, {"unit", "pH"}});
  sensors_.last["wet"] = json::Map({{"value", "wet"}, {"unit", "pH"}});
  struct Case {
    std::string sensor;
    std::string source;
    std::string error;  // empty: the read succeeds
  };
  // An empty source reads the stored value, as "cached" does. s1 has no live entry, so the fake's
  // error arrives with the matcher's prefix naming the sensor. The index row fails because this
  // matcher was given no indices service.
  const std::vector<Case> cases = {
      {"never", "cached", "cached reading value is nil pointer"},
      {"nope", "cached", "failed to get last reading for sensor nope: device not found"},
      {"wet", "", "no valid cached reading for sensor wet (lastReading: map[unit:pH value:wet])"},
      {"text", "cached", ""},
      {"s1", "live", "failed to read sensor s1: board timeout"},
      {"index:vpd", "live", "indices service is not initialized"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sensor);
    // An "OR" group with a second condition that holds shows the failed one's result.
    db::TemplateTrigger t = Trig("t1", {Cond(c.sensor, ">", 0), Cond("system:time", ">=", 0)});
    t.ConditionGroups[0].LogicalOperator = "OR";
    windows_.clear();
    MatchResult r = matcher_.EvaluateTriggers({t}, c.source, windows_, "w1");
    ASSERT_TRUE(r.Matched);
    const ConditionResult& failed = r.Conditions.at(0);
    if (c.error.empty()) {
      EXPECT_TRUE(failed.Matched);
      EXPECT_EQ(failed.Actual, 6.5);
      continue;
    }
    EXPECT_FALSE(failed.Matched);
    EXPECT_EQ(failed.Actual, 0);
    ASSERT_TRUE(failed.Err);
    EXPECT_EQ(failed.Err->Message(), c.error);
  }
}

// For a source starting with "index:" the matcher converts the thresholds, passes the condition on
// and takes over the service's verdict, value and error. Repeats and consecutive counting stay
// with the matcher.
TEST_F(TriggerMatcherTest, IndexConditionsAskTheIndicesService) {
  auto catalog = hardware::ParseUnitCatalog(R"({"categories": {"pressure": {"baseUnit": "kPa", "units": {
      "kPa": {"multiplier": 1, "offset": 0, "label": "kPa"}, "Pa": {"multiplier": 0.001, "offset": 0, "label": "Pa"}}}}})");
  ASSERT_TRUE(catalog.ok());
  const hardware::Service service(std::move(*catalog));
  const bridges::HardwareUnits units(service);
  TriggerMatcher matcher(sensors_, clock_, &units);
  FakeIndices indices;
  indices.unit = "Pa";
  // The matcher stores a pointer and does not own the service. Passing nullptr, as the end of this
  // test does, detaches it.
  matcher.SetIndices(&indices);

  db::TriggerCondition vpd = Cond("index:vpd1", "between", 0.8, 1.2);
  vpd.Strategy = "rising";
  db::TemplateTrigger t = Trig("t1", {vpd});
  // Needed because of the 4 firings set below: under the default mode the repeat gate would
  // already be closed.
  t.RepeatMode = "always";
  windows_["w1"].TriggerCounts["t1"] = 4;

  indices.answer = {true, 1000, std::nullopt};
  MatchResult r = matcher.EvaluateTriggers({t}, "live", windows_, "w1");
  ASSERT_TRUE(r.Matched);
  EXPECT_EQ(r.Conditions[0].Actual, 1000);
  // The index is in Pa with a multiplier of 0.001 and the base unit is kPa, so 0.8 becomes 0.8 /
  // 0.001 = 800 and 1.2 becomes 1200.
  EXPECT_EQ(r.Conditions[0].Expected, "between 800.00");
  ASSERT_EQ(indices.asked.size(), 1u);
  EXPECT_EQ(indices.asked[0].first, 4);  // the step: how often the trigger fired today
  EXPECT_DOUBLE_EQ(indices.asked[0].second.Value, 800);
  EXPECT_DOUBLE_EQ(*indices.asked[0].second.ValueMax, 1200);
  EXPECT_EQ(indices.asked[0].second.Strategy, "rising");

  // The index's own error, with the value it compared, makes the condition fail.
  indices.answer = {true, 3, Error("index vpd1 is unavailable or stale (status: sensor offline)")};
  // Always holds, so the trigger still matches and the failed index condition can be read from the
  // results.
  t.ConditionGroups.push_back({"rest", "AND", {}});
  r = matcher.EvaluateTriggers({t}, "live", windows_, "w1");
  ASSERT_TRUE(r.Matched);
  EXPECT_FALSE(r.Conditions[0].Matched);
  EXPECT_EQ(r.Conditions[0].Actual, 3);
  EXPECT_EQ(r.Conditions[0].Err->Message(), "index vpd1 is unavailable or stale (status: sensor offline)");

  // Consecutive confirmation under the key of the trigger and the whole source; an error resets it.
  db::TriggerCondition confirmed = vpd;
  confirmed.EvaluationMode = "consecutive";
  // A new id gives this trigger its own counter and firing count, apart from those of t1.
  db::TemplateTrigger c = Trig("t2", {confirmed});
  c.RepeatMode = "always";
  indices.answer = {true, 1000, std::nullopt};
  EXPECT_FALSE(matcher.EvaluateTriggers({c}, "live", windows_, "w1").Matched);
  EXPECT_EQ(windows_["w1"].ConsecutiveHits["t2:index:vpd1"], 1);
  indices.answer = {true, 1000, Error("failed to compute index vpd1: no data")};
  EXPECT_FALSE(matcher.EvaluateTriggers({c}, "live", windows_, "w1").Matched);
  EXPECT_EQ(windows_["w1"].ConsecutiveHits["t2:index:vpd1"], 0);
  // After the reset two fresh hits are needed: the first call below counts 1, the second reaches
  // the default of two, fires and removes the counter.
  indices.answer = {true, 1000, std::nullopt};
  EXPECT_FALSE(matcher.EvaluateTriggers({c}, "live", windows_, "w1").Matched);
  EXPECT_TRUE(matcher.EvaluateTriggers({c}, "live", windows_, "w1").Matched);
  EXPECT_FALSE(windows_["w1"].ConsecutiveHits.contains("t2:index:vpd1"));

  matcher.SetIndices(nullptr);
  r = matcher.EvaluateTriggers({t}, "live", windows_, "w1");
  EXPECT_EQ(r.Conditions[0].Err->Message(), "indices service is not initialized");
}

// For "moving_average" the condition's ValueMax holds a window length in minutes, not an upper
// bound, so unit conversion must leave it alone. For the other strategies here it is a threshold
// and is converted.
TEST_F(TriggerMatcherTest, AnIndexMovingAverageKeepsItsWindowInMinutes) {
  // The pressure category as config/units.config.json has it: thresholds are stored in psi.
  auto catalog = hardware::ParseUnitCatalog(R"({"categories": {"pressure": {"baseUnit": "psi", "units": {
      "psi": {"multiplier": 1, "offset": 0, "label": "PSI"},
      "kPa": {"multiplier": 0.145038, "offset": 0, "label": "Kilopascals"}}}}})");
  ASSERT_TRUE(catalog.ok());
  const hardware::Service service(std::move(*catalog));
  const bridges::HardwareUnits units(service);
  TriggerMatcher matcher(sensors_, clock_, &units);
  FakeIndices indices;
  indices.unit = "kPa";
  indices.answer = {true, 1, std::nullopt};
  matcher.SetIndices(&indices);

  struct Case {
    std::string strategy;
    double valueMax;
    double reaches;  // valueMax at the seam
  };
  // From psi to kPa a threshold is divided by 0.145038, so 0.203 becomes about 1.3996. Treated the
  // same way, a window of 30 minutes would turn into about 207.
  for (const Case& c : std::vector<Case>{{"moving_average", 30, 30},
                                         {"stress_duration", 0.203, 0.203 / 0.145038},
                                         {"instantaneous", 0.203, 0.203 / 0.145038}}) {
    db::TriggerCondition cond = Cond("index:vpd1", "between", 0.174, c.valueMax);
    cond.Strategy = c.strategy;
    db::TemplateTrigger t = Trig("t-" + c.strategy, {cond});
    // Emptied for each strategy, so that asked[0] below belongs to the current round.
    indices.asked.clear();
    (void)matcher.EvaluateTriggers({t}, "live", windows_, "w1");
    ASSERT_EQ(indices.asked.size(), 1u) << c.strategy;
    EXPECT_NEAR(indices.asked[0].second.Value, 1.1997, 0.0001) << c.strategy;  // "value" is converted always
    EXPECT_NEAR(*indices.asked[0].second.ValueMax, c.reaches, 1e-9) << c.strategy;
  }
  EXPECT_NEAR(0.203 / 0.145038, 1.3996, 0.0001);
}

// Follows the order of fallbacks: the recorded average first, then a live read, and if that fails
// too, the live read's error.
TEST_F(TriggerMatcherTest, AveragesFallBackToALiveRead) {
  db::TriggerCondition avg = Cond("s1", ">", 5);
  avg.EvaluationMode = "average";
  avg.PeriodSeconds = 600;
  std::vector<std::pair<std::string, int64_t>> asked;
  sensors_.average = [&](const std::string& s, int64_t p) -> Result<db::SensorAverage> {
    asked.emplace_back(s, p);
    // The average is 7, the live value 1 and the stored one 2, so Actual shows which source was
    // used. Of the three, 7 alone is above 5.
    return db::SensorAverage{7, 3};
  };
  sensors_.live["s1"] = 1;
  sensors_.last["s1"] = json::Map({{"value", 2}});

  auto r = Single(Trig("t1", {avg}), "cached");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Actual, 7);
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, int64_t>>{{"s1", 600}}));
  EXPECT_TRUE(sensors_.liveReads.empty());

  // No readings recorded: the sensor is read now, even for a window on stored readings.
  sensors_.average = [](const std::string&, int64_t) -> Result<db::SensorAverage> {
    return Error("no historical readings in window");
  };
  // The stored reading is still 2, which would not fire, so a match with 9 can come from the live
  // read alone.
  sensors_.live["s1"] = 9;
  r = Single(Trig("t1", {avg}), "cached");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Actual, 9);
  EXPECT_EQ(sensors_.liveReads, std::vector<std::string>{"s1"});

  // And when that read fails too, with the live read's error.
  sensors_.live["s1"] = kFails;
  db::TemplateTrigger t = Trig("t1", {avg});
  // Lets the trigger match despite the failed read, so its error can be checked.
  t.ConditionGroups.push_back({"rest", "AND", {}});
  windows_.clear();
  MatchResult m = matcher_.EvaluateTriggers({t}, "cached", windows_, "w1");
  EXPECT_EQ(m.Conditions[0].Err->Message(), "failed to read sensor s1: board timeout");

  // Without a period the reading of the data source counts.
  avg.PeriodSeconds = 0;
  windows_.clear();
  // With "cached" that is the stored 2, which is not above 5.
  r = Single(Trig("t1", {avg}), "cached");
  EXPECT_FALSE(r);
}

// The average mode over real recorded readings.
class TriggerMatcherAverageTest : public db::MigratedDbTest {};

// Joins the matcher to the real average query on a migrated database, to show that the period
// given in the condition selects the recorded rows.
TEST_F(TriggerMatcherAverageTest, AverageConditionsReadTheRecordedReadings) {
  SteppedClock clock;
  // The average works with its own time service while the matcher uses the scheduler's clock. Both
  // start at the same instant and in the same zone, so the window ends at the matcher's "now".
  ManualClock system(clock.Now().instant);
  TimeService time(nullptr, system);
  ASSERT_TRUE(time.SetTimezone("Europe/Sofia").ok());
  const Time now = clock.Now().instant;
  // With a period of an hour, the readings 50 and 20 minutes old count and the one from two hours
  // ago does not: (4 + 8) / 2 = 6. Including 100 would give about 37.
  for (auto [value, ago] : std::vector<std::pair<double, minutes>>{{4, 50min}, {8, 20min}, {100, 2h}}) {
    json::Value data = json::Map({{"inputs", json::Map({{"deviceId", "s1"}})},
                                  {"outputs", json::Map({{"reading_standard", json::Map({{"val", value}})}})}});
    const Time at = now - ago;
    ASSERT_TRUE(db_->Try([&](SQLite::Database& c) {
                     SQLite::Statement q(c,
                                         "INSERT INTO execution_traces (session_id, timestamp, event_type, data_json) "
                                         "VALUES ('s', ?, 'BLOCK_END', ?)");
                     // The offset is taken at the reading's own instant, so the text matches the
                     // local time that was in force then.
                     q.bind(1, db::FormatDbTimeAt(at, clock.Zone().OffsetAt(at)));
                     q.bind(2, json::Dump(data));
                     q.exec();
                   })
                    .ok());
  }
  FakeSensors sensors;
  const db::SensorAverageOptions options{.time = &time, .archivesRoot = dir_};
  // Captures by reference, so the options, and the time service they point to, must live as long
  // as the matcher is used.
  sensors.average = [&](const std::string& s, int64_t p) { return db::CalculateSensorAverage(*db_, s, p, options); };
  TriggerMatcher matcher(sensors, clock);

  db::TriggerCondition avg = Cond("s1", ">=", 6);
  avg.EvaluationMode = "average";
  avg.PeriodSeconds = 3600;
  std::map<std::string, TimeSlotState> windows;
  MatchResult r = matcher.EvaluateTriggers({Trig("t1", {avg})}, "live", windows, "w1");
  ASSERT_TRUE(r.Matched);
  // Exactly 6 also meets ">= 6", but so would an average spoiled by the old reading. This check on
  // the value is what tells them apart.
  EXPECT_EQ(r.Conditions[0].Actual, 6);
  EXPECT_TRUE(sensors.liveReads.empty());
}

}  // namespace
}  // namespace vm::scheduling
