/*
 * Spreads a status change from a controller or a device to the rows below it. For a controller,
 * the stored status is compared first, then the controller, its devices and its relays are written
 * in that order, and the event is published only after all three writes have succeeded. One rule,
 * derived from the new status, decides for devices and relays alike which rows follow. For a
 * device, the top of its group is found first and one recursive statement updates the whole group.
 */
#include "db/status_cascade.h"

#include <SQLiteCpp/Statement.h>

#include <cctype>
#include <optional>

#include "core/log.h"
#include "db/database.h"
#include "db/sql_values.h"

namespace vm::db {
namespace {

constexpr const char* kOnline = "online";
constexpr const char* kOffline = "offline";
constexpr const char* kDisabled = "disabled";

// The parameter is a copy and serves as the result. The cast keeps bytes above 127 from reaching
// toupper as negative numbers, for which it is undefined.
std::string Upper(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

// How a new controller status reaches the rows below the controller.
enum class Rule { TakeFromOnline, Restore, All };

// The comparison is exact and case-sensitive: "offline" takes only from online rows, whereas
// "Offline" or "updating" falls through to All and overwrites every status.
Rule RuleFor(const std::string& status) {
  if (status == kOffline || status == kDisabled) return Rule::TakeFromOnline;
  if (status == kOnline) return Rule::Restore;
  return Rule::All;
}

struct Stored {
  std::string name;
  std::string status;
};

// The devices of controller ?1: those wired to it (hardware "parentId") or naming it as their parent,
// then, repeatedly, the children of every device found. UNION keeps each device once and ends the
// walk on a loop in the tree. Hardware text that is not JSON names no controller.
constexpr const char* kControllerDevices =
    "WITH RECURSIVE tree(id) AS ("
    " SELECT id FROM devices WHERE deleted_at IS NULL AND (parent_device_id = ?1 OR"
    "  CASE WHEN json_valid(hardware) THEN json_extract(hardware, '$.parentId') END = ?1)"
    " UNION"
    " SELECT d.id FROM devices d JOIN tree t ON d.parent_device_id = t.id WHERE d.deleted_at IS NULL) ";

// Returns the number of devices changed. The parameters are numbered because the device query uses
// ?1 twice, and the text appended for each rule continues that numbering.
int UpdateDevices(SQLite::Database& c, const std::string& controllerId, const std::string& status, Time now) {
  std::string sql = kControllerDevices;
  Rule rule = RuleFor(status);
  switch (rule) {
    case Rule::TakeFromOnline:
      // Only online devices change, so one that is already "disabled" or in "error" keeps that
      // status when the controller goes offline.
      sql +=
          "UPDATE devices SET status = ?2, updated_at = ?3 WHERE deleted_at IS NULL AND id IN (SELECT id FROM tree) "
          "AND status = ?4";
      break;
    case Rule::Restore:
      // ?5 is both a status to restore from and the result for a device that is not enabled. An
      // "offline" device with is_enabled 0 thus becomes "disabled", and a NULL flag has the same
      // effect. Devices in other states, such as "error", are left alone.
      sql +=
          "UPDATE devices SET status = CASE WHEN is_enabled THEN ?2 ELSE ?5 END, updated_at = ?3 "
          "WHERE deleted_at IS NULL AND id IN (SELECT id FROM tree) AND status IN (?4, ?5)";
      break;
    case Rule::All:
      sql += "UPDATE devices SET status = ?2, updated_at = ?3 WHERE deleted_at IS NULL AND id IN (SELECT id FROM tree)";
      break;
  }
  SQLite::Statement q(c, sql);
  q.bind(1, controllerId);
  q.bind(2, status);
  BindTime(q, 3, now);
  // Only parameters that the chosen statement contains may be bound; SQLite rejects an index
  // beyond the last one.
  if (rule == Rule::TakeFromOnline) q.bind(4, kOnline);
  if (rule == Rule::Restore) {
    q.bind(4, kOffline);
    q.bind(5, kDisabled);
  }
  return q.exec();
}

int UpdateRelays(SQLite::Database& c, const std::string& controllerId, const std::string& status, Time now) {
  // Plain question marks are numbered from left to right, so the conditions appended below take
  // positions 4 and 5. Relays refer to the controller directly and need no tree walk; on "online"
  // they all return without an enabled check.
  std::string sql = "UPDATE relays SET status = ?, updated_at = ? WHERE controller_id = ? AND deleted_at IS NULL";
  Rule rule = RuleFor(status);
  if (rule == Rule::TakeFromOnline) sql += " AND status = ?";
  if (rule == Rule::Restore) sql += " AND status IN (?, ?)";
  SQLite::Statement q(c, sql);
  q.bind(1, status);
  BindTime(q, 2, now);
  q.bind(3, controllerId);
  if (rule == Rule::TakeFromOnline) q.bind(4, kOnline);
  if (rule == Rule::Restore) {
    q.bind(4, kOffline);
    q.bind(5, kDisabled);
  }
  return q.exec();
}

}  // namespace

// Statuses without a text of their own use the last line: "sleeping" for a controller named "Tent"
// gives "Controller Tent is now SLEEPING".
std::string ControllerStatusMessage(const std::string& name, const std::string& status) {
  if (status == kOffline) return "Controller " + name + " lost connection (all linked devices set offline)";
  if (status == kDisabled) return "Controller " + name + " was manually deactivated (system paused)";
  if (status == kOnline) return "Controller " + name + " reconnected (devices synced)";
  if (status == "updating") return "Controller " + name + " is updating firmware (DO NOT DISCONNECT)";
  if (status == "error") return "Controller " + name + " is in ERROR state";
  return "Controller " + name + " is now " + Upper(status);
}

Status CascadeControllerStatus(Database& db, bus::EventBus& bus, const std::string& controllerId,
                               const std::string& status) {
  // A lookup that fails counts as a missing controller: the cascade still reaches the rows that
  // refer to the id, and the writes below report a database that does not answer.
  auto found = db.Try([&](SQLite::Database& c) -> std::optional<Stored> {
    SQLite::Statement q(c, "SELECT name, status FROM controllers WHERE id = ? AND deleted_at IS NULL LIMIT 1");
    q.bind(1, controllerId);
    if (!q.executeStep()) return std::nullopt;
    return Stored{ReadText(q.getColumn(0)), ReadText(q.getColumn(1))};
  });
  std::optional<Stored> controller = found.ok() ? *found : std::nullopt;
  if (controller && controller->status == status) return Status::Ok();

  log::Info("🔄 [Cascade] Triggering status update",
            {{"id", controllerId}, {"new_status", status}, {"old_status", controller ? controller->status : ""}});

  // One time serves all three writes, so rows changed by the same cascade carry the same
  // updated_at.
  const Time now = Now();
  Status st = db.Try([&](SQLite::Database& c) {
    SQLite::Statement q(c, "UPDATE controllers SET status = ?, updated_at = ? WHERE id = ? AND deleted_at IS NULL");
    q.bind(1, status);
    BindTime(q, 2, now);
    q.bind(3, controllerId);
    // Matching no row is not an error, which lets an unknown controller id go on to the devices
    // and relays.
    q.exec();
  });
  if (!st) return st;

  auto devices = db.Try([&](SQLite::Database& c) { return UpdateDevices(c, controllerId, status, now); });
  // Returning here, or after the relays, skips the event, so subscribers do not hear of a cascade
  // that stopped part-way.
  if (!devices) return devices.error();
  auto relays = db.Try([&](SQLite::Database& c) { return UpdateRelays(c, controllerId, status, now); });
  if (!relays) return relays.error();

  const std::string name = controller && !controller->name.empty() ? controller->name : controllerId;
  // The prefix is "DEVICE_" although the subject is a controller: "offline" gives
  // "DEVICE_OFFLINE". Subscribers depend on this spelling.
  const std::string topic = "DEVICE_" + Upper(status);
  bus.Publish(topic, bus::MakeEvent(topic,
                                    json::Map({{"id", controllerId},
                                               {"name", name},
                                               {"status", status},
                                               {"msg", ControllerStatusMessage(name, status)}}),
                                    bus::NowUnixMillis()));

  log::Info("🔄 Cascaded state change recorded",
            {{"id", controllerId}, {"status", status}, {"devs", *devices}, {"relays", *relays}});
  return Status::Ok();
}

Status CascadeDeviceStatus(Database& db, const std::string& deviceId, const std::string& status) {
  auto parent = db.Try([&](SQLite::Database& c) -> Result<std::string> {
    SQLite::Statement q(c, "SELECT id, parent_device_id FROM devices WHERE id = ? AND deleted_at IS NULL LIMIT 1");
    q.bind(1, deviceId);
    // Returning an error for a missing row lets the single check below handle it together with a
    // failed query.
    if (!q.executeStep()) return Error("record not found");
    return ReadText(q.getColumn(1));
  });
  if (!parent) return parent.error();
  // Goes up one level only. If A is the parent of B and B of C, a call for C starts at B and
  // changes B and C, but not A.
  const std::string top = parent->empty() ? deviceId : *parent;

  return db.Try([&](SQLite::Database& c) {
    // UNION drops ids already found, so a loop in the parent links still ends. The top id enters
    // the group unchecked; if that row is deleted, the outer condition leaves it unchanged while
    // its remaining children still take the status.
    SQLite::Statement q(
        c,
        "WITH RECURSIVE grp(id) AS ("
        " SELECT ?1"
        " UNION"
        " SELECT d.id FROM devices d JOIN grp g ON d.parent_device_id = g.id"
        " WHERE d.deleted_at IS NULL) "
        "UPDATE devices SET status = ?2, updated_at = ?3 WHERE deleted_at IS NULL AND id IN (SELECT id FROM grp)");
    q.bind(1, top);
    q.bind(2, status);
    BindTime(q, 3, Now());
    q.exec();
  });
}

}  // namespace vm::db
