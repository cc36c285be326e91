#pragma once
// The rows of the auto-off sessions: one per device whose output the server has switched on and
// promised to switch off again; and the same promise for the timed channel tests of expanders. The row is written
// before the output goes on and removed once the OFF has succeeded, so after a crash the next start knows what is still
// owed.
//
//   (void)UpsertAutoOff(db, {.DeviceID = "pump-1", .ControllerID = "c1", .Command = "OFF", ...});
//   auto owed = ListAutoOffs(db);   // at start-up: due ones are switched off, the rest re-armed
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace vm::db {

class Database;

struct AutoOffRow {
  std::string DeviceID;
  std::string ControllerID;
  std::string Command = "OFF";  // the command that switches the output off
  json::Value Params = json::Value::object();
  int64_t StartedAtMs = 0;  // Unix milliseconds
  int64_t DurationMs = 0;
  int64_t DueAtMs = 0;   // Unix milliseconds; the next attempt after a failure
  int64_t Attempts = 0;  // failed attempts so far
  std::string LastError;
  // Who the OFF is owed for: a run's session id, or empty for a command's own ttl.
  std::string Owner;
  // No deadline: the OFF is owed only when the owner settles it (a stop, a pause, a time-out) or
  // the process that held it ended. Stored as a null due time.
  bool Held = false;
};

// Inserts or replaces the device's row.
Status UpsertAutoOff(Database& db, const AutoOffRow& row);
// Removes the device's row; no row is no error.
Status DeleteAutoOff(Database& db, const std::string& deviceId);
// Records a failed attempt and the time of the next one.
Status NoteAutoOffFailure(Database& db, const std::string& deviceId, int64_t attempts, const std::string& error,
                          int64_t nextDueAtMs);
// Every row, earliest due first (held rows last).
Result<std::vector<AutoOffRow>> ListAutoOffs(Database& db);
// Makes the device's row due at `dueAtMs` with the OFF's `params`, only while the row is still the
// owner's (a row confirmed off or taken over meanwhile is left as it is).
Status MarkAutoOffDue(Database& db, const std::string& deviceId, const std::string& owner, int64_t dueAtMs,
                      const json::Value& params);
// Removes the owner's held rows (a run that ended normally owes nothing); answers how many.
Result<int64_t> DeleteHeldAutoOffs(Database& db, const std::string& owner);

// One timed channel test of an expander whose switch-off is owed: written before the channel goes
// on, removed once the switch-off went out (or nothing is left to switch it off through).
struct ChannelPulseRow {
  std::string ID;
  std::string ExpanderID;
  int64_t Channel = 0;
  int64_t DueAtMs = 0;  // Unix milliseconds
};
Status InsertChannelPulse(Database& db, const ChannelPulseRow& row);
// No row is no error.
Status DeleteChannelPulse(Database& db, const std::string& id);
// Every row, earliest due first.
Result<std::vector<ChannelPulseRow>> ListChannelPulses(Database& db);

}  // namespace vm::db
