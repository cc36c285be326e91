#pragma once
// The condition side of a program template's trigger. Triggers were first saved with one flat list
// of conditions and one operator between them; they are now saved as condition groups. Every reader
// takes the groups through `GetEffectiveConditionGroups`, which answers the same for both forms.
//
// The rest of the trigger (what it runs, how often, in which order) and the window around it live
// with the template record in db/template_store.h. The members after the condition side have
// initializers, so a trigger or condition can be built from its leading members alone.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vm::db {

struct TriggerCondition {
  std::string SensorID;  // a device id, "system:time", or "index:" and an index id
  std::string Operator;
  double Value = 0;
  std::optional<double> ValueMax;
  std::string Strategy = {};  // "system:time": a calendar filter; an index: its calculator's strategy
  int64_t IntervalDays = 0;
  std::vector<int64_t> DaysOfWeek = {};  // 1 = Monday .. 7 = Sunday
  std::string SpecificDate = {};         // "YYYY-MM-DD"
  std::string EvaluationMode = {};       // "average", "consecutive", else the current value
  int64_t PeriodSeconds = 0;
  std::string PeriodUnit = {};  // how the editor shows PeriodSeconds
  int64_t ConsecutiveHits = 0;
  std::string FlowID = {};  // carried for the editor
};

struct ConditionGroup {
  std::string ID;
  std::string LogicalOperator;  // "OR": one condition suffices; anything else: all must hold
  std::vector<TriggerCondition> Conditions;
};

// One flow a trigger runs; the actions run in list order, `Order` is the editor's.
struct TemplateAction {
  std::string FlowID;
  int64_t Order = 0;
};

struct TemplateTrigger {
  std::vector<ConditionGroup> ConditionGroups;
  std::vector<TriggerCondition> Conditions;  // the older flat form
  std::string LogicalOperator;               // the older operator between `Conditions`
  std::string ID = {};                       // unique within the template
  std::string Name = {};
  std::string Description = {};
  int64_t SortOrder = 0;
  bool ConditionEnabled = false;  // false: matches at every check
  std::string Behavior = {};      // "break" closes the window for the day once it matched
  std::string RepeatMode = {};    // "count", "always", else once a day
  int64_t RepeatCount = 0;
  std::string PacingMode = {};  // "fixed_grid", else relative to the last run
  int64_t PacingIntervalMinutes = 0;
  std::string GridStartTime = {};  // "HH:MM"; empty: "00:00"
  std::vector<TemplateAction> Actions = {};

  // The groups when there are any; else one group "default" holding the flat conditions under the
  // older operator ("AND" when empty); else none.
  std::vector<ConditionGroup> GetEffectiveConditionGroups() const;
};

}  // namespace vm::db
