#pragma once
// Finishing command-template texts with the value being written.
//
// The hardware service fills the wiring placeholders ("$CHANNEL", "$GAIN", "$ADDR") before a
// request is built; "$VALUE" is known only when the driver sends the request, so texts that still
// hold it are finished here.
#include <string>
#include <string_view>

#include "core/json.h"

namespace vm::board {

// A text that is one double-brace expression ("{{ ... }}", the inside not trimmed) becomes its
// value: a number as an integer (floating-point results truncated toward zero, clamped to the
// 64-bit range), a boolean or text as it is. When the expression fails, and for every other text,
// the text itself comes back. `variables` (an object, or null for none) names the values the
// expression may use.
json::Value EvaluateBracedText(std::string text, const json::Value& variables = json::Value());

// Replaces every "$VALUE" by `value` in plain decimal notation (the shortest form that reads back
// as the same number, never in exponent form: 1500000, 0.25), then evaluates a text wrapped in
// "{{" and "}}" without variables (EvaluateBracedText).
json::Value SubstituteRuntimeVariable(std::string_view text, double value);

// Every occurrence of `from` in `s` replaced by `to`.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to);

}  // namespace vm::board
