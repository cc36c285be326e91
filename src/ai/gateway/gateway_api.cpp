/*
 * Serves the tool gateway over HTTP in two route families, one for MCP clients and one for agents.
 * A guarded request passes the token check, and on agent routes the rate limit; a tool then runs
 * only after the body, tool lookup and permission checks, and the first failure decides the
 * status. Handlers read the configuration on each request, but the Enabled flags decide only at
 * registration whether routes exist. The handlers hold a reference to the MCPServer, which must
 * outlive them. Agent queries write audit entries; MCP calls do not.
 */
#include "gateway/gateway_api.h"

#include <arpa/inet.h>

#include <algorithm>

#include <chrono>
#include <functional>
#include <utility>
#include <variant>

#include "core/config.h"
#include "core/crypto.h"
#include "core/log.h"
#include "gateway/mcp_server.h"

namespace vm::gateway {
namespace {

// Seven characters long, a length that Guarded and BearerRefusal both rely on in substr(7); a
// change here needs a change in both.
constexpr const char* kBearerPrefix = "Bearer ";
constexpr const char* kAgentNeedsToken = "agent gateway: callers on other machines need agent.authToken";
constexpr const char* kMcpNeedsToken = "agent gateway: callers on other machines need mcp.authToken";
// The agent id when no token is configured, so that audit entries of local callers still name
// someone.
constexpr const char* kDevModeAgent = "dev-mode";

// Who is calling, as the checks before an agent route found it.
struct Caller {
  // The token's fingerprint or kDevModeAgent, never the token itself, since it ends up in the
  // audit log.
  std::string agentId;
  std::string ip;
};

// The token check shared by both families. Without a configured token only this machine is let
// in, since the gateway can switch actuators.
std::optional<http::Response> Refusal(const http::Request& req, const std::string& token, const std::string& ip,
                                      const char* needsToken) {
  if (token.empty()) {
    // 403 and not 401: with no token configured, there is no header the caller could send to be
    // let in.
    if (!IsLoopback(ip)) return http::FailReply(403, needsToken);
    return std::nullopt;
  }
  if (auto refusal = BearerRefusal(req, token)) return http::FailReply(401, *refusal);
  return std::nullopt;
}

using AgentHandler = std::function<http::Response(http::Request&, const Caller&)>;

// The bearer check, then the rate limit: a request refused by either spends nothing further and
// leaves no audit entry.
http::Handler Guarded(MCPServer& gw, AgentHandler handler) {
  return [&gw, handler = std::move(handler)](http::Request& req) {
    const config::AgentGatewayConfig& cfg = config::Get().AgentGateway;
    Caller caller{kDevModeAgent, ClientIp(req.remoteAddress)};
    // The token comes before the rate limit, so a caller with a wrong one does not use up the
    // allowance of others behind the same address.
    if (auto refused = Refusal(req, cfg.AuthToken, caller.ip, kAgentNeedsToken)) return std::move(*refused);
    // substr(7) would throw on a header shorter than that; the check above has already proved that
    // the prefix is there.
    if (!cfg.AuthToken.empty()) caller.agentId = TokenFingerprint(req.Header("Authorization").substr(7));
    // Counted by address and not by agent id, so callers behind one address share one limit.
    if (!gw.buckets.Allow(caller.ip, cfg.RateLimit))
      return http::FailReply(429, "Rate limit exceeded. Please try again later.");
    return handler(req, caller);
  };
}

http::Handler McpGuarded(http::Handler handler) {
  return [handler = std::move(handler)](http::Request& req) {
    // Only the token check applies to this family: there is no rate limit, and no Caller is passed
    // on because nothing is audited.
    if (auto refused = Refusal(req, config::Get().MCP.AuthToken, ClientIp(req.remoteAddress), kMcpNeedsToken))
      return std::move(*refused);
    return handler(req);
  };
}

struct CallBody {
  std::string tool;
  json::Value args;  // an object, or null when the body had none
};

// The body of a call or a query; the error's text when it cannot be used.
std::variant<CallBody, std::string> ReadCallBody(const http::Request& req) {
  std::string error;
  auto body = json::TryParse(req.body, &error);
  if (!body) return error;
  if (!body->is_object()) return std::string("the body must be a JSON object");
  CallBody out;
  // A null "args" is treated like a missing one and leaves out.args null, so tool handlers must
  // accept null as well as an object.
  if (const json::Value* args = json::Member(*body, "args"); args != nullptr && !args->is_null()) {
    if (!args->is_object()) return std::string("args must be a JSON object");
    out.args = *args;
  }
  const json::Value* tool = json::Member(*body, "tool");
  // Separates a wrong type from a missing name: {"tool": 5} gives "tool must be a string", while
  // an absent, null or empty tool gives "tool is required".
  if (tool != nullptr && !tool->is_null() && !tool->is_string()) return std::string("tool must be a string");
  if (tool == nullptr || !tool->is_string() || tool->get_ref<const std::string&>().empty())
    return std::string("tool is required");
  out.tool = tool->get<std::string>();
  return out;
}

json::Value ToolList(const MCPServer& gw, bool withLevels) {
  json::Value tools = json::Value::array();
  const std::string& level = config::Get().AgentGateway.PermissionLevel;
  for (const std::string& name : gw.tools.List()) {
    json::Value t = json::Value::object({{"name", name}, {"description", getToolDescription(name)}});
    // The list is not filtered by permission; agents instead see the level each tool needs and
    // whether the configured level reaches it.
    if (withLevels) {
      t["permission"] = RequiredLevel(name);
      t["allowed"] = HasPermission(level, name);
    }
    tools.push_back(std::move(t));
  }
  // Taken before the list is moved into the reply, after which its size could no longer be relied
  // on.
  const std::size_t count = tools.size();
  return json::Value::object({{"count", count}, {"tools", std::move(tools)}});
}

json::Value Health(const MCPServer& gw, const char* module, const char* name) {
  return json::Value::object({{"module", module},
                              {"status", "active"},
                              {"name", name},
                              {"version", gw.server.Version()},
                              {"tools", gw.tools.Size()}});
}

http::Response McpCall(MCPServer& gw, http::Request& req) {
  auto body = ReadCallBody(req);
  if (auto* error = std::get_if<std::string>(&body)) return http::FailReply(400, "Invalid request: " + *error);
  const CallBody& call = std::get<CallBody>(body);
  // The lookup comes before the permission check, so an unknown name gives 404 at any level.
  auto handler = gw.tools.Get(call.tool);
  if (!handler) return http::FailReply(404, "Tool not found: " + call.tool);
  // The same access level as the agents' queries: without it any caller could switch actuators.
  if (!HasPermission(config::Get().AgentGateway.PermissionLevel, call.tool))
    return http::FailReply(403, "Permission denied: requires higher access level");
  auto r = (*handler)(call.args);
  if (!r.ok()) return http::FailReply(500, r.error().Message());
  return http::Response::Json(200, http::Ok(std::move(*r)));
}

http::Response Query(MCPServer& gw, http::Request& req, const Caller& caller) {
  auto body = ReadCallBody(req);
  if (auto* error = std::get_if<std::string>(&body)) return http::FailReply(400, "Invalid request: " + *error);
  const CallBody& call = std::get<CallBody>(body);
  // Defined only once the body is readable, so a malformed request leaves no entry. Each path
  // below calls it exactly once.
  auto audit = [&](bool success, int64_t ms, const std::string& error) {
    gw.audit.LogAuditEntry(caller.agentId, caller.ip, call.tool, call.args, success, ms, error);
  };
  auto handler = gw.tools.Get(call.tool);
  if (!handler) {
    // The duration is 0 because the tool never ran; the same holds for a denied call.
    audit(false, 0, "Tool not found");
    return http::FailReply(404, "Tool not found: " + call.tool);
  }
  if (!HasPermission(config::Get().AgentGateway.PermissionLevel, call.tool)) {
    audit(false, 0, "Permission denied");
    return http::FailReply(403, "Permission denied: requires higher access level");
  }
  // The steady clock keeps the duration right even if the system time is set meanwhile. The cast
  // drops fractions, so 1.9 ms is recorded as 1.
  const auto start = std::chrono::steady_clock::now();
  auto r = (*handler)(call.args);
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  if (!r.ok()) {
    audit(false, ms, r.error().Message());
    return http::FailReply(500, r.error().Message());
  }
  audit(true, ms, "");
  // Built by hand instead of through http::Ok, with the tool and its duration beside the data.
  json::Value reply = json::Value::object();
  reply["success"] = true;
  reply["data"] = std::move(*r);
  reply["tool"] = call.tool;
  reply["executionMs"] = ms;
  return http::Response::Json(200, reply);
}

http::Response AuditListing(const MCPServer& gw, const http::Request& req) {
  AuditQuery q;
  // Only the leading number counts: "20abc" gives 20, while "abc" keeps the default of 50. A
  // negative limit lists everything.
  if (auto v = req.Query("limit"))
    if (auto n = LeadingInteger(*v)) q.limit = *n;
  if (auto v = req.Query("offset"))
    if (auto n = LeadingInteger(*v)) q.offset = *n;
  q.tool = req.QueryOr("tool", "");
  const std::string success = req.QueryOr("success", "");
  // Other values, such as "1" or "TRUE", leave the filter unset, and both outcomes are listed.
  if (success == "true") q.success = true;
  if (success == "false") q.success = false;
  auto page = gw.audit.List(q);
  if (!page.ok()) {
    // The cause goes to the log, and the caller gets only a fixed text.
    log::Error("Failed to fetch audit log", {{"error", page.error()}});
    return http::FailReply(500, "Failed to fetch audit log");
  }
  json::Value entries = json::Value::array();
  for (const auto& e : page->entries) entries.push_back(e.ToJson());
  // The limit and offset are returned as applied, so a caller whose value could not be read sees
  // the default that was used.
  return http::Response::Json(
      200, http::Ok(json::Value::object(
               {{"entries", std::move(entries)}, {"total", page->total}, {"limit", q.limit}, {"offset", q.offset}})));
}

http::Response AgentConfig(const MCPServer& gw) {
  const config::AgentGatewayConfig& cfg = config::Get().AgentGateway;
  // The token itself is never part of a reply.
  return http::Response::Json(200, http::Ok(json::Value::object({{"enabled", cfg.Enabled},
                                                                 {"hasToken", !cfg.AuthToken.empty()},
                                                                 {"permissionLevel", cfg.PermissionLevel},
                                                                 {"rateLimit", cfg.RateLimit},
                                                                 {"toolsCount", gw.tools.Size()}})));
}

}  // namespace

// Strips the port from the forms an address can take: "[::1]:8080" gives "::1", "host:8080" gives
// "host", and a bare "::1" comes back unchanged.
std::string ClientIp(const std::string& remoteAddress) {
  if (!remoteAddress.empty() && remoteAddress.front() == '[') {
    const auto close = remoteAddress.find(']');
    // The length is close - 1 because the text starts at index 1: in "[::1]:80" the bracket is at
    // 4, so three characters are taken. Without a closing bracket the rest is returned.
    return close == std::string::npos ? remoteAddress.substr(1) : remoteAddress.substr(1, close - 1);
  }
  const auto colon = remoteAddress.rfind(':');
  // More than one colon without brackets is a bare IPv6 address.
  if (colon == std::string::npos || remoteAddress.find(':') != colon) return remoteAddress;
  return remoteAddress.substr(0, colon);
}

bool IsLoopback(const std::string& ip) {
  // Large enough for either family; inet_pton writes the bytes in network order, so buf[0] is the
  // first number of an IPv4 address.
  unsigned char buf[16];
  // The whole block beginning with 127 is loopback, not just its first address.
  if (inet_pton(AF_INET, ip.c_str(), buf) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, ip.c_str(), buf) == 1) {
    static const unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // A socket serving both families shows an IPv4 caller as an IPv6 address with this prefix; the
    // IPv4 bytes follow it, so the 127 is looked for at index 12.
    static const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(buf, buf + 16, kLoopback6)) return true;
    return std::equal(buf, buf + 12, kMappedPrefix) && buf[12] == 127;
  }
  // Text that is no address, the empty string included, counts as remote, so without a configured
  // token it is refused.
  return false;
}

std::string TokenFingerprint(const std::string& token) {
  crypto::Sha256 sha;
  sha.Update(token);
  // Eight hex digits are 32 bits of the hash: the same token always gets the same id, and the log
  // can tell tokens apart without holding them.
  return sha.HexDigest().substr(0, 8);
}

std::optional<std::string> BearerRefusal(const http::Request& req, const std::string& configured) {
  const std::string header = req.Header("Authorization");
  if (header.empty()) return std::string("Missing Authorization header");
  // The comparison is case-sensitive and includes the space, so "bearer x" is refused as a wrong
  // format.
  if (!header.starts_with(kBearerPrefix))
    return std::string("Invalid Authorization header format (expected: Bearer <token>)");
  // Exactly the prefix is dropped, so a second space would count as part of the token. The view
  // points into the local header, which therefore has to be a named variable.
  if (!crypto::SecretsEqual(std::string_view(header).substr(7), configured)) return std::string("Invalid token");
  return std::nullopt;
}

void RegisterMCPRoutes(const http::Routes::Group& mcp, MCPServer* gateway) {
  // Checked before the pointer, so a missing gateway is worth a warning only when the routes are
  // wanted.
  if (!config::Get().MCP.Enabled) {
    log::Info("MCP routes NOT registered (disabled in config)");
    return;
  }
  if (gateway == nullptr) {
    log::Warn("MCP Server not initialized, skipping route registration");
    return;
  }
  // The reference names the server itself, not the pointer parameter, so the handlers may keep it
  // after this function returns.
  MCPServer& gw = *gateway;
  // Registered without McpGuarded, so it answers without a token, unlike the two routes below.
  mcp.Get("/health", [&gw](http::Request&) { return http::Response::Json(200, Health(gw, "mcp", kServerName)); });
  mcp.Get("/tools",
          McpGuarded([&gw](http::Request&) { return http::Response::Json(200, http::Ok(ToolList(gw, false))); }));
  mcp.Post("/call", McpGuarded([&gw](http::Request& req) { return McpCall(gw, req); }));
  log::Info("✅ MCP routes registered", {{"prefix", "/mcp"}, {"tools", gw.tools.Size()}});
}

void RegisterAgentRoutes(const http::Routes::Group& v1, MCPServer* gateway) {
  if (!config::Get().AgentGateway.Enabled) {
    log::Info("Agent Gateway routes NOT registered (disabled in config)");
    return;
  }
  if (gateway == nullptr) {
    log::Warn("MCP Server not initialized, skipping Agent Gateway registration");
    return;
  }
  MCPServer& gw = *gateway;
  // All routes of this group go through Guarded, health included, so even a health probe needs the
  // token and counts against the rate limit.
  const http::Routes::Group agent = v1.Sub("/agent");
  agent.Get("/health", Guarded(gw, [&gw](http::Request&, const Caller&) {
              return http::Response::Json(200, Health(gw, "agent-gateway", "VornaLumen Agent API"));
            }));
  agent.Get("/tools", Guarded(gw, [&gw](http::Request&, const Caller&) {
              return http::Response::Json(200, http::Ok(ToolList(gw, true)));
            }));
  agent.Post("/query", Guarded(gw, [&gw](http::Request& req, const Caller& c) { return Query(gw, req, c); }));
  agent.Get("/audit", Guarded(gw, [&gw](http::Request& req, const Caller&) { return AuditListing(gw, req); }));
  agent.Get("/audit/stats", Guarded(gw, [&gw](http::Request&, const Caller&) {
              return http::Response::Json(200, http::Ok(gw.audit.Stats().ToJson()));
            }));
  agent.Get("/config", Guarded(gw, [&gw](http::Request&, const Caller&) { return AgentConfig(gw); }));
  log::Info("✅ Agent Gateway routes registered", {{"prefix", "/api/v1/agent"}, {"tools", gw.tools.Size()}});
}

}  // namespace vm::gateway
