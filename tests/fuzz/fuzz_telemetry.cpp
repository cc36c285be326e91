// The deep-sleep check-in as a board sends it: each input is one UDP datagram to a running
// TelemetryReceiver on the loopback interface, decoded by the receiver itself and handed to a sink
// that answers with a job per reported device (so the answer shortening runs on outside data too).
//
// The receiver's pool runs one task, so datagrams are handled in the order sent: after each input
// a marker datagram follows, and the input is done when the sink has seen its marker.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "board/telemetry_receiver.h"
#include "core/json.h"
#include "core/log.h"

namespace {

using namespace vm;

constexpr std::size_t kMaxDatagram = 4096;  // the receiver's read buffer
constexpr const char* kMarkerType = "~fuzz-marker";

class Sink : public board::CheckInSink {
 public:
  std::optional<board::CheckInAnswer> Accept(const board::CheckIn& in) override {
    if (in.type == kMarkerType) {
      {
        std::lock_guard lk(mu_);
        seen_ = in.mac;
      }
      cv_.notify_all();
      return std::nullopt;
    }
    if (in.type.empty() || in.mac.empty() || !in.readings.is_object()) std::abort();
    board::CheckInAnswer a;
    a.controllerId = in.mac;
    a.mode = in.type == "HELLO" ? "always_on" : "deep_sleep";
    if (a.mode == "always_on") {
      a.body = json::Value::object({{"sleep", 0}});
      return a;
    }
    json::Value jobs = json::Value::array();
    for (const auto& [id, samples] : in.readings.items()) {
      json::Value job = json::Map({{"cmd", "ADC_READ"}, {"deviceId", id}, {"samples", samples.size()}});
      if (samples.is_array() && !samples.empty()) json::MapSet(job, "first", samples.front());
      jobs.push_back(std::move(job));
    }
    a.body = json::Value::object({{"sleep", 1800}, {"retries", 3}, {"retryDelay", 5}, {"jobs", std::move(jobs)}});
    return a;
  }
  void Answered(const board::CheckInAnswer&) override {}

  // Waits until the marker `mac` has been handled; false after `timeout`.
  bool WaitFor(const std::string& mac, std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return seen_ == mac; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string seen_;
};

struct Rig {
  Sink sink;
  board::TelemetryReceiver receiver{sink, board::ReceiverLimits{.workers = 1, .queue = 64}};
  int fd = -1;
  sockaddr_in to{};
  uint64_t sent = 0;

  Rig() {
    log::Options quiet;
    quiet.level = "ERROR";
    quiet.file.clear();
    quiet.toStdout = false;
    log::Init(quiet);
    if (!receiver.Start(0)) std::abort();
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) std::abort();
    to.sin_family = AF_INET;
    to.sin_port = htons(receiver.Port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ~Rig() {
    receiver.Stop();
    if (fd >= 0) ::close(fd);
  }

  void Send(const void* data, std::size_t size) {
    (void)::sendto(fd, data, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

  // Sends the input, then markers until one comes through, and drops the answers that arrived.
  void Deliver(const uint8_t* data, std::size_t size) {
    Send(data, size);
    const std::string mac = "00:00:00:00:" + std::to_string(++sent);
    const std::string marker = json::Dump(json::Map({{"mac", mac}, {"type", kMarkerType}}));
    for (int attempt = 0;; ++attempt) {
      Send(marker.data(), marker.size());
      if (sink.WaitFor(mac, std::chrono::milliseconds(500))) break;
      if (attempt == 20) std::abort();  // the receiver stopped handling datagrams
    }
    char buf[kMaxDatagram];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig rig;  // stopped and joined when the run ends
  if (size > kMaxDatagram) return 0;
  rig.Deliver(data, size);
  return 0;
}
