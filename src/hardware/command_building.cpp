/*
 * Fills a device's command map with the wiring its commands need: bus pins, addresses, channels,
 * GPIO arguments and protocol-specific command entries. InjectIOArguments drives this: it resolves
 * the controller, indexes that controller's template ports, then applies the device's port, its
 * expander and its pins or relay in that order, later values replacing earlier ones. Expander and
 * Modbus relay definitions rewrite entries already in the map. Missing wiring leaves the map as
 * far as it got, without an error. ResolveEffectiveInversion separately decides whether a device's
 * logic is inverted, and does report a bad relay configuration.
 */
#include "hardware/command_building.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "core/numbers.h"
#include "core/text.h"
#include "db/controller_store.h"
#include "db/expander_store.h"
#include "db/record_json.h"
#include "db/relay_store.h"
#include "hardware/substitution.h"
#include "hardware/template_manager.h"

namespace vm::hardware {
namespace {

// The entries an I2C expander's definition may rewrite, and those of a Modbus relay board.
constexpr std::array<std::string_view, 12> kExpanderWriteCommands = {
    "SET", "SET_SPEED", "WRITE", "RELAY_SET", "TOGGLE", "ON", "OFF", "TurnOn", "TurnOff", "OPEN", "CLOSE", "STOP"};
// SET_SPEED, TOGGLE, OPEN, CLOSE and STOP are not in this list, so a relay board's definition
// leaves entries with those names as they are.
constexpr std::array<std::string_view, 7> kModbusRelayWriteCommands = {"SET",     "WRITE", "RELAY_SET", "TurnOn",
                                                                       "TurnOff", "ON",    "OFF"};

// A JSON number as an integer (floats truncated); nullopt for anything that is not a number.
std::optional<int64_t> Integer(const json::Value* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  // Unsigned values are handled first so that one above the int64 maximum is clamped to it instead
  // of wrapping to a negative number.
  if (v->is_number_unsigned()) {
    const auto u = v->get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                          : static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  return num::TruncateToInt64(v->get<double>());
}

// The result points into `obj` and lasts only as long as that member stays in place. A member
// holding JSON null is still found; nullptr means absent, or that `obj` is no object.
const json::Value* Field(const json::Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}
json::Value* Field(json::Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}
// An absent member and one of another type look the same to the caller, so a malformed section is
// skipped like a missing one.
const json::Value* ObjectField(const json::Value& obj, std::string_view key) {
  const json::Value* v = Field(obj, key);
  return v != nullptr && v->is_object() ? v : nullptr;
}
json::Value* ObjectField(json::Value& obj, std::string_view key) {
  json::Value* v = Field(obj, key);
  return v != nullptr && v->is_object() ? v : nullptr;
}
std::optional<std::string> TextField(const json::Value& obj, std::string_view key) {
  const json::Value* v = Field(obj, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::string Upper(std::string s) {
  // The unsigned char parameter matters: passing a negative char to std::toupper is undefined.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// Sets a member keeping the map's keys sorted. A new key rebuilds the object, so pointers into
// its members must be looked up again after a call.
void Put(json::Value& map, const std::string& key, json::Value value) { json::MapSet(map, key, std::move(value)); }

// A stored JSON configuration as an object: nullopt when it is empty, does not parse or is no object.
std::optional<json::Value> ParseObject(const std::string& text) {
  if (text.empty()) return std::nullopt;
  auto v = json::TryParse(text);
  if (!v || !v->is_object()) return std::nullopt;
  return v;
}

// Keys are views into the template's own texts: the index lives no longer than the template.
using PortIndex = std::map<std::string_view, const json::Value*, std::less<>>;

// The controller template's ports by id; a later port with the same id replaces an earlier one.
PortIndex IndexPorts(const json::Value& controllerTemplate) {
  PortIndex ports;
  const json::Value* list = json::ArrayMember(controllerTemplate, "ports");
  if (list == nullptr) return ports;
  for (const auto& p : *list) {
    const json::Value* id = Field(p, "id");
    // get_ref yields the string stored in the template, not a copy. A view of a temporary copy
    // would dangle as soon as the statement ended.
    if (id != nullptr && id->is_string()) ports[id->get_ref<const std::string&>()] = &p;
  }
  return ports;
}

const json::Value* FindPort(const PortIndex& ports, std::string_view id) {
  auto it = ports.find(id);
  return it == ports.end() ? nullptr : it->second;
}

// One entry of a bus's "mappedPins": a GPIO number, or a port id whose "pin" it is (0 otherwise).
int64_t MappedPin(const json::Value& entry, const PortIndex& ports) {
  if (entry.is_number()) return *Integer(&entry);
  if (!entry.is_string()) return 0;
  // A port id is followed one step only: the named port's own "pin" is read, and its "mappedPins"
  // are not.
  const json::Value* port = FindPort(ports, entry.get<std::string>());
  if (port == nullptr) return 0;
  return Integer(Field(*port, "pin")).value_or(0);
}

// The bus pins of a UART or I2C bus port; other port types add nothing.
void ApplyBusPort(const json::Value& port, const PortIndex& ports, json::Value& map) {
  const std::string type = TextField(port, "type").value_or("");
  if (type == "uart_bus") {
    if (auto rx = Integer(Field(port, "rxPin"))) Put(map, "rx", *rx);
    if (auto tx = Integer(Field(port, "txPin"))) Put(map, "tx", *tx);
  } else if (type == "i2c_bus") {
    const json::Value* mapped = json::ArrayMember(port, "mappedPins");
    // The list is positional, SDA first and SCL second, so a shorter list sets neither pin.
    if (mapped == nullptr || mapped->size() < 2) return;
    const int64_t sda = MappedPin((*mapped)[0], ports);
    const int64_t scl = MappedPin((*mapped)[1], ports);
    // 0 is also MappedPin's answer for an unresolved entry, so only positive pins are written;
    // otherwise the map keeps what it had. For example, [21, "x"] with an unknown port "x" sets
    // sda to 21 and leaves scl alone.
    if (sda > 0) Put(map, "sda", sda);
    if (scl > 0) Put(map, "scl", scl);
  }
}

// The first definition of the catalog, in its order, whose "id" is `id`.
TemplatePtr FindDefinition(const TemplateManager& templates, std::string_view id) {
  for (const auto& def : templates.GetExpanderDefinitions()) {
    if (def && TextField(*def, "id") == std::string(id)) return def;
  }
  return nullptr;
}

// A copy of a responseProcessing object whose text members are filled from the map's wiring.
json::Value SubstitutedProcessing(const json::Value& processing, const json::Value& vars) {
  json::Value out = processing;
  // Only direct members that are strings are substituted; nested objects and arrays are copied
  // unchanged.
  for (auto it = out.begin(); it != out.end(); ++it) {
    if (it->is_string()) *it = SubstituteVariables(it->get<std::string>(), vars);
  }
  return out;
}

// Rewrites one command entry from a definition's entry that drives it as an I2C sequence or a
// Modbus request; any other source leaves the entry as it is.
void RewriteFromSource(json::Value& entry, const json::Value& source, const json::Value& vars) {
  const std::string hwCmd = TextField(source, "hwCmd").value_or("");
  if (hwCmd == "I2C_SEQUENCE") {
    const json::Value* steps = json::ArrayMember(source, "steps");
    // Leaves before the first write, so a sequence without steps cannot leave the entry half
    // rewritten.
    if (steps == nullptr) return;
    Put(entry, "hwCmd", "I2C_SEQUENCE");
    Put(entry, "steps", DuplicateAndSubstitute(*steps, vars));
    // The old argument mapping belonged to the replaced command form and must not stay beside the
    // new steps.
    entry.erase("argMapping");
  } else if (hwCmd == "MODBUS_RTU") {
    Put(entry, "hwCmd", "MODBUS_RTU");
    // Params are copied as they stand, without substitution here, unlike the steps of a sequence.
    // If the source has none, the entry keeps its own.
    if (const json::Value* params = ObjectField(source, "params")) Put(entry, "params", *params);
    entry.erase("argMapping");
  }
}

// The expander's share of the map. Answers false when injection must end here (UART bridges).
bool InjectExpander(const db::Expander& expander, const db::DeviceHardware& hw, const PortIndex& ports,
                    const TemplateManager& templates, json::Value& map) {
  if (const json::Value* bus = FindPort(ports, expander.BusPortID)) ApplyBusPort(*bus, ports, map);
  if (expander.I2CAddress > 0) {
    // The one stored address is written under both names, so I2C steps and Modbus requests can
    // each find it. An address of 0 or below writes neither.
    Put(map, "addr", expander.I2CAddress);
    Put(map, "slaveId", expander.I2CAddress);
  }
  Put(map, "channel", hw.ExpanderChannel);

  // The store reads a configuration that is not a JSON object as null.
  const std::optional<json::Value> config =
      expander.Config.is_object() ? std::optional<json::Value>(expander.Config) : std::nullopt;
  if (config) {
    if (auto baud = Integer(Field(*config, "baudRate"))) Put(map, "baud", *baud);
  }
  int64_t gain = hw.ExpanderGain;
  // The device's own gain comes first, then a positive "gain" of the expander, then its
  // "defaultGain". With 0 on the device, "gain" 0 and "defaultGain" 2, the map gets 2.
  if (gain == 0 && config) {
    auto own = Integer(Field(*config, "gain"));
    if (own && *own > 0) {
      gain = *own;
    } else if (auto def = Integer(Field(*config, "defaultGain"))) {
      gain = *def;
    }
  }
  if (gain > 0) Put(map, "gain", gain);

  const TemplatePtr definition = FindDefinition(templates, expander.DefinitionID);

  // A UART bridge changes only the READ entry, and the false result makes InjectIOArguments stop,
  // so no pin arguments or relay settings are added. That holds even when the map has no READ
  // entry.
  if (definition && TextField(*definition, "type") == std::string("uart_bridge_expander")) {
    auto bridgeRead = [&map]() -> json::Value* {
      json::Value* commands = ObjectField(map, "commands");
      return commands == nullptr ? nullptr : ObjectField(*commands, "READ");
    };
    json::Value* read = bridgeRead();
    if (read == nullptr) return false;
    // Both numbers are copied out before any write to the map, because the first Put would
    // invalidate `params`.
    std::optional<int64_t> baud, readLen;
    if (const json::Value* params = ObjectField(*read, "params")) {
      baud = Integer(Field(*params, "baud"));
      readLen = Integer(Field(*params, "readLen"));
    }
    // Writing into the map rebuilds it: the entry is looked up again afterwards.
    if (baud && *baud > 0) Put(map, "baud", *baud);
    if (readLen && *readLen > 0) Put(map, "readLen", *readLen);
    read = bridgeRead();
    // From here the writes go into the READ object itself, not the outer map, so `read` stays
    // usable for the erases below.
    Put(*read, "hwCmd", "I2C_UART_BRIDGE");
    read->erase("argMapping");
    read->erase("steps");
    return false;
  }

  // Looked up only after the last Put into the map itself. A new top-level Put below this line
  // would leave `commands` and the entry pointers dangling.
  json::Value* commands = ObjectField(map, "commands");
  if (commands == nullptr) return true;
  const json::Value* defCommands = definition ? ObjectField(*definition, "commands") : nullptr;
  if (defCommands == nullptr) return true;
  // The substitution reads channel, gain and addr as they stand now; a copy keeps it independent
  // of the entries being rewritten.
  const json::Value vars = map;

  json::Value* read = ObjectField(*commands, "READ");
  const json::Value* defRead = ObjectField(*defCommands, "READ");
  if (read != nullptr && defRead != nullptr) {
    const std::string hwCmd = TextField(*defRead, "hwCmd").value_or("");
    const json::Value* steps = json::ArrayMember(*defRead, "steps");
    // A sequence without a steps array does not qualify, so the map's READ entry then stays whole,
    // including its argument mapping.
    const bool sequence = hwCmd == "I2C_SEQUENCE" && steps != nullptr;
    if (sequence || hwCmd == "MODBUS_RTU") {
      Put(*read, "hwCmd", hwCmd);
      if (sequence) {
        Put(*read, "steps", DuplicateAndSubstitute(*steps, vars));
      } else if (const json::Value* params = ObjectField(*defRead, "params")) {
        Put(*read, "params", *params);
      }
      read->erase("argMapping");
      // Replaces the response processing only when the definition brings its own; otherwise the
      // entry's existing one stays.
      if (const json::Value* processing = ObjectField(*defRead, "responseProcessing")) {
        Put(*read, "responseProcessing", SubstitutedProcessing(*processing, vars));
      }
    }
  }

  const json::Value* defWrite = ObjectField(*defCommands, "WRITE");
  // WRITE is both the fallback and the condition: without it the definition's other write commands
  // are not applied either.
  if (defWrite != nullptr) {
    for (std::string_view name : kExpanderWriteCommands) {
      json::Value* entry = ObjectField(*commands, name);
      if (entry == nullptr) continue;
      const json::Value* own = ObjectField(*defCommands, name);
      // The definition's entry of the same name beats WRITE. If it defines WRITE and ON, the map's
      // ON is built from ON and its OFF from WRITE. An own entry with another hwCmd leaves the
      // map's entry unchanged; WRITE is not tried after it.
      RewriteFromSource(*entry, own != nullptr ? *own : *defWrite, vars);
    }
  }
  return true;
}

// A Modbus relay board's share of the map: bus settings, the board's own configuration keys and
// the commands of its definition.
void InjectModbusRelay(const db::Relay& relay, const db::DeviceHardware& hw, const PortIndex& ports,
                       const TemplateManager& templates, json::Value& map) {
  const std::optional<json::Value> config = ParseObject(relay.ConfigText);
  int64_t slaveId = 1;
  int64_t baudRate = 9600;
  if (config) {
    // A missing or non-numeric setting falls back to the same values used when there is no
    // configuration at all: slave 1 at 9600 baud.
    slaveId = Integer(Field(*config, "slaveId")).value_or(1);
    baudRate = Integer(Field(*config, "baudRate")).value_or(9600);
    const std::string uartPort = TextField(*config, "uartPortId").value_or("");
    if (const json::Value* port = uartPort.empty() ? nullptr : FindPort(ports, uartPort)) {
      if (auto rx = Integer(Field(*port, "rxPin"))) Put(map, "rx", *rx);
      if (auto tx = Integer(Field(*port, "txPin"))) Put(map, "tx", *tx);
    }
  }
  Put(map, "slaveId", slaveId);
  Put(map, "baud", baudRate);
  Put(map, "channel", hw.Channel);
  if (config) {
    for (const auto& [key, value] : config->items()) {
      // These three are already translated above, baudRate becoming "baud" and uartPortId becoming
      // rx and tx. The remaining keys are copied last, so a "channel" key in the board's
      // configuration replaces the device's channel.
      if (key == "slaveId" || key == "baudRate" || key == "uartPortId") continue;
      Put(map, key, value);
    }
  }

  TemplatePtr definition = FindDefinition(templates, relay.Type);
  // A relay type the catalog does not know is driven as the generic eight-channel board.
  if (!definition) definition = FindDefinition(templates, "modbus_8ch_relay");
  const json::Value* defCommands = definition ? ObjectField(*definition, "commands") : nullptr;
  if (defCommands == nullptr) return;
  // Taken after the configuration keys are copied, since those writes rebuild the map and may even
  // replace "commands".
  json::Value* commands = ObjectField(map, "commands");
  if (commands == nullptr) return;
  const json::Value vars = map;

  // The board's command takes the source's hwCmd whatever it holds, so the request goes out in the
  // board's protocol.
  auto rewrite = [](json::Value& entry, const json::Value& source) {
    const json::Value* hwCmd = Field(source, "hwCmd");
    // A source without hwCmd sets the entry's to null rather than keeping the template's, unlike
    // RewriteFromSource, which ignores such a source.
    Put(entry, "hwCmd", hwCmd != nullptr ? *hwCmd : json::Value());
    if (const json::Value* params = ObjectField(source, "params")) Put(entry, "params", *params);
    entry.erase("argMapping");
  };

  if (const json::Value* defWrite = ObjectField(*defCommands, "WRITE")) {
    for (std::string_view name : kModbusRelayWriteCommands) {
      json::Value* entry = ObjectField(*commands, name);
      if (entry == nullptr) continue;
      const json::Value* own = ObjectField(*defCommands, name);
      rewrite(*entry, own != nullptr ? *own : *defWrite);
    }
  }
  const json::Value* defRead = ObjectField(*defCommands, "READ");
  json::Value* read = ObjectField(*commands, "READ");
  if (defRead != nullptr && read != nullptr) {
    rewrite(*read, *defRead);
    if (const json::Value* processing = ObjectField(*defRead, "responseProcessing")) {
      // The substitution uses the copied `vars`, so it sees the slave id, baud and channel written
      // above, including any replaced by the configuration.
      Put(*read, "responseProcessing", SubstitutedProcessing(*processing, vars));
    }
  }
}

// The GPIO of a directly wired relay board's channel (the device's channel, 1 when it is 0).
std::optional<int64_t> DirectRelayPin(const db::Relay& relay, const db::DeviceHardware& hw, const PortIndex& ports) {
  // Follows the channel to its controller port and that port to its "pin". A break at any step
  // gives nullopt, and the caller then adds no argument.
  const db::RelayChannel* ch = relay.FindChannel(hw.Channel == 0 ? 1 : hw.Channel);
  if (ch == nullptr) return std::nullopt;
  const json::Value* port = FindPort(ports, ch->ControllerPortID);
  if (port == nullptr) return std::nullopt;
  return Integer(Field(*port, "pin"));
}

}  // namespace

Result<ControllerRoute> ResolveControllerAndParent(db::Database& db, const db::Device& device) {
  const db::DeviceHardware& hw = device.Hardware;
  // Routes are tried in a fixed order: the device's own controller, its parent device, its relay,
  // its expander. The parent is returned only when the route went through it.
  if (!hw.ParentID.empty()) return ControllerRoute{hw.ParentID, std::nullopt};
  const std::string parentId = device.ParentId();
  // Once a parent device is named, the answer comes from it alone: if it cannot be found or has no
  // connection, that is an error, and the device's own relay or expander is not tried.
  if (!parentId.empty()) {
    auto parent = db::FindDevice(db, parentId);
    if (!parent) return Error::Wrap("parent device " + parentId + " not found: ", parent.error());
    if (!parent->Hardware.ParentID.empty()) return ControllerRoute{parent->Hardware.ParentID, *parent};
    // Only the parent's direct controller or relay is used; the search does not climb to the
    // parent's own parent.
    if (!parent->Hardware.RelayID.empty()) {
      auto relay = db::FindLiveRelay(db, parent->Hardware.RelayID);
      if (!relay) return Error::Wrap("parent relay " + parent->Hardware.RelayID + " not found: ", relay.error());
      return ControllerRoute{relay->ControllerId(), *parent};
    }
    return Error("parent device " + parentId + " has no controller connection");
  }
  if (!hw.RelayID.empty()) {
    auto relay = db::FindLiveRelay(db, hw.RelayID);
    if (!relay) return Error::Wrap("device connected to unknown relay " + hw.RelayID + ": ", relay.error());
    return ControllerRoute{relay->ControllerId(), std::nullopt};
  }
  if (!hw.ExpanderID.empty()) {
    auto expander = db::FindLiveExpander(db, hw.ExpanderID);
    if (!expander) {
      return Error::Wrap("device connected to unknown expander " + hw.ExpanderID + ": ", expander.error());
    }
    return ControllerRoute{expander->ControllerId(), std::nullopt};
  }
  return Error("device " + device.ID + " has no parent controller or relay");
}

Result<bool> ResolveEffectiveInversion(db::Database& db, const db::Device& device) {
  const std::string& relayId = device.Hardware.RelayID;
  if (relayId.empty()) return device.Config.InvertedLogic;
  auto relay = db::FindLiveRelay(db, relayId);
  // A relay that cannot be loaded counts as no relay, and the device's own setting decides. Once
  // it is loaded, only the relay's triggerLogic counts.
  if (!relay) return device.Config.InvertedLogic;

  json::Value config = json::Value::object();
  if (!relay->ConfigText.empty()) {
    std::string why;
    auto parsed = json::TryParse(relay->ConfigText, &why);
    if (!parsed) {
      return Error::Wrap("RELAY_CONFIG_ERROR: Failed to parse config for relay " + relayId + ": ", Error(why));
    }
    // JSON null is let through and treated as an empty object, so it ends in the missing
    // triggerLogic error below, as an empty text does.
    if (!parsed->is_null() && !parsed->is_object()) {
      return Error::Wrap("RELAY_CONFIG_ERROR: Failed to parse config for relay " + relayId + ": ",
                         Error("json: cannot unmarshal " + db::JsonKindName(*parsed) + " into value of type map"));
    }
    if (parsed->is_object()) config = std::move(*parsed);
  }
  const json::Value* logic = Field(config, "triggerLogic");
  if (logic == nullptr) return Error("RELAY_CONFIG_ERROR: Missing 'triggerLogic' for relay " + relayId);
  if (!logic->is_string()) return Error("RELAY_CONFIG_ERROR: 'triggerLogic' must be a string for relay " + relayId);
  // Case does not matter: "low" means inverted. HIGHT is accepted as another spelling of HIGH.
  const std::string word = Upper(logic->get<std::string>());
  if (word == "LOW") return true;
  if (word == "HIGH" || word == "HIGHT") return false;
  return Error("RELAY_CONFIG_ERROR: Invalid triggerLogic '" + word + "' for relay " + relayId +
               " (expected LOW or HIGH)");
}

void InjectIOArguments(db::Database& db, const TemplateManager& templates, const db::Device& device, json::Value& map,
                       const db::ControllerRow* known) {
  // This pointer is good only until the first write to the map; the pins are copied out below
  // before that happens.
  const json::Value* hardware = ObjectField(map, "hardware");
  if (hardware == nullptr) return;
  auto link = ResolveControllerAndParent(db, device);
  if (!link) return;
  // The caller's row is used in place: a controller row carries its whole port map.
  std::optional<db::ControllerRow> read;
  const db::ControllerRow* controller = nullptr;
  // The caller's row is used only if it is the controller the route leads to; otherwise the right
  // one is loaded.
  if (known != nullptr && known->ID == link->ControllerID) {
    controller = known;
  } else if (auto row = db::FindController(db, link->ControllerID)) {
    // `read` keeps the loaded row alive for the rest of the function, because `controller` points
    // into it.
    read = std::move(*row);
    controller = &*read;
  }
  if (controller == nullptr) return;
  const TemplatePtr controllerTemplate = templates.GetControllerTemplate(controller->Type);
  if (!controllerTemplate) return;
  // Copied: the map itself is rewritten below.
  json::Value templatePins = json::Value::array();
  if (const json::Value* pins = json::ArrayMember(*hardware, "pins")) templatePins = *pins;

  // The index points into `controllerTemplate`, which must therefore be held until the function
  // ends.
  const PortIndex ports = IndexPorts(*controllerTemplate);
  const db::DeviceHardware& hw = device.Hardware;

  if (!hw.Port.empty()) {
    // Applied before the expander, so bus pins from the expander's own port replace those of the
    // device's port.
    if (const json::Value* port = FindPort(ports, hw.Port)) ApplyBusPort(*port, ports, map);
  }

  if (!hw.ExpanderID.empty()) {
    if (auto expander = db::FindLiveExpander(db, hw.ExpanderID)) {
      if (!InjectExpander(*expander, hw, ports, templates, map)) return;
    }
  }

  // A template that declares no pins drives nothing by pin: no args, no relay channel.
  if (templatePins.empty()) return;

  std::vector<int64_t> collected;
  for (const auto& pin : templatePins) {
    if (!pin.is_object()) continue;
    std::optional<std::string> key = TextField(pin, "key");
    // "name" stands in when "key" is missing or not text; a pin with neither is skipped.
    if (!key) key = TextField(pin, "name");
    if (!key) continue;
    const std::string wanted = AsciiLower(*key);
    // Matches the template's key to the wiring role without regard to ASCII case, so "Relay" finds
    // "relay". The first match wins.
    auto wired = std::find_if(hw.Pins.begin(), hw.Pins.end(),
                              [&](const db::HardwarePin& p) { return AsciiLower(p.Role) == wanted; });
    if (wired != hw.Pins.end()) {
      const json::Value* port = FindPort(ports, wired->PortID);
      const json::Value* mapped = port != nullptr ? json::ArrayMember(*port, "mappedPins") : nullptr;
      if (mapped != nullptr && !mapped->empty()) {
        // One wired port can stand for several GPIOs: with mappedPins ["a", "b"] on pins 4 and 5,
        // both are added in that order. Numeric entries and unknown ports are skipped here.
        for (const auto& entry : *mapped) {
          if (!entry.is_string()) continue;
          const json::Value* target = FindPort(ports, entry.get<std::string>());
          if (target == nullptr) continue;
          if (auto gpio = Integer(Field(*target, "pin"))) collected.push_back(*gpio);
        }
      } else {
        // Without mapped pins the GPIO stored with the wiring is used, even when the port is not
        // in the template.
        collected.push_back(wired->GPIO);
      }
    } else if (!device.ParentDeviceID.has_value() && hw.Pin != 0) {
      // The single legacy-style pin field serves template pins with no matching role, but only for
      // a device without a parent; 0 counts as not set.
      collected.push_back(hw.Pin);
    }
  }

  // The relay is consulted only when the pins gave nothing, so direct wiring takes precedence over
  // it.
  if (collected.empty() && !hw.RelayID.empty()) {
    if (auto relay = db::FindLiveRelay(db, hw.RelayID)) {
      if (relay->ConnectionStrategy == "modbus") {
        InjectModbusRelay(*relay, hw, ports, templates, map);
        // A Modbus board is addressed by slave id and channel, so no GPIO arguments are written.
        return;
      }
      if (auto gpio = DirectRelayPin(*relay, hw, ports)) collected.push_back(*gpio);
    }
  }

  // With nothing collected, any "args" already in the map stay. Otherwise they are replaced by the
  // GPIOs in template pin order, not wiring order, since commands can refer to them by position.
  if (!collected.empty()) {
    json::Value args = json::Value::array();
    for (int64_t p : collected) args.push_back(p);
    Put(map, "args", std::move(args));
  }
}

}  // namespace vm::hardware
