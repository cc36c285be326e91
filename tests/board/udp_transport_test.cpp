/*
 * Runs a UDP transport against a simulated board and checks what goes out on the wire, what the
 * send calls return and what reaches the handlers. In the fixture tests, Start scripts the board,
 * attaches the recorder and connects; the body then compares the board's log of requests with the
 * recorder's log of messages, errors and closes. Tests that need to control replies script
 * silence, send from a second thread, wait until the board holds the request and then push
 * datagrams by hand. Handlers may run on the transport's reader thread, so the recorder locks its
 * lists and tests wait on it before reading. The port and lifecycle tests use a bare transport,
 * since a UDP link needs no peer to connect.
 */
#include "board/udp_transport.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>

#include "board_sim.h"
#include "net_test_util.h"
#include "sim_rules.h"

namespace vm::board {
namespace {

using namespace std::chrono_literals;
using json::Parse;

// A bound for failure, not a delay: each wait returns as soon as its condition holds. It is longer
// than the two seconds a request waits for its reply.
constexpr auto kUdpLimit = 5s;  // upper bound for waits on events that must happen

// Everything the transport reports through its handlers. `onClose`, when set, runs inside the
// close handler, before the close is recorded: once the close shows, `onClose` has finished.
class UdpRecorder {
 public:
  // The handlers capture this recorder by address, so it has to outlive the transport. Attach
  // before Connect, so that no early event goes unrecorded.
  void Attach(UdpTransport& t) {
    t.OnMessage([this](const json::Value& v) {
      std::lock_guard lock(mu_);
      messages_.push_back(v);
      cv_.notify_all();
    });
    t.OnClose([this] {
      // Runs without mu_ held, so the hook may call the transport or this recorder's own getters
      // without deadlock. Because the event is added afterwards, a test woken by "close" can read
      // whatever the hook wrote.
      if (onClose) onClose();
      std::lock_guard lock(mu_);
      ++closes_;
      events_.push_back("close");
      cv_.notify_all();
    });
    t.OnError([this](const Error& e) {
      std::lock_guard lock(mu_);
      // The text goes into both lists: errors_ for errors alone, events_ for their order relative
      // to closes.
      errors_.push_back(e.Message());
      events_.push_back("error: " + e.Message());
      cv_.notify_all();
    });
  }
  // Returns false when the limit passes first. The predicate is tested under the lock before
  // sleeping, so messages that came earlier count too. More than n also satisfies it, which is why
  // callers compare the whole list afterwards to catch extras.
  bool WaitMessages(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kUdpLimit, [&] { return messages_.size() >= n; });
  }
  // Counts errors and closes together: a link that fails gives 2, one error and one close.
  bool WaitEvents(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kUdpLimit, [&] { return events_.size() >= n; });
  }
  // Error and close calls in order: "error: <text>", "close".
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

  // Not guarded by mu_, so it has to be set before anything that can close the link.
  std::function<void()> onClose;
  // Returns a copy taken under the lock, so a test can walk the list while the reader thread still
  // appends to it.
  std::vector<json::Value> Messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }
  int Closes() {
    std::lock_guard lock(mu_);
    return closes_;
  }
  std::vector<std::string> Errors() {
    std::lock_guard lock(mu_);
    return errors_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json::Value> messages_;
  std::vector<std::string> errors_;
  std::vector<std::string> events_;
  int closes_ = 0;
};

// A board simulator on a free loopback port and a transport connected to it.
class UdpTransportTest : public ::testing::Test {
 protected:
  // The order matters: the script is in place before the port opens, and the handlers are attached
  // before the connect. Port 0 lets the system choose a free port, and the chosen number is handed
  // to Connect as its "port" option.
  void Start(std::vector<sim::Rule> rules) {
    sim::Script script;
    script.rules = std::move(rules);
    board.SetScript(std::move(script));
    auto port = board.StartUdp(0);
    ASSERT_TRUE(port.ok()) << port.error().Message();
    recorder.Attach(transport);
    Status st = transport.Connect("127.0.0.1", json::Map({{"port", *port}}));
    ASSERT_TRUE(st.ok()) << st.error().Message();
    ASSERT_TRUE(transport.IsConnected());
  }

  // Requests on a task of their own, once the board has answered them or not.
  std::future<Result<json::Value>> SendAsync(json::Value payload) {
    // The lambda is mutable because SendJSON writes the request id into its argument; here that is
    // the task's own copy. launch::async is needed since a deferred task would start only at
    // get(), and a test that waits for the board first would wait in vain. The future's destructor
    // blocks until the task ends, so `this` stays valid for it.
    return std::async(std::launch::async, [this, p = std::move(payload)]() mutable { return transport.SendJSON(p); });
  }

  // The index counts from zero, so request i needs i + 1 arrivals. If it does not come, the wait
  // is reported and an empty string returned, which keeps the index in range.
  std::string ReceivedAt(size_t i) {
    EXPECT_TRUE(board.WaitReceived(i + 1, kUdpLimit));
    auto all = board.Received();
    return i < all.size() ? all[i] : std::string();
  }

  sim::BoardSim board;
  UdpRecorder recorder;    // outlives the transport, whose reader calls it
  UdpTransport transport;  // destroyed first
};

TEST_F(UdpTransportTest, SendJSONTagsRequestsAndAnswersTheReplyEncodedAgain) {
  sim::Rule first;
  first.cmd = "X";
  // Sent as written, with unsorted keys and 25.50, so that the re-encoded answer differs visibly:
  // sorted keys and 25.5. The id is spelled out as 1 because a fresh transport numbers its first
  // request 1.
  first.raw = R"({"ok":1,"id":1,"val":25.50})";
  // Used up by the first request; the second gets the simulator's own reply, which carries that
  // request's id.
  first.times = 1;
  Start({first});

  json::Value payload = json::Map({{"cmd", "X"}});
  auto answer = transport.SendJSON(payload);
  ASSERT_TRUE(answer.ok()) << answer.error().Message();
  EXPECT_EQ(ReceivedAt(0), R"({"cmd":"X","id":1})");
  EXPECT_EQ(json::Dump(payload), R"({"cmd":"X","id":1})") << "the caller's object carries the id";
  // The answer is a JSON string that holds JSON text, not an object, so it has to be parsed again
  // before its fields can be read.
  ASSERT_TRUE(answer->is_string());
  EXPECT_EQ(answer->get<std::string>(), R"({"id":1,"ok":1,"val":25.5})");
  ASSERT_TRUE(recorder.WaitMessages(1));
  EXPECT_EQ(recorder.Messages()[0], Parse(answer->get<std::string>()));

  // An id the caller put in is replaced by the next request id.
  json::Value second = json::Map({{"cmd", "X"}, {"id", "mine"}});
  answer = transport.SendJSON(second);
  ASSERT_TRUE(answer.ok()) << answer.error().Message();
  EXPECT_EQ(ReceivedAt(1), R"({"cmd":"X","id":2})");
  EXPECT_EQ(answer->get<std::string>(), R"({"id":2,"ok":1})");
}

// One request that must end in a timeout, with what the board and the message handler saw
// meanwhile.
struct TimeoutCase {
  // Also becomes the suffix of the test name, where gtest accepts only letters, digits and
  // underscores.
  std::string name;
  sim::Rule rule;
  std::string payload;
  std::string wire;                   // the request as the board saw it
  std::vector<std::string> messages;  // what reached the message handler
};

// Answers without an id: the sim adds the request's id only to replies it builds itself.
sim::Rule ReplyWithoutId() {
  sim::Rule r;
  r.cmd = "X";
  r.raw = R"({"ok":1})";
  return r;
}

// gtest finds this by argument-dependent lookup and prints the case name in place of the struct's
// raw bytes.
void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.name; }

class UdpTimeoutTest : public UdpTransportTest, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(UdpTimeoutTest, RequestWithoutItsReplyTimesOutAfterTwoSeconds) {
  const TimeoutCase& c = GetParam();
  Start({c.rule});
  json::Value payload = Parse(c.payload);
  // The steady clock is not moved by changes to the system time, so the lower bound below holds.
  const auto began = std::chrono::steady_clock::now();
  auto answer = transport.SendJSON(payload);
  const auto waited = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(answer.ok());
  // The id is 1 even for the list payload: the request is numbered although the list has no place
  // to carry the number.
  EXPECT_EQ(answer.error().Message(), "timeout waiting for response id 1");
  // Only the lower bound is checked, because a loaded machine may take longer.
  EXPECT_GE(waited, 2s);
  EXPECT_EQ(ReceivedAt(0), c.wire);
  std::vector<std::string> seen;
  // Needs no wait: a reply without an id had the full two seconds to reach the handler.
  for (const auto& m : recorder.Messages()) seen.push_back(json::Dump(m));
  EXPECT_EQ(seen, c.messages);
}

// In ReplyWithoutId the message reaches the handler and yet does not end the wait. The list goes
// out as "[1,2]", unchanged, because an id can only be added to an object.
INSTANTIATE_TEST_SUITE_P(
    Cases, UdpTimeoutTest,
    ::testing::Values(
        TimeoutCase{"Silence", Silent(), R"({"cmd":"X"})", R"({"cmd":"X","id":1})", {}},
        TimeoutCase{"ReplyWithoutId", ReplyWithoutId(), R"({"cmd":"X"})", R"({"cmd":"X","id":1})", {R"({"ok":1})"}},
        TimeoutCase{"ListPayloadCarriesNoId", Silent(), "[1,2]", "[1,2]", {}}),
    [](const auto& info) { return info.param.name; });

struct IdFormCase {
  std::string name;
  std::string reply;  // a datagram for request 1
  // True when `reply` itself must be the answer; false when the request has to go on waiting for
  // its own reply.
  bool answers;
};

void PrintTo(const IdFormCase& c, std::ostream* os) { *os << c.name; }

class UdpIdFormTest : public UdpTransportTest, public ::testing::WithParamInterface<IdFormCase> {};

// The board pushes the datagram under test while request 1 waits, then the request's own reply:
// request 1 answers the first of the two that carries its id, and both reach the handler.
TEST_P(UdpIdFormTest, ReplyAnswersRequestOneOnlyWhenItsIdReadsAsOne) {
  const IdFormCase& c = GetParam();
  Start({Silent()});
  auto pending = SendAsync(json::Map({{"cmd", "X"}}));
  // The request must be at the board before the pushes: until then the board has no sender to
  // answer and nothing is waiting for id 1.
  ASSERT_TRUE(board.WaitReceived(1, kUdpLimit));
  // "own" appears in no case's reply, so the answer shows which of the two datagrams was taken.
  const std::string own = R"({"id":1,"own":true})";
  board.Push(c.reply);
  board.Push(own);
  auto answer = pending.get();
  ASSERT_TRUE(answer.ok()) << answer.error().Message();
  EXPECT_EQ(Parse(answer->get<std::string>()), Parse(c.answers ? c.reply : own));
  ASSERT_TRUE(recorder.WaitMessages(2));
  EXPECT_EQ(recorder.Messages(), (std::vector<json::Value>{Parse(c.reply), Parse(own)}));
}

// A number is cut to its whole part, so 1.9 reads as 1, and the text "1" matches while " 1" does
// not. Null, booleans, lists and empty text do not count as ids. Values outside the counter's
// range must be turned away before conversion, as 1e300 fits no integer type.
INSTANTIATE_TEST_SUITE_P(
    Forms, UdpIdFormTest,
    ::testing::Values(
        IdFormCase{"Number", R"({"id":1,"n":1})", true}, IdFormCase{"Text", R"({"id":"1","n":1})", true},
        IdFormCase{"FractionCutToWhole", R"({"id":1.9,"n":1})", true}, IdFormCase{"NoId", R"({"n":1})", false},
        IdFormCase{"NullId", R"({"id":null,"n":1})", false}, IdFormCase{"BoolId", R"({"id":true,"n":1})", false},
        IdFormCase{"EmptyText", R"({"id":"","n":1})", false}, IdFormCase{"PaddedText", R"({"id":" 1","n":1})", false},
        IdFormCase{"ListId", R"({"id":[1],"n":1})", false}, IdFormCase{"OtherRequest", R"({"id":2,"n":1})", false},
        // 2^32 + 1 would wrap to request 1 in the link's 32-bit counter.
        IdFormCase{"BeyondTheCounter", R"({"id":4294967297,"n":1})", false},
        IdFormCase{"Negative", R"({"id":-1,"n":1})", false}, IdFormCase{"Huge", R"({"id":1e300,"n":1})", false}),
    [](const auto& info) { return info.param.name; });

TEST_F(UdpTransportTest, ConcurrentRequestsEachGetTheReplyWithTheirId) {
  Start({Silent()});
  auto a = SendAsync(json::Map({{"cmd", "A"}}));
  auto b = SendAsync(json::Map({{"cmd", "B"}}));
  // Both requests are outstanding before the first reply goes out, so a mix-up between them would
  // show.
  ASSERT_TRUE(board.WaitReceived(2, kUdpLimit));
  // The two tasks race, so either command may get id 1; the pairing has to be read from the
  // board's log.
  std::map<std::string, double> idOf;  // command -> request id, as the board saw them
  for (const auto& text : board.Received()) {
    auto req = Parse(text);
    idOf[req["cmd"].get<std::string>()] = req["id"].get<double>();
  }
  ASSERT_EQ(idOf.size(), 2u);

  // Replies come back in the reverse order of the requests' arrival.
  auto order = board.Received();
  // Each reply copies its request's id and puts the command in "val", which ties an answer to its
  // sender.
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    auto req = Parse(*it);
    board.Push(json::Dump(json::Map({{"id", req["id"]}, {"val", req["cmd"]}})));
  }

  const std::pair<std::string, Result<json::Value>> answers[] = {{"A", a.get()}, {"B", b.get()}};
  for (const auto& [cmd, answer] : answers) {
    ASSERT_TRUE(answer.ok()) << cmd << ": " << answer.error().Message();
    EXPECT_EQ(Parse(answer->get<std::string>()), json::Map({{"id", idOf[cmd]}, {"val", cmd}})) << cmd;
  }
  ASSERT_TRUE(recorder.WaitMessages(2));
  // The handler sees arrival order, not request order: if the board received B and then A, A's
  // reply is pushed first, and messages[0] holds "A", the command of order[1].
  EXPECT_EQ(recorder.Messages()[0]["val"], Parse(order[1])["cmd"]);
  EXPECT_EQ(recorder.Messages()[1]["val"], Parse(order[0])["cmd"]);
}

TEST_F(UdpTransportTest, FirstReplyWinsAndADuplicateStillReachesTheHandler) {
  Start({Silent()});
  auto pending = SendAsync(json::Map({{"cmd", "X"}}));
  ASSERT_TRUE(board.WaitReceived(1, kUdpLimit));
  board.Push(R"({"id":1,"n":1})");
  // Same id but another n, so the answer tells which one was used. By now the request may already
  // be answered; the handler still gets the datagram.
  board.Push(R"({"id":1,"n":2})");
  auto answer = pending.get();
  ASSERT_TRUE(answer.ok()) << answer.error().Message();
  EXPECT_EQ(answer->get<std::string>(), R"({"id":1,"n":1})");
  ASSERT_TRUE(recorder.WaitMessages(2));
  EXPECT_EQ(recorder.Messages()[1], Parse(R"({"id":1,"n":2})"));
}

TEST_F(UdpTransportTest, DatagramsThatAreNotJSONObjectsNeverReachTheHandler) {
  Start({Silent()});
  // The board answers the last sender it heard from.
  HardwarePacket ping;
  ping.Cmd = "PING";
  // Send expects no reply, so no request is pending while the junk arrives.
  ASSERT_TRUE(transport.Send(ping).ok());
  ASSERT_TRUE(board.WaitReceived(1, kUdpLimit));

  for (const char* junk : {"[1,2]", "not json", "  \r\n ", "42", R"("text")", R"({"broken":)"}) board.Push(junk);
  // Pushed last, so once it is recorded the junk ahead of it has been read, and a list of exactly
  // one message shows that it was dropped. The blanks around the object also show that surrounding
  // whitespace is accepted.
  board.Push(" {\"marker\":1}\n");
  ASSERT_TRUE(recorder.WaitMessages(1));
  EXPECT_EQ(recorder.Messages(), std::vector<json::Value>{Parse(R"({"marker":1})")});
}

TEST_F(UdpTransportTest, DatagramFromAnotherAddressIsIgnoredEvenWithAMatchingId) {
  Start({Silent()});
  auto pending = SendAsync(json::Map({{"cmd", "X"}}));
  ASSERT_TRUE(board.WaitReceived(1, kUdpLimit));

  const std::string local = transport.LocalEndpoint();
  // The endpoint reads "ip:port", so the port is the text after the last colon.
  const auto localPort = static_cast<unsigned short>(std::stoi(local.substr(local.rfind(':') + 1)));
  boost::asio::io_context io;
  boost::asio::ip::udp::socket stranger(io);
  stranger.open(boost::asio::ip::udp::v4());
  // A second loopback address gives a sender whose IP differs from the board's; port 0 takes a
  // free port.
  stranger.bind({boost::asio::ip::make_address_v4("127.0.0.2"), 0});
  const std::string fake = R"({"from":"stranger","id":1,"ok":1})";
  // Sent ahead of the board's reply with the id that is being waited for, so a transport that
  // matched on the id alone would return "stranger".
  stranger.send_to(boost::asio::buffer(fake), {boost::asio::ip::make_address_v4("127.0.0.1"), localPort});
  board.Push(R"({"from":"board","id":1,"ok":1})");

  auto answer = pending.get();
  ASSERT_TRUE(answer.ok()) << answer.error().Message();
  EXPECT_EQ(answer->get<std::string>(), R"({"from":"board","id":1,"ok":1})");
  ASSERT_TRUE(recorder.WaitMessages(1));
  EXPECT_EQ(recorder.Messages(), std::vector<json::Value>{Parse(R"({"from":"board","id":1,"ok":1})")});
}

// One packet for Send, which ends either in a line on the wire or in an error.
struct SendCase {
  std::string name;
  HardwarePacket packet;
  std::string line;   // what goes out and is answered
  // Empty means success is expected; the test branches on it.
  std::string error;  // or the error, with nothing sent
};

// Serializes to RELAY_SET|D5_5|1|30: the command, the pin's name and number joined by an
// underscore, the state and the TTL.
HardwarePacket Relay() {
  HardwarePacket p;
  p.Cmd = "RELAY_SET";
  p.Pins = {{"D5", 5, "default"}};
  p.State = 1;
  p.TTL = 30;
  return p;
}

HardwarePacket Ping() {
  HardwarePacket p;
  // Text here, but the JSON form sends it as the number 7.
  p.ID = "7";
  p.Cmd = "PING";
  return p;
}

// A count without an address cannot be serialized, so Send has to fail before it reaches the
// socket.
HardwarePacket I2cWithoutAddr() {
  HardwarePacket p;
  p.Cmd = "I2C_TRANSFER";
  p.Count = 2;
  return p;
}

void PrintTo(const SendCase& c, std::ostream* os) { *os << c.name; }

class UdpSendTest : public UdpTransportTest, public ::testing::WithParamInterface<SendCase> {};

TEST_P(UdpSendTest, SendTransmitsTheSerializedLineAsOneDatagram) {
  const SendCase& c = GetParam();
  Start({Silent()});
  auto sent = transport.Send(c.packet);
  if (c.error.empty()) {
    ASSERT_TRUE(sent.ok()) << sent.error().Message();
    EXPECT_EQ(*sent, c.line);
  } else {
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().Message(), c.error);
  }
  // A marker shows what reached the board before it.
  HardwarePacket marker;
  marker.Cmd = "MARK";
  ASSERT_TRUE(transport.Send(marker).ok());
  // Two lines when the packet was sent, or the marker alone when it failed. The exact comparison
  // below then proves that a failed packet left nothing on the wire.
  ASSERT_TRUE(board.WaitReceived(c.error.empty() ? 2 : 1, kUdpLimit));
  std::vector<std::string> expected;
  if (c.error.empty()) expected.push_back(c.line);
  expected.push_back("MARK");
  EXPECT_EQ(board.Received(), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, UdpSendTest,
                         ::testing::Values(SendCase{"PipeForm", Relay(), "RELAY_SET|D5_5|1|30", ""},
                                           SendCase{"JsonForm", Ping(), R"({"cmd":"PING","id":7})", ""},
                                           SendCase{"SerializeError", I2cWithoutAddr(), "",
                                                    "I2C_TRANSFER requires addr and count"}),
                         [](const auto& info) { return info.param.name; });

struct PortCase {
  std::string name;
  std::string address;
  std::string options;  // JSON
  std::string target;   // "ip:port", or
  // When it is set, Connect must fail and `target` is not looked at.
  std::string error;    // the Connect error
};

void PrintTo(const PortCase& c, std::ostream* os) { *os << c.name; }

class UdpPortTest : public ::testing::TestWithParam<PortCase> {};

// No board needs to listen: a UDP link connects without one.
TEST_P(UdpPortTest, ConnectChoosesTheTargetFromAddressAndOption) {
  const PortCase& c = GetParam();
  UdpTransport t;
  Status st = t.Connect(c.address, Parse(c.options));
  if (!c.error.empty()) {
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Message(), c.error);
    EXPECT_FALSE(t.IsConnected());
    return;
  }
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_TRUE(t.IsConnected());
  EXPECT_EQ(t.TargetEndpoint(), c.target);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UdpPortTest,
    ::testing::Values(PortCase{"NoPort", "127.0.0.1", "{}", "127.0.0.1:8888", ""},
                      PortCase{"NullOptions", "127.0.0.1", "null", "127.0.0.1:8888", ""},
                      PortCase{"Integer", "127.0.0.1", R"({"port":9000})", "127.0.0.1:9000", ""},
                      PortCase{"WholeNumber", "127.0.0.1", R"({"port":9000.0})", "127.0.0.1:9000", ""},
                      PortCase{"NumberCut", "127.0.0.1", R"({"port":9000.9})", "127.0.0.1:9000", ""},
                      PortCase{"Text", "127.0.0.1", R"({"port":"9000"})", "127.0.0.1:9000", ""},
                      PortCase{"TextPrefix", "127.0.0.1", R"({"port":"9000/udp"})", "127.0.0.1:9000", ""},
                      PortCase{"TextWithoutDigits", "127.0.0.1", R"({"port":"udp"})", "127.0.0.1:8888", ""},
                      PortCase{"OtherKind", "127.0.0.1", R"({"port":true})", "127.0.0.1:8888", ""},
                      PortCase{"AddressPortWins", "127.0.0.1:9100", R"({"port":9000})", "127.0.0.1:9100", ""},
                      PortCase{"UnreadableAddressPort", "127.0.0.1:x", R"({"port":9000})", "127.0.0.1:9000", ""},
                      PortCase{"MoreColons", "127.0.0.1:9100:9200", "{}", "127.0.0.1:9100", ""},
                      PortCase{"HostName", "localhost:9100", "{}", "127.0.0.1:9100", ""},
                      PortCase{"PortTooLarge", "127.0.0.1", R"({"port":70000})", "", "invalid port 70000"},
                      PortCase{"NegativePort", "127.0.0.1:-1", "{}", "", "invalid port -1"}),
    [](const auto& info) { return info.param.name; });

// A socket that fails takes the link down at once: the waiting request fails instead of timing
// out, later calls fail as on a closed link, and the owner hears the error and then the close.
TEST_F(UdpTransportTest, SocketErrorTakesTheLinkDownAndReportsErrorThenClose) {
  Start({Silent()});
  const std::string target = transport.TargetEndpoint();
  // A start value no endpoint can have, so a handler that did not run is told apart from an empty
  // target.
  std::string seenInClose = "not called";
  // The close handler may call back into the transport: no lock of it is held.
  recorder.onClose = [&] { seenInClose = transport.TargetEndpoint(); };
  auto waiting = SendAsync(json::Map({{"cmd", "X"}}));
  ASSERT_TRUE(board.WaitReceived(1, kUdpLimit));

  // Breaks the socket under the running reader; the transport is found by its local port. The
  // cause expected below is the system's text for ENOTSOCK.
  ASSERT_TRUE(testutil::BreakUdpSocket(testutil::PortOf(transport.LocalEndpoint())));
  // Both events must be in before seenInClose is read, since the reader thread writes it.
  ASSERT_TRUE(recorder.WaitEvents(2));
  const std::string cause = std::strerror(ENOTSOCK);
  EXPECT_EQ(recorder.Events(), (std::vector<std::string>{"error: " + cause, "close"}));
  // After a failure the target is still known inside the close handler; after a plain Disconnect
  // it is already empty there.
  EXPECT_EQ(seenInClose, target);
  EXPECT_FALSE(transport.IsConnected());

  auto answer = waiting.get();
  ASSERT_FALSE(answer.ok());
  // The waiting caller gets the cause behind a prefix, while the error handler gets the bare
  // system text.
  EXPECT_EQ(answer.error().Message(), "udp socket error: " + cause);

  HardwarePacket ping;
  ping.Cmd = "PING";
  auto sent = transport.Send(ping);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().Message(), "udp socket not initialized");
  json::Value payload = json::Map({{"cmd", "X"}});
  auto again = transport.SendJSON(payload);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(), "udp socket not initialized");

  // The close was reported already: Disconnect only releases the socket.
  EXPECT_TRUE(transport.Disconnect().ok());
  EXPECT_EQ(recorder.Closes(), 1);
  EXPECT_EQ(transport.LocalEndpoint(), "");
}

// The close handler runs after the locks are released: it may call back into the transport.
TEST(UdpTransportLifecycle, CloseHandlerMayCallBackIntoTheTransport) {
  UdpRecorder rec;
  UdpTransport t;
  rec.Attach(t);
  std::vector<std::string> seen;
  rec.onClose = [&] {
    seen.push_back(t.TargetEndpoint());
    // A nested Disconnect succeeds without reporting again; otherwise this hook would call itself,
    // and Closes() would exceed 1.
    seen.push_back(t.Disconnect().ok() ? "disconnect ok" : "disconnect failed");
    HardwarePacket ping;
    ping.Cmd = "PING";
    auto sent = t.Send(ping);
    seen.push_back(sent.ok() ? "sent" : sent.error().Message());
  };
  ASSERT_TRUE(t.Connect("127.0.0.1", json::Map()).ok());
  EXPECT_TRUE(t.Disconnect().ok());
  // Read without a wait, so Disconnect has to return only after the handler has finished. The
  // first entry is empty because the target is cleared before the handler runs.
  EXPECT_EQ(seen, (std::vector<std::string>{"", "disconnect ok", "udp socket not initialized"}));
  EXPECT_EQ(rec.Closes(), 1);
}

TEST(UdpTransportLifecycle, NotConnectedSendsFailBeforeConnectAndAfterDisconnect) {
  UdpTransport fresh;
  UdpTransport closed;
  ASSERT_TRUE(closed.Connect("127.0.0.1", json::Map()).ok());
  ASSERT_TRUE(closed.Disconnect().ok());
  // A transport that has not been connected and one that has been closed must behave alike.
  for (UdpTransport* t : {&fresh, &closed}) {
    EXPECT_FALSE(t->IsConnected());
    HardwarePacket ping;
    ping.Cmd = "PING";
    auto sent = t->Send(ping);
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().Message(), "udp socket not initialized");
    json::Value payload = json::Map({{"cmd", "X"}});
    auto answer = t->SendJSON(payload);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().Message(), "udp socket not initialized");
    // The failure comes before the request is tagged, so the caller's object is left as it was.
    EXPECT_FALSE(payload.contains("id"));
  }
}

TEST(UdpTransportLifecycle, DisconnectReportsTheCloseOnce) {
  UdpRecorder never;
  UdpTransport idle;
  never.Attach(idle);
  // Disconnecting an idle transport succeeds but reports no close, because there was no link to
  // lose.
  EXPECT_TRUE(idle.Disconnect().ok());
  EXPECT_EQ(never.Closes(), 0);

  UdpRecorder rec;
  UdpTransport t;
  rec.Attach(t);
  ASSERT_TRUE(t.Connect("127.0.0.1", json::Map()).ok());
  EXPECT_EQ(rec.Closes(), 0);
  EXPECT_TRUE(t.Disconnect().ok());
  EXPECT_FALSE(t.IsConnected());
  EXPECT_EQ(t.TargetEndpoint(), "");
  // A repeated Disconnect is harmless: it returns ok and the count stays at 1. A close that was
  // asked for is not an error either, so the error list stays empty.
  EXPECT_TRUE(t.Disconnect().ok());
  EXPECT_EQ(rec.Closes(), 1);
  EXPECT_TRUE(rec.Errors().empty());
}

}  // namespace
}  // namespace vm::board
