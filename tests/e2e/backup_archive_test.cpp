// The per-sensor archives through the running server: a sensor's readings recorded by real flow
// runs go into its archive file, which downloads whole and consistent, is browsed, pruned and
// removed; under a steady stream of new trace rows no reading is lost, and the trigger average
// still finds the readings once they left the trace table.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "board_sim.h"
#include "core/json.h"
#include "flow_rows.h"
#include "harness.h"
#include "sensor_rig.h"

namespace vm::e2e {
namespace {

using namespace std::chrono_literals;

// Now as the server stores trace times (UTC, the default zone), with milliseconds.
std::string TraceTimeNow() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d+00:00", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

// The server with a simulated board whose analog inputs read 512, and three soil sensors on it:
// "ph1" with an analytics label, one without (archived under its id) and "old" (deleted later).
class BackupArchive : public ::testing::Test {
 protected:
  void SetUp() override {
    board_.SetScript(AnalogReads(512));
    auto udp = board_.StartUdp(0);
    ASSERT_TRUE(udp.ok()) << udp.error().Message();
    udpPort_ = *udp;
    srv_.StartHealthy();
    AddDevices();
  }

  void AddDevices() {
    controller_ = AddUdpController(srv_, udpPort_);
    ASSERT_FALSE(controller_.empty());
    auto r = Http("POST", srv_.Url("/api/hardware/controllers/" + controller_ + "/refresh"), "{}", kJson);
    ASSERT_EQ(r.status, 200) << r.body;
    labelled_ = AddSensor("pH probe", "ph1", "A0");
    unlabelled_ = AddSensor("Soil", "", "A1");
    old_ = AddSensor("Old probe", "old", "A2");
  }

  std::string AddSensor(const std::string& name, const std::string& label, const std::string& port) {
    return AddSoilSensor(srv_, controller_, name, label, port);
  }

  void ReadThroughFlows(const std::string& device, int runs) { e2e::ReadThroughFlows(srv_, device, runs); }

  long LabelRows(const std::string& label) {
    return CountRows(srv_, "SELECT COUNT(*) FROM execution_traces WHERE analytics_label = ?1 OR device_id = ?1",
                     &label);
  }

  HttpReply Export(const std::string& label) {
    return Http("POST", srv_.Url("/api/backup/devices/export"), json::Dump(json::Value{{"analyticsLabel", label}}),
                kJson, 60000);
  }

  // The download written to a file of its own, opened as a database.
  std::unique_ptr<SQLite::Database> Open(const HttpReply& r) {
    const std::string file = srv_.Dir() + "/download-" + std::to_string(++downloads_) + ".db";
    WriteFile(file, r.body);
    return std::make_unique<SQLite::Database>(file, SQLite::OPEN_READONLY);
  }

  static std::string Meta(SQLite::Database& a, const std::string& key) {
    SQLite::Statement q(a, "SELECT value FROM metadata WHERE key = ?");
    q.bind(1, key);
    return q.executeStep() ? q.getColumn(0).getString() : "<absent>";
  }

  sim::BoardSim board_;
  int udpPort_ = 0;
  ServerProcess srv_;
  std::string controller_, labelled_, unlabelled_, old_;
  int downloads_ = 0;
};

TEST_F(BackupArchive, ASensorsRecordedReadingsDownloadAsItsArchive) {
  ReadThroughFlows(labelled_, 2);
  ReadThroughFlows(unlabelled_, 1);
  ReadThroughFlows(old_, 1);
  ASSERT_EQ(Http("DELETE", srv_.Url("/api/hardware/devices/" + old_)).status, 200);
  const long rows = LabelRows("ph1");
  ASSERT_GE(rows, 2);

  HttpReply r = Export("ph1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers["content-disposition"], "attachment; filename=ph1_archive.db");
  EXPECT_EQ(r.headers["content-type"], "application/octet-stream");
  EXPECT_EQ(r.headers["content-length"], std::to_string(r.body.size()));
  EXPECT_FALSE(r.headers["last-modified"].empty());
  auto a = Open(r);
  EXPECT_TRUE(a->tableExists("metadata"));
  EXPECT_TRUE(a->tableExists("raw_traces"));
  EXPECT_EQ(a->execAndGet("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_raw_traces_unique'").getInt(), 1);
  EXPECT_EQ(Meta(*a, "source_system"), "VornaMarks v5.5");
  EXPECT_EQ(Meta(*a, "analytics_label"), "ph1");
  EXPECT_EQ(Meta(*a, "device_name"), "pH probe");
  EXPECT_EQ(Meta(*a, "archive_records_count"), std::to_string(rows));
  EXPECT_EQ(a->execAndGet("SELECT COUNT(*) FROM raw_traces WHERE sensor_val IS NOT NULL").getInt(), 2);
  const std::string created = Meta(*a, "created_at");
  const std::string synced = Meta(*a, "last_synced_at");

  // Once the clock has moved to another second, a second export adds nothing and is stamped anew.
  ASSERT_TRUE(WaitFor([&] {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char now[32];
    std::strftime(now, sizeof now, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return synced < now;
  }));
  HttpReply again = Export("ph1");
  ASSERT_EQ(again.status, 200) << again.body;
  auto b = Open(again);
  EXPECT_EQ(Meta(*b, "archive_records_count"), std::to_string(rows));
  EXPECT_EQ(Meta(*b, "created_at"), created);
  EXPECT_NE(Meta(*b, "last_synced_at"), synced);

  // Labels no file can be named after.
  for (const char* label : {"", "a/b", "x..y", "a:b"}) {
    HttpReply refused = Export(label);
    EXPECT_EQ(refused.status, 400) << label;
    if (std::string(label).empty()) {
      EXPECT_EQ(refused.body, R"({"error":"analyticsLabel is required"})");
    }
  }
  // A label without traces: the file all the same.
  HttpReply quiet = Export("quiet");
  ASSERT_EQ(quiet.status, 200) << quiet.body;
  auto q = Open(quiet);
  EXPECT_TRUE(q->tableExists("raw_traces"));
  EXPECT_EQ(Meta(*q, "archive_records_count"), "0");
  EXPECT_EQ(Meta(*q, "source_system"), "VornaMarks v5.5");
  EXPECT_EQ(Meta(*q, "device_name"), "");

  // The list: the unlabelled sensor under its id, the deleted one from its traces alone.
  ASSERT_EQ(Export(unlabelled_).status, 200);
  HttpReply list = Http("GET", srv_.Url("/api/backup/devices"));
  ASSERT_EQ(list.status, 200) << list.body;
  std::map<std::string, json::Value> byLabel;
  for (const json::Value& e : Data(list)) byLabel[e["analyticsLabel"].get<std::string>()] = e;
  ASSERT_TRUE(byLabel.count(unlabelled_)) << list.body;
  EXPECT_EQ(byLabel[unlabelled_]["deviceName"], "Soil");
  EXPECT_EQ(byLabel[unlabelled_]["alreadyArchived"], true);
  EXPECT_EQ(byLabel[unlabelled_]["archiveRecordsCount"].get<long>(), LabelRows(unlabelled_));
  ASSERT_TRUE(byLabel.count("old")) << list.body;
  EXPECT_EQ(byLabel["old"]["modelId"], "");
  EXPECT_EQ(byLabel["old"]["deviceName"], "Old probe");
  EXPECT_EQ(byLabel["old"]["alreadyArchived"], false);
  EXPECT_EQ(byLabel["ph1"]["archiveRecordsCount"].get<long>(), rows);

  // Points, their pruning and the archive's removal.
  HttpReply points = Http("GET", srv_.Url("/api/backup/devices/ph1/points"));
  ASSERT_EQ(points.status, 200) << points.body;
  const json::Value shown = Data(points)["points"];
  ASSERT_EQ(static_cast<long>(shown.size()), rows);
  EXPECT_TRUE(shown[0]["t"].get<std::string>().ends_with("Z")) << shown[0];
  HttpReply noBody = Http("DELETE", srv_.Url("/api/backup/devices/ph1/points"));
  EXPECT_EQ(noBody.status, 400);
  EXPECT_EQ(noBody.body, R"({"error":"Invalid request body: EOF","success":false})");
  HttpReply nothing = Http("DELETE", srv_.Url("/api/backup/devices/ph1/points"), "{}", kJson);
  ASSERT_EQ(nothing.status, 200) << nothing.body;
  EXPECT_EQ(Data(nothing)["archive_records_count"], std::to_string(rows));
  HttpReply all = Http("DELETE", srv_.Url("/api/backup/devices/ph1/points"), R"({"from":"2000-01-01"})", kJson);
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(Data(all)["archive_records_count"], "0");
  for (int i = 0; i < 2; ++i) {
    HttpReply gone = Http("DELETE", srv_.Url("/api/backup/devices/ph1"));
    EXPECT_EQ(gone.status, 200);
    EXPECT_EQ(gone.body, R"({"message":"Archive deleted successfully","success":true})");
  }
  EXPECT_FALSE(std::filesystem::exists(srv_.Dir() + "/data/archives/sensors/ph1.db"));
}

TEST_F(BackupArchive, OneExportPerLabelAtATime) {
  ReadThroughFlows(labelled_, 1);
  ASSERT_EQ(Export("ph1").status, 200);
  // A lock on the file holds the next export of the label in its opening steps (it waits up to 5 s).
  SQLite::Database holder(srv_.Dir() + "/data/archives/sensors/ph1.db", SQLite::OPEN_READWRITE);
  holder.exec("BEGIN EXCLUSIVE");
  auto first = std::async(std::launch::async, [&] { return Export("ph1"); });
  auto second = std::async(std::launch::async, [&] { return Export("ph1"); });
  // Of the two, one is refused at once; the other waits for the lock.
  std::future<HttpReply>* refused = nullptr;
  ASSERT_TRUE(WaitFor(
      [&] {
        for (auto* f : {&first, &second})
          if (f->wait_for(0s) == std::future_status::ready) refused = f;
        return refused != nullptr;
      },
      4s));
  HttpReply r = refused->get();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"export already in progress for label: ph1"})");
  EXPECT_EQ(Export(unlabelled_).status, 200);  // another label goes on
  holder.exec("COMMIT");
  HttpReply waited = (refused == &first ? second : first).get();
  EXPECT_EQ(waited.status, 200) << waited.body;
}

TEST_F(BackupArchive, NoReadingIsLostWhileTracesKeepComing) {
  ReadThroughFlows(labelled_, 1);
  // Trace rows keep arriving in the server's database, as the history records runs.
  std::atomic<bool> stop{false};
  std::atomic<long> written{0};
  const std::string data =
      json::Dump(json::Value{{"status", "success"},
                             {"inputs", {{"deviceId", labelled_}, {"analyticsLabel", "ph1"}, {"deviceType", "SENSOR"}}},
                             {"outputs", {{"reading_standard", {{"val", 0}, {"unit", "%"}}}}}});
  std::thread writer([&] {
    SQLite::Database db(srv_.Dir() + "/vornamarksDB.db", SQLite::OPEN_READWRITE);
    db.setBusyTimeout(10000);
    for (long i = 1; !stop; ++i) {
      SQLite::Statement q(db,
                          "INSERT INTO execution_traces (session_id, timestamp, event_type, data_json) "
                          "VALUES ('load', ?, 'BLOCK_END', json_set(?, '$.outputs.reading_standard.val', ?))");
      q.bind(1, TraceTimeNow());
      q.bind(2, data);
      q.bind(3, static_cast<double>(i));
      q.exec();
      written = i;
      std::this_thread::sleep_for(2ms);  // a steady stream, not a flood
    }
  });
  std::atomic<long> averages{0}, badAverages{0};
  std::thread reader([&] {
    while (!stop) {
      HttpReply avg = Http("GET", srv_.Url("/api/hardware/devices/" + labelled_ + "/average?periodSeconds=3600"));
      ++averages;
      if (avg.status != 200) ++badAverages;
    }
  });
  int exports = 0;
  const auto until = std::chrono::steady_clock::now() + 6s;
  while (std::chrono::steady_clock::now() < until || exports < 3) {
    HttpReply r = Export("ph1");
    ASSERT_EQ(r.status, 200) << r.body;
    auto a = Open(r);
    EXPECT_GT(a->execAndGet("SELECT COUNT(*) FROM raw_traces").getInt64(), 0);
    ++exports;
    const auto next = std::chrono::steady_clock::now() + 1s;
    ASSERT_TRUE(WaitFor([&] { return std::chrono::steady_clock::now() >= next; }));
  }
  stop = true;
  writer.join();
  reader.join();
  EXPECT_GT(written.load(), 100);
  EXPECT_GT(averages.load(), 0);
  EXPECT_EQ(badAverages.load(), 0);

  // After the load, the archive holds exactly the label's trace rows, reading for reading.
  HttpReply last = Export("ph1");
  ASSERT_EQ(last.status, 200) << last.body;
  auto archived = [&](SQLite::Database& db, const std::string& sql) {
    std::map<long, double> out;
    SQLite::Statement q(db, sql);
    while (q.executeStep()) out[q.getColumn(0).getInt64()] = q.getColumn(1).getDouble();
    return out;
  };
  SQLite::Database main(srv_.Dir() + "/vornamarksDB.db", SQLite::OPEN_READONLY);
  main.setBusyTimeout(5000);
  const auto traced = archived(main,
                               "SELECT id, COALESCE(sensor_val, -1) FROM execution_traces "
                               "WHERE analytics_label = 'ph1' OR device_id = 'ph1'");
  auto a = Open(last);
  EXPECT_EQ(archived(*a, "SELECT id, COALESCE(sensor_val, -1) FROM raw_traces"), traced);

  // The readings leave the trace table, as compaction moves them: the average still counts them.
  const long readings = a->execAndGet("SELECT COUNT(*) FROM raw_traces WHERE sensor_val IS NOT NULL").getInt64();
  {
    SQLite::Database w(srv_.Dir() + "/vornamarksDB.db", SQLite::OPEN_READWRITE);
    w.setBusyTimeout(10000);
    w.exec("DELETE FROM execution_traces WHERE analytics_label = 'ph1'");
  }
  HttpReply avg = Http("GET", srv_.Url("/api/hardware/devices/" + labelled_ + "/average?periodSeconds=3600"));
  ASSERT_EQ(avg.status, 200) << avg.body;
  EXPECT_EQ(Data(avg)["samplesCount"].get<long>(), readings) << avg.body;

  // A main database made anew numbers its traces from 1 again: the archive keeps what it has,
  // and the export says how many new rows it skipped for ids already archived.
  ASSERT_EQ(srv_.Stop(), 0);
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(srv_.Dir() + "/vornamarksDB.db" + suffix);
  srv_.StartHealthy();
  AddDevices();
  ReadThroughFlows(labelled_, 3);
  const long fresh = LabelRows("ph1");
  ASSERT_GT(fresh, 0);
  HttpReply anew = Export("ph1");
  ASSERT_EQ(anew.status, 200) << anew.body;
  auto c = Open(anew);
  EXPECT_EQ(c->execAndGet("SELECT COUNT(*) FROM raw_traces").getInt64(), static_cast<long>(traced.size()));
  ASSERT_TRUE(WaitFor([&] { return Contains(srv_.Log(), "\"skipped\":" + std::to_string(fresh)); })) << srv_.Log();
  EXPECT_TRUE(Contains(srv_.Log(), "Traces skipped"));
}

}  // namespace
}  // namespace vm::e2e
