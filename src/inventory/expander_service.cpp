#include "inventory/expander_service.h"

#include <map>
#include <optional>
#include <utility>

#include "db/column_keys.h"
#include "db/record_helpers.h"
#include "db/time_text.h"

namespace vm::inventory {
namespace {

// Takes `key` out of the object; nullopt when it is not there.
std::optional<json::Value> TakeField(json::Value& changes, std::string_view key) {
  auto it = changes.find(key);
  if (it == changes.end()) return std::nullopt;
  json::Value v = std::move(*it);
  changes.erase(it);
  return v;
}

// Request keys whose columns their own lower-camel form would miss ("i2cAddress" would make
// i2c_address), and the ones clients send in the record's spelling.
constexpr std::pair<std::string_view, std::string_view> kRenames[] = {
    {"i2cAddress", "i2_c_address"},
    {"definitionId", "definition_id"},
    {"providedPinType", "provided_pin_type"},
    {"busPortId", "bus_port_id"},
};

}  // namespace

Status ExpanderService::CreateExpander(db::Expander& e) {
  std::lock_guard lock(writeMu_);
  if (e.ID.empty()) e.ID = db::NewRecordId();
  auto taken = db::CountExpandersByNameOrId(db_, e.Name, e.ID);
  if (!taken) return taken.error();
  if (*taken > 0) return Error("expander with this name or ID already exists");
  const db::Time now = db::Now();
  if (db::IsZeroTime(e.CreatedAt)) e.CreatedAt = now;
  if (db::IsZeroTime(e.UpdatedAt)) e.UpdatedAt = now;
  if (e.Status.empty()) e.Status = "unknown";
  return db::InsertExpander(db_, e);
}

Result<std::vector<db::Expander>> ExpanderService::GetExpanders(bool deleted) {
  auto rows = db::ListExpanders(db_, deleted);
  if (!rows) return rows.error();
  return computeOccupancy(std::move(*rows));
}

Result<db::Expander> ExpanderService::GetExpander(const std::string& id) {
  auto row = db::FindLiveExpanderWithController(db_, id);
  if (!row) return row.error();
  std::vector<db::Expander> one;
  one.push_back(std::move(*row));
  return std::move(computeOccupancy(std::move(one)).front());
}

Result<std::vector<db::Expander>> ExpanderService::GetExpandersByController(const std::string& controllerId) {
  auto rows = db::ListControllerExpanders(db_, controllerId);
  if (!rows) return rows.error();
  return computeOccupancy(std::move(*rows));
}

Result<db::Expander> ExpanderService::UpdateExpander(const std::string& id, json::Value changes) {
  std::lock_guard lock(writeMu_);
  auto current = db::FindLiveExpander(db_, id);
  if (!current) return current.error();
  if (!changes.is_object()) changes = json::Value::object();

  // Each of these is a write of its own, whatever becomes of the rest of the request; the answer
  // shows what the database then holds.
  if (auto channels = TakeField(changes, "channels"))
    (void)db::UpdateExpanderColumns(db_, id, {{"channels", json::Dump(*channels)}});
  if (auto config = TakeField(changes, "config"))
    (void)db::UpdateExpanderColumns(db_, id, {{"config", json::Dump(*config)}});
  if (auto controllerId = TakeField(changes, "controllerId"))
    (void)db::UpdateExpanderColumns(db_, id, {{"controller_id", std::move(*controllerId)}});

  for (const auto& [from, to] : kRenames) {
    if (auto v = TakeField(changes, from)) changes[std::string(to)] = std::move(*v);
  }
  if (!changes.empty()) {
    db::ExpanderColumnValues values;
    for (auto& [key, value] : changes.items()) {
      // A key that names no column is passed on as it stands: the store refuses it by its name.
      std::optional<std::string> column = db::ResolveColumnKey(key, db::ExpanderColumns());
      values.emplace_back(column ? std::move(*column) : key, value);
    }
    if (Status st = db::UpdateExpanderColumns(db_, id, values); !st) return st.error();
  }
  return db::FindLiveExpanderWithController(db_, id);
}

Status ExpanderService::DetachExpander(const std::string& id) {
  auto updated = UpdateExpander(id, json::Value{{"controllerId", nullptr}, {"status", "offline"}});
  if (!updated) return updated.error();
  // Under the device lock, so a device update in flight cannot write the keys back afterwards.
  std::lock_guard lock(deviceWrites_);
  (void)db::DetachExpanderDevices(db_, id);
  return Status::Ok();
}

Status ExpanderService::DeleteExpander(const std::string& id) {
  auto users = db::CountExpanderDevices(db_, id);
  if (!users) return users.error();
  if (*users > 0) return Error("cannot delete expander: it is being used by one or more active devices");
  return db::DeleteExpanderRow(db_, id);
}

Status ExpanderService::RestoreExpander(const std::string& id, const std::string& newName) {
  std::lock_guard lock(writeMu_);
  // Read first only for the not-found failure; the write touches the restore's own columns, so
  // stored data the record would not carry back stays.
  if (auto row = db::FindExpanderAnyState(db_, id); !row) return row.error();
  return db::RestoreExpanderRow(db_, id, newName);
}

Status ExpanderService::HardDeleteExpander(const std::string& id) { return db::DeleteExpanderRow(db_, id); }

std::vector<db::Expander> ExpanderService::computeOccupancy(std::vector<db::Expander> expanders) {
  auto occupants = db::ListExpanderOccupants(db_);
  if (!occupants) return expanders;
  std::map<std::pair<std::string_view, int64_t>, const db::ExpanderOccupant*> byChannel;
  for (const auto& o : *occupants) byChannel[{o.ExpanderID, o.Channel}] = &o;  // the last one read holds it

  for (auto& e : expanders) {
    if (!e.Channels) continue;
    std::vector<db::ExpanderChannel> computed;
    computed.reserve(e.Channels->size());
    for (const auto& stored : *e.Channels) {
      db::ExpanderChannel ch;
      ch.ChannelIndex = stored.ChannelIndex;
      ch.Name = stored.Name;
      if (auto it = byChannel.find({e.ID, stored.ChannelIndex}); it != byChannel.end()) {
        ch.IsOccupied = true;
        ch.OccupiedBy = json::Value{{"type", "device"}, {"id", it->second->DeviceID}, {"name", it->second->DeviceName}};
      }
      computed.push_back(std::move(ch));
    }
    e.Channels = std::move(computed);
  }
  return expanders;
}

}  // namespace vm::inventory
