// The MQTT transport against the embedded broker (and a second, outside mosquitto for dedicated
// clients), with the board simulator on the other side.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>

#include "board/mqtt_broker.h"
#include "board/mqtt_transport.h"
#include "board_sim.h"
#include "net_test_util.h"
#include "platform/process.h"

namespace vm::board {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

using testutil::Accepts;
using testutil::ConnectErrno;
using testutil::FreePort;
using testutil::TempDir;

// What a transport's message handler saw.
class Seen {
 public:
  // The returned function captures this, so the Seen has to outlive the transport it is handed to.
  // The tests get this by declaring it ahead of the transport, because locals are destroyed in
  // reverse order.
  MessageHandler Handler() {
    return [this](const json::Value& v) {
      {
        std::lock_guard lock(mu_);
        items_.push_back(v);
      }
      cv_.notify_all();
    };
  }
  // Returns true once at least n messages are in, and messages that came before the call count
  // too. More than n may have arrived, so a test that needs an exact number must check the size
  // itself. False means the limit ran out.
  bool WaitCount(size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return items_.size() >= n; });
  }
  // Hands out a copy taken under the lock, so a test can index and loop over it while the handler
  // is still appending.
  std::vector<json::Value> Items() {
    std::lock_guard lock(mu_);
    return items_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json::Value> items_;
};

HardwarePacket Ping(std::string id) {
  HardwarePacket p;
  p.ID = std::move(id);
  p.Cmd = "PING";
  return p;
}

json::Value Obj(std::initializer_list<std::pair<std::string, json::Value>> members) { return json::Map(members); }

// ---- pure functions --------------------------------------------------------------------------

struct AuthCase {
  std::string auth;
  // Whether ParseMqttAuth should return a value at all. When false, the two texts below are not
  // compared.
  bool credentials;
  std::string username;
  std::string password;
};

// Found by GoogleTest through its name and argument types, so a failure names the auth text
// instead of dumping the struct's bytes.
void PrintTo(const AuthCase& c, std::ostream* os) { *os << '"' << c.auth << '"'; }

class MqttAuthTest : public ::testing::TestWithParam<AuthCase> {};

TEST_P(MqttAuthTest, SplitsAtTheFirstColon) {
  const AuthCase& c = GetParam();
  auto got = ParseMqttAuth(c.auth);
  ASSERT_EQ(got.has_value(), c.credentials) << c.auth;
  if (!got) return;
  EXPECT_EQ(got->username, c.username);
  EXPECT_EQ(got->password, c.password);
}

// Only the first colon separates: "grower:pa:ss:word" gives "grower" and "pa:ss:word". Without a
// colon the whole text is the user name and the password is empty. With nothing before the colon
// there are no credentials, even when a password follows, as in ":secret".
INSTANTIATE_TEST_SUITE_P(Forms, MqttAuthTest,
                         ::testing::Values(AuthCase{"grower:secret", true, "grower", "secret"},
                                           AuthCase{"grower:pa:ss:word", true, "grower", "pa:ss:word"},
                                           AuthCase{"grower", true, "grower", ""},
                                           AuthCase{"grower:", true, "grower", ""}, AuthCase{":secret", false, "", ""},
                                           AuthCase{":", false, "", ""}, AuthCase{"", false, "", ""}));

// ---- transports on the internal client -------------------------------------------------------

class MqttTransportTest : public ::testing::Test {
 protected:
  // The broker must listen before the client is started and waited for, or the wait could only run
  // out. A failed ASSERT here makes GoogleTest skip the test body, so the tests can take a ready
  // client for granted.
  void SetUp() override {
    port_ = FreePort();
    ASSERT_TRUE(service_.InitBroker(port_, false, dir_ / "mqtt").ok());
    service_.InitClient(port_);
    ASSERT_TRUE(service_.WaitClientReady(10s));
  }

  // A connected transport for the MQTT id `id`.
  std::unique_ptr<MqttTransport> Linked(const std::string& id, Seen* seen = nullptr, int* closes = nullptr) {
    // Both handlers are set before Connect, so a message that arrives as soon as the subscription
    // stands already finds them. The objects behind seen and closes are only pointed to and must
    // outlive the transport.
    auto t = std::make_unique<MqttTransport>(&service_);
    if (seen != nullptr) t->OnMessage(seen->Handler());
    if (closes != nullptr) t->OnClose([closes] { ++*closes; });
    Status s = t->Connect(id, json::Value::object());
    // ASSERT macros need a function that returns void, so a failed connect is only recorded here
    // and the caller still gets the transport, unconnected.
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().Message());
    return t;
  }

  // Declared before service_, so it is destroyed after it: the folder given to the broker is still
  // there while the service shuts down.
  TempDir dir_;
  int port_ = 0;
  MqttService service_;
};

TEST_F(MqttTransportTest, SendPublishesThePacketsOwnJsonOnTheCommandTopic) {
  sim::BoardSim board;
  ASSERT_TRUE(board.StartMqtt("127.0.0.1", port_, "dev").ok());
  auto t = Linked("dev");
  EXPECT_TRUE(t->IsConnected());

  auto sent = t->Send(Ping("1234567"));
  ASSERT_TRUE(sent.ok()) << sent.error().Message();
  // Send returns the text it published and does not wait for an answer. The id stays quoted here,
  // while the line form made by SerializePacket writes the same id as a bare number.
  EXPECT_EQ(*sent, R"({"id":"1234567","cmd":"PING"})");
  ASSERT_TRUE(board.WaitReceived(1, 10s));
  EXPECT_EQ(board.Received()[0], R"({"id":"1234567","cmd":"PING"})");
}

// An outside client on the broker, as a board or a developer's mosquitto_sub would be: it sees
// the request on the command topic, and its answer on the reply topic settles the request.
TEST_F(MqttTransportTest, OutsideClientsSeeCommandsAndTheirRepliesSettleRequests) {
  auto t = Linked("dev2");
  // The shell prints the subscriber's pid first, so the test can end it once it has answered.
  std::string sub = "/usr/bin/mosquitto_sub -h 127.0.0.1 -p " + std::to_string(port_) +
                    " -q 1 -W 30 -t hydro/dev2/cmd & echo $!; wait";
  // Guards lines, which the reader thread fills while the test waits on cv.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  std::thread reader([&] {
    // popen goes through a shell, which the &, $! and wait in the command need. The final wait
    // keeps the shell alive as long as the subscriber runs.
    FILE* f = popen(sub.c_str(), "r");
    if (f == nullptr) return;
    char buf[4096];
    pid_t pid = -1;
    while (fgets(buf, sizeof buf, f) != nullptr) {
      std::string line(buf);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      if (pid < 0) {
        pid = std::stoi(line);
        continue;
      }
      auto request = json::Parse(line);
      bool probe = json::GetString(request, "cmd") == "PING";
      {
        std::lock_guard lock(mu);
        // Only the first probe counts; more may be in flight when it shows.
        if (!probe || lines.empty()) lines.push_back(line);
      }
      cv.notify_all();
      if (probe) continue;
      // Answer the request on the reply topic with the id it carried.
      json::Value reply = json::Map({{"ok", 1}, {"id", request["id"]}, {"data", "pong"}});
      // The JSON is put in single quotes for the shell, which works because this reply contains no
      // single quote. system() returns only when mosquitto_pub has ended, so its exit status can
      // be checked.
      std::string pub = "/usr/bin/mosquitto_pub -h 127.0.0.1 -p " + std::to_string(port_) +
                        " -q 1 -t hydro/dev2/res -m '" + json::Dump(reply) + "'";
      EXPECT_EQ(std::system(pub.c_str()), 0);
      break;
    }
    // Ending the subscriber lets the shell's wait return; otherwise pclose would block until the
    // 30 seconds of -W are over. The check on pid matters because kill with -1 would signal every
    // process this user may signal.
    if (pid > 0) kill(pid, SIGTERM);
    pclose(f);
  });

  // mosquitto_sub gives no sign that its subscription stands; repeat a packet until it shows.
  bool subscribed = false;
  // At most 100 rounds of 100 ms each, so about 10 seconds before the test gives up.
  for (int i = 0; i < 100 && !subscribed; ++i) {
    ASSERT_TRUE(t->Send(Ping("1234567")).ok());
    std::unique_lock lock(mu);
    subscribed = cv.wait_for(lock, 100ms, [&] { return !lines.empty(); });
  }
  ASSERT_TRUE(subscribed);
  // Read without the lock: further probes are dropped once lines has an entry, so the reader
  // appends nothing until the request below is sent.
  EXPECT_EQ(lines[0], R"({"id":"1234567","cmd":"PING"})");

  json::Value request = json::Map({{"cmd", "X"}});
  auto answer = t->SendJSON(request);
  reader.join();
  ASSERT_TRUE(answer.ok()) << answer.error().Message();
  EXPECT_EQ(json::Dump(*answer), R"({"data":"pong","id":1,"ok":1})");
  // The id is 1 however many probes went out before, because Send takes no number from the counter
  // and only SendJSON does. Reading lines needs no lock after the join.
  EXPECT_EQ(lines[1], R"({"cmd":"X","id":1})");
}

struct ReplyFormCase {
  std::string name;
  // The id the board puts into its answer to request 7. It differs in JSON type from case to case,
  // yet has to match the same request.
  json::Value replyId;
};

void PrintTo(const ReplyFormCase& c, std::ostream* os) { *os << c.name; }

// MqttTransportTest is a plain fixture without parameters, so WithParamInterface is added beside
// it to supply GetParam().
class MqttReplyFormTest : public MqttTransportTest, public ::testing::WithParamInterface<ReplyFormCase> {};

TEST_P(MqttReplyFormTest, AnswersTheRequestWhoseIdTheReplyCarries) {
  sim::Script script;
  sim::Rule target;
  target.cmd = "TARGET";
  // The reply carries a fixed id rather than the one from the request, so it can settle only a
  // request numbered 7. This is why the loop below has to use up exactly six numbers first.
  target.reply = Obj({{"id", GetParam().replyId}, {"ok", 1}, {"tag", "target"}});
  script.rules.push_back(target);
  sim::BoardSim board(script);
  ASSERT_TRUE(board.StartMqtt("127.0.0.1", port_, "dev").ok());
  auto t = Linked("dev");

  // Requests 1..6 are answered with their own ids; the seventh is the one under test.
  for (int i = 1; i <= 6; ++i) {
    json::Value warm = Obj({{"cmd", "WARM"}});
    auto r = t->SendJSON(warm);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(json::GetNumber(*r, "id"), i);
  }
  // The caller's own id is overwritten, not kept: the payload goes in with a text and comes back
  // with 7, the same number the board receives.
  json::Value payload = Obj({{"cmd", "TARGET"}, {"id", "caller's"}});
  auto r = t->SendJSON(payload);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(json::GetString(*r, "tag"), "target");
  EXPECT_EQ(payload, Obj({{"cmd", "TARGET"}, {"id", 7}}));  // the caller's map carries the id
  ASSERT_TRUE(board.WaitReceived(7, 10s));
  EXPECT_EQ(board.Received()[6], R"({"cmd":"TARGET","id":7})");
}

// The id may come back as a number or as text, and a fraction is cut off, not rounded: 7.9 settles
// request 7, whereas rounding would look for request 8 and let this one time out.
INSTANTIATE_TEST_SUITE_P(Ids, MqttReplyFormTest,
                         ::testing::Values(ReplyFormCase{"Number", 7}, ReplyFormCase{"Text", "7"},
                                           ReplyFormCase{"Fraction", 7.9}),
                         [](const auto& info) { return info.param.name; });

TEST_F(MqttTransportTest, SilentBoardTimesOutAndALateReplyReachesOnlyTheHandler) {
  sim::Script script;
  sim::Rule quiet;
  // With a silent rule the board takes the request but sends nothing back, so SendJSON has to run
  // into its own time limit.
  quiet.silent = true;
  script.rules.push_back(quiet);
  sim::BoardSim board(script);
  ASSERT_TRUE(board.StartMqtt("127.0.0.1", port_, "dev").ok());
  Seen seen;
  auto t = Linked("dev", &seen);

  json::Value payload = Obj({{"cmd", "STATUS"}});
  auto r = t->SendJSON(payload);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "timeout waiting for MQTT response id 1");

  // Request 1 has already been given up, so nobody waits for this id any more. The message must
  // still reach the handler, which gets replies whether or not a request is pending.
  board.Push(R"({"id":1,"late":true})");
  ASSERT_TRUE(seen.WaitCount(1));
  EXPECT_EQ(seen.Items()[0], Obj({{"id", 1.0}, {"late", true}}));
}

TEST_F(MqttTransportTest, FirstReplyWinsAndEveryReplyReachesTheHandler) {
  sim::Script script;
  sim::Rule quiet;
  quiet.silent = true;
  script.rules.push_back(quiet);
  sim::BoardSim board(script);
  ASSERT_TRUE(board.StartMqtt("127.0.0.1", port_, "dev").ok());
  Seen seen;
  auto t = Linked("dev", &seen);

  // SendJSON blocks until its answer comes, so it runs on another thread while this one plays the
  // board's part.
  auto pending = std::async(std::launch::async, [&] {
    json::Value payload = Obj({{"cmd", "READ"}});
    return t->SendJSON(payload);
  });
  // The replies may be pushed only once the request has gone out. Sent earlier, they would find no
  // pending id 1 and the request would time out.
  ASSERT_TRUE(board.WaitReceived(1, 10s));
  board.Push("not json at all");
  board.Push(R"({"id":"1","n":1})");
  board.Push(R"({"id":1,"n":2})");
  auto r = pending.get();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(json::GetNumber(*r, "n"), 1);

  // Two messages satisfy the wait, so the size is checked separately. The broken payload was
  // pushed first; had it been passed on, it would stand ahead of both replies and the n values
  // below would not line up.
  ASSERT_TRUE(seen.WaitCount(2));
  auto items = seen.Items();
  ASSERT_EQ(items.size(), 2u);  // the broken payload was dropped
  EXPECT_EQ(json::GetNumber(items[0], "n"), 1);
  EXPECT_EQ(json::GetNumber(items[1], "n"), 2);
}

TEST_F(MqttTransportTest, RetainedReplyIsIgnored) {
  // A reply the broker kept from an earlier run, with the id the next request will get.
  MqttClientOptions o;
  o.port = port_;
  o.clientId = "earlier-board";
  MqttClient earlier(o);
  ASSERT_TRUE(earlier.Connect().ok());
  // Has to come before the transport subscribes: a broker delivers a retained message when a new
  // subscription is made, which is the moment this test is after.
  ASSERT_TRUE(earlier.Publish("hydro/dev/res", R"({"id":1,"stale":true})", 1, true).ok());

  sim::BoardSim board;
  ASSERT_TRUE(board.StartMqtt("127.0.0.1", port_, "dev").ok());
  Seen seen;
  auto t = Linked("dev", &seen);
  json::Value payload = Obj({{"cmd", "PING"}});
  auto r = t->SendJSON(payload);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_FALSE(r->contains("stale"));

  // The retained message would arrive on subscribing, ahead of the answer to a request sent later.
  // If the transport passed it on, it would therefore be the first item here.
  ASSERT_TRUE(seen.WaitCount(1));
  auto items = seen.Items();
  EXPECT_FALSE(items[0].contains("stale")) << items[0].dump();
  EXPECT_EQ(items[0], *r);
}

TEST_F(MqttTransportTest, TransportsOnTheSharedClientSeeOnlyTheirOwnTopic) {
  sim::BoardSim boardA, boardB;
  ASSERT_TRUE(boardA.StartMqtt("127.0.0.1", port_, "A").ok());
  ASSERT_TRUE(boardB.StartMqtt("127.0.0.1", port_, "B").ok());
  Seen seenA, seenB;
  int closesA = 0;
  auto a = Linked("A", &seenA, &closesA);
  auto b = Linked("B", &seenB);

  boardA.Push(R"({"from":"A"})");
  boardB.Push(R"({"from":"B"})");
  // Each transport sends its own first request, and both carry id 1 over the same client. The
  // answers can be told apart only by their topics.
  json::Value pa = Obj({{"cmd", "PING"}}), pb = Obj({{"cmd", "PING"}});
  ASSERT_TRUE(a->SendJSON(pa).ok());
  ASSERT_TRUE(b->SendJSON(pb).ok());
  // Each board's push travels ahead of its reply on the same connection.
  ASSERT_TRUE(seenA.WaitCount(2));
  ASSERT_TRUE(seenB.WaitCount(2));
  for (const auto& v : seenA.Items()) EXPECT_NE(json::GetString(v, "from"), "B") << v.dump();
  for (const auto& v : seenB.Items()) EXPECT_NE(json::GetString(v, "from"), "A") << v.dump();
  EXPECT_EQ(json::GetString(seenA.Items()[0], "from"), "A");
  EXPECT_EQ(json::GetString(seenB.Items()[0], "from"), "B");

  // Unlinking A leaves B's route alone.
  ASSERT_TRUE(a->Disconnect().ok());
  // Read directly after Disconnect, so the close handler must have run by the time that call
  // returns.
  EXPECT_EQ(closesA, 1);
  EXPECT_FALSE(a->IsConnected());
  json::Value again = Obj({{"cmd", "PING"}});
  auto r = b->SendJSON(again);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // B is at 2 although three requests went over the shared client, so each transport counts its
  // own ids.
  EXPECT_EQ(json::GetNumber(*r, "id"), 2);
  EXPECT_EQ(a->Send(Ping("1")).error().Message(), "transport not connected");
}

TEST_F(MqttTransportTest, DisconnectClosesOnceAndNotConnectedCallsFail) {
  int closes = 0;
  auto t = std::make_unique<MqttTransport>(&service_);
  t->OnClose([&] { ++closes; });
  EXPECT_TRUE(t->Disconnect().ok());  // not connected: nothing happens
  EXPECT_EQ(closes, 0);

  json::Value payload = Obj({{"cmd", "PING"}});
  EXPECT_EQ(t->SendJSON(payload).error().Message(), "transport not connected");
  // The connection is checked before an id is written, so a refused call leaves the caller's map
  // as it was.
  EXPECT_EQ(payload, Obj({{"cmd", "PING"}}));  // no id taken
  EXPECT_EQ(t->Send(Ping("1")).error().Message(), "transport not connected");

  ASSERT_TRUE(t->Connect("dev", json::Value::object()).ok());
  EXPECT_TRUE(t->Disconnect().ok());
  EXPECT_TRUE(t->Disconnect().ok());
  // Three calls to Disconnect, one close: only the call that ends a standing connection runs the
  // handler, while the others succeed without effect.
  EXPECT_EQ(closes, 1);
}

// The close handler runs once the write lock is released: it may call back into the transport.
TEST_F(MqttTransportTest, CloseHandlerMayCallBackIntoTheTransport) {
  auto t = Linked("dev");
  std::vector<std::string> seen;
  // The transport already counts as disconnected when the handler starts. Send is therefore
  // refused, and the nested Disconnect has nothing to do and does not start the handler again.
  t->OnClose([&] {
    seen.push_back(t->Send(Ping("1")).error().Message());
    seen.push_back(t->Disconnect().ok() ? "disconnect ok" : "disconnect failed");
    seen.push_back(t->IsConnected() ? "connected" : "not connected");
  });
  EXPECT_TRUE(t->Disconnect().ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"transport not connected", "disconnect ok", "not connected"}));
}

TEST(MqttTransportNoClientTest, ConnectWithoutAnyClientFails) {
  // A missing service and a service without a client are reported with the same error text.
  MqttTransport orphan(nullptr);
  EXPECT_EQ(orphan.Connect("dev", json::Value::object()).error().Message(), "MQTT client not initialized");
  EXPECT_FALSE(orphan.IsConnected());

  MqttService noClient;  // InitClient never ran
  MqttTransport t(&noClient);
  EXPECT_EQ(t.Connect("dev", json::Value::object()).error().Message(), "MQTT client not initialized");
}

TEST(MqttTransportStartupTest, ConnectFailsUntilTheInternalClientIsUp) {
  TempDir dir;
  int port = FreePort();
  MqttService service;
  // The reverse of the order in the fixture's SetUp: the client starts with nothing listening on
  // its port, and nothing below restarts it, so it has to connect by its own retries.
  service.InitClient(port);  // no broker yet: the client keeps trying
  MqttTransport t(&service);
  Status early = t.Connect("dev", json::Value::object());
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().Message(), "MQTT client not connected");
  EXPECT_FALSE(t.IsConnected());

  ASSERT_TRUE(service.InitBroker(port, false, dir / "mqtt").ok());
  ASSERT_TRUE(service.WaitClientReady(20s));
  // The same transport object is used again, so a failed Connect must leave it fit for another
  // try.
  ASSERT_TRUE(t.Connect("dev", json::Value::object()).ok());
  EXPECT_TRUE(t.IsConnected());

  sim::BoardSim board;
  ASSERT_TRUE(board.StartMqtt("127.0.0.1", port, "dev").ok());
  json::Value payload = Obj({{"cmd", "PING"}});
  EXPECT_TRUE(t.SendJSON(payload).ok());
}

// ---- dedicated clients to an outside broker --------------------------------------------------

// A second mosquitto with two listeners: `authPort` admits only "grower" with the password
// "pa:ss", `openPort` admits anyone (the board uses it).
class OutsideBroker {
 public:
  // A constructor cannot use ASSERT, so failures are left in error and the test must check that
  // before using the ports. An early return leaves pid_ at -1, and the destructor then has nothing
  // to stop.
  explicit OutsideBroker(const TempDir& dir) : authPort(FreePort()), openPort(FreePort()) {
    const std::string passwd = dir / "passwd";
    const std::string conf = dir / "outside.conf";
    platform::SpawnOptions quiet;
    quiet.silence = true;
    auto tool = platform::SpawnProcess({"mosquitto_passwd", "-c", "-b", passwd, "grower", "pa:ss"}, quiet);
    if (!tool.ok()) {
      error = tool.error().Message();
      return;
    }
    // Waits until the tool has ended, so the password file is written before the broker reads it.
    int status = 0;
    ::waitpid(*tool, &status, 0);
    // The stream is a temporary that is closed at the end of this statement, so the whole file is
    // on disk before the broker starts. With per_listener_settings, the access lines apply to the
    // listener above them. Started as root, mosquitto would switch to another user, who cannot
    // enter the private temporary folder; "user root" prevents that.
    std::ofstream(conf) << "per_listener_settings true\n"
                        << "persistence false\n"
                        << (::geteuid() == 0 ? "user root\n" : "") << "listener " << authPort << "\n"
                        << "allow_anonymous false\n"
                        << "password_file " << passwd << "\n"
                        << "listener " << openPort << "\n"
                        << "allow_anonymous true\n";
    auto pid = platform::SpawnProcess({"/usr/sbin/mosquitto", "-c", conf}, quiet);
    if (!pid.ok()) {
      error = pid.error().Message();
      return;
    }
    // Stored before the polling, so the destructor also stops a broker that never opened its
    // ports.
    pid_ = *pid;
    // Waiting for a process we do not control to open its ports: bounded polling.
    for (int i = 0; i < 500 && !(Accepts(authPort) && Accepts(openPort)); ++i) std::this_thread::sleep_for(20ms);
    // The loop ends either on success or after its last round, so the ports are tried again to
    // tell which it was.
    if (!Accepts(authPort) || !Accepts(openPort)) error = "outside broker did not start";
  }
  // The waitpid after the kill reaps the child. The test declares the folder before the broker, so
  // the files are removed only after the process is gone.
  ~OutsideBroker() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  int authPort, openPort;
  std::string error;

 private:
  pid_t pid_ = -1;
};

struct DedicatedCase {
  std::string name;
  std::string url;  // "{port}" stands for the authenticating listener
  std::string auth;
  std::string error;  // empty: connects; else a part of the error text
};

void PrintTo(const DedicatedCase& c, std::ostream* os) { *os << c.name; }

class MqttDedicatedTest : public ::testing::TestWithParam<DedicatedCase> {};

TEST_P(MqttDedicatedTest, ConnectsWithItsOwnClient) {
  const DedicatedCase& c = GetParam();
  TempDir dir;
  OutsideBroker outside(dir);
  ASSERT_EQ(outside.error, "");
  std::string url = c.url;
  if (auto at = url.find("{port}"); at != std::string::npos) url.replace(at, 6, std::to_string(outside.authPort));

  sim::BoardSim board;
  // The board joins through the open listener and the transport through the authenticating one.
  // Both belong to one broker, so messages still pass between them, and a refusal can only concern
  // the transport.
  ASSERT_TRUE(board.StartMqtt("127.0.0.1", outside.openPort, "ext").ok());
  MqttTransport t(nullptr);  // no internal client: the dedicated one does everything
  int closes = 0;
  t.OnClose([&] { ++closes; });
  json::Value options = Obj({{"url", url}, {"auth", c.auth}});
  Status s = t.Connect("ext", options);
  if (!c.error.empty()) {
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.error().Message(), HasSubstr(c.error));
    EXPECT_FALSE(t.IsConnected());
    // A failed Connect leaves nothing to close: Disconnect succeeds and the close handler stays
    // silent.
    EXPECT_TRUE(t.Disconnect().ok());
    EXPECT_EQ(closes, 0);
    return;
  }
  ASSERT_TRUE(s.ok()) << s.error().Message();
  json::Value payload = Obj({{"cmd", "PING"}});
  auto r = t.SendJSON(payload);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(json::GetNumber(*r, "id"), 1);
  EXPECT_TRUE(t.Disconnect().ok());
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(t.Send(Ping("2")).error().Message(), "transport not connected");
}

// The colon inside the password checks the split at the first colon on a real login. ":pa:ss" has
// no user name, so it ends like the case without auth, refused as anonymous. The ws address fails
// on its scheme although its credentials are right.
INSTANTIATE_TEST_SUITE_P(Cases, MqttDedicatedTest,
                         ::testing::Values(DedicatedCase{"TcpUrl", "tcp://127.0.0.1:{port}", "grower:pa:ss", ""},
                                           DedicatedCase{"BareHostPort", "127.0.0.1:{port}", "grower:pa:ss", ""},
                                           DedicatedCase{"WrongPassword", "mqtt://127.0.0.1:{port}", "grower:wrong",
                                                         "not authorised"},
                                           DedicatedCase{"NoUserNameMeansNoCredentials", "tcp://127.0.0.1:{port}",
                                                         ":pa:ss", "not authorised"},
                                           DedicatedCase{"NoAuth", "tcp://127.0.0.1:{port}", "", "not authorised"},
                                           DedicatedCase{"WebSocketUrl", "ws://127.0.0.1:{port}", "grower:pa:ss",
                                                         "unsupported broker url scheme"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vm::board
