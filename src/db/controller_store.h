#pragma once
// The rows of "controllers" as the hardware side reads them: one controller by id, the active ones,
// and the last-contact stamp that the link layer writes.
//
// A row whose deleted_at is set is soft-deleted and invisible here: it is neither found nor listed
// nor stamped.
//
//   auto c = FindController(db, id);           // Error "record not found" when missing or deleted
//   if (c) OpenLink(c->Connection);
//   (void)SetLastConnectionCheck(db, id, Now());
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "db/time_text.h"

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

// The live controller with this id; Error "record not found" when there is none.
Result<ControllerRow> FindController(Database& db, const std::string& id);

// Stamps the live controller's last_connection_check with `t` and renews its updated_at. A missing
// or deleted controller changes nothing and is no error.
Status SetLastConnectionCheck(Database& db, const std::string& id, Time t);

// Every live controller whose is_active is true, in the order the rows were inserted.
Result<std::vector<ControllerRow>> ListActiveControllers(Database& db);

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
