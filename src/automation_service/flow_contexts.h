#pragma once
// Run contexts: the variable values a caller stores for one flow under one context id before the
// run starts (db/flow_context.h keeps the rows), and what a start does with them. Two writers build
// the rows: the automation test API, from the request's "variables", and the scheduler's flow
// runner, from the plan's variable values of one flow. The start paths then set every row as a
// tolerance-carrying run variable on the run's engine, after the flow's own variables.
//
//   auto entries = FlowRunnerContextEntries(planValues);      // {"ph": 6.2, "ph_tolerance": "0.1"}
//   Status st = db::SaveContext(db, contextId, flowId, entries);
//   ...
//   auto rows = db::GetContext(db, contextId);
//   InjectContextByNameOrId(*engine, *rows, definition.Variables);   // scheduled runs
//   InjectContextByVarId(*engine, *rows);                             // test runs
//
// A value crosses the database as text: numbers in their shortest form (1e+06, 2.5e-05), true and
// false as words, text unchanged. At injection a text that reads whole as a number becomes that
// number again; everything else stays text.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "automation/block.h"
#include "automation/flow.h"
#include "automation/telemetry.h"
#include "core/error.h"
#include "core/json.h"
#include "db/flow_context.h"

namespace vm::db {
struct Flow;
}

namespace vm::automation {

// The text a context row keeps for a JSON value: a number (of any JSON number kind, as a 64-bit
// float) in its shortest form that reads back to the same value, in exponent form from 1e+06 and
// below 1e-04; "true" and "false"; text unchanged. Null, lists and objects keep their JSON text,
// which never reads back as a number.
std::string ContextValueText(const json::Value& v);

// The number a row's text stands for when the whole text reads as a 64-bit float: an optional sign,
// then decimal digits with an optional fraction and exponent, a hexadecimal mantissa after "0x"
// with its "p" exponent, or one of the words inf, infinity and nan in any letter case. A finite
// text too large for a double is no number. Leading or trailing spaces make it no number.
std::optional<double> ParseContextNumber(std::string_view text);

// The run value of a stored text: the number when it reads as one, else the text itself.
json::Value ContextRowValue(const std::string& text);

// One variable of a test request: "value" (any JSON value), "tolerance" (0 when absent), "tolMode"
// (empty when absent).
struct VariableInput {
  json::Value Value;
  double Tolerance = 0;
  std::string TolMode;
};

// The entries of a test context: one per variable, in the map's order; the value in its row text,
// the tolerance as given, the mode as given or "symmetric" when empty.
std::vector<db::ContextVarData> TestContextEntries(const std::map<std::string, VariableInput>& variables);

// The entries of a scheduled run from the flow's variable map (a JSON object; anything else gives
// no entries). One entry per key but "meta", "variables" and the keys ending in "_tolerance" or
// "_tolerance_mode", in the object's order: the value's row text; the tolerance from the companion
// "<key>_tolerance", whose row text must read as a finite number (else 0); the mode from the
// companion "<key>_tolerance_mode" when that is text, else "symmetric". Then, when present, one
// entry "meta" and one "variables" holding that member's JSON text, tolerance 0, "symmetric".
std::vector<db::ContextVarData> FlowRunnerContextEntries(const json::Value& variables);

// One variable of a scheduled run as it reaches the engine without crossing the database: the
// variable id the plan gives it and its run value, the same that its stored row would give
// (ContextRowVariable of the row FlowRunnerContextEntries builds for it).
struct ContextVariable {
  std::string VarID;
  RuntimeVariable Var;
};

// One scheduled run as it crosses from the scheduler: the id its variables are stored under (also
// its session id), its flow, those variables as values, and its meta (as StartContextSync's).
struct ScheduledRun {
  std::string ContextID;
  std::string FlowID;
  std::vector<ContextVariable> Variables;
  ContextMeta Meta;
  // The flow's row as the caller read it for its pre-flight, so the run is the flow it checked;
  // null: read here. A deleted row is refused as a missing one.
  const db::Flow* Flow = nullptr;
};

// The variables of a scheduled run, in the order and with the values of the rows
// FlowRunnerContextEntries builds from the same map: a number as its 64-bit float, a text that
// reads whole as a number as that number, any other text unchanged, true, false, null and
// structures as their text. No variable at all gives the empty variable of the marker row.
std::vector<ContextVariable> FlowRunnerContextVariables(const json::Value& variables);

// The variables of stored rows (ContextRowVariable of each).
std::vector<ContextVariable> ContextRowVariables(const std::vector<db::ActiveFlowContext>& rows);

// The variable a row is set under in a scheduled run: each flow variable's name (when not empty)
// and id lead to its id; of entries with the same text, the later variable's wins.
std::unordered_map<std::string, std::string> VariableIdLookup(const std::vector<Variable>& flowVariables);

// The run variable of one row: its value (ContextRowValue), its tolerance and its mode.
RuntimeVariable ContextRowVariable(const db::ActiveFlowContext& row);

// Sets every row, in order, under its var id unchanged (the test runs' start). A later row of the
// same id replaces an earlier one, and every row replaces what the flow gave that variable. The
// first failure of SetVariable ends the injection with its error.
Status InjectContextByVarId(EngineContext& engine, const std::vector<db::ActiveFlowContext>& rows);

// The same, but each var id is first looked up by variable name or id among the flow's variables
// (VariableIdLookup) and the row is set under the id found, or under the var id itself when none
// matches (the scheduled runs' start). Each injection is logged at DEBUG.
Status InjectContextByNameOrId(EngineContext& engine, const std::vector<db::ActiveFlowContext>& rows,
                               const std::vector<Variable>& flowVariables);
// The same for variables that did not cross the database; InjectVariablesByVarId as
// InjectContextByVarId.
Status InjectVariablesByVarId(EngineContext& engine, std::vector<ContextVariable> variables);
Status InjectVariablesByNameOrId(EngineContext& engine, std::vector<ContextVariable> variables,
                                 const std::vector<Variable>& flowVariables);

}  // namespace vm::automation
