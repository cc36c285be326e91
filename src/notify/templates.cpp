/*
 * Turns event data into message text and reads chat ids from configuration values. RenderTemplate
 * finds the placeholders and takes each value from ResolveMessageValue for the message keys, or
 * from GetMapValueIgnoreCase and FormatValue for the others. BlockReport uses no template and
 * builds its text piece by piece from a block's inputs and outputs. The functions share no mutable
 * state; the pointer GetMapValueIgnoreCase returns points into the caller's JSON, which must
 * outlive it.
 */
#include "notify/templates.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <regex>

namespace vm::notify {
namespace {

// Compiled once, on the first call, because building a std::regex is costly. Group 1 is the key
// without braces and blanks; {{a.b}} does not match and so stays in the text.
const std::regex& Placeholder() {
  static const std::regex pattern(R"(\{\{\s*([a-zA-Z0-9_\-]+)\s*\}\})");
  return pattern;
}

std::string Lower(std::string s) {
  // std::tolower is undefined for most negative values, so the bytes of UTF-8 text must arrive as
  // unsigned char.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// "Device_Name", "device-name" and "deviceName" all become "devicename".
std::string Normalise(const std::string& key) {
  std::string out;
  for (char c : Lower(key))
    if (c != '_' && c != '-') out.push_back(c);
  return out;
}

// `normalised` must already have gone through Normalise. When several members fold to the same
// key, the first in iteration order wins.
const json::Value* ByNormalised(const json::Value& obj, const std::string& normalised) {
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (Normalise(it.key()) == normalised) return &*it;
  return nullptr;
}

const std::string* NonEmptyText(const json::Value& obj, std::string_view key) {
  const std::string* s = json::StringMember(obj, key);
  return s != nullptr && !s->empty() ? s : nullptr;
}

std::string TextOr(const json::Value& obj, std::string_view key) {
  const std::string* s = json::StringMember(obj, key);
  return s != nullptr ? *s : std::string();
}

std::optional<double> NumberOf(const json::Value& obj, std::string_view key) {
  const json::Value* v = json::NumberMember(obj, key);
  if (v == nullptr) return std::nullopt;
  return v->get<double>();
}

std::string Fixed2(const std::optional<double>& v) { return v ? fmt::format("{:.2f}", *v) : std::string("N/A"); }

std::string IssueLine(const json::Value& e) {
  const std::string* reason = e.is_object() ? NonEmptyText(e, "reason") : nullptr;
  if (reason == nullptr) return json::FormatV(e);
  const std::string* device = NonEmptyText(e, "deviceName");
  const std::string* flow = NonEmptyText(e, "flowName");
  if (device != nullptr && flow != nullptr) return fmt::format("• {}: {} (Flow: {})", *device, *reason, *flow);
  if (device != nullptr) return fmt::format("• {}: {}", *device, *reason);
  return fmt::format("• {}", *reason);
}

}  // namespace

const json::Value* GetMapValueIgnoreCase(const json::Value& obj, const std::string& key) {
  if (!obj.is_object()) return nullptr;
  // The exact spelling goes first, so data holding both device_name and deviceName answers each
  // key with its own member.
  if (const json::Value* v = json::Member(obj, key)) return v;
  const std::string norm = Normalise(key);
  if (const json::Value* v = ByNormalised(obj, norm)) return v;
  // The order of the names is their priority. A member found here counts even when its value is
  // null.
  auto firstOf = [&](std::initializer_list<const char*> names) -> const json::Value* {
    for (const char* n : names)
      if (const json::Value* v = ByNormalised(obj, Normalise(n))) return v;
    return nullptr;
  };
  // RenderTemplate gets here only with spellings such as {{m_s_g}}, since it resolves message and
  // msg before this lookup.
  if (norm == "message" || norm == "msg") return firstOf({"msg", "message", "reason", "error", "details"});
  if (norm == "devicename" || norm == "device")
    return firstOf({"deviceName", "device_name", "name", "deviceId", "device_id"});
  return nullptr;
}

std::string ResolveMessageValue(const json::Value& obj) {
  if (const std::string* s = NonEmptyText(obj, "msg")) return *s;
  if (const std::string* s = NonEmptyText(obj, "message")) return *s;
  const std::string reason = TextOr(obj, "reason");
  std::string details = FormatValue(json::Member(obj, "details"));
  if (!reason.empty() && !details.empty()) {
    // The break is added only where it is missing: "Leak" with "valve 2" gives "Leak:\nvalve 2".
    if (details.front() != '\n') details.insert(details.begin(), '\n');
    return reason + ":" + details;
  }
  if (!reason.empty()) return reason;
  if (!details.empty()) return details;
  return "Unknown error";
}

std::string FormatValue(const json::Value* v) {
  if (v == nullptr || v->is_null()) return {};
  if (v->is_string()) return v->get<std::string>();
  if (v->is_array() && !v->empty()) {
    std::string out;
    for (const auto& e : *v) {
      if (!out.empty()) out.push_back('\n');
      out += IssueLine(e);
    }
    return out;
  }
  return json::FormatV(*v);
}

// The matches are walked over `text` while the edits go to `out`, since changing the string under
// a regex iterator would invalidate it. With only b = 1 known, "{{a}} {{b}}" becomes "{{a}} 1".
std::string RenderTemplate(const std::string& text, const json::Value* data) {
  if (data == nullptr || !data->is_object()) return text;
  std::string out = text;
  for (std::sregex_iterator it(text.begin(), text.end(), Placeholder()), end; it != end; ++it) {
    const std::string whole = (*it)[0].str();
    const std::string key = (*it)[1].str();
    const std::string lower = Lower(key);
    std::string value;
    if (lower == "message" || lower == "msg") {
      value = ResolveMessageValue(*data);
    } else {
      const json::Value* v = GetMapValueIgnoreCase(*data, key);
      if (v == nullptr) continue;
      value = FormatValue(v);
    }
    if (auto at = out.find(whole); at != std::string::npos) out.replace(at, whole.size(), value);
  }
  return out;
}

// Without inputs the header is the whole report. A sensor reading takes precedence over an action,
// so a block with both gets only the reading.
std::string BlockReport(const json::Value& data,
                        const std::function<std::optional<std::string>(const std::string&)>& deviceName) {
  const std::string label = TextOr(data, "label");
  std::string text = TextOr(data, "status") == "error"
                         ? fmt::format("❌ Block Failed: {}\n\nError: {}", label, TextOr(data, "error"))
                         : fmt::format("✅ Block Completed: {}", label);
  const json::Value* inputs = json::ObjectMember(data, "inputs");
  if (inputs == nullptr) return text;
  const json::Value* outputs = json::ObjectMember(data, "outputs");
  std::string device = TextOr(*inputs, "deviceName");
  if (device.empty()) device = TextOr(*inputs, "deviceId");

  // A member that holds null counts as absent, so a block whose readings are both null goes on to
  // the actuator part.
  auto present = [&](const char* key) {
    const json::Value* v = outputs != nullptr ? json::Member(*outputs, key) : nullptr;
    return v != nullptr && !v->is_null();
  };
  if (outputs != nullptr && (present("reading_standard") || present("reading_raw"))) {
    // Stays "N/A" when there is no standard value; a numeric raw value then differs from it and is
    // appended.
    std::string reading = "N/A";
    std::string unit;
    if (const json::Value* standard = json::ObjectMember(*outputs, "reading_standard")) {
      reading = Fixed2(NumberOf(*standard, "val"));
      unit = TextOr(*standard, "unit");
    }
    text += fmt::format("\n\nSensor: {}\nReading: {} {}", device, reading, unit);
    if (const json::Value* raw = json::ObjectMember(*outputs, "reading_raw")) {
      if (auto val = NumberOf(*raw, "val")) {
        const std::string rawText = Fixed2(val);
        const std::string rawUnit = TextOr(*raw, "unit");
        // Compares the rounded texts, not the numbers: 6.504 against 6.5 in the same unit gives
        // "6.50" twice and no raw part.
        if (rawText != reading || rawUnit != unit) text += fmt::format(" (Raw: {} {})", rawText, rawUnit);
      }
    }
    return text;
  }
  const std::string* action = json::StringMember(*inputs, "action");
  if (action == nullptr) return text;
  text += fmt::format("\n\nActuator: {}\nAction: {}", device, *action);
  if (outputs != nullptr) {
    // A missing duration counts as 0. With 30 and a wall clock of 42.5 the line reads "Duration:
    // 30.0s (Wall Clock: 42.5s)"; equal times add no wall clock.
    const double duration = NumberOf(*outputs, "duration").value_or(0);
    if (duration > 0) text += fmt::format("\nDuration: {:.1f}s", duration);
    if (auto wall = NumberOf(*outputs, "wallClockDuration"); wall && *wall > duration)
      text += fmt::format(" (Wall Clock: {:.1f}s)", *wall);
    if (auto paused = NumberOf(*outputs, "pausedDuration"); paused && *paused > 0)
      text += fmt::format("\nPaused: {:.1f}s", *paused);
    if (auto ml = NumberOf(*outputs, "targetMl"); ml && *ml > 0) text += fmt::format("\nVolume: {:.1f} ml", *ml);
  }
  if (const json::Value* capture = json::ObjectMember(*inputs, "sensor_capture")) {
    std::string name = TextOr(*capture, "sensor_id");
    // Calling an empty std::function throws, hence the test. An id without a known name is shown
    // as it is.
    if (!name.empty() && deviceName)
      if (auto known = deviceName(name)) name = *known;
    const std::string unit = TextOr(*capture, "unit");
    auto delta = NumberOf(*capture, "delta");
    std::string deltaText = Fixed2(delta);
    // fmt writes a minus sign by itself but no plus: 0.5 becomes "+0.50", while 0 and "N/A" get no
    // sign.
    if (delta && *delta > 0) deltaText.insert(deltaText.begin(), '+');
    text += fmt::format("\n\nWitness Sensor: {}\n  • Start: {} {}\n  • End: {} {}\n  • Delta: {} {}", name,
                        Fixed2(NumberOf(*capture, "start_val")), unit, Fixed2(NumberOf(*capture, "end_val")), unit,
                        deltaText, unit);
  }
  return text;
}

std::optional<int64_t> ChatIdOf(const json::Value& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number()) {
    // The range test below is negated so that NaN, which fails both comparisons, is rejected too.
    // Its bounds lie just inside the int64 range (about 9.22e18), which keeps the cast defined;
    // -2.9 becomes -2.
    const double d = std::trunc(v.get<double>());
    // Out of range has no chat; 0 is the one id no chat has.
    if (!(d >= -9.2e18 && d <= 9.2e18)) return 0;
    return static_cast<int64_t>(d);
  }
  if (!v.is_string()) return std::nullopt;
  const std::string& s = v.get_ref<const std::string&>();
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  // A text such as "abc" or "-" gives 0, while nullopt is kept for values that are neither number
  // nor text.
  if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return 0;
  uint64_t n = 0;
  for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
    n = n * 10 + static_cast<uint64_t>(s[i] - '0');
    if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return 0;  // no such chat
  }
  return negative ? -static_cast<int64_t>(n) : static_cast<int64_t>(n);
}

}  // namespace vm::notify
