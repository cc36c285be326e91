#pragma once
// REST handlers of live sensor reads under /api/hardware/devices/:id: a fresh reading stored as
// the device's last reading, the web UI's read test, and the reset of a frozen sensor.
#include "core/http_message.h"

namespace vm::db {
class Database;
}
namespace vm::hardware {
class SensorReader;
}

namespace vm::inventory {

struct DeviceReadApi {
  hardware::SensorReader& Reader;
  db::Database& DB;  // the frozen-status reset writes the status columns itself
};

// POST /api/hardware/devices/:id/refresh -> 200 data: the value; 500 the read's error
http::Response RefreshDevice(DeviceReadApi& api, http::Request& req);
// POST /api/hardware/devices/:id/test -> 200 data: the test's answer; 500 the read's error
http::Response TestDevice(DeviceReadApi& api, http::Request& req);
// POST /api/hardware/devices/:id/reset-frozen -> 200 message and data: the device; 404
http::Response ResetFrozen(DeviceReadApi& api, http::Request& req);

}  // namespace vm::inventory
