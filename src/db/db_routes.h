#pragma once
// The REST routes over the database's own records on the /api/system group: measurement
// standards, system settings and the dashboard sections.
#include "core/http_routes.h"

namespace vm::db {

class Database;

// GET/PUT /standards and GET/PUT /settings.
void RegisterSettingsRoutes(const http::Routes::Group& system, Database& db);
// GET /dashboard/sections, PUT /dashboard/sections/:key, POST /dashboard/sync-state.
void RegisterDashboardRoutes(const http::Routes::Group& system, Database& db);

}  // namespace vm::db
