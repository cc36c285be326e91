#include "inventory/relay_service.h"

#include <unordered_map>
#include <utility>

#include "core/log.h"
#include "db/column_keys.h"
#include "db/database.h"
#include "db/device_store.h"
#include "db/record_helpers.h"
#include "hardware/port_orchestrator.h"

namespace vm::inventory {
namespace {

constexpr const char* kRelayInUse = "cannot delete relay: it is being used by one or more active devices";

// A write whose outcome the update does not wait on: the answer shows what the database holds.
void WriteColumn(db::Database& db, const std::string& id, const char* column, const json::Value& value) {
  if (Status st = db::UpdateRelayColumns(db, id, {{column, value}}); !st)
    log::Warn("⚠️ [RelayService] Failed to write a relay column",
              {{"id", id}, {"column", column}, {"error", st.error().Message()}});
}

}  // namespace

RelayService::RelayService(db::Database& db, hardware::PortOrchestrator& ports, std::mutex& deviceWrites)
    : db_(db), ports_(ports), deviceWrites_(deviceWrites) {}

Status RelayService::CreateRelay(db::Relay& r) {
  std::lock_guard lock(createMu_);
  if (r.ID.empty()) r.ID = db::NewRecordId();
  auto taken = db::CountRelaysByNameOrId(db_, r.Name, r.ID);
  if (!taken) return taken.error();
  if (*taken > 0) return Error("relay with this name or ID already exists");

  // Only a board driven port by port takes controller ports; the check reads what is stored, so
  // two channels of this board may share one free port.
  if ((r.ConnectionStrategy.empty() || r.ConnectionStrategy == "direct") && r.Channels) {
    for (const auto& ch : *r.Channels) {
      if (ch.ControllerPortID.empty()) continue;
      if (Status st = ports_.ValidatePortAvailability(r.ControllerId(), ch.ControllerPortID, ""); !st) return st;
    }
  }

  const db::Time now = db::Now();
  if (db::IsZeroTime(r.CreatedAt)) r.CreatedAt = now;
  if (db::IsZeroTime(r.UpdatedAt)) r.UpdatedAt = now;
  if (r.Status.empty()) r.Status = "unknown";
  return db::InsertRelay(db_, r);
}

Result<std::vector<db::Relay>> RelayService::GetRelays(bool deleted) { return db::ListRelays(db_, deleted); }

Result<db::Relay> RelayService::GetRelay(const std::string& id) { return db::FindLiveRelay(db_, id); }

Result<std::vector<db::Relay>> RelayService::GetOrphanRelays() { return db::ListOrphanRelays(db_); }

Result<db::Relay> RelayService::UpdateRelay(const std::string& id, json::Value changes) {
  auto stored = db::FindLiveRelay(db_, id);
  if (!stored) return stored.error();
  if (!changes.is_object()) changes = json::Value::object();

  bool controllerChanged = false;
  std::string newControllerId;
  if (auto it = changes.find("controllerId"); it != changes.end()) {
    const json::Value value = *it;
    WriteColumn(db_, id, "controller_id", value);
    if (value.is_string() && value.get<std::string>() != stored->ControllerId()) {
      controllerChanged = true;
      newControllerId = value.get<std::string>();
    } else if (value.is_null() && !stored->ControllerId().empty()) {
      controllerChanged = true;
    }
    changes.erase(it);
  }
  if (auto it = changes.find("connectionStrategy"); it != changes.end()) {
    WriteColumn(db_, id, "connection_strategy", *it);
    changes.erase(it);
  }
  std::optional<std::vector<db::RelayChannel>> givenChannels;
  if (auto it = changes.find("channels"); it != changes.end()) {
    WriteColumn(db_, id, "channels", *it);
    givenChannels = db::ReadRelayChannels(*it).value_or(std::vector<db::RelayChannel>{});
    changes.erase(it);
  }
  if (auto it = changes.find("config"); it != changes.end()) {
    WriteColumn(db_, id, "config", *it);
    changes.erase(it);
  }

  // The other keys name their columns through the fixed list; one that names none fails here,
  // after the writes above.
  db::RelayColumnValues rest;
  for (const auto& [key, value] : changes.items()) {
    auto column = db::ResolveColumnKey(key, db::RelayColumns());
    if (!column) return Error("no such column: " + key);
    rest.emplace_back(*column, value);
  }
  if (Status st = db::UpdateRelayColumns(db_, id, rest); !st) return st.error();

  if (givenChannels || (controllerChanged && !newControllerId.empty())) {
    const std::string controllerId = controllerChanged ? newControllerId : stored->ControllerId();
    const std::vector<db::RelayChannel> channels =
        givenChannels ? *givenChannels : stored->Channels.value_or(std::vector<db::RelayChannel>{});
    ResyncDevices(id, controllerId, channels);
  }
  return db::FindLiveRelay(db_, id);
}

void RelayService::ResyncDevices(const std::string& relayId, const std::string& controllerId,
                                 const std::vector<db::RelayChannel>& channels) {
  // The devices are read under the device lock and only their hardware column is written, so an
  // update of a device made meanwhile is neither lost nor overwritten with what was read before it.
  std::lock_guard lock(deviceWrites_);
  auto ids = db::ListRelayDeviceIds(db_, relayId);
  if (!ids) {
    log::Warn("⚠️ [RelayService] Failed to list the devices of a relay",
              {{"id", relayId}, {"error", ids.error().Message()}});
    return;
  }
  if (ids->empty()) return;
  auto devices = db::FindLiveDevices(db_, *ids);
  if (!devices) {
    log::Warn("⚠️ [RelayService] Failed to read the devices of a relay",
              {{"id", relayId}, {"error", devices.error().Message()}});
    return;
  }
  std::unordered_map<std::string, db::Device*> byId;
  for (auto& d : *devices) byId.emplace(d.ID, &d);

  for (const std::string& deviceId : *ids) {  // in insertion order
    auto found = byId.find(deviceId);
    if (found == byId.end() || found->second->Hardware.RelayID != relayId) continue;
    db::DeviceHardware& hw = found->second->Hardware;
    bool changed = false;
    if (hw.ParentID != controllerId) {
      hw.ParentID = controllerId;
      changed = true;
    }
    if (hw.Channel > 0) {
      const db::RelayChannel* ch = nullptr;
      for (const auto& c : channels)
        if (c.ChannelIndex == hw.Channel) {
          ch = &c;
          break;
        }
      if (ch != nullptr && !ch->ControllerPortID.empty() && !hw.Pins.empty() &&
          hw.Pins.front().PortID != ch->ControllerPortID) {
        hw.Pins.front().PortID = ch->ControllerPortID;
        changed = true;
      }
    }
    if (!changed) continue;
    if (Status st = db::SetDeviceHardware(db_, deviceId, hw); !st)
      log::Warn("⚠️ [RelayService] Failed to re-wire a device of a relay",
                {{"id", relayId}, {"device", deviceId}, {"error", st.error().Message()}});
  }
}

Status RelayService::DetachRelay(const std::string& id) {
  json::Value changes = json::Value::object();
  changes["controllerId"] = nullptr;
  changes["status"] = "offline";
  if (auto r = UpdateRelay(id, std::move(changes)); !r) return r.error();
  // Under the device lock, so a device update in flight cannot write parentId back afterwards.
  std::lock_guard lock(deviceWrites_);
  if (Status st = db::DetachRelayDevices(db_, id); !st)
    log::Warn("⚠️ [RelayService] Failed to detach the devices of a relay",
              {{"id", id}, {"error", st.error().Message()}});
  return {};
}

Status RelayService::DeleteRelay(const std::string& id) {
  auto inUse = db::CountRelayDevices(db_, id);
  if (!inUse) return inUse.error();
  if (*inUse > 0) return Error(kRelayInUse);
  return db::DeleteRelayRow(db_, id);
}

Status RelayService::RestoreRelay(const std::string& id, const std::string& newName) {
  // Read first only for the not-found failure; the write touches the restore's own columns, so
  // whatever else the row holds, and any write made meanwhile, stays.
  if (auto r = db::FindRelayAnyState(db_, id); !r) return r.error();
  return db::RestoreRelayRow(db_, id, newName);
}

Status RelayService::HardDeleteRelay(const std::string& id) { return db::DeleteRelayRow(db_, id); }

}  // namespace vm::inventory
