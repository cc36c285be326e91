/*
 * Plays a scripted board over a pseudo-terminal, TCP, UDP and MQTT. Sockets, timers and links are
 * worked on one io thread, and the public calls that touch them go there through RunOnIo() and
 * wait. Each link turns its input into a trimmed text plus a Sink; HandleRequest() records the
 * text, picks the first matching rule and sends the answers to that Sink. The script and the
 * recorded calls are shared with callers under `mu`, and `cv` wakes those who wait for them.
 * Stop() closes the links on the io thread before ending it.
 */
#include "board_sim.h"

#include <fcntl.h>
#include <mosquitto.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace vm::sim {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

// Text of nothing but white space gives an empty string. For " a b\r" the first kept index is 1
// and the last 3, so 3 characters remain: "a b".
std::string Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// Reads errno at the moment of the call, so call it before any clean-up that may overwrite the
// value.
std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Where an answer goes: a serial stream, a UDP sender, the MQTT reply topic.
class Sink {
 public:
  virtual ~Sink() = default;
  // `retained` has a meaning for MQTT; the serial and UDP sinks ignore it.
  virtual void Send(const std::string& text, bool retained) = 0;
};

using RequestFn = std::function<void(std::string, std::shared_ptr<Sink>)>;

// One serial byte stream (the pty master or a TCP client): reads lines ended by "\n", writes
// lines ended by "\r\n" as a real board does. Lives on the io thread only.
template <class Stream>
class LineConn : public Sink, public std::enable_shared_from_this<LineConn<Stream>> {
 public:
  // `onClosed` may be null; it is tested before the call.
  LineConn(Stream stream, RequestFn onLine, std::function<void()> onClosed)
      : stream_(std::move(stream)),
        readyTimer_(stream_.get_executor()),
        onLine_(std::move(onLine)),
        onClosed_(std::move(onClosed)) {}

  // Starts a session: reading, and writing what is sent from now on. A pty opened again while its
  // previous session still reads simply starts the next session on the same reader.
  void Start() {
    open_ = true;
    // The new number lets a READY timer armed for an earlier session see that it is out of date.
    ++session_;
    if (!reading_) {
      // Half a line left by the previous session must not be joined to the first line of this one.
      pending_.clear();
      ReadMore();
    }
  }
  bool IsOpen() const { return open_; }
  unsigned Session() const { return session_; }
  asio::steady_timer& ReadyTimer() { return readyTimer_; }
  Stream& stream() { return stream_; }

  // Text for a closed session is dropped. Otherwise it is queued, and a write starts only if none
  // is running, because overlapping async_write calls on one stream could mix their bytes.
  void Send(const std::string& text, bool /*retained*/) override {
    if (!open_) return;
    queue_.push_back(text + "\r\n");
    if (!writing_) WriteNext();
  }

  void Close() {
    // Set before the stream closes, so the read that the close aborts is not reported through
    // onClosed_.
    closed_ = true;
    EndSession();
    boost::system::error_code ec;
    stream_.close(ec);
  }

 private:
  // Drops what is queued and cancels a waiting READY, but leaves the write in flight alone: its
  // text is in current_, and its handler clears writing_.
  void EndSession() {
    open_ = false;
    queue_.clear();
    readyTimer_.cancel();
  }

  void ReadMore() {
    // The handler holds this pointer, so the connection outlives its owner's reference for as long
    // as a read is pending.
    auto self = this->shared_from_this();
    reading_ = true;
    stream_.async_read_some(asio::buffer(buf_), [self](boost::system::error_code ec, std::size_t n) {
      self->reading_ = false;
      // A TCP peer that only shut down its sending side still gets the answers it asked for; a
      // dead connection fails the next write instead.
      if (ec == asio::error::eof) return;
      if (ec) {
        // Says nothing when the close was ours or when a failed write already ended the session,
        // so onClosed_ is not called for those.
        if (self->closed_ || !self->open_) return;
        self->EndSession();
        if (self->onClosed_) self->onClosed_();
        return;
      }
      self->pending_.append(self->buf_.data(), n);
      std::size_t pos;
      // One read may bring part of a line or several lines. With "PI" pending and "NG\r\nST"
      // arriving, "PING" is handed on, its "\r" trimmed, and "ST" waits for the rest. Blank lines
      // are skipped.
      while ((pos = self->pending_.find('\n')) != std::string::npos) {
        std::string line = Trim(std::string_view(self->pending_).substr(0, pos));
        self->pending_.erase(0, pos + 1);
        if (!line.empty()) self->onLine_(std::move(line), self);
      }
      // A session ended meanwhile stops the reader here; the next Start() sets it going again.
      if (self->open_) self->ReadMore();
    });
  }

  void WriteNext() {
    if (queue_.empty()) return;
    writing_ = true;
    // asio reads directly from this string until the write completes, so the text is moved out of
    // the queue, which EndSession() may clear at any time.
    current_ = std::move(queue_.front());
    queue_.pop_front();
    auto self = this->shared_from_this();
    asio::async_write(stream_, asio::buffer(current_), [self](boost::system::error_code ec, std::size_t) {
      self->writing_ = false;
      if (ec) {
        self->EndSession();
        return;
      }
      self->WriteNext();
    });
  }

  Stream stream_;
  asio::steady_timer readyTimer_;
  RequestFn onLine_;
  std::function<void()> onClosed_;
  std::array<char, 4096> buf_{};
  // Bytes after the last newline, waiting for the rest of their line.
  std::string pending_;
  std::deque<std::string> queue_;
  std::string current_;  // the write in flight
  bool writing_ = false;
  bool reading_ = false;
  bool open_ = false;
  bool closed_ = false;
  unsigned session_ = 0;
};

using PtyConn = LineConn<asio::posix::stream_descriptor>;
using TcpConn = LineConn<tcp::socket>;

// Sends each text as one datagram without a line ending. It shares the socket, so a delayed answer
// can still check whether that socket was closed or replaced in the meantime.
class UdpSink : public Sink {
 public:
  UdpSink(std::shared_ptr<udp::socket> socket, udp::endpoint to) : socket_(std::move(socket)), to_(to) {}
  void Send(const std::string& text, bool) override {
    if (!socket_->is_open()) return;
    // The handler's copy of this pointer keeps the bytes alive until the datagram is sent.
    auto data = std::make_shared<std::string>(text);
    socket_->async_send_to(asio::buffer(*data), to_, [data](boost::system::error_code, std::size_t) {});
  }

 private:
  std::shared_ptr<udp::socket> socket_;
  udp::endpoint to_;
};

// The MQTT side: libmosquitto runs its own network thread; received requests are handed to the io
// thread, answers are published from there.
class MqttLink : public Sink, public std::enable_shared_from_this<MqttLink> {
 public:
  MqttLink(std::string id, asio::io_context& io, RequestFn onRequest)
      : cmdTopic_("hydro/" + id + "/cmd"),
        resTopic_("hydro/" + id + "/res"),
        io_(io),
        onRequest_(std::move(onRequest)) {}
  ~MqttLink() override { Shutdown(); }

  // Sets the callbacks before connecting, so that none is missed. After a failure m_ may still be
  // set; Shutdown(), called by the destructor at the latest, frees it.
  Status Start(const std::string& host, int port) {
    static std::once_flag libInit;
    // Library set-up is per process, not per client, and several links may start at the same time.
    std::call_once(libInit, [] { mosquitto_lib_init(); });
    std::lock_guard lock(mu_);
    // A null id with a clean session makes the library choose a client id, so simulators do not
    // push each other off the broker. `this` comes back as `self` in the callbacks.
    m_ = mosquitto_new(nullptr, true, this);
    if (!m_) return Error("mqtt: cannot create a client");
    mosquitto_connect_callback_set(m_, &MqttLink::OnConnect);
    mosquitto_subscribe_callback_set(m_, &MqttLink::OnSubscribe);
    mosquitto_message_callback_set(m_, &MqttLink::OnMessage);
    int rc = mosquitto_connect(m_, host.c_str(), port, 30);
    if (rc != MOSQ_ERR_SUCCESS) return Error(std::string("mqtt connect: ") + mosquitto_strerror(rc));
    rc = mosquitto_loop_start(m_);
    if (rc != MOSQ_ERR_SUCCESS) return Error(std::string("mqtt loop: ") + mosquitto_strerror(rc));
    looping_ = true;
    return Status::Ok();
  }

  // The broker acknowledged the subscription, so requests published from now on arrive.
  bool WaitSubscribed(std::chrono::milliseconds limit) {
    std::unique_lock lock(subMu_);
    // The predicate covers an acknowledgement that came before the wait began, as well as spurious
    // wake-ups. False means the limit passed first.
    return subCv_.wait_for(lock, limit, [&] { return subscribed_; });
  }

  void Send(const std::string& text, bool retained) override { Publish(resTopic_, text, retained); }

  // Publishes with QoS 1. After Shutdown() the text is dropped silently.
  void Publish(const std::string& topic, const std::string& text, bool retained) {
    std::lock_guard lock(mu_);
    if (!m_) return;
    mosquitto_publish(m_, nullptr, topic.c_str(), static_cast<int>(text.size()), text.data(), 1, retained);
  }

  // May be called repeatedly. The disconnect must come first, because stopping the loop without
  // force waits for the network thread to finish by itself. That wait happens with mu_ held, so
  // the callbacks must not take mu_.
  void Shutdown() {
    std::lock_guard lock(mu_);
    if (!m_) return;
    if (looping_) {
      mosquitto_disconnect(m_);
      mosquitto_loop_stop(m_, false);
      looping_ = false;
    }
    mosquitto_destroy(m_);
    m_ = nullptr;
  }

 private:
  // Runs again after a reconnect. The subscription has to be renewed then, because a clean session
  // keeps none at the broker.
  static void OnConnect(mosquitto* m, void* self, int rc) {
    if (rc != 0) return;
    auto* link = static_cast<MqttLink*>(self);
    mosquitto_subscribe(m, nullptr, link->cmdTopic_.c_str(), 1);
  }
  static void OnSubscribe(mosquitto*, void* self, int, int, const int*) {
    auto* link = static_cast<MqttLink*>(self);
    {
      std::lock_guard lock(link->subMu_);
      link->subscribed_ = true;
    }
    link->subCv_.notify_all();
  }
  // Runs on the network thread. The payload belongs to the library and is valid only during the
  // callback, so it is copied before being posted.
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* msg) {
    auto* link = static_cast<MqttLink*>(self);
    std::string text(static_cast<const char*>(msg->payload), static_cast<std::size_t>(msg->payloadlen));
    // Gives null once the link is being destroyed, and the message is then dropped. Otherwise the
    // pointer keeps the link alive until the io thread has handled the request, and serves as the
    // Sink for the answer.
    auto keep = link->weak_from_this().lock();
    if (!keep) return;
    asio::post(link->io_, [keep, text = std::move(text)]() mutable { keep->onRequest_(Trim(text), keep); });
  }

  std::string cmdTopic_, resTopic_;
  asio::io_context& io_;
  RequestFn onRequest_;
  std::mutex mu_;  // guards m_ against publishing while it is torn down
  mosquitto* m_ = nullptr;
  bool looping_ = false;
  std::mutex subMu_;
  std::condition_variable subCv_;
  bool subscribed_ = false;
};

// One request of the proxy control endpoint: reads the head (and a body it announces), records
// the baud rate, answers 200 and closes.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  // The buffer limit also bounds the head: one that does not end within 64 KiB fails the read, and
  // the connection is dropped unanswered.
  HttpSession(tcp::socket s, std::function<void(int)> onBaud)
      : socket_(std::move(s)), buf_(64 * 1024), onBaud_(std::move(onBaud)) {}

  void Start() {
    auto self = shared_from_this();
    asio::async_read_until(socket_, buf_, "\r\n\r\n", [self](boost::system::error_code ec, std::size_t n) {
      if (ec) return;
      std::string head(asio::buffers_begin(self->buf_.data()), asio::buffers_begin(self->buf_.data()) + n);
      // The read may have gone past the blank line. Once the head is consumed, buf_ holds just the
      // body bytes that came with it.
      self->buf_.consume(n);
      self->Inspect(head);
      std::size_t body = ContentLength(head);
      // Waits only for what is still missing: with a body of 10 bytes and 4 already here, 6 more
      // are read.
      if (body > self->buf_.size()) {
        asio::async_read(self->socket_, self->buf_, asio::transfer_exactly(body - self->buf_.size()),
                         [self](boost::system::error_code ec2, std::size_t) {
                           if (!ec2) self->Answer();
                         });
      } else {
        self->Answer();
      }
    });
  }

 private:
  // Looks at the line after each line break and compares names in lower case. A missing or
  // unreadable length, or one above 1 MiB, counts as no body.
  static std::size_t ContentLength(const std::string& head) {
    std::size_t pos = 0;
    while ((pos = head.find("\r\n", pos)) != std::string::npos) {
      pos += 2;
      auto colon = head.find(':', pos);
      auto eol = head.find("\r\n", pos);
      // Skips lines without a colon of their own; the colon found may belong to a later line,
      // hence the comparison with the line's end.
      if (colon == std::string::npos || eol == std::string::npos || colon > eol) continue;
      std::string name = head.substr(pos, colon - pos);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (name != "content-length") continue;
      std::string value = Trim(std::string_view(head).substr(colon + 1, eol - colon - 1));
      std::size_t n = 0;
      auto [p, err] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (err == std::errc() && n <= 1024 * 1024) return n;
    }
    return 0;
  }

  // Picks the baud rate out of the request line: "POST /api/usb/baudrate?baud=115200 HTTP/1.1"
  // reports 115200. Any other request reports nothing but is still answered with 200.
  void Inspect(const std::string& head) {
    std::string line = head.substr(0, head.find("\r\n"));
    auto sp1 = line.find(' ');
    if (sp1 == std::string::npos) return;
    auto sp2 = line.find(' ', sp1 + 1);
    std::string method = line.substr(0, sp1);
    std::string target = line.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1);
    auto q = target.find('?');
    if (method != "POST" || target.substr(0, q) != "/api/usb/baudrate" || q == std::string::npos) return;
    std::string_view query = std::string_view(target).substr(q + 1);
    while (!query.empty()) {
      auto amp = query.find('&');
      std::string_view pair = query.substr(0, amp);
      if (pair.substr(0, 5) == "baud=") {
        std::string_view v = pair.substr(5);
        int baud = 0;
        auto [p, err] = std::from_chars(v.data(), v.data() + v.size(), baud);
        // The whole value must be a number, so "9600x" is ignored. The first "baud=" pair decides,
        // and later ones are not looked at.
        if (err == std::errc() && p == v.data() + v.size()) onBaud_(baud);
        return;
      }
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }

  void Answer() {
    auto self = shared_from_this();
    // Static, because the asynchronous write reads it after this method has returned.
    static const std::string kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    asio::async_write(socket_, asio::buffer(kAnswer), [self](boost::system::error_code, std::size_t) {
      boost::system::error_code ec;
      self->socket_.shutdown(tcp::socket::shutdown_send, ec);
      self->socket_.close(ec);
    });
  }

  tcp::socket socket_;
  asio::streambuf buf_;
  std::function<void(int)> onBaud_;
};

// Reads a non-negative integer (or -1 when allowed) from a JSON number, clamping before the cast.
Result<int> ReadInt(const json::Value& v, const std::string& where, int min) {
  if (!v.is_number()) return Error("script: " + where + ": want a number");
  double d = v.get<double>();
  // Written as a negated comparison so that NaN fails too. The range is tested before the cast,
  // which is undefined for values that do not fit. 2.5 is refused because it becomes 2 and no
  // longer matches.
  if (!(d >= min) || d > 1e9 || d != static_cast<double>(static_cast<long long>(d)))
    return Error("script: " + where + ": want an integer of at least " + std::to_string(min));
  return static_cast<int>(d);
}

Result<std::vector<std::string>> ReadStrings(const json::Value& v, const std::string& where) {
  if (!v.is_array()) return Error("script: " + where + ": want a list of texts");
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) return Error("script: " + where + ": want a list of texts");
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Keys left out keep the defaults of Rule. An unknown key is an error, so a misspelt one does not
// silently change what the board does. Messages carry the path, such as "rules[0].cmd".
Result<Rule> RuleFromJson(const json::Value& v, const std::string& where) {
  if (!v.is_object()) return Error("script: " + where + ": want an object");
  Rule r;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    const json::Value& val = it.value();
    const std::string at = where + "." + k;
    if (k == "cmd" || k == "error" || k == "raw") {
      if (!val.is_string()) return Error("script: " + at + ": want a text");
      if (k == "cmd") r.cmd = val.get<std::string>();
      if (k == "error") r.error = val.get<std::string>();
      if (k == "raw") r.raw = val.get<std::string>();
    } else if (k == "reply") {
      if (!val.is_object()) return Error("script: " + at + ": want an object");
      r.reply = val;
    } else if (k == "replies") {
      if (!val.is_array()) return Error("script: " + at + ": want a list of objects");
      for (const auto& e : val) {
        if (!e.is_object()) return Error("script: " + at + ": want a list of objects");
        r.replies.push_back(e);
      }
    } else if (k == "silent" || k == "retained") {
      if (!val.is_boolean()) return Error("script: " + at + ": want true or false");
      (k == "silent" ? r.silent : r.retained) = val.get<bool>();
    } else if (k == "delayMs" || k == "times") {
      // `times` may be -1, which HandleRequest() treats as no limit; a delay starts at 0.
      auto n = ReadInt(val, at, k == "times" ? -1 : 0);
      if (!n) return n.error();
      (k == "delayMs" ? r.delayMs : r.times) = *n;
    } else {
      return Error("script: " + where + ": unknown key \"" + k + "\"");
    }
  }
  return r;
}

Result<Announcement> AnnouncementFromJson(const json::Value& v) {
  if (!v.is_object()) return Error("script: discovery: want an object");
  Announcement a;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    const json::Value& val = it.value();
    if (k == "mac" || k == "model" || k == "firmware") {
      if (!val.is_string()) return Error("script: discovery." + k + ": want a text");
      (k == "mac" ? a.mac : k == "model" ? a.model : a.firmware) = val.get<std::string>();
    } else if (k == "capabilities") {
      auto list = ReadStrings(val, "discovery." + k);
      if (!list) return list.error();
      a.capabilities = std::move(*list);
    } else {
      return Error("script: discovery: unknown key \"" + k + "\"");
    }
  }
  return a;
}

json::Value AnnouncementJson(const Announcement& a) {
  json::Value v = json::Value::object();
  v["type"] = "ANNOUNCE";
  v["mac"] = a.mac;
  v["model"] = a.model;
  v["firmware"] = a.firmware;
  // The key is left out when the script named no capabilities, which differs from an empty list.
  if (a.capabilities) v["capabilities"] = *a.capabilities;
  return v;
}

constexpr std::string_view kDiscoveryProbe = "HYDROPONICS_DISCOVERY";

}  // namespace

// Stops at the first problem and returns its message, so a script is taken whole or not at all.
Result<Script> ScriptFromJson(const json::Value& v) {
  if (!v.is_object()) return Error("script: want an object");
  Script s;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    const json::Value& val = it.value();
    if (k == "rules") {
      if (!val.is_array()) return Error("script: rules: want a list");
      for (std::size_t i = 0; i < val.size(); ++i) {
        auto r = RuleFromJson(val[i], "rules[" + std::to_string(i) + "]");
        if (!r) return r.error();
        s.rules.push_back(std::move(*r));
      }
    } else if (k == "discovery") {
      auto a = AnnouncementFromJson(val);
      if (!a) return a.error();
      s.discovery = std::move(*a);
    } else if (k == "bootLines" || k == "chatter") {
      auto lines = ReadStrings(val, k);
      if (!lines) return lines.error();
      (k == "bootLines" ? s.bootLines : s.chatter) = std::move(*lines);
    } else if (k == "readyAfterMs") {
      // Null means that no ready line is ever sent, while 0 means that it follows the boot lines
      // at once.
      if (val.is_null()) {
        s.readyAfterMs = std::nullopt;
      } else {
        auto n = ReadInt(val, k, 0);
        if (!n) return n.error();
        s.readyAfterMs = *n;
      }
    } else if (k == "readyLine") {
      if (!val.is_string()) return Error("script: readyLine: want a text");
      s.readyLine = val.get<std::string>();
    } else if (k == "chatterEveryMs") {
      auto n = ReadInt(val, k, 0);
      if (!n) return n.error();
      s.chatterEveryMs = *n;
    } else {
      return Error("script: unknown key \"" + k + "\"");
    }
  }
  return s;
}

struct BoardSim::Impl {
  Result<int> ListenOnLoopback(int port, std::unique_ptr<tcp::acceptor>& slot, void (Impl::*accept)(),
                               const char* what);
  asio::io_context io;
  // Keeps io.run() from returning while no work is pending, for example before the first link is
  // started.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};

  mutable std::mutex mu;  // guards script, received, bauds
  mutable std::condition_variable cv;
  Script script;
  std::vector<std::string> received;
  std::vector<int> bauds;

  // Links, touched on the io thread only.
  struct Pty {
    std::shared_ptr<PtyConn> conn;
    std::unique_ptr<asio::posix::stream_descriptor> opens;  // inotify on the slave path
    std::array<char, 4096> events{};
  };
  std::unique_ptr<Pty> pty;
  std::unique_ptr<tcp::acceptor> tcpAcceptor;
  std::shared_ptr<TcpConn> tcpConn;
  std::unique_ptr<tcp::acceptor> proxyAcceptor;
  // Shared with the pending receive and with the sinks, which may outlast its replacement by
  // StartUdp().
  std::shared_ptr<udp::socket> udpSocket;
  std::array<char, 65536> udpBuf{};
  udp::endpoint udpFrom;
  // The sender of the latest datagram. UDP has no connection, so unsolicited text goes there.
  std::optional<udp::endpoint> udpLast;
  std::shared_ptr<MqttLink> mqtt;
  asio::steady_timer chatterTimer{io};
  // Counts restarts of the chatter, so that a timer handler from an earlier round can tell it is
  // out of date.
  unsigned chatterRound = 0;

  // Makes a second caller of Stop() wait until the first has finished.
  std::mutex stopMu;
  std::atomic<bool> stopped{false};
  std::atomic<bool> ioGone{false};
  std::jthread thread;

  explicit Impl(Script s) : script(std::move(s)) {
    // Started in the constructor body, when the members the loop uses already exist.
    thread = std::jthread([this] { io.run(); });
    RunOnIo([this] { RestartChatter(); });
  }

  // Runs `f` on the io thread and waits for it; false when the io thread is gone.
  bool RunOnIo(std::function<void()> f) {
    if (ioGone) return false;
    // On the io thread itself `f` runs directly. Posting it and waiting would block the one thread
    // able to run it.
    if (io.get_executor().running_in_this_thread()) {
      f();
      return true;
    }
    std::promise<void> done;
    auto fut = done.get_future();
    // Capturing by reference works because the caller stays here until `f` is done. `f` must not
    // throw: the exception would leave io.run() and end the program, so the listeners catch theirs
    // inside.
    asio::post(io, [&] {
      f();
      done.set_value();
    });
    fut.get();
    return true;
  }

  RequestFn Requests() {
    return [this](std::string text, std::shared_ptr<Sink> sink) { HandleRequest(std::move(text), std::move(sink)); };
  }

  // Takes a JSON object, whose "cmd" names the command, or plain text, where the command ends at
  // the first '|': "SET|3|1" has the command "SET".
  void HandleRequest(std::string text, std::shared_ptr<Sink> sink) {
    if (text.empty()) return;
    std::string cmd;
    std::optional<json::Value> id;
    if (text.front() == '{') {
      // Text that starts like JSON but does not parse leaves the command empty. A "*" rule can
      // still match it.
      if (auto v = json::TryParse(text); v && v->is_object()) {
        cmd = json::GetString(*v, "cmd");
        if (v->contains("id")) id = (*v)["id"];
      }
    } else {
      cmd = text.substr(0, text.find('|'));
    }
    std::optional<Rule> rule;
    std::optional<Announcement> announce;
    {
      std::lock_guard lock(mu);
      // Recorded before a rule is chosen, so silent and delayed requests show up in Received()
      // too.
      received.push_back(text);
      // The discovery probe goes to the announcement unless a rule names the probe itself.
      const bool probe = text == kDiscoveryProbe && script.discovery;
      for (auto& r : script.rules) {
        // The first match wins, so order matters: a "*" rule hides those after it. `times` counts
        // down to 0, after which the rule is passed over. With 2, the third such request falls to
        // a later rule or to the default answer.
        if ((r.cmd == cmd || (r.cmd == "*" && !probe)) && r.times != 0) {
          if (r.times > 0) --r.times;
          // Copied, because the script may be replaced once the lock is released.
          rule = r;
          break;
        }
      }
      if (probe && !rule) announce = script.discovery;
    }
    cv.notify_all();
    if (rule && rule->silent) return;
    std::vector<std::string> answers;
    // Echoes the request's id so that the caller can match the answer. An id written in the
    // script's own reply wins.
    auto withId = [&](json::Value obj) {
      if (id && obj.is_object() && !obj.contains("id")) obj["id"] = *id;
      return json::Dump(obj);
    };
    // The order sets the precedence: announcement, raw text, error, one reply, several replies,
    // and last a plain {"ok": 1}. Raw text goes out exactly as written, without an id.
    if (announce) {
      answers.push_back(json::Dump(AnnouncementJson(*announce)));
    } else if (rule && rule->raw) {
      answers.push_back(*rule->raw);
    } else if (rule && rule->error) {
      answers.push_back(withId(json::Map({{"error", *rule->error}, {"ok", 0}})));
    } else if (rule && rule->reply) {
      answers.push_back(withId(*rule->reply));
    } else if (rule && !rule->replies.empty()) {
      for (const auto& r : rule->replies) answers.push_back(withId(r));
    } else {
      json::Value obj = json::Value::object();
      obj["ok"] = 1;
      answers.push_back(withId(std::move(obj)));
    }
    bool retained = rule && rule->retained;
    int delay = rule ? rule->delayMs : 0;
    if (delay <= 0) {
      for (const auto& a : answers) sink->Send(a, retained);
      return;
    }
    // A timer of its own for each request, kept alive by its handler together with the sink. Later
    // requests are not held up, so an answer with a short delay can overtake one with a long
    // delay.
    auto timer = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(delay));
    timer->async_wait([timer, sink, answers = std::move(answers), retained](boost::system::error_code ec) {
      if (ec) return;
      for (const auto& a : answers) sink->Send(a, retained);
    });
  }

  // Boot lines, then READY after the script's delay, for one serial session.
  template <class Conn>
  void BeginSession(const std::shared_ptr<Conn>& conn) {
    // Copied under the lock and sent after it is released, so the session sees one consistent
    // script even if SetScript() runs meanwhile.
    std::vector<std::string> boot;
    std::optional<int> readyAfter;
    std::string readyLine;
    {
      std::lock_guard lock(mu);
      boot = script.bootLines;
      readyAfter = script.readyAfterMs;
      readyLine = script.readyLine;
    }
    for (const auto& l : boot) conn->Send(l, false);
    if (!readyAfter) return;
    if (*readyAfter <= 0) {
      conn->Send(readyLine, false);
      return;
    }
    // Cancelling a timer does not recall a handler already queued as successful, so the handler
    // also compares this number with the current session.
    unsigned session = conn->Session();
    conn->ReadyTimer().expires_after(std::chrono::milliseconds(*readyAfter));
    // Weak, so that a waiting timer does not keep a replaced connection alive.
    std::weak_ptr<Conn> weak = conn;
    conn->ReadyTimer().async_wait([weak, session, readyLine](boost::system::error_code ec) {
      auto c = weak.lock();
      if (ec || !c || !c->IsOpen() || c->Session() != session) return;
      c->Send(readyLine, false);
    });
  }

  // Every open of the slave path (the server's serial port) starts a session: inotify reports
  // IN_OPEN for device nodes too. A hang-up poll of the master cannot tell a quick close and reopen
  // from no change at all, and a master whose slave was never opened shows no hang-up. When every
  // opener has closed the slave, the master's read fails and the session ends until the next open.
  void WatchPtyOpens() {
    if (!pty) return;
    Pty* p = pty.get();
    p->opens->async_read_some(asio::buffer(p->events), [this, p](boost::system::error_code ec, std::size_t n) {
      // `p` may already be freed when the pty was closed or replaced, so it is compared with the
      // current one before being used.
      if (ec || pty.get() != p) return;
      bool opened = false;
      // Events vary in length: a fixed header, then `len` bytes of name. Two events without a name
      // fill 32 bytes and are read at offsets 0 and 16. Several opens in one batch start a single
      // session.
      for (std::size_t off = 0; off + sizeof(inotify_event) <= n;) {
        inotify_event ev;
        std::memcpy(&ev, p->events.data() + off, sizeof ev);
        opened = opened || (ev.mask & IN_OPEN);
        off += sizeof(inotify_event) + ev.len;
      }
      if (opened) {
        // The session must be open before the boot lines are sent, since Send() drops text on a
        // closed one.
        p->conn->Start();
        BeginSession(p->conn);
      }
      WatchPtyOpens();
    });
  }

  // Closing the master hangs up the slave for whoever has it open, which is what a pulled cable
  // looks like to the other side.
  void ClosePty() {
    if (!pty) return;
    boost::system::error_code ec;
    pty->opens->close(ec);
    pty->conn->Close();
    pty.reset();
  }

  void AcceptTcp() {
    tcpAcceptor->async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (ec) {
        // Stopping or replacing the listener closes this acceptor and ends the chain here. Any
        // other failure, such as a client that gave up early, must not end listening.
        if (ec == asio::error::operation_aborted || !tcpAcceptor || !tcpAcceptor->is_open()) return;
        AcceptTcp();
        return;
      }
      // One client at a time: a new connection replaces the old one, as a reconnecting server
      // would leave its dead connection behind.
      if (tcpConn) tcpConn->Close();
      boost::system::error_code nd;
      // Sends short lines at once and does not hold them back to fill a packet. If the option is
      // refused, the connection is used all the same.
      s.set_option(tcp::no_delay(true), nd);
      auto conn = std::make_shared<TcpConn>(std::move(s), Requests(), nullptr);
      tcpConn = conn;
      conn->Start();
      BeginSession(conn);
      AcceptTcp();
    });
  }

  void AcceptProxy() {
    proxyAcceptor->async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (ec) {
        if (ec == asio::error::operation_aborted || !proxyAcceptor || !proxyAcceptor->is_open()) return;
        AcceptProxy();
        return;
      }
      // Nobody stores the session; its own pending handlers keep it alive. Several control
      // requests can therefore run side by side.
      std::make_shared<HttpSession>(std::move(s), [this](int baud) {
        {
          std::lock_guard lock(mu);
          bauds.push_back(baud);
        }
        cv.notify_all();
      })->Start();
      AcceptProxy();
    });
  }

  void ReceiveUdp() {
    // The handler checks the socket it was started on, which may no longer be the one in
    // udpSocket.
    auto sock = udpSocket;
    sock->async_receive_from(asio::buffer(udpBuf), udpFrom, [this, sock](boost::system::error_code ec, std::size_t n) {
      if (ec) {
        if (ec == asio::error::operation_aborted || !sock->is_open()) return;
        ReceiveUdp();
        return;
      }
      udpLast = udpFrom;
      // The text and sender are copied here, before the next receive reuses udpBuf and udpFrom.
      HandleRequest(Trim(std::string_view(udpBuf.data(), n)), std::make_shared<UdpSink>(sock, udpFrom));
      if (sock->is_open()) ReceiveUdp();
    });
  }

  // Unsolicited text on every open link.
  void Broadcast(const std::string& text, bool retained) {
    if (pty && pty->conn->IsOpen()) pty->conn->Send(text, retained);
    if (tcpConn && tcpConn->IsOpen()) tcpConn->Send(text, retained);
    if (udpSocket && udpSocket->is_open() && udpLast) UdpSink(udpSocket, *udpLast).Send(text, retained);
    if (mqtt) mqtt->Send(text, retained);
  }

  void RestartChatter() {
    // Raised as well as cancelling, for a handler that was already queued when the timer was
    // cancelled.
    ++chatterRound;
    chatterTimer.cancel();
    int every;
    {
      std::lock_guard lock(mu);
      every = script.chatterEveryMs;
    }
    if (every > 0) ScheduleChatter(every, chatterRound);
  }

  // Sends the chatter and arms itself again, so the interval runs from the end of one round to the
  // next. The lines are fetched each time, under the lock.
  void ScheduleChatter(int every, unsigned round) {
    chatterTimer.expires_after(std::chrono::milliseconds(every));
    chatterTimer.async_wait([this, every, round](boost::system::error_code ec) {
      if (ec || round != chatterRound) return;
      std::vector<std::string> lines;
      {
        std::lock_guard lock(mu);
        lines = script.chatter;
      }
      for (const auto& l : lines) Broadcast(l, false);
      ScheduleChatter(every, round);
    });
  }

  void CloseAll() {
    if (mqtt) {
      // Joins the network thread while the io thread stands still here. That works because the
      // callbacks post to the io thread without waiting for it.
      mqtt->Shutdown();
      mqtt.reset();
    }
    ClosePty();
    boost::system::error_code ec;
    if (tcpAcceptor) tcpAcceptor->close(ec);
    if (tcpConn) tcpConn->Close();
    tcpConn.reset();
    if (proxyAcceptor) proxyAcceptor->close(ec);
    if (udpSocket) udpSocket->close(ec);
    ++chatterRound;
    chatterTimer.cancel();
  }

  // The order matters. `stopped` is set first, so a start that reaches the io thread after
  // CloseAll() refuses to open a new link. The links close while the loop still runs, then the
  // loop is stopped and joined, and ioGone turns later calls away.
  void Stop() {
    std::lock_guard lock(stopMu);
    if (stopped) return;
    stopped = true;
    RunOnIo([this] { CloseAll(); });
    work.reset();
    io.stop();
    if (thread.joinable()) thread.join();
    ioGone = true;
  }
};

BoardSim::BoardSim(Script script) : impl_(std::make_unique<Impl>(std::move(script))) {}

BoardSim::~BoardSim() { impl_->Stop(); }

Result<std::string> BoardSim::StartPty() {
  // Close-on-exec: a server started after this must not inherit the master, or breaking the link
  // would leave the pty alive in that process.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return Error(Errno("pty: posix_openpt"));
  char name[256];
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, name, sizeof name) != 0) {
    // The message is built before the close, which could overwrite errno.
    Error e(Errno("pty: prepare"));
    ::close(master);
    return e;
  }
  // Raw mode on the slave side (no echo, no CR/LF translation): the setting stays with the pty
  // while the master lives, whoever opens the slave later.
  int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    Error e(Errno("pty: open slave"));
    ::close(master);
    return e;
  }
  termios tio{};
  bool rawOk = ::tcgetattr(slave, &tio) == 0;
  if (rawOk) {
    ::cfmakeraw(&tio);
    rawOk = ::tcsetattr(slave, TCSANOW, &tio) == 0;
  }
  ::close(slave);
  if (!rawOk) {
    ::close(master);
    return Error(Errno("pty: raw mode"));
  }
  // Watched only after the set-up above, so the first open reported is the server's.
  int opens = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (opens < 0 || ::inotify_add_watch(opens, name, IN_OPEN) < 0) {
    Error e(Errno("pty: watch slave"));
    if (opens >= 0) ::close(opens);
    ::close(master);
    return e;
  }
  std::string path = name;
  Status st;
  bool ran = impl_->RunOnIo([&] {
    // Tested on the io thread, where CloseAll() also runs: either the stop is seen here, or
    // CloseAll() comes later and closes the new pty. Until the descriptors are handed to asio
    // below, they must be closed by hand.
    if (impl_->stopped) {
      st = Error("board sim stopped");
      ::close(master);
      ::close(opens);
      return;
    }
    // The new pty is fully prepared by now, so a failed set-up above leaves the old one working.
    impl_->ClosePty();
    auto pty = std::make_unique<Impl::Pty>();
    asio::posix::stream_descriptor sd(impl_->io, master);
    Impl* impl = impl_.get();
    pty->conn = std::make_shared<PtyConn>(std::move(sd), impl->Requests(), nullptr);
    pty->opens = std::make_unique<asio::posix::stream_descriptor>(impl->io, opens);
    // Stored before the watch starts, because WatchPtyOpens() and its handler work on the stored
    // pty.
    impl->pty = std::move(pty);
    impl->WatchPtyOpens();
  });
  // The function above did not run in this case, so both descriptors still belong to this method.
  if (!ran) {
    ::close(master);
    ::close(opens);
    return Error("board sim stopped");
  }
  if (!st) return st.error();
  return path;
}

// Opens a loopback listener on the simulator's I/O thread, replaces the one in `slot` and starts
// accepting on it; answers the bound port.
Result<int> BoardSim::Impl::ListenOnLoopback(int port, std::unique_ptr<tcp::acceptor>& slot, void (Impl::*accept)(),
                                             const char* what) {
  Impl& impl = *this;
  std::optional<Error> err;
  int bound = 0;
  bool ran = impl.RunOnIo([&] {
    try {
      if (impl.stopped) throw std::runtime_error("board sim stopped");
      auto acc = std::make_unique<tcp::acceptor>(impl.io);
      tcp::endpoint ep(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
      acc->open(ep.protocol());
      acc->set_option(tcp::acceptor::reuse_address(true));
      acc->bind(ep);
      acc->listen();
      // Asked from the socket, because port 0 lets the system choose a free one.
      bound = acc->local_endpoint().port();
      // The old listener is closed only once the new one listens, so a failed start leaves it in
      // place.
      boost::system::error_code ec;
      if (slot) slot->close(ec);
      // Must be in the slot before accepting starts, since the accept methods use the stored
      // acceptor.
      slot = std::move(acc);
      (impl.*accept)();
    } catch (const std::exception& e) {
      err = Error(std::string(what) + " listen: " + e.what());
    }
  });
  if (!ran) return Error("board sim stopped");
  if (err) return *err;
  return bound;
}

Result<int> BoardSim::StartTcp(int port) {
  return impl_->ListenOnLoopback(port, impl_->tcpAcceptor, &Impl::AcceptTcp, "tcp");
}

Result<int> BoardSim::StartProxyControl(int port) {
  return impl_->ListenOnLoopback(port, impl_->proxyAcceptor, &Impl::AcceptProxy, "proxy control");
}

Result<int> BoardSim::StartUdp(int port, const std::string& bindAddress) {
  std::optional<Error> err;
  int bound = 0;
  bool ran = impl_->RunOnIo([&] {
    try {
      if (impl_->stopped) throw std::runtime_error("board sim stopped");
      auto sock = std::make_shared<udp::socket>(impl_->io);
      // An address that is not valid IPv4 throws, and the catch below turns that into the returned
      // error.
      udp::endpoint ep(asio::ip::make_address_v4(bindAddress), static_cast<unsigned short>(port));
      sock->open(ep.protocol());
      // Several boards on one discovery port each hear every broadcast.
      sock->set_option(asio::socket_base::reuse_address(true));
      sock->bind(ep);
      bound = sock->local_endpoint().port();
      boost::system::error_code ec;
      if (impl_->udpSocket) impl_->udpSocket->close(ec);
      impl_->udpSocket = std::move(sock);
      // The last sender was heard on the old socket; unsolicited text waits until someone writes
      // to the new one.
      impl_->udpLast.reset();
      impl_->ReceiveUdp();
    } catch (const std::exception& e) {
      err = Error(std::string("udp bind: ") + e.what());
    }
  });
  if (!ran) return Error("board sim stopped");
  if (err) return *err;
  return bound;
}

// Connects and waits on the caller's thread, so the other links keep answering meanwhile.
// Returning only after the subscription means that a request published afterwards is not missed.
Status BoardSim::StartMqtt(const std::string& host, int port, const std::string& mqttId) {
  if (impl_->ioGone) return Error("board sim stopped");
  auto link = std::make_shared<MqttLink>(mqttId, impl_->io, impl_->Requests());
  if (auto st = link->Start(host, port); !st) return st;
  if (!link->WaitSubscribed(std::chrono::seconds(10))) {
    link->Shutdown();
    return Error("mqtt: the broker did not acknowledge the subscription to hydro/" + mqttId + "/cmd");
  }
  Status st;
  bool ran = impl_->RunOnIo([&] {
    if (impl_->stopped) {
      st = Error("board sim stopped");
      return;
    }
    // Replaced only when the new link is subscribed, so a failed start keeps the old one.
    if (impl_->mqtt) impl_->mqtt->Shutdown();
    impl_->mqtt = link;
  });
  if (!ran || !st) {
    link->Shutdown();
    return ran ? st : Status(Error("board sim stopped"));
  }
  return Status::Ok();
}

// Replaces the script whole, so the `times` counts start afresh, while the recorded requests and
// baud rates stay. Open serial sessions go on; new boot lines show at the next one.
void BoardSim::SetScript(Script script) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->script = std::move(script);
  }
  // Called after the lock is released, because RestartChatter() takes it on the io thread while
  // this thread waits.
  impl_->RunOnIo([this] { impl_->RestartChatter(); });
}

void BoardSim::Push(const std::string& text, bool retained) {
  impl_->RunOnIo([&] { impl_->Broadcast(text, retained); });
}

// Goes out over MQTT alone, not retained, and does nothing while there is no MQTT link.
void BoardSim::Announce(const std::string& text) {
  impl_->RunOnIo([&] {
    if (impl_->mqtt) impl_->mqtt->Publish("hydro/announce", text, false);
  });
}

// Drops the pty and the TCP client but leaves the TCP listener open, so a client can reconnect at
// once. The pty needs a new StartPty(), which may give another path. UDP and MQTT are not
// affected.
void BoardSim::BreakSerial() {
  impl_->RunOnIo([this] {
    impl_->ClosePty();
    if (impl_->tcpConn) impl_->tcpConn->Close();
    impl_->tcpConn.reset();
  });
}

void BoardSim::Stop() { impl_->Stop(); }

std::vector<std::string> BoardSim::Received() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

// `count` is the total since the simulator was created, not the number still to come: with 3
// recorded, pass 4 to wait for the next one. False means the limit passed first.
bool BoardSim::WaitReceived(size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->received.size() >= count; });
}

std::vector<int> BoardSim::BaudCalls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->bauds;
}

// Counts like WaitReceived(), but over the baud rates recorded by the proxy control endpoint.
bool BoardSim::WaitBaudCalls(size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->bauds.size() >= count; });
}

}  // namespace vm::sim
