/*
 * Creates, updates, detaches, deletes and restores device rows, and completes devices for output
 * with their template and controller. Creation and update hold writeMu_ from their first look-up
 * to their write, so their checks and writes do not interleave; switching a board off, the status
 * cascade and events stay outside that lock. Devices form a tree of one level, in which a child
 * can take slave id and baud rate from its parent. Templates supply defaults at creation and pin
 * numbers whenever wiring is stored. Output goes through Attachments, filled in the order parents,
 * controllers, devices.
 */
#include "inventory/device_service.h"

#include <cmath>
#include <limits>
#include <map>
#include <unordered_map>
#include <utility>

#include "core/log.h"
#include "db/controller_store.h"
#include "db/database.h"
#include "db/expander_store.h"
#include "db/record_helpers.h"
#include "db/relay_store.h"
#include "db/status_cascade.h"
#include "hardware/device_command.h"
#include "hardware/port_orchestrator.h"
#include "hardware/template_manager.h"

namespace vm::inventory {
namespace {

// Shared by creation and update, so every refusal of a deeper tree reads the same.
constexpr const char* kMaxDepth = "cannot set parent to a child device (max 1 level depth)";

// A catalog number as an integer: truncated toward zero, clamped to the 64-bit range.
int64_t TruncInt(double d) {
  // NaN compares false with everything, so it would slip past both bounds below and reach the
  // cast, which is undefined for it.
  if (std::isnan(d)) return 0;
  // The literal rounds up to 2^63, the first double that no longer fits, hence >= and not >.
  // Examples: 2.9 gives 2, -2.9 gives -2, 1e19 gives the 64-bit maximum.
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// The default conversion strategy of `role` in the template, "" when it names none.
std::string DefaultStrategy(const json::Value* tpl, const std::string& role) {
  // Accepting null here lets callers pass the result of a template look-up without testing it
  // first.
  if (tpl == nullptr) return {};
  const json::Value* roles = json::ObjectMember(*tpl, "roles");
  if (roles == nullptr) return {};
  const json::Value* r = json::ObjectMember(*roles, role);
  return r == nullptr ? std::string() : json::GetString(*r, "defaultStrategy");
}

}  // namespace

// Lays `patch` over a copy of `base`: null removes a key, an object meeting an object is merged
// key by key, and anything else replaces the old value. {"a":1,"b":{"c":2,"d":3}} patched with
// {"a":null,"b":{"c":5}} gives {"b":{"c":5,"d":3}}. Arrays are replaced whole.
json::Value DeepMergeJson(const json::Value& base, const json::Value& patch) {
  json::Value out = base.is_object() ? base : json::Value::object();
  // A patch that is no object changes nothing; it does not replace the whole document.
  if (!patch.is_object()) return out;
  for (const auto& [key, value] : patch.items()) {
    if (value.is_null()) {
      out.erase(key);
    } else if (value.is_object() && out.contains(key) && out[key].is_object()) {
      out[key] = DeepMergeJson(out[key], value);
    } else {
      // An object that meets no object in `out` is copied as it is, so nulls inside it stay:
      // {"x":{"y":null}} over {} keeps "y" as null.
      out[key] = value;
    }
  }
  return out;
}

json::Value DeepMergeRawJSON(std::string_view raw, const json::Value& patch) {
  // Text that does not parse, or parses to something other than an object, counts as an empty
  // base, so the result then holds just what the patch sets.
  auto parsed = json::TryParse(raw);
  return DeepMergeJson(parsed && parsed->is_object() ? *parsed : json::Value::object(), patch);
}

// --- creation ---

Status DeviceService::CheckRelayChannel(const db::DeviceHardware& hw, bool occupancy) const {
  // Creation passes `occupancy` as true. An update passes false, because the flag may be set on
  // account of the very device being updated, which would then be refused its own channel.
  auto relay = db::FindLiveRelay(db_, hw.RelayID);
  if (!relay) return Error("parent relay not found");
  const db::RelayChannel* ch = relay->FindChannel(hw.Channel);
  if (ch == nullptr) return Error("invalid relay channel");
  if (occupancy && ch->IsOccupied) return Error("relay channel already occupied");
  return Status::Ok();
}

Status DeviceService::CheckExpanderChannel(const db::DeviceHardware& hw, const std::string& ownId) const {
  auto expander = db::FindLiveExpander(db_, hw.ExpanderID);
  if (!expander) return Error("parent expander not found");
  if (expander->FindChannel(hw.ExpanderChannel) == nullptr) return Error("invalid expander channel index");
  // The channel's own isOccupied flag is not trusted: the devices decide. A failed query skips the test.
  auto occupant = db::FindExpanderChannelOccupant(db_, hw.ExpanderID, hw.ExpanderChannel, ownId);
  // Two layers are unwrapped here: the outer one is empty when the query failed, the inner one
  // when no device sits on the channel. Only with both present does **occupant yield the text for
  // the message.
  if (occupant && occupant->has_value())
    return Error("expander channel " + std::to_string(hw.ExpanderChannel) + " is already occupied by device '" +
                 **occupant + "'");
  return Status::Ok();
}

// Tests one kind of wiring, chosen in the order controller, relay, expander; a device naming both
// a controller and a relay has only its controller ports tested. The empty last argument stands
// where an update passes the device's own id. A slave id is tested only together with a port, and
// only above 0.
Status DeviceService::CheckWiringForCreate(const db::Device& d) const {
  const db::DeviceHardware& hw = d.Hardware;
  if (!hw.ParentID.empty()) {
    if (!hw.Port.empty()) {
      if (Status st = ports_.ValidatePortAvailability(hw.ParentID, hw.Port, ""); !st) return st;
      if (d.Config.SlaveID > 0)
        if (Status st = ports_.ValidateSlaveIDAvailability(hw.ParentID, hw.Port, d.Config.SlaveID, ""); !st) return st;
    }
    // Devices may use further ports beside the main one; each named port has to pass the same
    // test, and entries without a port id are skipped.
    for (const auto& pin : hw.Pins) {
      if (pin.PortID.empty()) continue;
      if (Status st = ports_.ValidatePortAvailability(hw.ParentID, pin.PortID, ""); !st) return st;
    }
    return Status::Ok();
  }
  if (!hw.RelayID.empty()) return CheckRelayChannel(hw, true);
  if (!hw.ExpanderID.empty()) return CheckExpanderChannel(hw, d.ID);
  return Status::Ok();
}

// Follows the same order of precedence as CheckWiringForCreate. An unbound device and a binding
// whose row cannot be read both give "", which CreateDevice treats alike, since it only looks for
// "online".
std::string DeviceService::BindingStatus(const db::DeviceHardware& hw) const {
  if (!hw.ParentID.empty()) {
    auto c = db::FindController(db_, hw.ParentID);
    return c ? c->Status : std::string();
  }
  if (!hw.RelayID.empty()) {
    auto r = db::FindLiveRelay(db_, hw.RelayID);
    return r ? r->Status : std::string();
  }
  if (!hw.ExpanderID.empty()) {
    auto e = db::FindLiveExpander(db_, hw.ExpanderID);
    return e ? e->Status : std::string();
  }
  return {};
}

// Fills gaps in the configuration from the driver's template and leaves it unchanged when there is
// no driver or no template. CreateDevice calls it after a child has taken over its parent's bus
// settings and before the row is inserted.
void DeviceService::FillTemplateDefaults(db::DeviceConfig& cfg) const {
  if (cfg.DriverID.empty()) return;
  hardware::TemplatePtr tpl = templates_.GetDeviceTemplate(cfg.DriverID);
  if (!tpl) return;
  bool filled = false;

  // A strategy the caller chose is kept; the template's is taken only for a real role, and "none"
  // is not one.
  if (!cfg.ActiveRole.empty() && cfg.ActiveRole != "none" && cfg.ConversionStrategy.empty()) {
    if (std::string s = DefaultStrategy(tpl.get(), cfg.ActiveRole); !s.empty()) {
      cfg.ConversionStrategy = s;
      filled = true;
    }
  }
  const json::Value* defaults = json::ObjectMember(*tpl, "defaults");
  // Count decides for the whole group, with 0 meaning unset. A device with Count 0 and DelayMs 100
  // under a template with count 5 and delayMs 20 ends with 5 and 20, while a device with Count 3
  // keeps both of its own values.
  if (!cfg.Sampling || cfg.Sampling->Count == 0) {
    if (const json::Value* s = defaults ? json::ObjectMember(*defaults, "sampling") : nullptr) {
      if (!cfg.Sampling) cfg.Sampling.emplace();
      if (const json::Value* n = json::NumberMember(*s, "count")) cfg.Sampling->Count = TruncInt(n->get<double>());
      if (const json::Value* n = json::NumberMember(*s, "delayMs")) cfg.Sampling->DelayMs = TruncInt(n->get<double>());
      filled = true;
    }
  }
  // RetryCount plays the same part here: at 0, each of the four settings the template names is
  // taken over, even where the device had a value; at 3, none is, so a stale timeout of 0 stays 0.
  if (!cfg.Validation || cfg.Validation->RetryCount == 0) {
    if (const json::Value* v = defaults ? json::ObjectMember(*defaults, "validation") : nullptr) {
      if (!cfg.Validation) cfg.Validation.emplace();
      if (const json::Value* n = json::NumberMember(*v, "retryCount"))
        cfg.Validation->RetryCount = TruncInt(n->get<double>());
      if (const json::Value* n = json::NumberMember(*v, "retryDelayMs"))
        cfg.Validation->RetryDelayMs = TruncInt(n->get<double>());
      if (const json::Value* n = json::NumberMember(*v, "staleTimeoutMs"))
        cfg.Validation->StaleTimeoutMs = TruncInt(n->get<double>());
      if (const json::Value* f = json::Member(*v, "fallbackAction"); f != nullptr && f->is_string())
        cfg.Validation->FallbackAction = f->get<std::string>();
      filled = true;
    }
  }
  const bool minAbsent = !cfg.Validation || !cfg.Validation->Range || !cfg.Validation->Range->Min;
  const bool maxAbsent = !cfg.Validation || !cfg.Validation->Range || !cfg.Validation->Range->Max;
  const json::Value* measurements = json::ObjectMember(*tpl, "measurements");
  // Each bound is filled on its own, so a stored minimum of 5 with template limits 0 to 50 becomes
  // 5 to 50. The loop ends as soon as a bound was taken, which keeps the minimum of one
  // measurement from being paired with the maximum of another.
  if ((minAbsent || maxAbsent) && measurements != nullptr) {
    for (const auto& [name, m] : measurements->items()) {
      const json::Value* limits = json::ObjectMember(m, "limits");
      if (limits == nullptr) continue;
      // Creates the nested records only when there is a bound to store, so a device whose template
      // has no usable limits does not gain an empty validation section.
      auto range = [&]() -> db::RangeConfig& {
        if (!cfg.Validation) cfg.Validation.emplace();
        if (!cfg.Validation->Range) cfg.Validation->Range.emplace();
        return *cfg.Validation->Range;
      };
      const bool needMin = !cfg.Validation || !cfg.Validation->Range || !cfg.Validation->Range->Min;
      const bool needMax = !cfg.Validation || !cfg.Validation->Range || !cfg.Validation->Range->Max;
      if (const json::Value* n = json::NumberMember(*limits, "min"); n != nullptr && needMin) {
        range().Min = n->get<double>();
        filled = true;
      }
      if (const json::Value* n = json::NumberMember(*limits, "max"); n != nullptr && needMax) {
        range().Max = n->get<double>();
        filled = true;
      }
      if (filled) break;
    }
  }
}

// Completes `d` in place and inserts it, so on success the caller holds the id, status, defaults
// and times that were stored. After a refusal `d` may already carry a new id or inherited bus
// settings, but no row was written.
Status DeviceService::CreateDevice(db::Device& d) {
  std::lock_guard lk(writeMu_);
  if (d.ID.empty()) d.ID = db::NewRecordId();

  // A failed count counts as none.
  if (auto n = db::CountDevicesByNameOrId(db_, d.Name, d.ID); n && *n > 0)
    return Error("device with this name or ID already exists");

  const std::string parentId = d.ParentId();
  // A child reaches the hardware through its parent, so it skips the wiring checks and the pin
  // look-up. Its parent must exist and must not be a child itself.
  if (!parentId.empty()) {
    auto parent = db::FindDevice(db_, parentId);
    if (!parent) return Error("parent device " + parentId + " not found");
    if (!parent->ParentId().empty()) return Error(kMaxDepth);
    // Only an unset value is inherited: with the parent at slave id 7, a child at 0 becomes 7 and
    // a child at 3 stays at 3.
    if (d.Config.SlaveID == 0 && parent->Config.SlaveID >= 1) d.Config.SlaveID = parent->Config.SlaveID;
    if (d.Config.BaudRate == 0 && parent->Config.BaudRate > 0) d.Config.BaudRate = parent->Config.BaudRate;
  } else {
    if (Status st = CheckWiringForCreate(d); !st) return st;
    if (Status st = ResolveHardwarePins(d.Hardware); !st) return st;
  }

  // Any status other than empty or "offline" is kept as given. Otherwise the device starts online
  // only if the board it is wired to is online; a child without wiring of its own therefore starts
  // offline.
  if (d.Status.empty() || d.Status == "offline") {
    d.Status = "offline";
    if (BindingStatus(d.Hardware) == "online") d.Status = "online";
  }

  FillTemplateDefaults(d.Config);

  const db::Time now = db::Now();
  // Times the caller has already set are kept; only zero ones become now.
  if (db::IsZeroTime(d.CreatedAt)) d.CreatedAt = now;
  if (db::IsZeroTime(d.UpdatedAt)) d.UpdatedAt = now;
  return db::InsertDevice(db_, d);
}

// Translates port ids into pin numbers through the template of the controller's type. With
// {"id":"D1","pin":5} in the template, Port "D1" sets Pin to 5. A port the template does not list
// keeps the pin it came with, whereas a missing controller or template is an error. Wiring without
// a controller passes untouched.
Status DeviceService::ResolveHardwarePins(db::DeviceHardware& hw) const {
  if (hw.ParentID.empty()) return Status::Ok();
  auto controller = db::FindController(db_, hw.ParentID);
  if (!controller) return Error("parent controller not found");
  hardware::TemplatePtr tpl = templates_.GetControllerTemplate(controller->Type);
  if (!tpl) return Error("controller template not found for type: " + controller->Type);

  std::map<std::string, int64_t> pins;
  if (const json::Value* ports = json::Member(*tpl, "ports"); ports != nullptr && ports->is_array()) {
    // Entries without a string id or a numeric pin are skipped; of two entries with the same id
    // the later one counts.
    for (const auto& p : *ports) {
      const json::Value* id = json::Member(p, "id");
      const json::Value* pin = json::NumberMember(p, "pin");
      if (id != nullptr && id->is_string() && pin != nullptr)
        pins[id->get<std::string>()] = TruncInt(pin->get<double>());
    }
  }
  if (!hw.Port.empty())
    if (auto it = pins.find(hw.Port); it != pins.end()) hw.Pin = it->second;
  for (auto& extra : hw.Pins)
    if (auto it = pins.find(extra.PortID); it != pins.end()) extra.GPIO = it->second;
  return Status::Ok();
}

// --- output form ---

// What attaching the templates and controllers of an answer reads from other rows, each row once
// per answer however many devices refer to it.
struct DeviceService::Attachments {
  std::unordered_map<std::string, LentByParent> parents;                                  // live parent devices by id
  std::unordered_map<std::string, std::shared_ptr<const db::ControllerRow>> controllers;  // live, by id
  std::unordered_map<std::string, hardware::TemplatePtr> templates;                       // by driver id
  // Templates whose commands carry a parent's slave id: one copy per template and slave id.
  std::map<std::pair<const json::Value*, int64_t>, hardware::TemplatePtr> withSlave;
};

// One device seldom brings its parent along, so `allLive` is false and the parent is read from the
// database.
void DeviceService::PopulateTemplate(db::Device& d) const { PopulateTemplates(std::span<db::Device>(&d, 1), false); }

// Copies the three values instead of keeping a pointer, because Attach later changes the devices
// of the same list, parents included.
DeviceService::LentByParent DeviceService::Lend(const db::Device& parent) {
  return LentByParent{parent.Config.SlaveID, parent.Config.BaudRate, parent.Hardware.ParentID};
}

// The pointer leads into `a.parents` and stays valid as long as `a` does, since entries are only
// added. Null means either that there is no parent or that it was not loaded.
const DeviceService::LentByParent* DeviceService::ParentOf(const db::Device& d, const Attachments& a) {
  const std::string pid = d.ParentId();
  if (pid.empty()) return nullptr;
  auto it = a.parents.find(pid);
  return it == a.parents.end() ? nullptr : &it->second;
}

// Wiring of the device's own comes first; a child without it shows its parent's controller.
// `a.parents` must therefore be filled before this is called.
std::string DeviceService::ControllerIdOf(const db::Device& d, const Attachments& a) {
  if (!d.Hardware.ParentID.empty()) return d.Hardware.ParentID;
  const LentByParent* p = ParentOf(d, a);
  return p != nullptr ? p->ControllerID : std::string();
}

void DeviceService::AddController(Attachments& a, db::ControllerRow c) const {
  // A stored adc_max of 0 shows the full scale of the board's type.
  const json::Value* adc = json::Member(c.ElectricalSpecs, "adc_max");
  if (adc == nullptr || !adc->is_number() || adc->get<double>() == 0) {
    // Specs that are no object are replaced, since a key cannot be set on a string, number or
    // array.
    if (!c.ElectricalSpecs.is_object()) c.ElectricalSpecs = json::Value::object();
    c.ElectricalSpecs["adc_max"] = templates_.GetControllerADCMax(c.Type);
  }
  // The id is copied out first: argument evaluation order is not fixed, so reading c.ID in the
  // same call that moves `c` could yield an emptied string.
  std::string id = c.ID;
  a.controllers.emplace(std::move(id), std::make_shared<const db::ControllerRow>(std::move(c)));
}

void DeviceService::LoadControllers(Attachments& a, const std::set<std::string>& ids) const {
  if (ids.empty()) return;
  // A failed read leaves the devices without controller, as a failed look-up of one does.
  if (auto rows = db::FindLiveControllers(db_, std::vector<std::string>(ids.begin(), ids.end())))
    for (auto& c : *rows) AddController(a, std::move(c));
}

void DeviceService::PopulateTemplates(std::span<db::Device> devices, bool allLive) const {
  Attachments a;
  // Parents: with every live device at hand they are among `devices`, as read before anything
  // below changes them; otherwise they are read in one go.
  if (allLive) {
    std::unordered_map<std::string, const db::Device*> byId;
    // The pointers lead into the caller's span and are used only in this block, before any device
    // is changed.
    for (const auto& d : devices) byId.emplace(d.ID, &d);
    for (const auto& d : devices)
      if (const std::string pid = d.ParentId(); !pid.empty())
        if (auto it = byId.find(pid); it != byId.end()) a.parents.emplace(pid, Lend(*it->second));
  } else {
    std::set<std::string> wanted;
    for (const auto& d : devices)
      if (const std::string pid = d.ParentId(); !pid.empty()) wanted.insert(pid);
    // A failed read counts as no parent, as for one device.
    if (!wanted.empty())
      if (auto rows = db::FindLiveDevices(db_, std::vector<std::string>(wanted.begin(), wanted.end())))
        for (const auto& p : *rows) a.parents.emplace(p.ID, Lend(p));
  }

  // This has to follow the loading of parents, because a child's controller id may come from its
  // parent. The set joins repeated ids, so ten children under one parent ask for one controller.
  std::set<std::string> controllerIds;
  for (const auto& d : devices)
    if (std::string cid = ControllerIdOf(d, a); !cid.empty()) controllerIds.insert(std::move(cid));
  LoadControllers(a, controllerIds);

  // Attach changes the devices as it goes, but parents were copied into `a` beforehand, so the
  // order of the list does not affect the result.
  for (auto& d : devices) {
    const std::string controllerId = ControllerIdOf(d, a);
    Attach(d, ParentOf(d, a), controllerId, a);
  }
}

// Fills the output fields of one device from what `a` holds. It does no database reads of its own:
// a parent or controller that was not loaded into `a` is simply left out of the answer.
void DeviceService::Attach(db::Device& d, const LentByParent* parent, const std::string& controllerId,
                           Attachments& a) const {
  hardware::TemplatePtr tpl;
  if (!d.Config.DriverID.empty()) {
    // A look-up that found nothing is remembered as null too, so an unknown driver is asked for
    // once per answer.
    auto [it, fresh] = a.templates.try_emplace(d.Config.DriverID);
    if (fresh) it->second = templates_.GetDeviceTemplate(d.Config.DriverID);
    tpl = it->second;
  }
  d.Template = tpl;

  if (parent != nullptr) {
    // The inheritance rule of CreateDevice, applied to the record in hand only; the stored row is
    // not written. AutoHealChildDevices is the one that stores a parent's values.
    if (d.Config.SlaveID == 0 && parent->SlaveID >= 1) d.Config.SlaveID = parent->SlaveID;
    if (d.Config.BaudRate == 0 && parent->BaudRate > 0) d.Config.BaudRate = parent->BaudRate;
    const json::Value* commands = tpl ? json::ObjectMember(*tpl, "commands") : nullptr;
    if (commands != nullptr && parent->SlaveID > 0) {
      // Keyed by the template's address. The pointer held in `a.templates` keeps that object
      // alive, so the address cannot come to stand for another template while the map exists.
      auto [it, fresh] = a.withSlave.try_emplace({tpl.get(), parent->SlaveID});
      if (fresh) {
        // The catalog entry is shared and never changed: the answer gets a copy.
        auto copy = std::make_shared<json::Value>(*tpl);
        json::Value rebuilt = json::Value::object();
        for (const auto& [name, cmd] : commands->items()) {
          // Only commands that already have a "params" object receive the slave id; others are
          // carried over unchanged. With the parent at 7, {"params":{"slaveId":1}} becomes
          // {"params":{"slaveId":7}}.
          json::Value c = cmd;
          if (c.is_object() && c.contains("params") && c["params"].is_object())
            c["params"]["slaveId"] = parent->SlaveID;
          rebuilt[name] = std::move(c);
        }
        (*copy)["commands"] = std::move(rebuilt);
        it->second = std::move(copy);
      }
      d.Template = it->second;
    }
  }

  // Cleared first, so a device that has lost its controller does not go on showing the previous
  // one.
  d.ParentController.reset();
  if (controllerId.empty()) return;
  if (auto it = a.controllers.find(controllerId); it != a.controllers.end()) d.ParentController = it->second;
}

// --- update ---

Status DeviceService::CheckParentChange(const db::Device& d, const json::Value& value) const {
  // Null, any other non-string and "" pass, since none of them names a new parent, and neither
  // does the current parent's id. These cases need no query.
  if (!value.is_string()) return Status::Ok();
  const std::string parentId = value.get<std::string>();
  if (parentId.empty() || parentId == d.ParentId()) return Status::Ok();
  // One level of children: the device may not become its own parent, hang under a child, or take a
  // parent while it has children of its own.
  if (parentId == d.ID) return Error(kMaxDepth);
  if (auto parent = db::FindDevice(db_, parentId); parent && !parent->ParentId().empty()) return Error(kMaxDepth);
  if (auto children = db::ListChildDevices(db_, d.ID); children && !children->empty()) return Error(kMaxDepth);
  return Status::Ok();
}

// Queues the parent's slave id and baud rate for its children; nothing is written here, as the
// entries go out with the parent's own update. It works on the merged configuration, so values
// that were stored before are passed on as well, even when the request changed another setting.
void DeviceService::ChildBusSettings(const std::string& parentId, const json::Value& merged,
                                     db::DeviceUpdate& update) const {
  const json::Value* slaveValue = json::NumberMember(merged, "slaveId");
  const json::Value* baudValue = json::NumberMember(merged, "baudRate");
  if (slaveValue == nullptr && baudValue == nullptr) return;
  const int64_t slave = slaveValue != nullptr ? TruncInt(slaveValue->get<double>()) : 0;
  const int64_t baud = baudValue != nullptr ? TruncInt(baudValue->get<double>()) : 0;
  json::Value patch = json::Value::object();
  // Only positive values are passed on: a parent with slave id 7 and baud rate 0 sends
  // {"slaveId":7}, and the children keep their own baud rates.
  if (slave > 0) patch["slaveId"] = slave;
  if (baud > 0) patch["baudRate"] = baud;
  if (patch.empty()) return;
  // A failed read of the children, or a child whose configuration does not take the patch, is
  // passed over: the parent's own update does not depend on them.
  auto children = db::ListChildDevices(db_, parentId);
  if (!children) return;
  for (const auto& child : *children) {
    auto cfg = db::DeviceConfig::FromJson(DeepMergeJson(child.Config.ToJson(), patch));
    if (cfg) update.ChildConfigs.emplace_back(child.ID, std::move(*cfg));
  }
}

Status DeviceService::CheckUpdateRequest(const json::Value& request) {
  // A body that is no object passes here, because UpdateDevice refuses it afterwards with a text
  // of its own.
  if (!request.is_object()) return Status::Ok();
  for (const auto& [key, value] : request.items())
    if (Status st = db::CheckDeviceFieldWritable(key, value); !st) return st;
  return Status::Ok();
}

// Collects all changes in one DeviceUpdate, writes them once, then cascades the status, compares
// old with new and publishes an event. Each section removes its key from `request`, so what is
// left at the end are the plain columns. A refusal before the write leaves the row as it was,
// though an armed auto-off may already have been carried out.
Result<db::Device> DeviceService::UpdateDevice(const std::string& id, json::Value request) {
  // A request that names what no update may write is refused before anything happens.
  if (Status st = CheckUpdateRequest(request); !st) return st.error();
  // A device taken out of service is switched off first when an auto-off is armed for it; a failed
  // OFF stays owed and is tried again. Done before the write lock: it waits for the board.
  if (const json::Value* enabled = json::Member(request, "isEnabled");
      enabled != nullptr && enabled->is_boolean() && !enabled->get<bool>())
    (void)SwitchOffIfArmed(id, "disable");
  if (!request.is_object())
    return Error("json: cannot unmarshal " + std::string(request.type_name()) + " into value of type map");

  // Noted now because the sections below erase keys from `request`; the comparison after the write
  // needs the full list.
  std::vector<std::string> keys;
  for (const auto& [k, v] : request.items()) keys.push_back(k);
  json::Value before;
  db::Device device;
  std::string cascadeStatus;
  {
    // The lock covers the checks and the one transaction that writes: two updates (or an update
    // and a creation) cannot both pass a port or channel check before either writes. What runs
    // after the commit (the status cascade, the event, the output form) runs without it.
    std::lock_guard lk(writeMu_);
    auto loaded = db::FindDevice(db_, id);
    if (!loaded) return loaded.error();
    device = std::move(*loaded);
    before = device.ToJson();

    // Everything that can refuse the request runs before the one write: a merged configuration or
    // wiring must decode into its record, a new parent must keep one level, the wiring must pass
    // its checks and every plain column its value.
    db::DeviceUpdate update;
    if (const json::Value* patch = json::Member(request, "config")) {
      json::Value mergedConfig = DeepMergeJson(device.Config.ToJson(), *patch);
      const std::string role = json::GetString(mergedConfig, "activeRole");
      // A new role brings its default strategy only if the merged configuration has none. A
      // request can force that by sending "conversionStrategy" as null together with the role,
      // since the merge then removes the stored one.
      if (!role.empty() && role != device.Config.ActiveRole && !mergedConfig.contains("conversionStrategy")) {
        hardware::TemplatePtr tpl = templates_.GetDeviceTemplate(json::GetString(mergedConfig, "driverId"));
        if (std::string s = DefaultStrategy(tpl.get(), role); !s.empty()) mergedConfig["conversionStrategy"] = s;
      }
      auto cfg = db::DeviceConfig::FromJson(mergedConfig);
      if (!cfg) return Error("invalid config: " + cfg.error().Message());
      update.Set("config", json::Dump(cfg->ToJson()));
      device.Config = std::move(*cfg);
      // `patch` points into `request`, so the key may go only once the merge is done; the
      // children's settings come from the merged copy.
      request.erase("config");
      ChildBusSettings(id, mergedConfig, update);
    }
    std::optional<db::DeviceHardware> newHardware;
    if (const json::Value* patch = json::Member(request, "hardware")) {
      auto hw = db::DeviceHardware::FromJson(DeepMergeJson(device.Hardware.ToJson(), *patch));
      if (!hw) return Error("invalid hardware: " + hw.error().Message());
      newHardware = std::move(*hw);
    }
    if (const json::Value* parent = json::Member(request, "parentDeviceId"))
      if (Status st = CheckParentChange(device, *parent); !st) return st.error();

    // A single column whose value does not fit is passed over, as it always was; the others of
    // the request are still written.
    auto column = [&](const char* key, const json::Value& value) -> bool {
      auto cols = db::DeviceFieldColumns(json::Value::object({{key, value}}));
      if (!cols) return false;
      for (auto& [name, v] : *cols) update.Set(name, std::move(v));
      return true;
    };
    // `device` follows each accepted change because it becomes the answer if the row cannot be
    // read back after the write.
    if (const json::Value* cal = json::Member(request, "calibrations")) {
      if (column("calibrations", *cal)) device.Calibrations = *cal;
      request.erase("calibrations");
    }
    if (newHardware) {
      db::DeviceHardware& hw = *newHardware;
      // An offline device that gets wired to an online controller or relay comes online with it.
      // The status is put into `request`, replacing one sent by the caller, so it is written with
      // the remaining columns below and also starts the cascade.
      if (device.Status == "offline" || device.Status.empty()) {
        std::string status;
        if (!hw.ParentID.empty()) {
          if (auto c = db::FindController(db_, hw.ParentID)) status = c->Status;
        } else if (!hw.RelayID.empty()) {
          if (auto r = db::FindLiveRelay(db_, hw.RelayID)) status = r->Status;
        }
        if (status == "online") request["status"] = "online";
      }
      // Unlike at creation, a relay and an expander are each tested when named, not just the first
      // kind found.
      if (!hw.RelayID.empty())
        if (Status st = CheckRelayChannel(hw, false); !st) return st.error();
      if (!hw.ExpanderID.empty())
        if (Status st = CheckExpanderChannel(hw, id); !st) return st.error();
      // Has to run before the wiring is turned into text further down, so that the stored form
      // carries the resolved pin numbers.
      if (Status st = ResolveHardwarePins(hw); !st) return st.error();
      if (!hw.ParentID.empty()) {
        if (!hw.Port.empty())
          if (Status st = ports_.ValidatePortAvailability(hw.ParentID, hw.Port, id); !st) return st.error();
        for (const auto& pin : hw.Pins) {
          if (pin.PortID.empty()) continue;
          if (Status st = ports_.ValidatePortAvailability(hw.ParentID, pin.PortID, id); !st) return st.error();
        }
      }
      update.Set("hardware", json::Dump(hw.ToJson()));
      device.Hardware = hw;
      request.erase("hardware");
    }
    // Display units: key by key over the stored ones.
    if (const json::Value* du = json::Member(request, "displayUnits")) {
      // Values that are not strings are ignored and no unit is removed: {"temp":"C"} updated with
      // {"temp":"F","hum":3} becomes {"temp":"F"}.
      json::Value units = device.DisplayUnits.is_object() ? device.DisplayUnits : json::Map();
      if (du->is_object())
        for (const auto& [k, v] : du->items())
          if (v.is_string()) json::MapSet(units, k, v);
      if (column("displayUnits", units)) device.DisplayUnits = units;
      request.erase("displayUnits");
    }
    if (const json::Value* meta = json::Member(request, "metadata")) {
      if (column("metadata", *meta)) device.Metadata = *meta;
      request.erase("metadata");
    }
    if (const json::Value* tags = json::Member(request, "tags")) {
      // The list sent replaces the stored one. Entries that are not strings are dropped, and
      // anything but an array gives an empty list, so null clears the tags.
      json::Value list = json::Value::array();
      if (tags->is_array())
        for (const auto& t : *tags)
          if (t.is_string()) list.push_back(t);
      if (column("tags", list)) device.Tags = list;
      request.erase("tags");
    }
    // Converted one at a time and then removed, so a value that does not fit drops out alone. Left
    // in `request`, it would make the joint conversion below refuse the whole update.
    for (const char* key : {"isEnabled", "parentDeviceId", "resourceRole", "subStatus"}) {
      if (const json::Value* v = json::Member(request, key)) {
        (void)column(key, *v);
        request.erase(key);
      }
    }
    // The rest is converted together, and here one bad value refuses the request. Still nothing
    // has been written at this point.
    if (!request.empty()) {
      cascadeStatus = json::GetString(request, "status");
      auto rest = db::DeviceFieldColumns(request);
      if (!rest) return rest.error();
      for (auto& [name, v] : *rest) update.Set(name, std::move(v));
    }
    // The only write of the method, covering the device's columns and the queued configurations of
    // its children.
    if (Status st = db::ApplyDeviceUpdate(db_, id, update); !st) return st.error();
  }

  // Runs only when a status was part of the update, whether sent or set by the wiring above. The
  // update is already stored, so a failed cascade does not turn it into an error.
  if (!cascadeStatus.empty()) (void)db::CascadeDeviceStatus(db_, id, cascadeStatus);

  auto reread = db::FindDevice(db_, id);
  // The update has been written even though the row cannot be read back, so the answer is built
  // from the record in memory; no event is published in that case.
  if (!reread) {
    PopulateTemplate(device);
    return device;
  }
  const json::Value after = reread->ToJson();
  std::vector<std::pair<std::string, json::Value>> changes;
  for (const auto& key : keys) {
    if (!before.contains(key) && !after.contains(key)) continue;  // not a JSON key of the device
    const json::Value oldV = before.contains(key) ? before[key] : json::Value();
    const json::Value newV = after.contains(key) ? after[key] : json::Value();
    // Only keys the caller sent are compared, by their JSON text. Sending an unchanged name with a
    // new configuration reports "config" alone.
    if (json::Dump(oldV) != json::Dump(newV)) changes.emplace_back(key, db::MapOf({{"old", oldV}, {"new", newV}}));
  }
  // A request that changed nothing the caller named publishes no event.
  if (!changes.empty()) {
    const std::string& name = reread->Name;
    json::Value data = db::MapOf({{"deviceId", id},
                                  {"deviceName", name},
                                  {"msg", "Device " + name + " configuration updated manually"},
                                  {"changes", db::MapOf(std::move(changes))}});
    bus_.Publish("DEVICE_UPDATED", bus::MakeEvent("DEVICE_UPDATED", std::move(data), bus::NowUnixMillis()));
  }
  db::Device out = std::move(*reread);
  PopulateTemplate(out);
  return out;
}

// --- queries and lifecycle ---

Result<std::vector<db::Device>> DeviceService::GetDevices(bool deleted) const {
  auto list = db::ListDevices(db_, deleted);
  if (!list) return list.error();
  // Without the deleted flag the list holds every live device, and so every parent there is.
  PopulateTemplates(*list, !deleted);
  return list;
}

Result<db::Device> DeviceService::GetDeviceFormatted(const std::string& id) const {
  // The device, its parent and its controller in one read.
  auto found = db::FindDeviceWithLinks(db_, id);
  if (!found) return found.error();
  db::Device d = std::move(found->Row);
  Attachments a;
  // The linked row is used as parent only if its id matches the one the decoded device names;
  // otherwise the device is shown without a parent.
  if (found->Parent && !d.ParentId().empty() && found->Parent->ID == d.ParentId())
    a.parents.emplace(found->Parent->ID, Lend(*found->Parent));
  if (found->Controller) AddController(a, std::move(*found->Controller));
  // The typed wiring names the controller; when the stored text named another one, read that.
  const std::string controllerId = ControllerIdOf(d, a);
  if (!controllerId.empty() && a.controllers.count(controllerId) == 0) LoadControllers(a, {controllerId});
  Attach(d, ParentOf(d, a), controllerId, a);
  return d;
}

Result<std::vector<db::Device>> DeviceService::GetOrphanDevices() const {
  auto list = db::ListOrphanDevices(db_);
  if (!list) return list.error();
  // Orphans are only part of the devices, so a parent may be missing from the list and has to be
  // read separately.
  PopulateTemplates(*list, false);
  return list;
}

// Goes through UpdateDevice, so a detachment gets the same checks, cascade and event as any other
// edit. In the merge null removes parentId and relayId, while channel, pins and port are
// overwritten with empty values. With neither a controller nor a relay left, UpdateDevice has no
// reason to turn the requested "offline" into "online".
Status DeviceService::DetachDevice(const std::string& id) {
  json::Value request = json::Value::object();
  request["hardware"] = json::Map(
      {{"parentId", nullptr}, {"relayId", nullptr}, {"channel", 0}, {"pins", json::Value::array()}, {"port", ""}});
  request["status"] = "offline";
  auto r = UpdateDevice(id, std::move(request));
  if (!r) return r.error();
  return Status::Ok();
}

// Deletes children before their parent and stops at the first failure. If A has children B and C
// and C fails, B is already gone while C and A remain, and the error names C. Marking the id
// before descending is what ends a loop such as A under B under A.
Status DeviceService::DeleteTree(const std::string& id, std::set<std::string>& visited) {
  visited.insert(id);
  auto children = db::ListChildIdsAnyState(db_, id);
  if (children) {
    for (const auto& child : *children) {
      // A loop of parent links is walked once.
      if (visited.count(child) > 0) continue;
      if (Status st = DeleteTree(child, visited); !st)
        return Error::Wrap("failed to delete child " + child + ": ", st.error());
    }
  }
  // A failed OFF does not hold up the deletion. The auto-off still armed is then dropped, as its
  // device is about to disappear; when a device is disabled instead, it stays armed.
  if (!SwitchOffIfArmed(id, "delete") && commands_ != nullptr) commands_->ForgetAutoOff(id);
  return db::DeleteDeviceRow(db_, id);
}

// Returns false only when switching off was tried and failed, after logging it and publishing a
// CRITICAL_ERROR event. Without a command service there is nothing to switch and the answer is
// true. `why` completes the message, as in "before the disable".
bool DeviceService::SwitchOffIfArmed(const std::string& id, const char* why) {
  if (commands_ == nullptr) return true;
  Status st = commands_->SwitchOffIfArmed(id);
  if (st) return true;
  log::Error("Could not switch the device off before it is changed",
             {{"deviceId", id}, {"action", why}, {"error", st.error()}});
  bus_.Publish(
      "CRITICAL_ERROR",
      bus::MakeEvent(
          "CRITICAL_ERROR",
          db::MapOf({{"deviceId", id},
                     {"reason", "AUTO_OFF_FAILED"},
                     {"msg", "Device " + id + " has an armed auto-off and could not be switched off before the " + why +
                                 ": " + st.error().Message()}}),
          bus::NowUnixMillis()));
  return false;
}

Status DeviceService::DeleteDevice(const std::string& id) {
  std::set<std::string> visited;
  return DeleteTree(id, visited);
}

// Brings back the one device named, not its children. An empty `name` keeps the stored one.
Status DeviceService::RestoreDevice(const std::string& id, const std::string& name) {
  auto d = db::FindDeviceAnyState(db_, id);
  if (!d) return d.error();
  if (!name.empty()) d->Name = name;
  // Clearing the deletion time is what makes the row live again; the save below writes the whole
  // record, new name included.
  d->DeletedAt.reset();
  return db::SaveDevice(db_, *d);
}

// Touches this one row only: unlike DeleteDevice it neither walks the children nor switches off an
// armed device.
Status DeviceService::HardDeleteDevice(const std::string& id) { return db::DeleteDeviceRow(db_, id); }

// Writes the bus settings of parents into the stored rows of their children. Children whose parent
// cannot be read are skipped, and a second run writes nothing more for rows that already agree.
void DeviceService::AutoHealChildDevices() {
  auto children = db::ListDevicesWithParent(db_);
  if (!children) return;
  for (auto& child : *children) {
    auto parent = db::FindDevice(db_, child.ParentId());
    if (!parent) continue;
    bool changed = false;
    // The parent wins over a differing value here, not just over an unset one: with the parent at
    // 7, a child at 3 becomes 7. A parent at 0 has nothing to pass on and leaves the child at 3.
    if (parent->Config.SlaveID >= 1 && parent->Config.SlaveID != child.Config.SlaveID) {
      child.Config.SlaveID = parent->Config.SlaveID;
      changed = true;
    }
    if (parent->Config.BaudRate > 0 && parent->Config.BaudRate != child.Config.BaudRate) {
      child.Config.BaudRate = parent->Config.BaudRate;
      changed = true;
    }
    if (!changed) continue;
    // A failed write skips only this child and its log line; the loop goes on with the next one.
    if (!db::SetDeviceConfig(db_, child.ID, child.Config)) continue;
    log::Info("Auto-healed child device communication config from parent", {{"childId", child.ID},
                                                                            {"childName", child.Name},
                                                                            {"parentId", parent->ID},
                                                                            {"slaveId", child.Config.SlaveID},
                                                                            {"baudRate", child.Config.BaudRate}});
  }
}

}  // namespace vm::inventory
