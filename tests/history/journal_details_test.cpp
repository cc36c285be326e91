// The pieces of a window's details: the sparkline trim, the trigger list and the end test, the
// live rebuild from the traces and the assembly of its parameters and resources.
#include <gtest/gtest.h>

#include "history/journal_aggregator.h"
#include "history/window_assembly.h"
#include "journal_fixture.h"

namespace vm::history {
namespace {

std::vector<SparklinePoint> Series(const std::vector<double>& values) {
  std::vector<SparklinePoint> out;
  for (std::size_t i = 0; i < values.size(); ++i) out.push_back({values[i], "10:00:0" + std::to_string(i)});
  return out;
}

std::vector<double> Values(const std::vector<SparklinePoint>& points) {
  std::vector<double> out;
  for (const SparklinePoint& p : points) out.push_back(p.Val);
  return out;
}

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

TEST_F(JournalTest, TheEndTestReadsOneOrTwoDigitHoursAndRefusesOtherTexts) {
  AnalyticsJournalService journal = Journal();
  // Now is 12:00 of 2026-01-15 in the service's zone.
  EXPECT_FALSE(journal.IsWindowTimeExpired("", "2026-01-15"));
  EXPECT_FALSE(journal.IsWindowTimeExpired("25:00", "2026-01-15"));
  EXPECT_FALSE(journal.IsWindowTimeExpired("9:5", "2026-01-15"));
  EXPECT_FALSE(journal.IsWindowTimeExpired("09:30", "not a date"));
  EXPECT_TRUE(journal.IsWindowTimeExpired("9:30", "2026-01-15"));
  EXPECT_TRUE(journal.IsWindowTimeExpired("09:30", "2026-01-15"));
  EXPECT_FALSE(journal.IsWindowTimeExpired("9:30", "2026-01-16"));
  EXPECT_FALSE(journal.IsWindowTimeExpired("12:30", "2026-01-15"));
  clock_.Advance(minutes(31));  // simulated or real, "now" is the time service's
  EXPECT_TRUE(journal.IsWindowTimeExpired("12:30", "2026-01-15"));
}

TEST_F(JournalTest, TheTriggerListKeepsTextFlowIdsAndThePlanAskedFor) {
  const db::TemplateSlot w1 = Slot("w1", "08:00", "10:00");
  TriggerFire("p1", w1, "t1", "continue", {"f1"}, At("2026-01-10", "08:10:05"));
  // A row whose flow list holds a number among the texts.
  db::ExecutionTrace odd = scheduling::TriggerFireRow(Plan("p1"), w1, db::TemplateTrigger{}, {}, {}, false,
                                                      At("2026-01-10", "08:20:00"), At("2026-01-10", "08:20:00"));
  json::Value data = json::Parse(odd.DataJSON);
  data["flowIds"] = json::Value::array({"f1", 5, "f2"});
  data["flowNames"] = json::Value::array({"Flow f1", "Flow f2"});
  data["behavior"] = "break";
  odd.DataJSON = json::Dump(data);
  Insert(odd);
  // Another plan's trigger of a window with the same id, on the same day.
  TriggerFire("p2", w1, "t9", "break", {"f9"}, At("2026-01-10", "08:30:00"));
  // The same plan's trigger on another day.
  TriggerFire("p1", w1, "t1", "continue", {"f1"}, At("2026-01-11", "08:10:00"));

  auto [triggers, brk] = Journal().FetchTriggers("w1", "2026-01-10", "p1");
  ASSERT_EQ(triggers.size(), 2u);
  EXPECT_TRUE(brk);
  EXPECT_EQ(json::Dump(ToJson(triggers[0])),
            R"({"triggerId":"t1","triggerName":"Trigger t1","behavior":"continue","flowIds":["f1"],)"
            R"("flowNames":["Flow f1"],"flowCount":1,"firedAt":"08:10:05"})");
  EXPECT_EQ(triggers[1].FlowIDs, (std::vector<std::string>{"f1", "f2"}));
  EXPECT_EQ(triggers[1].FlowCount, 2);

  auto [anyPlan, anyBreak] = Journal().FetchTriggers("w1", "2026-01-10", "");
  EXPECT_EQ(anyPlan.size(), 3u);
  EXPECT_EQ(Journal().FetchTriggers("w1", "", "p1").first.size(), 3u);
  // A plan id's "_" is no wildcard: "p_" does not take p1's rows by their session id.
  EXPECT_TRUE(Journal().FetchTriggers("w1", "2026-01-10", "p_").first.empty());
}

TEST_F(JournalTest, ADayIsTheSpanBetweenTwoLocalMidnightsOfTheServiceZone) {
  AnalyticsJournalService journal = Journal();
  const DayRange r = journal.DayRangeOf("2026-01-10");
  EXPECT_EQ(r.start, duration_cast<seconds>(At("2026-01-10", "00:00:00").time_since_epoch()).count());
  EXPECT_EQ(r.end - r.start, 86400);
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
  WindowStart("p1", w1, At("2026-01-10", "08:00:00"));
  TriggerFire("p1", w1, "t1", "break", {"f1"}, At("2026-01-10", "08:05:00"));
  RunRow("p1", "w1", "f1", "BLOCK_END", SensorData("s1", 6.0), At("2026-01-10", "09:15:30"));
  WindowStart("p1", w1, At("2026-01-11", "08:01:00"));
  RunRow("p1", "w1", "f1", "BLOCK_END", SensorData("s1", 6.5), At("2026-01-11", "09:45:00"));

  auto d = Journal().GetWindowDetailsLive("w1", "2026-01-10", "");
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ(d->WindowName, "Window w1");
  EXPECT_EQ(d->ProgramID, "p1");
  EXPECT_EQ(d->ProgramName, "Plan p1");
  EXPECT_EQ(d->WindowStart, "08:00");
  EXPECT_EQ(d->WindowEnd, "09:15");
  EXPECT_EQ(d->Status, "COMPLETED");
  ASSERT_EQ(d->Telemetry.size(), 1u);
  EXPECT_EQ(d->Telemetry[0].Sparkline, (std::vector<double>{6.0}));

  // With a plan id the plan's latest window start is read; without a date that is the second day.
  auto latest = Journal().GetWindowDetailsLive("w1", "", "p1");
  ASSERT_TRUE(latest.ok());
  EXPECT_EQ(latest->WindowStart, "08:01");
  EXPECT_EQ(latest->WindowEnd, "09:45");
}

TEST_F(JournalTest, LiveDetailsWithoutAWindowStartTakeTheTriggersName) {
  const db::TemplateSlot w1 = Slot("w1", "08:00", "10:00");
  const db::TemplateSlot w2 = Slot("w2", "08:00", "10:00");
  TriggerFire("p1", w1, "t1", "continue", {}, At("2026-01-15", "08:05:00"));
  TriggerFire("p1", w2, "t2", "break", {}, At("2026-01-15", "08:05:00"));
  struct Case {
    std::string window, name, status;
  };
  for (const Case& c : {Case{"w1", "Trigger t1", "INCOMPLETE"}, Case{"w2", "Trigger t2", "COMPLETED"}}) {
    auto d = Journal().GetWindowDetailsLive(c.window, "2026-01-15", "");
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->WindowName, c.name);
    EXPECT_EQ(d->WindowStart, "");
    EXPECT_EQ(d->WindowEnd, "");
    EXPECT_EQ(d->Status, c.status) << c.window;
    // Triggers without flows: the three lists stay null.
    const json::Value v = ToJson(*d);
    EXPECT_TRUE(v["controlled"].is_null());
    EXPECT_TRUE(v["telemetry"].is_null());
    EXPECT_TRUE(v["resources"].is_null());
  }
  // No row at all and no date: today, and nothing known.
  auto none = Journal().GetWindowDetailsLive("nothing", "", "");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->Status, "UNKNOWN");
}

TEST_F(JournalTest, StrategyBReadsTheConfiguredTimesAndFindsNothingPastMidnight) {
  // Rows of the window's flow without "windowId": only the configured times find them.
  struct Case {
    std::string start, end, rowAt;
    std::size_t telemetry;
  };
  const std::vector<Case> cases = {{"20:00", "21:00", "22:30:00", 1}, {"22:00", "23:00", "22:30:00", 0}};
  int n = 0;
  for (const Case& c : cases) {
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

// --- the assembly ---

WindowTraceRow Row(int64_t id, const std::string& flow, const std::string& type, const std::string& time,
                   json::Value data, const std::string& label = "") {
  return WindowTraceRow{id, flow, "2026-01-10 " + time + "+02:00", type, label, std::move(data)};
}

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
  for (auto& [k, v] : extra.items()) inputs[k] = v;
  return json::Value{{"inputs", inputs}, {"outputs", outputs}};
}

TEST(WindowAssembly, AWitnessedRunCountsTheFinalOffOnlyAndStaysApproximateWithoutIt) {
  const json::Value dose{{"params", {{"amount", 1}}}};
  const std::vector<WindowTraceRow> full = {
      Row(1, "f1", "BLOCK_END", "10:00:00", Capture("ON", 100, std::nullopt, "final")),
      Row(2, "f1", "BLOCK_END", "10:05:00", Capture("OFF", 93, std::nullopt, "preliminary")),
      Row(3, "f1", "BLOCK_END", "10:05:10", Capture("OFF", 93, 92, "final", 10)),
  };
  WindowAssembly a = AssembleWindow(full, {}, {});
  ASSERT_EQ(a.Resources.size(), 1u);
  EXPECT_EQ(a.Resources[0].TotalML, 8);
  EXPECT_EQ(a.Resources[0].TotalDuration, 300);
  EXPECT_EQ(a.Resources[0].Action, "ON");
  WindowDetailsResponse shown;
  shown.Resources = a.Resources;
  EXPECT_FALSE(ToJson(shown)["resources"][0].contains("approximate"));

  // Without the final row: approximate, and the capture counts nothing (the dose keeps it listed).
  const std::vector<WindowTraceRow> cut = {
      Row(1, "f1", "BLOCK_END", "10:00:00", Capture("ON", 100, std::nullopt, "final", std::nullopt, dose)),
      Row(2, "f1", "BLOCK_END", "10:05:00", Capture("OFF", 93, std::nullopt, "preliminary")),
  };
  a = AssembleWindow(cut, {}, {});
  ASSERT_EQ(a.Resources.size(), 1u);
  EXPECT_TRUE(a.Resources[0].Approximate);
  EXPECT_EQ(a.Resources[0].TotalML, 0);
  EXPECT_EQ(a.Resources[0].TotalDuration, 0);
  EXPECT_EQ(a.Resources[0].TotalDoses, 1);

  // An OFF without a pending ON: nothing counted, not listed.
  a = AssembleWindow({Row(1, "f1", "BLOCK_END", "10:05:10", Capture("OFF", 93, 92, "final"))}, {}, {});
  EXPECT_TRUE(a.Resources.empty());
}

TEST(WindowAssembly, ReadingsOfOneSecondAllStayInTheSparklineButOnlyTheFirstBecomesAPoint) {
  auto reading = [](int64_t id, const std::string& time, double v) {
    return Row(id, "f1", "SENSOR_READ", time,
               json::Value{{"inputs", {{"deviceId", "s1"}, {"deviceName", "EC"}, {"deviceType", "SENSOR"}}},
                           {"outputs", {{"reading_standard", {{"val", v}, {"unit", "mS"}}}}}});
  };
  WindowAssembly a = AssembleWindow({reading(1, "10:00:00", 1.1), reading(2, "10:00:00", 1.2),
                                     reading(3, "10:00:01", 1.3), Row(4, "f1", "SENSOR_READ", "10:00:02", "text")},
                                    {}, {});
  ASSERT_EQ(a.Telemetry.size(), 1u);
  const TelemetryParam& t = a.Telemetry[0];
  EXPECT_EQ(t.Sparkline, (std::vector<double>{1.1, 1.2, 1.3}));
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
  const json::Value condition{
      {"variableId", "v_ph"}, {"right", {{"Value", 6.0}, {"Tolerance", 0.2}}}, {"result", true}};
  const json::Value witness{{"inputs",
                             {{"action", "OFF"},
                              {"relatedSensorId", "ph"},
                              {"witnessDelay", 30},
                              {"deviceId", "pump"},
                              {"deviceType", "ACTUATOR"}}},
                            {"outputs", json::Value::object()}};
  const std::vector<WindowTraceRow> rows = {
      reading(1, "dose", "10:00:00", 6.8),
      Row(2, "dose", "CONDITION", "10:00:01", condition, "pH reached"),
      reading(3, "dose", "10:01:00", 6.4),
      reading(4, "mix", "10:02:00", 6.3),
      Row(5, "mix", "ACTUATOR_SET", "10:02:30", witness),
      reading(6, "mix", "10:03:00", 6.1),
  };
  WindowAssembly a =
      AssembleWindow(rows, {{"dose", "Dose acid"}, {"mix", "Mix"}}, {{"dose", FlowExit{"target met", "10:01:30"}}});
  ASSERT_EQ(a.Controlled.size(), 1u);
  EXPECT_TRUE(a.Telemetry.empty());
  const ControlledParam& p = a.Controlled[0];
  EXPECT_EQ(p.StartVal, 6.8);
  EXPECT_EQ(p.EndVal, 6.1);
  EXPECT_EQ(p.PeakVal, 6.1);
  EXPECT_EQ(p.Sparkline, (std::vector<double>{6.8, 6.4, 6.3, 6.1}));
  EXPECT_EQ(p.Target, 6.0);
  EXPECT_EQ(p.Tolerance, 0.2);
  EXPECT_TRUE(p.Reached);
  EXPECT_EQ(p.StopReason, "pH reached");
  EXPECT_EQ(p.TriggerTime, "10:01:30");
  EXPECT_EQ(p.ExitMessage, "target met");
  ASSERT_EQ(p.Operations.size(), 2u);
  EXPECT_EQ(p.Operations[0].FlowID, "dose");
  EXPECT_EQ(p.Operations[0].FlowName, "Dose acid");
  EXPECT_EQ(p.Operations[0].EndVal, 6.4);
  EXPECT_FALSE(p.Operations[0].Reached);
  EXPECT_EQ(p.Operations[1].FlowID, "mix");
  EXPECT_EQ(p.Operations[1].WitnessInfo, "Stabilized: 30 sec");
  EXPECT_TRUE(p.Operations[1].Reached);
}

TEST(WindowAssembly, AFlowWithoutVariablesSteersEverySensorItReadToItsFirstConditionsTarget) {
  auto reading = [](int64_t id, const std::string& device, double v) {
    return Row(id, "f1", "BLOCK_END", "10:00:0" + std::to_string(id),
               json::Value{{"inputs", {{"deviceId", device}, {"deviceName", device}, {"deviceType", "SENSOR"}}},
                           {"outputs", {{"reading_standard", {{"val", v}}}}}});
  };
  const json::Value condition{{"right", {{"Value", 25}}}};
  WindowAssembly a = AssembleWindow(
      {reading(1, "a", 20), reading(2, "b", 21), Row(3, "f1", "CONDITION", "10:00:03", condition), reading(4, "a", 20)},
      {}, {});
  ASSERT_EQ(a.Controlled.size(), 2u);
  EXPECT_EQ(a.Controlled[0].Target, 25);
  EXPECT_EQ(a.Controlled[1].Target, 25);
  // Readings that never change make no operation.
  EXPECT_TRUE(a.Controlled[0].Operations.empty());
}

}  // namespace
}  // namespace vm::history
