#pragma once
// The condition side of a program template's trigger. Triggers were first saved with one flat list
// of conditions and one operator between them; they are now saved as condition groups. Every reader
// takes the groups through `GetEffectiveConditionGroups`, which answers the same for both forms.
#include <optional>
#include <string>
#include <vector>

namespace vm::db {

struct TriggerCondition {
  std::string SensorID;  // a device id, "system:time", or "index:" and an index id
  std::string Operator;
  double Value = 0;
  std::optional<double> ValueMax;
};

struct ConditionGroup {
  std::string ID;
  std::string LogicalOperator;  // "OR": one condition suffices; anything else: all must hold
  std::vector<TriggerCondition> Conditions;
};

struct TemplateTrigger {
  std::vector<ConditionGroup> ConditionGroups;
  std::vector<TriggerCondition> Conditions;  // the older flat form
  std::string LogicalOperator;               // the older operator between `Conditions`

  // The groups when there are any; else one group "default" holding the flat conditions under the
  // older operator ("AND" when empty); else none.
  std::vector<ConditionGroup> GetEffectiveConditionGroups() const;
};

}  // namespace vm::db
