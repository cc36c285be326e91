#pragma once
// The rows of "expanders": the modules (relay boards, converters, bridges) hanging on a controller's
// buses. A row whose deleted_at is set is soft-deleted and invisible here.
//
//   auto list = ListControllerExpanders(db, controllerId);  // in the order the rows were inserted
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace vm::db {

class Database;

struct ExpanderRow {
  std::string ID;
  std::string Name;
  std::string DefinitionID;  // the id of its expander definition in the catalog
  std::string Type;
  std::string ProvidedPinType;
  std::string Status;
  std::string ControllerID;
  std::string BusPortID;  // the controller port of the bus it hangs on; may be empty
  int64_t I2CAddress = 0;
  json::Value Channels;  // null when unset or not JSON
  json::Value Config;    // null when unset or not JSON
  int64_t ControllerOrder = 0;

  static constexpr std::string_view TableName() { return "expanders"; }
};

// The live expanders of the controller, in the order the rows were inserted (empty: none).
Result<std::vector<ExpanderRow>> ListControllerExpanders(Database& db, const std::string& controllerId);

}  // namespace vm::db
