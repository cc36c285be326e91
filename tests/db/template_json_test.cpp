// The written form of a template and of the records of its configuration document, whole and in
// field order: the templates REST and the stored configuration carry exactly this text.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "db/template_store.h"

namespace vm::db {
namespace {

// All thirteen members are given a value so that each key has to appear in the text. The bare
// condition on s1 in FullTrigger is the counterpart: it comes out with only sensorId, operator and
// value.
TriggerCondition FullCondition() {
  return {.SensorID = "system:time",
          .Operator = ">=",
          .Value = 390.5,
          .ValueMax = 400.0,
          .Strategy = "days_of_week",
          .IntervalDays = 2,
          .DaysOfWeek = {1, 3, 5},
          .SpecificDate = "2026-05-01",
          .EvaluationMode = "consecutive",
          .PeriodSeconds = 60,
          .PeriodUnit = "s",
          .ConsecutiveHits = 3,
          .FlowID = "f7"};
}

// Pairs a filled group with the empty g2, whose blank operator is still written as "" and whose
// missing conditions become null rather than [].
TemplateTrigger FullTrigger() {
  // The struct declares the groups, conditions and operator before the ID, yet the expected text
  // starts with id, name, description, sortOrder and conditionEnabled. The written order is
  // therefore the writer's own and does not follow the struct's layout.
  return {
      .ConditionGroups = {ConditionGroup{"g1", "OR", {FullCondition(), TriggerCondition{"s1", "<", 20, std::nullopt}}},
                          ConditionGroup{"g2", "", {}}},
      .Conditions = {TriggerCondition{"s2", ">", -1.5, std::nullopt}},
      .LogicalOperator = "AND",
      .ID = "t1",
      .Name = "Dry",
      .Description = "when dry",
      .SortOrder = 4,
      .ConditionEnabled = true,
      .Behavior = "break",
      .RepeatMode = "count",
      .RepeatCount = 3,
      .PacingMode = "fixed_grid",
      .PacingIntervalMinutes = 90,
      .GridStartTime = "06:00",
      .Actions = {TemplateAction{"f1", 0}, TemplateAction{"f2", 1}}};
}

// In field order: id, name, description, start, end, check interval, data source, sort order,
// then the fallback's strategy, flows, trigger, mode, operator and conditions, then the triggers.
TemplateSlot FullSlot() {
  // The values are positional, and neighbouring strings swapped by mistake would still compile.
  // The flows f9, f8 are deliberately unsorted, since their order must be kept. The default
  // trigger at the end shows which keys vanish when unset (groups, conditions, operator and
  // pacing) and which stay, such as repeatCount 0 and actions null.
  return {"w1",
          "Morning",
          "first",
          "06:00",
          "09:30",
          5,
          "live",
          1,
          "run_flows",
          {"f9", "f8"},
          "t1",
          "conditions",
          "OR",
          {FallbackCondition{"t1", "<", 2}},
          {FullTrigger(), TemplateTrigger{}}};
}

// A window with every member set, and one with none.
const std::string kFullSlot =
    R"({"id":"w1","name":"Morning","description":"first","startTime":"06:00","endTime":"09:30",)"
    R"("checkInterval":5,"dataSource":"live","sortOrder":1,"fallbackStrategy":"run_flows",)"
    R"("fallbackFlowIds":["f9","f8"],"fallbackTriggerId":"t1","fallbackMode":"conditions",)"
    R"("fallbackLogicalOperator":"OR","fallbackConditions":[{"triggerId":"t1","operator":"\u003c",)"
    R"("targetCount":2}],"triggers":[{"id":"t1","name":"Dry","description":"when dry","sortOrder":4,)"
    R"("conditionEnabled":true,"conditionGroups":[{"id":"g1","logicalOperator":"OR",)"
    R"("conditions":[{"sensorId":"system:time","operator":"\u003e=","value":390.5,"valueMax":400,)"
    R"("strategy":"days_of_week","intervalDays":2,"daysOfWeek":[1,3,5],"specificDate":"2026-05-01",)"
    R"("evaluationMode":"consecutive","periodSeconds":60,"periodUnit":"s","consecutiveHits":3,)"
    R"("flowId":"f7"},{"sensorId":"s1","operator":"\u003c","value":20}]},{"id":"g2",)"
    R"("logicalOperator":"","conditions":null}],"conditions":[{"sensorId":"s2","operator":"\u003e",)"
    R"("value":-1.5}],"logicalOperator":"AND","behavior":"break","repeatMode":"count",)"
    R"("repeatCount":3,"pacingMode":"fixed_grid","pacingIntervalMinutes":90,"gridStartTime":"06:00",)"
    R"("actions":[{"flowId":"f1","order":0},{"flowId":"f2","order":1}]},{"id":"","name":"",)"
    R"("description":"","sortOrder":0,"conditionEnabled":false,"behavior":"","repeatMode":"",)"
    R"("repeatCount":0,"actions":null}]})";
// Of the fallback keys only fallbackFlowIds remains when nothing is set, as null; strategy,
// trigger, mode, operator and conditions are left out. An absent key and a null one are different
// texts here, so a change to either breaks the comparison.
const std::string kEmptySlot = R"({"id":"","name":"","description":"","startTime":"","endTime":"","checkInterval":0,)"
                               R"("dataSource":"","sortOrder":0,"fallbackFlowIds":null,"triggers":null})";

// Slots are checked alone first and then inside both enclosing records by reusing the same two
// constants, so a slot has to be written identically wherever it is nested.
TEST(TemplateJson, WritesEveryRecordWholeInFieldOrder) {
  const TemplateData data{{30, "veg"}, {FullSlot(), TemplateSlot{}}};
  // Configuration holds JSON as a string but is expected as a nested object, not as quoted text;
  // left at its default it becomes null. The interval of 60 appears only at the top level and is
  // not merged into the settings, and timeSlots comes from the member, not from the configuration.
  Template t;
  t.ID = "tp";
  t.Name = "Veg";
  t.MinCycleInterval = 60;
  t.Configuration = R"({"settings":{"mode":"veg"}})";
  t.TimeSlots = {TemplateSlot{}};
  t.ExecutionCount = 2;

  const std::vector<std::pair<json::Value, std::string>> cases = {
      {ToJson(TemplateSlot{}), kEmptySlot},
      {ToJson(FullSlot()), kFullSlot},
      {ToJson(TemplateData{}), R"({"settings":{"minCycleInterval":0,"mode":""},"timeSlots":null})"},
      {ToJson(data),
       R"({"settings":{"minCycleInterval":30,"mode":"veg"},"timeSlots":[)" + kFullSlot + "," + kEmptySlot + "]}"},
      {Template{}.ToJson(), R"({"id":"","name":"","description":"","minCycleInterval":0,)"
                            R"("createdAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z","deletedAt":null,)"
                            R"("configuration":null,"timeSlots":null,"executionCount":0,"totalRuntimeSeconds":0})"},
      {t.ToJson(), R"({"id":"tp","name":"Veg","description":"","minCycleInterval":60,)"
                   R"("createdAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z","deletedAt":null,)"
                   R"("configuration":{"settings":{"mode":"veg"}},"timeSlots":[)" +
                       kEmptySlot + R"(],"executionCount":2,"totalRuntimeSeconds":0})"},
  };
  // Comparing dumped text instead of parsed values makes key order, escapes and number form part
  // of the check.
  for (const auto& [value, want] : cases) EXPECT_EQ(json::Dump(value), want);
}

}  // namespace
}  // namespace vm::db
