#pragma once
// A sensor's reading written into "execution_traces" as the flow history writes it: a block-end
// row whose data carries the device id (and analytics label) and the standard reading, stamped in
// the grower's zone with its offset.
#include <SQLiteCpp/Statement.h>

#include <string>

#include "core/error.h"
#include "core/json.h"
#include "core/time_service.h"
#include "db/database.h"
#include "db/time_text.h"

namespace vm::testsupport {

inline Status InsertReadingTrace(db::Database& db, const std::string& deviceId, double value, Time at,
                                 const TimeZone& zone, const std::string& eventType = "BLOCK_END",
                                 const std::string& label = "") {
  json::Value data = json::Value::object();
  data["inputs"] = json::Value::object({{"deviceId", deviceId}});
  if (!label.empty()) data["inputs"]["analyticsLabel"] = label;
  data["outputs"] = json::Value::object({{"reading_standard", json::Value::object({{"val", value}})}});
  return db.Try([&](SQLite::Database& c) {
    SQLite::Statement q(c,
                        "INSERT INTO execution_traces (session_id, timestamp, event_type, data_json) "
                        "VALUES ('s', ?, ?, ?)");
    q.bind(1, db::FormatDbTimeAt(at, zone.OffsetAt(at)));
    q.bind(2, eventType);
    q.bind(3, json::Dump(data));
    q.exec();
  });
}

}  // namespace vm::testsupport
