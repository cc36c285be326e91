#pragma once
// The rows of "expanders": the add-on modules (converters, relay modules, bus bridges) hanging on a
// controller's buses, each an instance of one expander definition of the catalog.
//
// "Live" means deleted_at is not set; every read here sees live rows only unless it says otherwise.
// Nothing in the system sets deleted_at: expanders are removed for good.
//
//   auto e = FindLiveExpander(db, id);                        // Error "record not found"
//   if (e) (void)SetExpanderI2CAddress(db, e->ID, 0x48);      // one column, updated_at renewed
//   auto all = ListExpanders(db, false);                      // each with its live controller
//
// Column writes by name take their names from the fixed list ExpanderColumns(); any other name
// fails with "no such column: <name>" before SQL runs. Devices name an expander in their hardware
// JSON ("expanderId", "expanderChannel"); the device-side statements below compare those with bound
// values and pass over rows whose hardware is not JSON.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "db/controller_store.h"
#include "db/time_text.h"

namespace vm::db {

class Database;

// One element of an expander's "channels".
struct ExpanderChannel {
  int64_t ChannelIndex = 0;  // "channelIndex"
  std::string Name;          // "name"
  bool IsOccupied = false;   // "isOccupied"
  json::Value OccupiedBy;    // "occupiedBy": {"type": "device", "id", "name"}; null: left out

  json::Value ToJson() const;
  // Decodes one element; the first member of the wrong kind fails with the decoder's text.
  static Result<ExpanderChannel> FromJson(const json::Value& v);
};

struct Expander {
  std::string ID;
  std::string Name;
  std::string DefinitionID;  // the id of its expander definition in the catalog
  std::string Type;
  std::string ProvidedPinType;
  std::string Status;
  std::optional<std::string> ControllerID;  // a NULL column reads as nullopt
  // Output only, never stored: the live controller named by ControllerID. Left out when empty.
  std::shared_ptr<const ControllerRow> Controller;
  std::string BusPortID;   // the controller port of the bus it hangs on; may be empty
  int64_t I2CAddress = 0;  // I2C address, or Modbus slave id on a serial bus; 0 when none
  // nullopt ("channels": null) when unset, or when the stored text is not a JSON list. Stored
  // elements without a whole-number "channelIndex" are passed over.
  std::optional<std::vector<ExpanderChannel>> Channels;
  json::Value Config;  // the stored object; null when NULL, empty or not a JSON object
  int64_t ControllerOrder = 0;
  Time CreatedAt = kZeroTime;
  Time UpdatedAt = kZeroTime;
  std::optional<Time> DeletedAt;

  // The controller id, "" when none.
  std::string ControllerId() const { return ControllerID.value_or(std::string()); }
  // The first channel whose index is `index`; nullptr when none.
  const ExpanderChannel* FindChannel(int64_t index) const;

  // Keys in field order; "controller" left out when empty; the times under "CreatedAt",
  // "UpdatedAt" and "DeletedAt" (null unless set). The controller's MQTT login is masked.
  json::Value ToJson() const;
  // Decodes a request body (keys matched exactly, else ignoring case; unknown keys, "controller"
  // included, are ignored; null and absent members leave the defaults). The first member of the
  // wrong kind is the error, worded as the decoder words it.
  static Result<Expander> FromJson(const json::Value& body);
};

// Appends exactly the text json::Dump of a list of the expanders' ToJson() gives.
void WriteExpanderList(std::string& out, const std::vector<Expander>& expanders);

// --- reads ---

// The live expander with this id, without its controller; Error "record not found" when none.
Result<Expander> FindLiveExpander(Database& db, const std::string& id);
// The same with Controller filled when its controller id names a live controller.
Result<Expander> FindLiveExpanderWithController(Database& db, const std::string& id);
// The expander with this id whether or not deleted_at is set; Error "record not found".
Result<Expander> FindExpanderAnyState(Database& db, const std::string& id);
// The live expanders (or, with `deleted`, only the rows whose deleted_at is set), in insertion
// order, each with its live controller; the controllers are read in one more statement.
Result<std::vector<Expander>> ListExpanders(Database& db, bool deleted);
// The live expanders of the controller, in insertion order, without controller.
Result<std::vector<Expander>> ListControllerExpanders(Database& db, const std::string& controllerId);
// How many live expanders have this name or this id.
Result<int64_t> CountExpandersByNameOrId(Database& db, const std::string& name, const std::string& id);

// --- writes ---

// Inserts the whole record (times as given; Controller is not stored).
Status InsertExpander(Database& db, const Expander& e);
// Writes every column of the row with e.ID, deleted or not, times as given. No row is no error.
Status SaveExpander(Database& db, const Expander& e);
// Clears deleted_at of the row with this id, deleted or not, renews updated_at and, when
// `newName` is not empty, renames it; no other column is written, so stored channel elements and
// config text that the record would not carry back stay as they are. No row is no error.
Status RestoreExpanderRow(Database& db, const std::string& id, const std::string& newName);
// Removes the row for good, deleted or not; an id without a row is no failure.
Status DeleteExpanderRow(Database& db, const std::string& id);

// The columns of "expanders", in table order.
const std::vector<std::string_view>& ExpanderColumns();
// Column name and value of one write. Values are bound by their JSON kind: null as NULL, texts,
// numbers and booleans as they are, objects and lists as their JSON text.
using ExpanderColumnValues = std::vector<std::pair<std::string, json::Value>>;
// Writes the given columns of the live expander in one statement, renewing updated_at unless it
// is one of them (a column named twice takes its last value). A name outside ExpanderColumns()
// fails with "no such column: <name>" before SQL runs. No values, or no live row, is no error.
Status UpdateExpanderColumns(Database& db, const std::string& id, const ExpanderColumnValues& values);

// Single-column writes of the live expander, updated_at renewed; no live row is no error.
Status SetExpanderI2CAddress(Database& db, const std::string& id, int64_t address);
// `config` is stored as its JSON text (null as NULL).
Status SetExpanderConfig(Database& db, const std::string& id, const json::Value& config);

// --- the devices on an expander ---

// How many live devices name the expander in their hardware JSON ("expanderId").
Result<int64_t> CountExpanderDevices(Database& db, const std::string& expanderId);
// Removes "parentId", "expanderId" and "expanderChannel" from the hardware JSON of every live
// device that names the expander, in one statement; nothing else of the devices changes.
Status DetachExpanderDevices(Database& db, const std::string& expanderId);

// A live device that names an expander: its hardware "expanderId" a non-empty text, and
// "expanderChannel" a whole number (absent or null: channel 0). Devices whose hardware is not
// JSON, or whose channel is not a whole number, do not count.
struct ExpanderOccupant {
  std::string ExpanderID;
  int64_t Channel = 0;
  std::string DeviceID;
  std::string DeviceName;
};
// Every such device, in the order the device listing reads them (controller_order, then
// created_at), in one statement.
Result<std::vector<ExpanderOccupant>> ListExpanderOccupants(Database& db);

}  // namespace vm::db
