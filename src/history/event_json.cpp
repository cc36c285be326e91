#include "history/event_json.h"

#include <cmath>
#include <vector>

namespace vm::history {
namespace {

// Replaces non-finite numbers by null, walking with a stack of its own (no recursion), as Dump
// itself does.
void NullNonFinite(json::Value& root) {
  std::vector<json::Value*> todo{&root};
  while (!todo.empty()) {
    json::Value* v = todo.back();
    todo.pop_back();
    if (v->is_number_float()) {
      if (!std::isfinite(v->get<double>())) *v = nullptr;
    } else if (v->is_structured()) {
      for (auto& child : *v) todo.push_back(&child);
    }
  }
}

}  // namespace

std::string DumpRecorded(const json::Value& v) {
  try {
    return json::Dump(v);
  } catch (const json::EncodeError&) {
    json::Value copy = v;
    NullNonFinite(copy);
    return json::Dump(copy);
  }
}

}  // namespace vm::history
