/*
 * Decodes parameter records, converts time values and builds event maps for blocks. ParamReader
 * keeps its first error in err_; from then on each read does nothing, so a decoder can list all
 * its fields and check Done once at the end. Fields read before the error keep their new values,
 * so the record is usable only when Done succeeds.
 */
#include "automation/blocks/device_params.h"

#include <algorithm>
#include <cmath>

#include "core/json_decode.h"
#include "core/numbers.h"

namespace vm::automation {

ParamReader::ParamReader(const json::Value& params, std::string_view record) : params_(params), record_(record) {
  if (!params.is_null() && !params.is_object())
    err_ = Error("json: cannot unmarshal " + json::KindName(params) + " into value of type " + record_);
}

const json::Value* ParamReader::Member(std::string_view key) const {
  // Returning null once an error is set keeps the first error: the readers then stop before they
  // can reach Fail again.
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
  if (m->is_number_integer()) {
    out = m->get<std::int64_t>();
    return;
  }
  constexpr double kTwoPow63 = 9223372036854775808.0;
  if (m->is_number_float()) {
    const double d = m->get<double>();
    // Accepts a float only if it is whole: 5.0 gives 5, 5.5 fails. The upper bound is strict
    // because 2^63 is one past the largest int64, while -2^63 is itself a valid value.
    if (std::isfinite(d) && d == std::trunc(d) && d < kTwoPow63 && d >= -kTwoPow63) {
      out = static_cast<std::int64_t>(d);
      return;
    }
  }
  Fail(*m, key, "int");
}

void ParamReader::Raw(std::string_view key, json::Value& out) {
  if (const json::Value* m = Member(key)) out = *m;
}

void ParamReader::Dynamic(std::string_view key, DynamicValue& out) {
  if (const json::Value* m = Member(key)) out = DynamicValue::FromJson(*m);
}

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
    // A finite value can still overflow in the conversion, 1e308 hours for instance. In the usual
    // case 1.5 "min" gives 1.5 * 60 / 0.001 = 90000 ms.
    if (!std::isfinite(ms)) return std::chrono::milliseconds(0);
  }
  // Whole milliseconds that still fit into a 64-bit count of nanoseconds.
  constexpr double kMaxMs = 9.2e12;
  // The bound of 9.2e12 ms is 9.2e18 ns, just under the int64 limit of about 9.22e18. Negative
  // values stay negative.
  return std::chrono::milliseconds(num::TruncateToInt64(std::clamp(ms, -kMaxMs, kMaxMs)));
}

double Seconds(std::chrono::nanoseconds d) {
  // Splitting keeps the whole seconds exact; a nanosecond count above 2^53, about 104 days, could
  // be rounded if converted in one piece. 1500000000 ns gives 1 + 0.5.
  const std::int64_t ns = d.count();
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

MapBuilder& MapBuilder::Set(std::string key, json::Value value) {
  // Replacing in place keeps the keys unique, which Build relies on.
  for (auto& m : members_) {
    if (m.first == key) {
      m.second = std::move(value);
      return *this;
    }
  }
  members_.emplace_back(std::move(key), std::move(value));
  return *this;
}

json::Value MapBuilder::Build() {
  // The sort must come before the appends below, which keep the order they are given.
  std::stable_sort(members_.begin(), members_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json::Value out = json::Value::object();
  auto& obj = out.get_ref<json::Value::object_t&>();
  obj.reserve(members_.size());
  for (auto& m : members_) obj.emplace_back(std::move(m.first), std::move(m.second));
  members_.clear();
  return out;
}

Result<double> ExtractValue(const json::Value& v) {
  // No conversion is tried: the text "5" and a boolean both fail.
  if (v.is_number()) return v.get<double>();
  return Error("not a float");
}

}  // namespace vm::automation
