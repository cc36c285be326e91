// Must not compile: the engine does not know the service that owns its runs; the service's
// library sits beside it, not inside its folder, so no spelling of the header reaches it.
#include "automation/engine.h"
#include "automation_service/automation_service.h"
