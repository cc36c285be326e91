#pragma once
// The "program" part of a snapshot: which window and trigger of the loaded plan are active, and
// for every window and trigger the display texts the hub shows as they come (execution counts,
// skips, pacing, conditions with their live readings and small indicators, the flow a trigger
// runs, the window's fallback). Nothing here fails: unreadable parts are left empty, unknown
// devices, flows and indices get fall-back labels, and a failing index reads "N/A".
#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"
#include "db/active_plan_store.h"
#include "db/device_store.h"
#include "db/time_text.h"
#include "remote/snapshot.h"

namespace vm::remote {

struct ProgramInputs {
  db::Database& db;
  const std::vector<db::Device>* devices = nullptr;  // the device list already read; null: read here
  scheduling::MatcherIndices* indices = nullptr;     // null: every index reads "N/A"
  const TimeService* time = nullptr;                 // the averages' clock
  db::Time now{};                                    // for skips and the next check
};

// "1m", "2h", "2d", "45s", or "" for a period below one second.
std::string PeriodText(int64_t seconds);

json::Value BuildProgramState(const ProgramInputs& in, const db::ActivePlan& plan, const std::string& capturedAt,
                              const Standards& standards);

}  // namespace vm::remote
