#pragma once
// The /api/templates routes: list, read, create, update, soft delete, restore, permanent delete
// and copy of program templates. Every reply is the common envelope: {"success": true, "data"}
// or "message" on success, {"success": false, "error"} on failure.
#include "core/http_routes.h"

namespace vm::db {
class Database;
}

namespace vm::scheduling {

// Registers the eight handlers on `group` (mounted at /api/templates) over a template service of
// their own. `db` must outlive the router.
void RegisterTemplateRoutes(const http::Routes::Group& group, db::Database& db);

}  // namespace vm::scheduling
