#pragma once
// How blocks read their parameters during a run: a dynamic value against the run's variables,
// any value as a number, and a comparison that honours a variable's tolerance band.
//
//   Result<RunValue> left = ResolveValue(params.Variable, ctx);
//   CompareResult c = Compare(*left, ">=", RunValue(json::Value(7.0)));
//
// These are the only place where blocks interpret the kinds of run values. Pure but for
// ResolveValue's variable look-up.
#include <string>

#include "automation/block.h"
#include "automation/dynamic_value.h"
#include "core/error.h"

namespace vm::automation {

// A reference answers the variable's value as it is, or fails with "variable %s not found". A
// fixed non-empty text that is the id of a run variable answers that variable's value; any other
// fixed value answers itself (null for an absent parameter).
Result<RunValue> ResolveValue(const DynamicValue& dv, EngineContext& ctx);

// The number a value stands for, rounded to four decimals (halves away from zero): numbers as they
// are, texts parsed as floating-point numbers (out of range: an infinity of the sign; not a number:
// 0), a tolerance-carrying value by its value, every other kind 0.
double ToFloat(const RunValue& v);

struct CompareResult {
  bool Result = false;
  std::string TolMode;   // empty without a tolerance; "symmetric" for an empty mode
  double Tolerance = 0;  // the tolerance used
};

// A run value as event data carry it: the JSON value itself, or for a tolerance-carrying value
// the object {"Value", "Tolerance", "TolMode"}.
json::Value RunValueToJson(const RunValue& v);
json::Value RunValueToJson(RunValue&& v);

// Compares the numbers of `left` and `right` with "<", ">", "==", "!=", "<=" or ">="; any other
// operator is false. With a tolerance (the right value's when above 0, else the left value's)
// the operator is read against the band the mode sets around the right number.
CompareResult Compare(const RunValue& left, const std::string& op, const RunValue& right);

}  // namespace vm::automation
