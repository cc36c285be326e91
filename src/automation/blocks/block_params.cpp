/*
 * Gives the blocks their shared helpers: reading parameters out of JSON, converting time units,
 * building result maps and formatting values for console lines. ParamReader passes its reads
 * through Member, which yields nothing once an error is stored, so a caller can make all its reads
 * and ask Done once at the end. MapBuilder collects members through Add and hands them over with
 * Take. WriteBackNumber is the helper that changes the run, by storing a variable.
 */
#include "automation/blocks/block_params.h"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "core/json_decode.h"
#include "core/numbers.h"
#include "core/text.h"

namespace vm::automation {

// Null params count as a record without members. Any other non-object stores the error at once,
// which turns the later reads into no-ops.
ParamReader::ParamReader(const json::Value& params, std::string_view record) : params_(params), record_(record) {
  if (!params.is_null() && !params.is_object())
    err_ = Error("json: cannot unmarshal " + json::KindName(params) + " into value of type " + record_);
}

// Absent, null and already failed all come back as nullptr, so the caller's default stays. This is
// also why Fail never overwrites an earlier error.
const json::Value* ParamReader::Member(std::string_view key) const {
  if (!err_.ok() || !params_.is_object()) return nullptr;
  const json::Value* m = json::FindMember(params_, key);
  return m == nullptr || m->is_null() ? nullptr : m;
}

void ParamReader::Fail(const json::Value& v, std::string_view key, std::string_view type) {
  err_ = json::MismatchError(v, record_, key, type);
}

void ParamReader::Text(std::string_view key, std::string& out) {
  const json::Value* m = Member(key);
  if (m == nullptr) return;
  if (!m->is_string()) return Fail(*m, key, "string");
  out = m->get<std::string>();
}

void ParamReader::Bool(std::string_view key, bool& out) {
  const json::Value* m = Member(key);
  if (m == nullptr) return;
  if (!m->is_boolean()) return Fail(*m, key, "bool");
  out = m->get<bool>();
}

void ParamReader::Int(std::string_view key, std::int64_t& out) {
  const json::Value* m = Member(key);
  if (m == nullptr) return;
  if (auto n = json::Int64Of(*m)) {
    out = *n;
    return;
  }
  Fail(*m, key, "int");
}

void ParamReader::Number(std::string_view key, double& out) {
  const json::Value* m = Member(key);
  if (m == nullptr) return;
  if (!m->is_number()) return Fail(*m, key, "float64");
  out = m->get<double>();
}

void ParamReader::Number(std::string_view key, std::optional<double>& out) {
  const json::Value* m = Member(key);
  if (m == nullptr) return;
  if (!m->is_number()) return Fail(*m, key, "float64");
  out = m->get<double>();
}

void ParamReader::Raw(std::string_view key, json::Value& out) {
  if (const json::Value* m = Member(key)) out = *m;
}

void ParamReader::Dynamic(std::string_view key, DynamicValue& out) {
  if (const json::Value* m = Member(key)) out = DynamicValue::FromJson(*m);
}

// For example, 1.5 "min" becomes 1.5 * 60 / 0.001 = 90000 ms. Unit names match exactly, so "SEC"
// gives zero.
std::chrono::milliseconds TimeUnitDuration(std::string_view unit, double value) {
  // The time category of the units catalog, in seconds per unit.
  struct TimeUnit {
    std::string_view name;
    double seconds;
  };
  static constexpr TimeUnit kUnits[] = {{"ms", 0.001}, {"sec", 1}, {"min", 60}, {"hours", 3600}};
  constexpr double kMsPerUnit = 0.001;
  const std::string_view from = unit.empty() ? std::string_view("ms") : unit;
  if (!std::isfinite(value)) return std::chrono::milliseconds(0);
  double ms = value;
  if (from != "ms") {
    const auto* u =
        std::find_if(std::begin(kUnits), std::end(kUnits), [&](const TimeUnit& t) { return t.name == from; });
    if (u == std::end(kUnits)) return std::chrono::milliseconds(0);
    // The same arithmetic as the conversion service: through the base unit, then into "ms".
    ms = value * u->seconds / kMsPerUnit;
    // A finite value can still overflow in the multiplication, as 1e306 "hours" does.
    if (!std::isfinite(ms)) return std::chrono::milliseconds(0);
  }
  // Whole milliseconds that still fit into a 64-bit count of nanoseconds.
  constexpr double kMaxMs = 9.2e12;
  // The cap of 9.2e12 ms is 9.2e18 ns, just under the int64 limit of about 9.22e18, so a caller
  // can convert the result to nanoseconds without overflow.
  return std::chrono::milliseconds(num::TruncateToInt64(std::clamp(ms, -kMaxMs, kMaxMs)));
}

double Seconds(std::chrono::nanoseconds d) {
  const std::int64_t ns = d.count();
  // Quotient and remainder are both cut toward zero and so never differ in sign: -1500000000 ns is
  // -1 plus -0.5. Splitting avoids rounding a large count to a double first.
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

MapBuilder::MapBuilder(std::size_t members) : map_(json::Value::object()) {
  // One more: the run's window id, which the engine adds to every event's data.
  map_.get_ref<json::Value::object_t&>().reserve(members + 1);
}

MapBuilder& MapBuilder::Add(std::string key, json::Value value) {
  if (map_.is_null()) map_ = json::Value::object();
  auto& members = map_.get_ref<json::Value::object_t&>();
  // Appending is right only for a key above the last one. An equal or smaller key, such as
  // "amount" after "value", goes through MapSet to replace the old value or find its place.
  if (!members.empty() && !(members.back().first < key)) {
    json::MapSet(map_, key, std::move(value));
  } else {
    members.emplace_back(std::move(key), std::move(value));
  }
  return *this;
}

json::Value MapBuilder::Take() {
  // Left null rather than a fresh empty object, which would cost an allocation per event.
  if (map_.is_null()) return json::Value::object();
  json::Value out = std::move(map_);
  // Set to null explicitly, because Add and Take both test for null to recognise an emptied
  // builder.
  map_ = json::Value();
  return out;
}

Result<double> ExtractValue(const json::Value& v) {
  if (v.is_number()) return v.get<double>();
  return Error("not a float");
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
    // 12.3456789 becomes 12345679 millionths, which split into 12 and 345679.
    const auto scaled = static_cast<std::uint64_t>(num::TruncateToInt64(std::round(std::fabs(x) * 1e6)));
    char buf[32];
    char* p = buf;
    // Testing the sign bit instead of x < 0 keeps the minus of -0.0, as "%f" does.
    if (std::signbit(x)) *p++ = '-';
    p = std::to_chars(p, buf + sizeof buf, scaled / 1000000).ptr;
    *p++ = '.';
    const std::uint64_t frac = scaled % 1000000;
    // Writes exactly six digits, so leading zeros stay: a fraction of 5000 millionths prints as
    // "005000".
    for (std::uint64_t div = 100000; div > 0; div /= 10) *p++ = static_cast<char>('0' + (frac / div) % 10);
    return std::string(buf, p);
  }
  return fmt::format("{:f}", x);
}

std::string Quote(std::string_view s) { return QuotedText(s); }

void WriteBackNumber(EngineContext& ctx, const std::string& id, double x) {
  // This is a local copy, so a changed number reaches the run only through SetVariable.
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

}  // namespace vm::automation
