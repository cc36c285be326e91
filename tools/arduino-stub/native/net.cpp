// The native board's network: the station is always connected, and UDP and TCP are real
// sockets of this machine.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "PubSubClient.h"
#include "WiFi.h"
#include "WiFiClient.h"
#include "WiFiUdp.h"
#include "runtime.h"
#include "vm_stub_http_client.h"

namespace {

constexpr int kConnectTimeoutMs = 3000;
// Limits one stall of a write, not the whole of it: each time the socket is full the wait starts
// afresh.
constexpr int kWriteTimeoutMs = 5000;

// Swaps the port to network order but takes the address as it is, so the uint32_t form of
// IPAddress must already hold the octets in network order. FromSockaddr() relies on the same in
// the other direction.
sockaddr_in ToSockaddr(IPAddress ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = static_cast<uint32_t>(ip);
  return a;
}

IPAddress FromSockaddr(const sockaddr_in& a) { return IPAddress(static_cast<uint32_t>(a.sin_addr.s_addr)); }

// Numeric addresses are taken without a lookup; other names go to the system resolver and the
// first result wins. On failure `out` keeps its value.
bool Resolve(const char* host, IPAddress& out) {
  if (host == nullptr || *host == '\0') return false;
  if (out.fromString(host)) return true;
  addrinfo hints{};
  // Restricts the answers to IPv4, which makes the cast to sockaddr_in below valid.
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &res) != 0 || res == nullptr) return false;
  out = FromSockaddr(*reinterpret_cast<const sockaddr_in*>(res->ai_addr));
  ::freeaddrinfo(res);
  return true;
}

// Waits up to `ms` for `events` on `fd`, ending the program when a stop comes meanwhile.
bool WaitFor(int fd, short events, int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    vmstub::ExitIfStopRequested();
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    // Polls in slices of at most 50 ms so that a stop is noticed during a long wait. An
    // interrupted poll just goes round again with the time left.
    const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 50)));
    // Also true when poll reports an error or hang-up on the socket, so the caller must check the
    // outcome itself, as connect() does with SO_ERROR.
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The radio.

WiFiClass WiFi;

bool WiFiClass::mode(WiFiMode_t) { return true; }
// Credentials are ignored and the result is immediate, so a sketch that waits for WL_CONNECTED
// goes on at once.
wl_status_t WiFiClass::begin(const char*, const char*) { return WL_CONNECTED; }
wl_status_t WiFiClass::status() { return WL_CONNECTED; }
bool WiFiClass::disconnect(bool, bool) { return true; }
bool WiFiClass::setAutoReconnect(bool) { return true; }
bool WiFiClass::softAP(const char*, const char*) { return true; }
bool WiFiClass::softAPdisconnect(bool) { return true; }
IPAddress WiFiClass::softAPIP() { return IPAddress(192, 168, 4, 1); }
int8_t WiFiClass::RSSI() { return -55; }

// The host's first non-loopback IPv4 address; 127.0.0.1 when it has none.
IPAddress WiFiClass::localIP() {
  // Loopback is the answer on each path that finds nothing better, including a failed
  // getifaddrs().
  IPAddress found(127, 0, 0, 1);
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return found;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // An interface can be listed without an address, so the pointer is tested before its family is
    // read.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_LOOPBACK) != 0 || (i->ifa_flags & IFF_UP) == 0) continue;
    found = FromSockaddr(*reinterpret_cast<const sockaddr_in*>(i->ifa_addr));
    break;
  }
  ::freeifaddrs(list);
  return found;
}

// 24:0A:C4:00:00:01, or VM_STUB_MAC ("aa:bb:cc:dd:ee:ff") when set and well formed.
uint8_t* WiFiClass::macAddress(uint8_t* mac) {
  static const uint8_t kDefault[6] = {0x24, 0x0A, 0xC4, 0x00, 0x00, 0x01};
  // The default goes in first, so an unset or malformed variable needs no further handling. The
  // buffer must hold six bytes.
  memcpy(mac, kDefault, 6);
  const auto v = vmstub::Env("VM_STUB_MAC");
  if (!v) return mac;
  unsigned b[6];
  // Catches text after the sixth pair: "aa:bb:cc:dd:ee:ff0" converts seven items instead of six
  // and is refused.
  char tail = 0;
  if (std::sscanf(v->c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &tail) == 6) {
    for (int i = 0; i < 6; ++i) mac[i] = static_cast<uint8_t>(b[i]);
  }
  return mac;
}

// ---------------------------------------------------------------------------------------------
// UDP.

WiFiUDP::~WiFiUDP() { stop(); }

uint8_t WiFiUDP::begin(uint16_t port) {
  // A repeated begin() closes the old socket and drops both buffers before it binds again.
  stop();
  // Non-blocking, as a sketch polls. Close-on-exec matters because vmstub::Restart() runs the
  // program anew in the same process, where the old descriptor would otherwise stay open.
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return 0;
  const int on = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  // The local port goes through the mapping here; destination ports in beginPacket() are used as
  // given.
  sockaddr_in a = ToSockaddr(IPAddress(0, 0, 0, 0), vmstub::MappedPort(port));
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::fprintf(stderr, "WiFiUDP: cannot bind port %u: %s\n", ntohs(a.sin_port), std::strerror(errno));
    stop();
    return 0;
  }
  return 1;
}

void WiFiUDP::stop() {
  // The guard makes a second stop() harmless. The sender of the last datagram stays readable
  // through remoteIP() and remotePort().
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  rx_.clear();
  rxPos_ = 0;
  tx_.clear();
  txOpen_ = false;
}

int WiFiUDP::beginPacket(IPAddress ip, uint16_t port) {
  if (fd_ < 0) {
    // Like the board, a socket that was never begun still sends, from a port of its own.
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return 0;
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  }
  // Starting a packet discards one that was begun but not sent.
  tx_.clear();
  txIp_ = ip;
  txPort_ = port;
  txOpen_ = true;
  return 1;
}

int WiFiUDP::beginPacket(const char* host, uint16_t port) {
  IPAddress ip;
  if (!Resolve(host, ip)) return 0;
  return beginPacket(ip, port);
}

int WiFiUDP::endPacket() {
  if (!txOpen_ || fd_ < 0) return 0;
  // Closes the packet whether or not sending succeeds; further write() calls give 0 until the next
  // beginPacket().
  txOpen_ = false;
  sockaddr_in to = ToSockaddr(txIp_, txPort_);
  const ssize_t n = ::sendto(fd_, tx_.data(), tx_.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  // The sign is tested before the cast, as -1 would turn into a huge size. A packet without data
  // counts as sent, since 0 equals its size.
  const bool sent = n >= 0 && static_cast<size_t>(n) == tx_.size();
  tx_.clear();
  return sent ? 1 : 0;
}

size_t WiFiUDP::write(uint8_t c) { return write(&c, 1); }

size_t WiFiUDP::write(const uint8_t* buffer, size_t size) {
  // Bytes are just collected here, and endPacket() sends them as one datagram.
  if (!txOpen_) return 0;
  tx_.insert(tx_.end(), buffer, buffer + size);
  return size;
}

int WiFiUDP::parsePacket() {
  vmstub::ExitIfStopRequested();
  // The unread rest of the previous datagram is dropped even when no new one waits.
  rx_.clear();
  rxPos_ = 0;
  if (fd_ < 0) return 0;
  // Larger than any IPv4 UDP payload, so recvfrom() does not cut a datagram short.
  std::vector<uint8_t> buf(65536);
  sockaddr_in from{};
  socklen_t len = sizeof from;
  const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
  // A datagram without data is consumed but looks the same as none waiting. The remote address
  // changes only after this point.
  if (n <= 0) return 0;
  buf.resize(static_cast<size_t>(n));
  rx_ = std::move(buf);
  remoteIp_ = FromSockaddr(from);
  remotePort_ = ntohs(from.sin_port);
  return static_cast<int>(n);
}

// rxPos_ never passes the size of rx_, so the unsigned difference cannot wrap.
int WiFiUDP::available() { return static_cast<int>(rx_.size() - rxPos_); }

// The bytes are unsigned, so 0xFF reads as 255 and cannot be mistaken for the -1 of an empty
// buffer.
int WiFiUDP::read() { return rxPos_ < rx_.size() ? rx_[rxPos_++] : -1; }

int WiFiUDP::read(unsigned char* buffer, size_t len) {
  // Takes at most what is left, so a datagram can be read in pieces; at its end the result is 0.
  const size_t n = std::min(len, rx_.size() - rxPos_);
  memcpy(buffer, rx_.data() + rxPos_, n);
  rxPos_ += n;
  return static_cast<int>(n);
}

int WiFiUDP::read(char* buffer, size_t len) { return read(reinterpret_cast<unsigned char*>(buffer), len); }

int WiFiUDP::peek() { return rxPos_ < rx_.size() ? rx_[rxPos_] : -1; }

// Drops what is left of the current datagram.
void WiFiUDP::flush() {
  rx_.clear();
  rxPos_ = 0;
}

IPAddress WiFiUDP::remoteIP() { return remoteIp_; }
uint16_t WiFiUDP::remotePort() { return remotePort_; }

// ---------------------------------------------------------------------------------------------
// TCP. Copies of a client share one connection, as on the boards.

struct VmStubTcp {
  // Takes ownership of the descriptor. Copying is deleted because two owners would close the same
  // descriptor twice.
  explicit VmStubTcp(int f) : fd(f) {}
  ~VmStubTcp() { Close(); }
  VmStubTcp(const VmStubTcp&) = delete;
  VmStubTcp& operator=(const VmStubTcp&) = delete;

  void Close() {
    // Received bytes stay in buf, so another client copy sharing this connection can still read
    // them after the close.
    if (fd >= 0) ::close(fd);
    fd = -1;
    eof = true;
  }
  // Takes in what has arrived, without waiting.
  void Fill() {
    // The buffer is reset once it is fully read; otherwise it would grow for as long as the
    // connection lasts.
    if (pos == buf.size()) {
      buf.clear();
      pos = 0;
    }
    if (fd < 0 || eof) return;
    uint8_t tmp[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, tmp, sizeof tmp, MSG_DONTWAIT);
      if (n > 0) {
        buf.insert(buf.end(), tmp, tmp + n);
        // A part-filled block means the queue was drained, which saves one more call. With 5000
        // bytes waiting, the first recv gives 4096 and the second 904, then this returns.
        if (static_cast<size_t>(n) < sizeof tmp) return;
        continue;
      }
      // 0 is an orderly close by the peer. EAGAIN and EINTR just mean nothing for now; other
      // errors end the stream too.
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) eof = true;
      return;
    }
  }
  size_t Buffered() const { return buf.size() - pos; }

  int fd;
  // No more bytes will arrive, though buf may still hold unread ones.
  bool eof = false;
  std::vector<uint8_t> buf;
  // Index of the next unread byte, never beyond the size of buf.
  size_t pos = 0;
};

WiFiClient::WiFiClient() = default;
// The socket closes when the last copy sharing it goes, through the destructor of VmStubTcp.
WiFiClient::~WiFiClient() = default;

int WiFiClient::connect(IPAddress ip, uint16_t port) {
  // Closes the old connection for its other copies too, as they share it.
  stop();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  // Owning the descriptor from here on lets each early return below close it.
  auto tcp = std::make_shared<VmStubTcp>(fd);
  sockaddr_in to = ToSockaddr(ip, port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    // A non-blocking connect normally reports EINPROGRESS and finishes later; the socket turns
    // writable when it has succeeded or failed, and SO_ERROR tells which.
    if (errno != EINPROGRESS) return 0;
    if (!WaitFor(fd, POLLOUT, kConnectTimeoutMs)) return 0;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return 0;
  }
  // Turns off Nagle's algorithm, so small writes are not held back to be merged.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // Assigned last, so a failed attempt leaves the client empty.
  tcp_ = std::move(tcp);
  return 1;
}

int WiFiClient::connect(const char* host, uint16_t port) {
  IPAddress ip;
  if (!Resolve(host, ip)) return 0;
  return connect(ip, port);
}

size_t WiFiClient::write(uint8_t c) { return write(&c, 1); }

size_t WiFiClient::write(const uint8_t* buf, size_t size) {
  if (!tcp_ || tcp_->fd < 0) return 0;
  size_t sent = 0;
  while (sent < size) {
    // send() may take just a part, so the loop goes on from `sent`. A full socket is waited for; a
    // timeout or a real error ends the loop, and the caller must compare the result with `size`.
    const ssize_t n = ::send(tcp_->fd, buf + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (WaitFor(tcp_->fd, POLLOUT, kWriteTimeoutMs)) continue;
    }
    break;
  }
  return sent;
}

int WiFiClient::available() {
  if (!tcp_) return 0;
  tcp_->Fill();
  // Clamped so that the count cannot turn negative as an int.
  return static_cast<int>(std::min<size_t>(tcp_->Buffered(), 0x7fffffff));
}

int WiFiClient::read() {
  if (!tcp_) return -1;
  // Asks the socket only when the buffer is empty, which spares a system call for most bytes of a
  // block.
  if (tcp_->Buffered() == 0) tcp_->Fill();
  if (tcp_->Buffered() == 0) return -1;
  return tcp_->buf[tcp_->pos++];
}

int WiFiClient::read(uint8_t* buf, size_t size) {
  if (!tcp_) return -1;
  if (tcp_->Buffered() == 0) tcp_->Fill();
  // Gives what is buffered and does not wait for `size` bytes. The result is 0 both when nothing
  // has come yet and after the peer has closed; connected() tells the two apart.
  const size_t n = std::min(size, tcp_->Buffered());
  memcpy(buf, tcp_->buf.data() + tcp_->pos, n);
  tcp_->pos += n;
  return static_cast<int>(n);
}

int WiFiClient::peek() {
  if (!tcp_) return -1;
  if (tcp_->Buffered() == 0) tcp_->Fill();
  if (tcp_->Buffered() == 0) return -1;
  return tcp_->buf[tcp_->pos];
}

// write() hands its bytes straight to the socket, so nothing is held back here.
void WiFiClient::flush() {}

void WiFiClient::stop() {
  // Ends the connection for other copies as well; the reset then drops just this client's share.
  if (tcp_) tcp_->Close();
  tcp_.reset();
}

uint8_t WiFiClient::connected() {
  if (!tcp_) return 0;
  // Looking at the socket first is what detects a close by the peer. Unread bytes keep the answer
  // at 1, so a loop on connected() does not lose the tail.
  tcp_->Fill();
  return (tcp_->Buffered() > 0 || !tcp_->eof) ? 1 : 0;
}

WiFiClient::operator bool() { return connected() != 0; }

IPAddress WiFiClient::remoteIP() {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  // The peer is asked from the socket at each call, so after a close there is no address to give.
  if (!tcp_ || tcp_->fd < 0 || ::getpeername(tcp_->fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return IPAddress();
  return FromSockaddr(a);
}

uint16_t WiFiClient::remotePort() {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (!tcp_ || tcp_->fd < 0 || ::getpeername(tcp_->fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

WiFiServer::WiFiServer(uint16_t port) : port_(port) {}
WiFiServer::~WiFiServer() { stop(); }

void WiFiServer::begin() {
  stop();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  const int on = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a = ToSockaddr(IPAddress(0, 0, 0, 0), vmstub::MappedPort(port_));
  // On failure the message names the mapped port and fd_ goes back to -1, so available() then
  // answers empty clients.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0) {
    std::fprintf(stderr, "WiFiServer: cannot listen on port %u: %s\n", ntohs(a.sin_port), std::strerror(errno));
    stop();
  }
}

WiFiClient WiFiServer::available() {
  WiFiClient c;
  vmstub::ExitIfStopRequested();
  if (fd_ < 0) return c;
  // Linux does not pass these flags on from the listening socket, so they are set for each
  // accepted one.
  const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd >= 0) c.tcp_ = std::make_shared<VmStubTcp>(fd);
  return c;
}

void WiFiServer::stop() {
  // Closes just the listener; clients already accepted have descriptors of their own.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// ---------------------------------------------------------------------------------------------
// HTTP download.

namespace {

// One header line without its CR LF. False when the line does not come within `ms` or the
// connection ends first.
bool ReadLine(WiFiClient& c, std::string& line, int ms, bool& timedOut) {
  line.clear();
  timedOut = false;
  // One deadline for the whole line, consulted when no byte is ready.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const int ch = c.read();
    if (ch >= 0) {
      if (ch == '\n') {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
      // Bounds the memory an endless line could take. timedOut stays false, so GET() reports a
      // lost connection.
      if (line.size() > 8192) return false;
      line.push_back(static_cast<char>(ch));
      continue;
    }
    // Turns false only once the buffer is empty, so bytes received before a close are still used.
    if (!c.connected()) return false;
    if (std::chrono::steady_clock::now() >= until) {
      timedOut = true;
      return false;
    }
    vmstub::SleepMs(1);
  }
}

bool StartsWithNoCase(const std::string& s, const char* prefix) {
  const size_t n = strlen(prefix);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    // tolower() is undefined for negative values, and a plain char above 0x7F may be one.
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

}  // namespace

HTTPClient::~HTTPClient() { end(); }

bool HTTPClient::begin(WiFiClient& client, const char* url) {
  // Detaches the earlier client first. When the URL is refused, client_ therefore stays null and
  // GET() answers HTTPC_ERROR_NOT_CONNECTED.
  end();
  if (url == nullptr) return false;
  std::string u(url);
  const std::string scheme = "http://";
  if (u.compare(0, scheme.size(), scheme) != 0) return false;
  u.erase(0, scheme.size());
  const size_t slash = u.find('/');
  std::string hostport = u.substr(0, slash);
  path_ = slash == std::string::npos ? "/" : u.substr(slash);
  port_ = 80;
  const size_t colon = hostport.rfind(':');
  if (colon != std::string::npos) {
    char* end = nullptr;
    const unsigned long p = std::strtoul(hostport.c_str() + colon + 1, &end, 10);
    // An empty port, as in "host:", parses as 0 and is refused here.
    if (*end != '\0' || p == 0 || p > 65535) return false;
    port_ = static_cast<uint16_t>(p);
    hostport.erase(colon);
  }
  if (hostport.empty()) return false;
  host_ = hostport;
  // Only the address is kept, so the client must live until end() or the destructor has run.
  client_ = &client;
  size_ = -1;
  return true;
}

void HTTPClient::setTimeout(uint16_t timeout) { timeout_ = timeout; }

int HTTPClient::GET() {
  if (client_ == nullptr) return HTTPC_ERROR_NOT_CONNECTED;
  size_ = -1;
  if (!client_->connect(host_.c_str(), port_)) return HTTPC_ERROR_CONNECTION_REFUSED;
  std::string hostHeader = host_;
  // The port belongs in the Host header when it is not the default 80.
  if (port_ != 80) hostHeader += ":" + std::to_string(port_);
  const std::string request = "GET " + path_ + " HTTP/1.1\r\nHost: " + hostHeader +
                              "\r\nUser-Agent: VornaMarks-board\r\nConnection: close\r\n\r\n";
  if (client_->write(reinterpret_cast<const uint8_t*>(request.data()), request.size()) != request.size()) {
    return HTTPC_ERROR_SEND_HEADER_FAILED;
  }
  std::string line;
  bool timedOut = false;
  if (!ReadLine(*client_, line, timeout_, timedOut)) {
    return timedOut ? HTTPC_ERROR_READ_TIMEOUT : HTTPC_ERROR_CONNECTION_LOST;
  }
  int code = 0;
  // The version numbers are matched but not stored, so one conversion is expected: "HTTP/1.1 200
  // OK" gives 200.
  if (std::sscanf(line.c_str(), "HTTP/%*d.%*d %d", &code) != 1 || code < 100 || code > 999) {
    return HTTPC_ERROR_NO_HTTP_SERVER;
  }
  for (;;) {
    if (!ReadLine(*client_, line, timeout_, timedOut)) {
      return timedOut ? HTTPC_ERROR_READ_TIMEOUT : HTTPC_ERROR_CONNECTION_LOST;
    }
    // The empty line ends the headers. Reading stops right here, which leaves the body in the
    // client for getStream().
    if (line.empty()) break;
    if (StartsWithNoCase(line, "content-length:")) {
      char* end = nullptr;
      // 15 is the length of "content-length:", and strtoll skips the blanks after it. A negative
      // value or one too large for an int leaves the size unknown.
      const long long n = std::strtoll(line.c_str() + 15, &end, 10);
      if (n >= 0 && n <= 0x7fffffff) size_ = static_cast<int>(n);
    }
  }
  // The code is returned as received; a redirect is not followed.
  return code;
}

int HTTPClient::getSize() { return size_; }

WiFiClient* HTTPClient::getStreamPtr() { return client_; }

void HTTPClient::end() {
  // Stops the sketch's own client, so the body must be read before this. The size stays available
  // from getSize().
  if (client_ != nullptr) client_->stop();
  client_ = nullptr;
}

// ---------------------------------------------------------------------------------------------
// MQTT is compiled for the boards, not run natively: the client never connects.

PubSubClient& PubSubClient::setServer(IPAddress, uint16_t) { return *this; }
PubSubClient& PubSubClient::setServer(const char*, uint16_t) { return *this; }
PubSubClient& PubSubClient::setCallback(void (*)(char*, uint8_t*, unsigned int)) { return *this; }
PubSubClient& PubSubClient::setClient(Client& client) {
  client_ = &client;
  return *this;
}
PubSubClient& PubSubClient::setKeepAlive(uint16_t) { return *this; }
PubSubClient& PubSubClient::setSocketTimeout(uint16_t) { return *this; }
bool PubSubClient::setBufferSize(uint16_t size) {
  // A zero size is refused and the earlier one stays in force.
  if (size == 0) return false;
  bufferSize_ = size;
  return true;
}
uint16_t PubSubClient::getBufferSize() { return bufferSize_; }
// Fails at once, in line with connected() and state(), so the sketch takes its path for an
// unreachable broker.
bool PubSubClient::connect(const char*) { return false; }
bool PubSubClient::connect(const char*, const char*, const char*) { return false; }
void PubSubClient::disconnect() {}
bool PubSubClient::publish(const char*, const char*) { return false; }
bool PubSubClient::publish(const char*, const char*, bool) { return false; }
bool PubSubClient::publish(const char*, const uint8_t*, unsigned int) { return false; }
bool PubSubClient::publish(const char*, const uint8_t*, unsigned int, bool) { return false; }
bool PubSubClient::subscribe(const char*) { return false; }
bool PubSubClient::subscribe(const char*, uint8_t) { return false; }
bool PubSubClient::unsubscribe(const char*) { return false; }
bool PubSubClient::loop() { return false; }
bool PubSubClient::connected() { return false; }
int PubSubClient::state() { return MQTT_CONNECT_FAILED; }
size_t PubSubClient::write(uint8_t) { return 0; }
size_t PubSubClient::write(const uint8_t*, size_t) { return 0; }
