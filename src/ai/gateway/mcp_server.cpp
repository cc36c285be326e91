/*
 * Builds the gateway at start-up and turns plain tool handlers into protocol handlers. InitServer
 * reads the configuration, creates the MCPServer and passes its two tool tables to
 * registerAllTools, which puts a wrapped handler into the ProtocolServer and the plain one into
 * the ToolRegistry. The definitions sit in a vector without a lock, so they must be complete
 * before several threads call them.
 */
#include "gateway/mcp_server.h"

#include <utility>

#include "core/config.h"
#include "core/log.h"

namespace vm::gateway {

ProtocolServer::ProtocolServer(std::string name, std::string version)
    : name_(std::move(name)),
      version_(std::move(version)),
      capabilities_(json::Value::object({{"tools", json::Value::object({{"listChanged", true}})}})) {}

Status ProtocolServer::AddTool(ToolDefinition tool) {
  for (const auto& t : tools_)
    if (t.name == tool.name) return Error("tool " + tool.name + " is already defined");
  tools_.push_back(std::move(tool));
  return {};
}

ToolResult ProtocolServer::Call(const std::string& name, const json::Value& arguments) const {
  for (const auto& t : tools_)
    if (t.name == name) return t.handler(arguments);
  return {true, "tool not found: " + name};
}

ProtocolHandler createMCPHandler(ToolHandler handler) {
  // The lambda owns its handler, so the definition does not depend on the NamedTool list it was
  // built from.
  return [handler = std::move(handler)](const json::Value& arguments) -> ToolResult {
    if (!arguments.is_object()) return {true, "invalid arguments format"};
    auto r = handler(arguments);
    if (!r.ok()) return {true, r.error().Message()};
    return {false, json::FormatV(*r)};
  };
}

MCPServer::MCPServer(db::Database& db, std::string version) : server(kServerName, std::move(version)), audit(db) {}

Status registerAllTools(ProtocolServer& server, ToolRegistry& registry, const std::vector<NamedTool>& tools) {
  for (const auto& t : tools) {
    ToolDefinition def{t.name, getToolDescription(t.name), getToolInputSchema(t.name), createMCPHandler(t.handler)};
    // The definition goes first because AddTool refuses a duplicate, whereas Register would
    // silently replace the earlier handler. Tools added before the refusal stay in both tables.
    if (Status st = server.AddTool(std::move(def)); !st) return st;
    registry.Register(t.name, t.handler);
    if (RequiredLevel(t.name) != kLevelRead) log::Debug("Registered MCP write tool", {{"name", t.name}});
  }
  return {};
}

Result<std::shared_ptr<MCPServer>> InitServer(db::Database& db, const std::vector<NamedTool>& tools,
                                              const std::string& version) {
  if (!config::Get().MCP.Enabled) {
    log::Info("MCP Server DISABLED (config)");
    // Success with a null pointer: callers must test the pointer as well as the result.
    return std::shared_ptr<MCPServer>();
  }
  log::Info("🔌 Initializing MCP Server...");
  auto gateway = std::make_shared<MCPServer>(db, version);
  if (Status st = registerAllTools(gateway->server, gateway->tools, tools); !st)
    return Error::Wrap("failed to register MCP tools: ", st.error());
  log::Info("✅ MCP Server initialized",
            {{"tools", static_cast<int64_t>(gateway->tools.Size())}, {"name", kServerName}, {"version", version}});
  return gateway;
}

}  // namespace vm::gateway
