// Fan-out of the browser push channel over real loopback sockets: one broadcast until every
// healthy client has it, with and without a client whose writer is stuck on a full TCP window.
#include <benchmark/benchmark.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "core/json.h"
#include "core/log.h"
#include "http/server.h"
#include "http/upgrade.h"
#include "http/ws_hub.h"
#include "http/ws_server.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;
namespace ws = vm::http::ws;

std::size_t KernelBacklog() {
  std::ifstream f("/proc/sys/net/ipv4/tcp_wmem");
  std::size_t lo = 0, mid = 0, hi = 0;
  if (!(f >> lo >> mid >> hi)) hi = 32u << 20;
  return hi + (4u << 20);
}

// Hub, WebSocket server and HTTP server on a free port, plus browsers: healthy ones read
// asynchronously on two client threads and count the server messages they get.
class Bench {
 public:
  Bench(int healthy, bool stalled) {
    vm::http::SetUpgradeHandler(http_, "/ws", wsServer_.UpgradeHandler());
    (void)http_.Listen("0");
    serving_ = std::thread([this] { (void)http_.Serve(); });

    if (stalled) {
      // Joins alone and is sent one message larger than the kernel can hold for it: from then on
      // its writer is stuck in that write and everything later piles up in its queue.
      stalledPeer_ = Connect(16 * 1024);
      ReadOne(*stalledPeer_);
      hub_.Broadcast(std::string(KernelBacklog(), 'B'));
    }
    for (int i = 0; i < healthy; ++i) {
      peers_.push_back(Connect(0));
      ReadOne(*peers_.back());
    }
    for (auto& p : peers_) ReadLoop(*p);
    work_.emplace(asio::make_work_guard(ioc_));
    for (int i = 0; i < 2; ++i) readers_.emplace_back([this] { ioc_.run(); });
  }

  ~Bench() {
    asio::post(ioc_, [this] {
      for (auto& p : peers_) beast::get_lowest_layer(*p).close();
    });
    work_.reset();
    for (auto& t : readers_) t.join();
    peers_.clear();
    if (stalledPeer_) beast::get_lowest_layer(*stalledPeer_).close();
    (void)http_.Shutdown(5s);
    serving_.join();
  }

  // Broadcasts `count` messages and waits until each healthy client has all of them.
  void FanOut(int count, const ws::Message& m) {
    for (int i = 0; i < count; ++i) hub_.Broadcast(m);
    target_ += static_cast<int64_t>(count) * static_cast<int64_t>(peers_.size());
    for (int64_t v = received_.load(std::memory_order_acquire); v < target_;
         v = received_.load(std::memory_order_acquire))
      received_.wait(v);
  }

  // Same, but gives up after `limit` (a burst longer than a client queue can drop healthy
  // clients too) and answers the share of the expected deliveries that arrived.
  double FanOutWithin(int count, const ws::Message& m, std::chrono::milliseconds limit) {
    const int64_t start = received_.load();
    for (int i = 0; i < count; ++i) hub_.Broadcast(m);
    const int64_t want = static_cast<int64_t>(count) * static_cast<int64_t>(peers_.size());
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (received_.load() - start < want && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(50us);
    target_ = received_.load();
    return static_cast<double>(received_.load() - start) / static_cast<double>(want);
  }

  std::size_t Clients() const { return hub_.ClientCount(); }

 private:
  using Stream = websocket::stream<tcp::socket>;

  std::unique_ptr<Stream> Connect(int receiveBuffer) {
    auto s = std::make_unique<Stream>(ioc_);
    auto& sock = s->next_layer();
    sock.open(tcp::v4());
    if (receiveBuffer > 0) sock.set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(http_.Port())));
    s->read_message_max(0);
    s->handshake("127.0.0.1", "/ws");
    return s;
  }
  static void ReadOne(Stream& s) {
    beast::flat_buffer b;
    s.read(b);
  }
  void ReadLoop(Stream& s) {
    auto buf = std::make_shared<beast::flat_buffer>();
    s.async_read(*buf, [this, &s, buf](const boost::system::error_code& ec, std::size_t) {
      if (ec) return;
      const auto data = buf->data();  // contiguous
      const char* p = static_cast<const char*>(data.data());
      const int64_t parts = 1 + std::count(p, p + data.size(), '\n');
      buf->consume(buf->size());
      received_.fetch_add(parts, std::memory_order_release);
      received_.notify_all();
      ReadLoop(s);
    });
  }

  ws::Hub hub_;
  std::jthread loop_{[this](std::stop_token st) { hub_.Run(st); }};
  ws::Server wsServer_{hub_};
  vm::http::Server http_{[](vm::http::Request&) { return vm::http::Response::Empty(404); }};
  std::thread serving_;

  asio::io_context ioc_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> readers_;
  std::vector<std::unique_ptr<Stream>> peers_;
  std::unique_ptr<Stream> stalledPeer_;
  std::atomic<int64_t> received_{0};
  int64_t target_ = 0;
};

ws::Message SampleMessage() {
  vm::json::Value v = vm::json::Value::object();
  v["type"] = "TELEMETRY_UPDATE";
  v["sessionId"] = "";
  v["timestamp"] = 1700000000123;
  v["nodeId"] = "";
  v["nodeLabel"] = "";
  v["handle"] = "";
  v["data"] = vm::json::Map({{"deviceId", "dev-17"}, {"reading", vm::json::Map({{"ec", 1.82}, {"ph", 5.9}})}});
  return std::make_shared<const std::string>(vm::json::Dump(v));
}

void Quiet() { vm::log::Init(vm::log::Options{.level = "WARN", .file = "", .toStdout = true}); }

// One message at a time: from Broadcast until the last healthy client has read it. Args:
// healthy clients, stalled clients (0 or 1). The stalled client stays in the set throughout:
// fewer messages are sent than its queue holds.
void BM_WsFanOutOne(benchmark::State& state) {
  Quiet();
  Bench b(static_cast<int>(state.range(0)), state.range(1) != 0);
  const ws::Message m = SampleMessage();
  for (auto _ : state) b.FanOut(1, m);
  state.counters["clients"] = static_cast<double>(b.Clients());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WsFanOutOne)->Args({100, 0})->Args({99, 1})->Iterations(1000)->Repetitions(3)->UseRealTime();

// A burst of messages broadcast back to back, until every healthy client has all of them
// (messages waiting together are written as one text message). Args: healthy, stalled, burst.
void BM_WsFanOutBurst(benchmark::State& state) {
  Quiet();
  Bench b(static_cast<int>(state.range(0)), state.range(1) != 0);
  const ws::Message m = SampleMessage();
  const int burst = static_cast<int>(state.range(2));
  double delivered = 0;
  for (auto _ : state) delivered = b.FanOutWithin(burst, m, 3s);
  state.counters["clients_after"] = static_cast<double>(b.Clients());
  state.counters["delivered"] = delivered;
  state.SetItemsProcessed(state.iterations() * burst);
}
// 1000 messages fit in every client's queue, so the stalled client stays in the set throughout.
BENCHMARK(BM_WsFanOutBurst)->Args({100, 0, 1000})->Args({99, 1, 1000})->Iterations(1)->Repetitions(5)->UseRealTime();
// 3000 back to back is more than a client's queue plus its socket buffers hold while it reads:
// the hub drops readers that fall 1024 messages behind, healthy or not ("delivered" is the share
// of the expected deliveries that arrived within 3 s).
BENCHMARK(BM_WsFanOutBurst)->Args({100, 0, 3000})->Args({99, 1, 3000})->Iterations(1)->Repetitions(1)->UseRealTime();

}  // namespace
