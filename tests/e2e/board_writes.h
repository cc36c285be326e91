#pragma once
// What the simulated board was asked to do, as the black-box tests read it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "board_sim.h"
#include "core/json.h"
#include "harness.h"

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

// A board script under which the board hears its next `times` DIGITAL_WRITEs (every one when -1)
// but answers none of them; every other command as usual.
inline sim::Script DeafToWrites(int times = -1) {
  sim::Rule deaf;
  deaf.cmd = "DIGITAL_WRITE";
  deaf.silent = true;
  deaf.times = times;
  sim::Script script;
  script.rules.push_back(deaf);
  return script;
}

// Asks the server to refresh controller `id` until a refresh really asks the board: a refresh
// asked while another one of the same controller is still ending (the start-up's, a watchdog
// round's, the one that just brought it online) answers at once without sending anything.
// Answers the reply of the refresh that sent its PINGs.
inline HttpReply RefreshUntilPinged(const ServerProcess& srv, const sim::BoardSim& board, const std::string& id,
                                    std::chrono::milliseconds limit = std::chrono::seconds(90)) {
  HttpReply r;
  const bool pinged = WaitFor(
      [&] {
        const size_t before = board.Received().size();
        r = Http("POST", srv.Url("/api/hardware/controllers/" + id + "/refresh"), "{}", kJson, 40000);
        const std::vector<std::string> received = board.Received();
        for (size_t i = before; i < received.size(); ++i)
          if (received[i].find("\"PING\"") != std::string::npos) return true;
        return false;
      },
      limit);
  EXPECT_TRUE(pinged) << "no refresh of " << id << " reached the board";
  return r;
}

}  // namespace vm::e2e
