// The pieces of a window's details: the sparkline trim, the trigger list and the end test, the
// live rebuild from the traces and the assembly of its parameters and resources.
#include <gtest/gtest.h>

#include "history/journal_aggregator.h"
#include "history/window_assembly.h"
#include "journal_fixture.h"

namespace vm::history {
namespace {

// The index becomes the last digit of the time, so a series may hold at most ten values; an
// eleventh would get the malformed time 10:00:010. Distinct times let equal values be told apart.
std::vector<SparklinePoint> Series(const std::vector<double>& values) {
  std::vector<SparklinePoint> out;
  for (std::size_t i = 0; i < values.size(); ++i) out.push_back({values[i], "10:00:0" + std::to_string(i)});
  return out;
}

// The times are dropped so that a case can list its expected result as plain numbers.
std::vector<double> Values(const std::vector<SparklinePoint>& points) {
  std::vector<double> out;
  for (const SparklinePoint& p : points) out.push_back(p.Val);
  return out;
}

// A step of 0.1 near 20 counts as a move, while steps of 0.01 or 0.005 near 10 do not. In the
// series from 10 to 12, the value 10.015 is kept as the last point before the jump to 10.5, and
// 10.01 is dropped. 10.51 is dropped too, although the closing 12 comes right after it. A flat run
// of 5 shrinks to its two ends, but a flat run of 0 keeps its four points.
TEST(CompressSparkline, KeepsTheEndsAndThePointsAroundEachMove) {
  struct Case {
    std::vector<double> in, kept;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{7}, {7}},
      {{7, 9}, {7, 9}},
      {{5, 5, 5, 5}, {5, 5}},
      {{0, 0, 0, 0}, {0, 0, 0, 0}},
      {{10, 10.01, 10.015, 10.5, 10.51, 12}, {10, 10.015, 10.5, 12}},
      {{20, 20.1, 20.1, 21, 23, 23, 22.9, 20}, {20, 20.1, 20.1, 21, 23, 23, 22.9, 20}},
  };
  for (const Case& c : cases) {
    const std::vector<SparklinePoint> in = Series(c.in);
    const std::vector<SparklinePoint> out = CompressSparkline(in);
    EXPECT_EQ(Values(out), c.kept) << testing::PrintToString(c.in);
    // Kept points are the input's own, time included.
    for (const SparklinePoint& p : out) EXPECT_NE(std::find(in.begin(), in.end(), p), in.end());
  }
}

// A text that cannot be read as a time or a date answers false, so such a window counts as not
// over. The hour may have one digit but the minutes need two: "9:30" is read and "9:5" is refused.
TEST_F(JournalTest, TheEndTestReadsOneOrTwoDigitHoursAndRefusesOtherTexts) {
  AnalyticsJournalService journal = Journal();
  // Now is 12:00 of 2026-01-15 in the service's zone.
  EXPECT_FALSE(journal.IsWindowTimeExpired("", "2026-01-15"));
  EXPECT_FALSE(journal.IsWindowTimeExpired("25:00", "2026-01-15"));
  EXPECT_FALSE(journal.IsWindowTimeExpired("9:5", "2026-01-15"));
  EXPECT_FALSE(journal.IsWindowTimeExpired("09:30", "not a date"));
  EXPECT_TRUE(journal.IsWindowTimeExpired("9:30", "2026-01-15"));
  EXPECT_TRUE(journal.IsWindowTimeExpired("09:30", "2026-01-15"));
  // The time of day has passed but the day has not come yet, so the date takes part in the
  // comparison.
  EXPECT_FALSE(journal.IsWindowTimeExpired("9:30", "2026-01-16"));
  EXPECT_FALSE(journal.IsWindowTimeExpired("12:30", "2026-01-15"));
  // The service was built before the clock moves, so the change to true shows that it asks for the
  // time on each call and keeps no copy. It is now 12:31, one minute past the end.
  clock_.Advance(minutes(31));  // simulated or real, "now" is the time service's
  EXPECT_TRUE(journal.IsWindowTimeExpired("12:30", "2026-01-15"));
}

TEST_F(JournalTest, TheTriggerListKeepsTextFlowIdsAndThePlanAskedFor) {
  // Four of the five rows inserted below carry the right window but differ in plan, day or flow
  // list, so the counts tell which filters were applied: 2 for plan and day, 3 for the day alone,
  // 3 for the plan alone.
  const db::TemplateSlot w1 = Slot("w1", "08:00", "10:00");
  TriggerFire("p1", w1, "t1", "continue", {"f1"}, At("2026-01-10", "08:10:05"));
  // A row whose flow list holds a number among the texts.
  db::ExecutionTrace odd = scheduling::TriggerFireRow(Plan("p1"), w1, db::TemplateTrigger{}, {}, {}, false,
                                                      At("2026-01-10", "08:20:00"), At("2026-01-10", "08:20:00"));
  json::Value data = json::Parse(odd.DataJSON);
  // The 5 has to be skipped without losing the text after it, and the flow count follows the texts
  // kept, which makes it 2 and not 3.
  data["flowIds"] = json::Value::array({"f1", 5, "f2"});
  data["flowNames"] = json::Value::array({"Flow f1", "Flow f2"});
  data["behavior"] = "break";
  odd.DataJSON = json::Dump(data);
  Insert(odd);
  // Another plan's trigger of a window with the same id, on the same day.
  TriggerFire("p2", w1, "t9", "break", {"f9"}, At("2026-01-10", "08:30:00"));
  // The same plan's trigger on another day.
  TriggerFire("p1", w1, "t1", "continue", {"f1"}, At("2026-01-11", "08:10:00"));

  // The second value tells whether one of the listed triggers has the behavior "break". Here it
  // comes from the edited row at 08:20, since the other "break" belongs to plan p2 and is filtered
  // out.
  auto [triggers, brk] = Journal().FetchTriggers("w1", "2026-01-10", "p1");
  ASSERT_EQ(triggers.size(), 2u);
  EXPECT_TRUE(brk);
  // The comparison is on the dumped text, so it also fixes the order of the members. The time is
  // local and without its date.
  EXPECT_EQ(json::Dump(ToJson(triggers[0])),
            R"({"triggerId":"t1","triggerName":"Trigger t1","behavior":"continue","flowIds":["f1"],)"
            R"("flowNames":["Flow f1"],"flowCount":1,"firedAt":"08:10:05"})");
  EXPECT_EQ(triggers[1].FlowIDs, (std::vector<std::string>{"f1", "f2"}));
  EXPECT_EQ(triggers[1].FlowCount, 2);

  auto [anyPlan, anyBreak] = Journal().FetchTriggers("w1", "2026-01-10", "");
  // An empty plan id means no filter by plan: two rows of p1 and one of p2 on that day. In the
  // next check an empty date likewise lifts the filter by day and brings in p1's row of the 11th.
  EXPECT_EQ(anyPlan.size(), 3u);
  EXPECT_EQ(Journal().FetchTriggers("w1", "", "p1").first.size(), 3u);
  // A plan id's "_" is no wildcard: "p_" does not take p1's rows by their session id.
  EXPECT_TRUE(Journal().FetchTriggers("w1", "2026-01-10", "p_").first.empty());
}

TEST_F(JournalTest, ADayIsTheSpanBetweenTwoLocalMidnightsOfTheServiceZone) {
  AnalyticsJournalService journal = Journal();
  const DayRange r = journal.DayRangeOf("2026-01-10");
  // The range is in Unix seconds and starts at the local midnight, which is 22:00 UTC of the day
  // before. The length of 86400 fits this date because the zone's clocks do not change on it.
  EXPECT_EQ(r.start, duration_cast<seconds>(At("2026-01-10", "00:00:00").time_since_epoch()).count());
  EXPECT_EQ(r.end - r.start, 86400);
  // The month needs two digits. A date that cannot be read gives 0 to 0, a span without any
  // length, instead of an error.
  const DayRange bad = journal.DayRangeOf("2026-1-10");
  EXPECT_EQ(bad.start, 0);
  EXPECT_EQ(bad.end, 0);
  // A trigger at 00:30 local (22:30 UTC the day before) belongs to the local day.
  const db::TemplateSlot w1 = Slot("w1", "00:00", "01:00");
  TriggerFire("p1", w1, "t1", "continue", {}, At("2026-01-10", "00:30:00"));
  EXPECT_EQ(journal.FetchTriggers("w1", "2026-01-10", "").first.size(), 1u);
  EXPECT_TRUE(journal.FetchTriggers("w1", "2026-01-09", "").first.empty());
}

TEST_F(JournalTest, LiveDetailsTakeTheWindowEndFromTheFirstDayOfAWindowThatRanTwoDays) {
  const db::TemplateSlot w1 = Slot("w1", "08:00", "10:00");
  // Both days hold a start and a reading of the same window, so an answer that mixed them would
  // show in the end time or in the sparkline. The trigger exists on the first day only.
  WindowStart("p1", w1, At("2026-01-10", "08:00:00"));
  TriggerFire("p1", w1, "t1", "break", {"f1"}, At("2026-01-10", "08:05:00"));
  RunRow("p1", "w1", "f1", "BLOCK_END", SensorData("s1", 6.0), At("2026-01-10", "09:15:30"));
  WindowStart("p1", w1, At("2026-01-11", "08:01:00"));
  RunRow("p1", "w1", "f1", "BLOCK_END", SensorData("s1", 6.5), At("2026-01-11", "09:45:00"));

  auto d = Journal().GetWindowDetailsLive("w1", "2026-01-10", "");
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ(d->WindowName, "Window w1");
  // No plan was asked for, so the id and the name come from the rows found.
  EXPECT_EQ(d->ProgramID, "p1");
  EXPECT_EQ(d->ProgramName, "Plan p1");
  EXPECT_EQ(d->WindowStart, "08:00");
  // This is the last run row of the asked day, 09:15:30, cut to the minute. It is neither the
  // slot's planned 10:00 nor the second day's 09:45.
  EXPECT_EQ(d->WindowEnd, "09:15");
  EXPECT_EQ(d->Status, "COMPLETED");
  ASSERT_EQ(d->Telemetry.size(), 1u);
  EXPECT_EQ(d->Telemetry[0].Sparkline, (std::vector<double>{6.0}));

  // With a plan id the plan's latest window start is read; without a date that is the second day.
  auto latest = Journal().GetWindowDetailsLive("w1", "", "p1");
  ASSERT_TRUE(latest.ok());
  // Start and end have to come from the same day: 08:01 and 09:45 both belong to the 11th.
  EXPECT_EQ(latest->WindowStart, "08:01");
  EXPECT_EQ(latest->WindowEnd, "09:45");
}

TEST_F(JournalTest, LiveDetailsWithoutAWindowStartTakeTheTriggersName) {
  const db::TemplateSlot w1 = Slot("w1", "08:00", "10:00");
  const db::TemplateSlot w2 = Slot("w2", "08:00", "10:00");
  // The two windows differ in the behavior of their only trigger, and that decides the status:
  // "break" makes the window COMPLETED, and "continue" leaves it INCOMPLETE even though its
  // planned end at 10:00 has passed.
  TriggerFire("p1", w1, "t1", "continue", {}, At("2026-01-15", "08:05:00"));
  TriggerFire("p1", w2, "t2", "break", {}, At("2026-01-15", "08:05:00"));
  struct Case {
    std::string window, name, status;
  };
  for (const Case& c : {Case{"w1", "Trigger t1", "INCOMPLETE"}, Case{"w2", "Trigger t2", "COMPLETED"}}) {
    auto d = Journal().GetWindowDetailsLive(c.window, "2026-01-15", "");
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->WindowName, c.name);
    // The configured times are not filled in from elsewhere: without a window start row both stay
    // empty.
    EXPECT_EQ(d->WindowStart, "");
    EXPECT_EQ(d->WindowEnd, "");
    EXPECT_EQ(d->Status, c.status) << c.window;
    // Triggers without flows: the three lists stay null.
    const json::Value v = ToJson(*d);
    // The check is on the JSON because null and an empty array would look alike in the struct's
    // vectors.
    EXPECT_TRUE(v["controlled"].is_null());
    EXPECT_TRUE(v["telemetry"].is_null());
    EXPECT_TRUE(v["resources"].is_null());
  }
  // No row at all and no date: today, and nothing known.
  auto none = Journal().GetWindowDetailsLive("nothing", "", "");
  // A window nobody has heard of is a successful answer with the status UNKNOWN, not an error.
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->Status, "UNKNOWN");
}

TEST_F(JournalTest, StrategyBReadsTheConfiguredTimesAndFindsNothingPastMidnight) {
  // Rows of the window's flow without "windowId": only the configured times find them.
  struct Case {
    std::string start, end, rowAt;
    std::size_t telemetry;
  };
  // The row at 22:30 lies 90 minutes after the first window's end at 21:00 and is still found, so
  // the search reaches at least that far past the configured end. For the second window the same
  // reach would run from 23:00 to 00:30. There nothing is found, although 22:30 lies within the
  // window's own hours.
  const std::vector<Case> cases = {{"20:00", "21:00", "22:30:00", 1}, {"22:00", "23:00", "22:30:00", 0}};
  int n = 0;
  for (const Case& c : cases) {
    // Each case has a window and a flow of its own. Both cases write a row at 22:30 of the same
    // day and plan, and with a shared flow the first row could be counted in the second case.
    const std::string window = "w" + std::to_string(++n), flow = "f" + std::to_string(n);
    const db::TemplateSlot slot = Slot(window, c.start, c.end);
    WindowStart("p1", slot, At("2026-01-10", c.start + ":00"));
    TriggerFire("p1", slot, "t1", "continue", {flow}, At("2026-01-10", c.start + ":05"));
    RunRow("p1", "", flow, "BLOCK_END", SensorData("s1", 6.0), At("2026-01-10", c.rowAt));
    auto d = Journal().GetWindowDetailsLive(window, "2026-01-10", "");
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->Telemetry.size(), c.telemetry) << c.end;
  }
}

TEST_F(JournalTest, TheLiveRunEventsAreThoseOfTheWindowsFlowsDayAndPlan) {
  const db::TemplateSlot w1 = Slot("w1", "08:00", "10:00");
  WindowStart("p1", w1, At("2026-01-10", "08:00:00"));
  TriggerFire("p1", w1, "t1", "continue", {"f1"}, At("2026-01-10", "08:05:00"));
  // This is the one row that has to survive. The four after it each differ from it in a single
  // respect and carry their own sensor, so the name checked at the end tells which row was taken.
  RunRow("p1", "w1", "f1", "BLOCK_END", SensorData("s1", 6.0), At("2026-01-10", "08:06:00"));
  RunRow("p1", "w1", "f2", "BLOCK_END", SensorData("s2", 6.0), At("2026-01-10", "08:06:00"));    // other flow
  RunRow("px", "w1", "f1", "BLOCK_END", SensorData("s3", 6.0), At("2026-01-10", "08:06:00"));    // other plan
  RunRow("p1", "w1", "f1", "BLOCK_END", SensorData("s4", 6.0), At("2026-01-11", "08:06:00"));    // other day
  RunRow("p1", "w1", "f1", "BLOCK_START", SensorData("s5", 6.0), At("2026-01-10", "08:06:00"));  // other type
  auto d = Journal().GetWindowDetailsLive("w1", "2026-01-10", "p1");
  ASSERT_TRUE(d.ok());
  ASSERT_EQ(d->Telemetry.size(), 1u);
  EXPECT_EQ(d->Telemetry[0].DeviceName, "Sensor s1");
}

// The run events' data as stored, member by member: each field counts only when it is of its own
// kind (text, number, object, true), a key written twice counts its last value, escapes and invalid
// UTF-8 decode as any parsed text does, and a row nested past the parse limit counts nothing.
TEST_F(JournalTest, TheLiveAssemblyJudgesEachStoredMemberByItsKind) {
  // The body is raw JSON text and not a built value, because the cases need things a built value
  // cannot hold: a key written twice, an invalid byte, or a number spelled 6.25e0.
  struct StoredRow {
    std::string flow, type, clock, body, label;  // body: the data's members after "windowId"
  };
  // Two cases turn on the order of rows. In the fallback case the first condition holds the text
  // "9" as its value, so the target stays 0 with a tolerance of 1. The reading 0.5 lies within
  // that and is reached; the later condition with a real 9 is not used. In the last case f1 sets
  // an actuator, so its device names and its target of 2 win over those of f2, whose rows are
  // earlier. The readings of both flows still join in time order.
  struct Case {
    std::string name;
    std::vector<StoredRow> rows;
    // The entries of a list are ordered by device name, byte by byte, so "Two" stands before "pH".
    // A list without entries is null.
    std::string lists;  // controlled, telemetry and resources as answered
  };
  // With 300 arrays around the 0 the row no longer parses. It is put in the middle of a row whose
  // other members are fine, and sensor s5 is missing from the answer as a whole.
  std::string deep = "0";
  for (int i = 0; i < 300; ++i) deep = "[" + deep + "]";
  // Pump A shows how amounts add up. The ON starts at 100 and the OFF at 97 without an end value,
  // which gives 3 ml; the text "25" and the negative -4 are not counted as targets. The duration
  // is 5 from the ON, whose effective duration is 0, plus 3 from the OFF, plus the 60 seconds
  // between them: 68. Of the doses, 2.5 counts and -1 does not.
  const std::string pump = R"("deviceId":"a1","deviceName":"Pump A","deviceType":"ACTUATOR",)"
                           R"("analyticsLabel":"water","resourceRole":"volume",)";
  // The first ON has a text as its start value and opens no run, but its duration of 2 counts. The
  // second ON starts at 50 and the final OFF ends at 40: 10 ml. From 08:23:30 to 08:24:40 is 70
  // seconds, less the witness delay of 8, the later of the two written, leaves 62; with the 2 that
  // makes 64. The preliminary OFF adds nothing.
  const std::string pumpC = R"("deviceId":"a3","deviceName":"Pump C","deviceType":"ACTUATOR",)";
  // The variable is given the device's own id, so a condition on "x" finds sensor x. There the
  // target of 7 comes from the first condition and the tolerance of 0.25 from the second, which
  // leaves out the value and thereby keeps the 7. A condition whose "right" is an array, or whose
  // value is a text, sets no goal, and the sensors y and z stay in the telemetry.
  auto reading = [](const std::string& id, const std::string& name, const std::string& val) {
    return R"("inputs":{"deviceId":")" + id + R"(","deviceName":")" + name + R"(","deviceType":"SENSOR",)" +
           R"("variable":")" + id + R"("},"outputs":{"reading_standard":{"val":)" + val + "}}";
  };
  // In the first case s1 takes its unit from a row whose value is a text: "pH" is kept and the 6.5
  // is not, and the later "mV" comes too late. Sensor s2 has no valid reading of its own; its 5.5
  // is the end value captured by an actuator. In the witness case a delay without a usable unit is
  // given in seconds, a delay written as an object is printed with its keys sorted, and a closing
  // null leaves the text out.
  const std::vector<Case> cases = {
      {"sensor members",
       {
           {"f1", "BLOCK_END", "08:10:00",
            R"("inputs":{"deviceId":7,"deviceType":"SENSOR"},)"
            R"("outputs":{"reading_standard":{"val":1}})"},
           {"f1", "BLOCK_END", "08:10:01",
            R"("inputs":{"deviceId":"s1","deviceType":"sensor"},)"
            R"("outputs":{"reading_standard":{"val":1}})"},
           {"f1", "BLOCK_END", "08:10:02",
            R"("inputs":{"deviceId":"s1","deviceName":"pH \u00e9\t\"x\"","deviceType":"SENSOR",)"
            R"("analyticsLabel":5,"resourceRole":"ph","variable":null},)"
            R"("outputs":{"reading_standard":{"val":6,"unit":7}})"},
           {"f1", "SENSOR_READ", "08:10:03",
            R"("inputs":{"deviceId":"s1","deviceName":"later","deviceType":"SENSOR"},)"
            R"("outputs":{"reading_standard":{"val":"6.5","unit":"pH"}})"},
           {"f1", "SENSOR_READ", "08:10:04",
            R"("inputs":{"deviceId":"s1","deviceType":"SENSOR"},)"
            R"("outputs":{"reading_standard":{"val":6.25e0,"unit":"mV"}})"},
           {"f1", "BLOCK_END", "08:10:05",
            R"("inputs":{"deviceId":"s2","deviceName":"Two","deviceType":"SENSOR"},)"
            R"("outputs":{"reading_standard":"6.1"})"},
           {"f1", "BLOCK_END", "08:10:06",
            R"("inputs":{"deviceId":"s9","deviceType":"SENSOR"},)"
            R"("inputs":{"deviceId":"s3","deviceName":"Second","deviceType":"SENSOR"},)"
            R"("outputs":{"reading_standard":{"val":1,"val":2,"unit":"a"},"reading_standard":{"val":3}})"},
           {"f1", "BLOCK_END", "08:10:07",
            R"("inputs":{"deviceId":"s4","deviceName":"Probe )"
            "\xff"
            R"(","deviceType":"SENSOR"},)"
            R"("outputs":{"reading_standard":{"val":-0}})"},
           {"f1", "BLOCK_END", "08:10:08",
            R"("inputs":{"deviceId":"s5","deviceType":"SENSOR"},"extra":)" + deep +
                R"(,"outputs":{"reading_standard":{"val":5}})"},
           {"f1", "BLOCK_END", "08:10:09", R"("inputs":"s6","outputs":{"reading_standard":{"val":5}})"},
           {"f1", "BLOCK_END", "08:10:10",
            R"("inputs":{"deviceId":"a1","deviceType":"ACTUATOR","action":"OFF",)"
            R"("sensor_capture":{"sensor_id":"s2","start_val":5,"end_val":5.5}},"outputs":{})"},
           {"f1", "BLOCK_END", "08:10:11",
            R"("inputs":{"deviceId":"a1","deviceType":"ACTUATOR","action":"OFF",)"
            R"("sensor_capture":{"sensor_id":3,"start_val":5,"end_val":7}},"outputs":{})"},
       },
       R"({"controlled":null,"telemetry":[)"
       R"({"deviceName":"Probe )"
       "\xEF\xBF\xBD"
       R"(","analyticsLabel":"","role":"","unit":"","startVal":0,"endVal":0,"peakVal":0,"peakTime":"08:10:07")"
       R"(,"sparkline":[0],"sparklinePoints":[{"val":0,"time":"08:10:07"}]},)"
       R"({"deviceName":"Second","analyticsLabel":"","role":"","unit":"","startVal":3,"endVal":3,"peakVal":3,"peakTime":"08:10:06")"
       R"(,"sparkline":[3],"sparklinePoints":[{"val":3,"time":"08:10:06"}]},)"
       R"({"deviceName":"Two","analyticsLabel":"","role":"","unit":"","startVal":5.5,"endVal":5.5,"peakVal":5.5,"peakTime":"08:10:10")"
       R"(,"sparkline":[5.5],"sparklinePoints":[{"val":5.5,"time":"08:10:10"}]},)"
       R"({"deviceName":"pH é\t\"x\"","analyticsLabel":"","role":"ph","unit":"pH","startVal":6,"endVal":6.25,"peakVal":6.25,"peakTime":"08:10:04")"
       R"(,"sparkline":[6,6.25],"sparklinePoints":[{"val":6,"time":"08:10:02"},{"val":6.25,"time":"08:10:04"}]}],"resources":null})"},
      {"actuator members",
       {
           {"f1", "BLOCK_END", "08:20:00",
            R"("inputs":{)" + pump +
                R"("action":"ON","params":{"amount":2.5},"sensor_capture":{"start_val":100}},)"
                R"("outputs":{"targetMl":"25","effectiveDuration":0,"duration":5})"},
           {"f1", "BLOCK_END", "08:21:00",
            R"("inputs":{)" + pump +
                R"("action":"OFF","params":{"amount":-1},)"
                R"("sensor_capture":{"start_val":97,"sensor_id":3}},)"
                R"("outputs":{"targetMl":-4,"effectiveDuration":3,"duration":5,"witness_status":1,)"
                R"("witnessDelaySeconds":"10"})"},
           {"f1", "BLOCK_END", "08:22:00",
            R"("inputs":{"deviceId":"a2","deviceName":"Doser","deviceType":"ACTUATOR","action":5,)"
            R"("sensor_capture":"x"},"outputs":{"targetMl":10})"},
           {"f1", "BLOCK_END", "08:23:00",
            R"("inputs":{)" + pumpC +
                R"("action":"ON","sensor_capture":{"start_val":"100"}},"outputs":{"duration":2})"},
           {"f1", "BLOCK_END", "08:23:30",
            R"("inputs":{)" + pumpC + R"("action":"ON","sensor_capture":{"start_val":50}},"outputs":{})"},
           {"f1", "BLOCK_END", "08:24:00",
            R"("inputs":{)" + pumpC +
                R"("action":"OFF","sensor_capture":{"start_val":45,"end_val":44}},)"
                R"("outputs":{"witness_status":"preliminary"})"},
           {"f1", "BLOCK_END", "08:24:40",
            R"("inputs":{)" + pumpC +
                R"("action":"OFF","sensor_capture":{"start_val":45,"end_val":40}},)"
                R"("outputs":{"witness_status":"final","witnessDelaySeconds":5,"witnessDelaySeconds":8})"},
       },
       R"({"controlled":null,"telemetry":null,"resources":[)"
       R"({"deviceName":"Doser","analyticsLabel":"","role":"","action":"","totalMl":10,"totalDoses":0,"totalDuration":0},)"
       R"({"deviceName":"Pump A","analyticsLabel":"water","role":"volume","action":"ON","totalMl":3,"totalDoses":2.5,"totalDuration":68},)"
       R"({"deviceName":"Pump C","analyticsLabel":"","role":"","action":"ON","totalMl":10,"totalDoses":0,"totalDuration":64}]})"},
      {"witness members",
       {
           {"f1", "CONDITION", "08:30:00", R"("right":{"Value":25})", "Cond"},
           {"f1", "BLOCK_END", "08:30:01", reading("s1", "One", "20")},
           {"f1", "BLOCK_END", "08:30:02", reading("s2", "Two", "21")},
           {"f1", "BLOCK_END", "08:30:03", reading("s3", "Three", "22")},
           {"f1", "BLOCK_END", "08:30:04", reading("s4", "Four", "23")},
           {"f1", "BLOCK_END", "08:30:05", reading("s5", "Five", "24")},
           {"f1", "BLOCK_END", "08:30:06", reading("s6", "Six", "25")},
           {"f1", "BLOCK_END", "08:30:07", reading("s7", "Seven", "26")},
           {"f1", "ACTUATOR_SET", "08:30:10", R"("inputs":{"action":"OFF","relatedSensorId":"s1","witnessDelay":30})"},
           {"f1", "ACTUATOR_SET", "08:30:11", R"("inputs":{"action":"ON","relatedSensorId":"s1","witnessDelay":99})"},
           {"f1", "ACTUATOR_SET", "08:30:12",
            R"("inputs":{"action":"OFF","relatedSensorId":"s2","witnessDelay":"45","witnessDelayUnit":"min"})"},
           {"f1", "ACTUATOR_SET", "08:30:13",
            R"("inputs":{"action":"OFF","relatedSensorId":"s3","witnessDelay":true,"witnessDelayUnit":9})"},
           {"f1", "ACTUATOR_SET", "08:30:14",
            R"("inputs":{"action":"OFF","relatedSensorId":"s4","witnessDelay":{"b":1,"a":[2,"x"]}})"},
           {"f1", "ACTUATOR_SET", "08:30:15",
            R"("inputs":{"action":"OFF","relatedSensorId":"s5","witnessDelay":[1.5,"x",null]})"},
           {"f1", "ACTUATOR_SET", "08:30:16",
            R"("inputs":{"action":"OFF","relatedSensorId":"s6","witnessDelay":5,"witnessDelay":null})"},
           {"f1", "ACTUATOR_SET", "08:30:17",
            R"("inputs":{"action":"OFF","relatedSensorId":"_none","witnessDelay":5})"},
           {"f1", "ACTUATOR_SET", "08:30:18",
            R"("inputs":{"action":"OFF","relatedSensorId":"s7","witnessDelay":2e3,"witnessDelayUnit":""})"},
       },
       R"({"controlled":[)"
       R"({"deviceName":"Five","analyticsLabel":"","role":"","unit":"","startVal":24,"endVal":24,"peakVal":24,"peakTime":"08:30:05","target":25,"tolerance":0,"reached":false,"witnessInfo":"Stabilized: [1.5 x \u003cnil\u003e] sec")"
       R"(,"sparkline":[24],"sparklinePoints":[{"val":24,"time":"08:30:05"}]},)"
       R"({"deviceName":"Four","analyticsLabel":"","role":"","unit":"","startVal":23,"endVal":23,"peakVal":23,"peakTime":"08:30:04","target":25,"tolerance":0,"reached":false,"witnessInfo":"Stabilized: map[a:[2 x] b:1] sec")"
       R"(,"sparkline":[23],"sparklinePoints":[{"val":23,"time":"08:30:04"}]},)"
       R"({"deviceName":"One","analyticsLabel":"","role":"","unit":"","startVal":20,"endVal":20,"peakVal":20,"peakTime":"08:30:01","target":25,"tolerance":0,"reached":false,"witnessInfo":"Stabilized: 30 sec")"
       R"(,"sparkline":[20],"sparklinePoints":[{"val":20,"time":"08:30:01"}]},)"
       R"({"deviceName":"Seven","analyticsLabel":"","role":"","unit":"","startVal":26,"endVal":26,"peakVal":26,"peakTime":"08:30:07","target":25,"tolerance":0,"reached":false,"witnessInfo":"Stabilized: 2000 sec")"
       R"(,"sparkline":[26],"sparklinePoints":[{"val":26,"time":"08:30:07"}]},)"
       R"({"deviceName":"Six","analyticsLabel":"","role":"","unit":"","startVal":25,"endVal":25,"peakVal":25,"peakTime":"08:30:06","target":25,"tolerance":0,"reached":true)"
       R"(,"sparkline":[25],"sparklinePoints":[{"val":25,"time":"08:30:06"}]},)"
       R"({"deviceName":"Three","analyticsLabel":"","role":"","unit":"","startVal":22,"endVal":22,"peakVal":22,"peakTime":"08:30:03","target":25,"tolerance":0,"reached":false,"witnessInfo":"Stabilized: true sec")"
       R"(,"sparkline":[22],"sparklinePoints":[{"val":22,"time":"08:30:03"}]},)"
       R"({"deviceName":"Two","analyticsLabel":"","role":"","unit":"","startVal":21,"endVal":21,"peakVal":21,"peakTime":"08:30:02","target":25,"tolerance":0,"reached":false,"witnessInfo":"Stabilized: 45 min")"
       R"(,"sparkline":[21],"sparklinePoints":[{"val":21,"time":"08:30:02"}]}],"telemetry":null,"resources":null})"},
      {"condition members",
       {
           {"f1", "CONDITION", "08:40:00", R"("variableId":5,"right":{"Value":1})", "N"},
           {"f1", "CONDITION", "08:40:01", R"("variableId":"x","right":{"Value":7,"Tolerance":"0.5"},"result":1)",
            "X1"},
           {"f1", "CONDITION", "08:40:02", R"("variableId":"y","right":[7],"result":true)", "Y1"},
           {"f1", "CONDITION", "08:40:03",
            R"("variableId":"z","right":{"Value":"7","Tolerance":2},"result":false,"result":true)", "Z1"},
           {"f1", "CONDITION", "08:40:04",
            R"("_nodeLabel":"Old","variableId":"x","right":{"Tolerance":0.25},"result":true)", "X2"},
           {"f1", "BLOCK_END", "08:40:05", reading("x", "Ex", "6.9")},
           {"f1", "BLOCK_END", "08:40:06", reading("y", "Why", "7")},
           {"f1", "BLOCK_END", "08:40:07", reading("z", "Zed", "7")},
           {"f1", "BLOCK_END", "08:40:08", reading("x", "Ex", "7.2")},
       },
       R"({"controlled":[)"
       R"({"deviceName":"Ex","analyticsLabel":"","role":"","unit":"","startVal":6.9,"endVal":7.2,"peakVal":7.2,"peakTime":"08:40:08","target":7,"tolerance":0.25,"reached":true,"stopReason":"X2")"
       R"(,"operations":[{"flowId":"f1","flowName":"Flow f1","startVal":6.9,"endVal":7.2,"peakVal":7.2,"peakTime":"08:40:08","unit":"","reached":true,"sparklinePoints":[{"val":6.9,"time":"08:40:05"},{"val":7.2,"time":"08:40:08"}]}])"
       R"(,"sparkline":[6.9,7.2],"sparklinePoints":[{"val":6.9,"time":"08:40:05"},{"val":7.2,"time":"08:40:08"}]}],"telemetry":[)"
       R"({"deviceName":"Why","analyticsLabel":"","role":"","unit":"","startVal":7,"endVal":7,"peakVal":7,"peakTime":"08:40:06")"
       R"(,"sparkline":[7],"sparklinePoints":[{"val":7,"time":"08:40:06"}]},)"
       R"({"deviceName":"Zed","analyticsLabel":"","role":"","unit":"","startVal":7,"endVal":7,"peakVal":7,"peakTime":"08:40:07")"
       R"(,"sparkline":[7],"sparklinePoints":[{"val":7,"time":"08:40:07"}]}],"resources":null})"},
      {"a first condition that names no variable still gives the fallback goal",
       {
           {"f1", "CONDITION", "08:50:00", R"("variableId":3,"right":{"Value":"9","Tolerance":1})", "N"},
           {"f1", "CONDITION", "08:50:01", R"("right":{"Value":9})", "M"},
           {"f1", "BLOCK_END", "08:50:02", reading("q", "Que", "0.5")},
       },
       R"({"controlled":[)"
       R"({"deviceName":"Que","analyticsLabel":"","role":"","unit":"","startVal":0.5,"endVal":0.5,"peakVal":0.5,"peakTime":"08:50:02","target":0,"tolerance":1,"reached":true)"
       R"(,"sparkline":[0.5],"sparklinePoints":[{"val":0.5,"time":"08:50:02"}]}],"telemetry":null,"resources":null})"},
      {"flows that set actuators come first, whatever row came first",
       {
           {"f2", "BLOCK_END", "09:00:00", reading("s1", "From f2", "1")},
           {"f2", "BLOCK_END", "09:00:01", reading("s2", "Two of f2", "1")},
           {"f1", "BLOCK_END", "09:00:02", reading("s2", "Two of f1", "2")},
           {"f1", "ACTUATOR_SET", "09:00:03", R"("inputs":{"action":"ON"})"},
           {"f1", "BLOCK_END", "09:00:04", reading("s1", "From f1", "2")},
           {"f2", "CONDITION", "09:00:05", R"("right":{"Value":1})", "C2"},
           {"f1", "CONDITION", "09:00:06", R"("right":{"Value":2})", "C1"},
       },
       R"({"controlled":[)"
       R"({"deviceName":"From f1","analyticsLabel":"","role":"","unit":"","startVal":1,"endVal":2,"peakVal":2,"peakTime":"09:00:04","target":2,"tolerance":0,"reached":true)"
       R"(,"sparkline":[1,2],"sparklinePoints":[{"val":1,"time":"09:00:00"},{"val":2,"time":"09:00:04"}]},)"
       R"({"deviceName":"Two of f1","analyticsLabel":"","role":"","unit":"","startVal":1,"endVal":2,"peakVal":2,"peakTime":"09:00:02","target":2,"tolerance":0,"reached":true)"
       R"(,"sparkline":[1,2],"sparklinePoints":[{"val":1,"time":"09:00:01"},{"val":2,"time":"09:00:02"}]}],"telemetry":null,"resources":null})"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The cases share plan, day and flows, so the window id is what keeps their rows apart. It
    // goes into the start, into the trigger and into the data of every run row below.
    const std::string window = "c" + std::to_string(++n);
    const db::TemplateSlot slot = Slot(window, "08:00", "10:00");
    WindowStart("p1", slot, At("2026-01-10", "08:00:00"));
    // Both flows are named here because a run row counts only when its flow belongs to a trigger
    // of the window.
    TriggerFire("p1", slot, "t1", "continue", {"f1", "f2"}, At("2026-01-10", "08:00:01"));
    for (const StoredRow& r : c.rows) {
      SCOPED_TRACE(c.name + " at " + r.clock);
      db::ExecutionTrace row;
      // The session id begins with the plan's id, which ties the row to p1, the plan asked for
      // below.
      row.SessionID = "p1_flow_0_1768471200_run";
      row.FlowID = r.flow;
      row.Timestamp = At("2026-01-10", r.clock);
      row.EventType = r.type;
      row.NodeID = "node";
      row.NodeLabel = r.label;
      // The texts are joined without any escaping, so a body must start with a member and must not
      // end with a comma.
      row.DataJSON = R"({"windowId":")" + window + R"(",)" + r.body + "}";
      Insert(row);
    }
    auto d = Journal().GetWindowDetailsLive(window, "2026-01-10", "p1");
    ASSERT_TRUE(d.ok()) << c.name;
    const json::Value v = ToJson(*d);
    // The three lists are put into one value so that a single text comparison covers members,
    // order, number format and escapes at once. The members keep the order they are written in
    // here.
    const std::string lists = json::Dump(
        json::Value{{"controlled", v["controlled"]}, {"telemetry", v["telemetry"]}, {"resources", v["resources"]}});
    EXPECT_EQ(lists, c.lists) << c.name;
  }
}

// --- the assembly ---

WindowTraceRow Row(int64_t id, const std::string& flow, const std::string& type, const std::string& time,
                   json::Value data, const std::string& label = "") {
  // The timestamp is stored text with a date and an offset, while the assembly answers with its
  // clock part alone, such as 10:00:00.
  return WindowTraceRow{id, flow, "2026-01-10 " + time + "+02:00", type, label, json::Dump(data)};
}

// Builds the row of a pump whose effect is measured on a scale. A missing end value, a null
// witness or a missing delay leaves its key out altogether instead of writing null, since the
// cases depend on absence.
json::Value Capture(const std::string& action, double startVal, std::optional<double> endVal, const char* witness,
                    std::optional<double> delaySeconds = std::nullopt, json::Value extra = json::Value::object()) {
  json::Value capture{{"sensor_id", "scale"}, {"start_val", startVal}};
  if (endVal) capture["end_val"] = *endVal;
  json::Value outputs = json::Value::object();
  if (witness) outputs["witness_status"] = witness;
  if (delaySeconds) outputs["witnessDelaySeconds"] = *delaySeconds;
  json::Value inputs{{"deviceId", "pump"},        {"deviceName", "Pump"},     {"deviceType", "ACTUATOR"},
                     {"analyticsLabel", "water"}, {"resourceRole", "volume"}, {"action", action},
                     {"sensor_capture", capture}};
  // The extra members are laid over the inputs last, so one with the same name replaces the
  // default.
  for (auto& [k, v] : extra.items()) inputs[k] = v;
  return json::Value{{"inputs", inputs}, {"outputs", outputs}};
}

TEST(WindowAssembly, AWitnessedRunCountsTheFinalOffOnlyAndStaysApproximateWithoutIt) {
  // A dose is counted apart from the captured amount, so it can keep a pump in the list when the
  // capture gives nothing.
  const json::Value dose{{"params", {{"amount", 1}}}};
  const std::vector<WindowTraceRow> full = {
      Row(1, "f1", "BLOCK_END", "10:00:00", Capture("ON", 100, std::nullopt, "final")),
      Row(2, "f1", "BLOCK_END", "10:05:00", Capture("OFF", 93, std::nullopt, "preliminary")),
      Row(3, "f1", "BLOCK_END", "10:05:10", Capture("OFF", 93, 92, "final", 10)),
  };
  WindowAssembly a = AssembleWindow(full, {}, {});
  ASSERT_EQ(a.Resources.size(), 1u);
  // The amount runs from the ON's 100 to the final OFF's end value of 92. The preliminary 93 would
  // have given 7, and counting both OFF rows would have given more than was used.
  EXPECT_EQ(a.Resources[0].TotalML, 8);
  // From 10:00:00 to the final row at 10:05:10 is 310 seconds. The 10 seconds the witness waited
  // are taken off, which leaves the moment the pump stopped.
  EXPECT_EQ(a.Resources[0].TotalDuration, 300);
  EXPECT_EQ(a.Resources[0].Action, "ON");
  WindowDetailsResponse shown;
  shown.Resources = a.Resources;
  // The flag is written to the JSON only when it is set, so the check is for a missing key and not
  // for false.
  EXPECT_FALSE(ToJson(shown)["resources"][0].contains("approximate"));

  // Without the final row: approximate, and the capture counts nothing (the dose keeps it listed).
  const std::vector<WindowTraceRow> cut = {
      Row(1, "f1", "BLOCK_END", "10:00:00", Capture("ON", 100, std::nullopt, "final", std::nullopt, dose)),
      Row(2, "f1", "BLOCK_END", "10:05:00", Capture("OFF", 93, std::nullopt, "preliminary")),
  };
  a = AssembleWindow(cut, {}, {});
  ASSERT_EQ(a.Resources.size(), 1u);
  // The preliminary row announces a final one that does not come, so the run stays open: its 7 ml
  // and 300 seconds are not booked, and the flag says that the totals are incomplete.
  EXPECT_TRUE(a.Resources[0].Approximate);
  EXPECT_EQ(a.Resources[0].TotalML, 0);
  EXPECT_EQ(a.Resources[0].TotalDuration, 0);
  EXPECT_EQ(a.Resources[0].TotalDoses, 1);

  // An OFF without a pending ON: nothing counted, not listed.
  a = AssembleWindow({Row(1, "f1", "BLOCK_END", "10:05:10", Capture("OFF", 93, 92, "final"))}, {}, {});
  // The amount is measured from the start of an ON, so without one there is no base to subtract
  // from, even though this row has both a start and an end value.
  EXPECT_TRUE(a.Resources.empty());
}

TEST(WindowAssembly, ReadingsOfOneSecondAllStayInTheSparklineButOnlyTheFirstBecomesAPoint) {
  auto reading = [](int64_t id, const std::string& time, double v) {
    return Row(id, "f1", "SENSOR_READ", time,
               json::Value{{"inputs", {{"deviceId", "s1"}, {"deviceName", "EC"}, {"deviceType", "SENSOR"}}},
                           {"outputs", {{"reading_standard", {{"val", v}, {"unit", "mS"}}}}}});
  };
  // The last row's data is valid JSON but a text and not an object. It has to be passed over
  // without disturbing the readings before it.
  WindowAssembly a = AssembleWindow({reading(1, "10:00:00", 1.1), reading(2, "10:00:00", 1.2),
                                     reading(3, "10:00:01", 1.3), Row(4, "f1", "SENSOR_READ", "10:00:02", "text")},
                                    {}, {});
  ASSERT_EQ(a.Telemetry.size(), 1u);
  const TelemetryParam& t = a.Telemetry[0];
  EXPECT_EQ(t.Sparkline, (std::vector<double>{1.1, 1.2, 1.3}));
  // Points are told apart by their time in whole seconds, so 1.2, the second reading of 10:00:00,
  // gets none. The two lists can therefore differ in length and must not be paired by index.
  EXPECT_EQ(t.SparklinePoints, (std::vector<SparklinePoint>{{1.1, "10:00:00"}, {1.3, "10:00:01"}}));
  EXPECT_EQ(t.Unit, "mS");
  EXPECT_EQ(t.PeakVal, 1.3);
  EXPECT_EQ(t.PeakTime, "10:00:01");
}

TEST(WindowAssembly, ASensorOfTwoFlowsIsOneControlledParameterWithAnOperationPerFlow) {
  auto reading = [](int64_t id, const std::string& flow, const std::string& time, double v) {
    json::Value data{{"inputs",
                      {{"deviceId", "ph"},
                       {"deviceName", "pH probe"},
                       {"deviceType", "SENSOR"},
                       {"analyticsLabel", "ph"},
                       {"resourceRole", "ph"},
                       {"variable", "v_ph"}}},
                     {"outputs", {{"reading_standard", {{"val", v}, {"unit", "pH"}}}}}};
    return Row(id, flow, "BLOCK_END", time, data);
  };
  // The condition names the variable "v_ph", which the readings carry as well; this is how its
  // target and tolerance reach the sensor.
  const json::Value condition{
      {"variableId", "v_ph"}, {"right", {{"Value", 6.0}, {"Tolerance", 0.2}}}, {"result", true}};
  // The witness row is about a pump but names the sensor it waits for, so its delay shows up on
  // the sensor's parameter and not on the pump.
  const json::Value witness{{"inputs",
                             {{"action", "OFF"},
                              {"relatedSensorId", "ph"},
                              {"witnessDelay", 30},
                              {"deviceId", "pump"},
                              {"deviceType", "ACTUATOR"}}},
                            {"outputs", json::Value::object()}};
  // The target is set in the flow "dose" and the waiting in "mix". Both flows read the same
  // device, which is what joins them into one parameter.
  const std::vector<WindowTraceRow> rows = {
      reading(1, "dose", "10:00:00", 6.8),
      Row(2, "dose", "CONDITION", "10:00:01", condition, "pH reached"),
      reading(3, "dose", "10:01:00", 6.4),
      reading(4, "mix", "10:02:00", 6.3),
      Row(5, "mix", "ACTUATOR_SET", "10:02:30", witness),
      reading(6, "mix", "10:03:00", 6.1),
  };
  // The second argument maps flow ids to names and the third gives a flow's exit message with its
  // time. Only "dose" has an exit here.
  WindowAssembly a =
      AssembleWindow(rows, {{"dose", "Dose acid"}, {"mix", "Mix"}}, {{"dose", FlowExit{"target met", "10:01:30"}}});
  ASSERT_EQ(a.Controlled.size(), 1u);
  EXPECT_TRUE(a.Telemetry.empty());
  const ControlledParam& p = a.Controlled[0];
  EXPECT_EQ(p.StartVal, 6.8);
  EXPECT_EQ(p.EndVal, 6.1);
  // The readings fall, and the peak is the lowest of them, not the 6.8 at the start: it is no
  // plain maximum.
  EXPECT_EQ(p.PeakVal, 6.1);
  EXPECT_EQ(p.Sparkline, (std::vector<double>{6.8, 6.4, 6.3, 6.1}));
  EXPECT_EQ(p.Target, 6.0);
  EXPECT_EQ(p.Tolerance, 0.2);
  // 6.1 is 0.1 away from the target of 6.0 and so within the tolerance of 0.2.
  EXPECT_TRUE(p.Reached);
  EXPECT_EQ(p.StopReason, "pH reached");
  EXPECT_EQ(p.TriggerTime, "10:01:30");
  EXPECT_EQ(p.ExitMessage, "target met");
  ASSERT_EQ(p.Operations.size(), 2u);
  EXPECT_EQ(p.Operations[0].FlowID, "dose");
  EXPECT_EQ(p.Operations[0].FlowName, "Dose acid");
  EXPECT_EQ(p.Operations[0].EndVal, 6.4);
  // This flow's last reading, 6.4, is 0.4 away from the target. Each operation is judged by its
  // own last reading, so the condition's true result and the parameter's success do not carry over
  // to it.
  EXPECT_FALSE(p.Operations[0].Reached);
  EXPECT_EQ(p.Operations[1].FlowID, "mix");
  EXPECT_EQ(p.Operations[1].WitnessInfo, "Stabilized: 30 sec");
  // "mix" has no condition of its own and is measured against the target from "dose": 6.1 lies
  // within 0.2 of 6.0.
  EXPECT_TRUE(p.Operations[1].Reached);
}

TEST(WindowAssembly, AFlowWithoutVariablesSteersEverySensorItReadToItsFirstConditionsTarget) {
  // The id doubles as the last digit of the second, so it must stay below 10.
  auto reading = [](int64_t id, const std::string& device, double v) {
    return Row(id, "f1", "BLOCK_END", "10:00:0" + std::to_string(id),
               json::Value{{"inputs", {{"deviceId", device}, {"deviceName", device}, {"deviceType", "SENSOR"}}},
                           {"outputs", {{"reading_standard", {{"val", v}}}}}});
  };
  // Without a variable the condition cannot be tied to one sensor, so its 25 becomes the goal of
  // both a and b.
  const json::Value condition{{"right", {{"Value", 25}}}};
  WindowAssembly a = AssembleWindow(
      {reading(1, "a", 20), reading(2, "b", 21), Row(3, "f1", "CONDITION", "10:00:03", condition), reading(4, "a", 20)},
      {}, {});
  // The second reading of device a comes after the condition, yet it joins the same parameter, so
  // there are two entries and not three.
  ASSERT_EQ(a.Controlled.size(), 2u);
  EXPECT_EQ(a.Controlled[0].Target, 25);
  EXPECT_EQ(a.Controlled[1].Target, 25);
  // Readings that never change make no operation.
  EXPECT_TRUE(a.Controlled[0].Operations.empty());
}

}  // namespace
}  // namespace vm::history
