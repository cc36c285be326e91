#pragma once
// A block parameter that holds either a fixed value or the name of a run variable.
//
// Written in the flow as "{{tankLevel}}" it refers to the variable with the id "tankLevel"; any
// other value is fixed. Only a reference that is the whole parameter counts: "level {{x}}" is the
// fixed text it reads. How a reference is looked up during a run is ResolveValue's
// (automation/values.h).
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace vm::automation {

struct DynamicValue {
  bool IsTemplate = false;  // a variable reference
  std::string VariableID;   // the text between the braces, exactly as written
  json::Value StaticValue;  // the fixed value; null for a reference and for an absent parameter

  // Never fails: a text longer than 4 bytes framed by "{{" and "}}" is a reference, any other
  // value is fixed, its numbers (at any depth) as doubles.
  static DynamicValue FromJson(const json::Value& v);
  // The same from JSON text; malformed text fails with the JSON reader's message.
  static Result<DynamicValue> Parse(std::string_view text);
};

}  // namespace vm::automation
