/*
 * Converts a board command between its forms: PacketFromJson reads and checks a JSON object,
 * PacketToJson writes the full JSON form, and SerializePacket builds the one-line form.
 * SerializePacket tries three cases in order: administrative commands, commands with args or
 * params, then the pipe form, whose fields are collected, checked and joined. The functions keep
 * no state between calls, and bad input comes back as an error result.
 */
#include "board/packet.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace vm::board {
namespace {

// A JSON null counts as no pin, the same as an absent one.
bool HasPin(const HardwarePacket& p) { return p.Pin.has_value() && !p.Pin->is_null(); }

// Port "D5" with GPIO 5 gives "D5_5".
std::string PinWireName(const HardwarePin& pin) { return pin.PortID + "_" + std::to_string(pin.GPIO); }

// The id as the JSON forms write it: a number when the whole text is a decimal integer that fits
// a signed 64-bit value (an optional sign, then digits), a string otherwise.
json::Value IdValue(const std::string& id) {
  std::string_view s = id;
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  // An empty id or a lone sign stays a text. Past this point `s` has at least one character, so
  // reading s[0] below is valid.
  if (digits.empty()) return id;
  for (char c : digits)
    if (c < '0' || c > '9') return id;
  // from_chars takes a leading '-' but not '+'.
  std::string_view parse = s[0] == '+' ? s.substr(1) : s;
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(parse.data(), parse.data() + parse.size(), n);
  // "+42" becomes the number 42, while "9223372036854775808", one above the largest signed 64-bit
  // value, is out of range and stays a text.
  if (ec != std::errc() || ptr != parse.data() + parse.size()) return id;
  return n;
}

// Absent and null give nullopt without complaint; a value of another kind also sets `bad`. The
// flag is never cleared here, so one flag can collect the outcome of many reads.
std::optional<int64_t> ReadInt(const json::Value& v, const char* key, bool& bad) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return std::nullopt;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) {
    double d = it->get<double>();
    // The limit lies just below 2^63 (about 9.223e18), which keeps the cast defined. 3.0 reads as
    // 3, while 3.5 is rejected.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) return static_cast<int64_t>(d);
  }
  bad = true;
  return std::nullopt;
}

// Takes its argument by value, so sorting leaves the packet's own args and params as they were.
json::Value SortedCopy(json::Value v) {
  json::SortKeys(v);
  return v;
}

// A serial board reads one command per line: a line feed or carriage return inside a field would
// split the command in two, and the other control bytes have no meaning to the firmware.
bool HasControlByte(std::string_view s) {
  for (char ch : s) {
    // Where char is signed, the bytes of non-ASCII UTF-8 text are negative and would pass for
    // values below 0x20 without this cast.
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

json::Value PinToJson(const HardwarePin& pin) {
  json::Value v = json::Value::object();
  v["portId"] = pin.PortID;
  v["gpio"] = pin.GPIO;
  v["role"] = pin.Role;
  return v;
}

// A missing or null gpio leaves the pin at 0; a gpio such as 5.5 or "5" fails.
Result<HardwarePin> PinFromJson(const json::Value& v) {
  if (!v.is_object()) return Error("pin must be an object");
  HardwarePin pin;
  pin.PortID = json::GetString(v, "portId");
  pin.Role = json::GetString(v, "role");
  bool bad = false;
  if (auto g = ReadInt(v, "gpio", bad)) pin.GPIO = *g;
  if (bad) return Error("pin gpio must be an integer");
  return pin;
}

json::Value PacketToJson(const HardwarePacket& p) {
  json::Value v = json::Value::object();
  v["id"] = p.ID;
  v["cmd"] = p.Cmd;
  if (HasPin(p)) v["pin"] = *p.Pin;
  if (!p.Pins.empty()) {
    json::Value pins = json::Value::array();
    for (const auto& pin : p.Pins) pins.push_back(PinToJson(pin));
    v["pins"] = std::move(pins);
  }
  // Tests presence, not value, so a state of 0 is still written.
  auto put = [&v](const char* key, const std::optional<int64_t>& n) {
    if (n) v[key] = *n;
  };
  put("state", p.State);
  put("value", p.Value);
  put("angle", p.Angle);
  put("addr", p.Addr);
  put("count", p.Count);
  put("slaveId", p.SlaveID);
  put("funcCode", p.FuncCode);
  put("reg", p.Reg);
  put("ttl", p.TTL);
  if (!p.Args.empty()) v["args"] = json::Value(p.Args);
  if (p.Params) v["params"] = p.Params->is_object() && p.Params->empty() ? json::Value() : *p.Params;
  return v;
}

Result<HardwarePacket> PacketFromJson(const json::Value& v) {
  if (!v.is_object()) return Error("packet must be a JSON object");
  HardwarePacket p;
  if (auto it = v.find("id"); it != v.end() && !it->is_null()) {
    if (it->is_string()) {
      p.ID = it->get<std::string>();
    } else if (it->is_number()) {
      // ID is a text, so a number is turned into one here; IdValue makes a whole-number text a
      // number again when a JSON line is written.
      p.ID = json::FormatV(*it);
    } else {
      return Error("packet id must be a text or a number");
    }
  }
  p.Cmd = json::GetString(v, "cmd");
  if (auto it = v.find("pin"); it != v.end() && !it->is_null()) p.Pin = *it;
  if (auto it = v.find("pins"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return Error("packet pins must be a list");
    for (const auto& item : *it) {
      auto pin = PinFromJson(item);
      if (!pin.ok()) return pin.error();
      p.Pins.push_back(*pin);
    }
  }
  // Shared by all the reads below and checked once after them, so the error does not say which
  // member was wrong.
  bool bad = false;
  p.State = ReadInt(v, "state", bad);
  p.Value = ReadInt(v, "value", bad);
  p.Angle = ReadInt(v, "angle", bad);
  p.Addr = ReadInt(v, "addr", bad);
  p.Count = ReadInt(v, "count", bad);
  p.SlaveID = ReadInt(v, "slaveId", bad);
  p.FuncCode = ReadInt(v, "funcCode", bad);
  p.Reg = ReadInt(v, "reg", bad);
  p.TTL = ReadInt(v, "ttl", bad);
  if (bad) return Error("packet numbers must be integers");
  if (auto it = v.find("args"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return Error("packet args must be a list");
    for (const auto& a : *it) p.Args.push_back(a);
  }
  // Unlike "pin" and "args", a null is kept as present. PacketToJson writes empty params as null,
  // so reading that back still gives a packet with params, which SerializePacket sends as JSON.
  if (auto it = v.find("params"); it != v.end()) p.Params = *it;
  return p;
}

std::string FormatPin(const HardwarePacket& p) {
  if (!p.Pins.empty()) {
    for (const auto& pin : p.Pins)
      if (pin.Role == "default") return PinWireName(pin);
    return PinWireName(p.Pins.front());
  }
  if (HasPin(p)) {
    // A text is taken without JSON quotes, so it can stand directly as a pipe field.
    if (p.Pin->is_string()) return p.Pin->get<std::string>();
    return json::FormatV(*p.Pin);
  }
  return {};
}

Result<std::string> SerializePacket(const HardwarePacket& p) {
  const std::string& cmd = p.Cmd;
  // These commands carry only "cmd" and the id; pins, numbers, args and params in the packet are
  // not written.
  if (cmd == "PING" || cmd == "STATUS" || cmd == "INFO" || cmd == "RESET") {
    json::Value v = json::Map({{"cmd", cmd}});
    if (!p.ID.empty()) json::MapSet(v, "id", IdValue(p.ID));
    return json::TryDump(v);
  }
  // Args or params decide the form whatever the command is, and then pins and number members such
  // as State are left out of the line.
  if (!p.Args.empty() || p.Params) {
    json::Value v = json::Map({{"cmd", cmd}});
    if (!p.Args.empty()) json::MapSet(v, "args", SortedCopy(json::Value(p.Args)));
    if (p.Params) json::MapSet(v, "params", SortedCopy(*p.Params));
    if (!p.ID.empty()) json::MapSet(v, "id", IdValue(p.ID));
    return json::TryDump(v);
  }

  // Each field with the name its error uses when it holds a control byte.
  struct Field {
    std::string text;
    const char* what;
  };
  // The command is a field like the others, so it gets the same control-byte check. The pipe form
  // has no place for the packet's id.
  std::vector<Field> fields{{cmd, "cmd"}};
  auto addNumber = [&](int64_t n) { fields.push_back({std::to_string(n), "number"}); };
  auto addPin = [&] {
    std::string pin = FormatPin(p);
    // Without a pin no empty field is added: ANALOG then goes out as the bare command.
    if (!pin.empty()) fields.push_back({std::move(pin), "pin"});
  };
  auto addObject = [&](const json::Value& v) -> Status {
    auto text = json::TryDump(v);
    if (!text.ok()) return text.error();
    fields.push_back({*text, "pins"});
    return {};
  };
  // With several pins of one role the last wins, whereas FormatPin takes the first "default" pin.
  // The pointer refers into p.Pins and is null when no pin has the role.
  auto lastWithRole = [&](const char* role) -> const HardwarePin* {
    const HardwarePin* found = nullptr;
    for (const auto& pin : p.Pins)
      if (pin.Role == role) found = &pin;
    return found;
  };

  // A command that matches no branch is sent as its name alone.
  if (cmd == "ANALOG" || cmd == "DIGITAL_READ" || cmd == "DHT_READ" || cmd == "ONEWIRE_READ_TEMP" ||
      cmd == "PULSE_COUNT") {
    addPin();
  } else if (cmd == "RELAY_SET" || cmd == "DIGITAL_WRITE") {
    addPin();
    if (p.State) addNumber(*p.State);
    // A ttl of 0 or less is left out: state 1 on D5_5 with ttl 30 gives "RELAY_SET|D5_5|1|30",
    // with ttl 0 "RELAY_SET|D5_5|1".
    if (p.TTL && *p.TTL > 0) addNumber(*p.TTL);
  } else if (cmd == "PWM_WRITE" || cmd == "WRITE") {
    addPin();
    if (p.Value) addNumber(*p.Value);
  } else if (cmd == "SERVO_WRITE") {
    addPin();
    if (p.Angle) addNumber(*p.Angle);
  } else if (cmd == "MODBUS_RTU") {
    // Count travels as "len" and Reg as "startAddr". A packet with none of these members yields
    // funcCode 3, len 1, slaveId 1 and startAddr 0.
    json::Value v = json::Map({{"funcCode", p.FuncCode.value_or(3)},
                               {"len", p.Count.value_or(1)},
                               {"slaveId", p.SlaveID.value_or(1)},
                               {"startAddr", p.Reg.value_or(0)}});
    if (!p.Pins.empty()) {
      json::Value pins = json::Value::array();
      for (const auto& pin : p.Pins) pins.push_back(PinToJson(pin));
      json::MapSet(v, "pins", std::move(pins));
    }
    if (auto st = addObject(v); !st.ok()) return st.error();
  } else if (cmd == "I2C_TRANSFER") {
    // There are no defaults here, but only presence is tested, so an explicit 0 passes.
    if (!p.Addr || !p.Count) return Error("I2C_TRANSFER requires addr and count");
    if (auto st = addObject(json::Map({{"address", *p.Addr}, {"readLen", *p.Count}})); !st.ok()) return st.error();
  } else if (cmd == "UART_TRANSFER") {
    if (p.Pins.empty()) return Error("UART_TRANSFER requires pins");
    json::Value v = json::Map();
    // Either role may be missing, and its key is then left out.
    if (const HardwarePin* rx = lastWithRole("RX")) json::MapSet(v, "rx", rx->GPIO);
    if (const HardwarePin* tx = lastWithRole("TX")) json::MapSet(v, "tx", tx->GPIO);
    if (auto st = addObject(v); !st.ok()) return st.error();
  } else if (cmd == "ULTRASONIC_TRIG_ECHO") {
    const HardwarePin* trig = lastWithRole("TRIG");
    const HardwarePin* echo = lastWithRole("ECHO");
    if (!trig || !echo) return Error("ULTRASONIC_TRIG_ECHO requires TRIG and ECHO pins");
    // The fields have no names on the wire, so their order tells them apart: trigger first, then
    // echo.
    fields.push_back({PinWireName(*trig), "pin"});
    fields.push_back({PinWireName(*echo), "pin"});
  }

  // Runs after all fields are collected and before any are joined, so one bad field fails the
  // whole command and no partial line is returned.
  for (const auto& f : fields) {
    if (HasControlByte(f.text)) return Error(std::string(f.what) + " must not contain control characters");
  }
  std::string line;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) line += '|';
    line += fields[i].text;
  }
  return line;
}

}  // namespace vm::board
