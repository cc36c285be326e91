#pragma once
// The /api/backup group: the backup file (export, inspect, restore, demo) and the per-sensor
// archives under /api/backup/devices.
#include <cstddef>
#include <string_view>

#include "backup/sensor_archive_service.h"
#include "core/http_routes.h"

namespace vm::db {
class Database;
}
namespace vm::crypto {
class SecretBox;
}

namespace vm::backup {

// What the group's handlers are bound to; `db` must outlive the router.
struct BackupRouteServices {
  db::Database& db;
  ArchiveOptions archives = {};
  const crypto::SecretBox* secrets = nullptr;  // seals the credentials a restored file carries
};

// The body limit of the group's upload routes (a backup file to inspect or restore: 256 MiB), by
// the path inside the group; 0, the server's own limit, for every other request.
std::size_t BackupBodyLimit(std::string_view method, std::string_view pathInGroup);

// Registers the group's routes on `group` (mounted at /api/backup) over one BackupHandler, whose
// archive guard is the process's: call it once.
void RegisterBackupRoutes(const http::Routes::Group& group, const BackupRouteServices& s);

}  // namespace vm::backup
