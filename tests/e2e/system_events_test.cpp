// The system event recorder in the running server: the rows the process's own events leave.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <string>

#include "harness.h"

namespace vm::e2e {
namespace {

// Checks the event rows that a running server writes to its SQLite database, by reading the file
// directly instead of asking the API. The test causes an event, then polls NewestOf until a row of
// that type appears and compares its fields.
struct Row {
  std::string category, severity, source, message;
};

// Empty when no row of the type exists yet, which is what the polling relies on. The server must
// have created the database first: a read-only open does not create the file.
std::optional<Row> NewestOf(const ServerProcess& srv, const std::string& type) {
  SQLite::Database db(srv.Dir() + "/vornamarksDB.db", SQLite::OPEN_READONLY);
  // The server may be writing at the same moment; wait up to five seconds for its lock before
  // failing.
  db.setBusyTimeout(5000);
  SQLite::Statement q(db,
                      "SELECT category, severity, source, message FROM system_events WHERE event_type = ? "
                      "ORDER BY id DESC LIMIT 1");
  q.bind(1, type);
  if (!q.executeStep()) return std::nullopt;
  return Row{q.getColumn(0).getString(), q.getColumn(1).getString(), q.getColumn(2).getString(),
             q.getColumn(3).getString()};
}

TEST(SystemEventsE2E, TheStartAndADeviceUpdateAreRecorded) {
  ServerProcess srv;
  srv.StartHealthy();
  std::optional<Row> startup;
  // The assignment inside the condition keeps the row that ended the wait for the checks below.
  ASSERT_TRUE(WaitFor([&] { return (startup = NewestOf(srv, "SYSTEM_STARTUP")).has_value(); }));
  EXPECT_EQ(startup->category, "LIFECYCLE");
  EXPECT_EQ(startup->severity, "INFO");
  EXPECT_EQ(startup->source, "System");

  HttpReply created =
      Http("POST", srv.Url("/api/hardware/devices"),
           json::Dump(json::Value{
               {"name", "Probe"}, {"type", "SENSOR"}, {"config", {{"driverId", "capacitive_soil_moisture"}}}}),
           kJson);
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = json::Parse(created.body)["data"]["id"];
  // Creating the device is only preparation; this rename is the update whose event is awaited.
  ASSERT_EQ(Http("PUT", srv.Url("/api/hardware/devices/" + id), R"({"name":"Renamed"})", kJson).status, 200);
  std::optional<Row> updated;
  ASSERT_TRUE(WaitFor([&] { return (updated = NewestOf(srv, "DEVICE_UPDATED")).has_value(); }));
  EXPECT_EQ(updated->category, "CONFIG");
  EXPECT_EQ(updated->source, "DeviceService");
  EXPECT_EQ(srv.Stop(), 0);
}

}  // namespace
}  // namespace vm::e2e
