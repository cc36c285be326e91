// Must not compile: the service's headers are not reachable through the engine's include root.
#include "automation/engine.h"
#include "automation/service/automation_service.h"
