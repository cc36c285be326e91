#pragma once
// The journal's rows written as their writers write them: the scheduler's window-start and
// trigger-fire rows through its own row builders, and run events of the window's flows in the form
// the flow history recorder stores, all stamped in the time service's zone (Europe/Sofia, +02:00
// in winter). "Now" is 2026-01-15 12:00 there.
#include <SQLiteCpp/Statement.h>

#include <string>
#include <vector>

#include "core/json.h"
#include "db/active_plan_store.h"
#include "db/template_store.h"
#include "db/template_trigger.h"
#include "db/trace_store.h"
#include "history/journal_service.h"
#include "scheduling/window_steps.h"
#include "trace_fixture.h"

namespace vm::history {

class JournalTest : public TraceRowsTest {
 protected:
  // `clock` ("HH:MM:SS") of `date` in the time service's zone.
  Time At(const std::string& date, const std::string& clock) {
    const auto ymd = ParseJournalDate(date);
    EXPECT_TRUE(ymd.has_value()) << date;
    const int h = std::stoi(clock.substr(0, 2)), m = std::stoi(clock.substr(3, 2)), s = std::stoi(clock.substr(6, 2));
    return time_.GetTimezone().FromLocal(Wall(*ymd, hours(h) + minutes(m) + seconds(s)));
  }

  int64_t Insert(const db::ExecutionTrace& row) {
    auto id = db::InsertTrace(*db_, row, time_.GetTimezone().OffsetAt(row.Timestamp));
    EXPECT_TRUE(id.ok()) << (id.ok() ? "" : id.error().Message());
    return id.ok() ? *id : 0;
  }

  static db::ActivePlan Plan(const std::string& id) {
    db::ActivePlan plan;
    plan.ID = id;
    plan.Name = "Plan " + id;
    return plan;
  }
  static db::TemplateSlot Slot(const std::string& id, const std::string& start, const std::string& end) {
    db::TemplateSlot slot;
    slot.ID = id;
    slot.Name = "Window " + id;
    slot.StartTime = start;
    slot.EndTime = end;
    return slot;
  }

  int64_t WindowStart(const std::string& plan, const db::TemplateSlot& slot, Time at) {
    return Insert(scheduling::WindowStartRow(Plan(plan), slot, at));
  }

  int64_t TriggerFire(const std::string& plan, const db::TemplateSlot& slot, const std::string& triggerId,
                      const std::string& behavior, const std::vector<std::string>& flowIds, Time at) {
    db::TemplateTrigger trigger;
    trigger.ID = triggerId;
    trigger.Name = "Trigger " + triggerId;
    trigger.Behavior = behavior;
    std::vector<std::string> names;
    for (const std::string& f : flowIds) names.push_back("Flow " + f);
    return Insert(scheduling::TriggerFireRow(Plan(plan), slot, trigger, flowIds, names, behavior == "break", at, at));
  }

  // A run event of a scheduled run of `flow` in plan `plan`'s window `window`.
  int64_t RunRow(const std::string& plan, const std::string& window, const std::string& flow,
                 const std::string& eventType, json::Value data, Time at, const std::string& nodeLabel = "") {
    db::ExecutionTrace row;
    row.SessionID = plan + "_flow_0_1768471200_run";
    row.FlowID = flow;
    row.Timestamp = at;
    row.EventType = eventType;
    row.NodeID = "node";
    row.NodeLabel = nodeLabel;
    if (!window.empty()) data["windowId"] = window;
    row.DataJSON = json::Dump(data);
    return Insert(row);
  }

  // The data of a sensor block's end with a reading.
  static json::Value SensorData(const std::string& device, double val, const std::string& label = "",
                                const std::string& variable = "") {
    return json::Parse(json::Dump(json::Value{{"inputs",
                                               {{"deviceId", device},
                                                {"deviceName", "Sensor " + device},
                                                {"deviceType", "SENSOR"},
                                                {"analyticsLabel", label},
                                                {"resourceRole", "ph"},
                                                {"variable", variable}}},
                                              {"outputs", {{"reading_standard", {{"val", val}, {"unit", "pH"}}}}}}));
  }

  // The data of an actuator block's end.
  static json::Value PumpData(const std::string& device, const std::string& action, json::Value outputs,
                              json::Value extraInputs = json::Value::object()) {
    json::Value inputs{{"deviceId", device},        {"deviceName", "Pump " + device}, {"deviceType", "ACTUATOR"},
                       {"analyticsLabel", "water"}, {"resourceRole", "volume"},       {"action", action}};
    for (auto& [k, v] : extraInputs.items()) inputs[k] = v;
    return json::Value{{"inputs", inputs}, {"outputs", outputs}};
  }

  void MarkBackfillDone() { SetSetting(kBackfillCompletedKey, "2026-01-01T00:00:00Z"); }

  AnalyticsJournalService Journal() { return AnalyticsJournalService(*db_, time_); }
};

}  // namespace vm::history
