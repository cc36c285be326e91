// The controller records service against a real database file, the built-in catalogs and
// recording board links.
#include "inventory/controller_service.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "controller_test_support.h"

namespace vm::inventory {
namespace {

using testing::BuiltInTemplates;
using testing::ControllerServiceFixture;
using testing::MqttLink;
using testing::UdpLink;

// gtest builds a new fixture object for each test, so the link log starts empty and counts such as
// Disconnects() and SentCount() are absolute within one test. The tests mix service calls with
// Exec and Column, which go straight to the table: raw writes set up a state without the side
// effects of an update, and raw reads show what is stored, not what the service answers.
class ControllerServiceTest : public ControllerServiceFixture {};

TEST_F(ControllerServiceTest, CreationTakesTheTemplatesPortsAndDefaults) {
  db::ControllerRow c;
  c.Name = "Main";
  c.Type = "Arduino_Uno_R4_WiFi";
  c.Ports = json::Parse(R"({"mine":{"id":"mine"}})");  // replaced by the template's
  // A value that must lose: the stored row below shows the template's 16383 and not the 7 sent
  // here.
  c.ElectricalSpecs = json::Parse(R"({"adc_max":7})");
  // CreateController fills in the row it is given, so the id and the defaults are read from c
  // first and the stored row is checked separately after that.
  ASSERT_TRUE(service_->CreateController(c).ok());

  // 36 characters is the length of a UUID in text form, 32 hex digits and four dashes, so only the
  // length is checked.
  EXPECT_EQ(c.ID.size(), 36u);
  EXPECT_EQ(c.Status, "offline");
  EXPECT_EQ(c.OperationMode, "always_on");
  EXPECT_EQ(c.SleepInterval, 1800);
  EXPECT_EQ(c.WifiRetries, 3);
  EXPECT_EQ(c.WifiRetryDelay, 5);
  EXPECT_FALSE(c.IsActive);

  auto stored = service_->GetController(c.ID);
  ASSERT_TRUE(stored.ok()) << stored.error().Message();
  EXPECT_EQ(stored->ElectricalSpecs, json::Parse(R"({"adc_max":16383})"));
  const hardware::TemplatePtr tpl = BuiltInTemplates().GetControllerTemplate("Arduino_Uno_R4_WiFi");
  ASSERT_TRUE(tpl);
  // The template lists its ports in an array, while the row keeps them in an object keyed by port
  // id. Comparing sets of ids ignores that difference and the order, yet still catches a missing
  // or an extra port.
  std::set<std::string> templateIds;
  for (const auto& p : (*tpl)["ports"]) templateIds.insert(p["id"].get<std::string>());
  std::set<std::string> storedIds;
  for (const auto& [id, port] : stored->Ports.items()) {
    storedIds.insert(id);
    EXPECT_EQ(port["isOccupied"], false) << id;
  }
  EXPECT_EQ(storedIds, templateIds);
  // A copy, so that isOccupied, which creation adds, can be taken out before the port is compared
  // with the template's entry.
  json::Value uart = stored->Ports["UART_BUS_1"];
  uart.erase("isOccupied");
  for (const auto& p : (*tpl)["ports"])
    if (p["id"] == "UART_BUS_1") {
      EXPECT_EQ(uart, p);
    }
  // Nothing was connected.
  EXPECT_TRUE(links_->connects.empty());
}

TEST_F(ControllerServiceTest, CreationKeepsGivenValuesAndTheSentPortsOfAnUnknownType) {
  db::ControllerRow c;
  c.Name = "Custom";
  c.Type = "NoSuchBoard";
  c.Status = "online";
  c.SleepInterval = 60;  // creation applies no bounds
  c.WifiRetries = 15;
  c.Ports = json::Parse(R"({"X1":{"id":"X1"}})");
  ASSERT_TRUE(service_->CreateController(c).ok());
  auto stored = service_->GetController(c.ID);
  ASSERT_TRUE(stored.ok());
  // Without a template the sent ports are stored as they are: X1 gets no isOccupied, unlike ports
  // taken from a template.
  EXPECT_EQ(stored->Ports, json::Parse(R"({"X1":{"id":"X1"}})"));
  // No specs were sent and no template supplies them, so 1023 is what creation falls back to.
  EXPECT_EQ(stored->ElectricalSpecs["adc_max"], 1023);
  EXPECT_EQ(stored->Status, "online");
  EXPECT_EQ(stored->SleepInterval, 60);
  EXPECT_EQ(stored->WifiRetries, 15);
}

TEST_F(ControllerServiceTest, CreationRefusesMissingFieldsAndTakenNamesOrIds) {
  // Takes the name for the third case. The row after it takes the id for the fourth, which comes
  // with a fresh name so that only the id can clash.
  Create("Main");
  db::ControllerRow withId;
  withId.ID = "fixed-id";
  withId.Name = "Fixed";
  withId.Type = "X";
  ASSERT_TRUE(service_->CreateController(withId).ok());

  struct Case {
    std::string id, name, type, error;
  };
  const Case cases[] = {
      {"", "", "Arduino_Uno_R4_WiFi", "missing required fields"},
      {"", "Other", "", "missing required fields"},
      {"", "Main", "Arduino_Uno_R4_WiFi", "controller with this name or ID already exists"},
      {"fixed-id", "Another", "X", "controller with this name or ID already exists"},
  };
  for (const auto& k : cases) {
    // A fresh row each time, because CreateController writes into its argument and values left
    // from one case would reach the next.
    db::ControllerRow c;
    c.ID = k.id;
    c.Name = k.name;
    c.Type = k.type;
    Status st = service_->CreateController(c);
    ASSERT_FALSE(st.ok()) << k.name;
    EXPECT_EQ(st.error().Message(), k.error) << k.name;
  }
}

TEST_F(ControllerServiceTest, ConcurrentCreationsOfOneNameLetExactlyOneThrough) {
  constexpr int kRequests = 8;
  // Sized before the threads start, so each thread writes only its own element and the vector does
  // not reallocate under them; that needs no lock.
  std::vector<std::string> errors(kRequests);
  {
    // A jthread joins in its destructor. The inner block therefore ends only when all eight
    // requests are done, and errors can be read after it without a race.
    std::vector<std::jthread> requests;
    for (int i = 0; i < kRequests; ++i) {
      // i is captured by value because the loop goes on changing it while the thread runs.
      requests.emplace_back([&, i] {
        db::ControllerRow c;
        c.Name = "Same";
        c.Type = "Arduino_Uno_R4_WiFi";
        Status st = service_->CreateController(c);
        errors[i] = st.ok() ? "" : st.error().Message();
      });
    }
  }
  int created = 0;
  for (const auto& e : errors) {
    if (e.empty()) {
      ++created;
    } else {
      EXPECT_EQ(e, "controller with this name or ID already exists");
    }
  }
  // An empty text marks success, so of eight requests one leaves it empty and seven hold the
  // duplicate message. The count in the table then confirms that no refused request left a row
  // behind.
  EXPECT_EQ(created, 1);
  EXPECT_EQ(Cell("SELECT count(*) FROM controllers WHERE name = 'Same'"), "1");
}

TEST_F(ControllerServiceTest, SleepSettingsAreCutAndBounded) {
  const std::string id = Create("Main");
  struct Case {
    const char* changes;
    const char* column;
    const char* stored;
  };
  // The cases run in order on one row. Fractions are cut, not rounded (2.9 gives 2), and results
  // are held to 1 to 10 for the retries, 2 to 30 for the delay and at least 120 for the sleep.
  // 1e30 does not fit and ends at the largest int64. The last case expects the 2 left by the one
  // before it; placed right after the 45 it would have to expect 30.
  const Case cases[] = {
      {R"({"sleepInterval":60})", "sleep_interval", "120"},
      {R"({"sleepInterval":99999})", "sleep_interval", "99999"},
      {R"({"sleepInterval":1e30})", "sleep_interval", "9223372036854775807"},
      {R"({"wifiRetries":0})", "wifi_retries", "1"},
      {R"({"wifiRetries":15})", "wifi_retries", "10"},
      {R"({"wifiRetries":2.9})", "wifi_retries", "2"},
      {R"({"wifiRetryDelay":1})", "wifi_retry_delay", "2"},
      {R"({"wifiRetryDelay":45})", "wifi_retry_delay", "30"},
      {R"({"wifiRetryDelay":2.9})", "wifi_retry_delay", "2"},
      {R"({"wifiRetryDelay":"soon"})", "wifi_retry_delay", "2"},  // not a number: ignored
  };
  for (const auto& c : cases) {
    auto r = Update(id, c.changes);
    ASSERT_TRUE(r.ok()) << c.changes << ": " << r.error().Message();
    EXPECT_EQ(Column(id, c.column), c.stored) << c.changes;
  }
}

TEST_F(ControllerServiceTest, DeepSleepIsRefusedWhileRelayBoardsHangOnTheController) {
  const std::string id = Create("Main");
  Exec("INSERT INTO relays (id, name, controller_id) VALUES ('r1', 'board', '" + id + "')");
  // Both starting modes are tried: a controller already in deep_sleep is refused as well when the
  // update names that mode again.
  for (const char* mode : {"always_on", "deep_sleep"}) {
    Exec("UPDATE controllers SET operation_mode = '" + std::string(mode) + "' WHERE id = '" + id + "'");
    auto r = Update(id, R"({"macAddress":"AA:BB","operationMode":"deep_sleep","sleepInterval":600})");
    ASSERT_FALSE(r.ok()) << mode;
    EXPECT_EQ(r.error().Message(), "DEEP_SLEEP_ACTUATOR_CONFLICT");
    EXPECT_EQ(Column(id, "mac_address"), "");         // nothing of the update is written
    EXPECT_EQ(Column(id, "sleep_interval"), "1800");  // not reached
    EXPECT_EQ(Column(id, "operation_mode"), mode);
  }
  // Packets go out from background tasks, so the count means nothing until those have ended;
  // without the wait a late packet would be missed.
  service_->WaitIdle();
  EXPECT_EQ(links_->SentCount(), 0u);
}

TEST_F(ControllerServiceTest, DeepSleepSendsOneSetModePacketAndAnswersSleeping) {
  const std::string id = Create("Main", "Arduino_Uno_R4_WiFi", UdpLink());
  // A device tied to the controller by parentId does not stand in the way of deep sleep, whereas a
  // row in relays does.
  Exec("INSERT INTO devices (id, name, hardware) VALUES ('d1', 'pump', '{\"port\":\"D2\",\"parentId\":\"" + id +
       "\"}')");
  auto r = Update(id, R"({"operationMode":"deep_sleep","sleepInterval":900})");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Status, "sleeping");
  EXPECT_EQ(r->OperationMode, "deep_sleep");
  EXPECT_EQ(Column(id, "status"), "sleeping");

  ASSERT_TRUE(links_->WaitSent(1));
  {
    // The task may still be waiting for an answer, so the log is read under its mutex. The
    // reference into sent is good only while the lock keeps the vector from growing.
    std::lock_guard lk(links_->mu);
    const board::HardwarePacket& p = links_->sent[0];
    EXPECT_EQ(p.ID, "");
    EXPECT_EQ(p.Cmd, "SET_MODE");
    // The sleep value is the 900 of this same update, not the 1800 set at creation, so the packet
    // carries the new settings.
    EXPECT_EQ(p.Params, json::Parse(R"({"mode":"deep_sleep","sleep":900})"));
  }
  service_->WaitIdle();  // the board never answers; the packet's own limit ends the task

  // Already asleep: nothing is written and nothing is sent.
  const std::string updated = Column(id, "updated_at");
  ASSERT_TRUE(Update(id, R"({"operationMode":"deep_sleep"})").ok());
  service_->WaitIdle();
  // The earlier timestamp was read after WaitIdle, so no write by the first update's task can fall
  // between the two readings.
  EXPECT_EQ(Column(id, "updated_at"), updated);
  EXPECT_EQ(links_->SentCount(), 1u);
}

TEST_F(ControllerServiceTest, LeavingDeepSleepWhileOfflineMarksTheBoardSleeping) {
  struct Case {
    const char* status;
    const char* after;
  };
  const Case cases[] = {{"offline", "sleeping"}, {"online", "online"}};
  for (const auto& c : cases) {
    // Names must be unique, so each case creates a controller under its own name.
    const std::string id = Create(std::string("Board ") + c.status);
    // Set by SQL, because entering deep_sleep through the service would itself put the status to
    // sleeping and send a packet, and the starting status could not be chosen.
    Exec("UPDATE controllers SET operation_mode = 'deep_sleep', status = '" + std::string(c.status) + "' WHERE id = '" +
         id + "'");
    auto r = Update(id, R"({"operationMode":"always_on"})");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->OperationMode, "always_on");
    EXPECT_EQ(r->Status, c.after);
  }
  service_->WaitIdle();
  // Unlike the way into deep sleep, the way out sends no packet.
  EXPECT_EQ(links_->SentCount(), 0u);
}

TEST_F(ControllerServiceTest, AChangedConnectionClosesTheLinkAndClearsWhatIsNotGiven) {
  // The baud rate gives one more column a value, so that its clearing further down can be seen.
  const std::string id = Create("Main", "Arduino_Uno_R4_WiFi", MqttLink("board-1", "grower:hunter2", 9600));
  // Opens the link first: with none open, an unchanged count of disconnects would prove nothing.
  ASSERT_TRUE(manager_->GetOrConnectTransport(id).ok());

  // The masked login sent back stands for the stored one: nothing changed, the link stays.
  auto same = Update(
      id, R"({"connection":{"type":"mqtt","baudRate":9600,"mqttId":"board-1","mqttAuth":"grower:***MASKED***"}})");
  ASSERT_TRUE(same.ok()) << same.error().Message();
  EXPECT_EQ(same->Connection.MqttAuth, "grower:***MASKED***");
  EXPECT_EQ(links_->Disconnects(), 0);
  // Reading the row with the box gives the opened login, which the masked answer cannot show. It
  // proves that the mask itself was not stored as the password.
  EXPECT_EQ(db::FindController(*db_, id, box_.get())->Connection.MqttAuth, "grower:hunter2");

  auto changed = Update(id, R"({"connection":{"type":"network"}})");
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(links_->Disconnects(), 1);
  // The connection is replaced as a whole, not merged. Only the type was sent, so the other seven
  // columns become empty or 0, among them the 9600, the board-1 and the login set at creation.
  const char* cleared[][2] = {{"conn_type", "network"}, {"conn_serial_port", ""}, {"conn_baud_rate", "0"},
                              {"conn_ip", ""},          {"conn_port", "0"},       {"conn_mqtt_id", ""},
                              {"conn_mqtt_auth", ""},   {"conn_mqtt_url", ""}};
  for (const auto& [column, value] : cleared) EXPECT_EQ(Column(id, column), value) << column;

  // A connection that does not decode is skipped; the rest of the update goes on.
  auto bad = Update(id, R"({"connection":"usb","description":"kept going"})");
  // A string where an object is expected does not fail the update, in contrast to an unusable
  // value under a plain column key such as conn_port, which is refused.
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(Column(id, "conn_type"), "network");
  EXPECT_EQ(Column(id, "description"), "kept going");
}

TEST_F(ControllerServiceTest, TheMqttLoginIsSealedMaskedAndOpenedForTheLink) {
  const std::string id = Create("Main", "Arduino_Uno_R4_WiFi", MqttLink("board-1", "grower:hunter2"));
  const std::string stored = Column(id, "conn_mqtt_auth");
  EXPECT_TRUE(crypto::SecretBox::IsSealed(stored)) << stored;
  // A second look that does not rely on IsSealed: the password must not appear anywhere in the raw
  // column text.
  EXPECT_EQ(stored.find("hunter2"), std::string::npos);
  // The single answer and the list both keep the user name and mask what follows the colon.
  EXPECT_EQ(service_->GetController(id)->Connection.MqttAuth, "grower:***MASKED***");
  EXPECT_EQ((*service_->GetControllers(false))[0].Connection.MqttAuth, "grower:***MASKED***");

  // The manager asks SealedDirectory for the controller, which reads the row with the box, so the
  // link gets the opened login in its connect options.
  ASSERT_TRUE(manager_->GetOrConnectTransport(id).ok());
  {
    std::lock_guard lk(links_->mu);
    ASSERT_EQ(links_->connects.size(), 1u);
    EXPECT_EQ(links_->connects[0]["options"]["auth"], "grower:hunter2");
  }

  // The login is also reachable as a plain column key; it is sealed there too, and a masked value
  // keeps the secret.
  ASSERT_TRUE(Update(id, R"({"conn_mqtt_auth":"grower:***MASKED***"})").ok());
  EXPECT_EQ(db::FindController(*db_, id, box_.get())->Connection.MqttAuth, "grower:hunter2");
  // connMqttAuth names the same column as conn_mqtt_auth. A real login replaces the secret, where
  // the masked one kept it.
  ASSERT_TRUE(Update(id, R"({"connMqttAuth":"grower:new"})").ok());
  EXPECT_TRUE(crypto::SecretBox::IsSealed(Column(id, "conn_mqtt_auth")));
  EXPECT_EQ(db::FindController(*db_, id, box_.get())->Connection.MqttAuth, "grower:new");
}

TEST_F(ControllerServiceTest, ALoginStoredPlainIsShownMaskedAndSealedAtItsNextWrite) {
  // Inserted past the service, which would have sealed the login on the way in.
  Exec("INSERT INTO controllers (id, name, type, conn_type, conn_mqtt_auth) VALUES ('old', 'Old', 'X', 'mqtt', 'u:p')");
  EXPECT_EQ(service_->GetController("old")->Connection.MqttAuth, "u:***MASKED***");
  ASSERT_TRUE(Update("old", R"({"connection":{"type":"mqtt","mqttAuth":"u:***MASKED***"}})").ok());
  EXPECT_TRUE(crypto::SecretBox::IsSealed(Column("old", "conn_mqtt_auth")));
  // What was sealed is the stored password and not the mask that was sent: opening it gives u:p
  // again.
  EXPECT_EQ(db::FindController(*db_, "old", box_.get())->Connection.MqttAuth, "u:p");
}

TEST_F(ControllerServiceTest, DeactivationDisablesWhatHangsOnTheBoardAndClosesItsLink) {
  const std::string id = Create("Main", "Arduino_Uno_R4_WiFi", UdpLink());
  // Activated by SQL, since an update with isActive true would start a refresh that pings the
  // board and settles the status.
  Exec("UPDATE controllers SET is_active = 1, status = 'online' WHERE id = '" + id + "'");
  Exec(
      "INSERT INTO devices (id, name, status, is_enabled, hardware) VALUES ('d1', 'pump', 'online', 1, "
      "'{\"parentId\":\"" +
      id + "\"}')");
  ASSERT_TRUE(manager_->GetOrConnectTransport(id).ok());

  auto r = Update(id, R"({"isActive":false})");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_FALSE(r->IsActive);
  EXPECT_EQ(r->Status, "disabled");
  // The update does not name the device; it is reached through the parentId in its hardware JSON.
  EXPECT_EQ(Cell("SELECT status FROM devices WHERE id = 'd1'"), "disabled");
  EXPECT_EQ(links_->Disconnects(), 1);

  // Inactive already: no cascade, nothing closed.
  Exec("UPDATE controllers SET status = 'offline' WHERE id = '" + id + "'");
  ASSERT_TRUE(Update(id, R"({"isActive":false})").ok());
  // A second cascade would have turned the offline written by hand into disabled. The disconnect
  // count of 1 is still that of the first deactivation.
  EXPECT_EQ(Column(id, "status"), "offline");
  EXPECT_EQ(links_->Disconnects(), 1);
}

TEST_F(ControllerServiceTest, ActivationStartsARefreshInTheBackground) {
  const std::string id = Create("Main", "Arduino_Uno_R4_WiFi", UdpLink());
  auto r = Update(id, R"({"isActive":true})");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->IsActive);
  ASSERT_TRUE(links_->WaitSent(1));  // the refresh pings the board
  {
    // The refresh may still be at work, hence the lock. Only the first packet is checked, because
    // WaitSent(1) returns as soon as one is there and more may follow.
    std::lock_guard lk(links_->mu);
    EXPECT_EQ(links_->sent[0].Cmd, "PING");
  }
  service_->WaitIdle();
  // The board never answered: the refresh settled the status.
  EXPECT_EQ(Column(id, "status"), "offline");
}

TEST_F(ControllerServiceTest, RemainingKeysGoToTheirColumnsAndAnUnknownKeyNeverReachesSql) {
  const std::string id = Create("Main");
  auto ok =
      Update(id, R"({"description":"north wall","lastConnectionCheck":"2026-07-01T08:00:00Z","features":["ota"]})");
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->Description, "north wall");
  EXPECT_EQ(ok->LastConnectionCheck, *db::ParseJsonTime("2026-07-01T08:00:00Z"));
  EXPECT_EQ(ok->Features, json::Parse(R"(["ota"])"));

  struct Case {
    const char* changes;
    const char* error;
  };
  // The bogus key stands beside a special key and a valid plain one, so a partial write would show
  // in either column. The second case has a key with quotes inside: pasted between double quotes
  // into an UPDATE it would read as two assignments, but it is refused as one unknown column name.
  const Case cases[] = {
      {R"({"macAddress":"AA:01","bogus":1,"status":"online"})", "no such column: bogus"},
      {R"({"macAddress":"AA:02","status\" = 'pwned', \"name":"x"})", "no such column: status\" = 'pwned', \"name"},
  };
  for (const auto& c : cases) {
    auto r = Update(id, c.changes);
    ASSERT_FALSE(r.ok()) << c.changes;
    EXPECT_EQ(r.error().Message(), c.error);
  }
  EXPECT_EQ(Column(id, "mac_address"), "");    // nothing of a refused update is written: no special key
  EXPECT_EQ(Column(id, "status"), "offline");  // and no other remaining key
  EXPECT_EQ(Column(id, "name"), "Main");

  auto missing = Update("nope", R"({"name":"x"})");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "record not found");
}

TEST_F(ControllerServiceTest, StoreKeptFieldsAreRefusedBeforeAnythingIsWritten) {
  const std::string id = Create("Main", "Arduino_Uno_R4_WiFi", UdpLink());
  Exec("INSERT INTO devices (id, name, hardware) VALUES ('d1', 'pump', '{\"port\":\"D2\",\"parentId\":\"" + id +
       "\"}')");
  struct Case {
    const char* changes;
    const char* error;
  };
  // Each protected column is tried in both spellings, such as deleted_at and DeletedAt. Three
  // cases add a valid change (macAddress, isActive, connection) that must not be carried out
  // first. The last case is of another kind: 1e30 exceeds int64 and is an error under the plain
  // key conn_port, while sleepInterval takes the largest int64 instead.
  const Case cases[] = {
      {R"({"id":"pwn"})", "field id cannot be updated"},
      {R"({"macAddress":"AA:01","ID":"pwn"})", "field ID cannot be updated"},
      {R"({"deleted_at":"pwn"})", "field deleted_at cannot be updated"},
      {R"({"isActive":true,"DeletedAt":"2020-01-01T00:00:00Z"})", "field DeletedAt cannot be updated"},
      {R"({"created_at":"2020-01-01T00:00:00Z"})", "field created_at cannot be updated"},
      {R"({"CreatedAt":"2020-01-01T00:00:00Z"})", "field CreatedAt cannot be updated"},
      {R"({"updated_at":"2020-01-01T00:00:00Z"})", "field updated_at cannot be updated"},
      {R"({"connection":{"type":"mqtt"},"UpdatedAt":"2020-01-01T00:00:00Z"})", "field UpdatedAt cannot be updated"},
      {R"({"conn_port":1e30})",
       "invalid value for field conn_port: json: cannot unmarshal number 1e+30 into field Controller.conn_port of type "
       "int64"},
  };
  // In SQLite, joining anything with NULL gives NULL. Without coalesce the whole text would be
  // NULL for a controller that is not deleted, Cell would answer the same "<null>" before and
  // after, and the comparison could not fail on a changed column.
  const std::string before = Cell(
      "SELECT id || name || mac_address || is_active || conn_type || updated_at || "
      "coalesce(deleted_at, '-') FROM controllers");
  for (const auto& c : cases) {
    auto r = Update(id, c.changes);
    ASSERT_FALSE(r.ok()) << c.changes;
    EXPECT_EQ(r.error().Message(), c.error) << c.changes;
    EXPECT_EQ(Cell("SELECT id || name || mac_address || is_active || conn_type || updated_at || "
                   "coalesce(deleted_at, '-') FROM controllers"),
              before)
        << c.changes;
  }
  EXPECT_TRUE(service_->GetController(id).ok());
  EXPECT_EQ(Cell("SELECT json_extract(hardware, '$.parentId') FROM devices WHERE id = 'd1'"), id);
  // Had the case with isActive true got through, a background refresh would have sent a PING, so
  // the tasks must end before the packets are counted.
  service_->WaitIdle();
  EXPECT_EQ(links_->Disconnects(), 0);
  EXPECT_EQ(links_->SentCount(), 0u);
}

TEST_F(ControllerServiceTest, AnUpdateWhoseSecondColumnFailsLeavesTheRowAndTheBoardAlone) {
  const std::string id = Create("Main", "Arduino_Uno_R4_WiFi", UdpLink());
  Exec("UPDATE controllers SET is_active = 1, status = 'online' WHERE id = '" + id + "'");
  Exec(
      "INSERT INTO devices (id, name, status, is_enabled, hardware) VALUES ('d1', 'pump', 'online', 1, "
      "'{\"parentId\":\"" +
      id + "\"}')");
  ASSERT_TRUE(manager_->GetOrConnectTransport(id).ok());
  // Joined into one text, so one comparison covers the columns the cases try to change; updated_at
  // also reveals a write that left the other values alike.
  const std::string row =
      "SELECT is_active || status || mac_address || conn_type || conn_ip || sleep_interval || "
      "description || updated_at FROM controllers WHERE id = '" +
      id + "'";
  const std::string before = Cell(row);

  // Makes the write of a single column fail inside SQLite. RAISE(ABORT) undoes only the statement
  // that fired it, so columns written by earlier statements would stay unless the update is rolled
  // back as a whole.
  Exec(
      "CREATE TRIGGER refuse_description BEFORE UPDATE OF description ON controllers BEGIN "
      "SELECT RAISE(ABORT, 'refused'); END");
  struct Case {
    const char* changes;
    const char* error;
  };
  // Every case starts with isActive false, whose cascade and disconnect must not happen when a
  // later key fails. In the second case the valid sleepInterval and the unusable sleep_interval
  // aim at the same column. A nullptr error means that only the failure is checked, not its text.
  const Case cases[] = {
      {R"({"isActive":false,"macAddress":"AA:BB","connection":{"type":"mqtt"},"description":"x"})", "refused"},
      {R"({"isActive":false,"sleepInterval":600,"sleep_interval":"soon"})",
       "invalid value for field sleep_interval: json: cannot unmarshal string into field Controller.sleep_interval of "
       "type int64"},
      {R"({"isActive":false,"connection":{"type":"mqtt"},"lastConnectionCheck":"yesterday"})", nullptr},
      {R"({"isActive":false,"macAddress":"AA:BB","bogus":1})", "no such column: bogus"},
  };
  for (const auto& c : cases) {
    auto r = Update(id, c.changes);
    ASSERT_FALSE(r.ok()) << c.changes;
    if (c.error != nullptr) {
      EXPECT_EQ(r.error().Message(), c.error) << c.changes;
    }
    EXPECT_EQ(Cell(row), before) << c.changes;
  }
  // No cascade ran, and the link to the board stayed open.
  EXPECT_EQ(Cell("SELECT status FROM devices WHERE id = 'd1'"), "online");
  EXPECT_EQ(links_->Disconnects(), 0);

  // The counterpart: with the trigger gone, a similar update does cascade and close the link, so
  // the untouched state above came from the refusals.
  Exec("DROP TRIGGER refuse_description");
  auto ok = Update(id, R"({"isActive":false,"macAddress":"AA:BB","description":"x"})");
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->Status, "disabled");
  EXPECT_EQ(Cell("SELECT status FROM devices WHERE id = 'd1'"), "disabled");
  EXPECT_EQ(links_->Disconnects(), 1);
}

TEST_F(ControllerServiceTest, PortsAreReplacedWhole) {
  const std::string id = Create("Main");
  auto r = Update(id, R"({"ports":{"D2":{"isLocked":true,"triggerLogic":"LOW"}}})");
  ASSERT_TRUE(r.ok());
  // The template's ports are gone and D2 has neither id nor isOccupied: nothing is merged in from
  // the old object.
  EXPECT_EQ(r->Ports, json::Parse(R"({"D2":{"isLocked":true,"triggerLogic":"LOW"}})"));
}

TEST_F(ControllerServiceTest, DeletionRenamesDetachesAndHidesTheController) {
  const std::string id = Create("Main", "Arduino_Uno_R4_WiFi", UdpLink());
  // The parentId of d2 is the controller's id with an x added. That device must stay attached,
  // which a match by prefix or substring would break.
  Exec("INSERT INTO devices (id, name, hardware) VALUES ('d1', 'pump', '{\"port\":\"D2\",\"parentId\":\"" + id +
       "\"}'), ('d2', 'other', '{\"port\":\"D2\",\"parentId\":\"" + id + "x\"}')");
  Exec("INSERT INTO relays (id, name, controller_id) VALUES ('r1', 'board', '" + id + "')");
  ASSERT_TRUE(manager_->GetOrConnectTransport(id).ok());

  ASSERT_TRUE(service_->DeleteController(id).ok());
  EXPECT_EQ(links_->Disconnects(), 1);
  // regex_match covers the whole name. The six digits have the shape of hour, minute and second,
  // as in Main_del_142307; the moment of deletion is not fixed, so only the form is checked.
  EXPECT_TRUE(std::regex_match(Column(id, "name"), std::regex("Main_del_[0-2][0-9][0-5][0-9][0-6][0-9]")))
      << Column(id, "name");
  EXPECT_NE(Column(id, "deleted_at"), "<null>");
  // The two ties are undone differently: parentId disappears from the device's JSON and the port
  // stays, while the relay's controller_id becomes an empty string, not NULL.
  EXPECT_EQ(Cell("SELECT hardware FROM devices WHERE id = 'd1'"), R"({"port":"D2"})");
  EXPECT_EQ(Cell("SELECT json_extract(hardware, '$.parentId') FROM devices WHERE id = 'd2'"), id + "x");
  EXPECT_EQ(Cell("SELECT controller_id FROM relays WHERE id = 'r1'"), "");

  EXPECT_FALSE(service_->GetController(id).ok());
  EXPECT_TRUE(service_->GetControllers(false)->empty());
  auto deleted = service_->GetControllers(true);
  ASSERT_EQ(deleted->size(), 1u);
  EXPECT_EQ((*deleted)[0].ID, id);

  // The name is free again; restoring without a name keeps the suffixed one.
  const std::string second = Create("Main");
  EXPECT_FALSE(second.empty());
  const std::string suffixed = Column(id, "name");
  ASSERT_TRUE(service_->RestoreController(id, "").ok());
  EXPECT_EQ(Column(id, "name"), suffixed);
  EXPECT_EQ(Column(id, "deleted_at"), "<null>");
  EXPECT_TRUE(service_->GetController(id).ok());
  ASSERT_TRUE(service_->RestoreController(id, "Back").ok());
  EXPECT_EQ(Column(id, "name"), "Back");

  // Deleting an unknown id succeeds quietly, while restoring one is an error.
  EXPECT_TRUE(service_->DeleteController("unknown").ok());
  EXPECT_EQ(service_->RestoreController("unknown", "").error().Message(), "record not found");
  // The controller has been restored by now, so a hard delete needs no soft one before it. The raw
  // count confirms that the row is gone and not just hidden.
  ASSERT_TRUE(service_->HardDeleteController(id).ok());
  EXPECT_EQ(Cell("SELECT count(*) FROM controllers WHERE id = '" + id + "'"), "0");
}

}  // namespace
}  // namespace vm::inventory
