/*
 * Writes a device's check result, with or without a reading, as one UPDATE by id; neither
 * statement tests deleted_at, so soft-deleted rows are written too.
 */
#include "db/device_readings_store.h"

#include <SQLiteCpp/Statement.h>

#include "db/database.h"
#include "db/prepared.h"
#include "db/sql_values.h"

namespace vm::db {

Status StoreDeviceReading(Database& db, const std::string& id, const DeviceLastReading& reading,
                          const std::string& status, const std::string& subStatus, Time checkedAt) {
  // Made before db.Try, so the database callback has nothing left to do but bind and run.
  const std::string text = json::Dump(reading.ToJson());
  return db.Try([&](SQLite::Database& c) {
    Prepared qKept(c,
                   "UPDATE devices SET last_reading = ?, status = ?, sub_status = ?, "
                   "last_connection_check = ?, updated_at = ? WHERE id = ?");
    SQLite::Statement& q = *qKept;
    q.bind(1, text);
    q.bind(2, status);
    q.bind(3, subStatus);
    BindTime(q, 4, checkedAt);
    BindTime(q, 5, checkedAt);
    q.bind(6, id);
    q.exec();
  });
}

// Leaves updated_at as it was, unlike the write of a reading, which sets it to the check's time.
Status StoreDeviceStatus(Database& db, const std::string& id, const std::string& status, const std::string& subStatus,
                         Time checkedAt) {
  return db.Try([&](SQLite::Database& c) {
    Prepared qKept(c, "UPDATE devices SET status = ?, sub_status = ?, last_connection_check = ? WHERE id = ?");
    SQLite::Statement& q = *qKept;
    q.bind(1, status);
    q.bind(2, subStatus);
    BindTime(q, 3, checkedAt);
    q.bind(4, id);
    q.exec();
  });
}

}  // namespace vm::db
