/*
 * Sends a probe datagram to a set of broadcast targets and gathers the announcements that come
 * back until a deadline. Scan sends all probes before it reads; replies arriving meanwhile wait in
 * the socket's receive buffer. Each datagram then goes through ParseAnnouncement, which separates
 * malformed text from replies to ignore, gets its template key and enters a map by MAC. Problems
 * with a single target or reply are logged or skipped, and a read error ends the gathering but
 * keeps the boards found so far.
 */
#include "board/discovery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <set>

#include "core/dns.h"
#include "core/json_decode.h"
#include "core/log.h"

namespace vm::board {
namespace {

constexpr int kMinPort = 1;
constexpr int kMaxPort = 65535;

// False means a member of the wrong kind. A missing or null member is accepted and leaves `out` as
// it was, so the caller's initial value is the default.
bool StringField(const json::Value& obj, std::string_view key, std::string& out) {
  const json::Value* v = json::FindMember(obj, key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

// A closed-on-return socket descriptor.
struct Fd {
  // Negative means no socket, so a failed open closes nothing.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The target as an IPv4 address. Literals are taken as they are; a name goes through the
// process's resolver and must give an IPv4 address.
Result<in_addr> ResolveIPv4(const std::string& target) {
  in_addr a{};
  if (::inet_pton(AF_INET, target.c_str(), &a) == 1) return a;
  auto resolved = dns::Resolve(target);
  if (!resolved) return resolved.error();
  // This parse also turns down an IPv6 answer, which the IPv4 socket could not send to.
  if (::inet_pton(AF_INET, resolved->c_str(), &a) != 1) return Error("no suitable address found");
  return a;
}

std::string SourceText(const sockaddr_in& from) {
  // INET_ADDRSTRLEN is 16, room for the longest dotted address of 15 characters and its
  // terminator. The zero fill leaves an empty text should the conversion fail.
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &from.sin_addr, buf, sizeof buf);
  return buf;
}

}  // namespace

json::Value ToJson(const DiscoveredDevice& d) {
  json::Value v = json::Value::object();
  v["ip"] = d.ip;
  v["port"] = d.port;
  v["mac"] = d.mac;
  v["model"] = d.model;
  if (!d.templateKey.empty()) v["templateKey"] = d.templateKey;
  v["firmware"] = d.firmware;
  // A reply without capabilities gives null, one with an empty list gives [], so a reader can tell
  // the two apart.
  if (d.capabilities) {
    json::Value caps = json::Value::array();
    for (const auto& c : *d.capabilities) caps.push_back(c);
    v["capabilities"] = std::move(caps);
  } else {
    v["capabilities"] = nullptr;
  }
  return v;
}

std::optional<DiscoveredDevice> ParseAnnouncement(std::string_view text, const std::string& sourceIp, int sourcePort,
                                                  bool* nonJson) {
  // Cleared first, so that a plain nullopt further down means a well-formed reply that is merely
  // ignored.
  if (nonJson) *nonJson = false;
  auto fail = [&]() -> std::optional<DiscoveredDevice> {
    if (nonJson) *nonJson = true;
    return std::nullopt;
  };
  auto parsed = json::TryParse(text);
  if (!parsed) return fail();
  if (parsed->is_null()) return std::nullopt;  // a JSON null is an empty reply, not a broken one
  if (!parsed->is_object()) return fail();

  std::string type;
  DiscoveredDevice d;
  // The kinds are checked before the type, so an object whose mac is a number counts as malformed
  // even if it is no announcement.
  if (!StringField(*parsed, "type", type) || !StringField(*parsed, "mac", d.mac) ||
      !StringField(*parsed, "model", d.model) || !StringField(*parsed, "firmware", d.firmware))
    return fail();
  if (const json::Value* caps = json::FindMember(*parsed, "capabilities"); caps && !caps->is_null()) {
    if (!caps->is_array()) return fail();
    std::vector<std::string> list;
    for (const auto& c : *caps) {
      // A null element keeps its place as an empty text: ["ph", null] becomes two entries, the
      // second empty.
      if (c.is_null()) {
        list.emplace_back();
      } else if (c.is_string()) {
        list.push_back(c.get<std::string>());
      } else {
        return fail();
      }
    }
    d.capabilities = std::move(list);
  }
  // The MAC is the key of Scan's map; without this test all boards lacking one would collapse into
  // a single entry.
  if (type != "ANNOUNCE" || d.mac.empty()) return std::nullopt;
  // The address comes from the datagram's source and not from the reply's own text.
  d.ip = sourceIp;
  d.port = sourcePort;
  return d;
}

DiscoveryService::DiscoveryService(ControllerTemplateLookup templates, InterfaceList interfaces)
    : templates_(std::move(templates)), interfaces_(std::move(interfaces)) {}

std::string DiscoveryService::TemplateKeyFor(const std::string& model) const {
  // Calling an empty std::function throws, so each lookup is tested before use.
  if (templates_.hasKey && templates_.hasKey(model)) return model;
  if (templates_.keyForLabel) {
    if (auto key = templates_.keyForLabel(model)) return *key;
  }
  return {};
}

Result<std::vector<DiscoveredDevice>> DiscoveryService::Scan(int startPort, int endPort,
                                                             const std::string& broadcastAddress, int timeoutMs) const {
  // Broadcast sending is allowed before the bind, as some stacks check it there.
  Fd sock;
  sock.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int on = 1;
  // When the socket call fails, setsockopt is not reached, so errno still belongs to the call that
  // failed. The text is taken before logging, which could change errno.
  if (sock.fd < 0 || ::setsockopt(sock.fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    Error err("listen udp4 0.0.0.0:0: " + ErrnoText(errno));
    log::Error("failed to listen UDP for discovery", {{"error", err}});
    return err;
  }
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  // Port 0 lets the system pick a free port, so scans running side by side do not compete for one.
  // The boards' replies come back to it.
  any.sin_port = 0;
  if (::bind(sock.fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    Error err("listen udp4 0.0.0.0:0: " + ErrnoText(errno));
    log::Error("failed to listen UDP for discovery", {{"error", err}});
    return err;
  }

  std::set<std::string> targets;
  if (!broadcastAddress.empty()) targets.insert(broadcastAddress);
  targets.insert("255.255.255.255");
  if (interfaces_) {
    for (const auto& n : interfaces_())
      if (!n.broadcast.empty() && n.broadcast != "0.0.0.0") targets.insert(n.broadcast);
  }

  // Only ports a datagram can be sent to; the loop counter is wide enough that the last port
  // cannot overflow it.
  const long long first = std::max(startPort, kMinPort);
  // With the lower bound above, 0 to 70000 becomes 1 to 65535, and 9000 to 8000 stays reversed, so
  // the loop does not run.
  const long long last = std::min(endPort, kMaxPort);
  for (const auto& target : targets) {
    // A failed lookup is kept as well: the warning repeats for each port, but the resolver is not
    // asked again.
    std::optional<Result<in_addr>> resolved;  // looked up once: the answer does not depend on the port
    for (long long port = first; port <= last; ++port) {
      if (!resolved) resolved = ResolveIPv4(target);
      if (!resolved->ok()) {
        log::Warn("failed to resolve broadcast addr",
                  {{"target", target}, {"port", static_cast<double>(port)}, {"error", resolved->error()}});
        continue;
      }
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr = resolved->value();
      to.sin_port = htons(static_cast<std::uint16_t>(port));
      ssize_t sent = ::sendto(sock.fd, kDiscoveryProbe.data(), kDiscoveryProbe.size(), 0,
                              reinterpret_cast<const sockaddr*>(&to), sizeof to);
      // One unreachable network must not stop the probes to the others, so the loop goes on.
      if (sent < 0) {
        log::Warn("failed to send discovery packet",
                  {{"target", target}, {"port", static_cast<double>(port)}, {"error", ErrnoText(errno)}});
      }
    }
  }

  const auto wait = std::chrono::milliseconds(timeoutMs <= 0 ? kDefaultDiscoveryTimeoutMs : timeoutMs);
  // The deadline is set after the sends, so the time-out is spent on listening alone. The steady
  // clock keeps changes to the system time from stretching or cutting it.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::map<std::string, DiscoveredDevice> found;
  char buf[kDiscoveryReadSize];
  for (;;) {
    // Rounded up, since 0.4 ms cut to 0 would end the wait early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{sock.fd, POLLIN, 0};
    // One wait lasts at most a minute. A silent scan of 90,000 ms therefore polls for 60,000 and
    // then for the 30,000 left.
    int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      log::Warn("error reading discovery response", {{"error", ErrnoText(errno)}});
      break;
    }
    if (ready == 0) continue;  // the loop head decides whether the deadline has passed
    sockaddr_in from{};
    // recvfrom overwrites this length, so it is set afresh for each datagram.
    socklen_t fromLen = sizeof from;
    ssize_t n = ::recvfrom(sock.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      log::Warn("error reading discovery response", {{"error", ErrnoText(errno)}});
      break;
    }
    const std::string source = SourceText(from);
    const int sourcePort = ntohs(from.sin_port);
    // The buffer has no terminator and may hold the tail of an earlier, longer reply, so the view
    // ends at the n bytes received.
    std::string_view text(buf, static_cast<std::size_t>(n));
    bool nonJson = false;
    auto device = ParseAnnouncement(text, source, sourcePort, &nonJson);
    if (nonJson) {
      log::Debug("non-json discovery response",
                 {{"from", source + ":" + std::to_string(sourcePort)}, {"raw", std::string(text)}});
      continue;
    }
    if (!device) continue;
    device->templateKey = TemplateKeyFor(device->model);
    // The MAC is both the key and part of the value, so the key gets its own copy before the
    // device is moved.
    std::string mac = device->mac;
    found.insert_or_assign(std::move(mac), std::move(*device));
  }

  std::vector<DiscoveredDevice> out;
  out.reserve(found.size());
  for (auto& [mac, d] : found) out.push_back(std::move(d));
  return out;
}

}  // namespace vm::board
