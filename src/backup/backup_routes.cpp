/*
 * Connects the backup endpoints to one shared handler and reports how large a request body each
 * may carry. Registration creates the handler and binds its methods to paths, the archive ones in
 * a devices subgroup. The size lookup keeps no state and matches the same path constants that
 * registration uses.
 */
#include "backup/backup_routes.h"

#include <memory>

#include "backup/backup_api.h"

namespace vm::backup {
namespace {
constexpr std::string_view kInspectPath = "/inspect";
constexpr std::string_view kRestorePath = "/restore";
}  // namespace

void RegisterBackupRoutes(const http::Routes::Group& group, const BackupRouteServices& s) {
  auto handler = std::make_shared<BackupHandler>(s.db, s.archives, s.secrets);
  // Each bound route copies the shared_ptr, so the handler and its archive guard live as long as a
  // registered route does.
  auto bind = [handler](http::Response (BackupHandler::*method)(http::Request&)) {
    return [handler, method](http::Request& req) { return ((*handler).*method)(req); };
  };
  // The backup file's own routes come first, before the devices.
  group.Post("/export", bind(&BackupHandler::ExportBackup));
  group.Post(kInspectPath, bind(&BackupHandler::InspectBackup));
  group.Post(kRestorePath, bind(&BackupHandler::RestoreBackup));
  group.Post("/demo", bind(&BackupHandler::LoadDemo));
  const http::Routes::Group devices = group.Sub("/devices");
  devices.Get("", bind(&BackupHandler::ListDevices));
  devices.Post("/export", bind(&BackupHandler::ExportDevice));
  devices.Get("/:label/points", bind(&BackupHandler::GetDevicePoints));
  devices.Delete("/:label/points", bind(&BackupHandler::DeleteDevicePoints));
  devices.Delete("/:label", bind(&BackupHandler::DeleteDeviceArchive));
}

std::size_t BackupBodyLimit(std::string_view method, std::string_view pathInGroup) {
  // A real backup of years of sessions and diary logs is far beyond the server's 1 MiB.
  constexpr std::size_t kBackupUploadLimit = 256 * 1024 * 1024;
  // The path must match exactly: "/inspect" with POST gets 268,435,456 bytes, while "/inspect/" or
  // a GET gets 0.
  if (method == "POST" && (pathInGroup == kInspectPath || pathInGroup == kRestorePath)) return kBackupUploadLimit;
  return 0;
}

}  // namespace vm::backup
