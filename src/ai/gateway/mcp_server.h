#pragma once
// The gateway object: the tool registry, the protocol server object that holds the same tools as
// definitions, the audit log of the agent queries and the agents' rate-limit buckets. Built once at
// start-up by InitServer when mcp.enabled is true; the two REST families (gateway/gateway_api.h)
// are its only way in, since no transport of the protocol is opened.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "gateway/audit.h"
#include "gateway/rate_limit.h"
#include "gateway/tools.h"

namespace vm::gateway {

inline constexpr const char* kServerName = "VornaLumen";

// What a protocol call answers: a text result, or an error result carrying the error's text.
struct ToolResult {
  bool isError = false;
  std::string text;
};
// A tool as the protocol server calls it, with the call's arguments as sent.
using ProtocolHandler = std::function<ToolResult(const json::Value& arguments)>;

struct ToolDefinition {
  std::string name;
  std::string description;
  json::Value inputSchema;
  ProtocolHandler handler;
};

// The protocol server object: its identity, its capabilities and its tool definitions. Filled at
// start-up and read-only afterwards.
class ProtocolServer {
 public:
  ProtocolServer(std::string name, std::string version);

  const std::string& Name() const { return name_; }
  const std::string& Version() const { return version_; }
  // {"tools": {"listChanged": true}}
  const json::Value& Capabilities() const { return capabilities_; }
  // A second definition of one name is refused.
  Status AddTool(ToolDefinition tool);
  const std::vector<ToolDefinition>& Tools() const { return tools_; }
  // The definition's handler run with `arguments`; an error result for an unknown name.
  ToolResult Call(const std::string& name, const json::Value& arguments) const;

 private:
  std::string name_;
  std::string version_;
  json::Value capabilities_;
  std::vector<ToolDefinition> tools_;
};

// The protocol adapter: arguments that are not an object answer the error result "invalid
// arguments format"; a tool's error its text as an error result; a result its "%v" text.
ProtocolHandler createMCPHandler(ToolHandler handler);

struct MCPServer {
  explicit MCPServer(db::Database& db, std::string version);

  ProtocolServer server;
  ToolRegistry tools;
  AuditLog audit;
  ClientBuckets buckets;
};

// Defines every tool on both sides, in registration order, "send_command" last.
Status registerAllTools(ProtocolServer& server, ToolRegistry& registry, const std::vector<NamedTool>& tools);

// Null without an error when mcp.enabled is false; "failed to register MCP tools: <cause>" when a
// definition is refused. `version` is the program's version text.
Result<std::shared_ptr<MCPServer>> InitServer(db::Database& db, const std::vector<NamedTool>& tools,
                                              const std::string& version);

}  // namespace vm::gateway
