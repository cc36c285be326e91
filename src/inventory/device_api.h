#pragma once
// REST handlers of the device records under /api/hardware/devices: listing, reading, creating,
// editing, ordering, deleting, restoring and detaching devices, the units a device may be shown
// in, and the average of a sensor over a recent period.
//
// Every answer is the reply envelope; a body that does not decode answers 400 with the decoder's
// text.
#include "core/http_message.h"

namespace vm {
class TimeService;
}
namespace vm::db {
class Database;
}

namespace vm::inventory {

class DeviceService;

struct DeviceApi {
  DeviceService& Devices;
  db::Database& DB;  // the order and average endpoints read and write the tables directly
  // The average's "now" (simulated time included); null: the system clock.
  const TimeService* Time = nullptr;
};

// GET /api/hardware/devices/orphans
http::Response GetOrphans(DeviceApi& api, http::Request& req);
// GET /api/hardware/devices (query "deleted": exactly "true" lists the deleted rows)
http::Response GetDevices(DeviceApi& api, http::Request& req);
// GET /api/hardware/devices/:id
http::Response GetDevice(DeviceApi& api, http::Request& req);
// GET /api/hardware/devices/:id/average (query "periodSeconds", default 1800)
http::Response GetDeviceAverage(DeviceApi& api, http::Request& req);
// POST /api/hardware/devices
http::Response CreateDevice(DeviceApi& api, http::Request& req);
// PUT /api/hardware/devices/:id
http::Response UpdateDevice(DeviceApi& api, http::Request& req);
// POST /api/hardware/devices/reorder
http::Response ReorderDevices(DeviceApi& api, http::Request& req);
// DELETE /api/hardware/devices/:id
http::Response DeleteDevice(DeviceApi& api, http::Request& req);
// POST /api/hardware/devices/:id/restore (body {"name"} optional)
http::Response RestoreDevice(DeviceApi& api, http::Request& req);
// DELETE /api/hardware/devices/:id/hard
http::Response HardDeleteDevice(DeviceApi& api, http::Request& req);
// POST /api/hardware/devices/:id/detach
http::Response DetachDevice(DeviceApi& api, http::Request& req);
// GET /api/hardware/devices/:id/available-units
http::Response GetAvailableUnits(DeviceApi& api, http::Request& req);

}  // namespace vm::inventory
