#pragma once
// The two REST families of the tool gateway: /api/mcp (health, tool list, tool call; a bearer
// token of its own) and /api/v1/agent (health, tool list with access levels, query, audit log,
// audit statistics, configuration; bearer token, per-client rate limit, an audit entry per query).
// Without a configured token a family answers callers on this machine only.
#include <optional>
#include <string>

#include "core/http_message.h"
#include "core/http_routes.h"

namespace vm::gateway {

struct MCPServer;

// The IP of the connection's remote end, "ip:port" or "[v6]:port" as the server gives it, without
// the port (and the brackets).
std::string ClientIp(const std::string& remoteAddress);
// 127.0.0.0/8 or ::1.
bool IsLoopback(const std::string& ip);
// The first 8 lower-case hexadecimal digits of the token's SHA-256 digest.
std::string TokenFingerprint(const std::string& token);
// The bearer check against `configured` (not empty): the refusal's text, or nullopt when the
// request's "Authorization" header carries exactly "Bearer <configured>".
std::optional<std::string> BearerRefusal(const http::Request& req, const std::string& configured);

// /health, /tools and /call on `mcp` (the group /api/mcp), when mcp.enabled and the gateway exists.
void RegisterMCPRoutes(const http::Routes::Group& mcp, MCPServer* gateway);
// /agent and its six routes below `v1` (the group /api/v1), when agent.enabled and the gateway
// exists.
void RegisterAgentRoutes(const http::Routes::Group& v1, MCPServer* gateway);

}  // namespace vm::gateway
