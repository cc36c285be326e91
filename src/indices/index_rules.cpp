/*
 * Holds the rules the index calculators share: comparing a value with a trigger condition,
 * rounding, finding a risk zone and reading settings. The setting readers return nothing for a
 * missing or unusable value, so that callers choose their own default with value_or. Non-finite
 * numbers are turned into an error or a plain "not fired" before they can reach a comparison.
 */
#include "indices/index_rules.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

namespace vm::indices {

std::string_view EffectiveStrategy(const db::TriggerCondition& condition, std::string_view fallback) {
  return condition.Strategy.empty() ? fallback : std::string_view(condition.Strategy);
}

bool CompareIndexCondition(double v, const db::TriggerCondition& c, UpperBound bound) {
  // Without this a NaN would satisfy "!=" and an infinity would satisfy ">".
  if (!std::isfinite(v)) return false;
  const std::string& op = c.Operator;
  if (op == "<") return v < c.Value;
  if (op == ">") return v > c.Value;
  if (op == "=" || op == "==") return v == c.Value;
  if (op == ">=") return v >= c.Value;
  if (op == "<=") return v <= c.Value;
  if (op == "!=") return v != c.Value;
  if (op == "between") {
    // With no upper bound, or one to be ignored, "between" means "at least"; otherwise both ends
    // are included.
    if (bound == UpperBound::Ignore || !c.ValueMax) return v >= c.Value;
    return v >= c.Value && v <= *c.ValueMax;
  }
  return false;
}

TriggerEvaluation Judged(bool fired, double value) {
  if (!std::isfinite(value)) return TriggerEvaluation{false, 0, Error(std::string(kNotFiniteMessage))};
  return TriggerEvaluation{fired, value, std::nullopt};
}

std::string IndexIdOf(std::string_view sensorId) {
  // A bare prefix with nothing after it is kept, so the id does not become empty.
  if (sensorId.size() > kIndexPrefix.size() && sensorId.starts_with(kIndexPrefix))
    sensorId.remove_prefix(kIndexPrefix.size());
  return std::string(sensorId);
}

// With one decimal 0.25 becomes 0.3 and −0.25 becomes −0.3. Scaling a huge value can overflow to
// infinity, so finiteness has to be tested on the result.
double RoundHalfAway(double value, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::round(value * scale) / scale;  // std::round rounds halves away from zero
}

const CatalogRiskZone* FindRiskZone(const std::vector<CatalogRiskZone>& zones, double value) {
  for (const auto& z : zones)
    if (z.Min <= value && value < z.Max) return &z;
  return nullptr;
}

ComputeResult NotFiniteResult() {
  return ComputeResult{std::nullopt, "", "error", "Calculation error: " + std::string(kNotFiniteMessage)};
}

std::optional<int64_t> WholeMinutes(double minutes) {
  if (!(minutes > 0)) return std::nullopt;  // NaN fails this too
  // The cap comes before the cast, since casting a double too large for int64_t is undefined;
  // infinity ends here too.
  if (minutes >= static_cast<double>(kLongestWindowMinutes)) return kLongestWindowMinutes;
  return static_cast<int64_t>(minutes);  // in range: the cast drops the fraction
}

int64_t WindowFromValueMax(const std::optional<double>& valueMax, int64_t fallback) {
  if (!valueMax) return fallback;
  return WholeMinutes(*valueMax).value_or(fallback);
}

namespace {

std::string_view WithoutPlus(std::string_view s) {
  // std::from_chars accepts no leading plus. One before another sign is left in place, so "+-5"
  // fails to parse instead of reading as −5.
  if (s.size() > 1 && s.front() == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  return s;
}

}  // namespace

std::optional<double> ParseDecimal(std::string_view text) {
  const std::string_view s = WithoutPlus(text);
  if (s.empty()) return std::nullopt;
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  // The whole text must be consumed, so "12px" is refused. "inf" and "nan" do parse, which leaves
  // the finiteness test to the caller.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return d;
}

std::optional<int64_t> MinutesSetting(const json::Value& settings, std::string_view key) {
  const json::Value* v = json::Member(settings, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number()) return WholeMinutes(v->get<double>());
  if (!v->is_string()) return std::nullopt;
  const std::string_view s = WithoutPlus(v->get_ref<const std::string&>());
  if (s.empty()) return std::nullopt;
  int64_t n = 0;
  // Text must be a whole number: "45.9" is refused here, while the JSON number 45.9 gives 45
  // above.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || n <= 0) return std::nullopt;
  return std::min(n, kLongestWindowMinutes);
}

std::optional<double> PositiveNumberSetting(const json::Value& settings, std::string_view key) {
  const json::Value* v = json::Member(settings, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number()) {
    const double d = v->get<double>();
    return d > 0 ? std::optional<double>(d) : std::nullopt;
  }
  if (!v->is_string()) return std::nullopt;
  auto d = ParseDecimal(v->get_ref<const std::string&>());
  if (!d || !std::isfinite(*d) || !(*d > 0)) return std::nullopt;
  return d;
}

std::string FixedText(double value, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

}  // namespace vm::indices
