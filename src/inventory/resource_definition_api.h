#pragma once
// REST handlers of the resource definitions on the /api/system group: the list, the update of one
// role and the synchronisation from the devices.
#include "core/http_message.h"
#include "core/http_routes.h"

namespace vm::db {
class Database;
}
namespace vm::hardware {
class TemplateManager;
}

namespace vm::inventory {

class ResourceDefinitions;

// GET /api/system/roles
http::Response GetResourceDefinitions(const ResourceDefinitions& defs, http::Request& req);
// PUT /api/system/roles/:key (route parameter "key")
http::Response UpdateResourceDefinition(const ResourceDefinitions& defs, http::Request& req);
// POST /api/system/roles/sync
http::Response SyncResourceDefinitions(const ResourceDefinitions& defs, http::Request& req);

// GET /roles, PUT /roles/:key and POST /roles/sync on `system` (the /api/system group), over one
// ResourceDefinitions made here. `db` and `templates` must outlive the router.
void RegisterResourceRoleRoutes(const http::Routes::Group& system, db::Database& db,
                                const hardware::TemplateManager& templates);

}  // namespace vm::inventory
