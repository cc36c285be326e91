// One over-the-air round as a grower and a board make it: a 4 MiB image uploaded as a multipart
// form, then downloaded twice, over one loopback keep-alive connection to vm::http::Server with
// the update routes, their body limit and the image service on a real folder. Beside it the bare
// work: the same bytes over a loopback socket into a file created the same way, read back and sent
// twice, with no HTTP, no form and no hashing.
//
// bytes_per_second counts what crosses the socket (4 MiB up, 8 MiB down).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/route_table.h"
#include "core/bus.h"
#include "core/json.h"
#include "core/log.h"
#include "db/database.h"
#include "db/init_db.h"
#include "hardware/hardware_manager.h"
#include "http/router.h"
#include "http/server.h"
#include "inventory/ota_api.h"
#include "inventory/ota_service.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr size_t kImageBytes = 4 * 1024 * 1024;
// Also sets the byte count: one upload plus two downloads make 12 MiB per iteration.
constexpr int kDownloads = 2;

// The bytes depend only on the index, so both benchmarks send the same image. Adding i / 4096
// shifts the pattern by one on each 4 KiB page: byte 0 is 0, while byte 4096 is 1.
std::string Image() {
  std::string s(kImageBytes, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
  return s;
}

// mkdtemp replaces the six X characters in place, hence the writable string. The caller removes
// the directory.
fs::path MakeTempDir() {
  std::string tmpl = (fs::temp_directory_path() / "vm_ota_bench_XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

// --- blocking loopback sockets --------------------------------------------------------------------

void SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    // send may take only part of the buffer, so the loop moves on by what was accepted.
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the process.
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) throw std::runtime_error("send failed");
    p += w;
    n -= static_cast<size_t>(w);
  }
}
void RecvExactly(int fd, char* p, size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    // Zero means the peer closed before all n bytes came, which counts as a failure just like an
    // error.
    if (r <= 0) throw std::runtime_error("recv failed");
    p += r;
    n -= static_cast<size_t>(r);
  }
}

// Takes the port in host byte order. The caller owns the returned descriptor and closes it.
int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect failed");
  // With Nagle's algorithm off, a small request is not held back to wait for an acknowledgement,
  // which would show up in the timings.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One HTTP answer on a keep-alive connection: its status and body (Content-Length framed).
struct Answer {
  int status = 0;
  std::string body;
};
// A recv can bring more than was asked for, so pending holds the bytes not yet consumed. Pass the
// same string for every answer on one connection, or the start of the next answer is lost.
Answer ReadAnswer(int fd, std::string& pending) {
  size_t end;
  char buf[64 * 1024];
  while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) throw std::runtime_error("connection closed in a header");
    pending.append(buf, static_cast<size_t>(r));
  }
  const std::string head = pending.substr(0, end);
  pending.erase(0, end + 4);
  Answer a;
  // In "HTTP/1.1 200 OK" the three digits start at index 9.
  a.status = std::stoi(head.substr(9, 3));
  size_t length = 0;
  // Each pass starts at the line break before a header, which skips the status line. The last
  // header has no break after it, so find returns npos and substr simply runs to the end of head.
  for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
    std::string line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
    // Header names are case-insensitive, so the name is lowered up to the colon and the value is
    // left alone. The 15 below is the length of "content-length:", and stoul skips the space after
    // it.
    for (size_t i = 0; i < line.size() && line[i] != ':'; ++i) line[i] = static_cast<char>(std::tolower(line[i]));
    if (line.rfind("content-length:", 0) == 0) length = std::stoul(line.substr(15));
  }
  // Part or all of the body may have arrived with the header, so only the rest is read.
  while (pending.size() < length) {
    const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) throw std::runtime_error("connection closed in a body");
    pending.append(buf, static_cast<size_t>(r));
  }
  a.body = pending.substr(0, length);
  pending.erase(0, length);
  return a;
}

// --- the server side --------------------------------------------------------------------------------

class NoControllers final : public vm::hardware::ControllerDirectory {
 public:
  // Every lookup fails, so the rig runs with no controller known to the hardware manager.
  vm::Result<vm::hardware::ControllerLink> Find(const std::string& id) override {
    return vm::Error("controller " + id + " not found");
  }
  void TouchLastContact(const std::string&, std::chrono::system_clock::time_point) override {}
  void MarkOffline(const std::string&) override {}
};

// Owns the whole server side for one benchmark: folder, database, image service, routes and the
// thread that serves them. The constructor builds each part after those it uses, and the
// destructor stops serving before it takes them down.
class OtaRig {
 public:
  OtaRig() : dir_(MakeTempDir()) {
    vm::log::Init(vm::log::Options{.level = "WARN", .file = "", .toStdout = true});
    auto db = vm::db::OpenAndMigrate((dir_ / "vm.db").string(), false);
    if (!db.ok()) throw std::runtime_error(db.error().Message());
    db_ = std::move(*db);
    // The transport factory returns an empty pointer, as no board is involved.
    manager_ = std::make_unique<vm::hardware::HardwareManager>(
        directory_, [](const std::string&) { return std::unique_ptr<vm::board::IHardwareTransport>(); });
    ota_ = std::make_unique<vm::inventory::OTAService>(*db_, bus_, *manager_,
                                                       vm::inventory::OTAService::Options{.tempDir = dir_ / "ota"});
    ota_->Start();
    // The handler holds a raw pointer to the service and is copied into both routes, so ota_ must
    // outlive the last dispatched request.
    const vm::inventory::OTAHandler handler{ota_.get()};
    router_.Post("/api/hardware/firmware/ota/upload",
                 [handler](vm::http::Request& r) { return handler.UploadFirmware(r); });
    router_.Get("/api/ota/download/:token", [handler](vm::http::Request& r) { return handler.DownloadFirmware(r); });
    vm::http::ServerOptions opts;
    opts.bodyLimitFor = vm::app::UploadBodyLimit;
    // The callback reaches router_ through this. The routes are all registered before the serving
    // thread starts, so the table does not change while requests are dispatched.
    server_ = std::make_unique<vm::http::Server>([this](vm::http::Request& r) { return router_.Dispatch(r); },
                                                 std::move(opts));
    // Port "0" lets the system pick a free one, which Port() reports. Listening comes before the
    // thread starts, so a client can connect as soon as the constructor returns.
    if (!server_->Listen("0").ok()) throw std::runtime_error("listen failed");
    serving_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~OtaRig() {
    (void)server_->Shutdown(2s);
    // The join waits for Serve to return after the shutdown. Only then are the parts released,
    // users before what they were built from, and the database goes before the folder that holds
    // its file.
    serving_.join();
    server_.reset();
    ota_.reset();
    manager_.reset();
    db_.reset();
    fs::remove_all(dir_);
  }
  int Port() const { return server_->Port(); }
  vm::inventory::OTAService& Ota() { return *ota_; }

 private:
  fs::path dir_;
  vm::bus::EventBus bus_;
  std::unique_ptr<vm::db::Database> db_;
  NoControllers directory_;
  std::unique_ptr<vm::hardware::HardwareManager> manager_;
  std::unique_ptr<vm::inventory::OTAService> ota_;
  vm::http::Router router_;
  std::unique_ptr<vm::http::Server> server_;
  std::thread serving_;
};

void BM_OtaUploadAndTwoDownloads(benchmark::State& state) {
  OtaRig rig;
  const std::string image = Image();
  const std::string boundary = "----vmBenchBoundary";
  const std::string form = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"firmware\"; filename=\"fw.bin\"\r\n"
                           "Content-Type: application/octet-stream\r\n\r\n" +
                           image + "\r\n--" + boundary + "--\r\n";
  // Built once outside the loop, so the timing covers the exchange and not the assembly of the
  // form.
  const std::string upload =
      "POST /api/hardware/firmware/ota/upload HTTP/1.1\r\nHost: bench\r\n"
      "Content-Type: multipart/form-data; boundary=" +
      boundary + "\r\nContent-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form;
  const int fd = Connect(rig.Port());
  std::string pending;
  for (auto _ : state) {
    SendAll(fd, upload.data(), upload.size());
    const Answer up = ReadAnswer(fd, pending);
    if (up.status != 200) throw std::runtime_error("upload answered " + std::to_string(up.status));
    const std::string token = vm::json::Parse(up.body).at("data").at("token");
    const std::string get = "GET /api/ota/download/" + token + " HTTP/1.1\r\nHost: bench\r\n\r\n";
    // Both downloads use the token from this iteration's upload, and each must answer 200 with the
    // full image size.
    for (int i = 0; i < kDownloads; ++i) {
      SendAll(fd, get.data(), get.size());
      const Answer down = ReadAnswer(fd, pending);
      if (down.status != 200 || down.body.size() != image.size()) throw std::runtime_error("download failed");
      benchmark::DoNotOptimize(down.body.data());
    }
    // Each upload leaves an image on disk. Deleting it here keeps the folder from growing with the
    // iterations, and the pause keeps the deletion out of the measured time.
    state.PauseTiming();
    if (auto path = rig.Ota().GetFilePath(token)) fs::remove(*path);
    state.ResumeTiming();
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (1 + kDownloads) *
                          static_cast<int64_t>(kImageBytes));
}
// Much of the work runs on the server's thread, so wall time is measured instead of the CPU time
// of the benchmark thread.
BENCHMARK(BM_OtaUploadAndTwoDownloads)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// The same bytes with nothing on top: the peer receives the image into a new private file, then
// reads the file and sends it back twice.
void BM_BareBytesThroughSocketAndFile(benchmark::State& state) {
  const fs::path dir = MakeTempDir();
  const std::string image = Image();
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  // The port in a is still zero, so bind picks a free one and getsockname writes it back into a
  // for the client below.
  socklen_t len = sizeof a;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("bare listener failed");

  // The peer speaks a tiny protocol: 'u' and the image come in, 'k' goes out once the file is
  // written, then the file is read and sent kDownloads times. Any other first byte, or a closed
  // connection, ends the loop.
  std::thread peer([&] {
    const int fd = ::accept(listener, nullptr, nullptr);
    std::string buf(kImageBytes, '\0');
    for (int round = 0;; ++round) {
      char go = 0;
      if (::recv(fd, &go, 1, MSG_WAITALL) != 1 || go != 'u') break;
      RecvExactly(fd, buf.data(), buf.size());
      const fs::path path = dir / (std::to_string(round) + ".bin");
      // O_EXCL makes open fail if the file exists, so the round number gives each image its own
      // name.
      const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (out < 0 || ::write(out, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) break;
      ::close(out);
      SendAll(fd, "k", 1);
      for (int i = 0; i < kDownloads; ++i) {
        // The file is opened and read afresh for each download, so both passes include the file
        // work.
        const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        std::string data(kImageBytes, '\0');
        if (in < 0 || ::read(in, data.data(), data.size()) != static_cast<ssize_t>(data.size())) break;
        ::close(in);
        SendAll(fd, data.data(), data.size());
      }
      fs::remove(path);
    }
    ::close(fd);
  });

  // sin_port is in network byte order and Connect converts from host order, hence the ntohs.
  const int fd = Connect(ntohs(a.sin_port));
  std::string back(kImageBytes, '\0');
  for (auto _ : state) {
    SendAll(fd, "u", 1);
    SendAll(fd, image.data(), image.size());
    char ack = 0;
    // Waiting for the one-byte reply stands in for the upload answer: the downloads begin only
    // after the file is written.
    RecvExactly(fd, &ack, 1);
    for (int i = 0; i < kDownloads; ++i) {
      RecvExactly(fd, back.data(), back.size());
      benchmark::DoNotOptimize(back.data());
    }
  }
  // The 'q' takes the peer out of its blocking recv, so the join can finish. The folder is removed
  // after the join because the peer works in it.
  SendAll(fd, "q", 1);
  ::close(fd);
  peer.join();
  ::close(listener);
  fs::remove_all(dir);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (1 + kDownloads) *
                          static_cast<int64_t>(kImageBytes));
}
// Same unit, clock and minimum time as the HTTP benchmark, so the two results can be compared
// directly.
BENCHMARK(BM_BareBytesThroughSocketAndFile)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace
