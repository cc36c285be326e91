// GET /health over loopback at 64 keep-alive connections: through vm::http::Server, and through a
// bare Beast server on two threads doing the same work, so the figure shows what the serving model
// itself costs. One load client (raw sockets, four threads) drives both the same way.
//
// Counters: requests per second (items_per_second), the process's resident memory before the
// server was started and after the load (MB), and its thread count after the load.
#include <benchmark/benchmark.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "core/json.h"
#include "core/version.h"
#include "http/server.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

constexpr int kConnections = 64;
constexpr int kClientThreads = 4;
constexpr int kRequestsPerConnection = 200;  // per benchmark iteration

// The work both servers do for one request: the health answer's JSON.
std::string HealthBody() { return vm::json::Dump(vm::json::Map({{"status", "ok"}, {"version", vm::Version()}})); }

int Threads() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// --- the bare Beast server: asynchronous sessions on two threads, one io_context ---------------

class BareServer {
 public:
  BareServer() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    Accept();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~BareServer() {
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  int Port() const { return acceptor_.local_endpoint().port(); }

 private:
  struct Session : std::enable_shared_from_this<Session> {
    explicit Session(tcp::socket s) : stream(std::move(s)) {}
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    bhttp::request<bhttp::string_body> req;
    bhttp::response<bhttp::string_body> res;

    void Read() {
      req = {};
      stream.expires_after(60s);
      bhttp::async_read(stream, buffer, req, [self = shared_from_this()](error_code ec, std::size_t) {
        if (ec) return;
        self->Answer();
      });
    }
    void Answer() {
      res = {};
      res.version(req.version());
      res.keep_alive(req.keep_alive());
      std::time_t now = std::time(nullptr);
      std::tm gmt{};
      gmtime_r(&now, &gmt);
      char date[64];
      std::size_t n = std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &gmt);
      res.set(bhttp::field::date, std::string_view(date, n));
      if (req.target() == "/health") {
        res.result(bhttp::status::ok);
        res.set(bhttp::field::content_type, "application/json; charset=utf-8");
        res.body() = HealthBody();
      } else {
        res.result(bhttp::status::not_found);
      }
      res.prepare_payload();
      bhttp::async_write(stream, res, [self = shared_from_this()](error_code ec, std::size_t) {
        if (ec || !self->res.keep_alive()) return;
        self->Read();
      });
    }
  };

  void Accept() {
    acceptor_.async_accept(asio::make_strand(ioc_), [this](error_code ec, tcp::socket s) {
      if (!ec) std::make_shared<Session>(std::move(s))->Read();
      Accept();
    });
  }

  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

// --- vm::http::Server with the same work -------------------------------------------------------

class OurServer {
 public:
  OurServer()
      : server_([](vm::http::Request& r) {
          if (r.method == "GET" && r.path == "/health")
            return vm::http::Response::Json(200, vm::json::Map({{"status", "ok"}, {"version", vm::Version()}}));
          return vm::http::Response::Empty(404);
        }) {
    if (!server_.Listen("0").ok()) std::abort();
    serving_ = std::thread([this] { (void)server_.Serve(); });
  }
  ~OurServer() {
    (void)server_.Shutdown(5s);
    serving_.join();
  }
  int Port() const { return server_.Port(); }

 private:
  vm::http::Server server_;
  std::thread serving_;
};

// --- the load client ---------------------------------------------------------------------------

// Keep-alive connections that each send one request, wait for its whole answer, and repeat.
// Answers are framed by their Content-Length; nothing else of them is parsed.
class LoadClient {
 public:
  explicit LoadClient(int port) : request_("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") {
    for (int t = 0; t < kClientThreads; ++t) iocs_.push_back(std::make_unique<asio::io_context>());
    const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port));
    for (int i = 0; i < kConnections; ++i) {
      auto c = std::make_unique<Conn>(*iocs_[i % kClientThreads]);
      c->sock.connect(ep);
      c->sock.set_option(tcp::no_delay(true));
      conns_.push_back(std::move(c));
    }
  }

  // Every connection sends `perConnection` requests; answers false when one failed.
  bool Run(int perConnection) {
    failed_ = false;
    for (auto& c : conns_) {
      c->left = perConnection;
      Send(*c);
    }
    std::vector<std::thread> threads;
    for (auto& ioc : iocs_) {
      ioc->restart();
      threads.emplace_back([&ioc] { ioc->run(); });
    }
    for (auto& t : threads) t.join();
    return !failed_;
  }

 private:
  struct Conn {
    explicit Conn(asio::io_context& ioc) : sock(ioc) {}
    tcp::socket sock;
    std::string in;
    char chunk[4096];
    int left = 0;
  };

  void Send(Conn& c) {
    asio::async_write(c.sock, asio::buffer(request_), [this, &c](error_code ec, std::size_t) {
      if (ec) {
        failed_ = true;
        return;
      }
      Receive(c);
    });
  }

  void Receive(Conn& c) {
    c.sock.async_read_some(asio::buffer(c.chunk), [this, &c](error_code ec, std::size_t n) {
      if (ec) {
        failed_ = true;
        return;
      }
      c.in.append(c.chunk, n);
      const std::size_t end = c.in.find("\r\n\r\n");
      if (end == std::string::npos) return Receive(c);
      std::size_t length = 0;
      const std::size_t at = c.in.find("Content-Length: ");
      if (at != std::string::npos && at < end) length = std::strtoul(c.in.c_str() + at + 16, nullptr, 10);
      if (c.in.size() < end + 4 + length) return Receive(c);
      if (c.in.compare(0, 12, "HTTP/1.1 200") != 0) {
        failed_ = true;
        return;
      }
      c.in.erase(0, end + 4 + length);
      if (--c.left > 0) Send(c);
    });
  }

  std::string request_;
  std::vector<std::unique_ptr<asio::io_context>> iocs_;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::atomic<bool> failed_{false};
};

template <typename ServerT>
void BM_Health64(benchmark::State& state) {
  const double rssBefore = vm::bench::ResidentMB();
  ServerT server;
  LoadClient client(server.Port());
  client.Run(10);  // warm up: every connection accepted and served once
  for (auto _ : state) {
    if (!client.Run(kRequestsPerConnection)) {
      state.SkipWithError("a request failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kConnections * kRequestsPerConnection);
  state.counters["rss_before_MB"] = rssBefore;
  state.counters["rss_after_MB"] = vm::bench::ResidentMB();
  state.counters["threads"] = Threads();
}

void BM_Health64_BareBeast2Threads(benchmark::State& state) { BM_Health64<BareServer>(state); }
void BM_Health64_VmServer(benchmark::State& state) { BM_Health64<OurServer>(state); }

BENCHMARK(BM_Health64_BareBeast2Threads)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_Health64_VmServer)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace
