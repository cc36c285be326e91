#pragma once
// The rules every index calculator shares: how a number is tested against a trigger condition,
// the names of the trigger strategies, rounding, the risk-zone lookup, and how the settings and
// condition numbers that mean minutes or thresholds are read.
//
//   const bool fired = CompareIndexCondition(avg, condition, UpperBound::Ignore);
//   const double v = RoundHalfAway(raw, 2);
//   if (const CatalogRiskZone* z = FindRiskZone(zones, v)) { status = z->Status; }
//
// Numbers that become minutes are clamped before any time arithmetic: NaN is refused and values
// beyond a century are cut to it, which reaches back before any recorded history.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "db/template_trigger.h"
#include "indices/calculator.h"
#include "indices/catalog.h"

namespace vm::indices {

// --- trigger strategies ---

inline constexpr std::string_view kInstantaneous = "instantaneous";
inline constexpr std::string_view kMovingAverage = "moving_average";
inline constexpr std::string_view kStressDuration = "stress_duration";
inline constexpr std::string_view kDewPointMargin = "dew_point_margin";
inline constexpr std::string_view kStepAccumulator = "step_accumulator";
inline constexpr std::string_view kAbsoluteValue = "absolute_value";
inline constexpr std::string_view kDailyProgress = "daily_progress";
inline constexpr std::string_view kRelativeDryback = "relative_dryback";

// The condition's strategy, or `fallback` (the calculator's default) when it is empty.
std::string_view EffectiveStrategy(const db::TriggerCondition& condition, std::string_view fallback);

// --- the condition comparison ---

// Whether "between" takes "valueMax" as its upper bound. Where "valueMax" carries a window or a
// threshold instead ("moving_average" and "stress_duration" of ltd and vpd), it does not.
enum class UpperBound { Apply, Ignore };

// Tests `v` against the condition's operator, matched as exact text: "<", ">", "=" or "==", ">=",
// "<=", "!=", "between" (value ≤ v ≤ valueMax; without valueMax, or with UpperBound::Ignore, v ≥
// value). Any other operator ("=>", "≥", "BETWEEN") never fires, nor does a v that is NaN or
// infinite.
bool CompareIndexCondition(double v, const db::TriggerCondition& condition, UpperBound bound = UpperBound::Apply);

// A compared value as a calculator answers it: fired when `fired`, unless the value is not a
// finite number, which answers not fired, 0 and "result is not a finite number".
TriggerEvaluation Judged(bool fired, double value);

// --- the index behind a condition ---

inline constexpr std::string_view kIndexPrefix = "index:";

// The index id a condition's sensor id names: "index:<id>" loses its prefix when something follows
// it; any other text is taken as the id itself.
std::string IndexIdOf(std::string_view sensorId);

// --- numbers ---

// Half away from zero to `decimals` places (value × 10^decimals, rounded, ÷ 10^decimals).
double RoundHalfAway(double value, int decimals);

// The first zone, in list order, with min ≤ value < max; null when none (or value is NaN).
const CatalogRiskZone* FindRiskZone(const std::vector<CatalogRiskZone>& zones, double value);

// The result of a computation whose arithmetic had no finite answer: no value, status "error".
ComputeResult NotFiniteResult();
inline constexpr std::string_view kNotFiniteMessage = "result is not a finite number";

// The longest window, in minutes, that any reading of the history takes: a century.
inline constexpr int64_t kLongestWindowMinutes = int64_t{100} * 366 * 24 * 60;

// The whole part of a number of minutes, cut to kLongestWindowMinutes; nullopt unless the number
// is > 0 (NaN included). 0.5 gives 0.
std::optional<int64_t> WholeMinutes(double minutes);

// A trigger's window from its "valueMax": its whole minutes when present and > 0, else `fallback`.
int64_t WindowFromValueMax(const std::optional<double>& valueMax, int64_t fallback);

// A setting that counts minutes ("window"): a JSON number > 0 (its whole part), or a text of a
// decimal integer > 0; nullopt otherwise. Clamped like WholeMinutes.
std::optional<int64_t> MinutesSetting(const json::Value& settings, std::string_view key);

// A setting that is a positive number ("threshold"): a JSON number > 0, or a non-empty text that
// reads as a finite decimal number > 0; nullopt otherwise.
std::optional<double> PositiveNumberSetting(const json::Value& settings, std::string_view key);

// A text that is exactly one decimal number (a leading "+" allowed); nullopt otherwise. Finite
// or not, as written ("inf").
std::optional<double> ParseDecimal(std::string_view text);

// "%.<decimals>f" of a number.
std::string FixedText(double value, int decimals);

}  // namespace vm::indices
