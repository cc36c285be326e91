#pragma once
// A controller service over a real database file and the built-in catalogs, with the board links
// replaced by recording fakes: what the service asks of the links (connects, closes, packets) is
// visible to the test, and the links are opened with the login the store opens for them.
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "board/transport.h"
#include "core/bus.h"
#include "core/embedded_fs.h"
#include "core/local_key.h"
#include "db/controller_store.h"
#include "db/db_fixture.h"
#include "db/status_cascade.h"
#include "hardware/hardware_manager.h"
#include "hardware/hardware_service.h"
#include "hardware/template_manager.h"
#include "inventory/controller_service.h"

namespace vm::inventory::testing {

using namespace std::chrono_literals;

// What the fake links were asked, across every link the factory made.
struct LinkLog {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<json::Value> connects;  // {"address", "options"}
  int disconnects = 0;
  std::vector<board::HardwarePacket> sent;

  bool WaitSent(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return sent.size() >= n; });
  }
  size_t SentCount() {
    std::lock_guard lk(mu);
    return sent.size();
  }
  int Disconnects() {
    std::lock_guard lk(mu);
    return disconnects;
  }
};

// A link that connects at once, records what it sends and never answers.
class FakeLink final : public board::IHardwareTransport {
 public:
  explicit FakeLink(std::shared_ptr<LinkLog> log) : log_(std::move(log)) {}
  Status Connect(const std::string& address, const json::Value& options) override {
    std::lock_guard lk(log_->mu);
    log_->connects.push_back(json::Value{{"address", address}, {"options", options}});
    connected_ = true;
    return {};
  }
  Status Disconnect() override {
    std::lock_guard lk(log_->mu);
    ++log_->disconnects;
    connected_ = false;
    return {};
  }
  bool IsConnected() const override {
    std::lock_guard lk(log_->mu);
    return connected_;
  }
  void OnClose(board::CloseHandler) override {}
  void OnError(board::ErrorHandler) override {}
  void OnMessage(board::MessageHandler) override {}
  Result<std::string> Send(const board::HardwarePacket& packet) override {
    std::lock_guard lk(log_->mu);
    log_->sent.push_back(packet);
    log_->cv.notify_all();
    return std::string("sent");
  }
  Result<json::Value> SendJSON(json::Value&) override { return Error("not supported"); }

 private:
  std::shared_ptr<LinkLog> log_;
  bool connected_ = false;
};

// The controllers table as the link layer should read it: the MQTT login opened by the box.
class SealedDirectory final : public hardware::ControllerDirectory {
 public:
  SealedDirectory(db::Database& db, bus::EventBus& bus, const crypto::SecretBox& box) : db_(db), bus_(bus), box_(box) {}
  Result<hardware::ControllerLink> Find(const std::string& id) override {
    auto row = db::FindController(db_, id, &box_);
    if (!row) return row.error();
    hardware::ControllerLink l;
    l.id = row->ID;
    l.macAddress = row->MacAddress;
    l.type = row->Connection.Type;
    l.serialPort = row->Connection.SerialPort;
    l.baudRate = row->Connection.BaudRate;
    l.ip = row->Connection.IP;
    l.port = row->Connection.Port;
    l.mqttId = row->Connection.MqttID;
    l.mqttAuth = row->Connection.MqttAuth;
    l.mqttUrl = row->Connection.MqttUrl;
    return l;
  }
  void TouchLastContact(const std::string& id, std::chrono::system_clock::time_point when) override {
    (void)db::SetLastConnectionCheck(db_, id, when);
  }
  void MarkOffline(const std::string& id) override { (void)db::CascadeControllerStatus(db_, bus_, id, "offline"); }

 private:
  db::Database& db_;
  bus::EventBus& bus_;
  const crypto::SecretBox& box_;
};

// A UDP board (nothing listens there: the fake links never use the address).
inline db::ControllerConnection UdpLink() {
  db::ControllerConnection c;
  c.Type = "network";
  c.IP = "127.0.0.1";
  c.Port = 9;
  return c;
}
inline db::ControllerConnection MqttLink(const std::string& mqttId, const std::string& auth, int64_t baud = 0) {
  db::ControllerConnection c;
  c.Type = "mqtt";
  c.MqttID = mqttId;
  c.MqttAuth = auth;
  c.BaudRate = baud;
  return c;
}

// The built-in catalogs, loaded once for the whole test program.
inline const hardware::TemplateManager& BuiltInTemplates() {
  static const std::unique_ptr<hardware::TemplateManager> m = [] {
    auto t = std::make_unique<hardware::TemplateManager>(std::filesystem::temp_directory_path() /
                                                         "vm_no_custom_templates_here");
    t->InitTemplatesEmbedded(EmbeddedFS::Get());
    return t;
  }();
  return *m;
}

class ControllerServiceFixture : public db::MigratedDbTest {
 protected:
  void SetUp() override {
    MigratedDbTest::SetUp();
    auto box = crypto::SecretBox::FromKeyFile(dir_ / "data" / "secret.key");
    ASSERT_TRUE(box.ok()) << box.error().Message();
    box_ = std::make_unique<crypto::SecretBox>(std::move(*box));
    directory_ = std::make_unique<SealedDirectory>(*db_, bus_, *box_);
    manager_ = std::make_unique<hardware::HardwareManager>(
        *directory_, [log = links_](const std::string&) { return std::make_unique<FakeLink>(log); });
    hardware::LivenessTimings fast;
    fast.pingTimeout = 50ms;
    fast.pingRetryPause = 1ms;
    fast.infoTimeout = 50ms;
    fast.setModeTimeout = 50ms;
    fast.pingOnceTimeout = 50ms;
    hardware_ = std::make_unique<hardware::HardwareService>(*db_, bus_, *manager_, nullptr, fast);
    service_ = std::make_unique<ControllerService>(*db_, bus_, BuiltInTemplates(), *hardware_, *manager_, *box_);
  }
  void TearDown() override {
    service_.reset();
    hardware_.reset();
    manager_.reset();
    directory_.reset();
    MigratedDbTest::TearDown();
  }

  void Exec(const std::string& sql) { ASSERT_TRUE(db_->Exec(sql).ok()) << sql; }
  // The first column of the first row, "<null>" for NULL or no row.
  std::string Cell(const std::string& sql) {
    return db_->With([&](SQLite::Database& c) {
      SQLite::Statement q(c, sql);
      if (!q.executeStep() || q.getColumn(0).isNull()) return std::string("<null>");
      return q.getColumn(0).getString();
    });
  }
  std::string Column(const std::string& id, const std::string& column) {
    return db_->With([&](SQLite::Database& c) {
      SQLite::Statement q(c, "SELECT " + column + " FROM controllers WHERE id = ?");
      q.bind(1, id);
      if (!q.executeStep() || q.getColumn(0).isNull()) return std::string("<null>");
      return q.getColumn(0).getString();
    });
  }
  // Creates a controller through the service and answers its id.
  std::string Create(const std::string& name, const std::string& type = "Arduino_Uno_R4_WiFi",
                     db::ControllerConnection conn = {}) {
    db::ControllerRow c;
    c.Name = name;
    c.Type = type;
    c.Connection = std::move(conn);
    Status st = service_->CreateController(c);
    EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().Message());
    return c.ID;
  }
  Result<db::ControllerRow> Update(const std::string& id, const std::string& changes) {
    return service_->UpdateController(id, json::Parse(changes));
  }

  bus::EventBus bus_;
  std::shared_ptr<LinkLog> links_ = std::make_shared<LinkLog>();
  std::unique_ptr<crypto::SecretBox> box_;
  std::unique_ptr<SealedDirectory> directory_;
  std::unique_ptr<hardware::HardwareManager> manager_;
  std::unique_ptr<hardware::HardwareService> hardware_;
  std::unique_ptr<ControllerService> service_;
};

}  // namespace vm::inventory::testing
