/*
 * Checks how raw interface data becomes the list of IPv4 entries, first by rules on made-up input
 * and then on a real system. The rule tests go from one address to one entry, then to a whole
 * listing with its fallback, and last to the JSON answer. The listing tests build network
 * namespaces, enter them and call GetNetworkInterfaces there, so the host's own interfaces do not
 * affect the result. They are skipped when a namespace cannot be created.
 */
#include "platform/network_interfaces.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include <regex>

#include "support/netns.h"

namespace vm::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds a 16-byte address with zeros between head and tail: {0x20, 0x01, 0x0d, 0xb8} and {1} give
// 2001:db8::1. Head and tail together must not exceed 16 bytes.
Bytes V6(std::initializer_list<std::uint8_t> head, std::initializer_list<std::uint8_t> tail = {}) {
  Bytes b(16, 0);
  std::copy(head.begin(), head.end(), b.begin());
  std::copy(tail.begin(), tail.end(), b.end() - static_cast<long>(tail.size()));
  return b;
}
Bytes Mapped(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  // The six tail bytes land at positions 10 to 15, which makes ::ffff:a.b.c.d, the IPv4-mapped
  // form.
  return V6({}, {0xff, 0xff, a, b, c, d});
}

// Puts all fields in one string, so a single comparison covers the entry and a failure shows it
// whole. A missing entry reads "none".
std::string Text(const std::optional<NetworkInterface>& e) {
  if (!e) return "none";
  return e->name + " " + e->address + " " + e->netmask + " " + e->broadcast + " [" + e->mac + "]";
}

TEST(NetworkInterfaceRules, OneAddressBecomesOneEntryOrNone) {
  struct Case {
    const char* what;
    // IP bytes, mask bytes and a flag; the cases without a mask set the flag to false, which
    // differs from a mask of the wrong length.
    RawAddress address;
    std::string want;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"class C network", {{192, 168, 1, 10}, {255, 255, 255, 0}}, "eth0 192.168.1.10 255.255.255.0 192.168.1.255 [m]"},
      {"class A network", {{10, 0, 0, 5}, {255, 0, 0, 0}}, "eth0 10.0.0.5 255.0.0.0 10.255.255.255 [m]"},
      {"odd mask", {{172, 16, 5, 4}, {255, 255, 252, 0}}, "eth0 172.16.5.4 255.255.252.0 172.16.7.255 [m]"},
      {"host mask", {{10, 1, 2, 3}, {255, 255, 255, 255}}, "eth0 10.1.2.3 255.255.255.255 10.1.2.3 [m]"},
      {"loopback", {{127, 0, 0, 1}, {255, 0, 0, 0}}, "none"},
      {"other loopback", {{127, 8, 9, 10}, {255, 0, 0, 0}}, "none"},
      {"link-local", {{169, 254, 3, 4}, {255, 255, 0, 0}}, "none"},
      {"next to link-local", {{169, 253, 3, 4}, {255, 255, 0, 0}}, "eth0 169.253.3.4 255.255.0.0 169.253.255.255 [m]"},
      {"IPv6 global", {V6({0x20, 0x01, 0x0d, 0xb8}, {1}), Bytes(16, 0xff)}, "none"},
      {"IPv6 loopback", {V6({}, {1}), Bytes(16, 0xff)}, "none"},
      {"IPv6 link-local", {V6({0xfe, 0x80}, {1}), Bytes(16, 0xff)}, "none"},
      {"IPv4 in IPv6 form", {Mapped(192, 168, 1, 10), {255, 255, 255, 0}}, "eth0 192.168.1.10 255.255.255.0 192.168.1.255 [m]"},
      {"IPv4 in IPv6 form, long mask", {Mapped(10, 0, 0, 5), Bytes(16, 0xff)}, "eth0 10.0.0.5 255.255.255.0 10.0.0.255 [m]"},
      {"IPv4 loopback in IPv6 form", {Mapped(127, 0, 0, 1), {255, 0, 0, 0}}, "none"},
      {"IPv4 link-local in IPv6 form", {Mapped(169, 254, 0, 9), {255, 255, 0, 0}}, "none"},
      {"no IP", {{}, {255, 255, 255, 0}}, "none"},
      {"short mask", {{192, 168, 1, 10}, {255, 255}}, "eth0 192.168.1.10 255.255.255.0 192.168.1.255 [m]"},
      {"no mask, class A", {{10, 2, 3, 4}, {}, false}, "eth0 10.2.3.4 255.0.0.0 10.255.255.255 [m]"},
      {"no mask, class B", {{172, 16, 1, 2}, {}, false}, "eth0 172.16.1.2 255.255.0.0 172.16.255.255 [m]"},
      {"no mask, class C", {{192, 168, 7, 8}, {}, false}, "eth0 192.168.7.8 255.255.255.0 192.168.7.255 [m]"},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(Text(EntryFromAddress("eth0", "m", c.address)), c.want) << c.what;
}

// Each byte takes two digits, so 0x0c is "0c", and the length is not fixed at six: one byte gives
// "ff".
TEST(NetworkInterfaceRules, MacIsLowerCaseHexPairs) {
  struct Case {
    Bytes hw;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{0x02, 0xAB, 0x0c, 0xDE, 0xf0, 0x01}, "02:ab:0c:de:f0:01"},
      {{}, ""},
      {{0, 0, 0, 0, 0, 0}, ""},  // the loopback's six zero bytes are no address
      {{0xff}, "ff"},
  };
  for (const auto& c : cases) EXPECT_EQ(MacText(c.hw), c.want);
}

std::vector<std::string> Names(const std::vector<NetworkInterface>& list) {
  std::vector<std::string> out;
  for (const auto& n : list) out.push_back(n.name + "=" + n.address + "/" + n.mac);
  return out;
}

// The bare list is used only when the interfaces yield no entry at all; one usable interface is
// enough to ignore it. Its entries have no MAC and are named "wlan" plus the position in the full
// list, skipped addresses included: in {lo4, home} the loopback takes position 0, so home becomes
// wlan1.
TEST(NetworkInterfaceRules, ListingKeepsOrderSkipsDownInterfacesAndFallsBackToBareAddresses) {
  const Bytes mac = {0x02, 0, 0, 0, 0, 0x0a};
  const RawAddress lo4{{127, 0, 0, 1}, {255, 0, 0, 0}};
  const RawAddress home{{192, 168, 1, 10}, {255, 255, 255, 0}};
  const RawAddress office{{10, 0, 0, 5}, {255, 0, 0, 0}};
  const RawAddress v6{V6({0x20, 0x01}, {1}), Bytes(16, 0xff)};
  struct Case {
    const char* what;
    // No value means the interfaces could not be listed, which is distinct from a list that yields
    // nothing, though both lead to the bare addresses.
    std::optional<std::vector<SystemInterface>> interfaces;
    std::vector<RawAddress> bare;
    std::vector<std::string> want;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"several addresses of one interface, then the next",
       std::vector<SystemInterface>{{"lo", IFF_UP | IFF_LOOPBACK, {}, {lo4}},
                                    {"eth0", IFF_UP, mac, {home, v6, office}},
                                    {"eth1", IFF_UP, {}, {office}}},
       {}, {"eth0=192.168.1.10/02:00:00:00:00:0a", "eth0=10.0.0.5/02:00:00:00:00:0a", "eth1=10.0.0.5/"}},
      {"a down interface is left out", std::vector<SystemInterface>{{"eth0", IFF_BROADCAST, mac, {home}},
                                                                    {"eth1", IFF_UP, {}, {office}}},
       {home, office}, {"eth1=10.0.0.5/"}},
      {"no flags at all counts as up", std::vector<SystemInterface>{{"ppp0", 0, {}, {office}}}, {}, {"ppp0=10.0.0.5/"}},
      {"addresses that cannot be listed skip the interface",
       std::vector<SystemInterface>{{"eth0", IFF_UP, mac, {home}, false}, {"eth1", IFF_UP, {}, {office}}},
       {}, {"eth1=10.0.0.5/"}},
      {"interfaces cannot be listed: the bare list, counted over every address",
       std::nullopt, {lo4, home}, {"wlan1=192.168.1.10/"}},
      {"no entry from the interfaces: the bare list", std::vector<SystemInterface>{{"lo", IFF_UP, {}, {lo4}}},
       {lo4, v6, office}, {"wlan2=10.0.0.5/"}},
      {"nothing qualifies", std::vector<SystemInterface>{{"lo", IFF_UP, {}, {lo4}}}, {lo4, v6}, {}},
      {"nothing at all", std::nullopt, {}, {}},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(Names(BuildNetworkInterfaces(c.interfaces, c.bare)), c.want) << c.what;
}

// Compares the dumped text, so the order of the keys is part of what is checked. An empty list
// answers null, not [].
TEST(NetworkInterfaceRules, AnswerIsTheListInFieldOrderOrNull) {
  EXPECT_EQ(json::Dump(NetworkInterfacesJson({})), "null");
  EXPECT_EQ(
      json::Dump(NetworkInterfacesJson({{"eth0", "10.0.0.5", "255.0.0.0", "02:00:00:00:00:0a", "10.255.255.255"}})),
      R"([{"name":"eth0","address":"10.0.0.5","netmask":"255.0.0.0","mac":"02:00:00:00:00:0a",)"
      R"("broadcast":"10.255.255.255"}])");
}

// The real listing, in namespaces of the test's own.
TEST(NetworkInterfaceListing, OnlyLoopbackGivesNoEntry) {
  std::string why;
  // Create gives no namespace when it fails and puts the reason in `why`, which becomes the skip
  // message. A fresh network namespace holds just its loopback interface.
  auto ns = testsupport::NetNamespace::Create(&why);
  if (!ns) GTEST_SKIP() << why;
  testsupport::InNamespace in(*ns);
  ASSERT_TRUE(in.ok());
  EXPECT_TRUE(GetNetworkInterfaces().empty());
}

TEST(NetworkInterfaceListing, OneEntryPerAddressOfEachUpInterface) {
  std::string why;
  auto server = testsupport::NetNamespace::Create(&why);
  // The peer is tried only once the server exists, so `why` keeps the first failure.
  auto peer = server ? testsupport::NetNamespace::Create(&why) : nullptr;
  if (!server || !peer) GTEST_SKIP() << why;
  // These helpers answer an empty string on success, so a failed assertion prints the error text.
  ASSERT_EQ(testsupport::ConnectVeth(*server, "vs0", "10.77.0.5/24", *peer, "vb0", "10.77.0.6/24"), "");
  ASSERT_EQ(server->Ip({"addr", "add", "172.20.1.9/16", "dev", "vs0"}), "");
  // A second pair whose server end stays down, with an address of its own.
  ASSERT_EQ(server->Ip({"link", "add", "vdown", "type", "veth", "peer", "name", "vdown1", "netns", peer->Path()}), "");
  ASSERT_EQ(server->Ip({"addr", "add", "10.88.0.1/24", "dev", "vdown"}), "");

  // The MAC is read through the ip tool, giving an expected value that does not come from the code
  // under test.
  std::string link = server->IpOutput({"-o", "link", "show", "vs0"});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(link, m, std::regex("link/ether ([0-9a-f:]{17})"))) << link;
  // Copies the match out, since the match results only point into `link`.
  const std::string mac = m[1];

  testsupport::InNamespace in(*server);
  ASSERT_TRUE(in.ok());
  auto list = GetNetworkInterfaces();
  // Two addresses on vs0 make two entries with the same MAC; loopback and vdown add none.
  ASSERT_EQ(list.size(), 2u) << json::Dump(NetworkInterfacesJson(list));
  EXPECT_EQ(Text(list[0]), "vs0 10.77.0.5 255.255.255.0 10.77.0.255 [" + mac + "]");
  EXPECT_EQ(Text(list[1]), "vs0 172.20.1.9 255.255.0.0 172.20.255.255 [" + mac + "]");
  EXPECT_TRUE(std::regex_match(list[0].mac, std::regex("([0-9a-f]{2}:){5}[0-9a-f]{2}"))) << list[0].mac;
}

}  // namespace
}  // namespace vm::platform
