#pragma once
// The rows of "controllers" as the hardware side reads them: one controller by id, the active ones,
// and the last-contact stamp that the link layer writes.
//
// A row whose deleted_at is set is soft-deleted and invisible here: it is neither found nor listed
// nor stamped.
//
//   auto c = FindController(db, id, &secrets);  // Error "record not found" when missing or deleted
//   if (c) OpenLink(c->Connection);             // MqttAuth opened for the link
//   (void)SetLastConnectionCheck(db, id, Now());
//
// The MQTT login (conn_mqtt_auth) is sealed at rest by a crypto::SecretBox: every write through
// this file seals it, and only a reader that passes the box gets it opened. Readers without the
// box see the stored form (sealed, or plain for rows written before sealing existed).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "db/time_text.h"

namespace vm::crypto {
class SecretBox;
}
namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

namespace vm::db {

class Database;

// How a board is reached; stored in the controller's row as the columns prefixed conn_.
struct ControllerConnection {
  std::string Type;        // "mqtt", "network" (UDP); anything else is a serial line
  std::string SerialPort;  // serial port name, or "tcp://host:port" of a USB-serial proxy
  int64_t BaudRate = 0;
  std::string IP;  // UDP board host, optionally with ":port"
  int64_t Port = 0;
  std::string MqttID;    // the id in the board's MQTT topics
  std::string MqttAuth;  // "user:password" for an outside broker
  std::string MqttUrl;   // outside broker address; empty for the embedded broker
};

// The type of a controller with no board behind it: its devices answer simulated values, and no
// link to it is ever opened, so its status stays what was stored.
inline constexpr std::string_view kSimulatedControllerType = "MOCK";

// One row of "controllers", every column, in column order. Times that were never written (NULL or
// unreadable text) read as kZeroTime; DeletedAt is empty unless the row is soft-deleted.
struct ControllerRow {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string MacAddress;
  std::string Type;  // controller template key
  std::string Status;
  Time LastConnectionCheck = kZeroTime;
  bool IsActive = false;
  json::Value Ports;         // object: port id -> saved port state; null when unset or not JSON
  json::Value Capabilities;  // list of text, as the board reports it
  json::Value Features;      // list of text, as the board reports it
  ControllerConnection Connection;
  json::Value ElectricalSpecs;  // {"adc_max": integer}
  Time CreatedAt = kZeroTime;
  Time UpdatedAt = kZeroTime;
  std::optional<Time> DeletedAt;
  // The column defaults ('always_on', 1800, 3, 5) apply to rows inserted without these columns.
  std::string OperationMode;  // "always_on" or "deep_sleep"
  int64_t SleepInterval = 0;  // seconds
  int64_t WifiRetries = 0;
  int64_t WifiRetryDelay = 0;  // seconds

  static constexpr std::string_view TableName() { return "controllers"; }
};

// The live controller with this id; Error "record not found" when there is none. With `secrets`
// the MQTT login is opened (a login that does not open is an error); without, it stays as stored.
Result<ControllerRow> FindController(Database& db, const std::string& id, const crypto::SecretBox* secrets = nullptr);

// For statements that read a controller beside other rows: every column of "controllers" in table
// order, each prefixed with `alias` ("c.id, c.name, ..."), and the row read back from the
// statement's columns starting at `first`.
// kRouting reads NULL in place of the port map, the capability and feature lists and the
// electrical specs (they read back as null), for callers that only route a command by the row.
enum class ControllerRead { kWhole, kRouting };
std::string ControllerSelectColumns(std::string_view alias, ControllerRead columns = ControllerRead::kWhole);
ControllerRow ReadControllerRow(const SQLite::Statement& q, int first);

// Stamps the live controller's last_connection_check with `t` and renews its updated_at. A missing
// or deleted controller changes nothing and is no error.
Status SetLastConnectionCheck(Database& db, const std::string& id, Time t);

// Every live controller whose is_active is true, in the order the rows were inserted. With
// `secrets` the MQTT logins are opened; one that does not open reads as empty (logged), so one bad
// cell does not keep the other boards from their links.
Result<std::vector<ControllerRow>> ListActiveControllers(Database& db, const crypto::SecretBox* secrets = nullptr);

}  // namespace vm::db

namespace vm::db {

// Single-column updates of the live controller (updated_at renewed too). A missing or deleted
// controller changes nothing and is no error.
// `capabilities` / `features` are stored as their JSON text (a list of text).
Status SetControllerCapabilities(Database& db, const std::string& id, const json::Value& capabilities);
Status SetControllerFeatures(Database& db, const std::string& id, const json::Value& features);
Status SetControllerMacAddress(Database& db, const std::string& id, const std::string& mac);

// Live, active controllers the liveness watchdog may reconnect: status "offline", "error", "updating",
// "sleeping" or empty (NULL counts as empty), in insertion order.
Result<std::vector<ControllerRow>> ListReconnectCandidates(Database& db);
// Live, active controllers that check in by themselves (operation mode "deep_sleep" or status
// "sleeping") and are not "offline", in insertion order.
Result<std::vector<ControllerRow>> ListCheckInControllers(Database& db);
// Live, active controllers in "always_on" mode or with status "updating", in insertion order.
Result<std::vector<ControllerRow>> ListSyncControllers(Database& db);

}  // namespace vm::db

// What a battery board's check-in reads and writes: the board found by the MAC it reports, and the
// few columns the check-in sets. Each write renews updated_at; a missing or deleted controller
// changes nothing and is no error.
namespace vm::db {

// The first live controller, in insertion order, whose stored MAC address in capitals (ASCII
// letters) equals `macUpper`; nullopt when there is none.
Result<std::optional<ControllerRow>> FindLiveControllerByMac(Database& db, const std::string& macUpper);
// conn_ip only; the other connection columns stay.
Status SetControllerConnectionIP(Database& db, const std::string& id, const std::string& ip);
// status and last_connection_check in one statement, without the cascade to devices and relays.
Status SetControllerStatusChecked(Database& db, const std::string& id, const std::string& status, Time checkedAt);
Status SetControllerOperationMode(Database& db, const std::string& id, const std::string& mode);

}  // namespace vm::db

// The inventory's side of the controllers table: whole records, column updates, deletion, and the
// bus look-ups of what hangs on a controller.
namespace vm::db {

// The fixed mask that REST answers show in place of an MQTT password.
inline constexpr std::string_view kSecretMask = "***MASKED***";

// The answer form of a stored MQTT login: "user:" + mask when it holds a colon, the mask alone for
// a sealed value (nothing of it can be shown), otherwise the text as it is (a user name alone).
// Masking a masked text answers it unchanged.
std::string MaskMqttAuth(std::string_view auth);

// The JSON form of a controller for answers, keys in field order; the time keys are "CreatedAt",
// "UpdatedAt" and "DeletedAt" (null unless deleted). The MQTT login is masked (MaskMqttAuth).
json::Value ControllerToJson(const ControllerRow& c);
// Appends exactly the text json::Dump(ControllerToJson(c)) gives, without building the value.
void WriteControllerJson(std::string& out, const ControllerRow& c);
json::Value ConnectionToJson(const ControllerConnection& c);

// Decodes a controller record from a request body (keys matched exactly, else ignoring case; null
// and absent members leave the defaults). The first member of the wrong kind is the error,
// worded as the decoder words it.
Result<ControllerRow> ControllerFromJson(const json::Value& body);
// Decodes a connection object ("type", "serialPort", ...); null gives the empty record.
Result<ControllerConnection> ConnectionFromJson(const json::Value& v);

// The columns of "controllers", in table order.
const std::vector<std::string_view>& ControllerColumns();
// The column that an update key names: the column itself, the record's field name ("CreatedAt",
// "MacAddress"), or the snake-case form of a lower-camel-case key ("lastConnectionCheck"). The
// answer is always one of ControllerColumns(); nullopt when the key names none.
std::optional<std::string> ResolveControllerColumn(std::string_view key);

// Column name and value of one write. Values are bound by the column's kind: JSON text columns
// take objects and lists as their JSON text, time columns take the JSON time form, conn_mqtt_auth
// is sealed.
using ColumnValues = std::vector<std::pair<std::string, json::Value>>;

// Every column of the record in table order, as SaveController writes it (before sealing the
// MQTT login), for a writer of whole rows (the backup).
ColumnValues ControllerRowColumns(const ControllerRow& c);

// Every controller that is not deleted, or with `deleted` only the soft-deleted ones, in insertion
// order. MQTT logins as stored.
Result<std::vector<ControllerRow>> ListControllers(Database& db, bool deleted);
// The controller with this id whether deleted or not; Error "record not found" when there is none.
Result<ControllerRow> FindControllerAnyState(Database& db, const std::string& id);
// The live controllers among `ids`, each once (duplicates and unknown ids are no error), in no fixed
// order; one statement per 500 distinct ids. MQTT logins as stored.
Result<std::vector<ControllerRow>> FindLiveControllers(Database& db, const std::vector<std::string>& ids);

// Inserts `c` (every column; the MQTT login sealed) unless a controller that is not deleted has
// its name or its id, checked and inserted in one write transaction: false when one has. An
// insert failure is the database's message.
Result<bool> InsertControllerIfUnique(Database& db, const ControllerRow& c, const crypto::SecretBox& secrets);
// Writes every column of the row with c.ID, deleted or not (the MQTT login sealed when it is not
// yet). No row is no error.
Status SaveController(Database& db, const ControllerRow& c, const crypto::SecretBox& secrets);
// Writes the given columns of the live controller in one statement, renewing updated_at unless it
// is one of them. Every column must come from ControllerColumns(): an unknown name fails with
// "no such column: <name>" before any SQL runs. No values, or no live row, is no error.
Status UpdateControllerColumns(Database& db, const std::string& id, const ColumnValues& values,
                               const crypto::SecretBox& secrets);
// The eight connection columns of one write.
ColumnValues ConnectionColumns(const ControllerConnection& c);

// Whether an update may write the request key `key` with `value` as a column: the id and the times
// the store keeps itself are no update's to write, in any spelling that names their columns ("id",
// "ID", "created_at", "CreatedAt", "createdAt", ...: "field <key> cannot be updated"), and a
// number for an integer column must be one the column holds: whole and within the 64-bit range
// ("invalid value for field <key>: json: cannot unmarshal number 1e+30 into field
// Controller.<key> of type int64"). Anything else is Ok here, keys that name no column included.
Status CheckControllerFieldWritable(std::string_view key, const json::Value& value);
// The value of request key `key` for `column` (one of ControllerColumns()), checked against the
// column's kind: an integer column takes a whole number, a flag a boolean, a time the JSON time
// text; null clears any of them. Anything else fails with "invalid value for field <key>: ...".
// Text and JSON text columns take any value, as the column write stores it.
Result<json::Value> ControllerColumnValue(std::string_view key, const std::string& column, const json::Value& value);

// One write transaction on the controllers table: the rows are read and written on the
// transaction's own connection, so no other writer comes between a read and the write that
// depends on it.
class ControllerTransaction {
 public:
  ControllerTransaction(SQLite::Database& conn, const crypto::SecretBox& secrets) : conn_(conn), secrets_(secrets) {}

  // The live controller; Error "record not found" when there is none. Login as stored.
  Result<ControllerRow> Find(const std::string& id);
  // The controller whether deleted or not; Error "record not found".
  Result<ControllerRow> FindAnyState(const std::string& id);
  // The controller's relay boards that are not deleted.
  Result<int64_t> CountRelays(const std::string& id);
  // As UpdateControllerColumns.
  Status Update(const std::string& id, const ColumnValues& values);
  // As SaveController.
  Status Save(const ControllerRow& c);

 private:
  SQLite::Database& conn_;
  const crypto::SecretBox& secrets_;
};
// Runs `work` inside one write transaction (BEGIN IMMEDIATE) and commits when it succeeds; a
// failure, or an exception, rolls everything back. `work` must call nothing outside the
// transaction: no other statement, no callback, no publish.
Status RunControllerTransaction(Database& db, const crypto::SecretBox& secrets,
                                const std::function<Status(ControllerTransaction&)>& work);

// Sets deleted_at (now) on the live controller; no live row is no error.
Status SoftDeleteController(Database& db, const std::string& id);
// Deletes the row for good, deleted or not.
Status HardDeleteController(Database& db, const std::string& id);

// Removes "parentId" from the hardware JSON of every live device wired to the controller (hardware
// parentId equal to the id); port and pins stay. Rows whose hardware is not JSON are left alone.
Status DetachControllerDevices(Database& db, const std::string& controllerId);
// Sets controller_id to empty text on the controller's live relay boards.
Status DetachControllerRelays(Database& db, const std::string& controllerId);
// The controller's relay boards that are not deleted.
Result<int64_t> CountControllerRelays(Database& db, const std::string& controllerId);

// One bus id in use on a controller's bus port.
struct BusOccupant {
  std::string Name;
  int64_t SlaveID = 0;
  std::string Status;
  json::Value ToJson() const;  // {"name", "slaveId", "status"}
};

// One I2C address in use on a controller.
struct OccupiedAddr {
  std::string Name;
  int64_t Address = 0;
  std::string Status;
  std::string Type;            // "device", "expander" or "relay"
  json::Value ToJson() const;  // {"name", "address", "status", "type"}
};

// The ids in use on bus port `busPort` of the controller, duplicates kept: live devices wired to
// it (hardware parentId and port) whose config has "slaveId" or "addr"; live Modbus relay boards of
// the controller on that port (config "uartPortId" or a channel's "controllerPortId") with a
// config "slaveId"; live expanders of the controller on that port with a config "slaveId" or an
// I2C address. Devices first, then relay boards, then expanders, each in insertion order.
//
// Ids given as text are read as hexadecimal after "0x", else as their leading decimal number.
Result<std::vector<BusOccupant>> ListBusOccupiedIds(Database& db, const std::string& controllerId,
                                                    const std::string& busPort);
// The I2C addresses in use: the devices of ListBusOccupiedIds, then the live expanders of the
// controller on that port, then the live I2C relay boards of the controller (any port) whose config
// has "i2cAddress", "addr" or "slaveId" (the first present is the address).
Result<std::vector<OccupiedAddr>> ListI2COccupiedAddresses(Database& db, const std::string& controllerId,
                                                           const std::string& busPort);

}  // namespace vm::db
