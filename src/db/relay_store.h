#pragma once
// The rows of "relays": relay boards hanging off a controller, each driving its channels through
// one controller port per channel ("direct"), over a Modbus bus ("modbus") or over I2C ("i2c").
// Besides the board rows, the few device statements that follow a board: which live devices name
// it in their hardware JSON ("relayId"), and removing their "parentId" when it is detached.
//
//   auto r = FindLiveRelay(db, id);            // Error "record not found" when missing or deleted
//   if (r && r->ConnectionStrategy == "modbus") ...
//   auto n = CountRelayDevices(db, id);        // live devices wired to the board
//
// "Live" means deleted_at is not set. Nothing here sets deleted_at: boards are removed for good.
// Device rows whose hardware is not JSON name no board.
#include <cstdint>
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

template <class R>
class FieldTable;

class Database;

// Who holds a relay channel, as the client says it.
struct RelayOccupant {
  std::string Type;  // "type"
  std::string ID;    // "id"
  std::string Name;  // "name"
};

// One channel of a board: keys "channelIndex", "controllerPortId", "isOccupied", "occupiedBy".
struct RelayChannel {
  int64_t ChannelIndex = 0;                 // devices count channels from 1; a device channel 0 is "none"
  std::string ControllerPortID;             // the driving controller port ("direct") or the UART bus port ("modbus")
  bool IsOccupied = false;                  // stored as sent, never computed
  std::optional<RelayOccupant> OccupiedBy;  // left out of the JSON when absent

  json::Value ToJson() const;
};

struct Relay {
  std::string ID;
  std::string Name;
  std::string Type;  // board model; for Modbus boards an expander definition id ("modbus_4ch_relay")
  std::string Status;
  std::optional<std::string> ControllerID;            // null or "" makes the board an orphan
  std::optional<ControllerRow> Controller;            // filled by the listings only; never stored
  std::optional<std::vector<RelayChannel>> Channels;  // null when none
  std::string ConnectionStrategy;                     // "direct" (or empty), "modbus", "i2c"
  json::Value Config;                                 // object, or null when empty
  Time CreatedAt = kZeroTime;
  Time UpdatedAt = kZeroTime;
  std::optional<Time> DeletedAt;

  // As read from the row, for readers that judge an unreadable cell themselves: the stored
  // config text ("" for NULL). Config above holds it parsed when it is a JSON object, else null.
  // Not part of the JSON form; a record decoded from a request leaves it empty.
  std::string ConfigText;

  // The controller id, "" when null.
  const std::string& ControllerId() const;
  // The first channel whose index is `index`; nullptr when none.
  const RelayChannel* FindChannel(int64_t index) const;

  // The JSON form, keys in field order; times under "CreatedAt", "UpdatedAt" and "DeletedAt"
  // (null unless set); "controller" left out when absent, "channels" null when there are none,
  // "config" null unless it is an object with members.
  json::Value ToJson() const;
  // Decodes a request body. Keys are matched exactly, else ignoring case; unknown keys are
  // ignored; null and absent members leave the defaults. The first member of the wrong kind is the
  // error, as the decoder words it. "controller" is read for its kind only and not kept.
  static Result<Relay> FromJson(const json::Value& body);
  // The JSON form, the decoding and the reading of the row, in field order.
  static const FieldTable<Relay>& Table();
};

// The JSON list of the boards.
json::Value RelayListJson(const std::vector<Relay>& relays);

// The channels that a JSON value reads as, as far as it reads: a list of objects whose members of
// the right kind are taken (a "channelIndex" only when it is a whole number); anything else (an
// element that is not an object, a member of the wrong kind) reads as empty. nullopt when the
// value is not a list.
std::optional<std::vector<RelayChannel>> ReadRelayChannels(const json::Value& v);

// --- reads ---

// The live board with this id; Error "record not found" when there is none.
Result<Relay> FindLiveRelay(Database& db, const std::string& id);
// The board with this id whether deleted_at is set or not; Error "record not found".
Result<Relay> FindRelayAnyState(Database& db, const std::string& id);
// The live boards, or with `deleted` only the rows whose deleted_at is set, in insertion order,
// each with its controller when controller_id names a live one (all read in one statement).
Result<std::vector<Relay>> ListRelays(Database& db, bool deleted);
// The live boards whose controller_id is NULL or "", in insertion order; no controller embedded.
Result<std::vector<Relay>> ListOrphanRelays(Database& db);
// How many live boards have this name or this id.
Result<int64_t> CountRelaysByNameOrId(Database& db, const std::string& name, const std::string& id);

// --- writes ---

// Inserts the whole record (times as given; channels and config as their JSON text, null when
// absent).
Status InsertRelay(Database& db, const Relay& r);
// Writes every column of the row with r.ID, deleted or not; no row is no error.
Status SaveRelay(Database& db, const Relay& r);
// Clears deleted_at of the row with this id, deleted or not, renews updated_at and, when
// `newName` is not empty, renames it; no other column is written, so what the record would not
// carry back (unreadable channel elements, unknown keys, a config that is no object) stays. No row
// is no error.
Status RestoreRelayRow(Database& db, const std::string& id, const std::string& newName);
// Removes the row for good, deleted or not; an unknown id is no error.
Status DeleteRelayRow(Database& db, const std::string& id);

// The columns of "relays", in table order.
const std::vector<std::string_view>& RelayColumns();
// Column name and value of one write. Objects and lists are stored as their JSON text, a time
// column takes the JSON time text, booleans 1 or 0.
using RelayColumnValues = std::vector<std::pair<std::string, json::Value>>;
// Writes the given columns of the live board in one statement, renewing updated_at unless it is
// one of them. Every name must be one of RelayColumns(): an unknown one fails with
// "no such column: <name>" before any SQL runs. No values, or no live row, is no error.
Status UpdateRelayColumns(Database& db, const std::string& id, const RelayColumnValues& values);

// The whole row, for a reader or writer of every column (the backup): the columns in table
// order for a SELECT, the record read from such a statement, and every column's value as
// InsertRelay writes it.
std::string RelaySelectColumns();
Relay ReadStoredRelay(const SQLite::Statement& q);
RelayColumnValues RelayRowColumns(const Relay& r);

// --- the devices on a board ---

// How many live devices have hardware "relayId" equal to `relayId`.
Result<int64_t> CountRelayDevices(Database& db, const std::string& relayId);
// The ids of those devices, in insertion order.
Result<std::vector<std::string>> ListRelayDeviceIds(Database& db, const std::string& relayId);
// Removes "parentId" from the hardware JSON of those devices, in one statement; relayId, channel,
// pins and every other column stay as they are.
Status DetachRelayDevices(Database& db, const std::string& relayId);

}  // namespace vm::db
