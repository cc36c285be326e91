// Board discovery: the request rules and the reply rules from tables, and the scan itself between
// two network namespaces of the test's own (the scan always broadcasts, so never on the host).
#include "board/discovery.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <map>
#include <memory>

#include "board/discovery_api.h"
#include "board_sim.h"
#include "support/netns.h"

namespace vm::board {
namespace {

json::Value J(const std::string& text) { return json::Parse(text); }

std::string Show(const Result<ScanRequest>& r) {
  if (!r) return "error: " + r.error().Message();
  return std::to_string(r->startPort) + "-" + std::to_string(r->endPort) + " " + r->broadcastAddress + " " +
         std::to_string(r->timeout);
}

// Missing, null, zero and empty fields take the default, and field names match in any letter case.
// The end takes its default from the start after that is filled, so 9000 alone gives 9000-9000. A
// value of the wrong type is refused with the JSON error, one out of range with the field's own
// limit: 1e30 does not fit an int port at all, while a timeout of 1e15 is still read as a number
// and then refused as above 60000.
TEST(ScanRequestTest, DefaultsFillInOrderAndBadValuesAreRefusedWithTheirField) {
  struct Case {
    std::string body;
    std::string want;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"{}", "8888-8888 255.255.255.255 3000"},
      {"null", "8888-8888 255.255.255.255 3000"},
      {R"({"startPort":8000,"endPort":8002})", "8000-8002 255.255.255.255 3000"},
      {R"({"startPort":9000})", "9000-9000 255.255.255.255 3000"},  // the end follows the filled start
      {R"({"endPort":9005})", "8888-9005 255.255.255.255 3000"},
      {R"({"startPort":0,"endPort":0,"broadcastAddress":"","timeout":0})", "8888-8888 255.255.255.255 3000"},
      {R"({"startPort":null,"timeout":null})", "8888-8888 255.255.255.255 3000"},
      {R"({"broadcastAddress":"10.0.0.255","timeout":500})", "8888-8888 10.0.0.255 500"},
      {R"({"timeout":-5})", "8888-8888 255.255.255.255 -5"},  // the scan takes it as its default
      {R"({"timeout":60000})", "8888-8888 255.255.255.255 60000"},
      {R"({"StartPort":8100,"ENDPORT":8101})", "8100-8101 255.255.255.255 3000"},
      {R"({"startPort":8001,"endPort":8000})", "8001-8000 255.255.255.255 3000"},  // sends nothing
      {R"({"startPort":1,"endPort":65535})", "1-65535 255.255.255.255 3000"},
      {R"({"ip":"x","port":"y"})", "8888-8888 255.255.255.255 3000"},
      {"", "error: EOF"},
      {R"({"startPort":"8888"})", "error: json: cannot unmarshal string into field ScanRequest.startPort of type int"},
      {R"({"startPort":8000.5})", "error: json: cannot unmarshal number 8000.5 into field ScanRequest.startPort of type int"},
      {R"({"startPort":1e30})", "error: json: cannot unmarshal number 1e+30 into field ScanRequest.startPort of type int"},
      {R"({"timeout":"500"})", "error: json: cannot unmarshal string into field ScanRequest.timeout of type int"},
      {R"({"endPort":true})", "error: json: cannot unmarshal bool into field ScanRequest.endPort of type int"},
      {R"({"broadcastAddress":5})", "error: json: cannot unmarshal number 5 into field ScanRequest.broadcastAddress of type string"},
      {"[]", "error: json: cannot unmarshal array into value of type ScanRequest"},
      {R"({"endPort":70000})", "error: endPort must be between 1 and 65535"},
      {R"({"endPort":2147483647})", "error: endPort must be between 1 and 65535"},
      {R"({"startPort":-1})", "error: startPort must be between 1 and 65535"},
      {R"({"startPort":65536})", "error: startPort must be between 1 and 65535"},
      {R"({"timeout":60001})", "error: timeout must be at most 60000 ms"},
      {R"({"timeout":1e15})", "error: timeout must be at most 60000 ms"},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(Show(ParseScanRequest(c.body)), c.want) << c.body;
  // Only the failure is fixed here, not the wording of the parser's message for a cut-off object.
  EXPECT_FALSE(ParseScanRequest("{").ok());
}

TEST(ScanRequestTest, RefusedRequestsAnswer400WithDetailsAndScanNothing) {
  // The interface list is asked for only by a scan; none of these may get that far.
  bool scanned = false;
  // The second argument stands in for the system's interface list. Raising the flag there shows
  // that a scan began without a packet having to leave the host.
  DiscoveryService discovery({}, [&] {
    scanned = true;
    return std::vector<platform::NetworkInterface>{};
  });
  struct Case {
    std::string body;
    std::string details;
  };
  const std::vector<Case> cases = {
      {"", "EOF"},
      {R"({"startPort":"8888"})", "json: cannot unmarshal string into field ScanRequest.startPort of type int"},
      {R"({"endPort":70000})", "endPort must be between 1 and 65535"},
      {R"({"timeout":86400000})", "timeout must be at most 60000 ms"},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.method = "POST";
    req.body = c.body;
    auto res = PostDiscoveryScan(discovery, req);
    EXPECT_EQ(res.status, 400) << c.body;
    // The whole body is compared, so a missing or additional field fails too. The details are the
    // same text that ParseScanRequest gives as its error.
    EXPECT_EQ(J(res.body), json::Map({{"success", false}, {"error", "Invalid scan request"}, {"details", c.details}}))
        << c.body;
  }
  EXPECT_FALSE(scanned);
}

// The flag is looked at first, because a datagram that could not be read and one that was read but
// is no announcement both come back without a device. Only the flag tells "non-json" from
// "ignored".
std::string Show(const std::optional<DiscoveredDevice>& d, bool nonJson) {
  if (nonJson) return "non-json";
  if (!d) return "ignored";
  return json::Dump(ToJson(*d));
}

TEST(AnnouncementTest, OnlyAnnounceWithAMacBecomesABoard) {
  struct Case {
    std::string text;
    std::string want;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {R"({"type":"ANNOUNCE","mac":"aa:01","model":"M","firmware":"1.2","capabilities":["A","B"],"ip":"1.2.3.4","port":1})",
       R"({"ip":"10.77.0.6","port":8888,"mac":"aa:01","model":"M","firmware":"1.2","capabilities":["A","B"]})"},
      {R"({"type":"ANNOUNCE","mac":"aa:01"})",
       R"({"ip":"10.77.0.6","port":8888,"mac":"aa:01","model":"","firmware":"","capabilities":null})"},
      {R"({"type":"ANNOUNCE","mac":"aa:01","capabilities":[]})",
       R"({"ip":"10.77.0.6","port":8888,"mac":"aa:01","model":"","firmware":"","capabilities":[]})"},
      {R"({"TYPE":"ANNOUNCE","Mac":"aa:02","MODEL":"m"})",
       R"({"ip":"10.77.0.6","port":8888,"mac":"aa:02","model":"m","firmware":"","capabilities":null})"},
      {R"({"type":"ANNOUNCE","mac":"aa:01","model":null,"capabilities":null,"port":"not a number"})",
       R"({"ip":"10.77.0.6","port":8888,"mac":"aa:01","model":"","firmware":"","capabilities":null})"},
      {R"({"type":"ANNOUNCE","mac":""})", "ignored"},
      {R"({"type":"ANNOUNCE"})", "ignored"},
      {R"({"type":"HELLO","mac":"aa:01"})", "ignored"},
      {R"({"type":"announce","mac":"aa:01"})", "ignored"},
      {R"({"ok":1})", "ignored"},
      {"null", "ignored"},
      {"not json", "non-json"},
      {R"({"type":"ANNOUNCE","mac":"aa:01"} trailing)", "non-json"},
      {"[1,2]", "non-json"},
      {R"("ANNOUNCE")", "non-json"},
      {R"({"type":"ANNOUNCE","mac":7})", "non-json"},
      {R"({"type":"ANNOUNCE","mac":"aa:01","capabilities":"A"})", "non-json"},
      {R"({"type":"ANNOUNCE","mac":"aa:01","capabilities":[1]})", "non-json"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // Fresh for each row, so that a flag set by one unreadable datagram cannot carry over and
    // classify the next.
    bool nonJson = false;
    auto d = ParseAnnouncement(c.text, "10.77.0.6", 8888, &nonJson);
    EXPECT_EQ(Show(d, nonJson), c.want) << c.text;
  }
}

// The template look-up as the catalog would answer it: one template, key and label.
ControllerTemplateLookup CatalogLookup() {
  // The first function answers whether a model already is a template key, the second turns a label
  // into its key. Both compare exactly, so a spelling in other letter case finds nothing.
  return {[](std::string_view key) { return key == "ESP32_WROOM_32"; },
          [](std::string_view label) -> std::optional<std::string> {
            if (label == "ESP32-WROOM-32 DevKit") return "ESP32_WROOM_32";
            return std::nullopt;
          }};
}

// A model that is itself a key comes back unchanged and a label comes back as its key. Anything
// else gives an empty string, as does every model when the service was built without look-up
// functions.
TEST(AnnouncementTest, TemplateKeyByKeyThenByLabel) {
  const DiscoveryService withCatalog(CatalogLookup(), [] { return std::vector<platform::NetworkInterface>{}; });
  const DiscoveryService withoutCatalog({}, [] { return std::vector<platform::NetworkInterface>{}; });
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ESP32_WROOM_32", "ESP32_WROOM_32"},
      {"ESP32-WROOM-32 DevKit", "ESP32_WROOM_32"},
      {"esp32_wroom_32", ""},
      {"ESP32-WROOM-32 devkit", ""},
      {"", ""},
  };
  for (const auto& [model, want] : cases) {
    EXPECT_EQ(withCatalog.TemplateKeyFor(model), want) << model;
    EXPECT_EQ(withoutCatalog.TemplateKeyFor(model), "") << model;
  }
}

// A plain UDP socket in the boards' namespace that counts what arrives on one port.
class Listener {
 public:
  // A socket belongs to the network namespace its creating thread is in at that moment and stays
  // there, so the constructor has to run inside the boards' namespace. The address can be shared
  // only if SO_REUSEADDR is set before the bind. A failed bind is kept for ok() to report.
  explicit Listener(int port) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Listener() { ::close(fd_); }
  bool ok() const { return ok_; }
  // Every datagram that has arrived so far.
  std::vector<std::string> Drain() {
    std::vector<std::string> out;
    char buf[4096];
    for (;;) {
      // With MSG_DONTWAIT an empty queue returns -1 at once instead of blocking, and that ends the
      // loop. An empty datagram returns 0 and is still counted. Reading takes the datagrams out of
      // the socket, so a second Drain shows only what came after the first.
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) break;
      out.emplace_back(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fd_;
  bool ok_ = false;
};

// The server side at 10.77.0.5/24 with its default route on the link, so that 255.255.255.255
// goes out there too; the boards' side at 10.77.0.6/24.
class DiscoveryScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    server_ = testsupport::NetNamespace::Create(&why);
    // Tried only when the first namespace exists, so that the reason shown with the skip is that
    // of the first failure.
    if (server_) boards_ = testsupport::NetNamespace::Create(&why);
    // Where the machine does not let the test make namespaces, the test is skipped rather than
    // failed. A skip in SetUp also keeps the test body from running, so the bodies may rely on
    // both pointers being set.
    if (!server_ || !boards_) GTEST_SKIP() << why;
    // ConnectVeth and Ip return an empty string on success and an error text otherwise, so
    // comparing with "" prints the cause when the link cannot be set up.
    ASSERT_EQ(testsupport::ConnectVeth(*server_, "vs0", "10.77.0.5/24", *boards_, "vb0", "10.77.0.6/24"), "");
    ASSERT_EQ(server_->Ip({"route", "add", "default", "dev", "vs0"}), "");
  }

  // Starts a simulated board from its JSON script on one UDP port of the boards' side. A script
  // that does not parse fails the test and gives null. The caller has to hold the pointer for as
  // long as the board should answer.
  std::unique_ptr<sim::BoardSim> Board(const std::string& script, int port) {
    auto parsed = sim::ScriptFromJson(J(script));
    EXPECT_TRUE(parsed.ok()) << parsed.error().Message();
    if (!parsed) return nullptr;
    testsupport::InNamespace in(*boards_);  // the simulator's thread is born here
    auto board = std::make_unique<sim::BoardSim>(std::move(*parsed));
    auto bound = board->StartUdp(port, "0.0.0.0");
    EXPECT_TRUE(bound.ok()) << bound.error().Message();
    return board;
  }

  std::unique_ptr<Listener> Listen(int port) {
    // The guard covers only this function. The socket made under it keeps receiving in the boards'
    // namespace after the thread has gone back.
    testsupport::InNamespace in(*boards_);
    auto l = std::make_unique<Listener>(port);
    EXPECT_TRUE(l->ok()) << port;
    return l;
  }

  // Runs one scan from the server's side, with a new service each time so that nothing carries
  // over between scans. The range and timeout go straight to the service, without the checks of
  // ParseScanRequest, which lets a test pass ports that a request could not.
  Result<std::vector<DiscoveredDevice>> Scan(int start, int end, const std::string& address, int timeoutMs) {
    testsupport::InNamespace in(*server_);
    EXPECT_TRUE(in.ok());
    DiscoveryService discovery(CatalogLookup());  // the namespace's own interfaces
    return discovery.Scan(start, end, address, timeoutMs);
  }

  std::unique_ptr<testsupport::NetNamespace> server_, boards_;
};

// Comparing the dumped text also checks the order of the fields and whether optional ones such as
// templateKey are there.
std::vector<std::string> Shown(const std::vector<DiscoveredDevice>& list) {
  std::vector<std::string> out;
  for (const auto& d : list) out.push_back(json::Dump(ToJson(d)));
  return out;
}

// All three boards share one address and one port, so only the MAC tells them apart. A broadcast
// datagram is handed to each socket bound to the port, which is how one probe reaches them all.
TEST_F(DiscoveryScanTest, EachBoardOnceWithItsTemplateKeyByModelOrLabel) {
  auto byKey = Board(R"({"discovery":{"mac":"aa:bb:cc:00:00:01","model":"ESP32_WROOM_32","firmware":"1.4.0",
      "capabilities":["RELAY_SET","READ_SENSOR"]}})",
                     8888);
  auto byLabel = Board(R"({"discovery":{"mac":"aa:bb:cc:00:00:02","model":"ESP32-WROOM-32 DevKit",
      "firmware":"2.0.1"}})",
                       8888);
  auto unknown = Board(R"({"discovery":{"mac":"aa:bb:cc:00:00:03","model":"Homebrew","firmware":"0.1"}})", 8888);

  auto found = Scan(8888, 8888, "255.255.255.255", 500);
  ASSERT_TRUE(found.ok()) << found.error().Message();
  // The lists are compared position by position, with the MACs ascending, although each board
  // answers on its own. The unknown model has no templateKey field at all, rather than an empty
  // one.
  EXPECT_EQ(Shown(*found),
            (std::vector<std::string>{
                R"({"ip":"10.77.0.6","port":8888,"mac":"aa:bb:cc:00:00:01","model":"ESP32_WROOM_32",)"
                R"("templateKey":"ESP32_WROOM_32","firmware":"1.4.0","capabilities":["RELAY_SET","READ_SENSOR"]})",
                R"({"ip":"10.77.0.6","port":8888,"mac":"aa:bb:cc:00:00:02","model":"ESP32-WROOM-32 DevKit",)"
                R"("templateKey":"ESP32_WROOM_32","firmware":"2.0.1","capabilities":null})",
                R"({"ip":"10.77.0.6","port":8888,"mac":"aa:bb:cc:00:00:03","model":"Homebrew","firmware":"0.1",)"
                R"("capabilities":null})"}));
  // One probe to 255.255.255.255 and one to the link's 10.77.0.255: the given address is the
  // first of them again and is not sent twice.
  for (auto* b : {byKey.get(), byLabel.get(), unknown.get()})
    EXPECT_EQ(b->Received(), (std::vector<std::string>{"HYDROPONICS_DISCOVERY", "HYDROPONICS_DISCOVERY"}));
}

TEST_F(DiscoveryScanTest, OnlyAnnouncementsWithAMacCountAndTheLatestReplyOfAMacWins) {
  // Both replies answer each probe, so over two probes the firmware goes 1.0, 1.1, 1.0, 1.1 and
  // the last one heard is 1.1. The template key has to come from the winning reply too, as the
  // model "Old" has none.
  auto twice = Board(R"({"rules":[{"cmd":"HYDROPONICS_DISCOVERY","replies":[
      {"type":"ANNOUNCE","mac":"aa:bb:cc:00:00:09","model":"Old","firmware":"1.0"},
      {"type":"ANNOUNCE","mac":"aa:bb:cc:00:00:09","model":"ESP32_WROOM_32","firmware":"1.1"}]}]})",
                     8888);
  auto hello = Board(R"({"rules":[{"cmd":"*","reply":{"type":"HELLO","mac":"aa:bb:cc:00:00:0a"}}]})", 8888);
  auto noMac = Board(R"({"discovery":{"mac":"","model":"ESP32_WROOM_32"}})", 8888);
  auto noise = Board(R"({"rules":[{"cmd":"*","raw":"READY"}]})", 8888);
  // Valid JSON, but longer than one read: cut at 2,048 bytes it is not JSON any more.
  auto big = Board(R"({"discovery":{"mac":"aa:bb:cc:00:00:0b","model":")" + std::string(2100, 'x') + R"("}})", 8888);

  // An empty address adds no target of its own, which leaves the two broadcast addresses and so
  // the two probes counted below.
  auto found = Scan(8888, 8888, "", 500);
  ASSERT_TRUE(found.ok()) << found.error().Message();
  EXPECT_EQ(Shown(*found), (std::vector<std::string>{
                               R"({"ip":"10.77.0.6","port":8888,"mac":"aa:bb:cc:00:00:09","model":"ESP32_WROOM_32",)"
                               R"("templateKey":"ESP32_WROOM_32","firmware":"1.1","capabilities":null})"}));
  EXPECT_EQ(hello->Received().size(), 2u);  // it was asked, and its answer did not count
}

TEST_F(DiscoveryScanTest, EveryPortOfTheRangeIsProbedOncePerTarget) {
  // 7999 and 8003 lie just outside the scanned range and must stay silent, which catches a range
  // that is off by one at either end.
  std::map<int, std::unique_ptr<Listener>> ports;
  // On 8002 the board alone: a unicast datagram reaches only one of the sockets sharing a port.
  for (int p : {7999, 8000, 8001, 8003}) ports[p] = Listen(p);
  auto board = Board(R"({"discovery":{"mac":"aa:bb:cc:00:00:20","model":"ESP32_WROOM_32"}})", 8002);

  // The given address is a third target beside the two broadcast addresses.
  auto found = Scan(8000, 8002, "10.77.0.6", 300);
  ASSERT_TRUE(found.ok()) << found.error().Message();
  // The board answers three probes, one for each target, and must still be listed once.
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].port, 8002);
  EXPECT_EQ((*found)[0].mac, "aa:bb:cc:00:00:20");
  const std::vector<std::string> three(3, "HYDROPONICS_DISCOVERY");
  EXPECT_EQ(ports[7999]->Drain(), std::vector<std::string>{});
  EXPECT_EQ(ports[8000]->Drain(), three);  // exactly the 21 bytes, no line end
  EXPECT_EQ(ports[8001]->Drain(), three);
  EXPECT_EQ(ports[8003]->Drain(), std::vector<std::string>{});
  EXPECT_EQ(board->Received(), three);

  // A start above the end sends nothing and finds nothing.
  auto none = Scan(8002, 8000, "", 200);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // The earlier Drain calls emptied these sockets, so anything found now would come from the
  // second scan. The board's own list keeps growing instead, which is why its count must still be
  // 3.
  for (auto& [p, l] : ports) EXPECT_EQ(l->Drain(), std::vector<std::string>{}) << p;
  EXPECT_EQ(board->Received().size(), 3u);
}

// The limits are clipped to 1 through 65535 before the walk. Port numbers merely cut to 16 bits
// would wrap, 131071 to 65535 and -65535 to 1, and the listeners would then count far more than
// the two probes, one for each broadcast address.
TEST_F(DiscoveryScanTest, PortsOutsideTheValidRangeAreNeverWalked) {
  auto top = Listen(65535);
  auto low = Listen(1);
  // Two billion ports would keep this scan busy for hours; only 65535 is a port.
  auto high = Scan(65535, INT_MAX, "", 200);
  ASSERT_TRUE(high.ok());
  EXPECT_EQ(top->Drain().size(), 2u);
  // The same at the lower end: from INT_MIN up to 1, port 1 is the only one left to probe.
  auto below = Scan(INT_MIN, 1, "", 200);
  ASSERT_TRUE(below.ok());
  EXPECT_EQ(low->Drain().size(), 2u);
}

}  // namespace
}  // namespace vm::board
