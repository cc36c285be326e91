#include "board/telemetry_receiver.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <exception>
#include <future>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_decode.h"
#include "core/log.h"

namespace vm::board {

namespace asio = boost::asio;
using asio::ip::udp;

struct TelemetryReceiver::Net {
  asio::io_context io;
  // Keeps the loop running after the read is cancelled, until the answers in hand have gone out.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{asio::make_work_guard(io)};
  udp::socket socket{io};
  std::array<char, 4096> buf{};
  udp::endpoint from;
  std::atomic<bool> stopping{false};
};

class TelemetryReceiver::InHand {
 public:
  InHand(TelemetryReceiver& owner, std::string key) : owner_(owner), key_(std::move(key)) {}
  ~InHand() {
    std::lock_guard lk(owner_.inHandMu_);
    owner_.inHand_.erase(key_);
  }
  InHand(const InHand&) = delete;
  InHand& operator=(const InHand&) = delete;

 private:
  TelemetryReceiver& owner_;
  std::string key_;
};

struct TelemetryReceiver::Sender {
  udp::endpoint endpoint;

  std::string IP() const { return endpoint.address().to_string(); }
  std::string Text() const { return IP() + ":" + std::to_string(endpoint.port()); }
};

namespace {

constexpr std::string_view kIgnoredBytes{"\0 \t\n\r", 5};

// Datagrams read one after another before the loop turns to its other work (the answers).
constexpr int kReadsPerWake = 256;
// The repeats line is written at most this often.
constexpr int64_t kRepeatLogIntervalMs = 10000;

std::string_view Trim(std::string_view s) {
  const auto first = s.find_first_not_of(kIgnoredBytes);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kIgnoredBytes);
  return s.substr(first, last - first + 1);
}

// "aa-bb-cc-dd-ee-ff" -> "AA:BB:CC:DD:EE:FF".
std::string NormalizeMac(std::string_view mac) {
  std::string out(mac);
  for (char& c : out) {
    if (c == '-') c = ':';
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The datagram is decoded like a record (core/json_decode.h): a member matches its key exactly,
// else ignoring ASCII letter case; a null member counts as absent; a member of the wrong kind is the
// decoding error, worded as the records' decoder words it.

using json::FindMember;
using json::KindName;

Status TextField(const json::Value& body, std::string_view key, std::string& out) {
  const json::Value* v = FindMember(body, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return json::MismatchError(*v, "incomingPacket", key, "string");
  out = v->get<std::string>();
  return {};
}

Result<json::Value> DecodeReadings(const json::Value& body) {
  const json::Value* readings = FindMember(body, "readings");
  if (readings == nullptr || readings->is_null()) return json::Value::object();
  if (!readings->is_object())
    return Error("json: cannot unmarshal " + KindName(*readings) +
                 " into field incomingPacket.readings of type object");
  for (const auto& [id, samples] : readings->items()) {
    if (!samples.is_null() && !samples.is_array())
      return Error("json: cannot unmarshal " + KindName(samples) + " into field incomingPacket.readings." + id +
                   " of type list");
  }
  return *readings;
}

// type, mac and readings of a datagram; the first decoding error otherwise.
Status Decode(const json::Value& body, CheckIn& out) {
  if (!body.is_object())
    return Error("json: cannot unmarshal " + KindName(body) + " into value of type incomingPacket");
  if (Status st = TextField(body, "type", out.type); !st) return st;
  if (Status st = TextField(body, "mac", out.mac); !st) return st;
  auto readings = DecodeReadings(body);
  if (!readings) return readings.error();
  out.readings = std::move(*readings);
  return {};
}

}  // namespace

TelemetryReceiver::TelemetryReceiver(CheckInSink& sink, ReceiverLimits limits)
    : sink_(sink),
      tasks_(ExecutorLimits{
          .name = "deep-sleep receiver",
          .maxWorkers = limits.workers,
          .queueCapacity = limits.queue,
          .whenFull = WhenFull::DropOldest,
          .startThread = std::move(limits.startThread),
      }) {}

TelemetryReceiver::~TelemetryReceiver() { Stop(); }

Status TelemetryReceiver::Start(uint16_t port) {
  std::lock_guard lk(mu_);
  if (started_) return Error("telemetry receiver already started");
  started_ = true;
  auto net = std::make_unique<Net>();
  boost::system::error_code ec;
  net->socket.open(udp::v4(), ec);
  if (!ec) net->socket.bind(udp::endpoint(udp::v4(), port), ec);
  if (ec) {
    log::Error("🔥 [TelemetryReceiver] Failed to bind UDP port", {{"port", port}, {"error", ec.message()}});
    return Error(fmt::format("failed to bind UDP port {}: {}", port, ec.message()));
  }
  // Reads beyond the first of each wake must not wait (the loop also sends the answers).
  net->socket.non_blocking(true, ec);
  port_ = net->socket.local_endpoint(ec).port();
  net_ = std::move(net);
  log::Info("📡 [TelemetryReceiver] Listening for Deep Sleep telemetry", {{"port", port_}});
  Receive();
  loop_ = std::jthread([net = net_.get()] {
    // A handler that throws must not end the loop: Stop() waits on it.
    for (;;) {
      try {
        net->io.run();
        return;
      } catch (const std::exception& e) {
        log::Error("🔥 [TelemetryReceiver] Event loop failure", {{"error", e.what()}});
      }
    }
  });
  return {};
}

void TelemetryReceiver::Stop() {
  Net* net = nullptr;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    net = net_.get();
  }
  if (net == nullptr) return;
  // Cancel the read on the loop itself: once that has run, no datagram is handed out any more.
  net->stopping = true;
  std::promise<void> cancelled;
  asio::post(net->io, [net, &cancelled] {
    boost::system::error_code ec;
    net->socket.cancel(ec);
    cancelled.set_value();
  });
  cancelled.get_future().wait();
  // The datagrams in hand finish and their answers are handed to the loop, which sends them and
  // then runs out of work.
  tasks_.Shutdown();
  asio::post(net->io, [net] { net->work.reset(); });
  if (loop_.joinable()) loop_.join();
  boost::system::error_code ec;
  net->socket.close(ec);
}

uint16_t TelemetryReceiver::Port() const {
  std::lock_guard lk(mu_);
  return port_;
}

ReceiverStats TelemetryReceiver::Stats() const { return {tasks_.Stats(), repeats_.load()}; }

void TelemetryReceiver::Receive() {
  Net& net = *net_;
  net.socket.async_receive_from(asio::buffer(net.buf), net.from, [this, &net](boost::system::error_code ec, size_t n) {
    if (net.stopping) return;
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      log::Error("🔥 [TelemetryReceiver] Read error", {{"error", ec.message()}});
      Receive();
      return;
    }
    HandOver(n);
    // Whatever else has arrived is read at once, without a round through the event loop: under a
    // flood the socket's buffer must empty faster than it fills, or the kernel discards datagrams
    // (a board's among them) before anyone sees them.
    for (int i = 0; i < kReadsPerWake; ++i) {
      boost::system::error_code again;
      const size_t more = net.socket.receive_from(asio::buffer(net.buf), net.from, 0, again);
      if (again == asio::error::would_block || again == asio::error::try_again) break;  // nothing waiting
      if (again) {
        log::Error("🔥 [TelemetryReceiver] Read error", {{"error", again.message()}});
        break;
      }
      HandOver(more);
    }
    Receive();
  });
}

void TelemetryReceiver::HandOver(size_t n) {
  Net& net = *net_;
  std::string data(net.buf.data(), n);
  std::string key(reinterpret_cast<const char*>(net.from.data()), net.from.size());
  key += data;
  bool repeat = false;
  {
    std::lock_guard lk(inHandMu_);
    repeat = !inHand_.insert(key).second;
  }
  if (repeat) {
    repeats_.fetch_add(1, std::memory_order_relaxed);
    const int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    int64_t last = lastRepeatLog_.load(std::memory_order_relaxed);
    if (now - last >= kRepeatLogIntervalMs && lastRepeatLog_.compare_exchange_strong(last, now)) {
      log::Warn("⚠️ [TelemetryReceiver] Repeated datagram dropped while the first is in hand",
                {{"from", Sender{net.from}.Text()}, {"repeats", json::Value(repeats_.load())}});
    }
    return;
  }
  // Marks the datagram in hand until its task is gone: run, or dropped for a newer one.
  auto mark = std::make_shared<InHand>(*this, std::move(key));
  BoundedExecutor::Task handle = [this, mark, data = std::move(data), from = Sender{net.from}] {
    try {
      HandlePacket(data, from);
    } catch (const std::exception& e) {
      log::Error("🔥 [TelemetryReceiver] Packet handling failed", {{"from", from.Text()}, {"error", e.what()}});
    }
  };
  // Never waits: when the pool is full the oldest waiting datagram gives way (counted and logged
  // by the pool).
  (void)tasks_.Submit(std::move(handle));
}

void TelemetryReceiver::HandlePacket(const std::string& data, const Sender& from) {
  const std::string_view text = Trim(data);
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') {
    if (!text.empty()) {
      log::Debug("🔍 [TelemetryReceiver] Ignored non-config/malformed packet",
                 {{"len", text.size()}, {"from", from.Text()}, {"start", std::string(1, text.front())}});
    }
    return;
  }

  std::string parseError;
  auto body = json::TryParse(text, &parseError);
  CheckIn checkIn;
  Status decoded = body ? Decode(*body, checkIn) : Status(Error(parseError));
  if (!decoded) {
    log::Warn("⚠️ [TelemetryReceiver] Malformed JSON from " + from.Text(),
              {{"error", decoded.error()}, {"raw", std::string(text)}});
    return;
  }
  if (checkIn.type.empty()) return;

  checkIn.mac = NormalizeMac(checkIn.mac);
  if (checkIn.mac.empty()) {
    log::Warn("⚠️ [TelemetryReceiver] Packet missing MAC address", {{"from", from.Text()}});
    return;
  }
  checkIn.ip = from.IP();
  checkIn.from = from.Text();

  std::optional<CheckInAnswer> answer = sink_.Accept(checkIn);
  if (answer) Respond(*answer, from);
}

void TelemetryReceiver::Respond(const CheckInAnswer& answer, const Sender& to) {
  json::Value body = answer.body;
  const bool sleepAnswer = body.is_object() && body.contains("jobs");
  std::string text;
  // The firmware reads no more than kMaxAnswerBytes of an answer; a cut answer would not decode at
  // all, so jobs from the end of the list wait for a later answer instead.
  std::vector<std::string> leftOut;
  try {
    for (;;) {
      text = json::Dump(body);
      if (!sleepAnswer || text.size() <= kMaxAnswerBytes) break;
      json::Value& list = body["jobs"];
      if (!list.is_array() || list.empty()) break;
      leftOut.insert(leftOut.begin(), json::GetString(list.back(), "deviceId"));
      list.erase(list.size() - 1);
      if (list.empty()) list = nullptr;
    }
  } catch (const json::EncodeError& e) {
    log::Error("🔥 [TelemetryReceiver] Failed to marshal response", {{"error", e.what()}});
    return;
  }
  if (!leftOut.empty()) {
    log::Warn("⚠️ [TelemetryReceiver] Answer too long for the board — jobs left out",
              {{"controllerId", answer.controllerId}, {"deviceIds", leftOut}, {"limit", kMaxAnswerBytes}});
  }

  SendText(std::move(text), to);
  if (sleepAnswer) {
    const json::Value& jobs = body["jobs"];
    log::Info("📤 [TelemetryReceiver] Config sent to controller",
              {{"controllerId", answer.controllerId},
               {"jobs", jobs.is_array() ? jobs.size() : 0},
               {"sleep", body.contains("sleep") ? body["sleep"] : json::Value()}});
  }
  CheckInAnswer sent = answer;
  sent.body = std::move(body);
  sink_.Answered(sent);
}

void TelemetryReceiver::SendText(std::string text, const Sender& to) {
  // Every operation on the socket runs on its event loop, the reads and these writes alike.
  auto buf = std::make_shared<std::string>(std::move(text));
  Net* net = net_.get();
  asio::post(net->io, [net, buf, endpoint = to.endpoint] {
    net->socket.async_send_to(asio::buffer(*buf), endpoint, [buf](boost::system::error_code ec, size_t) {
      if (ec) log::Error("🔥 [TelemetryReceiver] Failed to send UDP response", {{"error", ec.message()}});
    });
  });
}

}  // namespace vm::board
