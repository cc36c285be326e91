#include "backup/backup_routes.h"

#include <memory>

#include "backup/backup_api.h"

namespace vm::backup {

void RegisterBackupRoutes(const http::Routes::Group& group, const BackupRouteServices& s) {
  auto handler = std::make_shared<BackupHandler>(s.db, s.archives);
  auto bind = [handler](http::Response (BackupHandler::*method)(http::Request&)) {
    return [handler, method](http::Request& req) { return ((*handler).*method)(req); };
  };
  // The backup file's own routes (export, inspect, restore, demo) come first, before the devices.
  const http::Routes::Group devices = group.Sub("/devices");
  devices.Get("", bind(&BackupHandler::ListDevices));
  devices.Post("/export", bind(&BackupHandler::ExportDevice));
  devices.Get("/:label/points", bind(&BackupHandler::GetDevicePoints));
  devices.Delete("/:label/points", bind(&BackupHandler::DeleteDevicePoints));
  devices.Delete("/:label", bind(&BackupHandler::DeleteDeviceArchive));
}

}  // namespace vm::backup
