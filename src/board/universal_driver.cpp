/*
 * Turns a named device command into one JSON request, sends it over a controller's link and shapes
 * the answer. Prepare merges the template's definition, the caller's parameters and the device
 * configuration into a Draft; its steps run in a fixed order because the later ones read what the
 * earlier ones left in the request. Execute then resolves bus steps, cuts the request down to the
 * keys a board accepts and sends it. Commands that change a port expander take a lock per
 * controller, kept until Execute returns. Simulated connections get canned answers and skip all of
 * this.
 */
#include "board/universal_driver.h"

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <thread>

#include "board/runtime_substitution.h"
#include "core/log.h"
#include "core/numbers.h"

namespace vm::board {
namespace {

// The only keys of a request that reach the board.
constexpr std::array<std::string_view, 29> kRequestKeys = {
    "cmd",       "id",  "args", "addr",     "slaveId", "value", "channel", "gain",     "sda",  "scl",
    "rx",        "tx",  "baud", "baudRate", "steps",   "write", "readLen", "delayMs",  "stop", "funcCode",
    "startAddr", "len", "reg",  "timeout",  "cs",      "speed", "mode",    "bitOrder", "sync"};

// Configuration keys copied into every request, replacing template and caller values.
constexpr std::array<std::string_view, 10> kBusKeys = {"addr", "slaveId", "rx",  "tx",   "channel",
                                                       "gain", "sda",     "scl", "baud", "baudRate"};

// Configuration keys that never reach the request.
constexpr std::array<std::string_view, 6> kSkippedKeys = {"commands", "hardware", "driverId",
                                                          "args",     "sampling", "validation"};

// Template "params" values that declare a parameter without a default.
constexpr std::array<std::string_view, 4> kTypeKeywords = {"number", "boolean", "string", "integer"};

// Read commands, logged at debug level.
constexpr std::array<std::string_view, 5> kQuietCommands = {"HX711_READ", "ADC_READ", "ANALOG_READ", "READ",
                                                            "I2C_SEQUENCE"};

template <size_t N>
bool OneOf(const std::array<std::string_view, N>& list, std::string_view s) {
  for (std::string_view e : list)
    if (e == s) return true;
  return false;
}

bool Has(const json::Value& obj, const std::string& key) { return json::Member(obj, key) != nullptr; }

// Compares as a double, so 5 and 5.0 both match 5, while the text "5" does not.
bool IsNumber(const json::Value* v, double n) { return v != nullptr && v->is_number() && v->get<double>() == n; }

// Fills the first %s, or the first %d when there is no %s, with `a`, then a remaining %s with `b`.
// A template with one placeholder simply leaves `b` unused.
std::string Format(std::string text, std::string_view a, std::string_view b = {}) {
  size_t at = text.find("%s");
  if (at == std::string::npos) at = text.find("%d");
  if (at != std::string::npos) text.replace(at, 2, a);
  at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, b);
  return text;
}

// Sets a number member to `n`, keeping its kind: a floating value stays floating.
void SetNumberLike(json::Value& v, std::int64_t n) {
  if (v.is_number_float())
    v = static_cast<double>(n);
  else
    v = n;
}

// 0 ↔ 1 (or 0 ↔ 65280 for a Modbus coil write) for a number holding one of the two.
void Swap(json::Value& v, std::int64_t off, std::int64_t on) {
  // Texts and booleans stay as they are. With off 0 and on 65280, 0 becomes 65280 and 65280
  // becomes 0, but 1 matches neither and is kept.
  if (!v.is_number()) return;
  const double x = v.get<double>();
  if (x == static_cast<double>(on))
    SetNumberLike(v, off);
  else if (x == static_cast<double>(off))
    SetNumberLike(v, on);
}

// 255 minus the value, integers staying integers.
void Complement(json::Value& v) {
  // Tested before is_number_integer, which is also true for unsigned values.
  if (v.is_number_unsigned()) {
    const std::uint64_t u = v.get<std::uint64_t>();
    // A larger unsigned value does not fit the signed subtraction, so it is computed as a double
    // instead.
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      v = std::int64_t{255} - static_cast<std::int64_t>(u);
    else
      v = 255.0 - static_cast<double>(u);
  } else if (v.is_number_integer()) {
    std::int64_t out = 0;
    // Only a value near the lower end of int64 overflows here; it too falls back to a double.
    if (__builtin_sub_overflow(std::int64_t{255}, v.get<std::int64_t>(), &out))
      v = 255.0 - v.get<double>();
    else
      v = out;
  } else if (v.is_number_float()) {
    v = 255.0 - v.get<double>();
  }
}

// The parsed "0x…" form of `text` (lower-case x only), or nullopt.
std::optional<std::int64_t> ParseHex(const std::string& text) {
  if (text.size() < 2 || text.compare(0, 2, "0x") != 0) return std::nullopt;
  const char* first = text.data() + 2;
  const char* last = text.data() + text.size();
  if (first == last) return std::nullopt;
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(first, last, n, 16);
  // The whole text must be digits and fit an int64: "0x27" gives 39, while "0x2G" is refused at
  // the G. Callers keep the original text on nullopt.
  if (ec != std::errc() || p != last) return std::nullopt;
  return n;
}

// The pins of the configuration's "args", in order.
std::vector<std::int64_t> Pins(const json::Value& config) {
  std::vector<std::int64_t> pins;
  const json::Value* args = json::Member(config, "args");
  if (args == nullptr || !args->is_array()) return pins;
  for (const json::Value& p : *args) {
    // Entries that are not numbers are dropped and later ones move up, so ["x", 5] makes 5 the
    // first pin.
    if (!p.is_number()) continue;
    pins.push_back(p.is_number_integer() && !p.is_number_unsigned() ? p.get<std::int64_t>()
                                                                    : num::TruncateToInt64(p.get<double>()));
  }
  return pins;
}

// Resolves a pin placeholder to a number. Callers pass only "$PIN" or "$PIN2", so whatever is not
// "$PIN" is taken as the second pin. A missing pin is an error here, which stops the command
// before anything is sent.
Result<json::Value> Pin(const std::vector<std::int64_t>& pins, const std::string& which) {
  if (which == "$PIN") {
    if (pins.empty()) return Error("command requires $PIN but no hardware pins resolved");
    return json::Value(pins[0]);
  }
  if (pins.size() < 2)
    return Error(Format("command requires $PIN2 but device only has %d pins", std::to_string(pins.size())));
  return json::Value(pins[1]);
}

// Looks only at the command name: READ and SET have fixed answers, and other commands give a null
// value. The calling thread sleeps meanwhile.
json::Value MockExecution(const std::string& command) {
  // A controller without a board still answers after a board-like delay.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (command == "READ") return json::Map({{"raw", 300}});
  if (command == "SET") return json::Map({{"success", true}});
  return json::Value();
}

// The controller id comes first so that separate Connection objects for the same controller share
// one lock. Without an id the transport's address stands in, and the prefixes keep the two kinds
// of key apart.
std::string LockKey(const Connection& connection) {
  if (!connection.ControllerId().empty()) return "controller:" + connection.ControllerId();
  std::ostringstream key;
  key << "link:" << static_cast<const void*>(connection.Transport());
  return key.str();
}

}  // namespace

// The request as it stands after the build steps, and whether its "args" is still the device's pin
// list taken over unchanged (which the runtime value and the inversion do not examine).
struct UniversalDriver::Draft {
  json::Value request;
  bool argsArePins = false;
  // Carried out of Prepare because the read-modify-write expansion in Execute needs it as well.
  bool inverted = false;
};

// A fixed list that does not depend on the template. On a real link a command still needs its
// entry under "commands", or Prepare fails.
std::vector<std::string> UniversalDriver::Capabilities() const { return {"READ", "SET", "TOGGLE", "PING"}; }

// Builds the request without sending anything. For a key present in several places the caller's
// value beats the template default, and the configuration's value beats both, apart from the
// skipped keys and the unset bus values below.
Result<UniversalDriver::Draft> UniversalDriver::Prepare(const json::Value& config, const std::string& command,
                                                        const json::Value& params) const {
  // The command definition.
  const json::Value* commands = json::Member(config, "commands");
  if (commands == nullptr || !commands->is_object()) return Error("device config missing 'commands' definition");
  const json::Value* def = json::Member(*commands, command);
  if (def == nullptr || !def->is_object()) return Error(Format("command '%s' not defined in device template", command));
  const json::Value* hwCmd = json::Member(*def, "hwCmd");
  if (hwCmd == nullptr || !hwCmd->is_string() || hwCmd->get_ref<const std::string&>().empty())
    return Error(Format("hwCmd missing for command '%s'", command));
  const std::string cmd = hwCmd->get<std::string>();

  Draft d;
  json::Value& req = d.request;
  req = json::Map({{"cmd", cmd}});
  if (const json::Value* steps = json::Member(*def, "steps"); steps != nullptr && steps->is_array())
    json::MapSet(req, "steps", *steps);
  if (const json::Value* defaults = json::Member(*def, "params"); defaults != nullptr && defaults->is_object()) {
    for (const auto& [key, value] : defaults->items()) {
      // The key stays absent, so an argument mapping that names it reports a missing parameter
      // instead of sending the word "number" to the board.
      if (value.is_string() && OneOf(kTypeKeywords, value.get_ref<const std::string&>())) continue;
      json::MapSet(req, key, value);
    }
  }
  if (params.is_object())
    for (const auto& [key, value] : params.items()) json::MapSet(req, key, value);

  // The configuration: bus keys always, other keys only over a value already in the request.
  for (const auto& [key, value] : config.items()) {
    if (OneOf(kSkippedKeys, key)) continue;
    if (OneOf(kBusKeys, key)) {
      // An empty address, like a slave id of 0 below, counts as not configured and leaves the
      // template's or caller's value in place.
      if (key == "addr" && value.is_string() && value.get_ref<const std::string&>().empty()) continue;
      if (key == "slaveId" && IsNumber(&value, 0)) continue;
      json::MapSet(req, key, value);
    } else if (Has(req, key)) {
      // Settings unknown to the request, such as "invertedLogic", stay out unless the template or
      // the caller already put that key there.
      json::MapSet(req, key, value);
    }
  }

  // A Modbus slave id is the bus address.
  if (const json::Value* slave = json::Member(req, "slaveId");
      slave != nullptr && slave->is_number() && slave->get<double>() > 0 && Has(req, "addr")) {
    // With slaveId 3 and addr 16 the request goes to address 3. An id given as text does not
    // count, since hexadecimal texts are converted only further down.
    json::MapSet(req, "addr", num::TruncateToInt64(slave->get<double>()));
  }

  // Arguments.
  const std::vector<std::int64_t> pins = Pins(config);
  // An array builds positional "args", an object sets named keys, and without either the device's
  // pins become "args". For example, ["$PIN", "state"] with pin 5 and state 1 gives [5, 1].
  const json::Value* mapping = json::Member(*def, "argMapping");
  if (mapping != nullptr && mapping->is_array()) {
    json::Value args = json::Value::array();
    for (const json::Value& element : *mapping) {
      if (!element.is_string()) continue;
      const std::string& name = element.get_ref<const std::string&>();
      if (name == "$PIN" || name == "$PIN2") {
        Result<json::Value> pin = Pin(pins, name);
        if (!pin.ok()) return pin.error();
        args.push_back(std::move(*pin));
        continue;
      }
      const json::Value* v = json::Member(req, name);
      // Looked up in the merged request, so configuration overrides apply here too. A null value
      // counts as missing.
      if (v == nullptr || v->is_null())
        return Error(Format("missing required parameter '%s' for command '%s'", name, command));
      args.push_back(*v);
    }
    json::MapSet(req, "args", std::move(args));
  } else if (mapping != nullptr && mapping->is_object()) {
    for (const auto& [key, value] : mapping->items()) {
      if (!value.is_string()) continue;
      const std::string& text = value.get_ref<const std::string&>();
      if (text == "$PIN" || text == "$PIN2") {
        Result<json::Value> pin = Pin(pins, text);
        if (!pin.ok()) return pin.error();
        json::MapSet(req, key, std::move(*pin));
      } else {
        // Stored as written, not looked up as a parameter name; "$VALUE" or an expression in it is
        // resolved by the text pass below.
        json::MapSet(req, key, value);
      }
    }
  } else if (!pins.empty()) {
    json::Value args = json::Value::array();
    for (std::int64_t p : pins) args.push_back(p);
    json::MapSet(req, "args", std::move(args));
    d.argsArePins = true;
  }

  // An auto-off time travels as the last argument of a digital write.
  if ((cmd == "DIGITAL_WRITE" || cmd == "RELAY_SET") && Has(req, "ttl")) {
    // The "ttl" key itself is not among the keys Execute lets through, so the time must travel
    // inside "args": [5, 1] with ttl 500 becomes [5, 1, 500].
    const json::Value* current = json::Member(req, "args");
    json::Value args = current != nullptr && current->is_array() ? *current : json::Value::array();
    args.push_back(req["ttl"]);
    json::MapSet(req, "args", std::move(args));
    d.argsArePins = false;
  }

  // Hexadecimal bus addresses.
  for (const char* key : {"addr", "slaveId"}) {
    const json::Value* v = json::Member(req, key);
    if (v == nullptr || !v->is_string()) continue;
    // A copy, because the log line needs the old text after MapSet has replaced the member.
    const std::string old = v->get<std::string>();
    if (std::optional<std::int64_t> n = ParseHex(old)) {
      json::MapSet(req, key, *n);
      log::Debug("Converted hex param to decimal", {{"key", key}, {"old", old}, {"new", *n}});
    }
  }

  // Texts: "$VALUE", "$CHANNEL" and expressions over the request's own values.
  const double runtime = GetRuntimeValue(req, d.argsArePins).value_or(0);
  // Expressions read this copy, so a text rewritten by the loop does not affect the ones after it.
  // The runtime value is placed under three names here without changing the request's own "value"
  // or "state".
  json::Value context = req;
  for (const char* key : {"VALUE", "value", "state"}) json::MapSet(context, key, runtime);
  const std::string valueText = json::FormatNumber(runtime);
  const json::Value* channel = json::Member(context, "channel");
  // Visits top-level members only; texts inside "args" or "steps" are not touched by this loop.
  for (auto it = req.begin(); it != req.end(); ++it) {
    if (!it->is_string()) continue;
    std::string text = it->get<std::string>();
    if (text.find("{{") == std::string::npos && text.find('$') == std::string::npos) continue;
    // Placeholders are replaced before the braces are evaluated, so an expression may contain
    // them.
    ReplaceAll(text, "$VALUE", valueText);
    if (channel != nullptr) ReplaceAll(text, "$CHANNEL", json::FormatV(*channel));
    *it = EvaluateBracedText(std::move(text), context);
  }

  // Set after the merge, so an "id" from the caller or the configuration does not survive. The UDP
  // transport puts its own request id over this one when sending.
  json::MapSet(req, "id", NowRequestId());

  // Inverted wiring: the written state is flipped.
  const json::Value* inverted = json::Member(config, "invertedLogic");
  d.inverted = inverted != nullptr && *inverted == true;
  if (d.inverted) {
    // The second argument is taken as the state, the first being the pin. A plain pin list is left
    // out, because flipping [4, 1] would address pin 0 instead of pin 1.
    json::Value* args = req.contains("args") && req["args"].is_array() && req["args"].size() >= 2 && !d.argsArePins
                            ? &req["args"]
                            : nullptr;
    if (cmd == "DIGITAL_WRITE" || cmd == "RELAY_SET" || cmd == "MODBUS_RTU") {
      // Function code 5 writes a single Modbus coil, where on is 65280 (0xFF00) rather than 1.
      const bool coil = IsNumber(json::Member(req, "funcCode"), 5);
      for (const char* key : {"state", "value"}) {
        if (!req.contains(key)) continue;
        if (coil)
          Swap(req[key], 0, 65280);
        else
          Swap(req[key], 0, 1);
      }
      if (args != nullptr) Swap((*args)[1], 0, 1);
    } else if (cmd == "PWM_WRITE") {
      // A duty of 200 becomes 55, so the inverted output is driven for the remaining part of the 0
      // to 255 range.
      for (const char* key : {"state", "value"})
        if (req.contains(key)) Complement(req[key]);
      if (args != nullptr) Complement((*args)[1]);
    }
  }
  return d;
}

Result<json::Value> UniversalDriver::Execute(IHardwareTransport& link, const json::Value& config,
                                             const std::string& command, const json::Value& params) const {
  return Execute(Connection::Link(link), config, command, params);
}

Result<json::Value> UniversalDriver::Execute(const Connection& connection, const json::Value& config,
                                             const std::string& command, const json::Value& params) const {
  // Comes before Prepare, so a simulated connection answers even when the template does not define
  // the command.
  if (connection.IsSimulated()) return MockExecution(command);
  IHardwareTransport* link = connection.Transport();
  if (link == nullptr) return connection.LinkError();

  Result<Draft> draft = Prepare(config, command, params);
  if (!draft.ok()) return draft.error();
  json::Value& req = draft->request;

  // Steps: the runtime value, then the expander operations that need the port's current state.
  std::unique_lock<std::mutex> expanderLock;
  // The lock above is declared outside this block so that it lives until the function returns,
  // past the send and its reply. Closing it in here would let another change read the port before
  // this one is written.
  if (const json::Value* steps = json::Member(req, "steps"); steps != nullptr && steps->is_array()) {
    json::Value rewritten = *steps;
    // Without a runtime value the steps go on unevaluated.
    if (std::optional<double> v = GetRuntimeValue(req, draft->argsArePins))
      rewritten = EvaluateDynamicSteps(rewritten, *v);
    if (HasStepOp(rewritten, "read_modify_write")) {
      // Held until the rewritten request has gone out, so no other change of this controller's
      // expanders starts from the byte read here.
      expanderLock = expanderLocks_.Lock(LockKey(connection));
      Result<json::Value> expanded = ExpandReadModifyWrite(*link, req, rewritten, draft->inverted);
      if (!expanded.ok()) return expanded.error();
      rewritten = std::move(*expanded);
    }
    json::MapSet(req, "steps", rewritten);
    for (const json::Value& step : rewritten) {
      // The first such step takes over the whole command: its result is returned and the general
      // send below is not reached.
      if (step.is_object() && step.contains("op") && step["op"] == "read_expander_channel")
        return ReadExpanderChannel(*link, req, step, config);
    }
  }

  // Keys such as "state" or "ttl" were needed only to build the request and are dropped here. A
  // new key meant for the board must be added to kRequestKeys, or it disappears without an error.
  json::Value payload = json::Value::object();
  for (auto it = req.begin(); it != req.end(); ++it)
    if (OneOf(kRequestKeys, it.key())) payload[it.key()] = it.value();

  const std::string cmd = json::GetString(payload, "cmd");
  if (OneOf(kQuietCommands, cmd))
    log::Debug("UniversalDriver sending payload", {{"payload", payload}});
  else
    log::Info("UniversalDriver sending payload", {{"payload", payload}});

  // The payload is passed as a modifiable object because a transport may write its own "id" into
  // it.
  Result<json::Value> reply = link->SendJSON(payload);
  if (!reply.ok()) return Error::Wrap("transport error: ", reply.error());
  // A transport may answer with a ready value, which is passed on as it is; only texts are parsed
  // below.
  if (!reply->is_string()) return std::move(*reply);
  const std::string& text = reply->get_ref<const std::string&>();
  if (std::optional<json::Value> parsed = json::TryParse(text); parsed && parsed->is_object())
    return std::move(*parsed);
  // Text that is not a JSON object ends up here, valid JSON included: "OK" and "[1,2]" are both
  // returned as text under "raw_response".
  return json::Map({{"raw_response", text}});
}

}  // namespace vm::board
