// Controller liveness in the running server: the watchdog takes up an offline board, a link that
// breaks turns its controller offline, a board that falls silent is found by the refresh, and a
// board that answers again comes back by itself. Status changes reach the browser on /ws.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "board_sim.h"
#include "board_writes.h"
#include "core/json.h"
#include "harness.h"
#include "ws_listener.h"

namespace vm::e2e {
namespace {

using namespace std::chrono_literals;

std::string Status(const ServerProcess& srv, const std::string& table, const std::string& id) {
  SQLite::Database db(srv.Dir() + "/vornamarksDB.db", SQLite::OPEN_READONLY);
  db.setBusyTimeout(5000);
  SQLite::Statement q(db, "SELECT status FROM " + table + " WHERE id = ?");  // table: a fixed name below
  q.bind(1, id);
  return q.executeStep() ? q.getColumn(0).getString() : "<missing>";
}

bool WaitStatus(const ServerProcess& srv, const std::string& table, const std::string& id, const std::string& want,
                std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (Status(srv, table, id) == want) return true;
    std::this_thread::sleep_for(100ms);
  }
  return Status(srv, table, id) == want;
}

// A stopped server's database gets an active always-on controller "c1" on the given link, with
// one enabled device wired to it.
void StoreController(const ServerProcess& srv, const std::string& connType, const std::string& serialPort,
                     int udpPort) {
  SQLite::Database db(srv.Dir() + "/vornamarksDB.db", SQLite::OPEN_READWRITE);
  SQLite::Statement c(db,
                      "INSERT INTO controllers (id, name, type, status, is_active, operation_mode, conn_type, "
                      "conn_serial_port, conn_baud_rate, conn_ip, conn_port) VALUES ('c1', 'Greenhouse', "
                      "'ESP32_WROOM_32', 'offline', 1, 'always_on', ?, ?, 115200, '127.0.0.1', ?)");
  c.bind(1, connType);
  c.bind(2, serialPort);
  c.bind(3, udpPort);
  c.exec();
  db.exec(
      "INSERT INTO devices (id, name, type, is_enabled, status, hardware, config) VALUES ('d1', 'Pump', 'ACTUATOR', "
      "1, 'offline', '{\"parentId\":\"c1\",\"port\":\"D4\"}', '{\"driverId\":\"pump_generic\"}')");
}

bool IsC1(const json::Value& d) { return d.value("id", "") == "c1" || d.value("deviceId", "") == "c1"; }

TEST(Liveness, WatchdogBringsTheBoardOnlineAndABrokenLinkTakesItOffline) {
  sim::BoardSim board;
  auto pty = board.StartPty();
  ASSERT_TRUE(pty.ok()) << pty.error().Message();

  ServerProcess srv;
  srv.StartHealthy();  // creates the database
  ASSERT_EQ(srv.Stop(), 0);
  StoreController(srv, "serial", *pty, 0);
  srv.StartHealthy();
  WsListener ws(srv);
  ASSERT_TRUE(ws.Welcomed());

  // The watchdog (every 10 s: this test keeps the built-in round) pings the offline board; its
  // answer brings the controller and its device online.
  EXPECT_TRUE(WaitStatus(srv, "controllers", "c1", "online", 40s)) << srv.Log();
  EXPECT_TRUE(WaitStatus(srv, "devices", "d1", "online", 5s));
  EXPECT_TRUE(ws.WaitFor("DEVICE_ONLINE", IsC1, 5s)) << ws.All();

  board.BreakSerial();
  EXPECT_TRUE(WaitStatus(srv, "controllers", "c1", "offline", 15s)) << srv.Log();
  EXPECT_TRUE(WaitStatus(srv, "devices", "d1", "offline", 5s)) << srv.Log();
  EXPECT_TRUE(ws.WaitFor("DEVICE_OFFLINE", IsC1, 5s)) << ws.All();
  EXPECT_EQ(srv.Stop(), 0);
}

TEST(Liveness, SilentBoardEndsOfflineAndComesBackWhenItAnswers) {
  sim::BoardSim board;
  auto udp = board.StartUdp(0);
  ASSERT_TRUE(udp.ok()) << udp.error().Message();

  ServerProcess srv;
  srv.StartHealthy();
  ASSERT_EQ(srv.Stop(), 0);
  StoreController(srv, "network", "", *udp);
  // The watchdog's round, the PINGs' replies and the pauses between them, shortened.
  ShortenServiceWaits(srv);
  srv.StartHealthy();
  WsListener ws(srv);
  ASSERT_TRUE(ws.Welcomed());
  ASSERT_TRUE(WaitStatus(srv, "controllers", "c1", "online", 40s)) << srv.Log();

  // The board falls silent: a refresh sends its three PINGs in vain.
  sim::Script silent;
  sim::Rule mute;
  mute.cmd = "PING";
  mute.silent = true;
  silent.rules.push_back(mute);
  board.SetScript(silent);
  const size_t before = board.Received().size();
  // The refresh answers once its PINGs are done (three reply waits and the pauses between them).
  auto r = RefreshUntilPinged(srv, board, "c1");
  EXPECT_EQ(r.status, 200) << r.body << r.error;
  auto offline = ws.WaitFor(
      "DEVICE_OFFLINE", [](const json::Value& d) { return d.value("reason", "") == "controller_ping_timeout"; }, 40s);
  ASSERT_TRUE(offline) << ws.All();
  EXPECT_EQ(offline->value("deviceId", ""), "c1");
  EXPECT_EQ(Status(srv, "controllers", "c1"), "offline");
  size_t pings = 0;
  const auto received = board.Received();
  for (size_t i = before; i < received.size(); ++i) pings += received[i].find("\"PING\"") != std::string::npos;
  EXPECT_GE(pings, 3u);

  // It answers again: the next watchdog round finds it.
  board.SetScript({});
  EXPECT_TRUE(WaitStatus(srv, "controllers", "c1", "online", 25s)) << srv.Log();
  EXPECT_EQ(srv.Stop(), 0);
}

}  // namespace
}  // namespace vm::e2e

namespace vm::e2e {
namespace {

TEST(RawCommand, ReachesTheBoardThroughTheControllerQueue) {
  sim::BoardSim board;
  auto udp = board.StartUdp(0);
  ASSERT_TRUE(udp.ok()) << udp.error().Message();
  sim::Rule pump;
  pump.cmd = "PUMP";
  pump.reply = json::Parse(R"({"ok":1,"data":{"level":3}})");
  sim::Script script;
  script.rules.push_back(pump);
  board.SetScript(script);

  ServerProcess srv;
  srv.StartHealthy();
  ASSERT_EQ(srv.Stop(), 0);
  StoreController(srv, "network", "", *udp);
  srv.StartHealthy();
  auto r = Http("POST", srv.Url("/api/hardware/controllers/c1/command"), R"({"command":"PUMP","args":[7,1]})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::Parse(r.body)["data"]["level"], 3) << r.body;
  bool seen = false;
  for (const auto& line : board.Received()) seen = seen || line.find("\"PUMP\"") != std::string::npos;
  EXPECT_TRUE(seen);
  EXPECT_EQ(srv.Stop(), 0);
}

}  // namespace
}  // namespace vm::e2e
