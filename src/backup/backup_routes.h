#pragma once
// The /api/backup group: the per-sensor archives under /api/backup/devices.
#include "backup/sensor_archive_service.h"
#include "core/http_routes.h"

namespace vm::db {
class Database;
}

namespace vm::backup {

// What the group's handlers are bound to; `db` must outlive the router.
struct BackupRouteServices {
  db::Database& db;
  ArchiveOptions archives = {};
};

// Registers the group's routes on `group` (mounted at /api/backup) over one BackupHandler, whose
// archive guard is the process's: call it once.
void RegisterBackupRoutes(const http::Routes::Group& group, const BackupRouteServices& s);

}  // namespace vm::backup
