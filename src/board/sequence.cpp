/*
 * Turns the "steps" of a request into what the firmware can run, and carries out the expander
 * operations that need a read first. The number found by GetRuntimeValue goes into the step texts
 * through EvaluateDynamicSteps; this has to happen before ExpandReadModifyWrite, which takes an
 * unfinished "$VALUE" for 0. Both expander operations build their read with ExpanderReadRequest,
 * send it over the caller's link, unpack the answer with ReplyObject and hand failures back as
 * errors. State that outlives a call is kept in ExpanderLocks alone.
 */
#include "board/sequence.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

#include "board/runtime_substitution.h"
#include "core/log.h"
#include "core/numbers.h"

namespace vm::board {
namespace {

// A number as an integer (floating values truncated toward zero), 0 for anything else.
std::int64_t IntOf(const json::Value* v) {
  if (v == nullptr || !v->is_number()) return 0;
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
  return num::TruncateToInt64(v->get<double>());
}

// A decimal integer text with an optional sign, nothing else.
std::optional<std::int64_t> ParseDecimal(const std::string& s) {
  std::string_view t(s);
  // std::from_chars takes a leading minus but no plus, so one plus is removed here: "+5" gives 5,
  // while "+" and "++5" give nothing.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty() || t.front() == '+') return std::nullopt;
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // Both tests are needed: the error code catches overflow and texts without digits, the end
  // pointer catches leftovers such as "12a" or "0.25".
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return n;
}

// A number, or a text read as a decimal integer (0 when it does not parse), or 0.
std::int64_t IntOrDecimal(const json::Value* v) {
  if (v != nullptr && v->is_string()) return ParseDecimal(v->get<std::string>()).value_or(0);
  return IntOf(v);
}

// A "{{" anywhere is enough to send the text through the substitution; one that is not wrapped as
// a whole comes back from there as text.
bool NeedsRuntime(const std::string& s) {
  return s.find("$VALUE") != std::string::npos || s.find("{{") != std::string::npos;
}

// The result can change type: with value 3, "{{$VALUE}}" becomes the number 3, but a bare "$VALUE"
// becomes the text "3". Code that reads a finished step must accept both, as IntOrDecimal does.
json::Value RuntimeText(const json::Value& v, double value) {
  if (v.is_string() && NeedsRuntime(v.get_ref<const std::string&>()))
    return SubstituteRuntimeVariable(v.get_ref<const std::string&>(), value);
  return v;
}

// A reply as an object: a map as it comes, a text parsed as a JSON object.
std::optional<json::Value> ReplyObject(const json::Value& reply) {
  // Links differ in what they return: the serial transport hands back the reply line as text, so
  // the text has to be parsed here.
  if (reply.is_object()) return reply;
  if (reply.is_string()) {
    std::optional<json::Value> parsed = json::TryParse(reply.get_ref<const std::string&>());
    if (parsed && parsed->is_object()) return parsed;
  }
  return std::nullopt;
}

json::Value Bytes(std::initializer_list<std::int64_t> bytes) {
  json::Value out = json::Value::array();
  for (std::int64_t b : bytes) out.push_back(b);
  return out;
}

}  // namespace

std::int64_t NowRequestId() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // The id starts over every 1000 seconds, and two calls within one millisecond get the same one:
  // 1700000123456 ms gives 123456.
  return static_cast<std::int64_t>(ms % 1000000);
}

// A key whose value is of another type does not end the search: {"value":"on","duty":128} gives
// 128. An "args" of [13, 1] gives 1, whereas a pin list [4, 5] would wrongly give 5, hence
// `argsArePins`.
std::optional<double> GetRuntimeValue(const json::Value& request, bool argsArePins) {
  for (const char* key : {"value", "duty", "state"}) {
    const json::Value* v = json::Member(request, key);
    if (v == nullptr) continue;
    if (v->is_boolean()) return v->get<bool>() ? 1.0 : 0.0;
    if (v->is_number()) return v->get<double>();
  }
  if (!argsArePins) {
    const json::Value* args = json::Member(request, "args");
    if (args != nullptr && args->is_array() && args->size() >= 2 && (*args)[1].is_number())
      return (*args)[1].get<double>();
  }
  return std::nullopt;
}

json::Value EvaluateDynamicSteps(const json::Value& steps, double value) {
  if (!steps.is_array()) return steps;
  json::Value out = json::Value::array();
  for (const json::Value& step : steps) {
    if (!step.is_object()) {
      out.push_back(step);
      continue;
    }
    json::Value copy = json::Value::object();
    for (auto it = step.begin(); it != step.end(); ++it) {
      const json::Value& member = it.value();
      if (it.key() == "data") {
        if (member.is_array()) {
          json::Value list = json::Value::array();
          for (const json::Value& element : member) list.push_back(RuntimeText(element, value));
          copy[it.key()] = std::move(list);
        } else {
          copy[it.key()] = member;  // a text "data" stays as written
        }
      } else {
        copy[it.key()] = RuntimeText(member, value);
      }
    }
    out.push_back(std::move(copy));
  }
  return out;
}

bool HasStepOp(const json::Value& steps, const std::string& op) {
  if (!steps.is_array()) return false;
  for (const json::Value& step : steps) {
    const json::Value* o = json::Member(step, "op");
    if (o != nullptr && o->is_string() && o->get_ref<const std::string&>() == op) return true;
  }
  return false;
}

json::Value ExpanderReadRequest(const json::Value& request, std::int64_t reg) {
  // Register 3 is paired with direction register 7, and every other register with 6.
  const std::int64_t direction = reg == 3 ? 7 : 6;
  // The direction is read before the output, and callers rely on that order: element 0 of the
  // reply's "data" is the direction byte, element 1 the output byte. For register 2 the steps are
  // write 6, read one byte, write 2, read one byte.
  json::Value steps = json::Value::array({
      json::Map({{"op", "write"}, {"data", Bytes({direction})}, {"stop", false}}),
      json::Map({{"op", "read"}, {"len", 1}}),
      json::Map({{"op", "write"}, {"data", Bytes({reg})}, {"stop", false}}),
      json::Map({{"op", "read"}, {"len", 1}}),
  });
  json::Value out = json::Map({{"cmd", "I2C_SEQUENCE"},
                               {"id", NowRequestId()},
                               {"addr", IntOf(json::Member(request, "addr"))},
                               {"steps", std::move(steps)}});
  for (const char* key : {"sda", "scl"})
    if (const json::Value* v = json::Member(request, key)) json::MapSet(out, key, *v);
  return out;
}

Result<json::Value> ExpandReadModifyWrite(IHardwareTransport& link, const json::Value& request,
                                          const json::Value& steps, bool invertedLogic) {
  const std::int64_t addr = IntOf(json::Member(request, "addr"));
  json::Value out = json::Value::array();
  for (const json::Value& step : steps) {
    const json::Value* op = json::Member(step, "op");
    if (op == nullptr || *op != "read_modify_write") {
      out.push_back(step);
      continue;
    }
    const std::int64_t reg = IntOf(json::Member(step, "reg"));
    const std::int64_t channel = IntOrDecimal(json::Member(step, "channel"));
    // "value" may be a number or the decimal text left by the runtime substitution. Text that does
    // not parse counts as 0 and so clears the bit.
    std::int64_t bit = IntOrDecimal(json::Member(step, "value"));
    if (reg < 0) return Error("read-modify-write: register " + std::to_string(reg) + " is negative");
    // The channel becomes a shift count below, and shifting by a negative count is undefined.
    if (channel < 0) return Error("read-modify-write: channel " + std::to_string(channel) + " is negative");
    // Any nonzero value counts as on, so with inverted logic 5 becomes 0 and 0 becomes 1.
    if (invertedLogic) bit = bit == 0 ? 1 : 0;

    log::Info("Performing digital expander read-modify-write read step", {{"addr", addr}, {"reg", reg}});
    json::Value read = ExpanderReadRequest(request, reg);
    Result<json::Value> reply = link.SendJSON(read);
    if (!reply.ok()) return Error::Wrap("read-modify-write read error: ", reply.error());
    std::optional<json::Value> obj = ReplyObject(*reply);
    if (!obj) return Error("read-modify-write read: failed to parse response: " + json::FormatV(*reply));
    const json::Value* ok = json::Member(*obj, "ok");
    // Only a numeric 0 in "ok" reports a failure; a reply without "ok" is judged by its "data"
    // alone.
    if (ok != nullptr && ok->is_number() && ok->get<double>() == 0) {
      const json::Value* err = json::Member(*obj, "error");
      return Error("read-modify-write read: firmware reported error: " +
                   json::FormatV(err != nullptr ? *err : json::Value()));
    }
    const json::Value* data = json::Member(*obj, "data");
    if (data == nullptr) return Error("read-modify-write read: missing 'data' in response");
    if (!data->is_array() || data->empty())
      return Error("read-modify-write read: invalid 'data' format: " + json::FormatV(*data));

    // A single byte is taken as the output byte itself. With two or more, a direction of 255 marks
    // a port not set up yet, whose output byte is ignored: [255, 255] with channel 2 switched on
    // writes 4, while [0, 240] writes 244.
    std::int64_t current = 0;
    if (data->size() == 1) {
      current = IntOf(&(*data)[0]);
    } else if (IntOf(&(*data)[0]) == 255) {
      log::Warn("⚠️ Expander uninitialized POR state detected (dir=0xFF), resetting base byte to 0",
                {{"addr", addr}, {"reg", reg}});
    } else {
      current = IntOf(&(*data)[1]);
    }
    // Shifting a 64-bit value by 64 or more is undefined, so such a channel gets an empty mask and
    // the byte is written back unchanged. Otherwise, with current byte 10, switching channel 2 on
    // gives 10 | 4 = 14, and switching channel 3 off gives 10 & ~8 = 2.
    const std::uint64_t mask = channel >= 64 ? 0 : std::uint64_t{1} << channel;
    const std::uint64_t base = static_cast<std::uint64_t>(current);
    const auto next = static_cast<std::int64_t>(bit != 0 ? base | mask : base & ~mask);
    log::Info("Expander RMW calculated byte",
              {{"channel", channel}, {"value", bit}, {"currentByte", current}, {"newByte", next}});
    out.push_back(json::Map({{"op", "write"}, {"data", Bytes({reg, next})}}));
  }
  return out;
}

Result<json::Value> ReadExpanderChannel(IHardwareTransport& link, const json::Value& request, const json::Value& step,
                                        const json::Value& config) {
  const std::int64_t reg = IntOf(json::Member(step, "reg"));
  const json::Value* c = json::Member(step, "channel");
  const std::int64_t channel =
      c != nullptr && c->is_string() && *c == "$CHANNEL" ? IntOf(json::Member(config, "channel")) : IntOrDecimal(c);
  if (reg < 0) return Error("read_expander_channel: register " + std::to_string(reg) + " is negative");
  if (channel < 0) return Error("read_expander_channel: channel " + std::to_string(channel) + " is negative");

  json::Value read = ExpanderReadRequest(request, reg);
  Result<json::Value> reply = link.SendJSON(read);
  if (!reply.ok()) return Error::Wrap("read_expander_channel failed to read expander: ", reply.error());
  // A reply that is no object or has no "data" list leaves this empty and ends in the "got 0"
  // error below. Unlike the read-modify-write, one byte is not enough here, since the direction
  // decides whether the output byte counts.
  json::Value data = json::Value::array();
  if (std::optional<json::Value> obj = ReplyObject(*reply)) {
    const json::Value* d = json::Member(*obj, "data");
    if (d != nullptr && d->is_array()) data = *d;
  }
  if (data.size() < 2) return Error("read_expander_channel expected 2 bytes, got " + std::to_string(data.size()));

  const std::int64_t dir = IntOf(&data[0]);
  const std::int64_t out = IntOf(&data[1]);
  // A port not set up yet (direction 255) reads as 0, and the channel limit keeps the shift
  // defined. Output byte 20 with channel 2 gives (20 >> 2) & 1 = 1.
  std::int64_t bit = dir == 255 || channel >= 64 ? 0 : (out >> channel) & 1;
  const json::Value* inverted = json::Member(config, "invertedLogic");
  // Inversion comes last, so it also turns the 0 of a port not set up yet into 1. Only the boolean
  // true switches it on.
  if (inverted != nullptr && *inverted == true) bit = bit == 0 ? 1 : 0;
  log::Info("Expander read_expander_channel result",
            {{"channel", channel}, {"dirByte", dir}, {"outByte", out}, {"bitVal", bit}});
  return json::Map({{"ok", 1}, {"data", Bytes({bit})}, {"value", static_cast<double>(bit)}});
}

// `mu_` guards just the map and is released before the wait for the controller's own mutex, so a
// busy controller does not hold up the others. Entries are never removed, which keeps the pointer
// valid after `mu_` is released. The returned lock must not outlive this object, and a thread
// already holding it must not ask for the same key again.
std::unique_lock<std::mutex> ExpanderLocks::Lock(const std::string& controllerKey) {
  std::mutex* m = nullptr;
  {
    std::lock_guard lock(mu_);
    auto& slot = locks_[controllerKey];
    if (!slot) slot = std::make_unique<std::mutex>();
    m = slot.get();
  }
  return std::unique_lock<std::mutex>(*m);
}

}  // namespace vm::board
