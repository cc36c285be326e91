/*
 * Turns a host name into one address text with a c-ares channel made for each look-up. Resolve
 * answers "localhost" and address literals at once; for other names it gives the channel the list
 * from ServerOrder, starts the query and polls the channel's sockets until OnAddrInfo has filled
 * the Lookup. The servers taken from the environment are process-wide state, filled once by
 * InitDNSResolver, which Resolve calls before reading them.
 */
#include "core/dns.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

namespace vm::dns {
namespace {

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return std::string(s.substr(b, e - b));
}

// Written only inside the call_once of InitDNSResolver; ListedServers answers an empty list until
// that has run.
std::vector<std::string>& Listed() {
  static std::vector<std::string> v;
  return v;
}

bool IsLoopbackServer(const std::string& s) {
  return s.find("127.0.0.1") != std::string::npos || s.find("[::1]") != std::string::npos ||
         s.rfind("localhost", 0) == 0;
}

bool IsAddressLiteral(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// Lives on the stack of Resolve and is reached by the callback through its void pointer, so it
// must outlast the channel.
struct Lookup {
  bool done = false;
  int status = ARES_ENOTFOUND;
  std::string address;
};

void OnAddrInfo(void* arg, int status, int, struct ares_addrinfo* res) {
  auto* l = static_cast<Lookup*>(arg);
  l->done = true;
  l->status = status;
  if (status == ARES_SUCCESS && res) {
    // The first IPv4 address ends the search, while each IPv6 address replaces the one before.
    // IPv6, IPv6, IPv4 gives the IPv4 address; two IPv6 addresses alone give the second.
    for (auto* n = res->nodes; n; n = n->ai_next) {
      char buf[INET6_ADDRSTRLEN] = {0};
      if (n->ai_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(n->ai_addr)->sin_addr, buf, sizeof buf);
      } else if (n->ai_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(n->ai_addr)->sin6_addr, buf, sizeof buf);
      }
      if (buf[0]) {
        l->address = buf;
        if (n->ai_family == AF_INET) break;  // prefer IPv4
      }
    }
  }
  // The callback owns the result list and has to free it, whatever the status.
  if (res) ares_freeaddrinfo(res);
}

}  // namespace

std::vector<std::string> ParseServerList(std::string_view env) {
  std::vector<std::string> out;
  size_t start = 0;
  // The bound is inclusive so that a trailing comma is handled like any other: for "a," start
  // becomes 2, the rest is empty and is skipped.
  while (start <= env.size()) {
    size_t comma = env.find(',', start);
    std::string entry =
        Trim(env.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!entry.empty()) {
      // Any colon counts as a port, so an IPv6 address is kept as written, without ":53" added.
      if (entry.find(':') == std::string::npos) entry += ":53";
      out.push_back(entry);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::vector<std::string> ServerOrder(const std::string& systemServer, const std::vector<std::string>& listed) {
  std::vector<std::string> out;
  if (IsLoopbackServer(systemServer)) {
    out = listed;
    out.push_back(kPublicResolverA);
    out.push_back(kPublicResolverB);
    out.push_back(systemServer);
  } else {
    out.push_back(systemServer);
    out.insert(out.end(), listed.begin(), listed.end());
    out.push_back(kPublicResolverA);
  }
  return out;
}

void InitDNSResolver() {
  static std::once_flag once;
  // The environment is read on the first call only; later changes to the variable have no effect.
  std::call_once(once, [] {
    const char* env = std::getenv("ANDROID_DNS_SERVERS");
    Listed() = ParseServerList(env ? env : "");
    ares_library_init(ARES_LIB_INIT_ALL);
  });
}

const std::vector<std::string>& ListedServers() { return Listed(); }

std::string SystemServer() {
  std::ifstream in("/etc/resolv.conf");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ss(line);
    std::string word, addr;
    ss >> word >> addr;
    if (word == "nameserver" && !addr.empty()) {
      // Brackets keep the colons of an IPv6 address apart from the port: "::1" becomes "[::1]:53",
      // the form IsLoopbackServer looks for.
      if (addr.find(':') != std::string::npos) return "[" + addr + "]:53";
      return addr + ":53";
    }
  }
  return "127.0.0.1:53";
}

Result<std::string> Resolve(const std::string& host, int timeoutMs) {
  if (host == "localhost") return std::string("127.0.0.1");
  if (IsAddressLiteral(host)) return host;
  InitDNSResolver();
  ares_options opts{};
  // The time is granted per server and try, not for the whole look-up, which can therefore take
  // longer than timeoutMs when several servers stay silent.
  opts.timeout = timeoutMs;
  opts.tries = 1;
  ares_channel channel = nullptr;
  if (ares_init_options(&channel, &opts, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES) != ARES_SUCCESS)
    return Error("dns: resolver init failed");
  std::string csv;
  for (const auto& s : ServerOrder(SystemServer(), Listed())) {
    if (!csv.empty()) csv += ',';
    csv += s;
  }
  ares_set_servers_ports_csv(channel, csv.c_str());
  Lookup lookup;
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  ares_getaddrinfo(channel, host.c_str(), nullptr, &hints, OnAddrInfo, &lookup);
  // The callback may already have run inside ares_getaddrinfo, in which case the loop is not
  // entered.
  while (!lookup.done) {
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int bits = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> fds;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short ev = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
      if (ev) fds.push_back({socks[i], ev, 0});
    }
    if (fds.empty()) break;
    timeval tv{};
    timeval* tvp = ares_timeout(channel, nullptr, &tv);
    // Waits no longer than the next timeout c-ares has pending, or one second when it has none.
    int ms = tvp ? static_cast<int>(tvp->tv_sec * 1000 + tvp->tv_usec / 1000) : 1000;
    int n = poll(fds.data(), fds.size(), ms);
    if (n <= 0) {
      // With no socket named, c-ares handles just its expired timeouts. Without this call a silent
      // server would never be given up for the next one.
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      continue;
    }
    for (const auto& p : fds) {
      // An error or hang-up is passed on as readable, so that c-ares reads from the socket and
      // notices the failure itself.
      ares_process_fd(channel, (p.revents & (POLLIN | POLLERR | POLLHUP)) ? p.fd : ARES_SOCKET_BAD,
                      (p.revents & POLLOUT) ? p.fd : ARES_SOCKET_BAD);
    }
  }
  // Destroying the channel runs the callback of a query still pending, with an error status, so
  // lookup is read only after this.
  ares_destroy(channel);
  if (lookup.status != ARES_SUCCESS || lookup.address.empty())
    return Error("lookup " + host + ": " + ares_strerror(lookup.status));
  return lookup.address;
}

}  // namespace vm::dns
