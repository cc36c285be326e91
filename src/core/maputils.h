#pragma once
// Copies of the JSON-shaped maps and lists that are handed from one task to another, so the
// receiver may change its copy while others read the source.
//
// json::Value has value semantics: a copy never shares nested maps or lists with its source, so
// a copy made here can never be changed through the source or the other way round.
#include <optional>

#include "core/json.h"

namespace vm::maputils {

// nullopt for no map; otherwise a copy holding every key with a copy of its value.
inline std::optional<json::Value> DeepCloneMap(const json::Value* map) {
  if (!map) return std::nullopt;
  return json::Value(*map);
}

inline json::Value DeepCloneValue(const json::Value& value) { return value; }

}  // namespace vm::maputils
