#pragma once
// The expander records behind the inventory's REST API: creation, listing and reading with the
// channel occupancy computed from the devices, partial updates, detaching from the controller,
// deletion (refused while devices use the expander), restore and permanent deletion.
//
// Occupancy is never stored: every read takes one look at all live devices and marks each
// channel that a device names (hardware "expanderId" and "expanderChannel", channel 0 when the
// latter is missing). What a client stored in "isOccupied" is only a starting value.
//
//   ExpanderService svc(db, devices.WriteLock());
//   db::Expander e;
//   e.Name = "ADC 1";
//   e.DefinitionID = "ads1115";
//   if (Status st = svc.CreateExpander(e); !st) return st.error();  // e now holds id, status, times
//   auto updated = svc.UpdateExpander(e.ID, json::Parse(R"({"i2cAddress":72})"));
//
// Creations and updates run one at a time under WriteLock(), so two creations cannot both pass the
// uniqueness count; other writers that read a row before writing part of it back (the baud-rate
// write-back of a service action) take the same lock.
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "db/expander_store.h"

namespace vm::db {
class Database;
}

namespace vm::inventory {

class ExpanderService {
 public:
  // `deviceWrites` is the lock that device creations and updates hold (DeviceService::WriteLock);
  // a detach takes it around its device statement. Both must outlive the service.
  ExpanderService(db::Database& db, std::mutex& deviceWrites) : db_(db), deviceWrites_(deviceWrites) {}
  ExpanderService(const ExpanderService&) = delete;
  ExpanderService& operator=(const ExpanderService&) = delete;

  // Gives `e` a new id when it has none, fails with "expander with this name or ID already exists"
  // when a live expander has its name or id, sets the zero times to now and an empty status to
  // "unknown", and inserts it (an insert failure is the database's message). Neither the
  // definition, the controller, the bus port nor the address is checked.
  Status CreateExpander(db::Expander& e);

  // The live expanders (or, with `deleted`, the rows whose deleted_at is set), each with its live
  // controller and computed occupancy.
  Result<std::vector<db::Expander>> GetExpanders(bool deleted);
  // The live expander with its controller and computed occupancy; "record not found" when none.
  Result<db::Expander> GetExpander(const std::string& id);
  // The controller's live expanders with computed occupancy, without controller.
  Result<std::vector<db::Expander>> GetExpandersByController(const std::string& controllerId);

  // Applies the JSON object `changes` to the live expander: "channels", "config" and
  // "controllerId" each in a write of its own, then every other key ("i2cAddress", "definitionId",
  // "providedPinType" and "busPortId" by their columns' names; otherwise the column's own name or
  // its lower-camel form) in one statement. A key that names no column fails with
  // "no such column: <key>" after the earlier writes were made. Answers the row as read again,
  // with its controller and the stored channel flags. Unknown id: "record not found".
  Result<db::Expander> UpdateExpander(const std::string& id, json::Value changes);

  // Clears the controller, sets status "offline", and unbinds the devices on the expander (their
  // hardware loses "parentId", "expanderId" and "expanderChannel").
  Status DetachExpander(const std::string& id);
  // Removes the row for good; refused with "cannot delete expander: it is being used by one or
  // more active devices" while a live device names it. An unknown id is no failure.
  Status DeleteExpander(const std::string& id);
  // Clears deleted_at of the row (deleted or not), with `newName` as its name when not empty; no
  // other column is written. Unknown id: "record not found".
  Status RestoreExpander(const std::string& id, const std::string& newName);
  // Removes the row for good whatever devices name it; an unknown id is no failure.
  Status HardDeleteExpander(const std::string& id);

  // The list with each channel's "isOccupied" and "occupiedBy" computed from one read of all live
  // devices (of several devices on one channel, the one read last holds it); nothing is written.
  // When the devices cannot be read the list keeps its stored flags.
  std::vector<db::Expander> computeOccupancy(std::vector<db::Expander> expanders);

  // The lock creations and updates hold.
  std::mutex& WriteLock() { return writeMu_; }

 private:
  db::Database& db_;
  std::mutex& deviceWrites_;
  std::mutex writeMu_;
};

}  // namespace vm::inventory
