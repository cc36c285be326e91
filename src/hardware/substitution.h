#pragma once
// Filling the wiring placeholders of command templates before a request is built.
//
// Texts in the command entries of device templates and expander definitions may name "$CHANNEL",
// "$GAIN" and "$ADDR", alone or inside an expression between double braces ("{{ $CHANNEL - 1 }}").
// The hardware service fills these from the device's configuration; "$VALUE" (the value being
// written) is left for the driver, which finishes such texts with SubstituteRuntimeVariable when
// it sends the request
// (board::SubstituteRuntimeVariable in board/runtime_substitution.h).
#include <string_view>

#include "core/json.h"

namespace vm::hardware {

// Replaces "$CHANNEL", "$GAIN" and "$ADDR" (case-sensitive, every occurrence, in that order) by
// the decimal form of `vars`' members "channel", "gain" and "addr". A member counts when it is an
// integer or a finite floating-point number (truncated toward zero, clamped to the 64-bit range);
// a missing member or one of another type leaves its placeholder as it is.
//
// When the result begins with "{{" and ends with "}}", the text between them is evaluated
// (EvaluateExpression): a number comes back as an integer (floating-point results truncated toward
// zero), a boolean or text as it is. When the expression fails (for instance on a "$VALUE" still in
// it) the substituted text, braces included, comes back as text. Any other text comes back as
// text: "$CHANNEL" alone with channel 3 gives the text "3".
json::Value SubstituteVariables(std::string_view text, const json::Value& vars);

// A new list of the same length as `steps`. An object element is rebuilt member by member (same
// order): text members holding "$" or "{{" become SubstituteVariables of them; list members are
// copied element by element, with their text elements holding "$" or "{{" treated the same way;
// other members are copied. Elements that are not objects are copied. A `steps` that is not a
// list is returned as it is.
json::Value DuplicateAndSubstitute(const json::Value& steps, const json::Value& vars);

}  // namespace vm::hardware
