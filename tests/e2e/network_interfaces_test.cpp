// The server's own networks: GET /api/system/network-interfaces and the banner's "Network:"
// lines, with the server in a network namespace of the test's own.
#include <gtest/gtest.h>

#include <regex>

#include "harness.h"
#include "support/netns.h"

namespace vm::e2e {
namespace {

TEST(NetworkInterfaces, OnlyLoopbackAnswersNullAndTheBannerListsNoNetwork) {
  std::string why;
  auto ns = testsupport::NetNamespace::Create(&why);
  if (!ns) GTEST_SKIP() << why;
  testsupport::InNamespace in(*ns);  // the server forked from here lives in the namespace
  ASSERT_TRUE(in.ok());
  ServerProcess srv;
  srv.StartHealthy();

  auto r = Http("GET", srv.Url("/api/system/network-interfaces"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"data":null,"success":true})");
  EXPECT_NE(srv.Stdout().find("│  Local:   http://localhost:" + srv.Port()), std::string::npos) << srv.Stdout();
  EXPECT_EQ(srv.Stdout().find("Network:"), std::string::npos) << srv.Stdout();
  EXPECT_EQ(srv.Stop(), 0);
}

TEST(NetworkInterfaces, AVethAddressIsListedAndShownInTheBanner) {
  std::string why;
  auto server = testsupport::NetNamespace::Create(&why);
  auto peer = server ? testsupport::NetNamespace::Create(&why) : nullptr;
  if (!server || !peer) GTEST_SKIP() << why;
  ASSERT_EQ(testsupport::ConnectVeth(*server, "vs0", "10.77.0.5/24", *peer, "vb0", "10.77.0.6/24"), "");
  std::smatch m;
  std::string link = server->IpOutput({"-o", "link", "show", "vs0"});
  ASSERT_TRUE(std::regex_search(link, m, std::regex("link/ether ([0-9a-f:]{17})"))) << link;
  const std::string mac = m[1];

  testsupport::InNamespace in(*server);
  ASSERT_TRUE(in.ok());
  ServerProcess srv;
  srv.StartHealthy();

  auto r = Http("GET", srv.Url("/api/system/network-interfaces"));
  EXPECT_EQ(r.status, 200);
  json::Value want = json::Value::object();
  want["name"] = "vs0";
  want["address"] = "10.77.0.5";
  want["netmask"] = "255.255.255.0";
  want["mac"] = mac;
  want["broadcast"] = "10.77.0.255";
  EXPECT_EQ(r.body, R"({"data":[)" + json::Dump(want) + R"(],"success":true})");
  EXPECT_TRUE(std::regex_match(mac, std::regex("([0-9a-f]{2}:){5}[0-9a-f]{2}")));

  // The box is 50 characters wide: the address and port are padded to 30.
  std::string hostPort = "10.77.0.5:" + srv.Port();
  std::string line = "│  Network: http://" + hostPort + std::string(30 - hostPort.size(), ' ') + " │\n";
  EXPECT_NE(srv.Stdout().find(line), std::string::npos) << srv.Stdout();
  EXPECT_EQ(srv.Stop(), 0);
}

}  // namespace
}  // namespace vm::e2e
