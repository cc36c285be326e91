// The push channel over real sockets: the HTTP server on a free port hands GET /ws upgrades to the
// WebSocket server; browsers are Beast WebSocket clients.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/bus.h"
#include "core/json.h"
#include "core/log.h"
#include "http/server.h"
#include "http/upgrade.h"
#include "http/ws_bridge.h"
#include "http/ws_hub.h"
#include "http/ws_server.h"

namespace vm::http::ws {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

constexpr auto kLimit = 30s;  // failsafe for waits on events, never reached when things work

// A browser.
class Peer {
 public:
  Peer(int port, const std::string& origin = "", int receiveBuffer = 0) {
    auto& sock = ws.next_layer();
    sock.open(tcp::v4());
    // A small receive buffer, set before connecting, keeps the kernel from soaking up much of
    // what a peer that stops reading is sent.
    if (receiveBuffer > 0) sock.set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)));
    ws.read_message_max(0);
    ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (!origin.empty()) req.set(bhttp::field::origin, origin);
    }));
    ws.handshake(response, "127.0.0.1:" + std::to_string(port), "/ws", handshakeError);
  }

  bool Accepted() const { return !handshakeError && response.result_int() == 101; }

  // One text message; nullopt once the connection ended (the reason is in `ended`).
  std::optional<std::string> Read() {
    beast::flat_buffer b;
    ws.read(b, ended);
    if (ended) return std::nullopt;
    return beast::buffers_to_string(b.data());
  }
  // The next server message: text messages carry one or more, separated by line feeds.
  std::optional<std::string> Next() {
    while (pending.empty()) {
      auto text = Read();
      if (!text) return std::nullopt;
      for (auto& part : Split(*text)) pending.push_back(std::move(part));
    }
    std::string m = std::move(pending.front());
    pending.pop_front();
    return m;
  }
  static std::vector<std::string> Split(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
      auto lf = text.find('\n', start);
      parts.push_back(text.substr(start, lf - start));
      if (lf == std::string::npos) return parts;
      start = lf + 1;
    }
  }

  asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  websocket::response_type response;
  error_code handshakeError;
  error_code ended;
  std::deque<std::string> pending;
};

// Hub, WebSocket server and HTTP server, wired as start-up wires them.
struct Rig {
  explicit Rig(Settings settings = {}) : ws(hub, settings) {
    SetUpgradeHandler(http, "/ws", ws.UpgradeHandler());
    Status st = http.Listen("0");
    EXPECT_TRUE(st.ok());
    serving = std::thread([this] { (void)http.Serve(); });
  }
  ~Rig() {
    (void)http.Shutdown(5s);
    serving.join();
  }

  // A connected browser that has taken its welcome (so the hub has it).
  std::unique_ptr<Peer> Join(const std::string& origin = "", int receiveBuffer = 0) {
    auto p = std::make_unique<Peer>(http.Port(), origin, receiveBuffer);
    EXPECT_TRUE(p->Accepted()) << p->handshakeError.message() << " " << p->response.result_int();
    EXPECT_EQ(p->Next().value_or("<ended>"), WelcomeText());
    return p;
  }

  Hub hub;
  std::jthread loop{[this](std::stop_token st) { hub.Run(st); }};
  Server ws;
  http::Server http{[](Request& r) {
    if (r.method == "GET" && r.path == "/ws") return Server::ServePlain(r);
    return Response::Json(404, ErrorOnly("Route not found"));
  }};
  std::thread serving;
};

// What the kernel may hold of a connection whose peer does not read: the sender's buffer grows
// up to the third value of tcp_wmem. Add a generous margin for the receiver's side.
std::size_t KernelBacklog() {
  std::ifstream f("/proc/sys/net/ipv4/tcp_wmem");
  std::size_t lo = 0, mid = 0, hi = 0;
  if (!(f >> lo >> mid >> hi)) hi = 32u << 20;
  return hi + (4u << 20);
}

constexpr int kSmallReceiveBuffer = 16 * 1024;

TEST(WsServer, NewConnectionGetsTheWelcomeThenForwardedBusEvents) {
  Rig rig;
  bus::EventBus bus;
  Bridge bridge(rig.hub, bus);
  bridge.Start();
  auto browser = rig.Join();

  bus::EventPayload e = bus::MakeEvent("DEVICE_ONLINE", json::Map({{"deviceId", "d-7"}, {"status", "online"}}), 1234);
  bus.Publish("DEVICE_ONLINE", e);
  EXPECT_EQ(browser->Next().value_or("<ended>"),
            R"({"type":"DEVICE_ONLINE","sessionId":"","timestamp":1234,"nodeId":"","nodeLabel":"","handle":"",)"
            R"("data":{"deviceId":"d-7","status":"online"}})");

  // A topic that is not forwarded never shows up; the next message is the next forwarded one.
  bus.Publish("PROGRAM_LOADED", bus::MakeEvent("PROGRAM_LOADED", json::Map({{"x", 1}}), 1));
  bus.Executor().WaitIdle();
  bus.Publish("TELEMETRY_UPDATE", bus::MakeEvent("TELEMETRY_UPDATE", json::Map({{"deviceId", "d-7"}}), 5));
  auto next = json::Parse(browser->Next().value_or("null"));
  EXPECT_EQ(json::GetString(next, "type"), "TELEMETRY_UPDATE");
  bus.Executor().WaitIdle();
}

TEST(WsServer, MessagesQueuedDuringAWriteTravelTogetherInOneTextMessage) {
  Rig rig;
  auto slow = rig.Join("", kSmallReceiveBuffer);
  auto watcher = rig.Join();

  // `slow` does not read yet, so the write of `big` cannot finish while the others queue up.
  const std::string big(KernelBacklog(), 'B');
  for (const std::string& m : {big, std::string("a"), std::string("b"), std::string("c")}) rig.hub.Broadcast(m);
  // Once `watcher` has "c", the hub has handed "a" and "b" to `slow` as well.
  for (const char* want : {"big", "a", "b", "c"}) {
    auto got = watcher->Next();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got == big ? std::string("big") : *got, want);
  }

  std::vector<std::vector<std::string>> frames;
  while (frames.empty() || frames.back().back() != "c") {
    auto text = slow->Read();
    ASSERT_TRUE(text) << slow->ended.message();
    frames.push_back(Peer::Split(*text));
  }
  // In order, and fewer frames than messages: what queued while a write was on its way went out
  // with the next one. Which messages share a frame depends on when the write of `big` began (on a
  // loaded machine "a" may already ride with it), so only the sharing itself is checked.
  std::vector<std::string> order;
  for (const auto& parts : frames)
    for (const auto& p : parts) order.push_back(p == big ? std::string("big") : p);
  EXPECT_EQ(order, (std::vector<std::string>{"big", "a", "b", "c"}));
  EXPECT_LT(frames.size(), 4u) << "every message travelled alone";
}

TEST(WsServer, AStalledClientIsDroppedWhileTheOthersGetEveryMessage) {
  Rig rig;
  auto stalled = rig.Join("", kSmallReceiveBuffer);  // never reads again until the end
  auto healthy = rig.Join();

  constexpr std::size_t kSize = 4096;
  // Enough to fill the kernel, the batch the stalled writer is stuck in, and its queue.
  const std::size_t total = KernelBacklog() / kSize + 2 * kClientQueueCapacity + 256;
  auto message = [&](std::size_t i) {
    std::string m = "seq:" + std::to_string(i) + ":";
    m.resize(kSize, 'x');
    return m;
  };
  // Rounds well below the queue size, each read fully by `healthy` before the next: a reader that
  // keeps up is never dropped, whatever the scheduling.
  constexpr std::size_t kRound = 256;
  std::size_t received = 0;
  for (std::size_t sent = 0; sent < total;) {
    const std::size_t end = std::min(total, sent + kRound);
    for (; sent < end; ++sent) ASSERT_TRUE(rig.hub.Broadcast(message(sent)));
    for (; received < end; ++received) {
      auto got = healthy->Next();
      ASSERT_TRUE(got) << "healthy client ended after " << received << ": " << healthy->ended.message();
      ASSERT_EQ(*got, message(received));
    }
  }
  EXPECT_EQ(rig.hub.ClientCount(), 1u) << "the stalled client is dropped, the healthy one stays";

  // The stalled one gets what was already on its way, then the connection ends.
  std::size_t stalledGot = 0;
  while (stalled->Next()) ++stalledGot;
  EXPECT_LT(stalledGot, total);

  rig.hub.Broadcast(std::string("after"));
  EXPECT_EQ(healthy->Next().value_or("<ended>"), "after");
}

struct SizeCase {
  std::size_t bytes;
  bool staysConnected;
};

TEST(WsServer, AClientMessageOverTheLimitEndsThatClientOnly) {
  for (const SizeCase& c : {SizeCase{1, true}, SizeCase{512, true}, SizeCase{513, false}, SizeCase{600, false}}) {
    SCOPED_TRACE(c.bytes);
    Rig rig;
    auto bystander = rig.Join();
    auto sender = rig.Join();
    // The server answers the ping only after it has read the message before it.
    sender->ws.control_callback([&](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) rig.hub.Broadcast(std::string("ponged"));
    });
    sender->ws.write(asio::buffer(std::string(c.bytes, 'm')));
    sender->ws.ping({});
    auto got = sender->Next();
    if (c.staysConnected) {
      EXPECT_EQ(got.value_or("<ended>"), "ponged") << "what a client sends is not answered";
      continue;
    }
    EXPECT_FALSE(got);
    // The close frame says why; how the client's side of the teardown ends is up to the timing.
    EXPECT_EQ(sender->ws.reason().code, websocket::close_code::too_big) << sender->ended.message();
    EXPECT_TRUE(rig.hub.WaitForClientCount(1, kLimit));
    rig.hub.Broadcast(std::string("still here"));
    EXPECT_EQ(bystander->Next().value_or("<ended>"), "still here");
  }
}

TEST(WsServer, ForeignOriginsAreRefusedOwnAndLoopbackOnesAccepted) {
  Rig rig;
  const std::string own = "127.0.0.1:" + std::to_string(rig.http.Port());
  struct OriginCase {
    std::string origin;
    bool accepted;
  };
  const std::vector<OriginCase> cases = {
      {"", true},
      {"http://" + own, true},
      {"https://" + own, true},
      {"http://localhost:5173", true},
      {"http://127.0.0.1:3000", true},
      {"http://[::1]:8080", true},
      {"http://evil.example", false},
      {"http://" + own + ".evil.example", false},
      {"http://127.0.0.1.evil.example", false},
      {"null", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    Peer p(rig.http.Port(), c.origin);
    if (c.accepted) {
      EXPECT_TRUE(p.Accepted()) << p.response.result_int();
      EXPECT_EQ(p.Next().value_or("<ended>"), WelcomeText());
      continue;
    }
    EXPECT_FALSE(p.Accepted());
    EXPECT_EQ(p.response.result_int(), 403);
    EXPECT_EQ(p.response.body(), R"({"error":"Origin not allowed"})");
  }
}

bhttp::response<bhttp::string_body> PlainGet(int port, std::vector<std::pair<bhttp::field, std::string>> headers) {
  asio::io_context ioc;
  tcp::socket sock(ioc);
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)));
  bhttp::request<bhttp::empty_body> req{bhttp::verb::get, "/ws", 11};
  req.set(bhttp::field::host, "127.0.0.1");
  for (auto& [f, v] : headers) req.set(f, v);
  bhttp::write(sock, req);
  beast::flat_buffer buf;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(sock, buf, res);
  return res;
}

TEST(WsServer, RequestsThatAreNoUsableUpgradeGet400) {
  Rig rig;
  // No upgrade at all: the HTTP route.
  EXPECT_EQ(PlainGet(rig.http.Port(), {}).result_int(), 400);
  // An upgrade without its key: refused by the handshake itself.
  EXPECT_EQ(PlainGet(rig.http.Port(), {{bhttp::field::connection, "Upgrade"},
                                       {bhttp::field::upgrade, "websocket"},
                                       {bhttp::field::sec_websocket_version, "13"}})
                .result_int(),
            400);
  EXPECT_EQ(rig.hub.ClientCount(), 0u);
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(WsServer, OnlyAnUnexpectedCloseFromTheClientIsLogged) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vm-ws-XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(tmpl.data());
  log::Init(log::Options{.level = "INFO", .file = (dir / "system.log").string(), .toStdout = false});
  {
    Rig rig;
    for (auto code : {websocket::close_code::going_away, websocket::close_code::normal}) {
      auto p = rig.Join();
      p->ws.close(code);
      // The read pump logs before it leaves the hub.
      EXPECT_TRUE(rig.hub.WaitForClientCount(0, kLimit));
    }
  }
  log::Sync();
  const std::string text = ReadFile(dir / "system.log");
  log::Init(log::Options{.file = "", .toStdout = true});
  std::filesystem::remove_all(dir);

  std::size_t lines = 0;
  for (std::size_t at = text.find("WS Read Error"); at != std::string::npos; at = text.find("WS Read Error", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << text;
  EXPECT_NE(text.find("close 1000"), std::string::npos) << text;
}

TEST(WsServer, AClientThatNeverAnswersIsDisconnectedAtItsReadDeadline) {
  Rig rig(Settings{.pongWait = 150ms, .pingPeriod = 1h});
  auto quiet = rig.Join();
  EXPECT_FALSE(quiet->Next());
  EXPECT_NE(quiet->ended, websocket::error::closed) << "the connection is cut, not closed politely";
  EXPECT_TRUE(rig.hub.WaitForClientCount(0, kLimit));
}

TEST(WsServer, PongsKeepAClientPastItsReadDeadline) {
  Rig rig(Settings{.pongWait = 600ms, .pingPeriod = 20ms});
  auto p = rig.Join();
  int pings = 0;
  p->ws.control_callback([&](websocket::frame_type kind, beast::string_view) {
    // 50 pings span well over one read deadline; each answer moves it.
    if (kind == websocket::frame_type::ping && ++pings == 50) rig.hub.Broadcast(std::string("alive"));
  });
  EXPECT_EQ(p->Next().value_or("<ended: " + p->ended.message() + ">"), "alive");
}

TEST(WsServer, AWriteThatCannotFinishIsCutAtItsDeadline) {
  Rig rig(Settings{.writeWait = 200ms});
  auto stuck = rig.Join("", kSmallReceiveBuffer);
  rig.hub.Broadcast(std::string(KernelBacklog(), 'B'));  // can never be taken in while it does not read
  EXPECT_TRUE(rig.hub.WaitForClientCount(0, kLimit));
}

TEST(WsServer, WritesThatKeepSucceedingOutlastTheWriteDeadline) {
  Rig rig(Settings{.writeWait = 100ms});
  auto p = rig.Join();
  // Traffic for several deadlines in a row: each write is quick, only the sum is long.
  const auto until = std::chrono::steady_clock::now() + 500ms;
  for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
    rig.hub.Broadcast("m" + std::to_string(i));
    ASSERT_EQ(p->Next().value_or("<ended>"), "m" + std::to_string(i));
  }
  EXPECT_EQ(rig.hub.ClientCount(), 1u);
}

}  // namespace
}  // namespace vm::http::ws
