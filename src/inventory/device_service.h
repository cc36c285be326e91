#pragma once
// The device records service: creation with its identity, parent and wiring checks, partial
// updates with deep-merged configuration and wiring, the listings the rest of the system reads,
// deletion with the child devices, and the start-up repair of child bus settings.
//
// One instance is built at start-up over the shared database handle. It keeps no state of its
// own but one lock: creations and updates run one at a time, so two requests cannot both pass the
// name, port and channel checks before either writes.
//
//   DeviceService devices(db, bus, templates, ports);
//   db::Device d = ...;
//   if (Status st = devices.CreateDevice(d); !st) return Fail(400, st.error().Message());
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/bus.h"
#include "core/error.h"
#include "core/json.h"
#include "db/device_store.h"

namespace vm::db {
class Database;
}

namespace vm::hardware {
class TemplateManager;
class PortOrchestrator;
class DeviceCommandService;
}  // namespace vm::hardware

namespace vm::inventory {

// Merges `patch` (an object) into the object that `raw` holds: null removes a key, an object merges
// into an object, anything else replaces. `raw` that is not a JSON object starts from {}.
json::Value DeepMergeRawJSON(std::string_view raw, const json::Value& patch);
json::Value DeepMergeJson(const json::Value& base, const json::Value& patch);

class DeviceService {
 public:
  DeviceService(db::Database& db, bus::EventBus& bus, hardware::TemplateManager& templates,
                hardware::PortOrchestrator& ports)
      : db_(db), bus_(bus), templates_(templates), ports_(ports) {}
  DeviceService(const DeviceService&) = delete;
  DeviceService& operator=(const DeviceService&) = delete;

  // The command path, built after this service: a device with an armed auto-off is switched off
  // before it is deleted or disabled. Without it nothing is switched off.
  void SetCommandService(hardware::DeviceCommandService* commands) { commands_ = commands; }

  // Checks and stores a new device; on success `device` holds what was stored (id, status, filled
  // configuration, resolved pins, times). Nothing is stored on failure.
  Status CreateDevice(db::Device& device);

  // Fills hardware.pin and pins[].gpio from the controller template of the wiring's controller.
  // Wiring without a controller succeeds at once.
  Status ResolveHardwarePins(db::DeviceHardware& hardware) const;
  Status ResolveHardwarePins(db::Device& device) const { return ResolveHardwarePins(device.Hardware); }

  // Attaches the device template and the parent controller for output; a failed look-up leaves
  // the field empty. A child device also shows its parent's slave id and baud rate where its own
  // are 0, and a template whose commands carry the parent's slave id.
  void PopulateTemplate(db::Device& device) const;
  // The same for every device of one answer, reading each parent device and each controller once
  // (one statement for all parents, one for all controllers) and sharing what devices have in
  // common. `allLive`: `devices` holds every live device, so the parents are taken from it as
  // read, before any of them is changed here.
  void PopulateTemplates(std::span<db::Device> devices, bool allLive) const;

  // The refusals of an update request that come from the request alone: a key naming the id or a
  // time the store keeps itself ("field <key> cannot be updated") and a number that its integer
  // column cannot hold ("invalid value for field <key>: ..."). The REST layer answers them 400.
  static Status CheckUpdateRequest(const json::Value& request);

  // Applies a partial update (a JSON object of device keys) and answers the device as stored
  // afterwards, with its template attached. Every check runs first and every column is written
  // in one transaction, so a refused or failed update leaves the row as it was; the status
  // cascade and "DEVICE_UPDATED" (published when anything changed) follow the commit.
  Result<db::Device> UpdateDevice(const std::string& id, json::Value request);

  Result<std::vector<db::Device>> GetDevices(bool deleted) const;
  Result<db::Device> GetDeviceFormatted(const std::string& id) const;
  Result<std::vector<db::Device>> GetOrphanDevices() const;

  // Takes the device off its controller and relay board and sets it "offline".
  Status DetachDevice(const std::string& id);
  // Removes the device and, first, its child devices (all generations). A device with an armed
  // auto-off is switched off first; when that fails the removal goes on, and the failure is logged
  // and published as "CRITICAL_ERROR" (the board's own ttl is then the last safeguard).
  Status DeleteDevice(const std::string& id);
  // Clears deleted_at and saves the whole row; a non-empty `name` renames it.
  Status RestoreDevice(const std::string& id, const std::string& name);
  // Removes one row; its children stay.
  Status HardDeleteDevice(const std::string& id);

  // Gives every child device the slave id and baud rate of its parent where they differ. Run once
  // at start-up; reports nothing.
  void AutoHealChildDevices();

  // The lock creations and updates hold. Every other writer of a device row that reads it first
  // (calibration saves, service-action write-backs, a relay board's re-sync of its devices) takes
  // it around its re-read and its write, and writes only its own columns, so neither loses the
  // other's change.
  std::mutex& WriteLock() { return writeMu_; }

 private:
  Status CheckWiringForCreate(const db::Device& device) const;
  Status CheckParentChange(const db::Device& device, const json::Value& value) const;
  Status CheckRelayChannel(const db::DeviceHardware& hw, bool occupancy) const;
  Status CheckExpanderChannel(const db::DeviceHardware& hw, const std::string& ownId) const;
  std::string BindingStatus(const db::DeviceHardware& hw) const;
  void FillTemplateDefaults(db::DeviceConfig& config) const;
  // Adds to `update` the configuration of each child that takes the parent's slave id or baud rate.
  void ChildBusSettings(const std::string& parentId, const json::Value& mergedConfig, db::DeviceUpdate& update) const;
  // What a parent device lends its children in the output form: bus settings and, to a child
  // without wiring of its own, its controller.
  struct LentByParent {
    int64_t SlaveID = 0;
    int64_t BaudRate = 0;
    std::string ControllerID;
  };
  struct Attachments;
  static LentByParent Lend(const db::Device& parent);
  static const LentByParent* ParentOf(const db::Device& d, const Attachments& a);
  // The controller the device shows: its own wiring's, else its parent's.
  static std::string ControllerIdOf(const db::Device& d, const Attachments& a);
  void AddController(Attachments& a, db::ControllerRow c) const;
  void LoadControllers(Attachments& a, const std::set<std::string>& ids) const;
  void Attach(db::Device& d, const LentByParent* parent, const std::string& controllerId, Attachments& a) const;
  Status DeleteTree(const std::string& id, std::set<std::string>& visited);
  // Sends the OFF of the device's armed auto-off; answers whether it went out or none was armed.
  bool SwitchOffIfArmed(const std::string& id, const char* why);

  db::Database& db_;
  bus::EventBus& bus_;
  hardware::TemplateManager& templates_;
  hardware::PortOrchestrator& ports_;
  hardware::DeviceCommandService* commands_ = nullptr;
  std::mutex writeMu_;  // one creation or update at a time
};

}  // namespace vm::inventory
