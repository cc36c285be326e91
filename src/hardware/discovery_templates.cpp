/*
 * Answers discovery's two questions, whether a controller key exists and which key a label stands
 * for, from the template manager's catalog.
 */
#include "hardware/discovery_templates.h"

#include "hardware/template_manager.h"

namespace vm::hardware {

board::ControllerTemplateLookup DiscoveryTemplateLookup(const TemplateManager& templates) {
  return board::ControllerTemplateLookup{
      [&templates](std::string_view key) { return templates.GetControllerTemplate(key) != nullptr; },
      [&templates](std::string_view label) -> std::optional<std::string> {
        for (const auto& t : templates.GetControllerTemplates()) {
          if (!t || !t->is_object()) continue;
          auto l = t->find("label");
          if (l == t->end() || !l->is_string() || l->get_ref<const std::string&>() != label) continue;
          auto k = t->find("key");
          // A matching label without a text key does not end the search; a later template with the
          // same label can still answer.
          if (k != t->end() && k->is_string()) return k->get<std::string>();
        }
        return std::nullopt;
      }};
}

}  // namespace vm::hardware
