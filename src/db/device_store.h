#pragma once
// The rows of "devices": the sensors and actuators of the installation, with their wiring
// (`DeviceHardware`), their configuration (`DeviceConfig`) and their last reading.
//
// A row whose deleted_at is set is invisible to every read here except the ones that say so
// (`FindDeviceAnyState`, the deleted listing, the child listing used by deletion). Nothing here
// sets deleted_at: devices are removed for good.
//
//   auto d = FindDevice(db, id);                     // Error "record not found" when missing
//   if (d) d->Hardware.Port;                         // typed wiring
//   (void)UpdateDeviceFields(db, id, json::Map({{"analyticsLabel", "tank"}}));
//
// Updates by request key map each key to a column of the fixed list below; a key that names no
// column fails the write with "unknown field: <key>" before any SQL runs.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "db/controller_store.h"
#include "db/device_config.h"
#include "db/sql_values.h"
#include "db/time_text.h"

namespace vm::db {

template <class R>
class FieldTable;

class Database;

// The serialised parts that many records of one answer share (a catalog template, a controller),
// written on first use and copied after. Parts are keyed by the address of the shared object, so a
// cache must not outlive the records it was filled from. Not safe for concurrent use.
class SharedJson {
 public:
  // The text that `write` appends for the object at `key`, written on the first call for `key`.
  template <typename F>
  const std::string& Get(const void* key, F&& write) {
    auto [it, fresh] = parts_.try_emplace(key);
    if (fresh) {
      try {
        write(it->second);
      } catch (...) {
        parts_.erase(it);
        throw;
      }
    }
    return it->second;
  }

 private:
  std::unordered_map<const void*, std::string> parts_;
};

// One wired pin of a device. The same shape as the board link's pin record, kept here because the
// database layer does not depend on the board link.
struct HardwarePin {
  std::string PortID;  // "portId": a port id of the controller template
  int64_t GPIO = 0;    // "gpio"
  std::string Role;    // "role"

  json::Value ToJson() const;  // all three keys, always
  static Result<HardwarePin> FromJson(const json::Value& v);
};

// A device's wiring: the JSON column "hardware". Written out, every key is left out when empty
// except expanderChannel (0 is a real channel); keys outside the record are dropped on decoding.
struct DeviceHardware {
  std::string BoardType;          // "boardType"
  std::string Port;               // "port": controller port id
  int64_t Pin = 0;                // "pin": GPIO number, filled from Port
  std::vector<HardwarePin> Pins;  // "pins": extra pins
  std::string ParentID;           // "parentId": controller id
  std::string RelayID;            // "relayId"
  int64_t Channel = 0;            // "channel": relay channel index
  std::string ExpanderID;         // "expanderId"
  int64_t ExpanderChannel = 0;    // "expanderChannel": always written
  int64_t ExpanderGain = 0;       // "expanderGain"

  json::Value ToJson() const;
  static Result<DeviceHardware> FromJson(const json::Value& v);
};

// The stored last reading of a device (column "last_reading").
struct DeviceLastReading {
  std::optional<double> Value;  // "value": null when absent
  double Raw = 0;               // "raw"
  std::string Unit;             // "unit", left out when empty
  std::string RawUnit;          // "rawUnit", left out when empty
  Time Timestamp = kZeroTime;   // "timestamp"

  json::Value ToJson() const;
  static Result<DeviceLastReading> FromJson(const json::Value& v);
};

struct Device {
  std::string ID;
  std::string Name;
  std::string Model;
  std::string AnalyticsLabel;
  std::string Type;  // "SENSOR" or "ACTUATOR"
  bool IsEnabled = false;
  std::string Status;
  std::string SubStatus;
  Time LastConnectionCheck = kZeroTime;
  json::Value Tags;  // array of texts, or null when unset
  std::string Group;
  DeviceHardware Hardware;
  DeviceConfig Config;
  json::Value Metadata;  // any JSON, null when unset
  bool DashboardPinned = false;
  int64_t DashboardOrder = 0;
  int64_t ControllerOrder = 0;
  std::string BaseUnit;
  std::string DisplayUnit;
  json::Value DisplayUnits;  // object of texts, or null
  json::Value Calibrations;  // object: "<role>:<strategy>" -> calibration data, or null
  std::optional<DeviceLastReading> LastReading;
  std::string ResourceRole;
  std::optional<std::string> ParentDeviceID;  // null for a top-level device
  // Output only, never stored: the attached device template and the controller the device is
  // wired to. Empty ones are left out of the JSON. Both are shared, never copied per device: the
  // template is the catalog's entry (or one copy per answer that carries a parent's slave id), the
  // controller one record for every device of an answer wired to it.
  std::shared_ptr<const json::Value> Template;
  std::shared_ptr<const ControllerRow> ParentController;
  Time CreatedAt = kZeroTime;
  Time UpdatedAt = kZeroTime;
  std::optional<Time> DeletedAt;

  // The parent device id, "" when none.
  std::string ParentId() const { return ParentDeviceID.value_or(std::string()); }

  // The device's JSON form, keys in field order; times under "created_at", "updated_at" and
  // "deleted_at"; parentDeviceId left out when null, template and parentController when empty.
  json::Value ToJson() const;
  // Appends exactly the text json::Dump(ToJson()) gives, without building the value. With
  // `shared`, the template and the controller are written once per answer and copied after.
  void WriteJson(std::string& out, SharedJson* shared = nullptr) const;
  // Decodes a request body (a JSON object); the first member of the wrong kind fails with the
  // decoder's text. "template" and "parentController" are output only and ignored.
  static Result<Device> FromJson(const json::Value& body);
  // The JSON form, the decoding and the columns of the row, in field order.
  static const FieldTable<Device>& Table();

  static constexpr std::string_view TableName() { return "devices"; }
};

// Appends the JSON array of the devices, as json::Dump of a list of their ToJson() would give it.
void WriteDeviceList(std::string& out, const std::vector<Device>& devices);

// The whole row, for a reader or writer of every column (the backup): the columns in table
// order for a SELECT, the record read from such a statement, and every column's value as
// InsertDevice binds it.
std::string DeviceSelectColumns();
Device ReadStoredDevice(const SQLite::Statement& q);
std::vector<std::pair<std::string, SqlValue>> DeviceRowColumns(const Device& d);

// --- reads ---

// The live device with this id; Error "record not found" when there is none.
Result<Device> FindDevice(Database& db, const std::string& id);
// The device with this id whether or not it is marked deleted; Error "record not found".
Result<Device> FindDeviceAnyState(Database& db, const std::string& id);
// A live device with the rows its answer shows, read in one statement: its live parent device
// (only ID, Hardware and Config are read) and the live controller that its stored wiring names,
// its own "parentId" text when not empty, else its parent's. The typed wiring may name another
// controller (a stored wiring that does not decode reads as empty): the caller compares ids.
struct DeviceWithLinks {
  Device Row;
  std::optional<Device> Parent;
  std::optional<ControllerRow> Controller;
};
// With ControllerRead::kRouting the controller is read without its port map and lists (see
// ControllerSelectColumns), for a command that only routes by it.
Result<DeviceWithLinks> FindDeviceWithLinks(Database& db, const std::string& id,
                                            ControllerRead controller = ControllerRead::kWhole);
// The first live device, in id order, whose id or analytics label equals `idOrLabel`; nullopt when
// none matches.
Result<std::optional<Device>> FindDeviceByIdOrLabel(Database& db, const std::string& idOrLabel);
// The live devices (or, with `deleted`, only the rows marked deleted), by controller_order and then
// created_at, both ascending.
Result<std::vector<Device>> ListDevices(Database& db, bool deleted);
// The live devices whose parent_device_id is `parentId`, in insertion order.
Result<std::vector<Device>> ListChildDevices(Database& db, const std::string& parentId);
// The ids of every row whose parent_device_id is `parentId`, marked deleted or not, in insertion order.
Result<std::vector<std::string>> ListChildIdsAnyState(Database& db, const std::string& parentId);
// The live devices that have a parent device (parent_device_id neither NULL nor "").
Result<std::vector<Device>> ListDevicesWithParent(Database& db);
// The live devices wired to nothing: parent_device_id NULL, no hardware parentId, and no relayId
// or one naming a relay board (deleted or not) without controller.
Result<std::vector<Device>> ListOrphanDevices(Database& db);
// The live devices among `ids`, each once (duplicates and unknown ids are no error), in no fixed
// order; one statement per 500 distinct ids.
Result<std::vector<Device>> FindLiveDevices(Database& db, const std::vector<std::string>& ids);
// The live devices whose analytics label is exactly one of `labels`, in no fixed order; the labels
// are bound as one JSON list, whatever their number.
Result<std::vector<Device>> FindLiveDevicesByLabels(Database& db, const std::vector<std::string>& labels);
// The live devices of `type` with one of `roles` as resource role that are enabled and carry an
// analytics label, by name.
Result<std::vector<Device>> ListEnabledLabelledDevices(Database& db, const std::string& type,
                                                       const std::vector<std::string>& roles);
// How many live devices have this name or this id.
Result<int64_t> CountDevicesByNameOrId(Database& db, const std::string& name, const std::string& id);
// The name of the first live device other than `excludeId` wired to channel `channel` of the
// expander; nullopt when the channel is free. A device without expanderChannel is on channel 0.
Result<std::optional<std::string>> FindExpanderChannelOccupant(Database& db, const std::string& expanderId,
                                                               int64_t channel, const std::string& excludeId);

// --- writes ---

// Inserts the whole record (times as given).
Status InsertDevice(Database& db, const Device& d);
// Writes every column of the row with this id, marked deleted or not, and renews updated_at (also
// on `d`).
Status SaveDevice(Database& db, Device& d);
// Removes the row for good, marked deleted or not; an id without a row is no failure.
Status DeleteDeviceRow(Database& db, const std::string& id);

// Sets columns of the live device (updated_at renewed unless it is one of them). Column names
// must come from the fixed list of the table; anything else is refused before SQL runs. A
// missing device changes nothing and is no error.
Status SetDeviceColumns(Database& db, const std::string& id,
                        const std::vector<std::pair<std::string, SqlValue>>& columns);
Status SetDeviceConfig(Database& db, const std::string& id, const DeviceConfig& config);
Status SetDeviceHardware(Database& db, const std::string& id, const DeviceHardware& hardware);

// The column a request key names: the column's own name, the record's field name, or the snake
// case of the key ("analyticsLabel" -> "analytics_label"). nullopt when it names none.
std::optional<std::string> ResolveDeviceColumn(std::string_view key);

// The column values of the members of `fields` (a JSON object of request keys), in key order; of
// two keys naming one column the later one counts. Fails with "unknown field: <key>" for a key that
// names no column and with "invalid value for field <key>: ..." for a value that does not fit it.
using DeviceColumns = std::vector<std::pair<std::string, SqlValue>>;
Result<DeviceColumns> DeviceFieldColumns(const json::Value& fields);

// Writes the members of `fields` to their columns of the live device in one statement; fails as
// DeviceFieldColumns does, before any SQL runs.
Status UpdateDeviceFields(Database& db, const std::string& id, const json::Value& fields);

// Whether an update may write the request key `key` with `value`: the id and the times the store
// keeps itself are no update's to write, in any spelling that names their columns ("id", "ID",
// "created_at", "CreatedAt", "createdAt", ... : "field <key> cannot be updated"), and a number for
// an integer column must be one the column holds: whole and within the 64-bit range ("invalid
// value for field <key>: json: cannot unmarshal number 1e+30 into field Device.<key> of type
// int64"). Anything else is Ok here, keys that name no column included.
Status CheckDeviceFieldWritable(std::string_view key, const json::Value& value);

// The writes of one device update: columns of the device's own row (a column set twice keeps the
// later value) and the whole configuration of some of its child devices.
struct DeviceUpdate {
  DeviceColumns Columns;
  std::vector<std::pair<std::string, DeviceConfig>> ChildConfigs;  // child id, its configuration

  void Set(const std::string& column, SqlValue value);
  bool Empty() const { return Columns.empty() && ChildConfigs.empty(); }
};
// Applies the update of the live device `id` in one write transaction: its row in one statement
// (updated_at renewed unless set), then each child's configuration. A child whose write fails is
// passed over; a failure of the row's statement or of the commit writes nothing at all. Column
// names must come from the fixed list, else nothing is written.
Status ApplyDeviceUpdate(Database& db, const std::string& id, const DeviceUpdate& update);

// One entry of a reorder list: the orders to set (absent: keep).
struct DeviceOrderItem {
  std::string ID;
  std::optional<int64_t> DashboardOrder;
  std::optional<int64_t> ControllerOrder;
};
// Applies the list in one transaction: each item's dashboard_order and controller_order on the
// device of its id, and its controller_order on the expander of that id as well. An id without a
// row changes nothing; the first failure rolls the whole list back.
Status ReorderDevices(Database& db, const std::vector<DeviceOrderItem>& items);

}  // namespace vm::db
