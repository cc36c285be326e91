/*
 * Connects the settings and dashboard paths to their handlers. Each lambda only forwards the
 * request and holds the database by reference, so the Database must outlive the routes. The paths
 * are relative to the group passed in, and the name after the colon must match the parameter that
 * UpdateSection reads.
 */
#include "db/db_routes.h"

#include "db/dashboard_api.h"
#include "db/settings_api.h"

namespace vm::db {

void RegisterSettingsRoutes(const http::Routes::Group& system, Database& db) {
  system.Get("/standards", [&db](http::Request& req) { return GetMeasurementStandards(db, req); });
  system.Put("/standards", [&db](http::Request& req) { return UpdateMeasurementStandard(db, req); });
  system.Get("/settings", [&db](http::Request& req) { return GetSystemSettings(db, req); });
  system.Put("/settings", [&db](http::Request& req) { return UpdateSystemSetting(db, req); });
}

void RegisterDashboardRoutes(const http::Routes::Group& system, Database& db) {
  system.Get("/dashboard/sections", [&db](http::Request& req) { return GetSections(db, req); });
  system.Put("/dashboard/sections/:key", [&db](http::Request& req) { return UpdateSection(db, req); });
  system.Post("/dashboard/sync-state", [&db](http::Request& req) { return SyncState(db, req); });
}

}  // namespace vm::db
