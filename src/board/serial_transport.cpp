#include "board/serial_transport.h"

#include <curl/curl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <string_view>

#include "board/reply_id.h"
#include "core/log.h"
#include "core/text.h"

namespace vm::board {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

const char* const kNotConnected = "serial port not connected";
const char* const kPortClosed = "port closed";
constexpr std::string_view kTcpPrefix = "tcp://";
constexpr int kDefaultBaud = 9600;
constexpr auto kDialLimit = 5s;
constexpr auto kProxyCallLimit = 2000ms;
constexpr auto kReadTimeout = 100ms;
constexpr auto kReadyWait = 7s;
constexpr size_t kReadSize = 1024;
constexpr size_t kMaxPartialLine = 4096;

}  // namespace

namespace serial_detail {

// The few operations the transport needs of its byte stream, the same for a serial port and
// for the proxy's TCP connection.
class BytePort {
 public:
  virtual ~BytePort() = default;
  // Up to `size` bytes, waiting at most `timeout`: zero bytes when nothing came. Fails when the
  // stream broke or was closed.
  virtual Result<size_t> Read(char* buf, size_t size, std::chrono::milliseconds timeout) = 0;
  virtual Status Write(std::string_view data) = 0;
  // Closes the stream; a reader inside `Read` returns at once. Closing twice does nothing.
  virtual Status Close() = 0;
};

}  // namespace serial_detail

namespace {

using serial_detail::BytePort;

// A byte port over an Asio stream (a serial port or a TCP socket). Reads wait in poll() on the
// native handle together with an eventfd, so `Close` wakes a waiting reader at once; the reader
// holds `ioMu_` while it uses the handle, and `Close` takes it before closing the handle, so a
// read never touches a closed (or already reused) descriptor.
template <typename Stream>
class AsioPort final : public BytePort {
 public:
  AsioPort() : stream_(io_), wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~AsioPort() override { Close(); }

  asio::io_context& io() { return io_; }
  Stream& stream() { return stream_; }

  Result<size_t> Read(char* buf, size_t size, std::chrono::milliseconds timeout) override {
    std::lock_guard lk(ioMu_);
    if (closed_) return Error(kPortClosed);
    pollfd fds[2] = {{stream_.native_handle(), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    int n = ::poll(fds, wakeFd_ >= 0 ? 2 : 1, static_cast<int>(timeout.count()));
    if (closed_) return Error(kPortClosed);
    if (n < 0) {
      if (errno == EINTR) return size_t{0};
      return Error(std::strerror(errno));
    }
    if (n == 0 || fds[0].revents == 0) return size_t{0};
    boost::system::error_code ec;
    size_t got = stream_.read_some(asio::buffer(buf, size), ec);
    if (ec) return Error(ec.message());
    return got;
  }

  Status Write(std::string_view data) override {
    if (closed_) return Error(kPortClosed);
    boost::system::error_code ec;
    asio::write(stream_, asio::buffer(data.data(), data.size()), ec);
    if (ec) return Error(ec.message());
    return {};
  }

  Status Close() override {
    if (closed_.exchange(true)) return {};
    if (wakeFd_ >= 0) {
      uint64_t one = 1;
      [[maybe_unused]] auto wrote = ::write(wakeFd_, &one, sizeof one);
    }
    std::lock_guard lk(ioMu_);
    boost::system::error_code ec;
    stream_.close(ec);
    if (wakeFd_ >= 0) {
      ::close(wakeFd_);
      wakeFd_ = -1;
    }
    if (ec) return Error(ec.message());
    return {};
  }

 private:
  asio::io_context io_;  // only for opening and dialing; every transfer is synchronous
  Stream stream_;
  int wakeFd_;
  std::mutex ioMu_;
  std::atomic<bool> closed_{false};
};

Result<std::shared_ptr<BytePort>> OpenSerial(const std::string& path, unsigned baud) {
  auto port = std::make_shared<AsioPort<asio::serial_port>>();
  auto& sp = port->stream();
  boost::system::error_code ec;
  sp.open(path, ec);
  if (ec) return Error("open " + path + ": " + ec.message());
  using Base = asio::serial_port_base;
  auto failed = [&](const char* what) {
    return Error(std::string("set ") + what + " on " + path + ": " + ec.message());
  };
  if (sp.set_option(Base::baud_rate(baud), ec); ec) return failed("baud rate");
  if (sp.set_option(Base::character_size(8), ec); ec) return failed("character size");
  if (sp.set_option(Base::parity(Base::parity::none), ec); ec) return failed("parity");
  if (sp.set_option(Base::stop_bits(Base::stop_bits::one), ec); ec) return failed("stop bits");
  if (sp.set_option(Base::flow_control(Base::flow_control::none), ec); ec) return failed("flow control");
  // Many boards reset or stay silent until DTR and RTS are on. Pseudo-terminals refuse the
  // request; nothing depends on it, so its failure is ignored.
  int lines = TIOCM_DTR | TIOCM_RTS;
  [[maybe_unused]] int rc = ::ioctl(sp.native_handle(), TIOCMBIS, &lines);
  return std::shared_ptr<BytePort>(std::move(port));
}

// Dials "host:port" within `limit`.
Result<std::shared_ptr<BytePort>> DialTcp(const std::string& hostPort, std::chrono::milliseconds limit) {
  auto fail = [&](const std::string& why) { return Error("dial tcp " + hostPort + ": " + why); };
  size_t colon = hostPort.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address");
  std::string host = hostPort.substr(0, colon);
  std::string service = hostPort.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "127.0.0.1";

  auto port = std::make_shared<AsioPort<asio::ip::tcp::socket>>();
  asio::ip::tcp::resolver resolver(port->io());
  boost::system::error_code result;
  bool done = false;
  resolver.async_resolve(
      host, service, [&](const boost::system::error_code& ec, const asio::ip::tcp::resolver::results_type& endpoints) {
        if (ec) {
          result = ec;
          done = true;
          return;
        }
        asio::async_connect(port->stream(), endpoints,
                            [&](const boost::system::error_code& cec, const asio::ip::tcp::endpoint&) {
                              result = cec;
                              done = true;
                            });
      });
  port->io().run_for(limit);
  if (!done) {
    // Cancel what is still under way and let its handlers finish: they refer to this frame.
    resolver.cancel();
    boost::system::error_code ignored;
    port->stream().close(ignored);
    port->io().restart();
    port->io().run();
    return fail("i/o timeout");
  }
  if (result) return fail(result.message());
  return std::shared_ptr<BytePort>(std::move(port));
}

size_t DiscardBody(char*, size_t size, size_t count, void*) { return size * count; }

// Asks the local USB-serial proxy to switch its serial line to `baud`. Best effort: a failure is
// only logged. The proxy always runs on this machine, whatever host the link address names.
void SetProxyBaudRate(int controlPort, int baud) {
  log::Info("🔧 [Hardware] Setting TCP proxy baud rate", {{"baud", baud}});
  const std::string url =
      "http://127.0.0.1:" + std::to_string(controlPort) + "/api/usb/baudrate?baud=" + std::to_string(baud);
  std::string error;
  CURL* c = curl_easy_init();
  if (!c) {
    error = "curl unavailable";
  } else {
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, 0L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(kProxyCallLimit.count()));
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROXY, "");  // never through a proxy from the environment
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, DiscardBody);
    CURLcode rc = curl_easy_perform(c);
    curl_easy_cleanup(c);
    if (rc != CURLE_OK) error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  }
  if (!error.empty())
    log::Warn("⚠️ Failed to change proxy baud rate", {{"error", "Post \"" + url + "\": " + error}});
}

// The "baudRate" option when it holds a whole number (options may have passed through a JSON
// decoder that makes every number a double), else the default.
int BaudRateOption(const json::Value& options) {
  if (!options.is_object()) return kDefaultBaud;
  auto it = options.find("baudRate");
  if (it == options.end()) return kDefaultBaud;
  if (it->is_number_unsigned()) return static_cast<int>(std::min<uint64_t>(it->get<uint64_t>(), INT_MAX));
  if (it->is_number_integer()) return static_cast<int>(std::clamp<int64_t>(it->get<int64_t>(), INT_MIN, INT_MAX));
  if (it->is_number_float()) {
    double d = it->get<double>();
    if (std::isfinite(d) && d == std::trunc(d)) return static_cast<int>(std::clamp<double>(d, INT_MIN, INT_MAX));
  }
  return kDefaultBaud;
}

bool IsReadyLine(std::string_view line) {
  return line.find(R"("msg":"READY")") != std::string_view::npos ||
         line.find(R"("type":"ANNOUNCE")") != std::string_view::npos;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Messages the board sends on its own, whatever else they carry: never the reply to a request.
bool IsUnsolicitedType(const json::Value& message) {
  static constexpr std::array<std::string_view, 6> kTypes = {"telemetry", "log",      "ready",
                                                             "boot",      "announce", "heartbeat"};
  auto type = message.find("type");
  if (type == message.end() || !type->is_string()) return false;
  const std::string& t = type->get_ref<const std::string&>();
  return std::any_of(kTypes.begin(), kTypes.end(), [&](std::string_view k) { return EqualsIgnoringCase(t, k); });
}

// Whether a line may be the reply to the request with `requestId`. `message` is the line's JSON
// object, null when the line is not JSON. A line without an id (older firmware, a text line)
// answers whichever request waits, by its position; one with an id answers only the request with
// that id, so a late reply or another request's reply never settles the wrong one.
bool MayAnswer(const json::Value* message, const std::optional<std::string>& requestId) {
  if (message == nullptr) return true;
  if (IsUnsolicitedType(*message)) return false;
  if (!requestId) return true;
  const std::optional<std::string> id = ReplyIdText(*message);
  return !id || *id == *requestId;
}

}  // namespace

SerialTransport::SerialTransport(int proxyControlPort, std::chrono::milliseconds replyWait)
    : proxyControlPort_(proxyControlPort), replyWait_(replyWait) {}

SerialTransport::~SerialTransport() {
  reader_.request_stop();
  {
    std::lock_guard lk(portMu_);
    if (port_) port_->Close();
    port_.reset();
    connected_ = false;
  }
  CloseLink();
  if (reader_.joinable()) {
    // The owner may drop the transport from the close handler, which the reader calls last.
    if (reader_.get_id() == std::this_thread::get_id())
      reader_.detach();
    else
      reader_.join();
  }
}

Status SerialTransport::Connect(const std::string& address, const json::Value& options) {
  {
    std::lock_guard lk(portMu_);
    if (port_) return Error("serial port already connected");
  }
  const int baud = BaudRateOption(options);
  std::shared_ptr<BytePort> port;
  if (address.starts_with(kTcpPrefix)) {
    auto dialed = DialTcp(address.substr(kTcpPrefix.size()), kDialLimit);
    if (!dialed) return dialed.error();
    port = std::move(*dialed);
    SetProxyBaudRate(proxyControlPort_, baud);
  } else {
    auto opened = OpenSerial(address, static_cast<unsigned>(baud == 0 ? kDefaultBaud : baud));
    if (!opened) return opened.error();
    port = std::move(*opened);
  }

  // The reader of an earlier connection has ended, or ends as soon as it sees its port gone.
  if (reader_.joinable()) {
    if (reader_.get_id() == std::this_thread::get_id())
      reader_.detach();
    else
      reader_.join();
  }
  {
    std::lock_guard lk(readyMu_);
    ready_ = false;
  }
  {
    std::lock_guard lk(exchangeMu_);
    linkOpen_ = true;
  }
  {
    std::lock_guard lk(portMu_);
    port_ = port;
    connected_ = true;
  }
  log::Info("✅ [SerialTransport] Port Opened", {{"path", address}});
  reader_ = std::jthread([this, port, address](std::stop_token stop) { ReadLoop(std::move(stop), port, address); });

  std::unique_lock lk(readyMu_);
  if (readyCv_.wait_for(lk, kReadyWait, [&] { return ready_; }))
    log::Info("✅ [SerialTransport] Firmware READY — commands can now be sent");
  else
    log::Warn("⚠️ [SerialTransport] READY not received within 7s, proceeding anyway");
  return {};
}

Status SerialTransport::Disconnect() {
  Status closed;
  {
    std::lock_guard lk(portMu_);
    if (!port_) return {};
    closed = port_->Close();
    port_.reset();
    connected_ = false;
    // Still under the port lock, so a Connect that follows finds the gate of the old link shut.
    CloseLink();
  }
  // Only the call that took the port away gets here (the reader ends quietly when it finds its
  // port gone), so the close is reported once per connection. The handler runs the owner's
  // status cascade: never under a lock of this transport.
  CloseHandler onClose;
  {
    std::lock_guard hl(handlerMu_);
    onClose = closeHandler_;
  }
  if (onClose) onClose();
  return closed;
}

bool SerialTransport::IsConnected() const { return connected_; }

void SerialTransport::OnClose(CloseHandler handler) {
  std::lock_guard lk(handlerMu_);
  closeHandler_ = std::move(handler);
}

void SerialTransport::OnError(ErrorHandler handler) {
  std::lock_guard lk(handlerMu_);
  errorHandler_ = std::move(handler);
}

void SerialTransport::OnMessage(MessageHandler handler) {
  std::lock_guard lk(handlerMu_);
  messageHandler_ = std::move(handler);
}

// There is one reply slot, and older firmware answers without an id: a line without one is the
// reply of whichever request waits, by its position. So the link serves one exchange at a time.
// The gate is held by `SendJSON` from before its slot is installed until its reply or its
// timeout, and by `Send` from its write until a line that may be the raw packet's reply (which
// still goes to the message handler) or until 3 s pass. Which lines may be a reply: see
// `MayAnswer`. A waiter waits on the condition variable, without limit, and fails when the link
// goes down.
Result<uint64_t> SerialTransport::AcquireGate(Exchange kind, std::optional<std::string> requestId) {
  std::unique_lock lk(exchangeMu_);
  const uint64_t generation = linkGeneration_;
  for (;;) {
    if (!linkOpen_ || linkGeneration_ != generation) return Error(kNotConnected);
    if (exchange_ == Exchange::None) break;
    if (exchange_ == Exchange::Raw) {
      if (std::chrono::steady_clock::now() >= rawDeadline_) break;  // the raw reply never came
      exchangeCv_.wait_until(lk, rawDeadline_);
    } else {
      exchangeCv_.wait(lk);
    }
  }
  exchange_ = kind;
  requestId_ = std::move(requestId);
  reply_.reset();
  rawDeadline_ = std::chrono::steady_clock::now() + replyWait_;
  return ++gateTicket_;
}

void SerialTransport::ReleaseGateLocked() {
  exchange_ = Exchange::None;
  requestId_.reset();
  reply_.reset();
}

void SerialTransport::CloseLink() {
  {
    std::lock_guard lk(exchangeMu_);
    linkOpen_ = false;
    ++linkGeneration_;
    // No reader is left to end a raw hold; a waiting JSON request keeps the gate until its
    // own timeout.
    if (exchange_ == Exchange::Raw) ReleaseGateLocked();
  }
  exchangeCv_.notify_all();
}

Status SerialTransport::WriteLine(const std::string& text) {
  std::lock_guard lk(portMu_);
  if (!port_) return Error(kNotConnected);
  return port_->Write(text + "\n");
}

Result<std::string> SerialTransport::Send(const HardwarePacket& packet) {
  if (!connected_) return Error(kNotConnected);
  auto line = SerializePacket(packet);
  if (!line) return line.error();
  log::Debug("📤 [SerialTransport] Sending Raw", {{"text", *line}});
  // The id the hardware manager matches the reply by: the packet's ID, else its command.
  const std::string& requestId = packet.ID.empty() ? packet.Cmd : packet.ID;
  auto ticket = AcquireGate(Exchange::Raw, requestId.empty() ? std::nullopt : std::optional(requestId));
  if (!ticket) return ticket.error();
  Status written = WriteLine(*line);
  {
    std::lock_guard lk(exchangeMu_);
    // The reply may already have come and ended the hold; then the gate is no longer ours.
    if (gateTicket_ == *ticket && exchange_ == Exchange::Raw) {
      if (written)
        rawDeadline_ = std::chrono::steady_clock::now() + replyWait_;
      else
        ReleaseGateLocked();
    }
  }
  exchangeCv_.notify_all();
  if (!written) return written.error();
  return std::move(*line);
}

Result<json::Value> SerialTransport::SendJSON(json::Value& payload) {
  if (!connected_) return Error(kNotConnected);
  std::string text;
  try {
    text = json::Dump(payload);
  } catch (const json::EncodeError& e) {
    return Error(e.what());
  }
  log::Debug("📤 [SerialTransport] Sending JSON", {{"json", text}});
  // Taking the gate installs the (empty) reply slot, before the write, so an early answer is
  // not missed. The link adds no id of its own: the request's id is the caller's (the driver
  // stamps every request), when it has one.
  auto ticket = AcquireGate(Exchange::Json, ReplyIdText(payload));
  if (!ticket) return ticket.error();
  Status written = WriteLine(text);
  std::unique_lock lk(exchangeMu_);
  if (written) exchangeCv_.wait_for(lk, replyWait_, [&] { return reply_.has_value(); });
  std::optional<std::string> reply = std::move(reply_);
  ReleaseGateLocked();
  lk.unlock();
  exchangeCv_.notify_all();
  if (!written) return written.error();
  if (!reply) return Error("firmware response timeout (3s)");
  log::Debug("📥 [SerialTransport] Got response for pending command", {{"response", *reply}});
  return json::Value(std::move(*reply));
}

void SerialTransport::ReadLoop(std::stop_token stop, std::shared_ptr<BytePort> port, std::string path) {
  std::string line;
  char buf[kReadSize];
  while (!stop.stop_requested()) {
    auto got = port->Read(buf, sizeof buf, kReadTimeout);
    if (!got) {
      {
        std::lock_guard lk(portMu_);
        if (port_ != port) return;  // closed on purpose (Disconnect, destruction): end quietly
        port->Close();
        port_.reset();
        connected_ = false;
      }
      CloseLink();
      log::Error("🔥 [SerialTransport] Read Error", {{"error", got.error()}});
      ErrorHandler onError;
      CloseHandler onClose;
      {
        std::lock_guard lk(handlerMu_);
        onError = errorHandler_;
        onClose = closeHandler_;
      }
      if (onError) onError(got.error());
      if (onClose) onClose();
      return;  // the close handler may have dropped the transport: touch nothing of it now
    }
    for (size_t i = 0; i < *got; ++i) {
      char c = buf[i];
      if (c == '\n') {
        HandleLine(line, path);
        line.clear();
      } else if (c != '\r') {
        line.push_back(c);
      }
    }
    if (line.size() > kMaxPartialLine) {
      log::Warn("⚠️ [SerialTransport] Buffer overflow (no newline), clearing", {{"path", path}});
      line.clear();
    }
  }
}

void SerialTransport::HandleLine(std::string_view raw, const std::string& path) {
  const std::string line(TrimSpace(raw));
  if (line.empty()) return;
  log::Debug("📥 [SerialTransport] Raw Data Received", {{"line", line}});
  const size_t brace = line.find('{');
  const std::string text = brace == std::string::npos ? line : line.substr(brace);
  std::optional<json::Value> value;
  std::string error;
  if (brace != std::string::npos) value = json::TryParse(text, &error);

  if (IsReadyLine(line)) {
    {
      std::lock_guard lk(readyMu_);
      ready_ = true;
    }
    readyCv_.notify_all();
  } else {
    const json::Value* message = value ? &*value : nullptr;
    std::unique_lock lk(exchangeMu_);
    if (exchange_ == Exchange::Json && !reply_ && MayAnswer(message, requestId_)) {
      reply_ = text;
      lk.unlock();
      exchangeCv_.notify_all();
      return;
    }
    if (exchange_ == Exchange::Raw && MayAnswer(message, requestId_)) {
      // The raw packet's reply: it ends the hold and still reaches the message handler.
      ReleaseGateLocked();
      lk.unlock();
      exchangeCv_.notify_all();
    }
  }

  if (brace != std::string::npos) {
    if (value) {
      Deliver(*value);
      return;
    }
    log::Warn("🔥 [SerialTransport] JSON Parse Error after strip", {{"path", path}, {"text", text}, {"error", error}});
  } else {
    log::Warn("🔥 [SerialTransport] Discarding non-JSON data from hardware", {{"path", path}, {"line", line}});
  }
  // The board's own log lines; the owner logs them.
  Deliver(json::Map({{"type", "log"}, {"message", line}}));
}

void SerialTransport::Deliver(const json::Value& value) {
  MessageHandler onMessage;
  {
    std::lock_guard lk(handlerMu_);
    onMessage = messageHandler_;
  }
  if (onMessage) onMessage(value);
}

}  // namespace vm::board
