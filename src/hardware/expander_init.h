#pragma once
// Puts the I2C expanders of a controller (relay boards behind an I/O expander chip, for example)
// into their safe state whenever the board starts: every expander whose definition carries an
// "INIT" command of "I2C_SEQUENCE" steps gets those steps sent to its address, with the SDA and
// SCL pins of the bus it hangs on.
//
// The hardware manager runs it on a background task of its own after each successful connect and
// on each boot announcement:
//
//   std::unique_ptr<ExpanderInitializer> init;   // declared before the manager: outlives its tasks
//   HardwareManager manager(directory, factory,
//                           [&init](const std::string& id) { init->InitializeExpandersForController(id); });
//   init = std::make_unique<ExpanderInitializer>(db, templates, manager);
//
// Runs keep no state: each one reads the database and the catalogs afresh, and two runs for one
// controller may overlap (the board simply receives the sequence twice).
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/time_service.h"

namespace vm::db {
class Database;
}

namespace vm::hardware {

class HardwareManager;
class TemplateManager;

// The pins of the I2C bus an expander hangs on; unset when its bus port does not describe them.
struct I2cBusPins {
  std::optional<int64_t> sda;
  std::optional<int64_t> scl;
};

// SDA and SCL of the template's port `busPortId`: set only when that port exists, is an
// "i2c_bus" and lists at least two "mappedPins" (a GPIO number, or the id of a port whose "pin"
// gives it; 0 when that cannot be read).
I2cBusPins ResolveI2cBusPins(const json::Value& controllerTemplate, const std::string& busPortId);

// The "INIT" command of an expander definition when it is a usable "I2C_SEQUENCE" (a non-empty
// "steps" list); nullptr otherwise.
const json::Value* UsableInitCommand(const json::Value& definition);

// The request that runs the INIT steps on the expander at `addr`.
json::Value BuildInitRequest(int64_t requestId, int64_t addr, const json::Value& steps, const I2cBusPins& pins);

class ExpanderInitializer {
 public:
  // Every reference must outlive the initializer; `now` (default: the system clock) gives the
  // request id.
  ExpanderInitializer(db::Database& db, const TemplateManager& templates, HardwareManager& manager,
                      NowFunction now = {});

  // Sends the INIT sequence to every live expander of the controller that has one, one after the
  // other, each waiting for its reply or the link's time-out. Outcomes are log lines only: a
  // controller, template or definition that cannot be found ends the run (or skips the expander)
  // quietly; a link that cannot be opened skips the expander with a warning; the board's answer
  // is not looked at.
  void InitializeExpandersForController(const std::string& controllerId);

 private:
  db::Database& db_;
  const TemplateManager& templates_;
  HardwareManager& manager_;
  NowFunction now_;
};

}  // namespace vm::hardware
