/*
 * Gives each device test its own database and short ways to fill and inspect it. Controllers,
 * relays and expanders are inserted with plain SQL, while Create sends devices through
 * DeviceService, so the creation rules apply to them. Load, Exists and Column read from the store
 * and not through the service, which lets a test check what was really written. EventLog collects
 * bus deliveries, and Published waits for the executor before it copies them.
 */
#pragma once
// A migrated database file in a temporary folder, the built-in catalogs, the port orchestrator
// and the device service over them, with helpers that put controllers, relay boards and expanders
// into the tables the way their own services would.
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/bus.h"
#include "core/embedded_fs.h"
#include "db/database.h"
#include "db/device_store.h"
#include "db/init_db.h"
#include "db/sql_values.h"
#include "hardware/port_orchestrator.h"
#include "hardware/template_manager.h"
#include "inventory/device_service.h"
#include "support/temp_files.h"

namespace vm::inventory {

// The built-in board with a plain port "D2" on pin 2.
inline constexpr const char* kUnoType = "Arduino_Uno_R4_WiFi";

// The bus events of the topics it listens to, in arrival order.
class EventLog {
 public:
  void Listen(bus::EventBus& bus, const std::string& topic) {
    // The handler holds its own shared pointer to the state, so a delivery that runs late still
    // has a valid list and mutex to write to.
    bus.Subscribe(topic, [state = state_, topic](const bus::EventPayload& e) {
      std::lock_guard lk(state->mu);
      state->events.push_back({topic, e.DataOrNull()});
    });
  }
  // Returns a copy made under the lock, so a test can walk it while further deliveries arrive.
  std::vector<std::pair<std::string, json::Value>> Events() const {
    std::lock_guard lk(state_->mu);
    return state_->events;
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<std::pair<std::string, json::Value>> events;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class DeviceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::MakeTempDir("devices");
    auto db = db::OpenAndMigrate((dir_ / "vm.db").string(), false);
    ASSERT_TRUE(db.ok()) << db.error().Message();
    db_ = std::move(*db);
    templates_ = std::make_unique<hardware::TemplateManager>(dir_ / "custom_templates");
    templates_->InitTemplatesEmbedded(EmbeddedFS::Get());
    ports_ = std::make_unique<hardware::PortOrchestrator>(*db_, *templates_);
    service_ = std::make_unique<DeviceService>(*db_, bus_, *templates_, *ports_);
    // Only this topic is recorded; Published says nothing about events on other topics.
    events_.Listen(bus_, "DEVICE_UPDATED");
  }
  void TearDown() override {
    // Handlers must finish before the objects go. The service is released before the orchestrator
    // and database it refers to, and the database before its folder is removed. If SetUp stopped
    // early, the unfilled pointers are null and resetting them does nothing.
    bus_.Executor().WaitIdle();
    service_.reset();
    ports_.reset();
    db_.reset();
    std::error_code ec;
    // The error-code form keeps a failed removal from throwing out of the teardown.
    std::filesystem::remove_all(dir_, ec);
  }

  // Writes past the service, for states it would not produce itself. A failed ASSERT here leaves
  // only this helper, and the calling test goes on.
  void Exec(const std::string& sql) {
    ASSERT_TRUE(db_->Try([&](SQLite::Database& c) { c.exec(sql); }).ok()) << sql;
  }

  void AddController(const std::string& id, const std::string& status, const std::string& type = kUnoType,
                     const std::string& specs = "{}") {
    ASSERT_TRUE(db_->Try([&](SQLite::Database& c) {
                     SQLite::Statement q(
                         c,
                         "INSERT INTO controllers (id, name, type, status, is_active, ports, "
                         "electrical_specs, created_at, updated_at) VALUES (?, ?, ?, ?, 1, '{}', ?, ?, ?)");
                     q.bind(1, id);
                     q.bind(2, "ctl-" + id);
                     q.bind(3, type);
                     q.bind(4, status);
                     q.bind(5, specs);
                     db::BindTime(q, 6, db::Now());
                     db::BindTime(q, 7, db::Now());
                     q.exec();
                   })
                    .ok());
  }
  // `channels`: JSON list of {"channelIndex", "isOccupied"}.
  void AddRelay(const std::string& id, const std::string& status, const std::string& controllerId,
                const std::string& channels) {
    ASSERT_TRUE(db_->Try([&](SQLite::Database& c) {
                     SQLite::Statement q(c,
                                         "INSERT INTO relays (id, name, status, controller_id, channels) VALUES (?, ?, "
                                         "?, ?, ?)");
                     q.bind(1, id);
                     q.bind(2, "relay-" + id);
                     q.bind(3, status);
                     // Bound as text, so an empty id is stored as an empty string and not as NULL.
                     // The orphan test uses this for a relay without a controller.
                     q.bind(4, controllerId);
                     q.bind(5, channels);
                     q.exec();
                   })
                    .ok());
  }
  // The row names no controller; only the status and the channel list matter to the callers.
  void AddExpander(const std::string& id, const std::string& status, const std::string& channels) {
    ASSERT_TRUE(db_->Try([&](SQLite::Database& c) {
                     SQLite::Statement q(c,
                                         "INSERT INTO expanders (id, name, status, channels, controller_order) VALUES "
                                         "(?, ?, ?, ?, 0)");
                     q.bind(1, id);
                     q.bind(2, "exp-" + id);
                     q.bind(3, status);
                     q.bind(4, channels);
                     q.exec();
                   })
                    .ok());
  }

  // Decodes a request body and creates the device through the service.
  Result<db::Device> Create(const std::string& body) {
    // Decoding errors and refusals by the service come back the same way. On success the returned
    // device is the object CreateDevice worked on, so it carries the generated id, pin, status and
    // inherited settings.
    auto d = db::Device::FromJson(json::Parse(body));
    if (!d) return d.error();
    if (Status st = service_->CreateDevice(*d); !st) return st.error();
    return *d;
  }
  db::Device MustCreate(const std::string& body) {
    // A failure is recorded without stopping the test, which then continues with an empty device.
    auto d = Create(body);
    EXPECT_TRUE(d.ok()) << (d.ok() ? "" : d.error().Message());
    return d.ok() ? *d : db::Device{};
  }
  db::Device Load(const std::string& id) {
    auto d = db::FindDevice(*db_, id);
    EXPECT_TRUE(d.ok()) << id;
    return d.ok() ? *d : db::Device{};
  }
  // A lookup that fails for any reason also reads as false.
  bool Exists(const std::string& id) { return db::FindDeviceAnyState(*db_, id).ok(); }

  // The raw text of one column of a device row.
  std::string Column(const std::string& id, const std::string& column) {
    auto r = db_->Try([&](SQLite::Database& c) {
      // A column name cannot be bound as a parameter, so it is joined into the SQL and must be a
      // literal chosen by the test. The markers for a missing row and for an error let
      // before-and-after comparisons work even for an id that does not exist.
      SQLite::Statement q(c, "SELECT `" + column + "` FROM devices WHERE id = ?");
      q.bind(1, id);
      return q.executeStep() ? db::ReadText(q.getColumn(0)) : std::string("<no row>");
    });
    return r.ok() ? *r : "<error>";
  }

  // The events published so far, once every delivery has run.
  std::vector<std::pair<std::string, json::Value>> Published() {
    bus_.Executor().WaitIdle();
    return events_.Events();
  }

  // Members are destroyed in reverse order, so the templates, which TearDown does not reset,
  // outlive the service and orchestrator built over them.
  std::filesystem::path dir_;
  std::unique_ptr<db::Database> db_;
  bus::EventBus bus_;
  EventLog events_;
  std::unique_ptr<hardware::TemplateManager> templates_;
  std::unique_ptr<hardware::PortOrchestrator> ports_;
  std::unique_ptr<DeviceService> service_;
};

}  // namespace vm::inventory
