#pragma once
// The REST handlers of /api/backup: the per-sensor archives under /api/backup/devices.
//
// Failures answer {"success": false, "error": text}, except the export's, which answer
// {"error": text} alone; a successful export answers the archive file itself as a download.
#include <memory>

#include "backup/sensor_archive_service.h"
#include "core/http_message.h"

namespace vm::db {
class Database;
}

namespace vm::backup {

class BackupHandler {
 public:
  // `db` must outlive the handler; the handler holds the archives' process-wide guard, so one
  // handler serves every request of the process.
  explicit BackupHandler(db::Database& db, ArchiveOptions options = {});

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
  ArchiveOptions options_;
  ArchiveGuard guard_;
};

}  // namespace vm::backup
