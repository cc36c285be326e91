// The embedded broker, the MQTT client and the internal-client service, against the real
// mosquitto broker on free loopback ports.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "board/mqtt_broker.h"
#include "board/mqtt_client.h"
#include "board_sim.h"
#include "net_test_util.h"

namespace vm::board {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testutil::Accepts;
using testutil::ConnectErrno;
using testutil::FreePort;
using testutil::TempDir;

// A file that cannot be opened yields an empty string, so the caller's searches fail rather than
// this helper.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Collects what a handler saw and lets the test wait for it.
template <typename T>
class Recorder {
 public:
  void Add(T item) {
    {
      // The lock ends with the inner block, before the notification, so a woken waiter does not at
      // once block on the mutex.
      std::lock_guard lock(mu_);
      items_.push_back(std::move(item));
    }
    cv_.notify_all();
  }
  // Waits for at least n items and returns false on timeout. The predicate is checked before
  // sleeping, so items that arrived before the call count. Tests that need an exact number must
  // check the size afterwards.
  bool WaitCount(size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return items_.size() >= n; });
  }
  // Returns a copy made under the lock, so the test can inspect it while handlers go on adding
  // from another thread.
  std::vector<T> Items() {
    std::lock_guard lock(mu_);
    return items_;
  }

 private:
  // Guards items_, which handlers fill while the test thread reads.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<T> items_;
};

// Leaves the host at its default, which the refused-connect test expects to be 127.0.0.1. Clients
// connected at the same time need different ids, because an MQTT broker drops the older connection
// when an id is used again.
MqttClientOptions LocalOptions(int port, const std::string& id) {
  MqttClientOptions o;
  o.port = port;
  o.clientId = id;
  return o;
}

// ---- pure functions --------------------------------------------------------------------------

struct UrlCase {
  std::string url;
  std::string host;  // empty: an error is expected
  int port;
  bool tls;
  std::string error;
};

void PrintTo(const UrlCase& c, std::ostream* os) { *os << '"' << c.url << '"'; }

class BrokerUrlTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(BrokerUrlTest, Parses) {
  const UrlCase& c = GetParam();
  auto got = ParseBrokerUrl(c.url);
  // Rows that expect an error leave the host empty; their port and tls values are not looked at.
  if (c.host.empty()) {
    ASSERT_FALSE(got.ok()) << c.url;
    EXPECT_EQ(got.error().Message(), c.error);
    return;
  }
  ASSERT_TRUE(got.ok()) << c.url << ": " << got.error().Message();
  EXPECT_EQ(got->host, c.host);
  EXPECT_EQ(got->port, c.port);
  EXPECT_EQ(got->tls, c.tls);
}

// Without a port, plain schemes and bare hosts get 1883 and TLS schemes get 8883. The scheme is
// matched in any case, a trailing slash is dropped, and an IPv6 host loses its brackets, so
// [::1]:1885 gives ::1 and 1885.
INSTANTIATE_TEST_SUITE_P(
    Forms, BrokerUrlTest,
    ::testing::Values(UrlCase{"tcp://broker.local:1999", "broker.local", 1999, false, ""},
                      UrlCase{"mqtt://broker.local", "broker.local", 1883, false, ""},
                      UrlCase{"TCP://10.0.0.5:2000/", "10.0.0.5", 2000, false, ""},
                      UrlCase{"ssl://secure.example", "secure.example", 8883, true, ""},
                      UrlCase{"tls://secure.example:9999", "secure.example", 9999, true, ""},
                      UrlCase{"mqtts://secure.example", "secure.example", 8883, true, ""},
                      UrlCase{"broker.local:1884", "broker.local", 1884, false, ""},
                      UrlCase{"broker.local", "broker.local", 1883, false, ""},
                      UrlCase{"tcp://[::1]:1885", "::1", 1885, false, ""},
                      UrlCase{"ws://broker.local:80", "", 0, false, "unsupported broker url scheme"},
                      UrlCase{"wss://broker.local", "", 0, false, "unsupported broker url scheme"},
                      UrlCase{"tcp://:1883", "", 0, false, "invalid broker url \"tcp://:1883\": no host"},
                      UrlCase{"tcp://h:99999", "", 0, false, "invalid broker url \"tcp://h:99999\": invalid port"},
                      UrlCase{"h:port", "", 0, false, "invalid broker url \"h:port\": invalid port"}));

// ---- the embedded broker ---------------------------------------------------------------------

TEST(MqttBrokerTest, TakenPortFailsAtOnceWithTheBindError) {
  int port = FreePort();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // Holds the port on all interfaces, to conflict with a broker that listens without naming an
  // address.
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);

  TempDir dir;
  MqttBroker broker;
  // The status is kept and checked only after the socket is closed, because a fatal assertion
  // returns from the test and would leave the descriptor open.
  Status s = broker.Start(port, false, dir / "mqtt");
  ::close(fd);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "listen tcp :" + std::to_string(port) + ": bind: Address already in use");
  EXPECT_FALSE(broker.Running());
  EXPECT_EQ(broker.Pid(), -1);  // nothing was started
}

TEST(MqttBrokerTest, ServesOnThePortAndIsGoneAfterStop) {
  TempDir dir;
  int port = FreePort();
  MqttBroker broker;
  ASSERT_TRUE(broker.Start(port, false, dir / "mqtt").ok());
  EXPECT_TRUE(broker.Running());

  const std::string conf = ReadFile(dir / "mqtt/mosquitto.conf");
  // The newline is part of the search, so that port 1883 does not match a line for 18830.
  EXPECT_NE(conf.find("listener " + std::to_string(port) + "\n"), std::string::npos) << conf;
  EXPECT_NE(conf.find("allow_anonymous true\n"), std::string::npos) << conf;
  EXPECT_NE(conf.find("persistence false\n"), std::string::npos) << conf;

  MqttClient client(LocalOptions(port, "probe"));
  // The client connects right after Start without a wait or retry, so Start may not return before
  // the broker accepts connections.
  ASSERT_TRUE(client.Connect().ok());
  EXPECT_TRUE(client.Publish("probe/topic", "x", 1, false).ok());

  // Taken while the broker runs, to look for the process after Stop.
  const pid_t pid = broker.Pid();
  broker.Stop();
  EXPECT_FALSE(broker.Running());
  EXPECT_EQ(ConnectErrno(port), ECONNREFUSED);
  // Signal 0 delivers nothing and only tests that the process exists. An exited child that was not
  // waited for would still be found, so ESRCH shows it was collected too.
  EXPECT_EQ(::kill(pid, 0), -1);  // exited and reaped
  EXPECT_EQ(errno, ESRCH);
  broker.Stop();  // idempotent
}

// ---- the client ------------------------------------------------------------------------------

class MqttClientTest : public ::testing::Test {
 protected:
  // Each test gets its own broker and port, so retained messages cannot leak between tests. If the
  // start fails, GoogleTest skips the test body.
  void SetUp() override {
    port_ = FreePort();
    ASSERT_TRUE(broker_.Start(port_, false, dir_ / "mqtt").ok());
  }

  // Declared before the broker so that it is destroyed after it: the broker's files live in this
  // directory.
  TempDir dir_;
  int port_ = 0;
  MqttBroker broker_;
};

TEST_F(MqttClientTest, RefusedConnectAnswersTheSocketErrorAndCallsFailFast) {
  int closed = FreePort();
  MqttClient client(LocalOptions(closed, "nobody"));
  Status s = client.Connect();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "connect 127.0.0.1:" + std::to_string(closed) + ": Connection refused");
  EXPECT_FALSE(client.IsConnected());
  // Both calls must return an error at once instead of queueing work for a later connection.
  EXPECT_EQ(client.Publish("a", "b", 1, false).error().Message(), "MQTT client not connected");
  EXPECT_EQ(client.Subscribe("a", 1, [](const MqttMessage&) {}).error().Message(), "MQTT client not connected");
  // Nothing was left running: the same client can try again.
  EXPECT_EQ(client.Connect().error().Message(), s.error().Message());
}

TEST_F(MqttClientTest, RouterDeliversByFilterAndUnsubscribeRemovesOnlyThatRoute) {
  MqttClient sub(LocalOptions(port_, "sub"));
  MqttClient pub(LocalOptions(port_, "pub"));
  ASSERT_TRUE(sub.Connect().ok());
  ASSERT_TRUE(pub.Connect().ok());
  Recorder<MqttMessage> wide, exact;
  // Routes run in the order they were added: the wildcard first.
  ASSERT_TRUE(sub.Subscribe("t/#", 1, [&](const MqttMessage& m) { wide.Add(m); }).ok());
  ASSERT_TRUE(sub.Subscribe("t/a", 1, [&](const MqttMessage& m) { exact.Add(m); }).ok());

  ASSERT_TRUE(pub.Publish("t/a", "one", 1, false).ok());
  ASSERT_TRUE(pub.Publish("t/b", "two", 1, false).ok());
  ASSERT_TRUE(wide.WaitCount(2));
  ASSERT_TRUE(exact.WaitCount(1));

  sub.Unsubscribe("t/#");
  ASSERT_TRUE(pub.Publish("t/a", "three", 1, false).ok());
  // Waiting on the exact route also settles the wildcard one. The wildcard was added first and
  // would run first, so once "three" is here, a route that still existed would already have
  // recorded it. No extra sleep is needed to prove that nothing came.
  ASSERT_TRUE(exact.WaitCount(2));

  auto w = wide.Items();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].topic, "t/a");
  EXPECT_EQ(w[0].payload, "one");
  EXPECT_EQ(w[1].topic, "t/b");
  auto e = exact.Items();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[1].payload, "three");
  EXPECT_FALSE(e[1].retained);
}

// The handler makes two calls that need the broker's answer. If they waited on the same thread
// that reads those answers, delivery would stall and no pong would arrive.
TEST_F(MqttClientTest, HandlerMayPublishWithoutBlockingDelivery) {
  MqttClient client(LocalOptions(port_, "echo"));
  ASSERT_TRUE(client.Connect().ok());
  Recorder<bool> pingPublish;
  Recorder<std::string> pongs;
  ASSERT_TRUE(client.Subscribe("t/pong", 1, [&](const MqttMessage& m) { pongs.Add(m.payload); }).ok());
  ASSERT_TRUE(client
                  .Subscribe("t/ping", 1,
                             [&](const MqttMessage& m) {
                               pingPublish.Add(client.Publish("t/pong", "re:" + m.payload, 1, false).ok());
                               pingPublish.Add(client.Subscribe("t/other", 1, [](const MqttMessage&) {}).ok());
                             })
                  .ok());
  ASSERT_TRUE(client.Publish("t/ping", "1", 1, false).ok());
  // Both results must be recorded by the time the pong is. That holds when handlers run one at a
  // time, since the pong handler then waits for the ping handler to return.
  ASSERT_TRUE(pongs.WaitCount(1));
  EXPECT_EQ(pongs.Items()[0], "re:1");
  EXPECT_EQ(pingPublish.Items(), (std::vector<bool>{true, true}));
}

TEST_F(MqttClientTest, RetainedMessagesCarryTheirFlag) {
  MqttClient pub(LocalOptions(port_, "pub"));
  ASSERT_TRUE(pub.Connect().ok());
  // Published before the subscriber exists, so the broker has to store it and replay it on
  // subscription with the flag set.
  ASSERT_TRUE(pub.Publish("r/x", "kept", 1, true).ok());
  MqttClient sub(LocalOptions(port_, "sub"));
  ASSERT_TRUE(sub.Connect().ok());
  Recorder<MqttMessage> got;
  ASSERT_TRUE(sub.Subscribe("r/x", 1, [&](const MqttMessage& m) { got.Add(m); }).ok());
  // Sent to a subscription that already exists, so it arrives with the flag clear although the
  // topic has a stored message.
  ASSERT_TRUE(pub.Publish("r/x", "live", 1, false).ok());
  ASSERT_TRUE(got.WaitCount(2));
  auto items = got.Items();
  EXPECT_EQ(items[0].payload, "kept");
  EXPECT_TRUE(items[0].retained);
  EXPECT_EQ(items[1].payload, "live");
  EXPECT_FALSE(items[1].retained);
}

TEST_F(MqttClientTest, ReportsALostConnectionAndReconnectsByItself) {
  Recorder<int> connects;
  Recorder<std::string> lost;
  // The callbacks are set before the client is built from these options.
  MqttClientOptions o = LocalOptions(port_, "survivor");
  o.onConnect = [&] { connects.Add(1); };
  o.onConnectionLost = [&](const Error& e) { lost.Add(e.Message()); };
  MqttClient client(o);
  ASSERT_TRUE(client.Connect().ok());
  ASSERT_TRUE(connects.WaitCount(1));

  broker_.Stop();
  // The client notices the loss on its own time, so the state is checked only after the callback
  // has run.
  ASSERT_TRUE(lost.WaitCount(1));
  EXPECT_FALSE(client.IsConnected());
  EXPECT_FALSE(client.Publish("a", "b", 1, false).ok());

  // The same port is used again, because the client goes back to the address it was given.
  ASSERT_TRUE(broker_.Start(port_, false, dir_ / "mqtt").ok());
  // The second count comes from the client's own retry, as the test does not call Connect again.
  // The longer limit leaves room for the delay between attempts.
  ASSERT_TRUE(connects.WaitCount(2, 20s));
  EXPECT_TRUE(client.IsConnected());
  EXPECT_TRUE(client.Publish("a", "b", 1, false).ok());

  client.Disconnect(250);
  EXPECT_FALSE(client.IsConnected());
  EXPECT_EQ(lost.Items().size(), 1u);  // a requested disconnect is not a loss
}

// ---- the service: broker + internal client ---------------------------------------------------

TEST(MqttServiceTest, InternalClientConnectsAndFollowsAnnouncements) {
  TempDir dir;
  int port = FreePort();
  Recorder<std::string> announced;
  MqttService service([&](const std::string& payload) { announced.Add(payload); });
  // There is no client until InitClient is called, so callers must expect null.
  EXPECT_EQ(service.InternalClient(), nullptr);
  ASSERT_TRUE(service.InitBroker(port, false, dir / "mqtt").ok());

  // An announcement kept by the broker from before is not news.
  MqttClient old(LocalOptions(port, "old-board"));
  ASSERT_TRUE(old.Connect().ok());
  // Planted before the service subscribes, so the broker replays it at that moment, marked as
  // retained.
  ASSERT_TRUE(old.Publish("hydro/announce", R"({"id":"stale"})", 1, true).ok());

  service.InitClient(port);
  ASSERT_NE(service.InternalClient(), nullptr);
  // The board announces only after this wait, since a message sent before the subscription exists
  // would not be delivered live.
  ASSERT_TRUE(service.WaitClientReady(10s));
  EXPECT_TRUE(service.InternalClient()->IsConnected());

  sim::BoardSim board;
  ASSERT_TRUE(board.StartMqtt("127.0.0.1", port, "dev1").ok());
  board.Announce(R"({"id":"dev1","fw":"1.0"})");
  ASSERT_TRUE(announced.WaitCount(1));
  // The stale message would arrive at subscription, ahead of this one, so finding dev1 at index 0
  // shows that it was skipped.
  EXPECT_EQ(announced.Items()[0], R"({"id":"dev1","fw":"1.0"})");
}

// Covers two states, no client at all and a client that could not connect. An ok status from
// Subscribe therefore does not promise that messages will arrive.
TEST(MqttServiceTest, SubscribeWithoutAConnectedClientSucceedsWithoutSubscribing) {
  MqttService service;
  EXPECT_TRUE(service.Subscribe("hydro/x", [](const MqttMessage&) {}).ok());
  service.InitClient(FreePort());  // nothing listens there
  // The client object exists even when its connection failed, so a non-null pointer does not mean
  // connected.
  ASSERT_NE(service.InternalClient(), nullptr);
  EXPECT_FALSE(service.InternalClient()->IsConnected());
  EXPECT_TRUE(service.Subscribe("hydro/x", [](const MqttMessage&) {}).ok());
}

}  // namespace
}  // namespace vm::board
