#pragma once
// Turns a stored flow graph into the graph one run walks: a block and a runner per node, and per
// node a table from outcome handle to the next node.
//
//   Compiler compiler(registry);
//   Result<ExecutableFlow> flow = compiler.Compile(&definition);
//   std::string next = flow->StartNode->GetNextNodeID(handle.empty() ? "default" : handle);
//
// A compiled graph belongs to one run; its blocks are fresh for every compile. Only a node whose
// block cannot be made fails a compile: graphs without or with several start nodes, with cycles,
// unreachable nodes, dead ends or links to unknown nodes all compile.
#include <map>
#include <memory>
#include <string>

#include "automation/block.h"
#include "automation/flow.h"
#include "core/error.h"

namespace vm::automation {

// One compiled node.
struct RuntimeNode {
  std::string ID;
  std::string Type;
  std::string Label;  // params "label"
  std::shared_ptr<BlockExecutor> Executor;
  BlockRunner Runner;
  std::map<std::string, std::string> Transitions;  // handle to next node id; each names a compiled node
  std::string NotificationChannelID;               // data "notificationChannelId"
  std::string NotificationMode;                    // data "notificationMode"

  // The transition of `handle`, else of "source", else of "default"; empty when none of them.
  std::string GetNextNodeID(const std::string& handle) const;
};

struct ExecutableFlow {
  std::string ID;
  std::string Name;
  std::map<std::string, std::shared_ptr<RuntimeNode>> Nodes;  // by node id
  std::shared_ptr<RuntimeNode> StartNode;                     // a node of type "START"; null without one
};

class Compiler {
 public:
  // The registry must outlive the compiler.
  explicit Compiler(const BlockRegistry& registry) : registry_(registry) {}

  // Fails with "flow definition is nil" without a definition, and with "create block %s failed: %w"
  // (node id, the registry's or factory's error) at the first node whose block cannot be made.
  // Writes a console line for every jump it wires and for every jump target it cannot find.
  Result<ExecutableFlow> Compile(const FlowDefinition* def) const;

 private:
  const BlockRegistry& registry_;
};

}  // namespace vm::automation
