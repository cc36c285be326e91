#pragma once
// The controller records behind the inventory's REST API: creation from the controller template,
// listing and reading, partial updates with their side effects on the board link, soft deletion
// with its detaching of devices and relay boards, restore and permanent deletion.
//
// Records answered here never carry an MQTT password: the login is masked ("user:***MASKED***").
// The link reads the opened login straight from the store (db::FindController with the secret box).
//
//   ControllerService svc(db, bus, templates, hardware, manager, secrets);
//   db::ControllerRow c;
//   c.Name = "Main";
//   c.Type = "Arduino_Uno_R4_WiFi";
//   if (Status st = svc.CreateController(c); !st) return st.error();   // c now holds the stored record
//   auto updated = svc.UpdateController(c.ID, json::Parse(R"({"operationMode":"deep_sleep"})"));
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "db/controller_store.h"

namespace vm {
class BoundedExecutor;
}
namespace vm::bus {
class EventBus;
}
namespace vm::crypto {
class SecretBox;
}
namespace vm::db {
class Database;
}
namespace vm::hardware {
class HardwareManager;
class HardwareService;
class TemplateManager;
}  // namespace vm::hardware

namespace vm::inventory {

class ControllerService {
 public:
  // Every dependency must outlive the service.
  ControllerService(db::Database& db, bus::EventBus& bus, const hardware::TemplateManager& templates,
                    hardware::HardwareService& hardware, hardware::HardwareManager& manager,
                    const crypto::SecretBox& secrets);
  // Waits for the background tasks it started (activation refreshes, deep-sleep packets).
  ~ControllerService();
  ControllerService(const ControllerService&) = delete;
  ControllerService& operator=(const ControllerService&) = delete;

  // Fails with "missing required fields" (no name or type) or "controller with this name or ID
  // already exists" (a live controller has the name or the id), else with the database's message.
  // On success `c` holds the stored record (id, defaults, the template's ports and adc_max) with
  // its login masked. Connects nothing.
  Status CreateController(db::ControllerRow& c);

  // The live controllers, or with `deleted` only the soft-deleted ones; adc_max 0 reads as the
  // template's value.
  Result<std::vector<db::ControllerRow>> GetControllers(bool deleted);
  // The live controller; "record not found" for an unknown or deleted id.
  Result<db::ControllerRow> GetController(const std::string& id);

  // The refusals of an update request that come from the request alone: a key naming the id or a
  // time the store keeps itself ("field <key> cannot be updated") and a number that its integer
  // column cannot hold ("invalid value for field <key>: ..."). The REST layer answers them 400.
  static Status CheckUpdateRequest(const json::Value& changes);

  // Applies the JSON object `changes`: "isActive", "macAddress", "connection", "ports",
  // "operationMode", "sleepInterval", "wifiRetries" and "wifiRetryDelay" by their own rules, then
  // every other key to the column it names, all in one transaction: any refusal or failure
  // ("no such column: <key>", a value that does not fit its column, "DEEP_SLEEP_ACTUATOR_CONFLICT"
  // with relay boards attached) leaves the row as it was. The status cascade of a deactivation,
  // the refresh of an activation, closing the link and the deep-sleep packet follow the commit.
  // Answers the record as stored.
  Result<db::ControllerRow> UpdateController(const std::string& id, json::Value changes);

  // Closes the link, detaches devices and relay boards, renames to "<name>_del_HHMMSS" (local time
  // of day) and soft-deletes. An unknown id is no failure.
  Status DeleteController(const std::string& id);
  // Clears deleted_at, with `newName` as the name when it is not empty.
  Status RestoreController(const std::string& id, const std::string& newName);
  Status HardDeleteController(const std::string& id);

  // The ids and I2C addresses taken on a bus port of the controller.
  Result<std::vector<db::BusOccupant>> GetBusOccupiedIds(const std::string& id, const std::string& busPort);
  Result<std::vector<db::OccupiedAddr>> GetI2COccupiedAddresses(const std::string& id, const std::string& busPort);

  // Waits until the background tasks started so far have ended (tests).
  void WaitIdle();

 private:
  // The answer form: login masked, adc_max 0 replaced by the template's value.
  db::ControllerRow Present(db::ControllerRow c) const;
  // The login as the client sees it (masked), from the stored form.
  std::string MaskedLogin(const std::string& stored) const;

  db::Database& db_;
  bus::EventBus& bus_;
  const hardware::TemplateManager& templates_;
  hardware::HardwareService& hardware_;
  hardware::HardwareManager& manager_;
  const crypto::SecretBox& secrets_;

  std::unique_ptr<BoundedExecutor> tasks_;  // last: destroyed (and waited for) first
};

}  // namespace vm::inventory
