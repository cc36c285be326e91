#pragma once
// A migrated main database and an archive folder in a temporary folder of their own, with the
// archive service over them on a clock the test sets, and helpers that write devices and trace
// rows the way the server does (trace rows through db::InsertTrace).
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "backup/archive_file.h"
#include "backup/sensor_archive_service.h"
#include "core/json.h"
#include "db/database.h"
#include "db/init_db.h"
#include "db/time_text.h"
#include "db/trace_store.h"
#include "support/temp_files.h"

namespace vm::backup {

using namespace std::chrono_literals;

// An instant given as its civil time at an offset: At(2025, 5, 1, 14, 5, 9, 3h) is
// 2025-05-01 14:05:09+03:00.
inline db::Time At(int y, unsigned mo, unsigned d, int h, int mi, int s, std::chrono::seconds offset = 0s,
                   std::chrono::nanoseconds fraction = 0ns) {
  using namespace std::chrono;
  const sys_days date{year{y} / month{mo} / day{d}};
  return db::Time{duration_cast<db::Time::duration>(date.time_since_epoch() + hours{h} + minutes{mi} + seconds{s} -
                                                    offset + fraction)};
}

class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    auto db = db::OpenAndMigrate(dir_ / "vm.db", false);
    ASSERT_TRUE(db.ok()) << db.error().Message();
    db_ = std::move(*db);
    root_ = std::filesystem::path(dir_.path()) / "data" / "archives" / "sensors";
  }

  ArchiveOptions Options() {
    ArchiveOptions o;
    o.root = root_;
    o.now = [this] { return now_; };
    return o;
  }
  SensorArchiveService Archives() { return SensorArchiveService(*db_, guard_, Options()); }

  void AddDevice(const std::string& id, const std::string& name, const std::string& type, const std::string& label,
                 const std::string& role = "", const std::string& model = "") {
    auto st = db_->Try([&](SQLite::Database& c) {
      SQLite::Statement q(c,
                          "INSERT INTO devices (id, name, type, analytics_label, resource_role, model) "
                          "VALUES (?, ?, ?, ?, ?, ?)");
      q.bind(1, id);
      q.bind(2, name);
      q.bind(3, type);
      q.bind(4, label);
      q.bind(5, role);
      q.bind(6, model);
      q.exec();
    });
    ASSERT_TRUE(st.ok()) << st.error().Message();
  }

  // One trace row as the history records it; answers its id.
  int64_t AddTrace(const json::Value& data, db::Time at, std::chrono::seconds offset = 0s,
                   const std::string& eventType = "BLOCK_END") {
    db::ExecutionTrace t;
    t.SessionID = "session-1";
    t.FlowID = "flow-1";
    t.Timestamp = at;
    t.EventType = eventType;
    t.NodeID = "n1";
    t.DataJSON = data.is_null() ? std::string() : json::Dump(data);
    auto id = db::InsertTrace(*db_, t, offset);
    EXPECT_TRUE(id.ok()) << id.error().Message();
    return id.ok() ? *id : 0;
  }

  // Many trace rows in one transaction, as the history's writer stores a batch; the i-th at
  // `first` + i * `step`.
  void AddTraces(int n, const std::function<json::Value(int)>& data, db::Time first, std::chrono::seconds step,
                 std::chrono::seconds offset = 0s) {
    auto st = db_->Transaction([&](SQLite::Database& c) {
      db::TraceWriter w(c);
      for (int i = 0; i < n; ++i) {
        db::ExecutionTrace t;
        t.SessionID = "session-1";
        t.EventType = "BLOCK_END";
        t.Timestamp = first + step * i;
        t.DataJSON = json::Dump(data(i));
        w.Insert(t, offset);
      }
    });
    ASSERT_TRUE(st.ok()) << st.error().Message();
  }

  // `n` readings of `label` (device "dev-<label>"), one a second from 2025-05-01 00:00:00 UTC, the
  // i-th with the value i, made by one statement: for the tests that need many rows.
  void AddReadings(const std::string& label, int n) {
    auto st = db_->Try([&](SQLite::Database& c) {
      SQLite::Statement q(c,
                          "INSERT INTO execution_traces (session_id, timestamp, event_type, data_json) "
                          "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ?1 - 1) "
                          "SELECT 'session-1', strftime('%Y-%m-%d %H:%M:%S', '2025-05-01', '+' || i || ' seconds') || "
                          "'+00:00', 'BLOCK_END', json_object('status', 'success', 'inputs', json_object('deviceId', "
                          "'dev-' || ?2, 'analyticsLabel', ?2, 'deviceType', 'SENSOR'), 'outputs', "
                          "json_object('reading_standard', json_object('val', i, 'unit', 'pH'))) FROM n");
      q.bind(1, n);
      q.bind(2, label);
      q.exec();
    });
    ASSERT_TRUE(st.ok()) << st.error().Message();
  }

  // A sensor read's data: the device, its label and the reading in its standard unit.
  static json::Value Reading(const std::string& deviceId, const std::string& label, double value) {
    return json::Value{{"status", "success"},
                       {"inputs", {{"deviceId", deviceId}, {"analyticsLabel", label}, {"deviceType", "SENSOR"}}},
                       {"outputs", {{"reading_standard", {{"val", value}, {"unit", "pH"}}}}}};
  }

  // An actuator block's end: the action, its witness capture (when given) and extra outputs.
  static json::Value Command(const std::string& deviceId, const std::string& action, json::Value capture,
                             json::Value outputs = json::Value::object()) {
    json::Value inputs = {{"deviceId", deviceId}, {"deviceType", "ACTUATOR"}, {"action", action}};
    if (!capture.is_null()) inputs["sensor_capture"] = std::move(capture);
    return json::Value{{"status", "success"}, {"inputs", std::move(inputs)}, {"outputs", std::move(outputs)}};
  }

  std::filesystem::path ArchiveFile(const std::string& label) const { return root_ / (label + ".db"); }

  SQLite::Database OpenArchiveFile(const std::string& label) const {
    return SQLite::Database(ArchiveFile(label).string(), SQLite::OPEN_READWRITE);
  }

  std::map<std::string, std::string> Meta(const std::string& label) const {
    SQLite::Database a = OpenArchiveFile(label);
    return ReadMetadata(a);
  }

  int64_t Count(const std::string& label, const std::string& where = "1 = 1") const {
    SQLite::Database a = OpenArchiveFile(label);
    return a.execAndGet("SELECT COUNT(*) FROM raw_traces WHERE " + where).getInt64();
  }

  // The file change counter of an SQLite file: one more for every transaction that wrote it.
  static uint32_t ChangeCounter(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    unsigned char b[28] = {};
    in.read(reinterpret_cast<char*>(b), sizeof b);
    return (uint32_t{b[24]} << 24) | (uint32_t{b[25]} << 16) | (uint32_t{b[26]} << 8) | uint32_t{b[27]};
  }

  testsupport::TempDir dir_{"archive"};
  std::unique_ptr<db::Database> db_;
  std::filesystem::path root_;
  ArchiveGuard guard_;
  db::Time now_ = At(2025, 5, 2, 8, 0, 0);
};

}  // namespace vm::backup
