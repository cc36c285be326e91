/*
 * Gives every caller condition groups; when groups exist, the flat conditions are ignored rather
 * than merged in.
 */
#include "db/template_trigger.h"

namespace vm::db {

std::vector<ConditionGroup> TemplateTrigger::GetEffectiveConditionGroups() const {
  if (!ConditionGroups.empty()) return ConditionGroups;
  if (Conditions.empty()) return {};
  return {ConditionGroup{"default", LogicalOperator.empty() ? "AND" : LogicalOperator, Conditions}};
}

}  // namespace vm::db
