#pragma once
// REST handlers that serve the controller templates and expander definitions as loaded.
#include "core/http_message.h"

namespace vm::hardware {
class TemplateManager;
// GET /api/hardware/templates
http::Response ListControllerTemplates(TemplateManager& templates, http::Request& req);
// GET /api/hardware/expander-definitions
http::Response ListExpanderDefinitions(TemplateManager& templates, http::Request& req);
}  // namespace vm::hardware
