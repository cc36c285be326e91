#pragma once
// REST handlers of a device's calibration entries under /api/hardware/devices/:id/calibration:
// saving the data a calibration wizard computed, removing an entry, and the calibration file that
// carries one entry from a device to another (export and import).
//
// A device keeps one entry per role and strategy in its calibrations column, under the key
// "<role>:<strategy>", the key the reading pipeline looks up. Saves and imports also make the
// strategy the device's conversion strategy, so the next reading uses the new entry.
//
// Saves, deletes and imports read the device and write it back whole-column; they hold the device
// service's write lock from that read to the write, the lock creations and updates hold, and write
// only the calibrations, config and updated_at columns. So an update or another calibration of the
// same device made meanwhile is never overwritten with what was read before it.
#include "core/http_message.h"

namespace vm::db {
class Database;
}
namespace vm::hardware {
class TemplateManager;
}

namespace vm::inventory {

class DeviceService;

struct DeviceCalibrationApi {
  db::Database& DB;
  hardware::TemplateManager& Templates;  // the roles of the device templates: the allowed strategies
  DeviceService& Devices;                // for its write lock only
};

// The schema text of the calibration file.
inline constexpr const char* kCalibrationSchema = "vorna_calibration_v1";

// POST /api/hardware/devices/:id/calibration, body {"strategyId", "data"}
//   -> 200 data: the device; 400 the decoder's text, "Calibration data must be a JSON object",
//      "Strategy '<s>' is not allowed for role '<r>'"; 404 "Device not found";
//      500 "Template not found for device" or the database's text
http::Response SaveCalibration(DeviceCalibrationApi& api, http::Request& req);
// DELETE /api/hardware/devices/:id/calibration/:strategyId
//   -> 200 data: the device, or 200 message "No calibrations to delete"; 404; 500 the database's text
http::Response DeleteCalibration(DeviceCalibrationApi& api, http::Request& req);
// GET /api/hardware/devices/:id/calibration/export -> 200 data: the calibration file
http::Response ExportCalibration(DeviceCalibrationApi& api, http::Request& req);
// POST /api/hardware/devices/:id/calibration/import, body: a calibration file -> 200 data: the device
http::Response ImportCalibration(DeviceCalibrationApi& api, http::Request& req);

}  // namespace vm::inventory
