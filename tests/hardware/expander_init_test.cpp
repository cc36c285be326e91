// Expander initialisation against a migrated SQLite file and a board on the simulator over UDP.
#include "hardware/expander_init.h"

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "board_sim.h"
#include "core/bus.h"
#include "core/embedded_fs.h"
#include "core/log.h"
#include "db/db_fixture.h"
#include "hardware/hardware_manager.h"
#include "hardware/template_manager.h"
#include "support/temp_files.h"

namespace vm::hardware {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// SetUp pastes this text into the fixture definitions and ExpectedInit parses the same text, so
// changing the steps here moves the sent and the expected request together.
constexpr const char* kInitSteps = R"([{"data":[2,0],"op":"write"},{"data":[6,0],"op":"write"}])";

// A board with every shape of bus port the pins are worked out from.
constexpr const char* kBoard = R"({
  "key": "TestBoard",
  "ports": [
    {"id": "A4", "type": "analog", "pin": 18},
    {"id": "A5", "type": "analog", "pin": 19},
    {"id": "NOPIN", "type": "digital"},
    {"id": "FLT", "type": "digital", "pin": 21.7},
    {"id": "TXT", "type": "digital", "pin": "7"},
    "not a port",
    {"id": 5, "type": "digital", "pin": 5},
    {"id": "I2C_BUS_1", "type": "i2c_bus", "mappedPins": ["A4", "A5"]},
    {"id": "I2C_NUM", "type": "i2c_bus", "mappedPins": [21, 22, 23]},
    {"id": "I2C_ODD", "type": "i2c_bus", "mappedPins": [5.9, "NOPIN"]},
    {"id": "I2C_GHOST", "type": "i2c_bus", "mappedPins": ["ghost", "FLT"]},
    {"id": "I2C_MIXED", "type": "i2c_bus", "mappedPins": [true, "TXT"]},
    {"id": "I2C_SHORT", "type": "i2c_bus", "mappedPins": ["A4"]},
    {"id": "I2C_NOTLIST", "type": "i2c_bus", "mappedPins": "A4,A5"},
    {"id": "UART_BUS_1", "type": "uart_bus", "mappedPins": ["A4", "A5"], "rxPin": 0, "txPin": 1}
  ]})";

fs::path MakeTempDir() { return testsupport::MakeTempDir("expinit"); }
using testsupport::WriteFile;

// Both arguments are pasted in without escaping. The commands text must itself be valid JSON, and
// it may be an object or, as for "listed", an array.
std::string Definition(const std::string& id, const std::string& commands) {
  return R"({"id":")" + id + R"(","type":"relay_expander","commands":)" + commands + "}";
}

// The fixture catalog: the board above and one definition per kind of INIT command.
class ExpanderInitTest : public db::MigratedDbTest {
 protected:
  // The files have to be on disk before the last call, which hands the directory to the template
  // manager. The definitions differ from "relay" in one respect each, so a skipped expander points
  // to a single cause.
  void SetUp() override {
    db::MigratedDbTest::SetUp();
    catalogDir_ = MakeTempDir();
    const fs::path cfg = catalogDir_ / "config";
    WriteFile(cfg / "controllers/test_board.json", kBoard);
    // The same usable INIT goes into "relay" as an object member and into "listed" inside an
    // array, so only the shape around it can make "listed" be skipped.
    const std::string init = std::string(R"({"hwCmd":"I2C_SEQUENCE","steps":)") + kInitSteps + "}";
    WriteFile(cfg / "expanders/relay.json", Definition("relay", R"({"INIT":)" + init + R"(,"WRITE":{}})"));
    // Has a READ sequence but no INIT at all, so there is nothing to send for it.
    WriteFile(cfg / "expanders/adc.json",
              Definition("adc", R"({"READ":{"hwCmd":"I2C_SEQUENCE","steps":[{"op":"read","len":2}]}})"));
    // The steps are usable but hwCmd is not I2C_SEQUENCE, which is enough to leave the expander
    // out.
    WriteFile(cfg / "expanders/transfer.json",
              Definition("transfer", R"({"INIT":{"hwCmd":"I2C_TRANSFER","steps":[{"op":"write","data":[1]}]}})"));
    // Here hwCmd is right and the list of steps is empty, which also counts as nothing to send.
    WriteFile(cfg / "expanders/empty.json", Definition("empty", R"({"INIT":{"hwCmd":"I2C_SEQUENCE","steps":[]}})"));
    WriteFile(cfg / "expanders/listed.json", Definition("listed", "[" + init + "]"));
    // INIT is a plain text where an object is expected. The text equals the accepted hwCmd, so a
    // match on the word alone would be noticed.
    WriteFile(cfg / "expanders/flat.json", Definition("flat", R"({"INIT":"I2C_SEQUENCE"})"));
    // The fixture never creates "no_custom", so the templates used in these tests come from the
    // files written above.
    templates_ = std::make_unique<TemplateManager>(catalogDir_ / "no_custom");
    templates_->InitTemplatesEmbedded(DiskFS(catalogDir_.string()));
  }
  // The error_code overload keeps a failed removal from throwing out of the teardown.
  void TearDown() override {
    db::MigratedDbTest::TearDown();
    std::error_code ec;
    fs::remove_all(catalogDir_, ec);
  }

  // Writes the row directly, so the port is stored unchecked and a test can use an impossible one
  // such as 70000. The ASSERT at the end leaves only this helper, not the calling test.
  void Controller(const std::string& id, const std::string& type, int port, bool deleted = false) {
    auto st = db_->Try([&](SQLite::Database& c) {
      SQLite::Statement q(c,
                          "INSERT INTO controllers (id, name, type, status, conn_type, conn_ip, conn_port, deleted_at) "
                          "VALUES (?, ?, ?, 'online', 'network', '127.0.0.1', ?, ?)");
      q.bind(1, id);
      q.bind(2, id + " board");
      q.bind(3, type);
      q.bind(4, port);
      if (deleted) {
        q.bind(5, "2026-01-01 00:00:00");
      } else {
        // Binding an index without a value stores NULL, which marks the row as not deleted.
        q.bind(5);
      }
      q.exec();
    });
    ASSERT_TRUE(st.ok()) << st.error().Message();
  }
  // The id joins controller and name, so "relays" can exist on several controllers under different
  // ids. Nothing here checks that the controller, definition or bus exists, and several tests
  // depend on that.
  void Expander(const std::string& controller, const std::string& name, const std::string& definition,
                const std::string& bus, int addr, bool deleted = false) {
    auto st = db_->Try([&](SQLite::Database& c) {
      SQLite::Statement q(c,
                          "INSERT INTO expanders (id, name, definition_id, controller_id, bus_port_id, i2_c_address, "
                          "deleted_at) VALUES (?, ?, ?, ?, ?, ?, ?)");
      q.bind(1, controller + "/" + name);
      q.bind(2, name);
      q.bind(3, definition);
      q.bind(4, controller);
      q.bind(5, bus);
      q.bind(6, addr);
      if (deleted) {
        q.bind(7, "2026-01-01 00:00:00");
      } else {
        q.bind(7);
      }
      q.exec();
    });
    ASSERT_TRUE(st.ok()) << st.error().Message();
  }

  // Runs one initialisation on a manager of its own and answers what it logged.
  std::string Run(const std::string& controllerId, NowFunction now = {}) {
    DbControllerDirectory directory(*db_, bus_);
    HardwareManager manager(directory, DefaultTransportFactory(nullptr));
    ExpanderInitializer init(*db_, *templates_, manager, std::move(now));
    ::testing::internal::CaptureStdout();
    init.InitializeExpandersForController(controllerId);
    // Log lines still waiting to be written must reach stdout before the capture ends, or the text
    // checks would miss them.
    log::Flush();
    return ::testing::internal::GetCapturedStdout();
  }

  fs::path catalogDir_;
  std::unique_ptr<TemplateManager> templates_;
  bus::EventBus bus_;
};

// The requests the board received, each without the "id" the link replaced; checks the id is a
// whole number on the way.
std::vector<std::string> RequestsWithoutId(const sim::BoardSim& board) {
  std::vector<std::string> out;
  for (const auto& text : board.Received()) {
    json::Value v = json::Parse(text);
    // EXPECT is used because ASSERT cannot return from a function with a result. After a failure
    // the loop goes on, which is why the erase below first checks for an object.
    EXPECT_TRUE(v.contains("id") && v["id"].is_number()) << text;
    if (v.is_object()) v.erase("id");
    out.push_back(json::Dump(v));
  }
  return out;
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" in "aaa"
// is found at 0 and at 1, which gives 2. The needle must not be empty, since that would match at
// every position.
size_t Count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (auto pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
  return n;
}

// An INIT request as the board decodes it (keys sorted), without its id.
std::string ExpectedInit(int addr, std::optional<int> sda = {}, std::optional<int> scl = {}) {
  // A pin left out gives a request without that key, not one with null. Pin 0 is a real value and
  // stays: ExpectedInit(35, 0, 21) has "sda":0, while ExpectedInit(33) has neither key.
  json::Value v = json::Map({{"addr", addr}, {"cmd", "I2C_SEQUENCE"}, {"steps", json::Parse(kInitSteps)}});
  if (sda) json::MapSet(v, "sda", *sda);
  if (scl) json::MapSet(v, "scl", *scl);
  return json::Dump(v);
}

// Calls the pin lookup directly on the parsed board, so neither the database nor a link takes
// part.
TEST_F(ExpanderInitTest, BusPinsFollowTheTemplatePorts) {
  const json::Value board = json::Parse(kBoard);
  struct Case {
    const char* bus;
    // The optional separates two outcomes: no value means the bus gives no pins at all, while 0
    // means the bus is usable but that element could not be resolved.
    std::optional<int64_t> sda, scl;
  };
  // Traced for I2C_GHOST: no port is called "ghost", so sda is 0, and "FLT" has pin 21.7, which is
  // cut to 21 for scl. One bad element does not discard the other.
  const Case cases[] = {
      {"I2C_BUS_1", 18, 19},                            // port ids resolve through their "pin"
      {"I2C_NUM", 21, 22},                              // GPIO numbers; a third element is ignored
      {"I2C_ODD", 5, 0},                                // a fraction is cut; a port without "pin" gives 0
      {"I2C_GHOST", 0, 21},                             // an unknown port gives 0; a fractional "pin" is cut
      {"I2C_MIXED", 0, 0},                              // neither a number nor a text; a text "pin"
      {"I2C_SHORT", {}, {}},                            // fewer than two pins
      {"I2C_NOTLIST", {}, {}}, {"UART_BUS_1", {}, {}},  // not an I2C bus
      {"A4", {}, {}},                                   // not a bus
      {"MISSING", {}, {}},     {"", {}, {}},
  };
  // The text entry and the port with the numeric id 5 stand before the I2C buses in kBoard, so a
  // walk through the list has to get past both to find any of them.
  for (const auto& c : cases) {
    I2cBusPins pins = ResolveI2cBusPins(board, c.bus);
    EXPECT_EQ(pins.sda, c.sda) << c.bus;
    EXPECT_EQ(pins.scl, c.scl) << c.bus;
  }
  // Whole numbers kept as integers (not read from a file) count as they stand.
  json::Value ints = json::Value::object();
  ints["ports"] = json::Value::array(
      {json::Value::object({{"id", "B"}, {"type", "i2c_bus"}, {"mappedPins", json::Value::array({4, 5})}})});
  EXPECT_EQ(ResolveI2cBusPins(ints, "B").sda, 4);
  EXPECT_EQ(ResolveI2cBusPins(ints, "B").scl, 5);
}

// Of the twelve expanders on c1, five have a usable INIT and are not deleted. They are added with
// rising addresses, so insertion order and address order give the same expected list, while
// sorting by name would not.
TEST_F(ExpanderInitTest, SendsEachUsableInitInOrderAndGoesOnAfterARefusal) {
  sim::Script script;
  sim::Rule refuse;
  refuse.cmd = "I2C_SEQUENCE";
  refuse.error = "bus stuck";
  // The rule is spent on the first I2C_SEQUENCE, so only "relays" is refused and the later
  // requests get the simulator's usual reply.
  refuse.times = 1;
  script.rules.push_back(refuse);
  sim::BoardSim board(script);
  // Port 0 lets the system choose a free one, and the number it returns goes into the controller
  // rows.
  auto port = board.StartUdp(0);
  ASSERT_TRUE(port.ok()) << port.error().Message();
  Controller("c1", "TestBoard", *port);
  // Both controllers point at the same board, so a request sent for an expander of c2 would show
  // up in the list compared below.
  Controller("c2", "TestBoard", *port);
  Expander("c1", "relays", "relay", "I2C_BUS_1", 32);
  Expander("c1", "adc", "adc", "I2C_BUS_1", 72);
  // An empty bus id does not stop the INIT. The request goes out without sda and scl.
  Expander("c1", "loose", "relay", "", 33);
  Expander("c1", "transfer", "transfer", "I2C_BUS_1", 40);
  Expander("c1", "empty", "empty", "I2C_BUS_1", 41);
  Expander("c1", "listed", "listed", "I2C_BUS_1", 42);
  Expander("c1", "flat", "flat", "I2C_BUS_1", 43);
  // The catalog has no definition called "nope", so this row is passed over without ending the run
  // for those after it.
  Expander("c1", "unknown", "nope", "I2C_BUS_1", 44);
  Expander("c1", "removed", "relay", "I2C_BUS_1", 45, /*deleted=*/true);
  Expander("c2", "other", "relay", "I2C_BUS_1", 46);
  // The bus exists but is a UART, which gives no I2C pins, so the request is sent without them, as
  // for "loose".
  Expander("c1", "on_uart", "relay", "UART_BUS_1", 34);
  Expander("c1", "ghost", "relay", "I2C_GHOST", 35);
  Expander("c1", "numbers", "relay", "I2C_NUM", 39);

  std::string out = Run("c1");

  // The first send was refused by the board; the rest followed, one after the other.
  EXPECT_EQ(RequestsWithoutId(board),
            (std::vector<std::string>{ExpectedInit(32, 18, 19), ExpectedInit(33), ExpectedInit(34),
                                      ExpectedInit(35, 0, 21), ExpectedInit(39, 21, 22)}));
  // The count is five, not four, because the line is also written for the expander whose request
  // the board refused.
  EXPECT_EQ(Count(out, "🔧 [Expander] Initialized expander with safe INIT sequence"), 5u) << out;
  // This matches the exact text of the log fields, so their order and the number form of the
  // address are part of the check.
  EXPECT_NE(out.find(R"({"controller":"c1","expander":"relays","definition":"relay","addr":32})"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("Could not get connection"), std::string::npos) << out;
}

// Each controller lacks one thing an initialisation needs. They all use the port of one board, so
// the empty list at the end covers the five runs together.
TEST_F(ExpanderInitTest, NothingUsableSendsAndLogsNothing) {
  sim::BoardSim board;
  auto port = board.StartUdp(0);
  ASSERT_TRUE(port.ok()) << port.error().Message();
  Controller("no_expanders", "TestBoard", *port);
  Controller("adc_only", "TestBoard", *port);
  Expander("adc_only", "adc", "adc", "I2C_BUS_1", 72);
  Expander("adc_only", "transfer", "transfer", "I2C_BUS_1", 40);
  // The expander is usable here, but no file in the catalog describes "UnknownBoard", so the
  // missing controller template alone stops the run.
  Controller("no_template", "UnknownBoard", *port);
  Expander("no_template", "relays", "relay", "I2C_BUS_1", 32);
  Controller("gone", "TestBoard", *port, /*deleted=*/true);
  Expander("gone", "relays", "relay", "I2C_BUS_1", 32);
  // This expander names a controller that has no row in the table at all, unlike "gone", whose row
  // exists but is marked deleted.
  Expander("never_created", "relays", "relay", "I2C_BUS_1", 32);

  for (const char* id : {"no_expanders", "adc_only", "no_template", "gone", "never_created"}) {
    std::string out = Run(id);
    EXPECT_EQ(out.find("[Expander]"), std::string::npos) << id << ": " << out;
  }
  EXPECT_TRUE(board.Received().empty());
}

TEST_F(ExpanderInitTest, EachExpanderWarnsWhenTheLinkCannotBeOpened) {
  Controller("broken", "TestBoard", 70000);  // no such UDP port: the connect fails
  Expander("broken", "first", "relay", "I2C_BUS_1", 32);
  // Without an INIT this one needs no link and so gets no warning, which is why two warnings are
  // expected for three expanders.
  Expander("broken", "adc", "adc", "I2C_BUS_1", 72);
  Expander("broken", "second", "relay", "", 33);

  std::string out = Run("broken");

  EXPECT_EQ(Count(out, "⚠️ [Expander] Could not get connection to initialize expander"), 2u) << out;
  // The match stops right after the "error" key, so the wording of the connect error stays open.
  EXPECT_NE(out.find(R"({"controller":"broken","expander":"first","error":)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"({"controller":"broken","expander":"second","error":)"), std::string::npos) << out;
  EXPECT_EQ(out.find("Initialized expander"), std::string::npos) << out;
}

TEST_F(ExpanderInitTest, SerialBoardGetsTheClockInMillisecondsModuloAMillionAsId) {
  // The serial link sends the id as it stands (the UDP and MQTT links put their own in).
  sim::BoardSim board;
  // The simulator answers with the path of a pseudo-terminal, which is stored as the serial port
  // of the controller.
  auto pty = board.StartPty();
  ASSERT_TRUE(pty.ok()) << pty.error().Message();
  auto st = db_->Try([&](SQLite::Database& c) {
    SQLite::Statement q(c,
                        "INSERT INTO controllers (id, name, type, conn_type, conn_serial_port, conn_baud_rate) "
                        "VALUES ('usb', 'USB board', 'TestBoard', 'serial', ?, 115200)");
    q.bind(1, *pty);
    q.exec();
  });
  ASSERT_TRUE(st.ok()) << st.error().Message();
  Expander("usb", "relays", "relay", "I2C_NUM", 32);

  // 1,700,000,123,456 ms modulo 1,000,000 leaves 123,456, the id expected below. The clock always
  // returns this instant, so the result does not depend on when the test runs.
  const auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'123'456));
  Run("usb", [t] { return t; });

  // An ASSERT, because the next lines read element 0 and must not run on an empty list.
  ASSERT_EQ(board.Received().size(), 1u);
  json::Value got = json::Parse(board.Received()[0]);
  EXPECT_EQ(json::GetNumber(got, "id"), 123456) << board.Received()[0];
  EXPECT_EQ(RequestsWithoutId(board), (std::vector<std::string>{ExpectedInit(32, 21, 22)}));
}

// The wiring the application uses: the manager starts a run after it opened the link.
class ExpanderInitBuiltInCatalogTest : public db::MigratedDbTest {};

TEST_F(ExpanderInitBuiltInCatalogTest, RelayBoardOnUnoR4IsInitialisedWhenTheManagerConnects) {
  TemplateManager templates(dir_ / "no_custom");
  templates.InitTemplatesEmbedded(EmbeddedFS::Get());
  // The test reads the catalog built into the program, so it is skipped, not failed, when either
  // template is absent.
  if (!templates.GetControllerTemplate("Arduino_Uno_R4_WiFi") || !templates.GetExpanderDefinition("xl9535_relay_4ch")) {
    GTEST_SKIP() << "the built-in catalog lacks the board or the relay module";
  }
  sim::BoardSim board;
  auto port = board.StartUdp(0);
  ASSERT_TRUE(port.ok()) << port.error().Message();
  auto st = db_->Try([&](SQLite::Database& c) {
    SQLite::Statement a(c,
                        "INSERT INTO controllers (id, name, type, conn_type, conn_ip, conn_port) "
                        "VALUES ('uno', 'Uno', 'Arduino_Uno_R4_WiFi', 'network', '127.0.0.1', ?)");
    a.bind(1, *port);
    a.exec();
    // The second expander is an ADC on the same bus. The single request expected at the end shows
    // that it adds none.
    SQLite::Statement b(c,
                        "INSERT INTO expanders (id, name, definition_id, controller_id, bus_port_id, i2_c_address) "
                        "VALUES ('e1', 'Relays', 'xl9535_relay_4ch', 'uno', 'I2C_BUS_1', 32), "
                        "('e2', 'ADC', 'ads1115', 'uno', 'I2C_BUS_1', 72)");
    b.exec();
  });
  ASSERT_TRUE(st.ok()) << st.error().Message();

  bus::EventBus bus;
  DbControllerDirectory directory(*db_, bus);
  // The manager's callback needs the initialiser and the initialiser needs the manager, so the
  // pointer is declared first and filled in afterwards. Declared before the manager, it is
  // destroyed after it, and a start callback still running can use it.
  std::unique_ptr<ExpanderInitializer> init;  // outlives the manager's tasks
  // The lambda captures the pointer by reference and reads it when called, so init must be set
  // before the first connect.
  HardwareManager manager(directory, DefaultTransportFactory(nullptr),
                          [&init](const std::string& id) { init->InitializeExpandersForController(id); });
  init = std::make_unique<ExpanderInitializer>(*db_, templates, manager);

  ASSERT_TRUE(manager.GetOrConnectTransport("uno").ok());
  // The initialisation may still be under way when the connect returns, so the test waits for the
  // request before it compares.
  ASSERT_TRUE(board.WaitReceived(1, 5s));
  EXPECT_EQ(RequestsWithoutId(board), (std::vector<std::string>{ExpectedInit(32, 18, 19)}));
}

}  // namespace
}  // namespace vm::hardware
