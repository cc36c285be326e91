/*
 * Lists the machine's usable IPv4 addresses with netmask, MAC and broadcast address.
 * GetNetworkInterfaces gathers the system's linked list into plain data, BuildNetworkInterfaces
 * filters it, and EntryFromAddress decides on each address. The list from getifaddrs is freed once
 * its bytes have been copied out.
 */
#include "platform/network_interfaces.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdio>

namespace vm::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The four bytes of an IPv4 address given in either form; nullopt for anything else.
std::optional<std::array<std::uint8_t, 4>> To4(const Bytes& ip) {
  if (ip.size() == 4) return std::array<std::uint8_t, 4>{ip[0], ip[1], ip[2], ip[3]};
  if (ip.size() != 16) return std::nullopt;
  for (int i = 0; i < 10; ++i)
    if (ip[i] != 0) return std::nullopt;
  if (ip[10] != 0xff || ip[11] != 0xff) return std::nullopt;
  return std::array<std::uint8_t, 4>{ip[12], ip[13], ip[14], ip[15]};
}

bool IsLoopback(const Bytes& ip) {
  if (auto v4 = To4(ip)) return (*v4)[0] == 127;
  if (ip.size() != 16) return false;
  for (int i = 0; i < 15; ++i)
    if (ip[i] != 0) return false;
  return ip[15] == 1;
}

bool IsLinkLocalUnicast(const Bytes& ip) {
  if (auto v4 = To4(ip)) return (*v4)[0] == 169 && (*v4)[1] == 254;
  // The mask keeps the top two bits of the second byte, so fe80 to febf match: 0xbf & 0xc0 is
  // 0x80, while 0xc0 & 0xc0 is not.
  return ip.size() == 16 && ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80;
}

// The mask of the address's class: A /8, B /16, everything else /24. Empty for non-IPv4.
Bytes DefaultMask(const Bytes& ip) {
  auto v4 = To4(ip);
  if (!v4) return {};
  // The first byte picks the class: 10 gives /8, 172 gives /16 and 192 gives /24.
  if ((*v4)[0] < 0x80) return {255, 0, 0, 0};
  if ((*v4)[0] < 0xc0) return {255, 255, 0, 0};
  return {255, 255, 255, 0};
}

std::string Dotted(const std::array<std::uint8_t, 4>& b) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return buf;
}

Bytes SockaddrBytes(const sockaddr* sa) {
  if (!sa) return {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    // The address is stored in network byte order, so the first byte copied is the first dotted
    // number.
    const auto* p = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
    return Bytes(p, p + 4);
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    const auto* p = reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr);
    return Bytes(p, p + 16);
  }
  return {};
}

bool IsIpFamily(const sockaddr* sa) { return sa && (sa->sa_family == AF_INET || sa->sa_family == AF_INET6); }

}  // namespace

json::Value ToJson(const NetworkInterface& n) {
  json::Value v = json::Value::object();
  v["name"] = n.name;
  v["address"] = n.address;
  v["netmask"] = n.netmask;
  v["mac"] = n.mac;
  v["broadcast"] = n.broadcast;
  return v;
}

json::Value NetworkInterfacesJson(const std::vector<NetworkInterface>& list) {
  if (list.empty()) return nullptr;
  json::Value out = json::Value::array();
  for (const auto& n : list) out.push_back(ToJson(n));
  return out;
}

std::string MacText(const Bytes& hw) {
  // all_of is true for an empty range, so this covers both no bytes and all zeros.
  if (std::all_of(hw.begin(), hw.end(), [](std::uint8_t b) { return b == 0; })) return {};
  std::string out;
  for (std::size_t i = 0; i < hw.size(); ++i) {
    char buf[4];
    std::snprintf(buf, sizeof buf, i ? ":%02x" : "%02x", hw[i]);
    out += buf;
  }
  return out;
}

std::optional<NetworkInterface> EntryFromAddress(const std::string& name, const std::string& mac,
                                                 const RawAddress& address) {
  const Bytes& ip = address.ip;
  Bytes mask = address.hasMask ? address.mask : DefaultMask(ip);
  if (ip.empty() || IsLoopback(ip) || IsLinkLocalUnicast(ip)) return std::nullopt;
  auto v4 = To4(ip);
  if (!v4) return std::nullopt;
  // The four reads below need exactly four mask bytes, so a 16-byte mask is replaced here.
  if (mask.size() != 4) mask = {255, 255, 255, 0};
  std::array<std::uint8_t, 4> m{mask[0], mask[1], mask[2], mask[3]};
  std::array<std::uint8_t, 4> bc{};
  for (int i = 0; i < 4; ++i) bc[i] = static_cast<std::uint8_t>((*v4)[i] | static_cast<std::uint8_t>(~m[i]));
  return NetworkInterface{name, Dotted(*v4), Dotted(m), mac, Dotted(bc)};
}

std::vector<NetworkInterface> BuildNetworkInterfaces(const std::optional<std::vector<SystemInterface>>& interfaces,
                                                     const std::vector<RawAddress>& bareAddresses) {
  std::vector<NetworkInterface> out;
  if (interfaces) {
    for (const auto& itf : *interfaces) {
      // Flags of 0 mean that none were reported, so such an interface is kept.
      if ((itf.flags & IFF_UP) == 0 && itf.flags != 0) continue;
      if (!itf.addressesListed) continue;
      const std::string mac = MacText(itf.hardwareAddress);
      for (const auto& a : itf.addresses)
        if (auto e = EntryFromAddress(itf.name, mac, a)) out.push_back(std::move(*e));
    }
  }
  if (!out.empty()) return out;
  for (std::size_t i = 0; i < bareAddresses.size(); ++i)
    if (auto e = EntryFromAddress("wlan" + std::to_string(i), "", bareAddresses[i])) out.push_back(std::move(*e));
  return out;
}

std::vector<NetworkInterface> GetNetworkInterfaces() {
  ifaddrs* list = nullptr;
  // With no interfaces and no bare addresses the result is an empty list.
  if (::getifaddrs(&list) != 0) return BuildNetworkInterfaces(std::nullopt, {});

  // getifaddrs gives the links first (with their hardware address) and then the addresses of
  // every interface, so the entries are gathered per interface in the order the links came.
  std::vector<SystemInterface> interfaces;
  std::vector<RawAddress> bare;
  auto find = [&](const char* name) -> SystemInterface& {
    for (auto& itf : interfaces)
      if (itf.name == name) return itf;
    // Growing the vector can move its elements, so a returned reference holds only until the next
    // call of find.
    interfaces.push_back(SystemInterface{name, 0, {}, {}, true});
    return interfaces.back();
  };
  for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_name) continue;
    SystemInterface& itf = find(ifa->ifa_name);
    if (itf.flags == 0) itf.flags = ifa->ifa_flags;
    if (ifa->ifa_addr && ifa->ifa_addr->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
      // The reported length is capped at the size of the array, so the copy can't read past it.
      std::size_t n = std::min<std::size_t>(ll->sll_halen, sizeof ll->sll_addr);
      itf.hardwareAddress.assign(ll->sll_addr, ll->sll_addr + n);
      continue;
    }
    if (!IsIpFamily(ifa->ifa_addr)) continue;
    RawAddress a;
    a.ip = SockaddrBytes(ifa->ifa_addr);
    a.hasMask = IsIpFamily(ifa->ifa_netmask);
    if (a.hasMask) a.mask = SockaddrBytes(ifa->ifa_netmask);
    // Copied here and moved on the next line; the bare list also keeps addresses of interfaces
    // that are down, for the fallback.
    itf.addresses.push_back(a);
    bare.push_back(std::move(a));
  }
  ::freeifaddrs(list);
  return BuildNetworkInterfaces(std::move(interfaces), bare);
}

}  // namespace vm::platform
