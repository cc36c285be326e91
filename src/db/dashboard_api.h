#pragma once
// REST handlers of the dashboard sections, under /api/system/dashboard.
#include "core/http_message.h"

namespace vm::db {
class Database;
// GET /api/system/dashboard/sections
http::Response GetSections(Database& db, http::Request& req);
// PUT /api/system/dashboard/sections/:key (route parameter "key")
http::Response UpdateSection(Database& db, http::Request& req);
// POST /api/system/dashboard/sync-state
http::Response SyncState(Database& db, http::Request& req);
}  // namespace vm::db
