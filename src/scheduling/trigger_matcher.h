#pragma once
// Which triggers of the current time window fire now.
//
// Once per due check the window handling hands the matcher the window's triggers (in template
// order), the window's data source, the plan's window states and the window id. For each trigger
// the matcher applies its repeat mode and pacing, then its condition groups; it answers the matched
// "continue" triggers and at most one "break" trigger, after which the remaining triggers are not
// looked at.
//
//   bridges::HardwareSensors sensors(reader, db, {.time = &timeService});  // src/bridges
//   TriggerMatcher matcher(sensors, schedulerClock, &units);
//   matcher.SetPlanStartedAt(plan.StartedAt);
//   MultiMatchResult m = matcher.EvaluateAllTriggers(slot.Triggers, slot.DataSource, *windows, slot.ID);
//   // the consecutive-hit counters in `windows` may have changed: store them with the plan
//
// A condition compares one value with a threshold: a sensor's reading (read now, or the stored
// last reading, as the data source says), its average over a period, an index value, or the
// minute of the day with a calendar filter. A threshold written in its category's base unit is
// converted into the unit the sensor reports in. Failed reads make the condition false and are
// reported in its result; an evaluation never fails as a whole.
//
// The matcher runs on the ticker's task only and waits for every read it starts. Nothing is cached
// between checks.
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/time_service.h"
#include "db/sensor_average.h"
#include "db/template_trigger.h"
#include "scheduling/plan_state.h"
#include "scheduling/scheduler_clock.h"

namespace vm::db {
class Database;
}
namespace vm::scheduling {

// What the matcher reads of the sensors. The process uses bridges::HardwareSensors; tests fake
// readings.
class MatcherSensors {
 public:
  virtual ~MatcherSensors() = default;
  // A fresh reading through the full reading pipeline; it also becomes the device's last reading.
  virtual Result<double> ReadSensorValue(const std::string& deviceId) = 0;
  // The stored reading ({"value", "unit", ...}) without any read; "device not found" when unknown.
  virtual Result<json::Value> GetLastReading(const std::string& deviceId) = 0;
  // The average of the sensor's recorded readings over the last `periodSeconds`.
  virtual Result<db::SensorAverage> SensorAverage(const std::string& sensor, int64_t periodSeconds) = 0;
};

// An index computed now, as the matcher needs it.
struct IndexValue {
  std::optional<double> Value;  // absent: the index could not be computed from its inputs
  bool Stale = false;
  std::string StatusMessage;
};

// The answer of an index's calculator to one trigger condition. `Value` is the value compared and
// may be set together with an error.
struct IndexTriggerOutcome {
  bool Matched = false;
  double Value = 0;
  std::optional<Error> Err;
};

// What the matcher needs of the indices service, for conditions on "index:<id>".
class MatcherIndices {
 public:
  virtual ~MatcherIndices() = default;
  // Computes the index now and lets its calculator decide the condition (operator, "value",
  // "valueMax" and "strategy", thresholds already in the index's unit). `step` is how often the
  // trigger fired in the window today.
  virtual IndexTriggerOutcome EvaluateIndexTrigger(const std::string& indexId, int64_t step,
                                                   const db::TriggerCondition& condition) = 0;
  // The index now, without overrides.
  virtual Result<IndexValue> ComputeIndexValue(const std::string& indexId) = 0;
  // The unit of the index's type; empty when the index or its catalog entry is missing.
  virtual std::string GetIndexUnit(const std::string& indexId) = 0;
};

// One evaluated condition.
struct ConditionResult {
  std::string SensorID;  // the condition's source as written
  std::string Expected;  // operator, a blank and the effective threshold with two decimals: "> 25.00"
  double Actual = 0;     // the value compared; 0 when the read failed
  bool Matched = false;
  std::optional<Error> Err;
};

struct MatchedTrigger {
  const db::TemplateTrigger* Trigger = nullptr;  // into the list given to the evaluation
  std::vector<ConditionResult> Conditions;
};

struct MultiMatchResult {
  std::vector<MatchedTrigger> ContinueTriggers;
  std::vector<MatchedTrigger> BreakTriggers;  // at most one
};

struct MatchResult {
  bool Matched = false;
  std::optional<MatchedTrigger> Trigger;
  bool HasBreak = false;
  std::vector<ConditionResult> Conditions;
};

// The condition sources that are not a device.
inline constexpr std::string_view kTimeSource = "system:time";
inline constexpr std::string_view kIndexSourcePrefix = "index:";

// The unit conversion the matcher needs: a threshold is written in its category's base unit and
// compared in the unit the sensor reports in. The process's is bridges::HardwareUnits.
class ThresholdUnits {
 public:
  virtual ~ThresholdUnits() = default;
  // The base unit of the unit's category; empty when the unit or its category is unknown.
  virtual std::string GetBaseUnit(std::string_view unit) const = 0;
  virtual Result<double> Convert(std::string_view from, std::string_view to, double value) const = 0;
};

// The key of a condition's consecutive-hit counter in the window state: "<trigger id>:<source>".
std::string ConsecutiveHitKey(const std::string& triggerId, const std::string& sensorId);

class TriggerMatcher {
 public:
  // `sensors` and `clock` (the scheduler's, simulated time included) must outlive the matcher.
  // `units` (may be null: thresholds are then compared as written) must outlive the matcher too.
  TriggerMatcher(MatcherSensors& sensors, const SchedulerClock& clock, const ThresholdUnits* units = nullptr);

  // The indices service; until one is set (or after null), index conditions fail with "indices
  // service is not initialized". It must outlive its use here.
  void SetIndices(MatcherIndices* indices) { indices_.store(indices); }

  // The plan's start (its creation time when it has none), from which "interval_days" counts.
  // Unset or the zero time: counting starts today.
  void SetPlanStartedAt(std::optional<Time> startedAt) { planStartedAt_ = startedAt; }

  // Evaluates `triggers` in order for the window `windowId`. Updates the consecutive-hit counters
  // of that window's state in `windowStates`; the caller stores the map. `dataSource` "live" reads
  // the sensors now, anything else takes their last stored readings. The answer points into
  // `triggers`.
  MultiMatchResult EvaluateAllTriggers(const std::vector<db::TemplateTrigger>& triggers, const std::string& dataSource,
                                       std::map<std::string, TimeSlotState>& windowStates, const std::string& windowId);

  // EvaluateAllTriggers, answering the first continue trigger, else the break trigger, else
  // nothing matched.
  MatchResult EvaluateTriggers(const std::vector<db::TemplateTrigger>& triggers, const std::string& dataSource,
                               std::map<std::string, TimeSlotState>& windowStates, const std::string& windowId);

 private:
  struct Reading {
    double Value = 0;
    std::optional<Error> Err;
  };

  bool ShouldEvaluateTrigger(const db::TemplateTrigger& trigger, const TimeSlotState* state) const;
  bool EvaluateSingleTrigger(const db::TemplateTrigger& trigger, const std::string& dataSource, int64_t count,
                             TimeSlotState* state, std::vector<ConditionResult>& results);
  ConditionResult EvaluateSingleCondition(const std::string& triggerId, const db::TriggerCondition& condition,
                                          const std::string& dataSource, int64_t count, TimeSlotState* state);
  ConditionResult EvaluateIndexCondition(const std::string& triggerId, const db::TriggerCondition& effective,
                                         const std::string& expected, int64_t count, TimeSlotState* state);
  // Counts one more check for the consecutive confirmation; whether the condition now holds.
  bool Confirm(bool holds, const std::string& triggerId, const std::string& sensorId,
               const db::TriggerCondition& condition, TimeSlotState* state, bool isIndex);
  bool EvaluateTimeCondition(double minuteOfDay, const db::TriggerCondition& condition) const;

  Reading GetSensorValue(const std::string& sensorId, const std::string& dataSource);
  Reading GetSensorAverageValue(const std::string& sensorId, int64_t periodSeconds);
  std::string GetSensorUnit(const std::string& sensorId);

  MatcherSensors& sensors_;
  const SchedulerClock& clock_;
  const ThresholdUnits* units_;
  std::atomic<MatcherIndices*> indices_{nullptr};
  std::optional<Time> planStartedAt_;
};

// The plain comparison of `x` with the condition's operator and thresholds ("<", "=", "==", ">",
// ">=", "<=", "!=", "between" value..valueMax inclusive). An unknown operator and "between"
// without valueMax are false, with a warning.
bool CompareCondition(double x, const db::TriggerCondition& condition);

}  // namespace vm::scheduling
