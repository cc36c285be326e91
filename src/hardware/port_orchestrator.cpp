/*
 * Works out, for one controller, what state each port of its template is in and whether a device
 * may take a port or a slave ID. Port state is recomputed from the database on every call and
 * nothing is kept between calls: template and saved settings give the base state, wired devices
 * and then relay boards mark ports as occupied, and a last pass locks buses and pins against each
 * other. The status report and the port check both build on that one computation, so they apply
 * the same rules. The slave ID check reads only the device wiring. The checks reserve nothing;
 * their answer describes the moment of the call.
 */
#include "hardware/port_orchestrator.h"

#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "db/controller_store.h"
#include "db/database.h"
#include "db/device_config.h"
#include "db/sql_values.h"
#include "hardware/template_manager.h"

namespace vm::hardware {
namespace {

// The columns of a wired device that occupancy looks at.
struct WiredDevice {
  std::string id;
  std::string name;
  std::string port;                   // hardware "port": the main port
  std::vector<std::string> pinPorts;  // hardware "pins"[*]."portId"
  // Stays 0 when the config does not parse as a DeviceConfig; the slave ID check ignores requests
  // of 0 or less, so such a device never conflicts.
  int64_t slaveId = 0;                // config "slaveId"
};

// One board can occupy several ports, one per channel. Channels without a port stay in the list as
// empty strings and are skipped when ports are marked.
struct RelayBoard {
  std::string id;
  std::string name;
  std::vector<std::string> channelPorts;  // channels[*]."controllerPortId"
};

struct Occupant {
  std::string type;  // "device" or "relay"
  std::string id;
  std::string name;
};

// isOccupied and isLocked are independent: wiring a device to a port sets only the first, while
// saved settings, the template or an occupied bus set the second.
struct PortState {
  bool isLocked = false;
  bool isOccupied = false;
  bool pwm = false;
  std::string type;
  std::vector<std::string> mappedPins;
  std::string triggerLogic;
  // Filled only for bus ports, by devices whose main port is the bus. Relay channels and device
  // pins mark a port occupied without being counted here.
  int64_t devicesCount = 0;
  json::Value connectedDevices = json::Value::array();
  std::optional<Occupant> occupiedBy;
  // Holds the id of the bus that locks a pin or, on a bus, a sentence naming the pin that blocks
  // it. Unset means no conflict between bus and pins.
  std::optional<std::string> lockedByInterface;

  bool IsBus() const { return type == "i2c_bus" || type == "uart_bus"; }
};

using PortMap = std::map<std::string, PortState>;

// A JSON cell as an object; NULL, non-JSON text and other kinds read as an empty object.
json::Value ParseObjectCell(const SQLite::Column& c) {
  if (c.isNull()) return json::Value::object();
  auto v = json::TryParse(c.getString());
  if (!v || !v->is_object()) return json::Value::object();
  return std::move(*v);
}

// The list counterpart of ParseObjectCell: anything but a JSON array reads as an empty array, so
// callers can loop over the result without checks.
json::Value ParseListCell(const SQLite::Column& c) {
  if (c.isNull()) return json::Value::array();
  auto v = json::TryParse(c.getString());
  if (!v || !v->is_array()) return json::Value::array();
  return std::move(*v);
}

// The live devices whose hardware names the controller as parent, in insertion order. A hardware
// cell that is not JSON matches nothing (json_extract would fail the whole query on it).
Result<std::vector<WiredDevice>> ReadWiredDevices(db::Database& db, const std::string& controllerId) {
  return db.Try([&](SQLite::Database& c) {
    // For a cell that is NULL or not JSON the CASE has no ELSE and yields NULL, which equals no
    // controller id, so the row drops out. The rowid order matters later: when two devices name
    // the same port, the newer row becomes its occupant.
    SQLite::Statement q(c,
                        "SELECT id, name, hardware, config FROM devices WHERE deleted_at IS NULL AND "
                        "(CASE WHEN json_valid(hardware) THEN json_extract(hardware, '$.parentId') END) = ? "
                        "ORDER BY rowid");
    q.bind(1, controllerId);
    std::vector<WiredDevice> out;
    while (q.executeStep()) {
      WiredDevice d;
      d.id = db::ReadText(q.getColumn(0));
      d.name = db::ReadText(q.getColumn(1));
      const json::Value hw = ParseObjectCell(q.getColumn(2));
      d.port = json::GetString(hw, "port");
      if (auto pins = hw.find("pins"); pins != hw.end() && pins->is_array()) {
        for (const auto& p : *pins) d.pinPorts.push_back(json::GetString(p, "portId"));
      }
      const json::Value cfg = ParseObjectCell(q.getColumn(3));
      if (auto typed = db::DeviceConfig::FromJson(cfg); typed.ok()) d.slaveId = typed->SlaveID;
      out.push_back(std::move(d));
    }
    return out;
  });
}

Result<std::vector<RelayBoard>> ReadRelayBoards(db::Database& db, const std::string& controllerId) {
  return db.Try([&](SQLite::Database& c) {
    SQLite::Statement q(c,
                        "SELECT id, name, channels FROM relays WHERE deleted_at IS NULL AND controller_id = ? "
                        "ORDER BY rowid");
    q.bind(1, controllerId);
    std::vector<RelayBoard> out;
    while (q.executeStep()) {
      RelayBoard r;
      r.id = db::ReadText(q.getColumn(0));
      r.name = db::ReadText(q.getColumn(1));
      for (const auto& ch : ParseListCell(q.getColumn(2)))
        r.channelPorts.push_back(json::GetString(ch, "controllerPortId"));
      out.push_back(std::move(r));
    }
    return out;
  });
}

// Builds the state a port has before any wiring is considered. The saved isLocked wins, then the
// inverse of the saved isActive, then the template's reserved flag. So a reserved port saved with
// isLocked false is unlocked, and one saved with only isActive false is locked.
PortState TemplatePortState(const json::Value& tp, const json::Value& saved) {
  PortState s;
  s.type = json::GetString(tp, "type");
  s.pwm = json::GetBool(tp, "pwm");
  if (auto mp = tp.find("mappedPins"); mp != tp.end() && mp->is_array()) {
    // Bus pins given as GPIO numbers name no port, so they take no part in the locking rules.
    for (const auto& p : *mp) {
      if (p.is_string()) s.mappedPins.push_back(p.get<std::string>());
    }
  }
  if (const json::Value* locked = json::BoolMember(saved, "isLocked")) {
    s.isLocked = locked->get<bool>();
  } else if (const json::Value* active = json::BoolMember(saved, "isActive")) {
    s.isLocked = !active->get<bool>();
  } else {
    s.isLocked = json::GetBool(tp, "reserved");
  }
  auto trigger = saved.is_object() ? saved.find("triggerLogic") : saved.end();
  s.triggerLogic = saved.is_object() && trigger != saved.end() && trigger->is_string() ? trigger->get<std::string>()
                                                                                       : std::string("HIGH");
  return s;
}

// The last caller wins. On a bus with three devices, occupiedBy names the third while
// connectedDevices lists all three.
void Occupy(PortState& s, Occupant who) {
  s.isOccupied = true;
  s.occupiedBy = std::move(who);
}

// A bus port and the physical pins it runs over exclude each other: once either side is in use,
// the other is locked.
void ApplyInterfaceRules(PortMap& ports) {
  auto occupied = [&ports](const std::string& id) {
    auto it = ports.find(id);
    return it != ports.end() && it->second.isOccupied;
  };
  // This pass reads only occupancy, type and mapped pins and writes only the lock fields, so a
  // lock set here never triggers another one and the order of ports does not change which ports
  // get locked.
  for (auto& [id, p] : ports) {
    if (p.IsBus()) {
      for (const auto& pin : p.mappedPins) {
        if (occupied(pin)) {
          // The first occupied pin in mappedPins order is reported. isLocked is left as it was;
          // ValidatePortAvailability refuses on lockedByInterface alone.
          p.lockedByInterface = "Physical Pin " + pin + " is occupied";
          break;
        }
      }
    }
    for (const auto& [busId, q] : ports) {
      if (!q.IsBus() || !q.isOccupied) continue;
      if (std::find(q.mappedPins.begin(), q.mappedPins.end(), id) != q.mappedPins.end()) {
        // There is no break, so when several occupied buses share a pin, the one with the highest
        // id in byte order is named. With a device on bus "i2c-1" mapped to "4" and "5", both pins
        // end up locked by "i2c-1".
        p.lockedByInterface = busId;
        p.isLocked = true;
      }
    }
  }
}

// Fails only when the controller or its template cannot be found. The template decides which ports
// exist: saved settings, devices or relay channels that name another port are ignored.
Result<PortMap> ComputePorts(db::Database& db, const TemplateManager& templates, const std::string& controllerId) {
  auto controller = db::FindController(db, controllerId);
  if (!controller) return controller.error();
  TemplatePtr tmpl = templates.GetControllerTemplate(controller->Type);
  if (!tmpl) return Error("template not found for controller type: " + controller->Type);

  const json::Value& savedPorts = controller->Ports;
  // Declared outside the loop because `saved` points to it whenever a port has no saved object.
  const json::Value noState = json::Value::object();
  PortMap ports;
  if (auto list = tmpl->find("ports"); list != tmpl->end() && list->is_array()) {
    for (const auto& tp : *list) {
      const std::string id = json::GetString(tp, "id");
      const json::Value* saved = &noState;
      if (savedPorts.is_object()) {
        if (auto it = savedPorts.find(id); it != savedPorts.end() && it->is_object()) saved = &*it;
      }
      // If the template repeats an id, the later entry replaces the earlier one.
      ports.insert_or_assign(id, TemplatePortState(tp, *saved));
    }
  }

  // A failed read of the wiring counts as nothing wired.
  auto devices = ReadWiredDevices(db, controllerId);
  if (devices) {
    for (const auto& d : *devices) {
      if (!d.port.empty()) {
        if (auto it = ports.find(d.port); it != ports.end()) {
          PortState& s = it->second;
          Occupy(s, {"device", d.id, d.name});
          if (s.IsBus()) {
            s.devicesCount++;
            s.connectedDevices.push_back(
                json::Map({{"type", "device"}, {"id", d.id}, {"name", d.name}, {"slaveId", d.slaveId}}));
          }
        }
      }
      for (const auto& pinPort : d.pinPorts) {
        if (auto it = ports.find(pinPort); it != ports.end()) Occupy(it->second, {"device", d.id, d.name});
      }
    }
  }
  // Relay boards after devices: a relay channel's occupant wins on a shared port.
  auto relays = ReadRelayBoards(db, controllerId);
  if (relays) {
    for (const auto& r : *relays) {
      for (const auto& chPort : r.channelPorts) {
        if (chPort.empty()) continue;
        if (auto it = ports.find(chPort); it != ports.end()) Occupy(it->second, {"relay", r.id, r.name});
      }
    }
  }

  // Must run after both devices and relays are placed, since it derives locks from the final
  // occupancy.
  ApplyInterfaceRules(ports);
  return ports;
}

json::Value PortStateJson(const PortState& s) {
  json::Value mapped = json::Value::array();
  for (const auto& p : s.mappedPins) mapped.push_back(p);
  json::Value v = json::Map({{"isLocked", s.isLocked},
                             {"isOccupied", s.isOccupied},
                             {"pwm", s.pwm},
                             {"type", s.type},
                             {"mappedPins", std::move(mapped)},
                             {"triggerLogic", s.triggerLogic},
                             {"devicesCount", s.devicesCount},
                             {"connectedDevices", s.connectedDevices}});
  // occupiedBy and lockedByInterface are left out of the object when unset, not written as null.
  if (s.occupiedBy) {
    json::MapSet(v, "occupiedBy",
                 json::Map({{"type", s.occupiedBy->type}, {"id", s.occupiedBy->id}, {"name", s.occupiedBy->name}}));
  }
  if (s.lockedByInterface) json::MapSet(v, "lockedByInterface", *s.lockedByInterface);
  return v;
}

}  // namespace

Result<json::Value> PortOrchestrator::GetControllerPortsStatus(const std::string& controllerId) const {
  auto ports = ComputePorts(db_, templates_, controllerId);
  if (!ports) return ports.error();
  // std::map iterates in byte order of the ids, so the object comes out sorted like any map.
  json::Value out = json::Value::object();
  for (const auto& [id, s] : *ports) out[id] = PortStateJson(s);
  return out;
}

// The order of the checks decides the answer. An empty port id passes, since there is nothing to
// take. An interface lock comes first, so it refuses even the device already on the port.
// Occupancy comes next, and a port held by ownDeviceId passes there without its isLocked being
// looked at.
Status PortOrchestrator::ValidatePortAvailability(const std::string& controllerId, const std::string& portId,
                                                  const std::string& ownDeviceId) const {
  if (portId.empty()) return Status::Ok();
  auto ports = ComputePorts(db_, templates_, controllerId);
  if (!ports) return ports.error();
  auto it = ports->find(portId);
  if (it == ports->end()) return Error("port " + portId + " not found on controller " + controllerId);
  const PortState& s = it->second;
  if (s.lockedByInterface && !s.lockedByInterface->empty()) {
    return Error("port " + portId + " is locked by " + *s.lockedByInterface);
  }
  // A bus port takes any number of devices, so only a plain port can be taken by someone else.
  if (s.isOccupied && !s.IsBus()) {
    // Only the last recorded occupant is compared with ownDeviceId, so a device sharing a plain
    // port with a relay channel is refused, because the relay is the occupant.
    const std::string occId = s.occupiedBy ? s.occupiedBy->id : std::string();
    const std::string occName = s.occupiedBy ? s.occupiedBy->name : std::string();
    if (!ownDeviceId.empty() && ownDeviceId == occId) return Status::Ok();
    return Error("port " + portId + " is already occupied by " + occName + " (" + occId + ")");
  }
  // Reached by free ports and by buses, occupied or not; a bus with devices on it still takes
  // another unless it is locked.
  if (s.isLocked) return Error("port " + portId + " is reserved or locked");
  return Status::Ok();
}

// Slave IDs need to be unique per bus, not per controller: with a device on "uart1" using ID 3,
// another 3 on "uart1" is refused while 3 on "uart2" passes. Only a device's main port is
// compared, and whether the bus port exists is not checked here.
Status PortOrchestrator::ValidateSlaveIDAvailability(const std::string& controllerId, const std::string& busPortId,
                                                     int64_t slaveId, const std::string& ownDeviceId) const {
  if (slaveId <= 0) return Status::Ok();
  auto devices = ReadWiredDevices(db_, controllerId);
  if (!devices) return Status::Ok();  // an unreadable wiring blocks nothing
  for (const auto& d : *devices) {
    // Skips the device being edited, so saving it again with an unchanged ID does not conflict
    // with its own row.
    if (d.id == ownDeviceId) continue;
    if (d.port == busPortId && d.slaveId == slaveId) {
      return Error("Slave ID " + std::to_string(slaveId) + " is already in use by device '" + d.name + "' on bus " +
                   busPortId);
    }
  }
  return Status::Ok();
}

}  // namespace vm::hardware
