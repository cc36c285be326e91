/*
 * Builds the JSON text of a straight-line flow. ChainText walks the block index up from 0, asks
 * TypeOf for each block's type and BlockOf for its params, and has NodeOf wrap the two into a node
 * record. TypeOf and BlockOf choose by the same chain and index, so they have to agree on what
 * each index stands for. The text depends only on the arguments.
 */
#pragma once
// The stored form of a chain flow, START -> n blocks -> END, for the benchmarks that run one: the
// engine's own, and the run over REST.
#include <fmt/format.h>

#include <string>

#include "core/json.h"

namespace vm::bench {

enum class Chain { kMath, kEnd, kDevice };

inline json::Value NodeOf(const std::string& id, const char* type, json::Value params) {
  return json::Value{{"id", id},
                     {"type", type},
                     {"position", json::Value{{"x", 0}, {"y", 0}}},
                     {"data", json::Value::object()},
                     {"params", std::move(params)}};
}

inline json::Value BlockOf(Chain chain, int i) {
  const std::string label = fmt::format("step {}", i);
  switch (chain) {
    case Chain::kEnd:
      return json::Value{{"label", label}};
    case Chain::kMath:
      return json::Value{{"label", label}, {"targetVariable", "x"}, {"operation", "ADD"}, {"operandValue", 1}};
    case Chain::kDevice:
      // The four cases follow the order of the kDevice table in TypeOf; reorder one and the other
      // must follow, or blocks get params of another type.
      switch (i % 4) {
        case 0:
          return json::Value{{"label", label}, {"deviceId", "sensor-1"}, {"variable", "reading"}};
        case 1:
          return json::Value{{"label", label}, {"variable", "{{reading}}"}, {"operator", ">"}, {"value", 0}};
        case 2:
          return json::Value{{"label", label}, {"targetVariable", "x"}, {"operation", "ADD"}, {"operandValue", 1}};
        default:
          // i / 4 counts the rounds of four, so the action alternates by round: block 3 gives 0
          // and ON, block 7 gives 1 and OFF, block 11 gives 2 and ON again.
          return json::Value{{"label", label}, {"deviceId", "pump-1"}, {"action", (i / 4) % 2 == 0 ? "ON" : "OFF"}};
      }
  }
  return json::Value::object();
}

inline const char* TypeOf(Chain chain, int i) {
  static constexpr const char* kDevice[] = {"SENSOR_READ", "CONDITION", "MATH_VARIABLE", "ACTUATOR_SET"};
  switch (chain) {
    case Chain::kEnd:
      return "END";
    case Chain::kMath:
      return "MATH_VARIABLE";
    case Chain::kDevice:
      // Needs i >= 0: a negative remainder would index before the table.
      return kDevice[i % 4];
  }
  return "END";
}

// The stored form of START -> n blocks -> END, as the flow record's columns give it.
inline std::string ChainText(Chain chain, int n) {
  json::Value nodes = json::Value::array();
  json::Value edges = json::Value::array();
  nodes.push_back(NodeOf("s", "START", json::Value{{"label", "start"}}));
  std::string prev = "s";
  for (int i = 0; i < n; ++i) {
    const std::string id = fmt::format("b{}", i);
    nodes.push_back(NodeOf(id, TypeOf(chain, i), BlockOf(chain, i)));
    edges.push_back(json::Value{{"id", fmt::format("e{}", i)}, {"source", prev}, {"target", id}});
    prev = id;
  }
  nodes.push_back(NodeOf("e", "END", json::Value{{"label", "end"}}));
  // Leaves from the last block, or straight from s when n is 0. With n = 2 the edges are s to b0,
  // b0 to b1 and b1 to e: n + 1 edges for n + 2 nodes.
  edges.push_back(json::Value{{"id", "last"}, {"source", prev}, {"target", "e"}});
  return json::Dump(json::Value{
      {"id", "flow-bench"}, {"name", "Bench chain"}, {"description", ""}, {"nodes", nodes}, {"edges", edges}});
}

}  // namespace vm::bench
