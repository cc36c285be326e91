#pragma once
// The REST handlers of /api/backup: the backup file (export, inspect, restore, demo) and the
// per-sensor archives under /api/backup/devices.
//
// The backup file's failures answer {"error": text} alone. The archives' failures answer
// {"success": false, "error": text}, except their export's, which answer {"error": text} alone; a
// successful export answers the archive file itself as a download.
#include <memory>

#include "backup/backup_service.h"
#include "backup/sensor_archive_service.h"
#include "core/http_message.h"

namespace vm::db {
class Database;
}
namespace vm::crypto {
class SecretBox;
}

namespace vm::backup {

class BackupHandler {
 public:
  // `db` must outlive the handler; the handler holds the archives' process-wide guard, so one
  // handler serves every request of the process.
  // `secrets` seals the credentials a restored file carries; it must outlive the handler too.
  explicit BackupHandler(db::Database& db, ArchiveOptions options = {}, const crypto::SecretBox* secrets = nullptr);

  // POST /export {"entities": [keys], "comment": text}: the backup file as a download named
  // "hydro_backup_v5_5_<local YYYYMMDD_HHMMSS>.json"; 400 "Invalid request body", 500 "Export
  // failed: <why>" or "JSON encoding failed: <why>".
  http::Response ExportBackup(http::Request& req);
  // POST /inspect, the file in the form field "file": 200 {"success": true, "data": inspection};
  // 400 "Backup file is required", "Invalid backup file format" or "invalid backup version".
  http::Response InspectBackup(http::Request& req);
  // POST /restore, the file in the form field "file": 200 "Restore completed successfully"; 400
  // as the inspection, 500 "Restore failed: <why>".
  http::Response RestoreBackup(http::Request& req);
  // POST /demo: 200 "Demo environment loaded"; 500 "Demo load failed: <why>".
  http::Response LoadDemo(http::Request& req);

  // GET /devices: 200 {"success": true, "data": [SensorInfo…]}.
  http::Response ListDevices(http::Request& req);
  // POST /devices/export {"analyticsLabel"}: the archive file as "<label>_archive.db"; 400
  // "analyticsLabel is required" or the refused label's text; 500 {"error": text}.
  http::Response ExportDevice(http::Request& req);
  // GET /devices/:label/points?from=&to=: the metadata and at most 50,000 earliest points.
  http::Response GetDevicePoints(http::Request& req);
  // DELETE /devices/:label/points {"ids", "from", "to"}: the metadata after the deletion; 400
  // "Invalid request body: <why>".
  http::Response DeleteDevicePoints(http::Request& req);
  // DELETE /devices/:label: 200 "Archive deleted successfully", also when there was none.
  http::Response DeleteDeviceArchive(http::Request& req);

 private:
  SensorArchiveService Archives() { return SensorArchiveService(db_, guard_, options_); }

  db::Database& db_;
  BackupService backups_;
  ArchiveOptions options_;
  ArchiveGuard guard_;
};

}  // namespace vm::backup
