#pragma once
// The relay board records behind the inventory's REST API: creation with its check of the
// controller ports a "direct" board drives, listing, partial updates that keep the wired devices
// in line with the board's controller and channel ports, detaching, and deletion that refuses a
// board devices still use.
//
//   RelayService relays(db, ports, devices.WriteLock());
//   db::Relay r;
//   r.Name = "Pumps";
//   r.ControllerID = controllerId;
//   r.ConnectionStrategy = "direct";
//   if (Status st = relays.CreateRelay(r); !st) return st.error();  // r now holds id, status, times
//   auto moved = relays.UpdateRelay(r.ID, json::Parse(R"({"controllerId":"c2"})"));
//
// A device is wired to a board when its hardware names the board ("relayId") and one of its
// channels ("channel"); beside them it carries the board's controller ("parentId") and, as its
// first pin, the channel's controller port.
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "db/relay_store.h"

namespace vm::db {
class Database;
}
namespace vm::hardware {
class PortOrchestrator;
}

namespace vm::inventory {

class RelayService {
 public:
  // `deviceWrites` is the lock that device creations and updates hold (DeviceService::WriteLock);
  // the device re-sync of an update takes it once around the read of the wired devices and the
  // writes of those that change, and a detach around its device statement. Every dependency must
  // outlive the service.
  RelayService(db::Database& db, hardware::PortOrchestrator& ports, std::mutex& deviceWrites);

  // Gives the record an id when it has none, refuses a live board of the same name or id ("relay
  // with this name or ID already exists") and, for a "direct" board (or no strategy), the first
  // channel port the controller cannot give (the port check's text); then stamps the times left
  // zero, sets status "unknown" when empty and inserts. On success `r` is the stored record.
  // Creations run one at a time.
  Status CreateRelay(db::Relay& r);

  // The live boards, or with `deleted` only the rows whose deleted_at is set, each with its live
  // controller embedded.
  Result<std::vector<db::Relay>> GetRelays(bool deleted);
  // The live board; "record not found" otherwise. No controller embedded.
  Result<db::Relay> GetRelay(const std::string& id);
  // The live boards without a controller (NULL or empty).
  Result<std::vector<db::Relay>> GetOrphanRelays();

  // Writes "controllerId", "connectionStrategy", "channels" and "config" each on its own, then the
  // other keys in one statement, each to the column it names (its own name or its lower-camel
  // form); a key naming no column fails with "no such column: <key>" and what was written before
  // stays. When "channels" were given or the board moved to another controller, the wired devices
  // follow: their parentId and first pin's port. Answers the board as read again.
  Result<db::Relay> UpdateRelay(const std::string& id, json::Value changes);

  // Leaves the board without controller, status "offline", and removes parentId from its devices.
  Status DetachRelay(const std::string& id);
  // Deletes the board for good, unless live devices still name it ("cannot delete relay: it is
  // being used by one or more active devices"). An unknown id is no failure.
  Status DeleteRelay(const std::string& id);
  // Clears deleted_at of the row, deleted or not, renaming it when `newName` is not empty; no
  // other column is written. An unknown id fails with "record not found".
  Status RestoreRelay(const std::string& id, const std::string& newName);
  // Deletes the row for good without looking at devices.
  Status HardDeleteRelay(const std::string& id);

 private:
  // Aligns every live device wired to board `relayId` with `controllerId` and `channels`.
  void ResyncDevices(const std::string& relayId, const std::string& controllerId,
                     const std::vector<db::RelayChannel>& channels);

  db::Database& db_;
  hardware::PortOrchestrator& ports_;
  std::mutex& deviceWrites_;
  std::mutex createMu_;  // one creation at a time: the uniqueness count and the insert go together
};

}  // namespace vm::inventory
