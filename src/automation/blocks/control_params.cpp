/*
 * Reads typed fields out of a node's JSON parameters, assembles event maps, formats values for
 * console lines and writes computed numbers back to run variables. A decoder calls CheckRecord
 * first, which turns away params of the wrong kind before the field readers look up members. Those
 * readers assign their output only after the kind has been checked, so a failed read leaves the
 * field as it was.
 */
#include "automation/blocks/control_params.h"

#include <fmt/core.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "core/json_decode.h"
#include "core/numbers.h"

namespace vm::automation::params {

namespace {

// The member a field reads; null when it is absent or null (the field keeps its value).
const json::Value* Member(const json::Value& obj, std::string_view key) {
  const json::Value* m = json::FindMember(obj, key);
  return m == nullptr || m->is_null() ? nullptr : m;
}

}  // namespace

Status CheckRecord(const json::Value& params, std::string_view record) {
  if (params.is_null() || params.is_object()) return {};
  return Error("json: cannot unmarshal " + json::KindName(params) + " into value of type " + std::string(record));
}

Status ReadText(const json::Value& obj, std::string_view record, std::string_view key, std::string& out) {
  const json::Value* m = Member(obj, key);
  if (m == nullptr) return {};
  if (!m->is_string()) return json::MismatchError(*m, record, key, "string");
  out = m->get<std::string>();
  return {};
}

Status ReadNumber(const json::Value& obj, std::string_view record, std::string_view key, double& out) {
  const json::Value* m = Member(obj, key);
  if (m == nullptr) return {};
  if (!m->is_number()) return json::MismatchError(*m, record, key, "float64");
  out = m->get<double>();
  return {};
}

Status ReadOptionalNumber(const json::Value& obj, std::string_view record, std::string_view key,
                          std::optional<double>& out) {
  const json::Value* m = Member(obj, key);
  if (m == nullptr) return {};
  if (!m->is_number()) return json::MismatchError(*m, record, key, "float64");
  out = m->get<double>();
  return {};
}

Status ReadBool(const json::Value& obj, std::string_view record, std::string_view key, bool& out) {
  const json::Value* m = Member(obj, key);
  if (m == nullptr) return {};
  if (!m->is_boolean()) return json::MismatchError(*m, record, key, "bool");
  out = m->get<bool>();
  return {};
}

DynamicValue ReadDynamic(const json::Value& obj, std::string_view key) {
  // Looks the member up directly instead of through Member, so an explicit null reaches FromJson
  // and only an absent key gives the default.
  const json::Value* m = json::FindMember(obj, key);
  return m == nullptr ? DynamicValue{} : DynamicValue::FromJson(*m);
}

MapBuilder::MapBuilder(std::size_t members) : map_(json::Value::object()) {
  map_.get_ref<json::Value::object_t&>().reserve(members);
}

MapBuilder& MapBuilder::Add(std::string key, json::Value value) {
  auto& members = map_.get_ref<json::Value::object_t&>();
  // Appending is right only while the new key is strictly greater than the last: "message" after
  // "level" appends. An equal or smaller key, such as "iteration" after "reason", goes through
  // MapSet, because an append would break the order or repeat a key.
  if (!members.empty() && !(members.back().first < key)) {
    json::MapSet(map_, key, std::move(value));
  } else {
    members.emplace_back(std::move(key), std::move(value));
  }
  return *this;
}

std::string FormatRunValue(const RunValue& v) {
  if (const auto* rv = std::get_if<RuntimeVariable>(&v)) {
    return "{" + json::FormatV(rv->Value) + " " + json::FormatNumber(rv->Tolerance) + " " + rv->TolMode + "}";
  }
  return json::FormatV(std::get<json::Value>(v));
}

std::string FormatFixed6(double x) {
  // The usual numbers of a flow take a short way: below 1e9 the value times 1e6 is a whole number
  // a double holds exactly, and the MATH block prints one of these on every execution.
  if (std::isfinite(x) && std::fabs(x) < 1e9) {
    // The magnitude in millionths, at most 1e15, so it fits the integer. For -0.5 it is 500000,
    // which splits into 0 whole and 500000 millionths: "-0.500000".
    const auto scaled = static_cast<std::uint64_t>(num::TruncateToInt64(std::round(std::fabs(x) * 1e6)));
    char buf[32];
    char* p = buf;
    // The sign bit is tested instead of x < 0 so that negative zero prints as "-0.000000", as "%f"
    // does.
    if (std::signbit(x)) *p++ = '-';
    p = std::to_chars(p, buf + sizeof buf, scaled / 1000000).ptr;
    *p++ = '.';
    const std::uint64_t frac = scaled % 1000000;
    // Writes six digits from the highest down, so leading zeros stay: 1234 millionths give
    // "001234".
    for (std::uint64_t div = 100000; div > 0; div /= 10) *p++ = static_cast<char>('0' + (frac / div) % 10);
    return std::string(buf, p);
  }
  return fmt::format("{:f}", x);
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Without the unsigned cast, bytes of 0x80 and above would be negative where char is
        // signed and be escaped, which would break up UTF-8 text.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

void WriteBackNumber(EngineContext& ctx, const std::string& id, double x) {
  // This is a copy, so a changed number takes effect only through SetVariable.
  std::optional<RunValue> current = ctx.GetVariable(id);
  if (current) {
    if (auto* rv = std::get_if<RuntimeVariable>(&*current)) {
      rv->Value = x;
      (void)ctx.SetVariable(id, std::move(*current));
      return;
    }
  }
  (void)ctx.SetVariable(id, RunValue(json::Value(x)));
}

}  // namespace vm::automation::params
