#pragma once
// What the simulated board was asked to do, as the black-box tests read it.
#include <string_view>
#include <vector>

#include "board_sim.h"
#include "core/json.h"

namespace vm::e2e {

// The "args" of every request with this "cmd" the board received, in order.
inline std::vector<json::Value> CommandArgs(const sim::BoardSim& board, std::string_view cmd = "DIGITAL_WRITE") {
  std::vector<json::Value> out;
  for (const auto& line : board.Received()) {
    auto v = json::TryParse(line);
    if (v && v->is_object() && v->value("cmd", "") == cmd) out.push_back((*v)["args"]);
  }
  return out;
}

}  // namespace vm::e2e
