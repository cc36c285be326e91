#pragma once
// The system-event recorder: one "system_events" row per plan lifecycle, device status or
// configuration change, critical error, start-up, shutdown and remote-link event, with a
// category, severity and source taken from the topic.
//
// Like the flow history it has an intake of its own, written by one task of the recorder in
// batches (one transaction each), in publish order. Rows carry the event's own time, normalised
// (see EventTime), in the process's zone. Start-up subscribes it before it announces
// "SYSTEM_STARTUP", so that event is recorded too.
//
//   SystemEventRecorder events(db);
//   (void)events.Subscribe(bus::GetBus());
//   ...
//   events.Stop();
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "core/bus.h"
#include "core/error.h"
#include "core/json.h"
#include "core/time_service.h"
#include "db/system_event_store.h"
#include "history/intake_task.h"

namespace vm::db {
class Database;
}

namespace vm::history {

// Category, severity and source of a topic's rows.
struct SystemEventKind {
  const char* category;
  const char* severity;
  const char* source;
};

// The fourteen topics the recorder takes.
const std::vector<std::string>& SystemEventTopics();
// The kind of a topic's rows; "DEVICE_UPDATED" with data "status" "online" counts as a hardware
// event. A topic outside the fourteen gets {"LIFECYCLE", "INFO", "System"}.
SystemEventKind KindOf(const std::string& topic, const json::Value& data);
// The row time of a bus timestamp: Unix milliseconds, unless that reads as a year before 2000 in
// the process's zone; then a value up to 10,000,000,000 is Unix seconds, a larger one stays
// milliseconds, and 0 or less is `now`.
Time EventTime(int64_t timestamp, Time now);
// "msg" when text; else the topic, ": " and "reason" when that is text; else empty.
std::string EventMessage(const std::string& topic, const json::Value& data);
// The row an event becomes (ID 0).
db::SystemEvent ToSystemEvent(const std::string& topic, const bus::EventPayload& e, Time now);

class SystemEventRecorder {
 public:
  // Both must outlive the recorder; `clock` stands in for a timestamp of 0 or less.
  explicit SystemEventRecorder(db::Database& db, IntakeOptions options = {}, const Clock& clock = SystemClock());
  // Stop().
  ~SystemEventRecorder();
  SystemEventRecorder(const SystemEventRecorder&) = delete;
  SystemEventRecorder& operator=(const SystemEventRecorder&) = delete;

  // Starts the writer task and subscribes the fourteen topics on `bus`; once.
  Status Subscribe(bus::EventBus& bus);
  // Writes what the intake still holds, then ends the task. Idempotent.
  void Stop();
  bool WaitIdle(std::stop_token stop = {}) { return task_.WaitIdle(std::move(stop)); }
  uint64_t Dropped() const { return task_.Dropped(); }

  // Writes one batch in one transaction, as the task does.
  void WriteBatch(std::span<const bus::IntakeItem> events);

 private:
  db::Database& db_;
  const Clock& clock_;
  IntakeTask task_;
};

}  // namespace vm::history
