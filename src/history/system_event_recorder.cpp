/*
 * Stores events from the bus as rows of the system-event log. An intake task subscribes to the
 * topics of one fixed table and hands over batches; each event is turned into a row whose
 * category, severity and source follow from its topic. A batch is written in one transaction, and
 * if that fails its rows are written singly, so that one failure does not cost the others.
 */
#include "history/system_event_recorder.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>

#include "core/log.h"
#include "db/database.h"

namespace vm::history {
namespace {

using namespace std::chrono;

// The keys are also the list of topics subscribed to, so an entry added here is both recorded and
// classified.
const std::map<std::string, SystemEventKind>& Kinds() {
  static const std::map<std::string, SystemEventKind> kinds = {
      {"PROGRAM_START", {"PLAN", "INFO", "ActivePlanService"}},
      {"PROGRAM_STOP", {"PLAN", "INFO", "ActivePlanService"}},
      {"PROGRAM_PAUSE", {"PLAN", "INFO", "ActivePlanService"}},
      {"PROGRAM_RESUME", {"PLAN", "INFO", "ActivePlanService"}},
      {"PROGRAM_LOADED", {"PLAN", "INFO", "ActivePlanService"}},
      {"PROGRAM_UNLOADED", {"PLAN", "INFO", "ActivePlanService"}},
      {"CRITICAL_ERROR", {"ERROR", "CRITICAL", "System"}},
      {"DEVICE_ONLINE", {"HARDWARE", "INFO", "HardwareService"}},
      {"DEVICE_OFFLINE", {"HARDWARE", "WARNING", "HardwareService"}},
      {"DEVICE_UPDATED", {"CONFIG", "INFO", "DeviceService"}},
      {"SYSTEM_STARTUP", {"LIFECYCLE", "INFO", "System"}},
      {"SYSTEM_SHUTDOWN", {"LIFECYCLE", "INFO", "System"}},
      {"VML_CONNECTED", {"VML", "INFO", "VMLClient"}},
      {"VML_DISCONNECTED", {"VML", "WARNING", "VMLClient"}},
  };
  return kinds;
}

// The instants a Time can hold, in whole units: a bus timestamp beyond them is read as the nearest.
template <typename Unit>
Time Clamped(int64_t count) {
  // The count is clamped before it is converted, because turning a huge value into Time's finer
  // ticks would overflow. Both ends lie one unit inside the range.
  const int64_t lo = duration_cast<Unit>(Time::min().time_since_epoch()).count() + 1;
  const int64_t hi = duration_cast<Unit>(Time::max().time_since_epoch()).count() - 1;
  return Time(duration_cast<Time::duration>(Unit(std::clamp(count, lo, hi))));
}

// floor, unlike a truncating cast, puts instants before 1970 on the right day.
int LocalYear(Time t) {
  const auto local = TimeZone::Local().ToLocal(t);
  return static_cast<int>(year_month_day(floor<days>(local)).year());
}

}  // namespace

const std::vector<std::string>& SystemEventTopics() {
  static const std::vector<std::string> topics = [] {
    std::vector<std::string> out;
    for (const auto& [topic, kind] : Kinds()) out.push_back(topic);
    return out;
  }();
  return topics;
}

SystemEventKind KindOf(const std::string& topic, const json::Value& data) {
  // An update that reports "online" is filed like DEVICE_ONLINE instead of as a configuration
  // change.
  if (topic == "DEVICE_UPDATED") {
    const std::string* status = json::StringMember(data, "status");
    if (status != nullptr && *status == "online") return {"HARDWARE", "INFO", "HardwareService"};
  }
  auto it = Kinds().find(topic);
  if (it == Kinds().end()) return {"LIFECYCLE", "INFO", "System"};
  return it->second;
}

// Works out the unit from the size. 1700000000000 read as milliseconds falls in 2023 and is kept;
// 1700000000 would fall in January 1970, so it is read as seconds and gives 2023 as well. Zero and
// small negative values give `now`.
Time EventTime(int64_t timestamp, Time now) {
  const Time asMillis = Clamped<milliseconds>(timestamp);
  if (LocalYear(asMillis) >= 2000) return asMillis;
  // Keeps older millisecond stamps: 500000000000 is in 1985, too early for the test above but too
  // large to be meant as seconds.
  if (timestamp > 10'000'000'000LL) return asMillis;
  if (timestamp > 0) return Clamped<seconds>(timestamp);
  return now;
}

std::string EventMessage(const std::string& topic, const json::Value& data) {
  if (!data.is_object()) return {};
  if (const std::string* msg = json::StringMember(data, "msg")) return *msg;
  if (const std::string* reason = json::StringMember(data, "reason")) return topic + ": " + *reason;
  return {};
}

db::SystemEvent ToSystemEvent(const std::string& topic, const bus::EventPayload& e, Time now) {
  const json::Value& data = e.DataOrNull();
  const SystemEventKind kind = KindOf(topic, data);
  db::SystemEvent row;
  row.Timestamp = EventTime(e.Timestamp, now);
  row.Category = kind.category;
  row.EventType = topic;
  row.Severity = kind.severity;
  row.Source = kind.source;
  row.Message = EventMessage(topic, data);
  // A payload that cannot be encoded is logged and the event is still stored, without its data.
  if (!data.is_null()) {
    try {
      row.DataJSON = json::Dump(data);
    } catch (const json::EncodeError& ex) {
      log::Warn("SystemEventRecorder: Failed to marshal payload data",
                {{"error", std::string(ex.what())}, {"type", topic}});
    }
  }
  return row;
}

SystemEventRecorder::SystemEventRecorder(db::Database& db, IntakeOptions options, const Clock& clock)
    : db_(db),
      clock_(clock),
      task_("system events", std::move(options), [this](std::span<const bus::IntakeItem> b) { WriteBatch(b); }) {}

// The task calls back into this object, so it is stopped before the members it uses go away.
SystemEventRecorder::~SystemEventRecorder() { Stop(); }

Status SystemEventRecorder::Subscribe(bus::EventBus& bus) { return task_.Start(bus, SystemEventTopics()); }

void SystemEventRecorder::Stop() { task_.Stop(); }

void SystemEventRecorder::WriteBatch(std::span<const bus::IntakeItem> events) {
  if (events.empty()) return;
  std::vector<db::SystemEvent> rows;
  rows.reserve(events.size());
  for (const bus::IntakeItem& item : events) rows.push_back(ToSystemEvent(item.topic, item.payload, clock_.Now()));

  // Logs a row that fails and carries on, so the rest of the batch can still be committed.
  auto insert = [](SQLite::Database& c, db::SystemEventWriter& w, const db::SystemEvent& row, bool inBatch) {
    try {
      w.Insert(row);
    } catch (const SQLite::Exception& ex) {
      log::Error("SystemEventRecorder: Failed to save event",
                 {{"error", std::string(ex.what())}, {"type", row.EventType}});
      // The whole transaction is gone when SQLite has rolled it back: the batch starts over.
      if (inBatch && sqlite3_get_autocommit(c.getHandle()) != 0) throw;
    }
  };
  Status st = db_.Transaction([&](SQLite::Database& c) {
    db::SystemEventWriter w(c);
    for (const db::SystemEvent& row : rows) insert(c, w, row, true);
  });
  if (st.ok()) return;
  log::Warn("SystemEventRecorder: batch write failed, writing its events one by one",
            {{"events", json::Value(rows.size())}, {"error", st.error()}});
  for (const db::SystemEvent& row : rows) {
    // Each row is now written outside a common transaction, so those already stored remain when a
    // later one fails.
    Status one = db_.Try([&](SQLite::Database& c) {
      db::SystemEventWriter w(c);
      insert(c, w, row, false);
    });
    // Insert errors were already logged by the helper; this catches what fails around it, such as
    // setting up the writer.
    if (!one.ok())
      log::Error("SystemEventRecorder: Failed to save event", {{"error", one.error()}, {"type", row.EventType}});
  }
}

}  // namespace vm::history
