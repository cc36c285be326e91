/*
 * Builds the run graph in passes whose order matters: nodes first, so that links can be checked
 * against the finished map, then the drawn edges, then the jumps read from node parameters, which
 * replace an edge on the same handle. The start node is picked last. During a run, GetNextNodeID
 * reads the table these passes filled.
 */
#include "automation/compiler.h"

#include <fmt/core.h>

#include <cstdio>

namespace vm::automation {

std::string RuntimeNode::GetNextNodeID(const std::string& handle) const {
  // A handle without a transition of its own falls back: with only "default" wired to B, the
  // handle "true" leads to B, and so does "error".
  for (const std::string& key : {handle, std::string("source"), std::string("default")}) {
    auto it = Transitions.find(key);
    if (it != Transitions.end()) return it->second;
  }
  return {};
}

Result<ExecutableFlow> Compiler::Compile(const FlowDefinition* def) const {
  if (def == nullptr) return Error("flow definition is nil");

  ExecutableFlow flow;
  flow.ID = def->ID;
  flow.Name = def->Name;

  for (const Node& node : def->Nodes) {
    Result<std::shared_ptr<BlockExecutor>> block = registry_.CreateInstance(node);
    if (!block) return Error::Wrap("create block " + node.ID + " failed: ", block.error());

    auto rn = std::make_shared<RuntimeNode>();
    rn->ID = node.ID;
    rn->Type = node.Type;
    rn->Executor = *block;
    rn->Runner = NewBlockRunner(*block, node.Params);
    rn->Label = ReadTextMember(node.Params, "label");
    rn->NotificationChannelID = ReadTextMember(node.Data, "notificationChannelId");
    rn->NotificationMode = ReadTextMember(node.Data, "notificationMode");
    flow.Nodes[node.ID] = std::move(rn);
  }

  for (const Edge& edge : def->Edges) {
    auto source = flow.Nodes.find(edge.Source);
    if (source == flow.Nodes.end() || !flow.Nodes.contains(edge.Target)) continue;
    // An edge without a handle is filed under "default"; of two edges leaving a node by the same
    // handle, the later one wins.
    const std::string handle = edge.SourceHandle.empty() ? "default" : edge.SourceHandle;
    source->second->Transitions[handle] = edge.Target;
  }

  for (const Node& node : def->Nodes) {
    // With a repeated id every node of that id is read in turn, and all of them wire the one
    // compiled node that the last of them made.
    RuntimeNode& rn = *flow.Nodes.at(node.ID);

    const CommonBlockParams common = DecodeCommonBlockParams(node.Params);
    if (common.OnFailure == kOnFailureJump || common.OnFailure == kOnFailureGotoLabel) {
      // ErrorTargetLabel counts only when ErrorLabel is empty, not when ErrorLabel names an
      // unknown node.
      const std::string& target = common.ErrorLabel.empty() ? common.ErrorTargetLabel : common.ErrorLabel;
      if (!target.empty() && flow.Nodes.contains(target)) rn.Transitions["error"] = target;
    }

    if (node.Type == "GOTO" || node.Type == "FLOW_CONTROL") {
      const TargetParams tp = DecodeTargetParams(node.Params);
      const std::string& target = tp.Target();
      if (!target.empty()) {
        if (flow.Nodes.contains(target)) {
          rn.Transitions["default"] = target;
          fmt::print(stdout, "[Compiler] Wired {} {} -> {}\n", node.Type, node.ID, target);
        } else {
          fmt::print(stdout, "[Compiler] Warning: {} target {} not found for node {}\n", node.Type, target, node.ID);
        }
      }
    }
  }

  // The map is ordered by id, so of two start nodes "a2" is taken before "b1", whatever their
  // order in the definition.
  for (const auto& [id, rn] : flow.Nodes) {
    if (rn->Type == "START") {
      flow.StartNode = rn;
      break;
    }
  }
  return flow;
}

}  // namespace vm::automation
