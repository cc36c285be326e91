// The refresh and sync endpoints answer in the reply envelope.
#include "inventory/controller_refresh_api.h"

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "core/bus.h"
#include "db/db_fixture.h"
#include "hardware/hardware_manager.h"
#include "hardware/hardware_service.h"

namespace vm::inventory {
namespace {

// Calls the refresh and sync handlers on a real hardware service over a migrated test database,
// with no board behind it. Setup stores controller C1, then builds directory, manager and service,
// each on the one before. The tests compare status and parsed body.
class ControllerRefreshApiTest : public db::MigratedDbTest {
 protected:
  void SetUp() override {
    MigratedDbTest::SetUp();
    // Inactive: a refresh settles it without any board.
    auto st = db_->Try([](SQLite::Database& c) {
      c.exec(
          "INSERT INTO controllers (id, name, status, is_active, conn_type) VALUES ('C1', 'C1', 'online', 0, "
          "'network')");
    });
    ASSERT_TRUE(st.ok()) << st.error().Message();
    directory_ = std::make_unique<hardware::DbControllerDirectory>(*db_, bus_);
    manager_ = std::make_unique<hardware::HardwareManager>(*directory_, hardware::DefaultTransportFactory(nullptr));
    service_ = std::make_unique<hardware::HardwareService>(*db_, bus_, *manager_);
  }
  void TearDown() override {
    // The service goes first and the database last, the reverse of SetUp, because each was built
    // on the next.
    service_.reset();
    manager_.reset();
    directory_.reset();
    MigratedDbTest::TearDown();
  }
  http::Response Refresh(const std::string& id) {
    http::Request req;
    req.method = "POST";
    // The id travels as a route parameter; no body is set.
    req.params["id"] = id;
    return RefreshController(*service_, req);
  }

  bus::EventBus bus_;
  std::unique_ptr<hardware::DbControllerDirectory> directory_;
  std::unique_ptr<hardware::HardwareManager> manager_;
  std::unique_ptr<hardware::HardwareService> service_;
};

TEST_F(ControllerRefreshApiTest, RefreshAnswersTheOutcome) {
  struct Case {
    std::string id;
    int status;
    std::string body;
  };
  // C1 succeeds because it is inactive. An unknown id gives 500 with the database text, not 404.
  const Case cases[] = {
      {"C1", 200, R"({"success":true,"message":"Controller refreshed"})"},
      {"missing", 500, R"({"success":false,"error":"record not found"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto res = Refresh(c.id);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(json::Parse(res.body), json::Parse(c.body));
  }
}

TEST_F(ControllerRefreshApiTest, SyncAnswersAtOnce) {
  // Neither an id nor a body is needed, since the sync is not tied to one controller.
  http::Request req;
  const auto res = SyncStatus(*service_, req);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(json::Parse(res.body), json::Parse(R"({"success":true,"message":"Global sync triggered"})"));
}

}  // namespace
}  // namespace vm::inventory
