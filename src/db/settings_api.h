#pragma once
#include "core/http_message.h"

namespace vm::db {
class Database;
// GET /api/system/standards
http::Response GetMeasurementStandards(Database& db, http::Request& req);
// PUT /api/system/standards
http::Response UpdateMeasurementStandard(Database& db, http::Request& req);
// GET /api/system/settings
http::Response GetSystemSettings(Database& db, http::Request& req);
// PUT /api/system/settings
http::Response UpdateSystemSetting(Database& db, http::Request& req);
}  // namespace vm::db
