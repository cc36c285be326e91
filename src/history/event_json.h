#pragma once
// The JSON text of recorded event data.
#include <string>

#include "core/json.h"

namespace vm::history {

// json::Dump of `v`, with every NaN or infinite number written as null: such a number cannot be
// written as JSON, and losing the whole row for it would lose the rest of the event too.
std::string DumpRecorded(const json::Value& v);

}  // namespace vm::history
