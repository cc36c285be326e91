#pragma once
// What request building reads of the boards a device may hang on: one live relay board or one
// live expander by id, with its configuration as the stored text (callers decide how an
// unreadable configuration counts).
//
//   auto r = FindRelayWiring(db, device.Hardware.RelayID);    // Error "record not found"
//   if (r && r->ConnectionStrategy == "modbus") ...
#include <cstdint>
#include <string>

#include "core/error.h"
#include "core/json.h"

namespace vm::db {

class Database;

struct RelayWiring {
  std::string ID;
  std::string Type;  // an expander definition id, e.g. "modbus_8ch_relay"
  std::string ControllerID;
  std::string ConnectionStrategy;  // "modbus", "i2c", else direct wiring
  json::Value Channels;            // list of {"channelIndex", "controllerPortId", ...}; null when unset or not JSON
  std::string ConfigText;          // the stored "config" column; "" for NULL
};

struct ExpanderWiring {
  std::string ID;
  std::string DefinitionID;
  std::string ControllerID;
  std::string BusPortID;
  int64_t I2CAddress = 0;
  std::string ConfigText;  // the stored "config" column; "" for NULL
};

// The relay board / expander with this id whose deleted_at is not set; Error "record not found"
// when there is none.
Result<RelayWiring> FindRelayWiring(Database& db, const std::string& id);
Result<ExpanderWiring> FindExpanderWiring(Database& db, const std::string& id);

}  // namespace vm::db
