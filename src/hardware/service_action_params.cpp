/*
 * Turns an action entry of a device or expander template, together with the value of a request,
 * into the parameters of a hardware command, and works out which bus setting has to be stored once
 * that command changes it. ReadServiceActionEntry brings the two spellings of an entry to one
 * form, in which "$input" marks the place of the value and options carry "rawBaud"; the builders
 * and write-back functions rely on that form, so it has to run first. The builders then choose a
 * parameter layout by the entry's kind, and the write-back functions take the built parameters as
 * well, because the number in the packet comes before the one in the request. Channel tests take a
 * separate path: ChooseChannelCommand picks a template command and ChannelTestParams fills it. No
 * state is kept between calls; results depend on the arguments alone.
 */
#include "hardware/service_action_params.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "core/numbers.h"
#include "core/text.h"
#include "hardware/substitution.h"

namespace vm::hardware {
namespace {

// ReadServiceActionEntry rewrites the named placeholders of descriptive entries to this text, so
// the builders have a single marker to look for.
constexpr std::string_view kInput = "$input";
constexpr int64_t kDefaultBaud = 9600;
constexpr int64_t kCoilOn = 65280;  // 0xFF00: the Modbus word that switches a coil on

// A missing key and a value that is not text both give nullopt, while an empty text counts as
// present; callers that treat empty as unset must test for it themselves.
std::optional<std::string> OptionalText(const json::Value& obj, std::string_view key) {
  const json::Value* v = json::Member(obj, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

bool IsInput(const json::Value& v) { return v.is_string() && v.get_ref<const std::string&>() == kInput; }

// An integer JSON number as int64 (unsigned ones clamped).
int64_t IntegerOf(const json::Value& v) {
  // The unsigned case is tested first because a direct conversion of a number above the int64
  // maximum could turn negative; 2^63 gives the int64 maximum instead.
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                          : static_cast<int64_t>(u);
  }
  return v.get<int64_t>();
}

// Any JSON number as a whole number, truncated toward zero; nullopt for other values.
std::optional<int64_t> Truncated(const json::Value* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  if (v->is_number_integer()) return IntegerOf(*v);
  return num::TruncateToInt64(v->get<double>());
}

// A number that stands for a whole value (an integer, or a floating-point number without a
// fraction); the one-numeric-kind rule makes integers arrive as doubles.
std::optional<int64_t> WholeNumber(const json::Value* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  if (v->is_number_integer()) return IntegerOf(*v);
  const double d = v->get<double>();
  // Unlike Truncated, this refuses a fraction: 4.0 gives 4, but 4.5 gives nullopt rather than 4.
  if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
  return num::TruncateToInt64(d);
}

// A positive setting (a baud rate, a slave id, a gain): the number truncated, when at least 1.
std::optional<int64_t> PositiveSetting(const json::Value* v) {
  auto n = Truncated(v);
  // The test follows the truncation, so 1.9 is accepted as 1 while 0.9 becomes 0 and counts as not
  // set.
  if (!n || *n < 1) return std::nullopt;
  return n;
}

// The decimal number a whole text holds (an optional sign, digits, a fraction, an exponent);
// nullopt for anything else, infinities and "nan" included.
std::optional<double> DecimalText(std::string_view s) {
  // from_chars does not accept a leading plus sign, so one is taken off before parsing.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d, std::chars_format::general);
  // The end test refuses trailing characters, as in "12abc", and the finite test refuses "inf" and
  // "nan", which from_chars itself would accept.
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

bool HasHexPrefix(std::string_view s) { return s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'); }

// The number a text "0x..." holds (at least one digit, all hexadecimal, within int64).
std::optional<int64_t> HexText(std::string_view s) {
  if (!HasHexPrefix(s)) return std::nullopt;
  // from_chars does not know the "0x" prefix even in base 16, so it has to be removed; "0x1F" then
  // gives 31. Parsing as unsigned also refuses a minus sign after the prefix.
  s.remove_prefix(2);
  if (s.empty()) return std::nullopt;
  uint64_t u = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), u, 16);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return static_cast<int64_t>(u);
}

// A decimal integer text as the 64-bit parse reads it; nullopt when it does not parse.
std::optional<int64_t> DecimalIntegerText(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n, 10);
  // Stricter than DecimalText: "60" parses, but "60.0" and "6e1" leave characters over and give
  // nullopt.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// The request value as a number to put in a Modbus parameter: a number as it came, a text holding
// a decimal number as that number (whole ones as integers).
std::optional<json::Value> NumberInput(const json::Value& v) {
  if (v.is_number()) return v;
  if (!v.is_string()) return std::nullopt;
  auto d = DecimalText(v.get_ref<const std::string&>());
  if (!d) return std::nullopt;
  // A whole number is returned as a JSON integer, so the text "3.0" becomes 3, while "2.5" stays a
  // floating-point 2.5.
  if (std::trunc(*d) == *d) return json::Value(num::TruncateToInt64(*d));
  return json::Value(*d);
}

// The number the write-backs start from: the packet's own `value` when it is a number.
std::optional<int64_t> PacketValue(const json::Value& packetParams) {
  return Truncated(json::Member(packetParams, "value"));
}

// The baud rate an option list gives for `code`: the `rawBaud` of the first option whose value
// (truncated; 0 when no number) equals it; else (also for a rawBaud of 0) the code itself when
// above 0; else 0.
int64_t BaudForCode(const json::Value& options, int64_t code) {
  int64_t baud = 0;
  if (options.is_array()) {
    for (const auto& option : options) {
      if (!option.is_object()) continue;
      // An option without a numeric value is compared as 0, so it matches code 0.
      if (Truncated(json::Member(option, "value")).value_or(0) != code) continue;
      baud = Truncated(json::Member(option, "rawBaud")).value_or(0);
      // The search ends at the first matching option even when that option has no usable rawBaud;
      // a later option with the same value is not consulted.
      break;
    }
  }
  // With an option of value 3 and rawBaud 19200, code 3 gives 19200. Code 9600 without a matching
  // option is taken as the rate itself, and code 0 without one stays 0, which the write-backs read
  // as nothing to store.
  if (baud == 0 && code > 0) baud = code;
  return baud;
}

// The chosen option's byte string replaces the entry's `write`.
void ApplyOptionChoice(const ServiceActionEntry& entry, const json::Value& v, json::Value& params) {
  const json::Value* option = ChooseOption(entry.options, v);
  // With a null value, no matching option, or an option without "write", the parameters keep the
  // "write" they already have.
  if (option == nullptr) return;
  if (const json::Value* write = json::Member(*option, "write")) json::MapSet(params, "write", *write);
}

// Takes the first usable rate in a fixed order: the device's own, its parent's, the "baud" of the
// READ command in its configuration, then the default. Settings below 1 count as not set, so a
// stored 0 falls through to the next source.
int64_t ModbusBaud(const DeviceActionContext& c) {
  if (c.ownBaudRate >= 1) return c.ownBaudRate;
  if (c.hasParent && c.parentBaudRate > 0) return c.parentBaudRate;
  if (const json::Value* commands = json::ObjectMember(c.configMap, "commands")) {
    if (const json::Value* read = json::ObjectMember(*commands, "READ")) {
      if (const json::Value* params = json::ObjectMember(*read, "params")) {
        if (auto baud = PositiveSetting(json::Member(*params, "baud"))) return *baud;
      }
    }
  }
  return kDefaultBaud;
}

// The same kind of fallback as for the baud rate: the device's own id, the parent's, "slaveId"
// from the configuration, and at last 1.
int64_t ModbusSlaveId(const DeviceActionContext& c) {
  if (c.ownSlaveId >= 1) return c.ownSlaveId;
  if (c.hasParent && c.parentSlaveId > 0) return c.parentSlaveId;
  if (auto id = PositiveSetting(json::Member(c.configMap, "slaveId"))) return *id;
  return 1;
}

// rx, tx and baud, the bus settings that "MODBUS_RTU" and "UART_TRANSFER" share.
json::Value SerialBusParams(const DeviceActionContext& c) {
  // Pins go through WholeNumber and not Truncated, so a fractional value does not select a
  // neighbouring pin: 16.0 gives 16 and 16.5 gives 0.
  return json::Map({{"rx", WholeNumber(json::Member(c.configMap, "rx")).value_or(0)},
                    {"tx", WholeNumber(json::Member(c.configMap, "tx")).value_or(0)},
                    {"baud", ModbusBaud(c)}});
}

// A Modbus word from an entry parameter: "$input" is the request value, a number is taken
// truncated, anything else is 0; negative words travel as their two's complement.
Result<int64_t> ModbusWord(const json::Value& param, const ServiceActionEntry& entry, const json::Value& v) {
  // Only the "$input" case can fail. A missing parameter reaches this function as null and becomes
  // the word 0.
  if (IsInput(param)) {
    auto n = DecimalInput(v);
    if (!n) return NumberRequired(entry.id);
    return TwosComplement16(*n);
  }
  return TwosComplement16(Truncated(&param).value_or(0));
}

// Replaces every "$"-text of a Modbus parameter (also inside a list) by the request value as a number.
Result<json::Value> ModbusPlaceholders(const json::Value& param, const ServiceActionEntry& entry,
                                       const json::Value& v) {
  auto placeholder = [](const json::Value& p) {
    return p.is_string() && !p.get_ref<const std::string&>().empty() && p.get_ref<const std::string&>()[0] == '$';
  };
  // This accepts any text that starts with "$", not just "$input", because flat entries reach the
  // expander path without having their placeholders rewritten.
  if (placeholder(param)) {
    auto n = NumberInput(v);
    if (!n) return NumberRequired(entry.id);
    return *n;
  }
  // Parameters that are neither a placeholder nor a list pass through with their JSON type
  // unchanged. In a list, a single placeholder that cannot be filled fails the whole parameter, so
  // no shortened list is returned.
  if (!param.is_array()) return param;
  json::Value out = json::Value::array();
  for (const auto& element : param) {
    if (!placeholder(element)) {
      out.push_back(element);
      continue;
    }
    auto n = NumberInput(v);
    if (!n) return NumberRequired(entry.id);
    out.push_back(*n);
  }
  return out;
}

// Writes just the pins that are known; an absent pin leaves its key out rather than sending 0.
void SetBus(json::Value& params, const ExpanderBus& bus, bool serial) {
  if (serial) {
    if (bus.rx) json::MapSet(params, "rx", *bus.rx);
    if (bus.tx) json::MapSet(params, "tx", *bus.tx);
  } else {
    if (bus.sda) json::MapSet(params, "sda", *bus.sda);
    if (bus.scl) json::MapSet(params, "scl", *bus.scl);
  }
}

// An expander on Modbus uses its i2cAddress field as the slave id, which is why
// ExpanderWriteBackValue stores "slaveId" and "addr" in the same place.
int64_t ExpanderSlaveId(const ExpanderContext& c) { return c.i2cAddress >= 1 ? c.i2cAddress : 1; }

}  // namespace

// The result points into `actions`, so it is valid only while that value lives and is not changed.
// The first entry with the id wins, and an entry without a text id does not match even an empty
// `id`.
const json::Value* FindActionEntry(const json::Value& actions, std::string_view id) {
  if (!actions.is_array()) return nullptr;
  for (const auto& entry : actions) {
    if (OptionalText(entry, "id") == std::string(id)) return &entry;
  }
  return nullptr;
}

// Reads both entry shapes into one. In a flat entry "params" is an object holding the packet
// parameters; in a descriptive one "params" is a list describing the inputs and the packet
// parameters sit under "command". A missing or empty hwCmd means "MODBUS_RTU" in both.
Result<ServiceActionEntry> ReadServiceActionEntry(const json::Value& entry) {
  ServiceActionEntry out;
  out.id = OptionalText(entry, "id").value_or("");
  out.syncConfigKey = OptionalText(entry, "syncConfigKey").value_or("");
  const json::Value* params = json::Member(entry, "params");
  // Either sign is enough: a "command" key of any type, or a list under "params". An entry that
  // has the list but no command object is therefore descriptive and fails below instead of being
  // read as flat.
  out.descriptive = json::Member(entry, "command") != nullptr || (params != nullptr && params->is_array());

  if (!out.descriptive) {
    const std::string hwCmd = OptionalText(entry, "hwCmd").value_or("");
    out.kind = hwCmd.empty() ? "MODBUS_RTU" : hwCmd;
    if (params != nullptr && params->is_object()) out.params = *params;
    if (const json::Value* options = json::Member(entry, "options"); options != nullptr && options->is_array())
      out.options = *options;
    return out;
  }

  const json::Value* command = json::ObjectMember(entry, "command");
  const json::Value* commandParams = command != nullptr ? json::ObjectMember(*command, "params") : nullptr;
  if (commandParams == nullptr) return Error("action '" + out.id + "' has no command to send");
  const std::string hwCmd = OptionalText(*command, "hwCmd").value_or("");
  out.kind = hwCmd.empty() ? "MODBUS_RTU" : hwCmd;

  std::set<std::string, std::less<>> placeholders;
  const json::Value* choices = nullptr;
  if (params != nullptr && params->is_array()) {
    for (const auto& descriptor : *params) {
      if (!descriptor.is_object()) continue;
      // A descriptor with key "speed" makes "$speed" a known placeholder, which is later rewritten
      // to "$input". All descriptors stand for the same single request value.
      if (auto key = OptionalText(descriptor, "key"); key && !key->empty()) placeholders.insert("$" + *key);
      if (const json::Value* required = json::Member(descriptor, "required"); required && required->is_boolean())
        out.valueRequired = out.valueRequired || required->get<bool>();
      if (const json::Value* options = json::Member(descriptor, "options");
          choices == nullptr && options != nullptr && options->is_array())
        choices = options;
    }
  }
  // Every Modbus parameter is a number, so a "$" text there can only stand for the value; a
  // placeholder that names no descriptor must not go out as a silent 0.
  const bool modbus = out.kind == "MODBUS_RTU";
  // For kinds other than Modbus, a "$" text that matches no descriptor is left as it is, since it
  // may be ordinary data there.
  auto rewrite = [&placeholders, modbus](const json::Value& v) -> json::Value {
    if (!v.is_string()) return v;
    const std::string& text = v.get_ref<const std::string&>();
    if (placeholders.count(text) > 0 || (modbus && !text.empty() && text[0] == '$')) return std::string(kInput);
    return v;
  };
  // Rewriting reaches texts directly in the parameters and in a list one level down; placeholders
  // nested deeper are copied unchanged.
  for (const auto& [key, value] : commandParams->items()) {
    json::Value copy;
    if (value.is_array()) {
      copy = json::Value::array();
      for (const auto& element : value) copy.push_back(rewrite(element));
    } else {
      copy = rewrite(value);
    }
    json::MapSet(out.params, key, std::move(copy));
  }
  // The Modbus word travels as "value"; descriptive entries may spell it "val".
  if (out.kind == "MODBUS_RTU" && out.params.contains("val") && !out.params.contains("value")) {
    json::MapSet(out.params, "value", out.params["val"]);
    out.params.erase("val");
  }
  // The first options list found in a descriptor comes before the entry's own list, which is used
  // only when no descriptor has one.
  if (choices == nullptr) {
    if (const json::Value* options = json::Member(entry, "options"); options != nullptr && options->is_array())
      choices = options;
  }
  if (choices != nullptr) {
    out.options = json::Value::array();
    // Options are copied so that "rawBaud" can be added without touching the template. BaudForCode
    // reads "rawBaud" alone, so an option with just "baud": 19200 would otherwise be ignored
    // there.
    for (json::Value option : *choices) {
      if (option.is_object() && !option.contains("rawBaud")) {
        if (const json::Value* baud = json::Member(option, "baud"); baud != nullptr && baud->is_number())
          json::MapSet(option, "rawBaud", *baud);
      }
      out.options.push_back(std::move(option));
    }
  }
  return out;
}

// Null alone counts as missing; 0, false and an empty text pass here and are left to the builders
// to judge.
Status CheckRequiredValue(const ServiceActionEntry& entry, const json::Value& v) {
  if (entry.valueRequired && v.is_null()) return Error("value is required for action '" + entry.id + "'");
  return Status::Ok();
}

Error NumberRequired(std::string_view actionId) {
  return Error("invalid value for action '" + std::string(actionId) + "': a number is required");
}

// Numbers and decimal texts are truncated toward zero, so 12.7 and "12.7" both give 12.
// Hexadecimal texts, booleans and null give nullopt.
std::optional<int64_t> DecimalInput(const json::Value& v) {
  if (v.is_number()) return Truncated(&v);
  if (!v.is_string()) return std::nullopt;
  auto d = DecimalText(v.get_ref<const std::string&>());
  if (!d) return std::nullopt;
  return num::TruncateToInt64(*d);
}

// A text with a "0x" prefix is judged by HexText alone: "0x1F" gives 31, and "0xZZ" is refused
// without a second try as decimal.
std::optional<int64_t> ByteInput(const json::Value& v) {
  if (v.is_string() && HasHexPrefix(v.get_ref<const std::string&>())) return HexText(v.get_ref<const std::string&>());
  return DecimalInput(v);
}

// A register word has 16 bits, so -1 becomes 65535 and -32768 becomes 32768; numbers from 0 up are
// returned unchanged.
int64_t TwosComplement16(int64_t n) { return n < 0 ? n + 65536 : n; }

// Pads to at least two digits: 5 gives "0x05", 72 gives "0x48" and 300 gives "0x12c".
std::string HexAddressText(int64_t n) {
  if (n >= 0) return fmt::format("0x{:02x}", n);
  // Unsigned negation: well defined for every int64, the smallest included.
  const uint64_t magnitude = uint64_t{0} - static_cast<uint64_t>(n);
  return fmt::format("0x-{:02x}", magnitude);
}

// Brings an address to lower-case hexadecimal text, so 60, "60" and "0X3C" all give "0x3c". A text
// that already has the prefix is checked but not rebuilt, so its leading zeros stay.
std::optional<std::string> AddressTextInput(const json::Value& v) {
  if (v.is_number()) return HexAddressText(*Truncated(&v));
  if (!v.is_string()) return std::nullopt;
  const std::string& s = v.get_ref<const std::string&>();
  if (HasHexPrefix(s)) {
    if (!HexText(s)) return std::nullopt;
    return AsciiLower(s);
  }
  auto d = DecimalText(s);
  if (!d) return std::nullopt;
  return HexAddressText(num::TruncateToInt64(*d));
}

// The way back from text to number: "0x3C" and "60" both give 60. Whatever cannot be read gives 0,
// which DeviceI2cParams takes as the sign to pass the source on as it is.
int64_t AddressNumber(const json::Value& source) {
  if (source.is_string()) {
    const std::string lower = AsciiLower(source.get<std::string>());
    if (lower.rfind("0x", 0) == 0) return HexText(lower).value_or(0);
    return DecimalIntegerText(lower).value_or(0);
  }
  return Truncated(&source).value_or(0);
}

// The option's type decides the comparison. Between an integer and a floating-point number the
// fraction is dropped, so 2.0 matches 2; two floating-point numbers must be equal exactly. A text
// option compares with the formatted value, but a numeric option does not match a text, so option
// 3 refuses "3". Options of other types match nothing.
bool OptionMatches(const json::Value& optionValue, const json::Value& v) {
  if (optionValue.is_number_float()) {
    if (v.is_number_float()) return v.get<double>() == optionValue.get<double>();
    if (v.is_number_integer()) return IntegerOf(v) == num::TruncateToInt64(optionValue.get<double>());
    return false;
  }
  if (optionValue.is_number_integer()) {
    if (v.is_number_integer()) return IntegerOf(v) == IntegerOf(optionValue);
    if (v.is_number_float()) return num::TruncateToInt64(v.get<double>()) == IntegerOf(optionValue);
    return false;
  }
  if (optionValue.is_string()) {
    const std::string text = v.is_string() ? v.get<std::string>() : json::FormatV(v);
    return text == optionValue.get_ref<const std::string&>();
  }
  return false;
}

// The result points into `options` and shares its lifetime; with duplicate values the first option
// wins. Null is refused at the start so that its formatted text cannot match a text option.
const json::Value* ChooseOption(const json::Value& options, const json::Value& v) {
  if (v.is_null() || !options.is_array()) return nullptr;
  for (const auto& option : options) {
    if (!option.is_object()) continue;
    const json::Value* value = json::Member(option, "value");
    if (value != nullptr && OptionMatches(*value, v)) return &option;
  }
  return nullptr;
}

// Sets the keys one by one from the context and the entry, so a flat entry's other parameters are
// not sent. The first value that is not a number ends the build with an error and no packet is
// returned.
Result<json::Value> DeviceModbusParams(const ServiceActionEntry& entry, const DeviceActionContext& context,
                                       const json::Value& v) {
  json::Value params = SerialBusParams(context);
  json::MapSet(params, "slaveId", ModbusSlaveId(context));
  // Function code 6 is the Modbus write of a single register, used when the entry names no numeric
  // code.
  json::MapSet(params, "funcCode", Truncated(json::Member(entry.params, "funcCode")).value_or(6));
  // "reg" comes before "startAddr"; a "reg" that is not a number counts as absent, and with
  // neither the address is 0.
  std::optional<int64_t> start = Truncated(json::Member(entry.params, "reg"));
  if (!start) start = Truncated(json::Member(entry.params, "startAddr"));
  json::MapSet(params, "startAddr", start.value_or(0));
  const json::Value* value = json::Member(entry.params, "value");
  auto word = ModbusWord(value != nullptr ? *value : json::Value(), entry, v);
  if (!word) return word.error();
  json::MapSet(params, "value", *word);

  // A multiple-coil or multiple-register write of a descriptive entry carries its length and
  // words as well, or the board would not write what the entry names.
  if (entry.descriptive) {
    // The length is copied as the entry gives it, while the words below go through ModbusWord, so
    // negative numbers and "$input" work in a list too.
    if (const json::Value* len = json::Member(entry.params, "len")) json::MapSet(params, "len", *len);
    if (const json::Value* values = json::Member(entry.params, "values"); values != nullptr && values->is_array()) {
      json::Value words = json::Value::array();
      for (const auto& element : *values) {
        auto w = ModbusWord(element, entry, v);
        if (!w) return w.error();
        words.push_back(*w);
      }
      json::MapSet(params, "values", std::move(words));
    }
  }
  return params;
}

json::Value DeviceUartParams(const ServiceActionEntry& entry, const DeviceActionContext& context,
                             const json::Value& v) {
  json::Value params = SerialBusParams(context);
  // Entry parameters are written after the bus settings and so override rx, tx or baud of the same
  // name. The request value is put in with its own type, without conversion to a number.
  for (const auto& [key, value] : entry.params.items()) json::MapSet(params, key, IsInput(value) ? v : value);
  // This runs last so that the chosen option's "write" replaces the one the entry brought.
  ApplyOptionChoice(entry, v, params);
  return params;
}

Result<json::Value> DeviceI2cParams(const ServiceActionEntry& entry, const DeviceActionContext& context,
                                    const json::Value& v) {
  json::Value params = json::Value::object();

  std::optional<json::Value> source;
  const json::Value* own = json::Member(context.configMap, "addr");
  // An empty address text counts as not set and lets the parent's address, or else the READ
  // command's, take over.
  if (own != nullptr && !(own->is_string() && own->get_ref<const std::string&>().empty())) {
    source = *own;
  } else if (context.hasParent && !context.parentAddr.empty()) {
    source = context.parentAddr;
  } else if (const json::Value* commands = json::ObjectMember(context.configMap, "commands")) {
    if (const json::Value* read = json::ObjectMember(*commands, "READ")) {
      if (const json::Value* readParams = json::ObjectMember(*read, "params")) {
        if (const json::Value* addr = json::Member(*readParams, "addr")) source = *addr;
      }
    }
  }
  if (source) {
    const int64_t n = AddressNumber(*source);
    // A readable address goes out as a number, "0x3C" as 60; one that gives 0 or less is passed on
    // in its original form.
    json::MapSet(params, "addr", n > 0 ? json::Value(n) : *source);
  }

  // Entry parameters follow the address, so an "addr" in the entry overrides the one found above.
  for (const auto& [key, value] : entry.params.items()) {
    if (IsInput(value)) {
      json::MapSet(params, key, v);
    } else if (value.is_array()) {
      json::Value list = json::Value::array();
      for (const auto& element : value) {
        if (!IsInput(element)) {
          list.push_back(element);
          continue;
        }
        // Inside a list the value stands for one byte and must be a number, with "0x" texts
        // allowed: ["$input", 1] with "0x10" becomes [16, 1]. Outside a list the value is put in
        // unconverted.
        auto byte = ByteInput(v);
        if (!byte) return NumberRequired(entry.id);
        list.push_back(*byte);
      }
      json::MapSet(params, key, std::move(list));
    } else {
      json::MapSet(params, key, value);
    }
  }
  ApplyOptionChoice(entry, v, params);
  return params;
}

// Parameters that are not an object give an empty object. "$input" is replaced at the top level
// only; lists and nested objects are copied as they are.
json::Value PlainActionParams(const json::Value& params, const json::Value& v) {
  json::Value out = json::Value::object();
  if (!params.is_object()) return out;
  for (const auto& [key, value] : params.items()) json::MapSet(out, key, IsInput(value) ? v : value);
  return out;
}

Result<json::Value> BuildDeviceActionParams(const ServiceActionEntry& entry, const DeviceActionContext& context,
                                            const json::Value& v) {
  if (entry.kind == "MODBUS_RTU") return DeviceModbusParams(entry, context, v);
  if (entry.kind == "UART_TRANSFER") return DeviceUartParams(entry, context, v);
  if (entry.kind == "I2C_TRANSFER") return DeviceI2cParams(entry, context, v);
  // Other kinds get no bus settings added; the entry has to bring whatever its command needs.
  return PlainActionParams(entry.params, v);
}

// An empty optional means there is nothing to store, which callers must keep apart from an error,
// where a setting was to be stored but no number was given.
Result<std::optional<DeviceWriteBack>> DeviceWriteBackValue(const ServiceActionEntry& entry,
                                                            const json::Value& packetParams, const json::Value& v) {
  auto number = [&]() -> Result<int64_t> {
    // The packet's number comes first because it is what the device was sent: an entry with a
    // fixed value of 3 stores 3 even when the request value is null.
    if (auto n = PacketValue(packetParams)) return *n;
    if (auto n = DecimalInput(v)) return *n;
    return NumberRequired(entry.id);
  };
  if (entry.syncConfigKey == "slaveId") {
    auto n = number();
    if (!n) return n.error();
    return std::optional<DeviceWriteBack>(DeviceWriteBack{"slaveId", *n});
  }
  if (entry.syncConfigKey == "baudRate") {
    auto code = number();
    if (!code) return code.error();
    const int64_t baud = BaudForCode(entry.options, *code);
    if (baud < 1) return std::optional<DeviceWriteBack>();
    return std::optional<DeviceWriteBack>(DeviceWriteBack{"baudRate", baud});
  }
  if (entry.syncConfigKey == "addr") {
    // The address comes from the request value and not from the packet, and is stored as
    // hexadecimal text, so 60 is kept as "0x3c".
    auto text = AddressTextInput(v);
    if (!text) return NumberRequired(entry.id);
    return std::optional<DeviceWriteBack>(DeviceWriteBack{"addr", *text});
  }
  return std::optional<DeviceWriteBack>();
}

ExpanderBus ReadExpanderBus(const json::Value& controllerTemplate, std::string_view busPortId) {
  ExpanderBus bus;
  // The map holds pointers into controllerTemplate, which stays unchanged during the call. When
  // two ports share an id, the later one replaces the earlier.
  std::map<std::string, const json::Value*, std::less<>> ports;
  if (const json::Value* list = json::Member(controllerTemplate, "ports"); list != nullptr && list->is_array()) {
    for (const auto& p : *list) {
      if (auto id = OptionalText(p, "id"); p.is_object() && id) ports[*id] = &p;
    }
  }
  auto it = ports.find(busPortId);
  if (it == ports.end()) return bus;
  const json::Value& port = *it->second;
  bus.rx = Truncated(json::Member(port, "rxPin"));
  bus.tx = Truncated(json::Member(port, "txPin"));
  const json::Value* mapped = json::Member(port, "mappedPins");
  // The serial pins are already set here, so a port without two mapped pins still returns its rx
  // and tx.
  if (mapped == nullptr || !mapped->is_array() || mapped->size() < 2) return bus;
  // An element is either the pin number itself or the id of another port, whose "pin" is then
  // looked up; 0 stands for not found.
  auto pin = [&ports](const json::Value& element) -> int64_t {
    if (element.is_number()) return *Truncated(&element);
    if (!element.is_string()) return 0;
    auto p = ports.find(element.get_ref<const std::string&>());
    return p == ports.end() ? 0 : Truncated(json::Member(*p->second, "pin")).value_or(0);
  };
  // Position decides the role, the first element being sda and the second scl, so [21, 22] gives
  // sda 21 and scl 22. A pin of 0 or less is left unset.
  if (const int64_t sda = pin((*mapped)[0]); sda > 0) bus.sda = sda;
  if (const int64_t scl = pin((*mapped)[1]); scl > 0) bus.scl = scl;
  return bus;
}

int64_t ExpanderBaud(const json::Value& config) {
  return PositiveSetting(json::Member(config, "baudRate")).value_or(kDefaultBaud);
}

int64_t ExpanderGain(const json::Value& config) {
  // "defaultGain" comes before "gain", and a value below 1 in either counts as not set.
  if (auto gain = PositiveSetting(json::Member(config, "defaultGain"))) return *gain;
  if (auto gain = PositiveSetting(json::Member(config, "gain"))) return *gain;
  return 1;
}

// Bus settings are written first and the entry's parameters after them, so the entry can override
// pins, baud or address. Unlike the device builder for Modbus, this one carries over all the
// entry's parameters, adds no default function code and leaves negative numbers as they are.
Result<json::Value> BuildExpanderActionParams(const ServiceActionEntry& entry, const ExpanderContext& context,
                                              const json::Value& v) {
  if (entry.kind == "MODBUS_RTU") {
    json::Value params = json::Value::object();
    SetBus(params, context.bus, true);
    json::MapSet(params, "baud", ExpanderBaud(context.config));
    json::MapSet(params, "slaveId", ExpanderSlaveId(context));
    for (const auto& [key, value] : entry.params.items()) {
      auto filled = ModbusPlaceholders(value, entry, v);
      if (!filled) return filled.error();
      json::MapSet(params, key, std::move(*filled));
    }
    return params;
  }
  if (entry.kind == "I2C_TRANSFER" || entry.kind == "I2C_SEQUENCE") {
    json::Value params = json::Value::object();
    SetBus(params, context.bus, false);
    // Without a positive address the key is left out, so an "addr" can then come only from the
    // entry.
    if (context.i2cAddress > 0) json::MapSet(params, "addr", context.i2cAddress);
    for (const auto& [key, value] : entry.params.items()) json::MapSet(params, key, IsInput(value) ? v : value);
    return params;
  }
  return PlainActionParams(entry.params, v);
}

// Gives nullopt where the device version reports an error. When the packet has no number, the
// request value is used only if it is itself a JSON number; a text such as "5" is not parsed here.
std::optional<ExpanderWriteBack> ExpanderWriteBackValue(const ServiceActionEntry& entry,
                                                        const json::Value& packetParams, const json::Value& v) {
  int64_t n = 0;
  if (auto p = PacketValue(packetParams)) {
    n = *p;
  } else if (auto own = Truncated(&v)) {
    n = *own;
  }
  if (entry.syncConfigKey == "slaveId" || entry.syncConfigKey == "addr") {
    if (n <= 0) return std::nullopt;
    ExpanderWriteBack wb;
    wb.address = n;
    return wb;
  }
  if (entry.syncConfigKey == "baudRate") {
    const int64_t baud = BaudForCode(entry.options, n);
    if (baud <= 0) return std::nullopt;
    ExpanderWriteBack wb;
    wb.baudRate = baud;
    return wb;
  }
  return std::nullopt;
}

// States 2 and -1 ask for a read. For the others WRITE comes first, then ON for state 1 or OFF for
// the rest, and READ serves as the last resort. The command is returned as a copy, independent of
// the template.
Result<json::Value> ChooseChannelCommand(const json::Value& commands, int64_t state) {
  const json::Value* chosen = nullptr;
  if (state == 2 || state == -1) {
    chosen = json::Member(commands, "READ");
  } else {
    chosen = json::ObjectMember(commands, "WRITE");
    if (chosen == nullptr) chosen = json::ObjectMember(commands, state == 1 ? "ON" : "OFF");
    if (chosen == nullptr) chosen = json::Member(commands, "READ");
  }
  if (chosen == nullptr || !chosen->is_object())
    return Error("no suitable WRITE/ON/OFF/READ command found in expander template");
  return *chosen;
}

json::Value ChannelTestParams(const json::Value& command, const ExpanderContext& context, int64_t channel,
                              int64_t state) {
  const std::string kind = OptionalText(command, "hwCmd").value_or("");
  json::Value params = json::Value::object();
  if (kind == "MODBUS_RTU") {
    const json::Value* own = json::ObjectMember(command, "params");
    SetBus(params, context.bus, true);
    json::MapSet(params, "baud", ExpanderBaud(context.config));
    json::MapSet(params, "slaveId", ExpanderSlaveId(context));
    json::MapSet(params, "funcCode", own != nullptr ? Truncated(json::Member(*own, "funcCode")).value_or(5) : 5);
    // Channels count from 1 and coil addresses from 0, so channel 1 gives 0 and channel 8 gives 7;
    // the lower bound maps channel 0 or less to address 0 instead of a negative one.
    json::MapSet(params, "startAddr", std::max<int64_t>(channel, 1) - 1);
    // State 1 sends the switch-on word 65280; any other state sends 0.
    json::MapSet(params, "value", state == 1 ? kCoilOn : 0);
  } else if (kind == "I2C_SEQUENCE") {
    SetBus(params, context.bus, false);
    if (context.i2cAddress > 0) json::MapSet(params, "addr", context.i2cAddress);
    if (const json::Value* steps = json::Member(command, "steps"); steps != nullptr && steps->is_array()) {
      const json::Value vars =
          json::Map({{"channel", channel}, {"gain", ExpanderGain(context.config)}, {"addr", context.i2cAddress}});
      // The substitution gives a new list, so the loop below can set keys in it while the
      // template's steps stay as they were.
      json::Value filled = DuplicateAndSubstitute(*steps, vars);
      for (auto& step : filled) {
        // Steps with this op receive the channel and the wanted state directly, replacing what the
        // template gave under those keys; other steps keep just their substituted values.
        if (step.is_object() && OptionalText(step, "op") == std::string("read_modify_write")) {
          json::MapSet(step, "channel", channel);
          json::MapSet(step, "value", state);
        }
      }
      json::MapSet(params, "steps", std::move(filled));
    }
  } else if (kind == "I2C_UART_BRIDGE") {
    // This kind gets no pins, and its address is set even when it is 0, unlike in the sequence
    // case above.
    json::MapSet(params, "baud", ExpanderBaud(context.config));
    json::MapSet(params, "addr", context.i2cAddress);
    json::MapSet(params, "channel", channel);
    json::MapSet(params, "readLen", 4);
  }
  // A command with no hwCmd, or with a kind not handled above, ends here with an empty object and
  // no error.
  return params;
}

}  // namespace vm::hardware
