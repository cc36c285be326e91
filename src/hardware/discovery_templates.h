#pragma once
// The controller-template look-up of board discovery, filled from the template manager. Discovery
// sits a floor below the manager and sees the catalog only through this.
#include "board/discovery.h"

namespace vm::hardware {

class TemplateManager;

// Both functions read `templates` at each call, so a reloaded catalog counts; the manager must
// outlive the look-up.
board::ControllerTemplateLookup DiscoveryTemplateLookup(const TemplateManager& templates);

}  // namespace vm::hardware
