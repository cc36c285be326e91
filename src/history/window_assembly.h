#pragma once
// The second half of a window's details: from the run-event rows of the window's flows it works out
// which sensors the flows steered towards a target (and whether they got there), how each flow run
// moved them, which other sensors were read, and what each actuator used: millilitres, doses and run
// time. Everything comes from the rows' JSON data; nothing is asked of devices or flows.
//
//   WindowAssembly out = AssembleWindow(rows, flowNames, exits);
//
// The three lists come out ordered by device name (operations by flow id), so that two assemblies
// of the same rows read the same.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/time_service.h"
#include "history/journal_records.h"

namespace vm::history {

// One row of the window as the assembly reads it.
struct WindowTraceRow {
  int64_t ID = 0;
  std::string FlowID;
  std::string Timestamp;  // the stored text
  std::string EventType;
  std::string NodeLabel;
  json::Value Data;  // the parsed data; anything but an object is skipped
};

// The message and time ("HH:MM:SS") of a flow's last loop exit.
struct FlowExit {
  std::string Message;
  std::string Time;
};

struct WindowAssembly {
  std::vector<ControlledParam> Controlled;
  std::vector<TelemetryParam> Telemetry;
  std::vector<ResourceUsage> Resources;
};

// `rows` in id order; `flowNames` and `exits` by flow id.
WindowAssembly AssembleWindow(const std::vector<WindowTraceRow>& rows,
                              const std::map<std::string, std::string>& flowNames,
                              const std::map<std::string, FlowExit>& exits);

// The time of day "HH:MM:SS" of a stored time, on the clock of the offset it was stored with
// ("2026-03-01 10:05:09.5+02:00" gives "10:05:09"); empty when the text does not read as a time.
std::string StoredClock(std::string_view text);
// The instant of a stored time; nullopt when it does not read.
std::optional<Time> StoredInstant(std::string_view text);

}  // namespace vm::history
