#pragma once
// Fills a registry with one instance of every index calculator built so far, in the catalog's
// order of types: "dewpoint", "dli", "dryback", "et0", "gdd", "ltd", "vpd". Start-up calls it once,
// before the indices service is made; nothing registers later.
//
//   auto history = std::make_shared<TraceHistory>(TraceHistory::Options{.db = &db, .time = &time});
//   RegisterCalculators(GetRegistry(), history);
#include <memory>

#include "indices/calculator.h"
#include "indices/trace_history.h"

namespace vm::indices {

void RegisterCalculators(Registry& registry, std::shared_ptr<const TraceHistory> history);

}  // namespace vm::indices
