// Pre-connection at start: only active, always-on controllers that are not sleeping are linked.
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>

#include "board_sim.h"
#include "core/bus.h"
#include "db/db_fixture.h"
#include "hardware/hardware_manager.h"
#include "hardware/preconnect.h"

namespace vm::hardware {
namespace {

class PreconnectTest : public db::MigratedDbTest {
 protected:
  // Each controller points at the local machine over the network. The port is a plain int, so a
  // number no socket can have, such as 70000, can be stored as well.
  void Insert(const std::string& id, bool active, const std::string& mode, const std::string& status, int port) {
    auto st = db_->Try([&](SQLite::Database& c) {
      SQLite::Statement q(c,
                          "INSERT INTO controllers (id, name, status, is_active, operation_mode, conn_type, conn_ip, "
                          "conn_port) VALUES (?, ?, ?, ?, ?, 'network', '127.0.0.1', ?)");
      q.bind(1, id);
      q.bind(2, id + " board");
      q.bind(3, status);
      q.bind(4, active ? 1 : 0);
      q.bind(5, mode);
      q.bind(6, port);
      q.exec();
    });
    ASSERT_TRUE(st.ok()) << st.error().Message();
  }
  bus::EventBus bus;
};

TEST_F(PreconnectTest, LinksOnlyActiveAlwaysOnControllersThatAreAwake) {
  sim::BoardSim board;
  // Passing 0 leaves the choice of port to the system; the result carries the one the board really
  // got.
  auto port = board.StartUdp(0);
  ASSERT_TRUE(port.ok()) << port.error().Message();
  Insert("awake", true, "always_on", "offline", *port);
  Insert("broken", true, "always_on", "online", 70000);  // its connect fails, the others go on
  Insert("sleeper", true, "always_on", "sleeping", *port);
  Insert("battery", true, "deep_sleep", "offline", *port);
  Insert("idle", false, "always_on", "offline", *port);

  // The manager is built on the directory, so the directory is declared first and destroyed last.
  DbControllerDirectory directory(*db_, bus);
  // Atomic because the factory may be called from the pre-connection tasks rather than from this
  // thread.
  std::atomic<int> connects{0};
  auto base = DefaultTransportFactory(nullptr);
  // Wraps the real factory, so the count covers each transport created, including the one for
  // "broken" whose connect fails.
  HardwareManager manager(directory, [&](const std::string& type) {
    ++connects;
    return base(type);
  });

  {
    // The inner block ends the tasks before the count is read. Two are expected, for "awake" and
    // "broken"; the other three rows each miss one condition.
    auto tasks = PreconnectActiveControllers(*db_, manager);
    EXPECT_EQ(tasks.size(), 2u);
  }  // joined here
  EXPECT_EQ(connects.load(), 2);
  // The awake controller's link is kept: asking again opens nothing new.
  ASSERT_TRUE(manager.GetOrConnectTransport("awake").ok());
  EXPECT_EQ(connects.load(), 2);
}

TEST_F(PreconnectTest, NothingToDoWithoutQualifyingControllers) {
  Insert("idle", false, "always_on", "offline", 1);
  DbControllerDirectory directory(*db_, bus);
  HardwareManager manager(directory, DefaultTransportFactory(nullptr));
  EXPECT_TRUE(PreconnectActiveControllers(*db_, manager).empty());
}

}  // namespace
}  // namespace vm::hardware
