#pragma once
// The /api/automation routes: test runs of a flow with chosen variable values (prepare, start,
// inspect and clean up a test context), stop, pause and resume of the current run, and which
// flow is running. Replies are plain JSON objects; every error reply has "error".
#include "core/http_routes.h"

namespace vm::db {
class Database;
}

namespace vm::automation {

class AutomationService;

// Registers the eight handlers on `group` (mounted at /api/automation). Both references must
// outlive the router.
void RegisterAutomationRoutes(const http::Routes::Group& group, AutomationService& service, db::Database& db);

}  // namespace vm::automation
