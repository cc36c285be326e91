#pragma once
// Rules for the simulated board that more than one transport test scripts.
#include <string>
#include <utility>

#include "board_sim.h"

namespace vm::board {

// The board hears `cmd` ("*": every command) and never answers it.
inline sim::Rule Silent(std::string cmd = "*") {
  sim::Rule r;
  r.cmd = std::move(cmd);
  r.silent = true;
  return r;
}

}  // namespace vm::board
