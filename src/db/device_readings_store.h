#pragma once
// The narrow writes of a device's reading and status: only the columns they own, so an edit of
// the device made meanwhile by someone else (name, wiring, configuration) is never undone.
//
//   (void)StoreDeviceReading(db, id, reading, "online", now);
//   (void)StoreDeviceStatus(db, id, "error", "frozen", now);
#include <string>

#include "core/error.h"
#include "db/device_store.h"

namespace vm::db {

class Database;

// Sets last_reading (the reading's JSON text), status, sub_status, last_connection_check and
// updated_at (both `checkedAt`) of the device row. No row is no error.
Status StoreDeviceReading(Database& db, const std::string& id, const DeviceLastReading& reading,
                          const std::string& status, const std::string& subStatus, Time checkedAt);

// Sets exactly status, sub_status and last_connection_check of the device row. No row is no error.
Status StoreDeviceStatus(Database& db, const std::string& id, const std::string& status, const std::string& subStatus,
                         Time checkedAt);

}  // namespace vm::db
