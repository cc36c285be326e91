#pragma once
// The IPv4 networks of this machine: where discovery sends its probe, which addresses the banner
// shows, and what GET /api/system/network-interfaces lists.
//
//   for (const auto& n : platform::GetNetworkInterfaces()) Probe(n.broadcast);
//
// The listing is split in two: the system's answer as plain data (SystemInterface, RawAddress)
// and the pure rules that turn it into entries (BuildNetworkInterfaces), so the rules are tested
// from tables and the system call stays thin.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace vm::platform {

// One IPv4 address of the machine. JSON members in this order, all text.
struct NetworkInterface {
  std::string name;       // the interface's name, or "wlan<i>" when it came from the bare address list
  std::string address;    // dotted IPv4
  std::string netmask;    // dotted, e.g. 255.255.255.0
  std::string mac;        // lower-case hex pairs joined by ":", or empty
  std::string broadcast;  // dotted: the address OR the inverted mask
};

json::Value ToJson(const NetworkInterface& n);
// The answer's "data": the list, or null when it is empty.
json::Value NetworkInterfacesJson(const std::vector<NetworkInterface>& list);

// An address as the system reports it: 4 bytes (IPv4) or 16 (IPv6, which includes IPv4 written
// in IPv6 form); no bytes when the system gave none. `mask` is empty when it came without a mask.
struct RawAddress {
  std::vector<std::uint8_t> ip;
  std::vector<std::uint8_t> mask;
  bool hasMask = true;
};

// One interface as the system lists it, with its addresses in the system's order.
struct SystemInterface {
  std::string name;
  unsigned flags = 0;  // IFF_* bits; 0 when the system reported none
  std::vector<std::uint8_t> hardwareAddress;
  std::vector<RawAddress> addresses;
  bool addressesListed = true;  // false: its addresses could not be listed, so it is skipped
};

// The rule for one address: nullopt for no IP, loopback, link-local unicast and every IPv6
// address that is not IPv4 in IPv6 form; an address without a mask takes its class's default
// mask; a mask that is not 4 bytes long becomes 255.255.255.0.
std::optional<NetworkInterface> EntryFromAddress(const std::string& name, const std::string& mac,
                                                 const RawAddress& address);

// Lower-case hex pairs joined by ":"; empty for no bytes and for an all-zero address, which is
// no hardware address at all (the loopback reports six zero bytes).
std::string MacText(const std::vector<std::uint8_t>& hardwareAddress);

// The whole listing. `interfaces` is nullopt when the system could not list them. Interfaces
// that are not up (and report flags at all) are skipped. When no entry comes out, the bare
// address list is used instead: its address at position i (counted over all of them, skipped
// ones included) is named "wlan<i>" and has no MAC.
std::vector<NetworkInterface> BuildNetworkInterfaces(const std::optional<std::vector<SystemInterface>>& interfaces,
                                                     const std::vector<RawAddress>& bareAddresses);

// Asks the system (getifaddrs), in the order of its interfaces and of each one's addresses.
// Never fails: a failed listing gives the fallback, and the list may be empty.
std::vector<NetworkInterface> GetNetworkInterfaces();

}  // namespace vm::platform
