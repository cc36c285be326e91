#include "board/serial_transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>

#include "board_sim.h"
#include "sim_rules.h"

namespace vm::board {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char* const kNotConnected = "serial port not connected";
const char* const kTimeout = "firmware response timeout (3s)";
constexpr auto kLimit = 10s;

sim::Rule Raw(std::string cmd, std::string text, int delayMs = 0) {
  sim::Rule r;
  r.cmd = std::move(cmd);
  r.raw = std::move(text);
  r.delayMs = delayMs;
  return r;
}

sim::Rule Reply(std::string cmd, json::Value reply, int delayMs = 0) {
  sim::Rule r;
  r.cmd = std::move(cmd);
  r.reply = std::move(reply);
  r.delayMs = delayMs;
  return r;
}

sim::Rule Refuse(std::string cmd, std::string error, int delayMs = 0) {
  sim::Rule r;
  r.cmd = std::move(cmd);
  r.error = std::move(error);
  r.delayMs = delayMs;
  return r;
}

sim::Script WithRules(std::vector<sim::Rule> rules) {
  sim::Script s;
  s.rules = std::move(rules);
  return s;
}

// A loopback port that nobody listens on.
int ClosedPort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acc(io, {boost::asio::ip::address_v4::loopback(), 0});
  return acc.local_endpoint().port();
}

// What the transport hands its owner: messages, and the error and close calls in order.
class SerialRecorder {
 public:
  void Attach(SerialTransport& t) {
    t.OnMessage([this](const json::Value& v) { Add(messages_, v); });
    t.OnError([this](const Error& e) { Add(events_, "error: " + e.Message()); });
    t.OnClose([this] { Add(events_, std::string("close")); });
  }
  void Clear() {
    std::lock_guard lk(mu_);
    messages_.clear();
    events_.clear();
  }
  // Waits for a message that `pred` accepts.
  bool WaitMessage(const std::function<bool(const json::Value&)>& pred) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kLimit, [&] { return std::any_of(messages_.begin(), messages_.end(), pred); });
  }
  bool WaitKey(const std::string& key) {
    return WaitMessage([&](const json::Value& v) { return v.is_object() && v.contains(key); });
  }
  bool WaitEvents(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kLimit, [&] { return events_.size() >= n; });
  }
  std::vector<json::Value> Messages() {
    std::lock_guard lk(mu_);
    return messages_;
  }
  std::vector<std::string> Events() {
    std::lock_guard lk(mu_);
    return events_;
  }

 private:
  template <typename T, typename V>
  void Add(std::vector<T>& to, V v) {
    {
      std::lock_guard lk(mu_);
      to.push_back(std::move(v));
    }
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json::Value> messages_;
  std::vector<std::string> events_;
};

bool IsReady(const json::Value& v) { return json::GetString(v, "msg") == "READY"; }

class SerialTransportTest : public ::testing::Test {
 protected:
  // Starts a board on a pseudo-terminal, connects a fresh transport to it and waits until the
  // READY line has reached the handler; the recorder then starts empty.
  void Open(sim::Script script = {}) {
    Close();
    board = std::make_unique<sim::BoardSim>(std::move(script));
    auto path = board->StartPty();
    ASSERT_TRUE(path.ok()) << path.error().Message();
    transport = std::make_unique<SerialTransport>();
    recorder.Attach(*transport);
    Status st = transport->Connect(*path, json::Map({{"baudRate", 115200}}));
    ASSERT_TRUE(st.ok()) << st.error().Message();
    ASSERT_TRUE(recorder.WaitMessage(IsReady));
    recorder.Clear();
  }
  void Close() {
    transport.reset();
    board.reset();
    recorder.Clear();
  }
  // Pushes a marker line and waits for it: every line pushed or answered before it has been handled.
  void Settle() {
    board->Push(R"({"marker":1})");
    ASSERT_TRUE(recorder.WaitKey("marker"));
  }
  // Pushes a JSON line and waits until the handler got it: the transport has seen it and did not
  // take it as a reply.
  void PushPassedOn(const std::string& line) {
    board->Push(line);
    const json::Value v = json::Parse(line);
    ASSERT_TRUE(recorder.WaitMessage([&](const json::Value& m) { return m == v; })) << line;
  }
  // SendJSON on a task of its own.
  std::future<Result<json::Value>> SendJSONAsync(json::Value payload) {
    return std::async(std::launch::async, [this, p = std::move(payload)]() mutable { return transport->SendJSON(p); });
  }

  SerialRecorder recorder;
  std::unique_ptr<sim::BoardSim> board;
  std::unique_ptr<SerialTransport> transport;
};

TEST_F(SerialTransportTest, ConnectReturnsOnceTheBoardIsReady) {
  struct Case {
    const char* name;
    const char* readyLine;
  } cases[] = {
      {"ready", R"({"ok":1,"msg":"READY","model":"X"})"},
      {"announce", R"({"type":"ANNOUNCE","model":"X"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Script script;
    script.bootLines = {"booting"};
    script.readyAfterMs = 1000;
    script.readyLine = c.readyLine;
    sim::BoardSim readyBoard(script);
    auto path = readyBoard.StartPty();
    ASSERT_TRUE(path.ok()) << path.error().Message();
    SerialRecorder rec;
    SerialTransport t;
    rec.Attach(t);
    auto start = Clock::now();
    Status st = t.Connect(*path, json::Map({{"baudRate", 115200}}));
    auto took = Clock::now() - start;
    ASSERT_TRUE(st.ok()) << st.error().Message();
    EXPECT_TRUE(t.IsConnected());
    // The board prints its ready line a second after the port opened: Connect waited for it, and
    // did not sit out the whole 7 s.
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 6s);
    // The ready line is a message like any other, decoded with numbers as doubles.
    ASSERT_TRUE(rec.WaitKey("model"));
    auto messages = rec.Messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], json::Parse(R"({"type":"log","message":"booting"})"));
    EXPECT_EQ(messages[1], json::Parse(c.readyLine));
    if (messages[1].contains("ok")) {
      EXPECT_TRUE(messages[1]["ok"].is_number_float());
    }
  }
}

TEST_F(SerialTransportTest, ConnectProceedsAfterSevenSecondsWithoutReady) {
  sim::Script script;
  script.readyAfterMs = std::nullopt;
  board = std::make_unique<sim::BoardSim>(script);
  auto path = board->StartPty();
  ASSERT_TRUE(path.ok()) << path.error().Message();
  transport = std::make_unique<SerialTransport>();
  auto start = Clock::now();
  Status st = transport->Connect(*path, json::Value::object());
  EXPECT_GE(Clock::now() - start, 7s);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_TRUE(transport->IsConnected());
  // The link works all the same.
  json::Value req = json::Map({{"cmd", "INFO"}});
  auto reply = transport->SendJSON(req);
  ASSERT_TRUE(reply.ok()) << reply.error().Message();
  EXPECT_EQ(json::Parse(reply->get<std::string>()), json::Parse(R"({"ok":1})"));
}

TEST_F(SerialTransportTest, SendWritesThePacketLine) {
  Open();
  HardwarePacket relay;
  relay.Cmd = "RELAY_SET";
  relay.Pins = {{"D5", 5, "default"}};
  relay.State = 1;
  relay.TTL = 30;
  HardwarePacket ping;
  ping.Cmd = "PING";
  ping.ID = "12";
  HardwarePacket mode;
  mode.Cmd = "SET_MODE";
  mode.ID = "42";
  mode.Params = json::Map({{"mode", "sleep"}});
  HardwarePacket badI2c;
  badI2c.Cmd = "I2C_TRANSFER";
  badI2c.Addr = 72;

  struct Case {
    const HardwarePacket* packet;
    const char* line;   // what goes out; nullptr: nothing
    const char* error;  // the answer's error, when it fails
  } cases[] = {
      {&relay, "RELAY_SET|D5_5|1|30", nullptr},
      {&ping, R"({"cmd":"PING","id":12})", nullptr},
      {&badI2c, nullptr, "I2C_TRANSFER requires addr and count"},
      {&mode, R"({"cmd":"SET_MODE","id":42,"params":{"mode":"sleep"}})", nullptr},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.packet->Cmd);
    auto sent = transport->Send(*c.packet);
    if (c.error) {
      ASSERT_FALSE(sent.ok());
      EXPECT_EQ(sent.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(sent.ok()) << sent.error().Message();
    EXPECT_EQ(*sent, c.line);
    expected.push_back(c.line);
  }
  ASSERT_TRUE(board->WaitReceived(expected.size(), kLimit));
  EXPECT_EQ(board->Received(), expected);
  // The replies to raw packets reach the message handler.
  ASSERT_TRUE(recorder.WaitMessage([](const json::Value& v) { return json::GetNumber(v, "id") == 42; }));
  EXPECT_TRUE(recorder.WaitMessage([](const json::Value& v) { return json::GetNumber(v, "id") == 12; }));
}

TEST_F(SerialTransportTest, SendJSONAnswersTheNextLineThatIsNotAReadyLine) {
  struct Case {
    const char* name;
    std::string answer;    // the board's answer, verbatim (each line ends in CR LF)
    std::string reply;     // what SendJSON answers
    const char* passedOn;  // the message the handler gets meanwhile, as JSON; nullptr: none
  } cases[] = {
      {"json", R"({"ok":1,"temp":21.5})", R"({"ok":1,"temp":21.5})", nullptr},
      {"text without brace", "DEBUG x", "DEBUG x", nullptr},
      {"prefix before brace", R"(noise {"id":7})", R"({"id":7})", nullptr},
      {"padded", "  \t{\"ok\":1}  ", R"({"ok":1})", nullptr},
      {"broken json", R"({"ok":)", R"({"ok":)", nullptr},
      {"ready line first", "{\"ok\":1,\"msg\":\"READY\"}\n{\"ok\":2}", R"({"ok":2})", R"({"ok":1,"msg":"READY"})"},
      {"announce line first", "{\"type\":\"ANNOUNCE\"}\n{\"ok\":3}", R"({"ok":3})", R"({"type":"ANNOUNCE"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Open(WithRules({Raw("READ", c.answer)}));
    json::Value req = json::Map({{"cmd", "READ"}, {"id", 7}});
    auto reply = transport->SendJSON(req);
    ASSERT_TRUE(reply.ok()) << reply.error().Message();
    ASSERT_TRUE(reply->is_string());
    EXPECT_EQ(reply->get<std::string>(), c.reply);
    EXPECT_EQ(board->Received(), std::vector<std::string>{R"({"cmd":"READ","id":7})"});
    // The reply line is not passed on; a ready line is.
    Settle();
    std::vector<json::Value> expected;
    if (c.passedOn) expected.push_back(json::Parse(c.passedOn));
    expected.push_back(json::Parse(R"({"marker":1})"));
    EXPECT_EQ(recorder.Messages(), expected);
  }
}

// A request with an id is answered only by a line with that id or without any; the board's own
// messages never answer it. Each line under test arrives while the request waits and reaches the
// handler; the request's own reply comes after it.
TEST_F(SerialTransportTest, SendJSONSkipsTheBoardsOwnLinesAndOtherRequestsReplies) {
  struct Case {
    const char* name;
    const char* line;   // arrives first, must not answer
    const char* reply;  // the request's own reply
  } cases[] = {
      {"telemetry", R"({"type":"telemetry","t":21.5})", R"({"id":4321,"ok":0,"error":"pin busy"})"},
      {"telemetry in capitals with the same id", R"({"type":"TELEMETRY","t":21.5,"id":4321})",
       R"({"id":4321,"ok":0,"error":"pin busy"})"},
      {"log message", R"({"type":"log","message":"pump on","id":4321})", R"({"id":"4321","ok":0,"error":"pin busy"})"},
      {"heartbeat", R"({"type":"Heartbeat","uptime":12})", R"({"id":4321,"ok":0,"error":"pin busy"})"},
      {"boot", R"({"type":"boot","id":4321})", R"({"id":4321,"ok":0,"error":"pin busy"})"},
      {"ready type", R"({"type":"ready","ok":1})", R"({"id":4321,"ok":0,"error":"pin busy"})"},
      {"announce type", R"({"type":"announce","model":"X"})", R"({"id":4321,"ok":0,"error":"pin busy"})"},
      {"another request's reply", R"({"id":999,"ok":1})", R"({"id":4321,"ok":0,"error":"pin busy"})"},
      {"another id as text", R"({"id":"4320","ok":1})", R"({"id":4321.0,"ok":0,"error":"pin busy"})"},
      // Cut to its whole part, not rounded: 4320.9 is request 4320.
      {"another id as a fraction", R"({"id":4320.9,"ok":1})", R"({"id":4321.7,"ok":0,"error":"pin busy"})"},
      {"text id of the same digits padded", R"({"id":" 4321","ok":1})", R"({"id":4321,"ok":0,"error":"pin busy"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Open(WithRules({Silent("DIGITAL_WRITE")}));
    auto answer = SendJSONAsync(json::Map({{"cmd", "DIGITAL_WRITE"}, {"id", 4321}, {"pin", 5}, {"value", 1}}));
    ASSERT_TRUE(board->WaitReceived(1, kLimit));
    PushPassedOn(c.line);
    board->Push(c.reply);
    auto reply = answer.get();
    ASSERT_TRUE(reply.ok()) << reply.error().Message();
    EXPECT_EQ(json::Parse(reply->get<std::string>()), json::Parse(c.reply));
    // The reply itself is not passed on.
    Settle();
    EXPECT_EQ(recorder.Messages(), (std::vector<json::Value>{json::Parse(c.line), json::Parse(R"({"marker":1})")}));
  }
}

// The board refuses a write after a while, chattering meanwhile: the refusal is the answer.
TEST_F(SerialTransportTest, RefusalIsTheAnswerWhileTheBoardChatters) {
  sim::Script script = WithRules({Refuse("DIGITAL_WRITE", "pin busy", 400)});
  script.chatter = {R"({"type":"telemetry","t":21.5})", R"({"id":999,"ok":1})"};
  script.chatterEveryMs = 50;
  Open(script);
  json::Value req = json::Map({{"cmd", "DIGITAL_WRITE"}, {"id", 4321}, {"pin", 5}, {"value", 1}});
  auto reply = transport->SendJSON(req);
  ASSERT_TRUE(reply.ok()) << reply.error().Message();
  EXPECT_EQ(json::Parse(reply->get<std::string>()), json::Parse(R"({"error":"pin busy","id":4321,"ok":0})"));
  // The chatter went to the handler.
  EXPECT_TRUE(recorder.WaitMessage([](const json::Value& v) { return json::GetString(v, "type") == "telemetry"; }));
  EXPECT_TRUE(recorder.WaitMessage([](const json::Value& v) { return json::GetNumber(v, "id") == 999; }));
}

// A request that timed out is answered late; that reply must not settle the next request.
TEST_F(SerialTransportTest, LateReplyOfATimedOutRequestNeverAnswersTheNextOne) {
  sim::Rule late = Reply("READ", json::Map({{"ok", 1}, {"late", 1}}), 3500);
  Open(WithRules({late, Silent("OFF")}));
  json::Value first = json::Map({{"cmd", "READ"}, {"id", 1001}});
  auto timedOut = transport->SendJSON(first);
  ASSERT_FALSE(timedOut.ok());
  EXPECT_EQ(timedOut.error().Message(), kTimeout);

  auto next = SendJSONAsync(json::Map({{"cmd", "OFF"}, {"id", 1002}}));
  ASSERT_TRUE(board->WaitReceived(2, kLimit));
  // The late reply arrives while the second request waits and goes to the handler.
  ASSERT_TRUE(recorder.WaitKey("late"));
  board->Push(R"({"id":1002,"ok":0,"error":"relay stuck"})");
  auto reply = next.get();
  ASSERT_TRUE(reply.ok()) << reply.error().Message();
  EXPECT_EQ(json::Parse(reply->get<std::string>()), json::Parse(R"({"error":"relay stuck","id":1002,"ok":0})"));
  EXPECT_EQ(recorder.Messages(), std::vector<json::Value>{json::Parse(R"({"id":1001,"late":1,"ok":1})")});
}

// Without an id of its own a request keeps the position rule: any line that is not the board's
// own message is its reply, whatever id it carries.
TEST_F(SerialTransportTest, RequestWithoutAnIdTakesTheNextReplyWhateverItsId) {
  Open(WithRules({Silent("READ")}));
  auto answer = SendJSONAsync(json::Map({{"cmd", "READ"}}));
  ASSERT_TRUE(board->WaitReceived(1, kLimit));
  PushPassedOn(R"({"type":"telemetry","t":21.5})");
  board->Push(R"({"id":999,"ok":1})");
  auto reply = answer.get();
  ASSERT_TRUE(reply.ok()) << reply.error().Message();
  EXPECT_EQ(json::Parse(reply->get<std::string>()), json::Parse(R"({"id":999,"ok":1})"));
}

// A raw packet holds the link until a line that may be its reply: the board's own messages and
// other requests' replies do not end the hold. A JSON request without an id waits behind it and
// would take any of those lines as its reply if the hold ended early.
TEST_F(SerialTransportTest, RawHoldEndsOnlyWithALineThatMayBeThePacketsReply) {
  struct Case {
    const char* name;
    const char* packetId;  // empty: the command is the request id
    const char* cmd;
    std::vector<std::string> holding;  // JSON lines that keep the hold
    const char* release;               // the line that ends it
  } cases[] = {
      {"numeric id",
       "5",
       "PING",
       {R"({"type":"telemetry","t":21.5})", R"({"id":6,"ok":1})", R"({"type":"Heartbeat","id":5})"},
       R"({"id":5,"ok":1})"},
      {"id as text", "5", "PING", {R"({"id":"6","ok":1})"}, R"({"id":"5","ok":1})"},
      {"command as id",
       "",
       "RELAY_SET",
       {R"({"id":"PING","ok":1})", R"({"type":"log","message":"x"})"},
       R"({"id":"RELAY_SET","ok":1})"},
      {"reply without id", "5", "PING", {R"({"id":7,"ok":1})"}, R"({"ok":1})"},
      {"text line", "5", "PING", {R"({"type":"boot"})"}, "DEBUG relay on"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Open(WithRules({Silent("*")}));
    HardwarePacket packet;
    packet.ID = c.packetId;
    packet.Cmd = c.cmd;
    if (packet.Cmd == "RELAY_SET") {
      packet.Pins = {{"D5", 5, "default"}};
      packet.State = 1;
    }
    ASSERT_TRUE(transport->Send(packet).ok());
    ASSERT_TRUE(board->WaitReceived(1, kLimit));
    auto answer = SendJSONAsync(json::Map({{"cmd", "GET"}}));
    for (const auto& line : c.holding) PushPassedOn(line);
    EXPECT_EQ(board->Received().size(), 1u) << "the request behind the hold was written";
    board->Push(c.release);
    ASSERT_TRUE(board->WaitReceived(2, kLimit));
    EXPECT_EQ(board->Received()[1], R"({"cmd":"GET"})");
    board->Push(R"({"get":1})");
    auto reply = answer.get();
    ASSERT_TRUE(reply.ok()) << reply.error().Message();
    EXPECT_EQ(json::Parse(reply->get<std::string>()), json::Parse(R"({"get":1})"));
  }
}

TEST_F(SerialTransportTest, LinesWithoutAWaitingRequestReachTheHandler) {
  Open();
  struct Case {
    const char* line;
    const char* message;  // as JSON; nullptr: nothing reaches the handler
  } cases[] = {
      {"hello", R"({"type":"log","message":"hello"})"},
      {"{not json", R"({"type":"log","message":"{not json"})"},
      {R"(  {"a":1}  )", R"({"a":1})"},
      {R"(boot: {"b":[1,2]})", R"({"b":[1,2]})"},
      {R"({"a":1} trailing)", R"({"type":"log","message":"{\"a\":1} trailing"})"},
      {"   ", nullptr},
      {"42", R"({"type":"log","message":"42"})"},
  };
  std::vector<json::Value> expected;
  for (const auto& c : cases) {
    board->Push(c.line);
    if (c.message) expected.push_back(json::Parse(c.message));
  }
  Settle();
  expected.push_back(json::Parse(R"({"marker":1})"));
  EXPECT_EQ(recorder.Messages(), expected);
}

TEST_F(SerialTransportTest, SilenceTimesOutAndTheLateReplyReachesTheHandler) {
  Open(WithRules({Reply("SLOW", json::Map({{"late", 1}}), 4000)}));
  json::Value req = json::Map({{"cmd", "SLOW"}});
  auto start = Clock::now();
  auto reply = transport->SendJSON(req);
  EXPECT_GE(Clock::now() - start, 3s);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().Message(), kTimeout);
  ASSERT_TRUE(recorder.WaitKey("late"));
  EXPECT_EQ(recorder.Messages(), std::vector<json::Value>{json::Parse(R"({"late":1})")});
}

// A raw packet's reply must not become the answer of a JSON request sent right after it.
TEST_F(SerialTransportTest, RawReplyIsNotTakenByAFollowingSendJSON) {
  // The raw reply comes first, while the JSON request would be waiting for its own.
  Open(WithRules({Reply("PING", json::Map({{"pong", 1}}), 300), Reply("GET", json::Map({{"get", 1}}), 600)}));
  HardwarePacket ping;
  ping.Cmd = "PING";
  ping.ID = "1";
  auto sent = transport->Send(ping);
  ASSERT_TRUE(sent.ok()) << sent.error().Message();
  json::Value req = json::Map({{"cmd", "GET"}});
  auto reply = transport->SendJSON(req);
  ASSERT_TRUE(reply.ok()) << reply.error().Message();
  EXPECT_EQ(json::Parse(reply->get<std::string>()), json::Parse(R"({"get":1})"));
  ASSERT_TRUE(recorder.WaitKey("pong"));
  EXPECT_EQ(recorder.Messages(), std::vector<json::Value>{json::Parse(R"({"id":1,"pong":1})")});
  EXPECT_EQ(board->Received(), (std::vector<std::string>{R"({"cmd":"PING","id":1})", R"({"cmd":"GET"})"}));
}

// A raw packet whose reply never comes holds the link for 3 s at most.
TEST_F(SerialTransportTest, RawHoldLapsesWithoutAReply) {
  Open(WithRules({Silent("PING")}));
  HardwarePacket ping;
  ping.Cmd = "PING";
  ASSERT_TRUE(transport->Send(ping).ok());
  json::Value req = json::Map({{"cmd", "GET"}});
  auto reply = transport->SendJSON(req);
  ASSERT_TRUE(reply.ok()) << reply.error().Message();
  EXPECT_EQ(json::Parse(reply->get<std::string>()), json::Parse(R"({"ok":1})"));
}

TEST_F(SerialTransportTest, ConcurrentSendJSONEachGetTheirOwnReply) {
  Open(WithRules({Reply("A", json::Map({{"a", 1}}), 200), Reply("B", json::Map({{"b", 1}}))}));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto ask = [this](const char* cmd) {
      json::Value req = json::Map({{"cmd", cmd}});
      auto r = transport->SendJSON(req);
      return r.ok() ? json::Parse(r->get<std::string>()) : json::Value(r.error().Message());
    };
    auto a = std::async(std::launch::async, ask, "A");
    auto b = std::async(std::launch::async, ask, "B");
    EXPECT_EQ(a.get(), json::Parse(R"({"a":1})"));
    EXPECT_EQ(b.get(), json::Parse(R"({"b":1})"));
  }
  Settle();
  EXPECT_EQ(recorder.Messages().size(), 1u);  // only the marker: no reply was passed on
}

TEST_F(SerialTransportTest, BrokenLinkReportsErrorThenCloseOnce) {
  Open(WithRules({Silent("HOLD")}));
  json::Value hold = json::Map({{"cmd", "HOLD"}});
  auto holding = std::async(std::launch::async, [&] { return transport->SendJSON(hold); });
  ASSERT_TRUE(board->WaitReceived(1, kLimit));
  // Waits behind the held exchange; the break must wake it.
  json::Value next = json::Map({{"cmd", "NEXT"}});
  auto waiting = std::async(std::launch::async, [&] { return transport->SendJSON(next); });

  board->BreakSerial();
  ASSERT_TRUE(recorder.WaitEvents(2));
  auto events = recorder.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].starts_with("error: ")) << events[0];
  EXPECT_EQ(events[1], "close");
  EXPECT_FALSE(transport->IsConnected());

  auto second = waiting.get();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Message(), kNotConnected);
  auto first = holding.get();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().Message(), kTimeout);

  HardwarePacket ping;
  ping.Cmd = "PING";
  auto sent = transport->Send(ping);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().Message(), kNotConnected);
  // Closed already: Disconnect has nothing to do and calls no handler again.
  EXPECT_TRUE(transport->Disconnect().ok());
  transport.reset();
  EXPECT_EQ(recorder.Events().size(), 2u);
}

TEST_F(SerialTransportTest, DisconnectClosesOnceAndQuietly) {
  Open();
  ASSERT_TRUE(transport->Disconnect().ok());
  EXPECT_FALSE(transport->IsConnected());
  EXPECT_EQ(recorder.Events(), std::vector<std::string>{"close"});
  EXPECT_TRUE(transport->Disconnect().ok());
  // The reader ended without reporting the closed port as an error.
  transport.reset();
  EXPECT_EQ(recorder.Events(), std::vector<std::string>{"close"});
}

// The close handler runs once the port lock is released: it may call back into the transport.
TEST_F(SerialTransportTest, CloseHandlerMayCallBackIntoTheTransport) {
  Open();
  std::vector<std::string> seen;
  transport->OnClose([&] {
    seen.push_back(transport->Disconnect().ok() ? "disconnect ok" : "disconnect failed");
    HardwarePacket ping;
    ping.Cmd = "PING";
    auto sent = transport->Send(ping);
    seen.push_back(sent.ok() ? "sent" : sent.error().Message());
  });
  ASSERT_TRUE(transport->Disconnect().ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"disconnect ok", kNotConnected}));
}

TEST_F(SerialTransportTest, NeverConnectedRefusesTrafficAndDisconnectsQuietly) {
  SerialTransport t;
  recorder.Attach(t);
  HardwarePacket ping;
  ping.Cmd = "PING";
  json::Value req = json::Map({{"cmd", "INFO"}});
  struct Case {
    const char* name;
    std::function<Status()> call;
  } cases[] = {
      {"Send",
       [&]() -> Status {
         auto r = t.Send(ping);
         return r.ok() ? Status() : Status(r.error());
       }},
      {"SendJSON",
       [&]() -> Status {
         auto r = t.SendJSON(req);
         return r.ok() ? Status() : Status(r.error());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = c.call();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Message(), kNotConnected);
  }
  EXPECT_FALSE(t.IsConnected());
  EXPECT_TRUE(t.Disconnect().ok());
  EXPECT_TRUE(recorder.Events().empty());
}

TEST_F(SerialTransportTest, OverlongLineWithoutNewlineIsDropped) {
  Open();
  const std::string flood(10000, 'a');
  board->Push(flood);
  board->Push(R"({"after":1})");
  ASSERT_TRUE(recorder.WaitKey("after"));
  auto messages = recorder.Messages();
  ASSERT_FALSE(messages.empty());
  for (size_t i = 0; i + 1 < messages.size(); ++i) {
    // At most the tail after the dropped bytes arrives, as a log line.
    std::string text = json::GetString(messages[i], "message");
    EXPECT_EQ(json::GetString(messages[i], "type"), "log");
    EXPECT_LT(text.size(), flood.size());
    EXPECT_EQ(text.find_first_not_of('a'), std::string::npos);
  }
  EXPECT_EQ(messages.back(), json::Parse(R"({"after":1})"));
}

TEST_F(SerialTransportTest, ProxyLinkDialsAndSetsTheBaudRate) {
  sim::BoardSim proxyBoard;
  auto tcpPort = proxyBoard.StartTcp();
  ASSERT_TRUE(tcpPort.ok()) << tcpPort.error().Message();
  auto controlPort = proxyBoard.StartProxyControl();
  ASSERT_TRUE(controlPort.ok()) << controlPort.error().Message();
  const std::string address = "tcp://127.0.0.1:" + std::to_string(*tcpPort);

  struct Case {
    const char* name;
    json::Value options;
    int baud;
  } cases[] = {
      {"default", json::Value::object(), 9600},
      {"integer", json::Map({{"baudRate", 115200}}), 115200},
      {"decoded double", json::Parse(R"({"baudRate":57600})"), 57600},
      {"not a number", json::Map({{"baudRate", "fast"}}), 9600},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    SerialTransport t(*controlPort);
    Status st = t.Connect(address, c.options);
    ASSERT_TRUE(st.ok()) << st.error().Message();
    ASSERT_TRUE(proxyBoard.WaitBaudCalls(i + 1, kLimit));
    EXPECT_EQ(proxyBoard.BaudCalls().back(), c.baud);
    json::Value req = json::Map({{"cmd", "INFO"}, {"id", static_cast<int>(i)}});
    auto reply = t.SendJSON(req);
    ASSERT_TRUE(reply.ok()) << reply.error().Message();
    EXPECT_EQ(json::Parse(reply->get<std::string>()), json::Map({{"id", static_cast<int>(i)}, {"ok", 1}}));
    EXPECT_TRUE(t.Disconnect().ok());
  }
  EXPECT_EQ(proxyBoard.BaudCalls().size(), std::size(cases));

  // A proxy control endpoint that does not answer only costs a warning.
  SerialTransport t(ClosedPort());
  Status st = t.Connect(address, json::Value::object());
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_TRUE(t.IsConnected());
}

TEST_F(SerialTransportTest, ConnectFailsWhenThePortCannotBeOpened) {
  const char* addresses[] = {
      "/dev/no-such-serial-port",
      "tcp://127.0.0.1",  // no port
  };
  std::vector<std::string> all(std::begin(addresses), std::end(addresses));
  all.push_back("tcp://127.0.0.1:" + std::to_string(ClosedPort()));
  for (const auto& address : all) {
    SCOPED_TRACE(address);
    SerialTransport t(ClosedPort());
    recorder.Attach(t);
    Status st = t.Connect(address, json::Value::object());
    ASSERT_FALSE(st.ok());
    EXPECT_FALSE(st.error().Message().empty());
    EXPECT_FALSE(t.IsConnected());
  }
  EXPECT_TRUE(recorder.Events().empty());
}

}  // namespace
}  // namespace vm::board
