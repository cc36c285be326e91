// The tool gateway through the running server, as an outside agent and the web UI reach it: the
// MCP family's health and token checks, the agent family's queries with their audit rows, access
// levels, the fail-closed rule without a token, the per-address rate limit (also across new
// connections), and the families' absence when the settings switch them off.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "board_sim.h"
#include "board_writes.h"
#include "core/json.h"
#include "harness.h"

namespace vm::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct RawReply {
  int status = 0;  // 0: no answer
  std::string body;
};

// One request on a connection of its own, made from `source` (an address of this machine), so
// that a test can speak as another client address.
RawReply RawRequest(const std::string& source, const std::string& dest, const std::string& port,
                    const std::string& method, const std::string& path, const std::string& auth = "",
                    const std::string& body = "") {
  RawReply out;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return out;
  timeval tv{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  inet_pton(AF_INET, dest.c_str(), &to.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return out;
  }
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: " + dest + "\r\nConnection: close\r\n";
  if (!auth.empty()) req += "Authorization: " + auth + "\r\n";
  if (!body.empty()) req += "Content-Type: application/json\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    close(fd);
    return out;
  }
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(fd);
  if (text.rfind("HTTP/1.1 ", 0) == 0) out.status = std::atoi(text.c_str() + 9);
  if (auto at = text.find("\r\n\r\n"); at != std::string::npos) out.body = text.substr(at + 4);
  return out;
}

// An IPv4 address of this host that is not a loopback one, if it has any.
std::optional<std::string> HostAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_UP) == 0 ||
        (i->ifa_flags & IFF_LOOPBACK) != 0)
      continue;
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text)) found = text;
  }
  freeifaddrs(list);
  return found;
}

json::Value Error(const HttpReply& r) { return Body(r).value("error", json::Value()); }

const std::string kAgentToken = "Authorization: Bearer agent-token-1";

class AgentGateway : public ::testing::Test {
 protected:
  // The audit entries of `tool` once at least `n` are written (their inserts end after the reply);
  // polled slowly, since each poll spends one of the address's tokens.
  json::Value AuditOf(ServerProcess& srv, const std::string& tool, size_t n, const std::vector<std::string>& headers) {
    json::Value entries;
    const auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline) {
      entries = Data(Http("GET", srv.Url("/api/v1/agent/audit?tool=" + tool), "", headers))["entries"];
      if (entries.is_array() && entries.size() >= n) return entries;
      std::this_thread::sleep_for(250ms);
    }
    ADD_FAILURE() << "no " << n << " audit entries of " << tool << ": " << entries;
    return entries;
  }
};

TEST_F(AgentGateway, TokensLevelsAndTheAuditLog) {
  ServerProcess srv;
  srv.SetEnv("MCP.AUTHTOKEN", "mcp-token");
  srv.SetEnv("AGENT.AUTHTOKEN", "agent-token-1");
  srv.StartHealthy();
  // The program's version, as the server's own health route reports it from the built-in changelog.
  const std::string version = Body(Http("GET", srv.Url("/health")))["version"].get<std::string>();
  ASSERT_FALSE(version.empty());
  const std::vector<std::string> agent = {kAgentToken, "Content-Type: application/json"};

  // The health route stays open with a token set; the other two ask for it.
  auto r = Http("GET", srv.Url("/api/mcp/health"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r), json::Parse(R"({"module":"mcp","status":"active","name":"VornaLumen","tools":11,"version":")" +
                                 version + "\"}"));
  EXPECT_EQ(Error(Http("GET", srv.Url("/api/mcp/tools"))), "Missing Authorization header");
  r = Http("GET", srv.Url("/api/mcp/tools"), "", {"Authorization: bearer x"});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(Error(r), "Invalid Authorization header format (expected: Bearer <token>)");
  EXPECT_EQ(Error(Http("GET", srv.Url("/api/mcp/tools"), "", {"Authorization: Bearer wrong"})), "Invalid token");
  r = Http("GET", srv.Url("/api/mcp/tools"), "", {"Authorization: Bearer mcp-token"});
  EXPECT_EQ(Data(r)["count"], 11) << r.body;
  EXPECT_EQ(Http("GET", srv.Url("/api/v1/v1/agent/health"), "", {kAgentToken}).status, 404);

  // A query's reply, then its audit row.
  r = Http("POST", srv.Url("/api/v1/agent/query"), R"({"tool":"get_system_status"})", agent);
  ASSERT_EQ(r.status, 200) << r.body;
  json::Value data = Data(r);
  EXPECT_EQ(data["status"], "operational");
  EXPECT_EQ(data["activePlan"], json::Parse(R"({"name":"","status":"no_active_plan"})"));
  EXPECT_TRUE(data["time"].contains("timezone") && data["time"].contains("simulationOffset")) << data;
  EXPECT_EQ(Body(r)["tool"], "get_system_status");
  EXPECT_TRUE(Body(r)["executionMs"].is_number()) << r.body;
  json::Value rows = AuditOf(srv, "get_system_status", 1, agent);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["agentId"], "a4bb8eb2");
  EXPECT_EQ(rows[0]["clientIp"], "127.0.0.1");
  EXPECT_EQ(rows[0]["args"], "null");
  EXPECT_EQ(rows[0]["success"], true);

  r = Http("GET", srv.Url("/api/v1/agent/config"), "", agent);
  EXPECT_EQ(Data(r),
            json::Parse(R"({"enabled":true,"hasToken":true,"permissionLevel":"read","rateLimit":60,"toolsCount":11})"));
  EXPECT_FALSE(Contains(r.body, "agent-token-1"));

  // At "read": the write tool is refused and audited; the MCP call is refused the same, unaudited.
  r = Http("POST", srv.Url("/api/v1/agent/query"), R"({"tool":"send_command","args":{"deviceId":"d1","command":"ON"}})",
           agent);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(Error(r), "Permission denied: requires higher access level");
  r = Http("POST", srv.Url("/api/mcp/call"), R"({"tool":"send_command","args":{"deviceId":"d1","command":"ON"}})",
           {"Authorization: Bearer mcp-token"});
  EXPECT_EQ(r.status, 403) << r.body;
  r = Http("POST", srv.Url("/api/v1/agent/query"), R"({"tool":"control_relay"})", agent);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(Error(r), "Tool not found: control_relay");
  EXPECT_EQ(Http("POST", srv.Url("/api/v1/agent/query"), R"({"args":{}})", agent).status, 400);
  rows = AuditOf(srv, "send_command", 1, agent);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["success"], false);
  EXPECT_EQ(rows[0]["error"], "Permission denied");
  EXPECT_EQ(rows[0]["durationMs"], 0);
  EXPECT_EQ(rows[0]["args"], R"({"command":"ON","deviceId":"d1"})");
  EXPECT_EQ(AuditOf(srv, "control_relay", 1, agent)[0]["error"], "Tool not found");
  auto tools = Data(Http("GET", srv.Url("/api/v1/agent/tools"), "", agent))["tools"];
  for (const auto& t : tools) {
    if (t["name"] == "send_command") {
      EXPECT_EQ(t["allowed"], false) << t;
    }
  }

  // Three rows: the bad body and the MCP call left none.
  auto all = Data(Http("GET", srv.Url("/api/v1/agent/audit"), "", agent));
  EXPECT_EQ(all["total"], 3) << all;
  EXPECT_EQ(all["entries"][0]["tool"], "control_relay");  // newest first
  EXPECT_EQ(Data(Http("GET", srv.Url("/api/v1/agent/audit?success=yes"), "", agent))["total"], 3);
  EXPECT_EQ(Data(Http("GET", srv.Url("/api/v1/agent/audit?success=false"), "", agent))["total"], 2);
  EXPECT_EQ(Data(Http("GET", srv.Url("/api/v1/agent/audit?limit=abc"), "", agent))["limit"], 50);
  auto none = Data(Http("GET", srv.Url("/api/v1/agent/audit?limit=0"), "", agent));
  EXPECT_EQ(none["entries"], json::Value::array());
  EXPECT_EQ(none["total"], 3);
  auto stats = Data(Http("GET", srv.Url("/api/v1/agent/audit/stats"), "", agent));
  EXPECT_EQ(stats["totalCalls"], 3);
  EXPECT_EQ(stats["failCount"], 2);
  EXPECT_NE(stats["lastCallAt"], "0001-01-01T00:00:00Z");

  // The audit writer is drained after the server has stopped taking and answering requests.
  EXPECT_EQ(srv.Stop(), 0);
  const std::string log = srv.Log();
  const size_t server = log.find("Stop: closing the server");
  const size_t audit = log.find("Stop: writing the agent audit log's last entries");
  ASSERT_NE(audit, std::string::npos) << log;
  EXPECT_LT(server, audit);
}

// The rate limit of one address at 60 a minute, on new connections each time; the pauses are part
// of what is tested, and every bound allows for a slow machine taking longer than asked.
TEST_F(AgentGateway, RateLimitPerAddress) {
  ServerProcess srv;
  srv.SetEnv("AGENT.AUTHTOKEN", "agent-token-1");
  srv.StartHealthy();
  const std::string bearer = "Bearer agent-token-1";
  auto get = [&](const std::string& from, const std::string& auth) {
    return RawRequest(from, "127.0.0.1", srv.Port(), "GET", "/api/v1/agent/health", auth).status;
  };
  ASSERT_EQ(get("127.0.0.3", bearer), 200) << "a source address of 127.0.0.0/8 could not be used";

  // Refused by the token check: no token spent.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(get("127.0.0.2", "Bearer nope"), 401);
  const auto start = Clock::now();
  int passed = 0;
  int status = 0;
  while ((status = get("127.0.0.2", bearer)) == 200) ++passed;
  const auto refusedAt = Clock::now();
  EXPECT_EQ(status, 429);
  // 60 at once, plus one for each whole second the burst itself took.
  const auto burstSeconds = std::chrono::duration_cast<std::chrono::seconds>(refusedAt - start).count();
  EXPECT_GE(passed, 60);
  EXPECT_LE(passed, 60 + burstSeconds + 1) << "burst of " << burstSeconds << " s";
  // Another address keeps its own bucket.
  EXPECT_EQ(get("127.0.0.4", bearer), 200);

  // A second after the refusal: one token. The refill sets the bucket's time to this request's.
  std::this_thread::sleep_until(refusedAt + 1050ms);
  const auto pass1At = Clock::now();
  EXPECT_EQ(get("127.0.0.2", bearer), 200);
  const auto pass1Done = Clock::now();
  // A pass that came late may have brought a second token; spend it, so the bucket is empty.
  for (int i = 0; i < 3 && get("127.0.0.2", bearer) == 200; ++i) {
  }
  if (Clock::now() - pass1At >= 1s) {
    GTEST_LOG_(INFO) << "the machine was too slow to time the half token";
    return;
  }

  // One and a half seconds after that refill: one token passes and the half is dropped with it.
  std::this_thread::sleep_until(pass1Done + 1500ms);
  const auto pass2At = Clock::now();
  EXPECT_EQ(get("127.0.0.2", bearer), 200);
  const auto pass2Done = Clock::now();
  std::this_thread::sleep_until(pass2At + 600ms);
  const int next = get("127.0.0.2", bearer);
  // Had the half token been kept, this request 0.6 s later would pass. The bounds hold only when
  // the refill added exactly one token (under 2 s since the last) and this answer came within
  // a second of it; a slower machine proves nothing here.
  if (pass2Done - pass1At < 2s && Clock::now() - pass2At < 1s) {
    EXPECT_EQ(next, 429);
  } else {
    GTEST_LOG_(INFO) << "the machine was too slow to tell the lost half token apart";
  }
}

TEST_F(AgentGateway, NoTokenMeansThisMachineOnlyAndReadWriteReachesTheBoard) {
  sim::BoardSim board;
  auto udp = board.StartUdp(0);
  ASSERT_TRUE(udp.ok()) << udp.error().Message();
  ServerProcess srv;
  srv.SetEnv("AGENT.PERMISSIONLEVEL", "readwrite");
  srv.SetEnv("AGENT.RATELIMIT", "100000");
  srv.StartHealthy();

  auto stats = Data(Http("GET", srv.Url("/api/v1/agent/audit/stats")));
  EXPECT_EQ(stats, json::Parse(R"({"totalCalls":0,"successCount":0,"failCount":0,"successRate":0,"avgDurationMs":0,)"
                               R"("lastCallAt":"0001-01-01T00:00:00Z","topTools":[]})"));

  auto r = Http("POST", srv.Url("/api/hardware/controllers"),
                json::Dump(json::Value{{"name", "Main"},
                                       {"type", "Arduino_Uno_R4_WiFi"},
                                       {"connection", {{"type", "network"}, {"ip", "127.0.0.1"}, {"port", *udp}}}}),
                kJson);
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string cid = Data(r)["id"];
  r = Http("POST", srv.Url("/api/hardware/devices"),
           json::Dump(json::Value{{"name", "Pump"},
                                  {"type", "ACTUATOR"},
                                  {"hardware", {{"parentId", cid}, {"port", "D7"}}},
                                  {"config", {{"driverId", "pump_generic"}}}}),
           kJson);
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string pump = Data(r)["id"];

  r = Http("GET", srv.Url("/api/v1/agent/tools"));
  ASSERT_EQ(r.status, 200) << r.body;
  const json::Value listed = Data(r)["tools"];
  for (const auto& t : listed) {
    if (t["name"] == "send_command") {
      EXPECT_EQ(t["allowed"], true) << t;
    }
  }

  auto query = [&](const json::Value& body) {
    return Http("POST", srv.Url("/api/v1/agent/query"), json::Dump(body), kJson);
  };
  r = query({{"tool", "send_command"}, {"args", {{"deviceId", pump}, {"command", "ON"}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Data(r)["command"], "ON");
  EXPECT_EQ(Data(r)["deviceId"], pump);
  EXPECT_TRUE(Data(r).contains("result")) << r.body;
  auto writes = CommandArgs(board);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0], json::Parse("[7,1]"));
  r = query({{"tool", "send_command"}, {"args", {{"deviceId", pump}, {"command", "on"}}}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Error(r), "command 'on' not allowed. Allowed commands: ON, OFF, READ");
  r = query({{"tool", "send_command"}});
  EXPECT_EQ(Error(r), "missing required argument: deviceId");
  r = query({{"tool", "send_command"}, {"args", {{"deviceId", pump}, {"command", "OFF"}}}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(CommandArgs(board).size(), 2u);

  // Every tool once, the busiest more often: the statistics show five, the busiest first.
  for (const char* tool : {"get_system_status", "list_devices", "read_sensor", "get_journal", "query_insights",
                           "get_sensor_history", "list_alerts", "get_active_plan", "list_flows", "get_resource_stats"})
    EXPECT_NE(query({{"tool", tool}}).status, 0);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(query({{"tool", "list_flows"}}).status, 200);
  // 4 + 10 + 2 rows.
  ASSERT_TRUE(WaitFor([&] { return Data(Http("GET", srv.Url("/api/v1/agent/audit/stats")))["totalCalls"] == 16; }));
  stats = Data(Http("GET", srv.Url("/api/v1/agent/audit/stats")));
  ASSERT_EQ(stats["topTools"].size(), 5u) << stats;
  EXPECT_EQ(stats["topTools"][0], json::Parse(R"({"Tool":"send_command","Count":4})"));
  EXPECT_EQ(stats["topTools"][1], json::Parse(R"({"Tool":"list_flows","Count":3})"));
  auto entries = Data(Http("GET", srv.Url("/api/v1/agent/audit?limit=-1")))["entries"];
  ASSERT_EQ(entries.size(), 16u);
  for (const auto& e : entries) EXPECT_EQ(e["agentId"], "dev-mode") << e;

  // From this host's own address, which is not a loopback one: refused without a token.
  const auto host = HostAddress();
  if (!host) GTEST_SKIP() << "this host has no non-loopback IPv4 address to call from";
  RawReply remote = RawRequest(*host, *host, srv.Port(), "GET", "/api/v1/agent/tools");
  EXPECT_EQ(remote.status, 403) << remote.body;
  EXPECT_EQ(
      json::Parse(remote.body),
      json::Parse(R"({"success":false,"error":"agent gateway: callers on other machines need agent.authToken"})"));
  remote = RawRequest(*host, *host, srv.Port(), "POST", "/api/mcp/call", "", R"({"tool":"list_flows"})");
  EXPECT_EQ(remote.status, 403) << remote.body;
  EXPECT_EQ(RawRequest(*host, *host, srv.Port(), "GET", "/api/mcp/health").status, 200);
  EXPECT_EQ(Data(Http("GET", srv.Url("/api/v1/agent/audit/stats")))["totalCalls"], 16);
}

TEST_F(AgentGateway, SwitchedOffFamiliesAreNotThere) {
  ServerProcess srv;
  srv.SetEnv("MCP.ENABLED", "false");
  srv.StartHealthy();
  for (const char* path : {"/api/mcp/health", "/api/v1/agent/health", "/api/mcp/tools"}) {
    auto r = Http("GET", srv.Url(path));
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(Body(r), json::Parse(R"({"error":"Route not found"})")) << path << " " << r.body;
  }
  EXPECT_TRUE(Contains(srv.Log(), "MCP Server DISABLED (config)")) << srv.Log();
}

}  // namespace
}  // namespace vm::e2e
