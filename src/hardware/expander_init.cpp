/*
 * Sends the expanders of one controller the "INIT" sequence from their definitions.
 * InitializeExpandersForController loads the expanders and the controller, looks up the bus pins
 * in the controller's template and the steps in the expander's definition, then builds a request
 * and sends it over the manager's transport. A missing controller or controller template ends the
 * whole run, while an expander without a usable sequence or a connection is skipped and the others
 * go on.
 */
#include "hardware/expander_init.h"

#include <cmath>
#include <limits>
#include <map>
#include <utility>

#include "core/log.h"
#include "core/numbers.h"
#include "db/controller_store.h"
#include "db/expander_store.h"
#include "hardware/hardware_manager.h"
#include "hardware/template_manager.h"

namespace vm::hardware {
namespace {

// A JSON number as a whole number: integers as they stand, floating-point ones by truncation;
// anything else is 0.
int64_t WholeNumber(const json::Value& v) {
  // Tested first because is_number_integer is also true for unsigned values. Those above the
  // int64_t maximum are held at that maximum instead of turning negative.
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                          : static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) return num::TruncateToInt64(v.get<double>());
  return 0;
}

using PortsIndex = std::map<std::string, const json::Value*, std::less<>>;

// Every port object with a text "id"; a later entry with the same id replaces an earlier one.
PortsIndex PortsById(const json::Value& controllerTemplate) {
  // The index holds pointers into the template's JSON, not copies, so it must not be used after
  // the template is gone or changed.
  PortsIndex ports;
  if (!controllerTemplate.is_object()) return ports;
  auto it = controllerTemplate.find("ports");
  if (it == controllerTemplate.end() || !it->is_array()) return ports;
  for (const auto& p : *it) {
    if (!p.is_object()) continue;
    auto id = p.find("id");
    if (id == p.end() || !id->is_string()) continue;
    ports[id->get<std::string>()] = &p;
  }
  return ports;
}

// One element of a bus's "mappedPins": a GPIO number, or the id of the port whose "pin" it is.
int64_t BusPin(const json::Value& element, const PortsIndex& ports) {
  // With a port "D2" whose "pin" is 4, the mapped pins ["D2", 5] resolve to 4 and 5.
  if (element.is_number()) return WholeNumber(element);
  if (!element.is_string()) return 0;
  auto it = ports.find(element.get<std::string>());
  if (it == ports.end()) return 0;
  auto pin = it->second->find("pin");
  return pin == it->second->end() ? 0 : WholeNumber(*pin);
}

// Both pins stay unset unless the id names a port of type "i2c_bus" with at least two mapped pins.
// The first is the data line and the second the clock line; further elements are ignored.
I2cBusPins ResolvePins(const PortsIndex& ports, const std::string& busPortId) {
  I2cBusPins pins;
  if (busPortId.empty()) return pins;
  auto it = ports.find(busPortId);
  if (it == ports.end()) return pins;
  const json::Value& port = *it->second;
  auto type = port.find("type");
  if (type == port.end() || !type->is_string() || type->get<std::string>() != "i2c_bus") return pins;
  auto mapped = port.find("mappedPins");
  if (mapped == port.end() || !mapped->is_array() || mapped->size() < 2) return pins;
  pins.sda = BusPin((*mapped)[0], ports);
  pins.scl = BusPin((*mapped)[1], ports);
  return pins;
}

}  // namespace

I2cBusPins ResolveI2cBusPins(const json::Value& controllerTemplate, const std::string& busPortId) {
  return ResolvePins(PortsById(controllerTemplate), busPortId);
}

// Returns a pointer into the definition, valid only while that lives, or null as soon as one
// required part is missing or of the wrong type. The steps must be a non-empty array, but their
// contents are not examined here.
const json::Value* UsableInitCommand(const json::Value& definition) {
  if (!definition.is_object()) return nullptr;
  auto commands = definition.find("commands");
  if (commands == definition.end() || !commands->is_object()) return nullptr;
  auto init = commands->find("INIT");
  if (init == commands->end() || !init->is_object()) return nullptr;
  auto hwCmd = init->find("hwCmd");
  if (hwCmd == init->end() || !hwCmd->is_string() || hwCmd->get<std::string>() != "I2C_SEQUENCE") return nullptr;
  auto steps = init->find("steps");
  if (steps == init->end() || !steps->is_array() || steps->empty()) return nullptr;
  return &*init;
}

json::Value BuildInitRequest(int64_t requestId, int64_t addr, const json::Value& steps, const I2cBusPins& pins) {
  json::Value req = json::Value::object();
  req["cmd"] = "I2C_SEQUENCE";
  req["id"] = requestId;
  req["addr"] = addr;
  // The steps are copied into the request, which no longer depends on the definition once it is
  // built.
  req["steps"] = steps;
  // An unset pin leaves its key out of the request altogether.
  if (pins.sda) req["sda"] = *pins.sda;
  if (pins.scl) req["scl"] = *pins.scl;
  return req;
}

ExpanderInitializer::ExpanderInitializer(db::Database& db, const TemplateManager& templates, HardwareManager& manager,
                                         NowFunction now)
    : db_(db), templates_(templates), manager_(manager), now_(OrSystemNow(std::move(now))) {}

void ExpanderInitializer::InitializeExpandersForController(const std::string& controllerId) {
  auto expanders = db::ListControllerExpanders(db_, controllerId);
  // A failed query and a controller without expanders both end here quietly, before the controller
  // or its template is looked up.
  if (!expanders.ok() || expanders->empty()) return;
  auto controller = db::FindController(db_, controllerId);
  if (!controller.ok()) return;
  TemplatePtr controllerTemplate = templates_.GetControllerTemplate(controller->Type);
  if (!controllerTemplate) return;
  // Built once for all expanders of the controller. It points into controllerTemplate, which
  // therefore has to stay in scope for the whole loop.
  const PortsIndex ports = PortsById(*controllerTemplate);

  for (const auto& exp : *expanders) {
    TemplatePtr definition = templates_.GetExpanderDefinition(exp.DefinitionID);
    if (!definition) continue;
    // Points into the definition held by this pass of the loop, so it is used up before the next
    // expander is taken.
    const json::Value* init = UsableInitCommand(*definition);
    if (!init) continue;

    // The request id is the last six digits of the clock in milliseconds: 1700000123456 gives
    // 123456. The ids start over every 1000 seconds.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now_().time_since_epoch()).count();
    json::Value request =
        BuildInitRequest(ms % 1000000, exp.I2CAddress, init->at("steps"), ResolvePins(ports, exp.BusPortID));

    // Asked for again with each expander, so a failed connection costs only this one and the next
    // makes its own attempt.
    auto link = manager_.GetOrConnectTransport(controllerId);
    if (!link.ok()) {
      log::Warn("⚠️ [Expander] Could not get connection to initialize expander",
                {{"controller", controllerId}, {"expander", exp.Name}, {"error", link.error()}});
      continue;
    }
    log::Info("🔧 [Expander] Initialized expander with safe INIT sequence", {{"controller", controllerId},
                                                                            {"expander", exp.Name},
                                                                            {"definition", exp.DefinitionID},
                                                                            {"addr", exp.I2CAddress}});
    // The board's answer (or the lack of one) changes nothing: the sequence is sent again at
    // the next start.
    (void)(*link)->SendJSON(request);
  }
}

}  // namespace vm::hardware
