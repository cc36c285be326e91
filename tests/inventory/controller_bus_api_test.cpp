// Raw commands, bus scans and register writes reach a simulated board over UDP through the real
// command queue; the answers, the refusals and what the board receives are checked.
#include "inventory/controller_bus_api.h"

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "board_sim.h"
#include "core/bus.h"
#include "db/db_fixture.h"
#include "hardware/hardware_manager.h"
#include "hardware/hardware_service.h"
#include "inventory/controller_test_support.h"

namespace vm::inventory {
namespace {

using namespace std::chrono_literals;

// ---- pure parts ----

TEST(ScanBusWaitTest, GrowsPerAddressStepAndIsCapped) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    int64_t from, to, waitMs;
  };
  // The expected wait is 5000 ms plus 260 ms per address, both ends included, capped at 90000. For
  // 1 to 32 that is 5000 + 32 * 260 = 13320. For 10 to 335 it is 89760, and one more address would
  // give 90020, so the cap applies. A reversed range counts negative: 21 to 0 is -20 addresses,
  // giving -200.
  const Case cases[] = {
      {1, 32, 13'320},      {1, 247, 69'220},
      {0, 0, 5'260},        {10, 335, 89'760},
      {10, 336, 90'000},    {0, 100'000, 90'000},
      {20, 0, 60},          {21, 0, -200},
      {kMin, kMax, 90'000}, {kMax, kMin, std::numeric_limits<int32_t>::min()},
  };
  // The rows with the int64 limits check that the address count does not overflow: the widest
  // range still hits the cap, and the widest reversed one stops at the int32 minimum.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + ".." + std::to_string(c.to));
    EXPECT_EQ(ScanBusWait(c.from, c.to).count(), c.waitMs);
  }
}

TEST(ScanBusParamsTest, TimeoutAndProbeFunctionOnlyWhenUsable) {
  struct Case {
    int64_t timeout, probeFC;
    const char* params;
  };
  // A timeout is sent only when positive, so -5 and 0 are dropped and 1 is kept. Of the probe
  // functions tried, 1, 3 and 4 are passed on while 0, 2 and 5 are left out. Each is judged on its
  // own, as the row with timeout 0 and probe function 4 shows.
  const Case cases[] = {
      {0, 0, R"({"baud":9600,"rangeFrom":1,"rangeTo":32,"rx":16,"tx":17})"},
      {-5, 2, R"({"baud":9600,"rangeFrom":1,"rangeTo":32,"rx":16,"tx":17})"},
      {100, 1, R"({"baud":9600,"probeFC":1,"rangeFrom":1,"rangeTo":32,"rx":16,"timeout":100,"tx":17})"},
      {1, 3, R"({"baud":9600,"probeFC":3,"rangeFrom":1,"rangeTo":32,"rx":16,"timeout":1,"tx":17})"},
      {0, 4, R"({"baud":9600,"probeFC":4,"rangeFrom":1,"rangeTo":32,"rx":16,"tx":17})"},
      {0, 5, R"({"baud":9600,"rangeFrom":1,"rangeTo":32,"rx":16,"tx":17})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    ScanBusRequest req{.busPort = "UART_BUS_1",
                       .baudRate = 9600,
                       .rangeFrom = 1,
                       .rangeTo = 32,
                       .timeout = c.timeout,
                       .probeFC = c.probeFC};
    // The last two arguments are the rx and tx pins, already resolved from the bus port.
    EXPECT_EQ(json::Dump(ScanBusParams(req, 16, 17)), json::Dump(json::Parse(c.params)));
  }
}

TEST(ModbusWriteParamsTest, FunctionCodeDefaultsToSingleRegisterWrite) {
  // funcCode is left unset, so it goes out as 6, the Modbus code for writing a single register.
  // The register number travels as startAddr, and a negative value keeps its sign.
  ModbusWriteRequest req{.busPort = "UART_BUS_1", .baudRate = 19200, .slaveId = 3, .reg = 40, .value = -7};
  EXPECT_EQ(ModbusWriteParams(req, 0, 1),
            json::Parse(R"({"baud":19200,"funcCode":6,"rx":0,"slaveId":3,"startAddr":40,"tx":1,"value":-7})"));
  // An explicit code is passed through; 16 is the Modbus code for writing multiple registers.
  req.funcCode = 16;
  EXPECT_EQ(ModbusWriteParams(req, 0, 1).at("funcCode"), 16);
}

// ---- against the board ----

// Board scripts of single-purpose rules.
sim::Rule Answer(const std::string& cmd, const std::string& reply) {
  sim::Rule r;
  r.cmd = cmd;
  r.reply = json::Parse(reply);
  return r;
}
// The board replies, but with an error; the text given here is what the caller finally sees in the
// 500 answer.
sim::Rule Refuse(const std::string& cmd, const std::string& error) {
  sim::Rule r;
  r.cmd = cmd;
  r.error = error;
  return r;
}
// The board receives the command and says nothing, so the sender runs into its timeout.
sim::Rule Ignore(const std::string& cmd) {
  sim::Rule r;
  r.cmd = cmd;
  r.silent = true;
  return r;
}
// Rules list only the exceptions. A command without a rule is still answered, with ok 1 and its
// own id, which the BLINK and RESET tests rely on.
sim::Script Rules(std::vector<sim::Rule> rules) {
  sim::Script s;
  s.rules = std::move(rules);
  return s;
}

// Runs the bus handlers against a board simulator on the loopback address. A call goes from the
// handler through the context and the hardware manager to the board, whose log of received packets
// then shows what was really sent. Controller C1 points at the simulator; tests that need other
// rows add them with AddController.
class ControllerBusApiTest : public db::MigratedDbTest {
 protected:
  static constexpr const char* kType = "Arduino_Uno_R4_WiFi";  // UART_BUS_1: rx 0, tx 1

  void SetUp() override {
    MigratedDbTest::SetUp();
    // Port 0 lets the system pick a free port; the number returned goes into C1's row, so the
    // simulator must start before the row is written.
    auto port = board_.StartUdp(0);
    ASSERT_TRUE(port.ok()) << port.error().Message();
    AddController("C1", kType, *port);
    directory_ = std::make_unique<hardware::DbControllerDirectory>(*db_, bus_);
    manager_ = std::make_unique<hardware::HardwareManager>(*directory_, hardware::DefaultTransportFactory(nullptr));
    hardware::LivenessTimings fast;
    // A short ping timeout keeps the reset of a silent board quick.
    fast.pingOnceTimeout = 300ms;
    hardware_ = std::make_unique<hardware::HardwareService>(*db_, bus_, *manager_, nullptr, fast);
    // The one-second command timeout also appears in an expected error text, timed out after 1s,
    // so changing it here means changing that test.
    ctx_ = std::make_unique<ControllerBusContext>(*db_, bus_, testing::BuiltInTemplates(), *manager_, *hardware_,
                                                  BusToolTimings{.commandTimeout = 1s, .modbusWriteTimeout = 1s});
  }
  void TearDown() override {
    // Reverse of the order in SetUp, with the database last, so that no object outlives one it was
    // built on.
    ctx_.reset();
    hardware_.reset();
    manager_.reset();
    directory_.reset();
    MigratedDbTest::TearDown();
  }

  // The id doubles as the name. Each row starts out online, which is what makes the later change
  // to offline visible in the reset tests.
  void AddController(const std::string& id, const std::string& type, int port, bool deleted = false) {
    auto st = db_->Try([&](SQLite::Database& c) {
      SQLite::Statement q(c,
                          "INSERT INTO controllers (id, name, type, status, is_active, conn_type, conn_ip, conn_port, "
                          "deleted_at) VALUES (?, ?, ?, 'online', 1, 'network', '127.0.0.1', ?, ?)");
      q.bind(1, id);
      q.bind(2, id);
      q.bind(3, type);
      q.bind(4, port);
      if (deleted) {
        q.bind(5, "2026-01-01 00:00:00+00:00");
      } else {
        // Binding an index without a value stores NULL, which marks the row as not deleted.
        q.bind(5);
      }
      q.exec();
    });
    ASSERT_TRUE(st.ok()) << st.error().Message();
  }
  std::string Status(const std::string& id) {
    return db_->With([&](SQLite::Database& c) {
      SQLite::Statement q(c, "SELECT status FROM controllers WHERE id = ?");
      q.bind(1, id);
      // The marker tells a missing row apart from one with an empty status.
      return q.executeStep() ? q.getColumn(0).getString() : std::string("<none>");
    });
  }

  using Handler = http::Response (*)(ControllerBusContext&, http::Request&);
  http::Response Call(Handler h, const std::string& body, const std::string& id = "C1") {
    http::Request req;
    req.method = "POST";
    req.params["id"] = id;
    req.body = body;
    return h(*ctx_, req);
  }
  // The n-th request the board received, as JSON.
  json::Value Received(size_t n) {
    // Counts from 0, so it waits for n + 1 packets. If they do not come, the check fails and a
    // null value is returned, which avoids reading past the end.
    EXPECT_TRUE(board_.WaitReceived(n + 1, 5s));
    auto all = board_.Received();
    if (all.size() <= n) return json::Value();
    return json::Parse(all[n]);
  }
  static void ExpectAnswer(const http::Response& res, int status, const std::string& body) {
    EXPECT_EQ(res.status, status);
    // Both sides are parsed first, so key order and spacing do not matter.
    EXPECT_EQ(json::Parse(res.body), json::Parse(body)) << res.body;
  }

  // Members are destroyed in reverse order, so the board and the event bus outlive the objects
  // below that use them.
  sim::BoardSim board_;
  bus::EventBus bus_;
  std::unique_ptr<hardware::DbControllerDirectory> directory_;
  std::unique_ptr<hardware::HardwareManager> manager_;
  std::unique_ptr<hardware::HardwareService> hardware_;
  std::unique_ptr<ControllerBusContext> ctx_;
};

TEST_F(ControllerBusApiTest, RawCommandCarriesTheBodyAndAnswersTheReplyData) {
  // The caller gets only the data member of this reply; ok and the id are stripped.
  board_.SetScript(Rules({Answer("PUMP", R"({"ok":1,"data":{"level":3}})")}));
  ExpectAnswer(Call(ExecuteCommand, R"({"command":"PUMP","args":[1,"x",null],"params":{"ms":250}})"), 200,
               R"({"success":true,"data":{"level":3}})");
  const json::Value sent = Received(0);
  EXPECT_EQ(sent.at("cmd"), "PUMP");
  EXPECT_EQ(sent.at("args"), json::Parse(R"([1,"x",null])"));
  EXPECT_EQ(sent.at("params"), json::Parse(R"({"ms":250})"));
  // The id travels as a number of at most six digits.
  ASSERT_TRUE(sent.at("id").is_number()) << sent;
  const double id = sent.at("id").get<double>();
  EXPECT_EQ(id, std::floor(id));
  EXPECT_GE(id, 0);
  EXPECT_LT(id, 1'000'000);
}

TEST_F(ControllerBusApiTest, RawCommandWithoutParamsSendsNullAndAnswersAReplyWithoutData) {
  // No script is set, so the default reply comes back. It has no data member, and the whole reply
  // becomes the answer's data, including the id that has to be read from the sent packet.
  const auto res = Call(ExecuteCommand, R"({"command":"BLINK"})");
  const json::Value sent = Received(0);
  ExpectAnswer(res, 200, R"({"success":true,"data":{"ok":1,"id":)" + json::Dump(sent.at("id")) + "}}");
  EXPECT_EQ(sent.at("cmd"), "BLINK");
  // Missing params are sent as an explicit null, while missing args are left out of the packet
  // altogether.
  ASSERT_TRUE(sent.contains("params")) << sent;
  EXPECT_TRUE(sent.at("params").is_null());
  EXPECT_FALSE(sent.contains("args"));
}

TEST_F(ControllerBusApiTest, RawCommandFailuresAnswer500WithTheQueueText) {
  board_.SetScript(Rules({Refuse("JAM", "pump jammed"), Ignore("MUTE")}));
  ExpectAnswer(Call(ExecuteCommand, R"({"command":"JAM"})"), 500, R"({"success":false,"error":"pump jammed"})");

  const auto silent = Call(ExecuteCommand, R"({"command":"MUTE"})");
  EXPECT_EQ(silent.status, 500);
  // Index 1, because the JAM command was packet 0.
  const std::string id = json::Dump(Received(1).at("id"));
  // The raw string pieces are split inside the parentheses of the message. With id 42 the text
  // reads: command MUTE (ID:42) timed out after 1s.
  EXPECT_EQ(json::Parse(silent.body),
            json::Parse(R"({"success":false,"error":"command MUTE (ID:)" + id + R"() timed out after 1s"})"));

  // The controller is not looked up first: an unknown id fails on the way to its link.
  const auto unknown = Call(ExecuteCommand, R"({"command":"PUMP"})", "nope");
  EXPECT_EQ(unknown.status, 500);
  EXPECT_EQ(json::Parse(unknown.body).at("error").get<std::string>().rfind("controller nope not found", 0), 0u)
      << unknown.body;
}

TEST_F(ControllerBusApiTest, ResetOfAnAnsweringBoardIsSentAndMarksItOffline) {
  const auto res = Call(ExecuteCommand, R"({"command":"RESET"})");
  // A reset is preceded by a ping, so the RESET packet is the second one.
  ExpectAnswer(res, 200, R"({"success":true,"data":{"ok":1,"id":)" + json::Dump(Received(1).at("id")) + "}}");
  EXPECT_EQ(Received(0).at("cmd"), "PING");
  EXPECT_EQ(Received(1).at("cmd"), "RESET");
  // The row started online. A successful reset marks it offline all the same.
  EXPECT_EQ(Status("C1"), "offline");
}

TEST_F(ControllerBusApiTest, ResetOfASilentBoardIsRefusedAndMarksItOffline) {
  board_.SetScript(Rules({Ignore("PING")}));
  ExpectAnswer(Call(ExecuteCommand, R"({"command":"RESET"})"), 503,
               R"({"success":false,"error":"CONTROLLER_OFFLINE_MANUAL_RESET_REQUIRED"})");
  EXPECT_EQ(Status("C1"), "offline");
  const auto got = board_.Received();
  // Exactly one packet: after the unanswered ping the RESET itself must not be sent.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(json::Parse(got[0]).at("cmd"), "PING");
}

TEST_F(ControllerBusApiTest, BodiesThatDoNotBindAnswer400AndSendNothing) {
  struct Case {
    Handler handler;
    std::string body, error;
  };
  // The fractional baud rate is refused rather than rounded, and a number in quotes is not
  // accepted as a number.
  const Case cases[] = {
      {ExecuteCommand, "", ""},  // the decoder's own text, whatever it is
      {ExecuteCommand, "[1]", "json: cannot unmarshal array into value of type CommandRequest"},
      {ExecuteCommand, R"({"command":5})",
       "json: cannot unmarshal number 5 into field CommandRequest.command of type string"},
      {ExecuteCommand, R"({"args":{"a":1}})",
       "json: cannot unmarshal object into field CommandRequest.args of type []interface {}"},
      {ExecuteCommand, R"({"params":[1]})",
       "json: cannot unmarshal array into field CommandRequest.params of type map[string]interface {}"},
      {ScanBus, R"({"busPort":"UART_BUS_1","rangeTo":"32"})",
       "json: cannot unmarshal string into field ScanBusRequest.rangeTo of type int64"},
      {ScanBus, R"({"busPort":"UART_BUS_1","baudRate":9600.5})",
       "json: cannot unmarshal number 9600.5 into field ScanBusRequest.baudRate of type int64"},
      {WriteModbusRegister, R"("x")", "json: cannot unmarshal string into value of type ModbusWriteRequest"},
      {WriteModbusRegister, R"({"busPort":"UART_BUS_1","register":true})",
       "json: cannot unmarshal bool into field ModbusWriteRequest.register of type int64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto res = Call(c.handler, c.body);
    EXPECT_EQ(res.status, 400);
    const json::Value answer = json::Parse(res.body);
    EXPECT_EQ(answer.at("success"), false);
    // An empty expected text means that any non-empty error will do.
    if (c.error.empty()) {
      EXPECT_FALSE(answer.at("error").get<std::string>().empty());
    } else {
      EXPECT_EQ(answer.at("error"), c.error);
    }
  }
  // Checked once after the loop, so it covers every row: a body that fails to decode must not
  // reach the board.
  EXPECT_TRUE(board_.Received().empty());
}

TEST_F(ControllerBusApiTest, ScanSendsTheResolvedPinsAndAnswersTheWholeReply) {
  board_.SetScript(Rules({Answer("MODBUS_SCAN", R"({"ok":1,"found":[2],"baud":9600,"count":1})")}));
  const auto res = Call(ScanBus, R"({"busPort":"UART_BUS_1","baudRate":9600,"rangeFrom":1,"rangeTo":3,
                                    "timeout":100,"probeFC":2})");
  const json::Value sent = Received(0);
  EXPECT_EQ(sent.at("cmd"), "MODBUS_SCAN");
  // Pins 0 and 1 come from the template for C1's type, not from the request. The unsupported probe
  // function 2 is missing from the packet.
  EXPECT_EQ(sent.at("params"), json::Parse(R"({"baud":9600,"rangeFrom":1,"rangeTo":3,"rx":0,"timeout":100,"tx":1})"));
  ExpectAnswer(
      res, 200,
      R"({"success":true,"data":{"ok":1,"found":[2],"baud":9600,"count":1,"id":)" + json::Dump(sent.at("id")) + "}}");
}

TEST_F(ControllerBusApiTest, RegisterWriteSendsModbusRtuAndAnswersTheReplyData) {
  board_.SetScript(Rules({Answer("MODBUS_RTU", R"({"ok":1,"data":[0,40,0,7]})")}));
  ExpectAnswer(Call(WriteModbusRegister, R"({"busPort":"UART_BUS_1","baudRate":9600,"slaveId":3,"register":40,
                                             "value":7})"),
               200, R"({"success":true,"data":[0,40,0,7]})");
  const json::Value sent = Received(0);
  EXPECT_EQ(sent.at("cmd"), "MODBUS_RTU");
  EXPECT_EQ(sent.at("params"),
            json::Parse(R"({"baud":9600,"funcCode":6,"rx":0,"slaveId":3,"startAddr":40,"tx":1,"value":7})"));
}

TEST_F(ControllerBusApiTest, BusToolsRefuseWhatCannotReachAUartBus) {
  AddController("GONE", kType, 9, /*deleted=*/true);
  AddController("ODD", "No_Such_Board", 9);
  struct Case {
    std::string id, busPort;
    int status;
    std::string error;
  };
  // The controller is looked up before the bus port, so missing and deleted rows give 404. After
  // that, a port that is no UART bus, an empty port and a type without a template all end in the
  // same 400 text, which quotes port and type as given.
  const Case cases[] = {
      {"missing", "UART_BUS_1", 404, "Controller not found"},
      {"GONE", "UART_BUS_1", 404, "Controller not found"},
      {"C1", "I2C_BUS_1", 400,
       "Cannot resolve bus port 'I2C_BUS_1' to physical pins for controller type 'Arduino_Uno_R4_WiFi'"},
      {"C1", "", 400, "Cannot resolve bus port '' to physical pins for controller type 'Arduino_Uno_R4_WiFi'"},
      {"ODD", "UART_BUS_1", 400,
       "Cannot resolve bus port 'UART_BUS_1' to physical pins for controller type 'No_Such_Board'"},
  };
  for (Handler h : {ScanBus, WriteModbusRegister}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.id + " " + c.busPort);
      // One body serves both handlers: rangeTo is for the scan and slaveId for the register write.
      const json::Value body = json::Map({{"busPort", c.busPort}, {"rangeTo", 3}, {"slaveId", 1}});
      ExpectAnswer(Call(h, json::Dump(body), c.id), c.status, json::Dump(http::Fail(c.error)));
    }
  }
  EXPECT_TRUE(board_.Received().empty());
}

TEST_F(ControllerBusApiTest, PacketIdsAreMillisecondsModuloAMillionAndNeverRepeat) {
  using Clock = std::chrono::system_clock;
  // The last six digits are 999998, two steps before the wrap, so three calls in the same
  // millisecond cross it: 999998, 999999, then 0.
  Clock::time_point now = Clock::time_point(std::chrono::milliseconds(1'765'000'999'998));
  // A separate context, because the clock is passed in at construction. The lambda captures now by
  // reference, so moving it below moves the context's clock.
  ControllerBusContext ctx(*db_, bus_, testing::BuiltInTemplates(), *manager_, *hardware_, {}, [&] { return now; });
  EXPECT_EQ(ctx.NextPacketId(), "999998");
  EXPECT_EQ(ctx.NextPacketId(), "999999");  // same millisecond: the next one
  EXPECT_EQ(ctx.NextPacketId(), "0");
  now += std::chrono::seconds(10);
  // Ten seconds later the clock ends in 009998. It is ahead of the last id again, so it is used
  // directly, and the id has no leading zeros.
  EXPECT_EQ(ctx.NextPacketId(), "9998");
}

}  // namespace
}  // namespace vm::inventory
