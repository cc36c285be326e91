/*
 * Keeps the owed switch-offs in two tables, one for device sessions and one for timed channel
 * tests. A session row is written by the upsert, may have its due time moved by NoteAutoOffFailure
 * or MarkAutoOffDue, and ends with a delete. A null due_at_ms means the row is held, and the
 * upsert, the listing and DeleteHeldAutoOffs all rely on that. Updates and deletes that match no
 * row still succeed.
 */
#include "db/auto_off_store.h"

#include <SQLiteCpp/Statement.h>

#include "db/database.h"

namespace vm::db {

Status UpsertAutoOff(Database& db, const AutoOffRow& row) {
  // Anything but an object, such as null or a list, is stored as {}; ListAutoOffs applies the same
  // rule when reading.
  const std::string params = json::Dump(row.Params.is_object() ? row.Params : json::Value::object());
  return db.Try([&](SQLite::Database& c) {
    // The conflict clause needs device_id to be unique in the table. On a conflict the other nine
    // columns are all replaced, attempts and last_error included, so the caller's row decides
    // whether the failure count starts again at 0.
    SQLite::Statement q(c,
                        "INSERT INTO auto_off_sessions (device_id, controller_id, command, params, started_at_ms, "
                        "duration_ms, due_at_ms, attempts, last_error, owner) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                        "ON CONFLICT(device_id) DO UPDATE SET controller_id = excluded.controller_id, "
                        "command = excluded.command, params = excluded.params, started_at_ms = excluded.started_at_ms, "
                        "duration_ms = excluded.duration_ms, due_at_ms = excluded.due_at_ms, "
                        "attempts = excluded.attempts, last_error = excluded.last_error, owner = excluded.owner");
    q.bind(1, row.DeviceID);
    q.bind(2, row.ControllerID);
    q.bind(3, row.Command);
    q.bind(4, params);
    q.bind(5, static_cast<int64_t>(row.StartedAtMs));
    q.bind(6, static_cast<int64_t>(row.DurationMs));
    // Held alone decides what is stored: DueAtMs is ignored for a held row.
    if (row.Held) {
      q.bind(7);  // null: no deadline
    } else {
      q.bind(7, static_cast<int64_t>(row.DueAtMs));
    }
    q.bind(8, static_cast<int64_t>(row.Attempts));
    q.bind(9, row.LastError);
    q.bind(10, row.Owner);
    q.exec();
  });
}

Status DeleteAutoOff(Database& db, const std::string& deviceId) {
  return db.Try([&](SQLite::Database& c) {
    SQLite::Statement q(c, "DELETE FROM auto_off_sessions WHERE device_id = ?");
    q.bind(1, deviceId);
    q.exec();
  });
}

// `attempts` is the new total, not an amount to add. Writing a due time also ends a hold, after
// which DeleteHeldAutoOffs no longer matches the row. The owner is not checked here, unlike in
// MarkAutoOffDue.
Status NoteAutoOffFailure(Database& db, const std::string& deviceId, int64_t attempts, const std::string& error,
                          int64_t nextDueAtMs) {
  return db.Try([&](SQLite::Database& c) {
    SQLite::Statement q(c,
                        "UPDATE auto_off_sessions SET attempts = ?, last_error = ?, due_at_ms = ? WHERE device_id = ?");
    q.bind(1, static_cast<int64_t>(attempts));
    q.bind(2, error);
    q.bind(3, static_cast<int64_t>(nextDueAtMs));
    q.bind(4, deviceId);
    q.exec();
  });
}

Result<std::vector<AutoOffRow>> ListAutoOffs(Database& db) {
  return db.Try([&](SQLite::Database& c) {
    // SQLite sorts nulls first, so the IS NULL term, 0 or 1, is needed to put held rows last: due
    // times 500, null and 200 come out as 200, 500, null. The device id makes the order of equal
    // times stable.
    SQLite::Statement q(c,
                        "SELECT device_id, controller_id, command, params, started_at_ms, duration_ms, due_at_ms, "
                        "attempts, last_error, owner FROM auto_off_sessions "
                        "ORDER BY due_at_ms IS NULL, due_at_ms, device_id");
    std::vector<AutoOffRow> rows;
    while (q.executeStep()) {
      AutoOffRow r;
      r.DeviceID = q.getColumn(0).getString();
      r.ControllerID = q.getColumn(1).getString();
      r.Command = q.getColumn(2).getString();
      // Unreadable parameters become an empty object and do not fail the listing, so the owed OFF
      // is still reported.
      auto params = json::TryParse(q.getColumn(3).getString());
      r.Params = params && params->is_object() ? std::move(*params) : json::Value::object();
      r.StartedAtMs = q.getColumn(4).getInt64();
      r.DurationMs = q.getColumn(5).getInt64();
      r.Held = q.getColumn(6).isNull();
      // A held row gets 0, which is not a real time: check Held before comparing DueAtMs with the
      // clock, or the row looks long overdue.
      r.DueAtMs = r.Held ? 0 : q.getColumn(6).getInt64();
      r.Attempts = q.getColumn(7).getInt64();
      r.LastError = q.getColumn(8).getString();
      r.Owner = q.getColumn(9).getString();
      // An empty stored command falls back to the default that AutoOffRow also has.
      if (r.Command.empty()) r.Command = "OFF";
      rows.push_back(std::move(r));
    }
    return rows;
  });
}

Status MarkAutoOffDue(Database& db, const std::string& deviceId, const std::string& owner, int64_t dueAtMs,
                      const json::Value& params) {
  const std::string text = json::Dump(params.is_object() ? params : json::Value::object());
  return db.Try([&](SQLite::Database& c) {
    // The owner test sits in the UPDATE itself, so no other writer can take over the row between a
    // check and the change. A held row gets a deadline this way. Since a mismatch also answers
    // success, the caller cannot tell from the status whether the row changed.
    SQLite::Statement q(c,
                        "UPDATE auto_off_sessions SET due_at_ms = ?, duration_ms = 0, params = ? "
                        "WHERE device_id = ? AND owner = ?");
    q.bind(1, static_cast<int64_t>(dueAtMs));
    q.bind(2, text);
    q.bind(3, deviceId);
    q.bind(4, owner);
    q.exec();
  });
}

Result<int64_t> DeleteHeldAutoOffs(Database& db, const std::string& owner) {
  return db.Try([&](SQLite::Database& c) -> Result<int64_t> {
    // Rows of the same owner that have a due time stay, including those MarkAutoOffDue has just
    // made due.
    SQLite::Statement q(c, "DELETE FROM auto_off_sessions WHERE owner = ? AND due_at_ms IS NULL");
    q.bind(1, owner);
    // For a DELETE, exec answers the number of rows removed.
    return static_cast<int64_t>(q.exec());
  });
}

Status InsertChannelPulse(Database& db, const ChannelPulseRow& row) {
  return db.Try([&](SQLite::Database& c) {
    // There is no conflict clause, so unlike UpsertAutoOff this does not replace an existing row.
    SQLite::Statement q(c, "INSERT INTO channel_test_pulses (id, expander_id, channel, due_at_ms) VALUES (?, ?, ?, ?)");
    q.bind(1, row.ID);
    q.bind(2, row.ExpanderID);
    q.bind(3, static_cast<int64_t>(row.Channel));
    q.bind(4, static_cast<int64_t>(row.DueAtMs));
    q.exec();
  });
}

Status DeleteChannelPulse(Database& db, const std::string& id) {
  return db.Try([&](SQLite::Database& c) {
    SQLite::Statement q(c, "DELETE FROM channel_test_pulses WHERE id = ?");
    q.bind(1, id);
    q.exec();
  });
}

Result<std::vector<ChannelPulseRow>> ListChannelPulses(Database& db) {
  return db.Try([&](SQLite::Database& c) {
    // Pulses have no held state, so the due time is sorted and read as a plain number; the id
    // settles ties.
    SQLite::Statement q(c,
                        "SELECT id, expander_id, channel, due_at_ms FROM channel_test_pulses ORDER BY due_at_ms, id");
    std::vector<ChannelPulseRow> rows;
    while (q.executeStep()) {
      ChannelPulseRow r;
      r.ID = q.getColumn(0).getString();
      r.ExpanderID = q.getColumn(1).getString();
      r.Channel = q.getColumn(2).getInt64();
      r.DueAtMs = q.getColumn(3).getInt64();
      rows.push_back(std::move(r));
    }
    return rows;
  });
}

}  // namespace vm::db
