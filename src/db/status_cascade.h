#pragma once
// A controller's status governs what hangs on it: when a board is lost, disabled, put to sleep or
// updated, the devices wired to it (and their child devices, at any depth) and its relay boards
// follow, and when it comes back they come back with it.
//
// Deleted rows are never read or changed. The statements are separate, not one transaction: a
// failure part-way leaves the earlier ones done. Both functions may run on any task at the same
// time; each statement is atomic and the last writer wins.
#include <string>

#include "core/bus.h"
#include "core/error.h"

namespace vm::db {

class Database;

// Sets the controller's status and carries it to its devices and relays:
//   "offline", "disabled": what is "online" takes the status;
//   "online":              what is "offline" or "disabled" comes back: relays "online", devices
//                          "online" when enabled and "disabled" when not;
//   anything else:         everything takes the status.
// Then publishes "DEVICE_" + the status in capitals with {"id", "name", "status", "msg"}. Does
// nothing at all when the stored status already equals `status`. A controller id that names no
// controller still cascades to the rows that refer to it. Answers the first failing write's error.
Status CascadeControllerStatus(Database& db, bus::EventBus& bus, const std::string& controllerId,
                               const std::string& status);

// Sets `status` on the device's physical group: its top device (the parent when it has one, else
// the device itself) and every device below the top, whatever their present status. Fails when the
// device cannot be read (also when it does not exist or is deleted) or the update fails. Neither
// logs nor publishes.
Status CascadeDeviceStatus(Database& db, const std::string& deviceId, const std::string& status);

// The "msg" of the controller event: the controller's name (its id when the name is empty) in the
// text that belongs to the status.
std::string ControllerStatusMessage(const std::string& name, const std::string& status);

}  // namespace vm::db
