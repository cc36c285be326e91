#pragma once
// Fitting a template-driven device's configuration map to its physical wiring before the universal
// driver turns it into a board request.
//
// The map is the device's ConfigMap() plus deep copies of its template's "commands" and "hardware"
// (and "measurements" on reads). InjectIOArguments writes into it the pins, bus pins, bus address,
// channel, baud rate, gain and read length that the wiring implies; for a device behind an I2C
// expander or a Modbus relay board it also replaces the template's commands by that board's, so one
// generic pump or probe template works on a GPIO pin, an expander channel or a relay channel.
//
//   json::Value map = device.Config.ConfigMap();
//   json::MapSet(map, "commands", (*tmpl)["commands"]);
//   json::MapSet(map, "hardware", (*tmpl)["hardware"]);
//   auto inverted = ResolveEffectiveInversion(db, device);   // RELAY_CONFIG_ERROR: ... on a bad board
//   if (!inverted) return inverted.error();
//   json::MapSet(map, "invertedLogic", *inverted);
//   InjectIOArguments(db, templates, device, map);
//
// Both operations only read: the controller, relay and expander rows afresh on every call, the
// catalogs through the template manager. What goes into the map is always a new value, so neither
// the catalogs nor the caller's template are touched.
#include <optional>
#include <string>

#include "core/error.h"
#include "core/json.h"
#include "db/device_store.h"

namespace vm::db {
class Database;
}

namespace vm::hardware {

class TemplateManager;

// The controller a device's requests go to, and the parent device it reaches it through (none when
// the link is the device's own).
struct ControllerRoute {
  std::string ControllerID;
  std::optional<db::Device> Parent;
};

// The device's own hardware parentId; else, for a child device, its parent's parentId or the
// controller of its parent's relay board; else the controller of the device's own relay board or
// expander. Errors: "parent device %s not found: <cause>", "parent relay %s not found: <cause>",
// "parent device %s has no controller connection", "device connected to unknown relay %s: <cause>",
// "device connected to unknown expander %s: <cause>", "device %s has no parent controller or relay".
Result<ControllerRoute> ResolveControllerAndParent(db::Database& db, const db::Device& device);

// Whether the device's on/off logic is inverted. A device on an existing relay board follows the
// board's "triggerLogic" ("LOW" inverted; "HIGH" or "HIGHT" not, any case) whatever its own flag;
// an unusable board configuration fails with a text beginning "RELAY_CONFIG_ERROR: ". Without a
// relay board (or when its row is gone) the device's own invertedLogic decides.
Result<bool> ResolveEffectiveInversion(db::Database& db, const db::Device& device);

// Completes `configMap` in place from the device's wiring. Reports nothing: whatever cannot be
// resolved (no controller, no controller template, a port, expander, relay board or definition
// that is not there, an entry of the wrong shape) leaves its part of the map as it was, and the
// driver later says what the request lacks.
// `controller`, when given, is the row of the controller the device's wiring resolves to, already
// read by the caller (a command's route): it is not read again.
void InjectIOArguments(db::Database& db, const TemplateManager& templates, const db::Device& device,
                       json::Value& configMap, const db::ControllerRow* controller = nullptr);

}  // namespace vm::hardware
