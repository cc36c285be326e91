// The manager over the real controllers table: a board on the simulator, a controller row in a
// migrated SQLite file.
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "board_sim.h"
#include "core/bus.h"
#include "db/db_fixture.h"
#include "hardware/hardware_manager.h"

namespace vm::hardware {
namespace {

using namespace std::chrono_literals;

// Rows go in through plain SQL, so a test decides the port and the deletion mark itself, and
// columns are read back the same way. The bus is a fixture member because the directories built on
// it are locals of the tests and must go first.
class DbControllerDirectoryTest : public db::MigratedDbTest {
 protected:
  // The ASSERT at the end leaves this helper but not the test that called it; the test runs on
  // with the failure recorded.
  void Insert(const std::string& id, int port, bool deleted) {
    auto st = db_->Try([&](SQLite::Database& c) {
      SQLite::Statement q(c,
                          "INSERT INTO controllers (id, name, status, mac_address, conn_type, conn_ip, conn_port, "
                          "deleted_at) VALUES (?, ?, 'online', 'AA:BB', 'network', '127.0.0.1', ?, ?)");
      q.bind(1, id);
      q.bind(2, id + " board");
      q.bind(3, port);
      if (deleted) {
        q.bind(4, "2026-01-01 00:00:00");
      } else {
        // Binding without a value stores NULL in deleted_at, which marks the row as live.
        q.bind(4);
      }
      q.exec();
    });
    ASSERT_TRUE(st.ok()) << st.error().Message();
  }
  std::string Column(const std::string& column, const std::string& id) {
    return db_->With([&](SQLite::Database& c) {
      // `column` comes from the test's own fixed list.
      SQLite::Statement q(c, "SELECT " + column + " FROM controllers WHERE id = ?");
      q.bind(1, id);
      // A missing row and a NULL column both come back as "<null>", so a caller cannot tell them
      // apart.
      if (!q.executeStep() || q.getColumn(0).isNull()) return std::string("<null>");
      return q.getColumn(0).getString();
    });
  }

  bus::EventBus bus;
};

TEST_F(DbControllerDirectoryTest, ReadsTheRowStampsContactAndGoesOfflineOnDisconnect) {
  sim::BoardSim board;
  auto port = board.StartUdp(0);
  ASSERT_TRUE(port.ok()) << port.error().Message();
  // The row must name the port that StartUdp reported, since port 0 leaves the choice to the
  // system.
  Insert("c1", *port, false);
  DbControllerDirectory directory(*db_, bus);

  auto link = directory.Find("c1");
  ASSERT_TRUE(link.ok()) << link.error().Message();
  EXPECT_EQ(link->macAddress, "AA:BB");
  EXPECT_EQ(link->type, "network");
  EXPECT_EQ(link->port, *port);

  auto manager = std::make_unique<HardwareManager>(directory, DefaultTransportFactory(nullptr));
  board::HardwarePacket ping;
  ping.Cmd = "PING";
  ping.ID = "1";
  auto r = manager->EnqueueCommand("c1", 5s, ping);
  ASSERT_TRUE(r.ok()) << r.error().Message();

  manager->Disconnect("c1");
  // Read straight after the call, so the offline status has to be stored before Disconnect
  // returns.
  EXPECT_EQ(Column("status", "c1"), "offline");
  manager.reset();  // waits for the last-contact write
  EXPECT_NE(Column("last_connection_check", "c1"), "<null>");
}

TEST_F(DbControllerDirectoryTest, DeletedControllerIsNotFound) {
  Insert("gone", 1, true);
  DbControllerDirectory directory(*db_, bus);
  HardwareManager manager(directory, DefaultTransportFactory(nullptr));
  auto r = manager.GetOrConnectTransport("gone");
  ASSERT_FALSE(r.ok());
  // The row does exist with that id, so this error shows that the lookup goes by deleted_at as
  // well.
  EXPECT_EQ(r.error().Message(), "controller gone not found: record not found");
}

}  // namespace
}  // namespace vm::hardware
