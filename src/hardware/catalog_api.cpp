/*
 * Answers catalog requests by copying the template manager's loaded entries into one JSON array.
 */
#include "hardware/catalog_api.h"

#include "hardware/template_manager.h"

namespace vm::hardware {
namespace {

json::Value ToArray(const std::vector<TemplatePtr>& entries) {
  json::Value list = json::Value::array();
  // Copies the entry, so the response owns its data and keeps the list's order; an empty catalog
  // gives an empty array.
  for (const auto& e : entries) list.push_back(*e);
  return list;
}

}  // namespace

http::Response ListControllerTemplates(TemplateManager& templates, http::Request&) {
  return http::Response::Json(200, http::Ok(ToArray(templates.GetControllerTemplates())));
}

http::Response ListExpanderDefinitions(TemplateManager& templates, http::Request&) {
  return http::Response::Json(200, http::Ok(ToArray(templates.GetExpanderDefinitions())));
}

}  // namespace vm::hardware
