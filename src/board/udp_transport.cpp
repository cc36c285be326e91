#include "board/udp_transport.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cerrno>
#include <cmath>
#include <limits>
#include <string_view>

#include "board/reply_id.h"
#include "core/log.h"
#include "core/text.h"

namespace vm::board {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr int64_t kDefaultPort = 8888;
// The reader waits for data in slices this long, so a Disconnect ends it promptly.
constexpr int kPollSliceMs = 100;
constexpr std::size_t kBufferSize = 2048;
constexpr const char* kNotInitialized = "udp socket not initialized";

// The decimal integer at the start of `s`, read the way strtol reads one: leading blanks, an
// optional sign, then digits. nullopt when no digit follows or the value overflows.
std::optional<int64_t> DecimalPrefix(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  const std::size_t first = i;
  int64_t n = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    const int digit = s[i] - '0';
    if (n > (std::numeric_limits<int64_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  if (i == first) return std::nullopt;
  return negative ? -n : n;
}

// The option `port`: an integer as it is, a number cut to its whole part, a text read as a
// decimal integer; anything else (or a text without leading digits) keeps the default.
int64_t PortOption(const json::Value& options) {
  if (!options.is_object()) return kDefaultPort;
  auto it = options.find("port");
  if (it == options.end()) return kDefaultPort;
  const json::Value& v = *it;
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                          : static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    if (std::isnan(d)) return kDefaultPort;
    // Clamped into a range that still fails the port check when it is out of bounds.
    constexpr double kLimit = 4.0e18;
    return static_cast<int64_t>(std::clamp(d, -kLimit, kLimit));
  }
  if (v.is_string()) {
    if (auto n = DecimalPrefix(v.get_ref<const std::string&>())) return *n;
  }
  return kDefaultPort;
}

std::string EndpointText(const udp::endpoint& ep) { return ep.address().to_string() + ":" + std::to_string(ep.port()); }

}  // namespace

struct UdpTransport::Socket {
  // Never run: the socket is used with blocking calls only. It is set non-blocking once before
  // the reader starts and its state never changes afterwards, so the reader's receive and the
  // writers' sends may run on it at the same time.
  asio::io_context ioc;
  udp::socket sock{ioc};
  udp::endpoint target;

  boost::system::error_code SendText(std::string_view text) {
    boost::system::error_code ec;
    for (;;) {
      sock.send_to(asio::buffer(text.data(), text.size()), target, 0, ec);
      if (ec != asio::error::would_block && ec != asio::error::try_again) return ec;
      // A full send buffer: wait for room as a blocking socket would.
      sock.wait(udp::socket::wait_write, ec);
      if (ec) return ec;
    }
  }
};

UdpTransport::UdpTransport(std::chrono::milliseconds replyWait) : replyWait_(replyWait) {}

UdpTransport::~UdpTransport() {
  std::lock_guard life(lifecycleMu_);
  {
    std::lock_guard lock(mu_);
    connected_ = false;
  }
  StopReader();
  std::lock_guard lock(mu_);
  if (socket_) {
    boost::system::error_code ec;
    socket_->sock.close(ec);
    socket_.reset();
  }
}

void UdpTransport::StopReader() {
  reader_.request_stop();
  if (!reader_.joinable()) return;
  if (reader_.get_id() == std::this_thread::get_id()) {
    // Called from a handler on the reader itself: it sees the stop request when the handler
    // returns and ends without touching the transport again.
    reader_.detach();
  } else {
    reader_.join();
  }
}

Status UdpTransport::Connect(const std::string& address, const json::Value& options) {
  int64_t port = PortOption(options);
  std::string host = address;
  if (const auto colon = address.find(':'); colon != std::string::npos) {
    host = address.substr(0, colon);
    std::string_view rest = std::string_view(address).substr(colon + 1);
    if (auto n = DecimalPrefix(rest.substr(0, rest.find(':')))) port = *n;
  }
  if (port < 0 || port > 65535) return Error("invalid port " + std::to_string(port));

  auto sock = std::make_unique<Socket>();
  boost::system::error_code ec;
  {
    udp::resolver resolver(sock->ioc);
    auto results = resolver.resolve(udp::v4(), host, std::to_string(port), udp::resolver::numeric_service, ec);
    if (ec) return Error("resolve " + host + ":" + std::to_string(port) + ": " + ec.message());
    if (results.empty()) return Error("resolve " + host + ":" + std::to_string(port) + ": no IPv4 address");
    sock->target = results.begin()->endpoint();
  }

  log::Info("🔌 [UdpTransport] Connecting...", {{"host", host}, {"port", port}});

  sock->sock.open(udp::v4(), ec);
  if (!ec) sock->sock.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (!ec) sock->sock.non_blocking(true, ec);
  if (ec) return Error(ec.message());

  std::lock_guard life(lifecycleMu_);
  if (socket_) {
    // A second Connect replaces the open link without reporting it closed.
    {
      std::lock_guard lock(mu_);
      connected_ = false;
    }
    StopReader();
    std::lock_guard lock(mu_);
    boost::system::error_code ignored;
    socket_->sock.close(ignored);
    socket_.reset();
  }
  Socket* open = nullptr;
  {
    std::lock_guard lock(mu_);
    socket_ = std::move(sock);
    open = socket_.get();
  }
  connected_ = true;
  log::Info("✅ [UdpTransport] Listening", {{"local", EndpointText(open->sock.local_endpoint(ec))}});
  reader_ = std::jthread([this, open](std::stop_token stop) { ReadLoop(stop, *open); });
  return Status::Ok();
}

Status UdpTransport::Disconnect() {
  boost::system::error_code ec;
  bool reportClose = false;
  {
    std::lock_guard life(lifecycleMu_);
    {
      std::lock_guard lock(mu_);
      if (!socket_) return Status::Ok();
      // Whoever clears the flag reports the close: after a socket error the reader did already.
      reportClose = connected_.exchange(false);
    }
    // The reader leaves its wait before the descriptor closes: closing does not wake a poll, and
    // the number could be reused by another socket meanwhile.
    StopReader();

    std::lock_guard lock(mu_);
    socket_->sock.close(ec);
    socket_.reset();
  }
  // The close handler runs the owner's status cascade: never under a lock of this transport.
  if (reportClose) {
    CloseHandler onClose;
    {
      std::lock_guard h(handlersMu_);
      onClose = closeHandler_;
    }
    if (onClose) onClose();
  }
  if (ec) return Error(ec.message());
  return Status::Ok();
}

bool UdpTransport::IsConnected() const { return connected_; }

void UdpTransport::OnClose(CloseHandler handler) {
  std::lock_guard lock(handlersMu_);
  closeHandler_ = std::move(handler);
}

void UdpTransport::OnError(ErrorHandler handler) {
  std::lock_guard lock(handlersMu_);
  errorHandler_ = std::move(handler);
}

void UdpTransport::OnMessage(MessageHandler handler) {
  std::lock_guard lock(handlersMu_);
  messageHandler_ = std::move(handler);
}

Result<std::string> UdpTransport::Send(const HardwarePacket& packet) {
  if (!connected_) return Error(kNotInitialized);
  Result<std::string> line = SerializePacket(packet);
  if (!line) return line.error();

  std::lock_guard lock(mu_);
  if (!socket_) return Error(kNotInitialized);
  log::Info("📤 [UdpTransport] Sending Raw Message",
            {{"ip", socket_->target.address().to_string()}, {"port", socket_->target.port()}, {"text", *line}});
  if (auto ec = socket_->SendText(*line)) return Error(ec.message());
  return line;
}

Result<json::Value> UdpTransport::SendJSON(json::Value& payload) {
  if (!connected_) return Error(kNotInitialized);
  const uint32_t id = reqID_.fetch_add(1) + 1;  // the first request gets 1; wraps to 0
  if (payload.is_object()) json::MapSet(payload, "id", id);

  std::string text;
  try {
    text = json::Dump(payload);
  } catch (const json::EncodeError& e) {
    return Error(e.what());
  }

  const std::string key = IdText(id);
  auto slot = std::make_shared<Pending>();
  {
    std::lock_guard lock(pendingMu_);
    pendingRequests_[key] = slot;
    // The reader clears the flag before it fails the waiting requests: a request registered
    // after that sweep sees the link down here instead of sitting out its time-out.
    if (!connected_) {
      pendingRequests_.erase(key);
      return Error(kNotInitialized);
    }
  }
  struct Unregister {
    UdpTransport& t;
    const std::string& id;
    const std::shared_ptr<Pending>& slot;
    ~Unregister() {
      std::lock_guard lock(t.pendingMu_);
      auto it = t.pendingRequests_.find(id);
      if (it != t.pendingRequests_.end() && it->second == slot) t.pendingRequests_.erase(it);
    }
  } unregister{*this, key, slot};

  {
    std::lock_guard lock(mu_);
    if (!socket_) return Error(kNotInitialized);
    if (auto ec = socket_->SendText(text)) return Error(ec.message());
  }

  json::Value reply;
  {
    std::unique_lock lock(pendingMu_);
    if (!slot->ready.wait_for(lock, replyWait_, [&] { return slot->reply || slot->linkDown; })) {
      return Error("timeout waiting for response id " + std::to_string(id));
    }
    if (!slot->reply) return Error::Wrap("udp socket error: ", *slot->linkDown);
    reply = std::move(*slot->reply);
  }
  try {
    return json::Value(json::Dump(reply));
  } catch (const json::EncodeError& e) {
    return Error(e.what());
  }
}

std::string UdpTransport::TargetEndpoint() const {
  std::lock_guard lock(mu_);
  return socket_ ? EndpointText(socket_->target) : std::string();
}

std::string UdpTransport::LocalEndpoint() const {
  std::lock_guard lock(mu_);
  if (!socket_) return {};
  boost::system::error_code ec;
  auto ep = socket_->sock.local_endpoint(ec);
  return ec ? std::string() : EndpointText(ep);
}

void UdpTransport::ReadLoop(std::stop_token stop, Socket& sock) {
  std::array<char, kBufferSize> buffer;
  const int fd = sock.sock.native_handle();
  while (!stop.stop_requested()) {
    boost::system::error_code ec;
    pollfd waitFor{fd, POLLIN, 0};
    const int ready = ::poll(&waitFor, 1, kPollSliceMs);
    if (ready == 0) continue;
    if (ready < 0) {
      if (errno == EINTR) continue;
      ec = boost::system::error_code(errno, boost::system::system_category());
    } else {
      udp::endpoint from;
      const std::size_t n = sock.sock.receive_from(asio::buffer(buffer), from, 0, ec);
      if (!ec) {
        if (from.address() != sock.target.address()) continue;
        const std::string_view text(buffer.data(), n);
        log::Debug("📥 [UdpTransport] Received", {{"text", text}, {"from", EndpointText(from)}});
        HandleDatagram(text);
        continue;
      }
      // The datagram that made the socket readable may have been dropped (a bad checksum).
      if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    }
    {
      std::lock_guard lock(mu_);
      // Cleared already: a Disconnect, a new Connect or the destructor stops this reader and
      // reports (or keeps quiet about) the close itself.
      if (!connected_ || stop.stop_requested()) return;
      // Nothing reads this socket any more: the link is down, so the owner's next request opens
      // a new one instead of timing out on this one.
      connected_ = false;
    }
    const Error error(ec.message());
    FailPending(error);
    log::Error("🔥 [UdpTransport] Socket Error", {{"error", ec.message()}});
    ErrorHandler onError;
    CloseHandler onClose;
    {
      std::lock_guard lock(handlersMu_);
      onError = errorHandler_;
      onClose = closeHandler_;
    }
    if (onError) onError(error);
    if (onClose) onClose();
    return;  // the close handler may have dropped the transport: touch nothing of it now
  }
}

void UdpTransport::FailPending(const Error& error) {
  std::lock_guard lock(pendingMu_);
  for (auto& [id, slot] : pendingRequests_) {
    if (slot->reply || slot->linkDown) continue;
    slot->linkDown = error;
    slot->ready.notify_all();
  }
}

void UdpTransport::HandleDatagram(std::string_view raw) {
  const std::string_view text = TrimSpace(raw);
  if (text.empty()) return;
  std::optional<json::Value> msg = json::TryParse(text);
  if (!msg || !msg->is_object()) {
    log::Warn("⚠️ [UdpTransport] Non-JSON Response", {{"text", text}});
    return;
  }
  if (const std::optional<std::string> id = ReplyIdText(*msg)) {
    std::lock_guard lock(pendingMu_);
    if (auto it = pendingRequests_.find(*id); it != pendingRequests_.end()) {
      if (it->second->reply) {
        log::Warn("⚠️ [UdpTransport] Response Channel Full", {{"id", *id}});
      } else {
        it->second->reply = *msg;
        it->second->ready.notify_one();
      }
    }
  }
  MessageHandler onMessage;
  {
    std::lock_guard lock(handlersMu_);
    onMessage = messageHandler_;
  }
  if (onMessage) onMessage(*msg);
}

}  // namespace vm::board
