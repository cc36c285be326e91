// The two REST families through a router, as the server dispatches them: the token checks and
// their refusal texts, the fail-closed rule for callers on other machines, the access levels of
// the query and of the MCP call, bad bodies, and which requests leave an audit entry.
#include "gateway/gateway_api.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
#include "gateway/mcp_server.h"
#include "gateway_fixture.h"
#include "http/router.h"

namespace vm::gateway {
namespace {

// Drives the routes in process through the router, without a socket. The settings are global to
// the process, so each test starts from default gateway sections and the earlier settings are put
// back afterwards.
class GatewayApi : public GatewayFixture {
 protected:
  void SetUp() override {
    GatewayFixture::SetUp();
    // A fatal assertion in the base set-up leaves only that function, so this one has to stop by
    // itself.
    if (HasFatalFailure()) return;
    saved_ = config::Get();
    config::Mutable().MCP = {};
    config::Mutable().AgentGateway = {};
  }
  void TearDown() override {
    config::Mutable() = saved_;
    // The audit log writes to the base fixture's database, so it must stop before the base tears
    // that down. The gateway is null when a test never built it or built it with MCP disabled.
    if (gw_) gw_->audit.Shutdown();
    // The routes hold a plain pointer to the gateway, so the router goes first.
    router_.reset();
    gw_.reset();
    GatewayFixture::TearDown();
  }

  // Builds the gateway and the routes under the settings as the test left them.
  void Build() {
    // Tests change the settings before calling this, since the routes and the gateway are made
    // from them here. The result can be ok and still hold a null pointer, which the registration
    // calls below accept.
    auto gw = InitServer(*db_, MakeTools(Services()), "9.9.9");
    ASSERT_TRUE(gw.ok());
    gw_ = *gw;
    router_ = std::make_unique<http::Router>();
    const http::Router::Group api = router_->Prefix("/api");
    RegisterMCPRoutes(api.Sub("/mcp"), gw_.get());
    RegisterAgentRoutes(api.Sub("/v1"), gw_.get());
  }

  // The defaults describe a caller on this machine without a token. An empty `auth` leaves the
  // header out entirely, which is a different case from sending an empty one.
  http::Response Send(const std::string& method, const std::string& target, const std::string& body = "",
                      const std::string& auth = "", const std::string& remote = "127.0.0.1:40000") {
    http::Request req;
    req.method = method;
    http::SetTarget(req, target);
    req.body = body;
    req.remoteAddress = remote;
    if (!auth.empty()) req.headers["authorization"] = auth;
    return router_->Dispatch(req);
  }
  int64_t AuditRows() {
    gw_->audit.Drain();
    auto p = gw_->audit.List({});
    // A failed listing answers -1, so it cannot pass for an empty log where a test expects 0 rows.
    return p.ok() ? p->total : -1;
  }

  config::Config saved_;
  std::shared_ptr<MCPServer> gw_;
  std::unique_ptr<http::Router> router_;
};

TEST(GatewayAuth, AddressesFingerprintsAndTheBearerCheck) {
  // The port and the brackets around an IPv6 address are removed, but a zone such as "%eth0"
  // stays. Text without a port comes back unchanged.
  EXPECT_EQ(ClientIp("127.0.0.1:5555"), "127.0.0.1");
  EXPECT_EQ(ClientIp("[::1]:80"), "::1");
  EXPECT_EQ(ClientIp("[fe80::1%eth0]:80"), "fe80::1%eth0");
  EXPECT_EQ(ClientIp("10.1.2.3"), "10.1.2.3");
  EXPECT_EQ(ClientIp(""), "");
  for (const char* ip : {"127.0.0.1", "127.200.3.4", "::1"}) EXPECT_TRUE(IsLoopback(ip)) << ip;
  // The check works on addresses and resolves no names, so "localhost" is refused, as are the
  // empty text and the wildcard address 0.0.0.0.
  for (const char* ip : {"10.0.0.1", "128.0.0.1", "::2", "fe80::1", "", "localhost", "0.0.0.0"})
    EXPECT_FALSE(IsLoopback(ip)) << ip;
  // The fingerprint is the first eight hex digits of the token's SHA-256. Later tests expect these
  // same two values as the agent id in the audit log.
  EXPECT_EQ(TokenFingerprint("agent-token-1"), "a4bb8eb2");
  EXPECT_EQ(TokenFingerprint("abc"), "ba7816bf");
  EXPECT_EQ(TokenFingerprint("x").size(), 8u);

  struct Case {
    std::string header;
    std::optional<std::string> refusal;
  };
  // The scheme is case-sensitive and must be followed by a blank. Everything after that first
  // blank is the token, so an extra blank before or after "tok" gives a wrong token and not a
  // wrong format. "to" and "tokk" show that neither a prefix nor a longer text is accepted.
  const Case cases[] = {
      {"", "Missing Authorization header"},
      {"bearer tok", "Invalid Authorization header format (expected: Bearer <token>)"},
      {"Bearer", "Invalid Authorization header format (expected: Bearer <token>)"},
      {"Basic tok", "Invalid Authorization header format (expected: Bearer <token>)"},
      {"Bearer  tok", "Invalid token"},
      {"Bearer tok ", "Invalid token"},
      {"Bearer to", "Invalid token"},
      {"Bearer tokk", "Invalid token"},
      {"Bearer tok", std::nullopt},
  };
  for (const auto& c : cases) {
    http::Request req;
    if (!c.header.empty()) req.headers["authorization"] = c.header;
    EXPECT_EQ(BearerRefusal(req, "tok"), c.refusal) << c.header;
  }
}

// Neither family has a token here, so the caller's address decides. Each refusal names the setting
// of its own family.
TEST_F(GatewayApi, WithoutATokenOnlyThisMachineIsAnswered) {
  Build();
  const std::string remote = "192.168.7.9:51000";
  auto r = Send("GET", "/api/v1/agent/tools", "", "", remote);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(
      json::Parse(r.body),
      json::Parse(R"({"success":false,"error":"agent gateway: callers on other machines need agent.authToken"})"));
  r = Send("POST", "/api/v1/agent/query", R"({"tool":"list_flows"})", "", remote);
  EXPECT_EQ(r.status, 403);
  r = Send("GET", "/api/mcp/tools", "", "", remote);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(json::Parse(r.body),
            json::Parse(R"({"success":false,"error":"agent gateway: callers on other machines need mcp.authToken"})"));
  r = Send("POST", "/api/mcp/call", R"({"tool":"list_flows"})", "", remote);
  EXPECT_EQ(r.status, 403);
  // The MCP health route stays open to other machines even while the rest of the family refuses
  // them.
  EXPECT_EQ(Send("GET", "/api/mcp/health", "", "", remote).status, 200);
  // The refused query above must leave no audit entry; a query is logged only once it has passed
  // the access check.
  EXPECT_EQ(AuditRows(), 0);

  // The IPv6 loopback address counts as this machine. With no token to take a fingerprint of, the
  // audit entry names the agent "dev-mode".
  r = Send("POST", "/api/v1/agent/query", R"({"tool":"list_flows"})", "", "[::1]:4000");
  EXPECT_EQ(r.status, 200) << r.body;
  gw_->audit.Drain();
  auto page = gw_->audit.List({});
  ASSERT_EQ(page->entries.size(), 1u);
  EXPECT_EQ(page->entries[0].AgentID, "dev-mode");
  EXPECT_EQ(page->entries[0].ClientIP, "::1");
}

// Once a token is set, the address no longer matters and the refusal changes from 403 to 401. The
// two tokens are not interchangeable: each family refuses the other's.
TEST_F(GatewayApi, AConfiguredTokenAdmitsAnyAddressThatPresentsIt) {
  config::Mutable().AgentGateway.AuthToken = "agent-token-1";
  config::Mutable().MCP.AuthToken = "mcp-token";
  Build();
  const std::string remote = "192.168.7.9:51000";
  auto r = Send("GET", "/api/v1/agent/tools", "", "", remote);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(json::Parse(r.body), json::Parse(R"({"success":false,"error":"Missing Authorization header"})"));
  r = Send("GET", "/api/v1/agent/tools", "", "Bearer mcp-token", remote);
  EXPECT_EQ(json::Parse(r.body), json::Parse(R"({"success":false,"error":"Invalid token"})"));
  r = Send("POST", "/api/v1/agent/query", R"({"tool":"list_flows"})", "Bearer agent-token-1", remote);
  EXPECT_EQ(r.status, 200) << r.body;
  r = Send("GET", "/api/mcp/tools", "", "Bearer agent-token-1", remote);
  EXPECT_EQ(r.status, 401);
  r = Send("GET", "/api/mcp/tools", "", "Bearer mcp-token", remote);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::Parse(r.body)["data"]["count"], 11);
  gw_->audit.Drain();
  auto page = gw_->audit.List({});
  // Of all the requests so far only the accepted agent query is logged; listing the tools leaves
  // no entry in either family.
  ASSERT_EQ(page->entries.size(), 1u);
  EXPECT_EQ(page->entries[0].AgentID, "a4bb8eb2");
  EXPECT_EQ(page->entries[0].ClientIP, "192.168.7.9");
  // The reply tells whether a token is set, without the token itself. Apart from that it shows the
  // default settings that the set-up put in place.
  r = Send("GET", "/api/v1/agent/config", "", "Bearer agent-token-1", remote);
  EXPECT_EQ(
      json::Parse(r.body),
      json::Parse(
          R"({"success":true,"data":{"enabled":true,"hasToken":true,"permissionLevel":"read","rateLimit":60,"toolsCount":11}})"));
}

TEST_F(GatewayApi, LevelsBadBodiesAndUnknownTools) {
  Build();
  struct Case {
    std::string body;
    int status;
    std::string error;  // "" for success
    bool audited;
  };
  // The first seven bodies are refused before a tool is looked up and leave no audit entry. From
  // the unknown tool on, the request names a tool and is logged whatever the outcome: not found,
  // denied, failed or successful. Null arguments are accepted like missing ones, but a list is
  // not.
  const Case cases[] = {
      {"", 400, "Invalid request: EOF", false},
      {"{", 400, "", false},
      {"[1]", 400, "Invalid request: the body must be a JSON object", false},
      {R"({"args":{}})", 400, "Invalid request: tool is required", false},
      {R"({"tool":""})", 400, "Invalid request: tool is required", false},
      {R"({"tool":5})", 400, "Invalid request: tool must be a string", false},
      {R"({"tool":"list_flows","args":[1]})", 400, "Invalid request: args must be a JSON object", false},
      {R"({"tool":"control_relay"})", 404, "Tool not found: control_relay", true},
      {R"({"tool":"send_command","args":{"deviceId":"P1","command":"ON"}})", 403,
       "Permission denied: requires higher access level", true},
      {R"({"tool":"read_sensor","args":{"deviceId":"P1"}})", 500, "device P1 is not a sensor (type: ACTUATOR)", true},
      {R"({"tool":"list_flows","args":null})", 200, "", true},
  };
  int64_t audited = 0;
  for (const auto& c : cases) {
    auto r = Send("POST", "/api/v1/agent/query", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    auto reply = json::Parse(r.body);
    // An empty expected text skips the comparison, so for the body "{" only the status is checked.
    if (!c.error.empty()) {
      EXPECT_EQ(reply["error"], c.error) << c.body;
    }
    if (c.status == 200) {
      EXPECT_EQ(reply["tool"], "list_flows");
      EXPECT_TRUE(reply["executionMs"].is_number());
    }
    if (c.audited) ++audited;
    // Checked after each request, so a wrong entry is pinned to its body. The count stays at 0 for
    // seven cases and then rises to 4.
    EXPECT_EQ(AuditRows(), audited) << c.body;
  }
  AuditQuery commands;
  commands.tool = "send_command";
  auto page = gw_->audit.List(commands);
  ASSERT_EQ(page->entries.size(), 1u);
  // The log keeps a shorter text than the reply, which adds "requires higher access level".
  EXPECT_EQ(page->entries[0].Error, "Permission denied");
  EXPECT_EQ(page->entries[0].Args, R"({"command":"ON","deviceId":"P1"})");

  // The MCP call holds the same level and writes nothing to the audit log.
  auto r = Send("POST", "/api/mcp/call", R"({"tool":"send_command","args":{"deviceId":"P1","command":"ON"}})");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(json::Parse(r.body),
            json::Parse(R"({"success":false,"error":"Permission denied: requires higher access level"})"));
  r = Send("POST", "/api/mcp/call", R"({"tool":"get_system_status"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json::Parse(r.body)["data"]["status"], "operational");
  EXPECT_EQ(json::Parse(Send("POST", "/api/mcp/call", R"({"tool":"nope"})").body),
            json::Parse(R"({"success":false,"error":"Tool not found: nope"})"));
  EXPECT_EQ(AuditRows(), audited);
  // The denied commands of both families were stopped before anything was sent to the board.
  EXPECT_TRUE(board_.Received().empty());

  // A tool above the caller's level is still listed and counted, but marked as not allowed.
  auto tools = json::Parse(Send("GET", "/api/v1/agent/tools").body)["data"];
  EXPECT_EQ(tools["count"], 11);
  for (const auto& t : tools["tools"])
    if (t["name"] == "send_command") {
      EXPECT_EQ(t["permission"], "write");
      EXPECT_EQ(t["allowed"], false);
    }
}

TEST_F(GatewayApi, ReadWriteSendsTheCommandToTheBoard) {
  // Only the agent gateway's level is raised, yet the MCP call below succeeds as well: both
  // families follow this one setting.
  config::Mutable().AgentGateway.PermissionLevel = "readwrite";
  Build();
  auto r = Send("POST", "/api/v1/agent/query", R"({"tool":"send_command","args":{"deviceId":"P1","command":"ON"}})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::Parse(r.body)["data"]["command"], "ON");
  r = Send("POST", "/api/mcp/call", R"({"tool":"send_command","args":{"deviceId":"P1","command":"OFF"}})");
  ASSERT_EQ(r.status, 200) << r.body;
  int writes = 0;
  // Counts only the write lines, so other traffic to the board does not disturb the result. One
  // write is expected from each family.
  for (const auto& line : board_.Received()) writes += line.find("DIGITAL_WRITE") != std::string::npos ? 1 : 0;
  EXPECT_EQ(writes, 2);
}

TEST_F(GatewayApi, MixedCaseReadWriteAllowsReadToolsOnly) {
  // The level is compared exactly, so a spelling with other capitals grants no write access and
  // leaves the caller with the read tools.
  config::Mutable().AgentGateway.PermissionLevel = "ReadWrite";
  config::Mutable().AgentGateway.AuthToken = "abc";
  Build();
  auto r = Send("POST", "/api/v1/agent/query", R"({"tool":"send_command","args":{"deviceId":"P1","command":"ON"}})",
                "Bearer abc");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(Send("POST", "/api/v1/agent/query", R"({"tool":"list_flows"})", "Bearer abc").status, 200);
  EXPECT_TRUE(board_.Received().empty());
  gw_->audit.Drain();
  auto page = gw_->audit.List({});
  // The denied command and the successful listing are both logged, under the fingerprint of the
  // token "abc".
  ASSERT_EQ(page->entries.size(), 2u);
  for (const auto& e : page->entries) EXPECT_EQ(e.AgentID, "ba7816bf");
}

TEST_F(GatewayApi, RefusedRequestsSpendNoToken) {
  config::Mutable().AgentGateway.AuthToken = "t";
  config::Mutable().AgentGateway.RateLimit = 3;
  Build();
  // The token is checked before the rate limit. If these ten refusals were counted, the limit of 3
  // would be used up and the accepted calls below would fail.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Send("GET", "/api/v1/agent/health", "", "Bearer x").status, 401);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Send("GET", "/api/v1/agent/health", "", "Bearer t").status, 200);
  // Health calls and queries draw on the same allowance: three health calls leave nothing for this
  // query. It is turned away before it reaches the audit log.
  auto r = Send("POST", "/api/v1/agent/query", R"({"tool":"list_flows"})", "Bearer t");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(json::Parse(r.body),
            json::Parse(R"({"success":false,"error":"Rate limit exceeded. Please try again later."})"));
  EXPECT_EQ(AuditRows(), 0);
  // Another port of the same address shares the bucket; another address has its own.
  EXPECT_EQ(Send("GET", "/api/v1/agent/health", "", "Bearer t", "127.0.0.1:1").status, 429);
  EXPECT_EQ(Send("GET", "/api/v1/agent/health", "", "Bearer t", "127.0.0.2:1").status, 200);
}

TEST_F(GatewayApi, TheFamiliesFollowTheirSettings) {
  config::Mutable().AgentGateway.Enabled = false;
  Build();
  // A disabled family is not registered at all, so its paths match no route, while the other
  // family keeps working.
  EXPECT_EQ(router_->Match("GET", "/api/v1/agent/health", nullptr), nullptr);
  EXPECT_NE(router_->Match("GET", "/api/mcp/health", nullptr), nullptr);
  // The health reply keeps the order of its keys.
  EXPECT_EQ(Send("GET", "/api/mcp/health").body,
            R"({"module":"mcp","status":"active","name":"VornaLumen","version":"9.9.9","tools":11})");

  config::Mutable().AgentGateway.Enabled = true;
  config::Mutable().MCP.Enabled = false;
  Build();
  // Switching MCP off removes both families even though the agent gateway is enabled, since both
  // are served by the one gateway object that is then not created.
  EXPECT_EQ(gw_, nullptr);
  EXPECT_TRUE(router_->Routes().empty());
}

}  // namespace
}  // namespace vm::gateway
