// A controller stored as active and always-on is linked at start-up, before anyone uses it.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <thread>

#include "board_sim.h"
#include "harness.h"

namespace vm::e2e {
namespace {

// Starts the server once for its database, stops it, stores a controller that points at a
// simulated UDP board, and starts it again, expecting the link in the log without any request
// being made.
TEST(Preconnect, StartupLinksTheActiveAlwaysOnControllers) {
  sim::BoardSim board;
  auto port = board.StartUdp(0);
  ASSERT_TRUE(port.ok()) << port.error().Message();

  ServerProcess srv;
  srv.StartHealthy();  // creates the database
  ASSERT_EQ(srv.Stop(), 0);
  {
    SQLite::Database db(srv.Dir() + "/vornamarksDB.db", SQLite::OPEN_READWRITE);
    SQLite::Statement q(db,
                        "INSERT INTO controllers (id, name, type, status, is_active, operation_mode, conn_type, "
                        "conn_ip, conn_port) VALUES ('c1', 'Greenhouse', 'ESP32_WROOM_32', 'offline', 1, "
                        "'always_on', 'network', '127.0.0.1', ?)");
    // The row says 'offline', so the link must not depend on the stored status.
    q.bind(1, *port);
    q.exec();
  }
  srv.StartHealthy();
  // Polled, since the link may come up after the server already answers as healthy.
  EXPECT_TRUE(WaitFor([&] { return Contains(srv.Log(), "✅ [Startup] Pre-connected controller"); })) << srv.Log();
  EXPECT_TRUE(Contains(srv.Log(), "🔌 [Startup] Pre-connecting active controllers..."));
  EXPECT_EQ(srv.Stop(), 0);
}

}  // namespace
}  // namespace vm::e2e
