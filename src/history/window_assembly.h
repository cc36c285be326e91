#pragma once
// The second half of a window's details: from the run-event rows of the window's flows it works out
// which sensors the flows steered towards a target (and whether they got there), how each flow run
// moved them, which other sensors were read, and what each actuator used: millilitres, doses and run
// time. Everything comes from the rows' JSON data; nothing is asked of devices or flows.
//
//   WindowAssembly out = AssembleWindow(rows, flowNames, exits);
//
// The rows are read in one pass, as they come; the flows still take the order of a first pass over
// the condition and actuator-set rows followed by a second over the reading and block-end rows.
//
// The three lists come out ordered by device name (operations by flow id), so that two assemblies
// of the same rows read the same.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time_service.h"
#include "history/journal_records.h"

namespace vm::history {

// One row of the window as the assembly reads it, its texts as stored.
struct WindowTraceRow {
  int64_t ID = 0;
  std::string FlowID;
  std::string Timestamp;
  std::string EventType;
  std::string NodeLabel;
  std::string Data;  // the data's JSON text; anything but an object is skipped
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

// The assembly fed one row at a time, straight from a statement: each row's data is read for the
// members the assembly uses and nothing of the row is kept but what it adds to the totals.
//
//   WindowAssembler a;
//   while (q.executeStep()) a.Add(flowId, timestamp, eventType, nodeLabel, data);
//   WindowAssembly out = a.Finish(flowNames, exits);
class WindowAssembler {
 public:
  WindowAssembler();
  ~WindowAssembler();
  WindowAssembler(const WindowAssembler&) = delete;
  WindowAssembler& operator=(const WindowAssembler&) = delete;

  // The next row in id order; the texts are read during the call only.
  void Add(std::string_view flowId, std::string_view timestamp, std::string_view eventType, std::string_view nodeLabel,
           std::string_view data);
  // `flowNames` and `exits` by flow id.
  WindowAssembly Finish(const std::map<std::string, std::string>& flowNames,
                        const std::map<std::string, FlowExit>& exits);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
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
