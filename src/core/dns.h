#pragma once
// Name resolution for outgoing connections: the process's own DNS client (c-ares) over an ordered
// server list, with the servers of ANDROID_DNS_SERVERS and two public resolvers as fallbacks of
// the system's own resolver. Outgoing HTTP hands the answer to curl (CURLOPT_RESOLVE).
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vm::dns {

inline constexpr const char* kPublicResolverA = "1.1.1.1:53";
inline constexpr const char* kPublicResolverB = "8.8.8.8:53";

// "a, ,b:5353" -> {"a:53", "b:5353"}: split at ",", trimmed, empty entries skipped, ":53" added
// to an entry without a port.
std::vector<std::string> ParseServerList(std::string_view env);

// The order in which servers are tried for a look-up whose system-chosen server is `systemServer`:
// a loopback system server (127.0.0.1, [::1], localhost...) is tried last, after the listed servers
// and both public resolvers; any other is tried first, then the listed servers, then resolver A.
std::vector<std::string> ServerOrder(const std::string& systemServer, const std::vector<std::string>& listed);

// Installs the process-wide resolver from the environment. Never fails.
void InitDNSResolver();
const std::vector<std::string>& ListedServers();

// The first nameserver of /etc/resolv.conf as "host:53", or "127.0.0.1:53".
std::string SystemServer();

// Resolves a host name to one IPv4 or IPv6 address text; an address literal and "localhost"
// answer themselves without a query.
Result<std::string> Resolve(const std::string& host, int timeoutMs = 5000);

}  // namespace vm::dns
