/*
 * Sorts a parameter into variable reference or fixed value; Parse only reads the text and leaves
 * that choice to FromJson.
 */
#include "automation/dynamic_value.h"

#include <vector>

namespace vm::automation {

namespace {

// Every number as a double, the one numeric kind of values read from a flow.
void NumbersAsDoubles(json::Value& root) {
  // An explicit stack keeps deep nesting off the call stack; the pointers stay valid because only
  // numbers are replaced and no container changes size.
  std::vector<json::Value*> pending{&root};
  while (!pending.empty()) {
    json::Value* v = pending.back();
    pending.pop_back();
    if (v->is_number_integer() || v->is_number_unsigned()) {
      *v = v->get<double>();
    } else if (v->is_structured()) {
      for (auto& child : *v) pending.push_back(&child);
    }
  }
}

}  // namespace

DynamicValue DynamicValue::FromJson(const json::Value& v) {
  DynamicValue out;
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    // "{{a}}" has 5 bytes and yields the id "a"; "{{}}" has just 4 and stays fixed text.
    if (s.size() > 4 && s.starts_with("{{") && s.ends_with("}}")) {
      out.IsTemplate = true;
      out.VariableID = s.substr(2, s.size() - 4);
      return out;
    }
  }
  out.StaticValue = v;
  NumbersAsDoubles(out.StaticValue);
  return out;
}

Result<DynamicValue> DynamicValue::Parse(std::string_view text) {
  std::string message;
  std::optional<json::Value> v = json::TryParse(text, &message);
  if (!v) return Error(message);
  return FromJson(*v);
}

}  // namespace vm::automation
