/*
 * Turns run context values into stored text and back, and loads them into an engine before a run.
 * Values take one of two ways: as row entries whose text is later parsed again, or straight to
 * runtime variables that must equal what such a row would read back as. Both ways meet in
 * ContextRowValue, so a change to the text form or to number parsing has to keep the two in step.
 * The last step sets each variable on the engine, either under its key as given or after resolving
 * a flow variable's name to its id. The functions share no state.
 */
#include "automation_service/flow_contexts.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "core/log.h"

namespace vm::automation {
namespace {

// "x_tolerance_mode" does not end in "_tolerance", so each suffix needs its own test when keys are
// filtered.
constexpr std::string_view kToleranceSuffix = "_tolerance";
constexpr std::string_view kToleranceModeSuffix = "_tolerance_mode";
constexpr const char* kMetaKey = "meta";
constexpr const char* kVariablesKey = "variables";

bool EndsWith(std::string_view s, std::string_view suffix) {
  // The length test must come first: with a shorter `s` the unsigned subtraction would wrap and
  // substr would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The JSON text of a value, for the values that have no number form; a value built in code that
// JSON cannot carry (NaN inside a list) falls back to the message form.
std::string JsonText(const json::Value& v) {
  try {
    return json::Dump(v);
  } catch (const json::EncodeError&) {
    return json::FormatV(v);
  }
}

// A decimal or hexadecimal magnitude without its sign; the whole of `body` must be read.
std::optional<double> ParseMagnitude(std::string_view body) {
  if (body.empty()) return std::nullopt;
  std::chars_format format = std::chars_format::general;
  // A bare "0x" is too short for this branch and goes on as decimal, where parsing stops at the
  // 'x' and the text is refused.
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
    body.remove_prefix(2);
    // A hexadecimal mantissa is a number only with its binary exponent.
    if (body.find_first_of("pP") == std::string_view::npos) return std::nullopt;
    format = std::chars_format::hex;
  }
  // from_chars would itself take a minus sign, "inf" or "nan". The caller has already removed one
  // sign and handled those words, so this keeps "--5" and "+-5" from passing as numbers.
  if (body.empty() || !(IsDigit(body[0]) || body[0] == '.' || format == std::chars_format::hex)) return std::nullopt;
  // The same for a sign behind the prefix, as in "0x-1p3".
  if (format == std::chars_format::hex && (body[0] == '+' || body[0] == '-')) return std::nullopt;
  double value = 0;
  const char* first = body.data();
  const char* last = body.data() + body.size();
  auto [end, ec] = std::from_chars(first, last, value, format);
  // Trailing characters make the text no number: "12 V" stays text. This comes before the range
  // test because from_chars reports the end of the matched pattern even when the value is out of
  // range.
  if (end != last) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Out of range both ways: a magnitude beyond the largest double is no number, one below the
    // smallest reads as what the nearest double is (zero or a subnormal).
    std::string copy(body);
    // strtod needs a terminated string and, for hexadecimal, the prefix removed above. "1e400"
    // becomes infinite and is refused; "1e-400" gives 0.
    if (format == std::chars_format::hex) copy = "0x" + copy;
    errno = 0;
    const double d = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(d)) return std::nullopt;
    return d;
  }
  if (ec != std::errc()) return std::nullopt;
  return value;
}

}  // namespace

// Integers pass through double, the type a numeric row reads back as, so beyond 2^53 neighbours
// merge: 9007199254740993 is written as 9007199254740992. Null, arrays and objects become JSON
// text.
std::string ContextValueText(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::string:
      return v.get<std::string>();
    case json::Value::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case json::Value::value_t::number_integer:
      return json::FormatNumber(static_cast<double>(v.get<int64_t>()));
    case json::Value::value_t::number_unsigned:
      return json::FormatNumber(static_cast<double>(v.get<uint64_t>()));
    case json::Value::value_t::number_float:
      return json::FormatNumber(v.get<double>());
    default:
      return JsonText(v);
  }
}

// Accepts one optional sign, then infinity or NaN in any letter case, or a finite magnitude.
// Spaces are not trimmed, so " 5" is no number. Callers that need a finite value must check for it
// themselves.
std::optional<double> ParseContextNumber(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::optional<double> magnitude;
  if (EqualFoldAscii(text, "inf") || EqualFoldAscii(text, "infinity")) {
    magnitude = std::numeric_limits<double>::infinity();
  } else if (EqualFoldAscii(text, "nan")) {
    magnitude = std::numeric_limits<double>::quiet_NaN();
  } else {
    magnitude = ParseMagnitude(text);
  }
  if (!magnitude) return std::nullopt;
  return negative ? -*magnitude : *magnitude;
}

// The type is judged from the text alone: a string "007" comes back as the number 7, while "true"
// comes back as a string.
json::Value ContextRowValue(const std::string& text) {
  if (auto n = ParseContextNumber(text)) return *n;
  return text;
}

std::vector<db::ContextVarData> TestContextEntries(const std::map<std::string, VariableInput>& variables) {
  std::vector<db::ContextVarData> out;
  out.reserve(variables.size());
  for (const auto& [key, input] : variables) {
    out.push_back({key, ContextValueText(input.Value), input.Tolerance,
                   input.TolMode.empty() ? std::string(db::kDefaultTolMode) : input.TolMode});
  }
  return out;
}

// Folds companion keys into their variable: {"speed": 5, "speed_tolerance": 0.5} gives one entry
// with tolerance 0.5. A key with either suffix never becomes an entry itself, even when its base
// key is absent. Anything but an object gives an empty list.
std::vector<db::ContextVarData> FlowRunnerContextEntries(const json::Value& variables) {
  std::vector<db::ContextVarData> out;
  if (!variables.is_object()) return out;
  for (const auto& [key, value] : variables.items()) {
    if (key == kMetaKey || key == kVariablesKey) continue;
    if (EndsWith(key, kToleranceSuffix) || EndsWith(key, kToleranceModeSuffix)) continue;
    db::ContextVarData entry{key, ContextValueText(value), 0, db::kDefaultTolMode};
    if (auto it = variables.find(key + std::string(kToleranceSuffix)); it != variables.end()) {
      // NaN or an infinite tolerance would make every comparison fail or pass: read as none.
      if (auto t = ParseContextNumber(ContextValueText(*it)); t && std::isfinite(*t)) entry.Tolerance = *t;
    }
    if (auto it = variables.find(key + std::string(kToleranceModeSuffix)); it != variables.end() && it->is_string()) {
      entry.TolMode = it->get<std::string>();
    }
    out.push_back(std::move(entry));
  }
  // These two come last and always as JSON text, so a string here keeps its quotes and cannot read
  // back as a number.
  for (const char* special : {kMetaKey, kVariablesKey}) {
    if (auto it = variables.find(special); it != variables.end())
      out.push_back({special, JsonText(*it), 0, db::kDefaultTolMode});
  }
  return out;
}

// Gives the variables without a trip through the database. The result is never empty: input that
// yields no entries gets one variable with an empty id and empty text.
std::vector<ContextVariable> FlowRunnerContextVariables(const json::Value& variables) {
  // The value its row's text would read back as, without writing the text where it can be helped.
  auto value = [](const json::Value& v) -> json::Value {
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) return ContextRowValue(v.get<std::string>());
    return ContextRowValue(ContextValueText(v));
  };
  std::vector<ContextVariable> out;
  for (db::ContextVarData& entry : FlowRunnerContextEntries(variables)) {
    ContextVariable var{std::move(entry.VarID),
                        RuntimeVariable{json::Value(), entry.Tolerance, std::move(entry.TolMode)}};
    // Looks up by `var.VarID` because the entry's own id has been moved from; `entry.Value` is
    // still intact for the other branch.
    if (auto it = variables.find(var.VarID);
        it != variables.end() && var.VarID != kMetaKey && var.VarID != kVariablesKey) {
      var.Var.Value = value(*it);
    } else {
      var.Var.Value = ContextRowValue(entry.Value);  // "meta" and "variables": their JSON text
    }
    out.push_back(std::move(var));
  }
  // As the marker row of a stored context without variables reads back.
  if (out.empty()) out.push_back({"", RuntimeVariable{json::Value(""), 0, std::string(db::kDefaultTolMode)}});
  return out;
}

std::vector<ContextVariable> ContextRowVariables(const std::vector<db::ActiveFlowContext>& rows) {
  std::vector<ContextVariable> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back({row.VarID, ContextRowVariable(row)});
  return out;
}

// Maps names and ids to ids, so a context may use either. On a clash the later flow variable wins.
std::unordered_map<std::string, std::string> VariableIdLookup(const std::vector<Variable>& flowVariables) {
  std::unordered_map<std::string, std::string> lookup;
  for (const auto& v : flowVariables) {
    // Without this test an unnamed variable would claim the empty key, and the marker row's empty
    // id would resolve to it.
    if (!v.Name.empty()) lookup.insert_or_assign(v.Name, v.ID);
    lookup.insert_or_assign(v.ID, v.ID);
  }
  return lookup;
}

RuntimeVariable ContextRowVariable(const db::ActiveFlowContext& row) {
  return RuntimeVariable{ContextRowValue(row.Value), row.Tolerance, row.TolMode};
}

Status InjectContextByVarId(EngineContext& engine, const std::vector<db::ActiveFlowContext>& rows) {
  return InjectVariablesByVarId(engine, ContextRowVariables(rows));
}

// Sets variables in list order and stops at the first failure; those already set are not taken
// back here.
Status InjectVariablesByVarId(EngineContext& engine, std::vector<ContextVariable> variables) {
  for (ContextVariable& v : variables) {
    if (Status st = engine.SetVariable(v.VarID, std::move(v.Var)); !st) return st;
  }
  return {};
}

Status InjectContextByNameOrId(EngineContext& engine, const std::vector<db::ActiveFlowContext>& rows,
                               const std::vector<Variable>& flowVariables) {
  return InjectVariablesByNameOrId(engine, ContextRowVariables(rows), flowVariables);
}

// With a flow variable "speed" of id "v1", the key "speed" sets "v1"; an unknown key is set under
// itself. If both "speed" and "v1" are given, "v1" is set twice, in list order.
Status InjectVariablesByNameOrId(EngineContext& engine, std::vector<ContextVariable> variables,
                                 const std::vector<Variable>& flowVariables) {
  const auto lookup = VariableIdLookup(flowVariables);
  for (ContextVariable& v : variables) {
    const auto it = lookup.find(v.VarID);
    const std::string& target = it != lookup.end() ? it->second : v.VarID;
    // Has to run before SetVariable, which is handed the value by move.
    if (log::Enabled(log::Level::Debug)) {
      // The log line is JSON, which has no NaN or infinity: those show as their text.
      const json::Value& value = v.Var.Value;
      const bool plain = !value.is_number() || std::isfinite(value.get<double>());
      log::Debug("Injected Context Variable", {{"originalKey", v.VarID},
                                               {"targetID", target},
                                               {"value", plain ? value : json::Value(ContextValueText(value))}});
    }
    if (Status st = engine.SetVariable(target, std::move(v.Var)); !st) return st;
  }
  return {};
}

}  // namespace vm::automation
