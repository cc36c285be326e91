/*
 * Turns block parameters into run values, and run values into numbers, JSON and comparison
 * results. ResolveValue picks between a run variable and the fixed value; ToFloat reduces either
 * kind of run value to a double, parsing texts strictly. Compare passes both sides through
 * ToFloat, so it works on numbers already rounded to four decimals.
 */
#include "automation/values.h"

#include <locale.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace vm::automation {

namespace {

bool IsDigit(char c, bool hex) {
  // The cast matters: the ctype functions are undefined for a negative char, which bytes above 127
  // can be.
  return hex ? std::isxdigit(static_cast<unsigned char>(c)) != 0 : std::isdigit(static_cast<unsigned char>(c)) != 0;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The whole text is one floating-point literal: an optional sign, then decimal digits with an
// optional point and exponent, or "0x" hex digits with an optional point and a required "p"
// exponent; or "inf"/"infinity" with an optional sign; or "nan". No spaces anywhere.
bool IsFloatLiteral(std::string_view s) {
  // Tested before the sign is skipped, so "-nan" is not a literal and reads as 0.
  if (EqualsIgnoreCase(s, "nan")) return true;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const std::string_view body = s.substr(i);
  if (EqualsIgnoreCase(body, "inf") || EqualsIgnoreCase(body, "infinity")) return true;
  bool hex = false;
  if (body.size() >= 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
    hex = true;
    // For "0x1.8p1" the scan goes on at "1.8" and then needs the "p": the value is 1.5 times 2, so
    // 3. "0x10" has no exponent and is refused.
    i += 2;
  }
  size_t digits = 0;
  while (i < s.size() && IsDigit(s[i], hex)) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i], hex)) ++i, ++digits;
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, "." and "e5" do not.
  if (digits == 0) return false;
  const char expMark = hex ? 'p' : 'e';
  if (i < s.size() && std::tolower(static_cast<unsigned char>(s[i])) == expMark) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < s.size() && IsDigit(s[i], false)) ++i, ++expDigits;
    // "1e" and "1e+" are refused as a whole, where strtod would accept the leading 1.
    if (expDigits == 0) return false;
  } else if (hex) {
    return false;
  }
  // Anything left over refuses the text: "12 V" becomes 0, not the 12 that strtod would read from
  // its start.
  return i == s.size();
}

// A text as a double: 0 when it is not a number; out of range keeps the infinity of its sign.
double ParseNumberText(const std::string& s) {
  if (!IsFloatLiteral(s)) return 0;
  // The conversion must not follow the process locale's decimal mark.
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  if (cLocale == static_cast<locale_t>(0)) return std::strtod(s.c_str(), nullptr);
  return strtod_l(s.c_str(), nullptr, cLocale);
}

double NumberOf(const json::Value& v) {
  if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  if (v.is_number_float()) return v.get<double>();
  if (v.is_string()) return ParseNumberText(v.get_ref<const std::string&>());
  return 0;
}

// A tolerance of zero or below counts as none. The pointer looks into `v` and is good only while
// `v` lives.
const RuntimeVariable* WithTolerance(const RunValue& v) {
  const auto* rv = std::get_if<RuntimeVariable>(&v);
  return rv != nullptr && rv->Tolerance > 0 ? rv : nullptr;
}

}  // namespace

Result<RunValue> ResolveValue(const DynamicValue& dv, EngineContext& ctx) {
  if (dv.IsTemplate) {
    std::optional<RunValue> v = ctx.GetVariable(dv.VariableID);
    if (!v) return Error("variable " + dv.VariableID + " not found");
    return std::move(*v);
  }
  if (dv.StaticValue.is_string()) {
    const auto& text = dv.StaticValue.get_ref<const std::string&>();
    if (!text.empty()) {
      // Unlike a reference, a text that names no variable is no error: it falls through and
      // answers itself.
      if (std::optional<RunValue> v = ctx.GetVariable(text)) return std::move(*v);
    }
  }
  return RunValue(dv.StaticValue);
}

double ToFloat(const RunValue& v) {
  const json::Value& j =
      std::holds_alternative<RuntimeVariable>(v) ? std::get<RuntimeVariable>(v).Value : std::get<json::Value>(v);
  const double d = NumberOf(j);
  if (std::isinf(d) || std::isnan(d)) return d;
  // For example, 1.23456 becomes 12345.6, rounds to 12346 and comes back as 1.2346.
  return std::round(d * 10000) / 10000;
}

// The copy is a temporary, so this calls the moving overload below, not itself, and the caller's
// value stays whole.
json::Value RunValueToJson(const RunValue& v) { return RunValueToJson(RunValue(v)); }

json::Value RunValueToJson(RunValue&& v) {
  if (auto* j = std::get_if<json::Value>(&v)) return std::move(*j);
  auto& rv = std::get<RuntimeVariable>(v);
  json::Value out = json::Value::object();
  // Field order of the record, as the stored run data have always shown it.
  out["Value"] = std::move(rv.Value);
  out["Tolerance"] = rv.Tolerance;
  out["TolMode"] = std::move(rv.TolMode);
  return out;
}

CompareResult Compare(const RunValue& left, const std::string& op, const RunValue& right) {
  const RuntimeVariable* tol = WithTolerance(right);
  if (tol == nullptr) tol = WithTolerance(left);
  const double x = ToFloat(left);
  const double r = ToFloat(right);

  CompareResult out;
  if (tol == nullptr) {
    // An unknown operator matches no branch and leaves Result at its default, false.
    if (op == "<")
      out.Result = x < r;
    else if (op == ">")
      out.Result = x > r;
    else if (op == "==")
      out.Result = x == r;
    else if (op == "!=")
      out.Result = x != r;
    else if (op == "<=")
      out.Result = x <= r;
    else if (op == ">=")
      out.Result = x >= r;
    return out;
  }

  const double t = tol->Tolerance;
  out.TolMode = tol->TolMode.empty() ? "symmetric" : tol->TolMode;
  out.Tolerance = t;
  // Around a right number of 7 with tolerance 0.5 the band is 6.5 to 7.5; "+" or "positive" makes
  // it 7 to 7.5, "-" or "negative" 6.5 to 7. Any other mode keeps both sides. The band lies around
  // the right number even when the tolerance came from the left value.
  double low = r - t;
  double high = r + t;
  if (out.TolMode == "+" || out.TolMode == "positive") {
    low = r;
  } else if (out.TolMode == "-" || out.TolMode == "negative") {
    high = r;
  }
  // With the band 6.5 to 7.5, a left number of 7.2 satisfies "==", "<=" and ">=", but not "!=",
  // "<" or ">". The strict operators need a number outside the band.
  if (op == "==")
    out.Result = low <= x && x <= high;
  else if (op == "!=")
    out.Result = x < low || x > high;
  else if (op == "<")
    out.Result = x < low;
  else if (op == "<=")
    out.Result = x <= high;
  else if (op == ">")
    out.Result = x > high;
  else if (op == ">=")
    out.Result = x >= low;
  return out;
}

}  // namespace vm::automation
