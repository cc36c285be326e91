#include "history/historian.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>

#include <optional>
#include <utility>

#include "core/json.h"
#include "core/log.h"
#include "db/database.h"
#include "db/record_helpers.h"
#include "db/session_store.h"
#include "db/trace_store.h"
#include "history/event_json.h"

namespace vm::history {
namespace {

const std::string kFlowStart = "FLOW_START";
const std::string kFlowEnd = "FLOW_END";
const std::string kBlockEnd = "BLOCK_END";

// Runs known at once, beyond which the recorder forgets them all and asks the database again:
// more than this many runs in flight is far beyond any installation.
constexpr std::size_t kMaxOwnRuns = 256;

std::string BlockKey(const bus::EventPayload& e) {
  std::string key;
  key.reserve(e.SessionID.size() + 1 + e.NodeID.size());
  key.append(e.SessionID).append(1, '\n').append(e.NodeID);
  return key;
}

std::optional<std::string> NonEmptyString(const json::Value& obj, const char* key) {
  const std::string* s = json::StringMember(obj, key);
  if (s == nullptr || s->empty()) return std::nullopt;
  return *s;
}

// The row message: "msg", else "message", when text.
std::string RowMessage(const json::Value& data) {
  if (!data.is_object()) return {};
  if (const std::string* s = json::StringMember(data, "msg")) return *s;
  if (const std::string* s = json::StringMember(data, "message")) return *s;
  return {};
}

// Whether a stored block-end's data says it is the preliminary one of a witnessed actuator.
bool IsPreliminary(const std::string& dataJson) {
  // Most rows never were preliminary; their text lacks the word and needs no parsing.
  if (dataJson.find("\"preliminary\"") == std::string::npos) return false;
  auto data = json::TryParse(dataJson);
  if (!data || !data->is_object()) return false;
  auto outputs = data->find("outputs");
  if (outputs == data->end() || !outputs->is_object()) return false;
  const std::string* status = json::StringMember(*outputs, "witness_status");
  return status != nullptr && *status == "preliminary";
}

// After a failed statement inside a batch: SQLite has rolled the whole transaction back when the
// connection is in autocommit mode again, and then the batch must start over.
void RethrowIfTransactionLost(SQLite::Database& c, bool inBatch) {
  if (inBatch && sqlite3_get_autocommit(c.getHandle()) != 0) throw;
}

}  // namespace

const std::vector<std::string>& HistorianTopics() {
  static const std::vector<std::string> topics = {
      "FLOW_START",   "FLOW_END",  "BLOCK_START",  "BLOCK_END",  "LOG",       "ERROR",
      "LOOP_SUMMARY", "CONDITION", "ACTUATOR_SET", "LOOP_CYCLE", "LOOP_EXIT", "WAIT",
  };
  return topics;
}

HistorianService::HistorianService(db::Database& db, const TimeService& time, IntakeOptions options)
    : db_(db),
      time_(time),
      task_("flow history", std::move(options), [this](std::span<const bus::IntakeItem> b) { WriteBatch(b); }) {}

HistorianService::~HistorianService() { Stop(); }

Status HistorianService::Subscribe(bus::EventBus& bus) { return task_.Start(bus, HistorianTopics()); }

void HistorianService::Stop() { task_.Stop(); }

void HistorianService::WriteBatch(std::span<const bus::IntakeItem> events) {
  if (events.empty()) return;
  Status st = db_.Transaction([&](SQLite::Database& c) {
    db::TraceWriter traces(c);
    for (const bus::IntakeItem& item : events) Handle(c, traces, item, true);
  });
  if (st.ok()) return;
  // What the batch noted of its rows was rolled back with them.
  ForgetRuns();
  // Nothing of the batch was kept: write each event on its own, so one bad moment of the
  // database loses as little as it can.
  log::Warn("Historian: batch write failed, writing its events one by one",
            {{"events", json::Value(events.size())}, {"error", st.error()}});
  for (const bus::IntakeItem& item : events) {
    Status one = db_.Try([&](SQLite::Database& c) {
      db::TraceWriter traces(c);
      Handle(c, traces, item, false);
    });
    if (!one.ok()) log::Warn("Historian: Failed to write trace", {{"error", one.error()}});
  }
}

void HistorianService::Handle(SQLite::Database& c, db::TraceWriter& traces, const bus::IntakeItem& item, bool inBatch) {
  if (item.topic == kFlowStart) {
    HandleFlowStart(c, item.payload, inBatch);
  } else if (item.topic == kFlowEnd) {
    HandleFlowEnd(c, item.payload, inBatch);
  } else {
    HandleTrace(c, traces, item, inBatch);
  }
}

void HistorianService::HandleFlowStart(SQLite::Database& c, const bus::EventPayload& e, bool inBatch) {
  const json::Value& data = e.DataOrNull();
  if (!data.is_object()) {
    log::Error("Invalid payload for FLOW_START", {{"sessionId", e.SessionID}});
    return;
  }
  const ZonedTime now = time_.LocalNow();
  db::Session s;
  s.ID = e.SessionID.empty() ? db::NewRecordId() : e.SessionID;
  s.Type = "FLOW";
  s.Status = db::kSessionRunning;
  s.StartTime = now.instant;
  s.ParentSessionID = NonEmptyString(data, "parentSessionId");
  s.ProgramID = NonEmptyString(data, "programId");
  s.TriggerID = NonEmptyString(data, "triggerId");
  s.WindowID = NonEmptyString(data, "windowId");

  json::Value meta = json::Map();
  // The first of the three that is text names the run, an empty text included.
  for (const char* key : {"templateName", "name", "flowName"}) {
    if (const std::string* name = json::StringMember(data, key)) {
      json::MapSet(meta, "templateName", *name);
      break;
    }
  }
  for (const char* key : {"windowName", "triggerName"})
    if (const std::string* v = json::StringMember(data, key)) json::MapSet(meta, key, *v);
  if (auto it = data.find("variables"); it != data.end()) json::MapSet(meta, "variables", *it);
  if (!meta.empty()) s.MetaJSON = DumpRecorded(meta);

  try {
    db::InsertSession(c, s, now.Offset());
    if (ownRuns_.size() >= kMaxOwnRuns) ForgetRuns();
    ownRuns_.insert(s.ID);
  } catch (const SQLite::Exception& ex) {
    log::Error("Historian: Failed to create session", {{"error", std::string(ex.what())}, {"sessionId", s.ID}});
    RethrowIfTransactionLost(c, inBatch);
  }
}

void HistorianService::HandleFlowEnd(SQLite::Database& c, const bus::EventPayload& e, bool inBatch) {
  const ZonedTime now = time_.LocalNow();
  if (ownRuns_.erase(e.SessionID) > 0) {
    std::erase_if(preliminary_, [&](const auto& entry) {
      return entry.first.size() > e.SessionID.size() && entry.first.compare(0, e.SessionID.size(), e.SessionID) == 0 &&
             entry.first[e.SessionID.size()] == '\n';
    });
  }
  try {
    db::EndSession(c, e.SessionID, now.instant, now.Offset());
  } catch (const SQLite::Exception& ex) {
    log::Error("Historian: Failed to update session end",
               {{"error", std::string(ex.what())}, {"sessionId", e.SessionID}});
    RethrowIfTransactionLost(c, inBatch);
  }
}

void HistorianService::HandleTrace(SQLite::Database& c, db::TraceWriter& traces, const bus::IntakeItem& item,
                                   bool inBatch) {
  const bus::EventPayload& e = item.payload;
  const json::Value& data = e.DataOrNull();

  // The run context's window wins over a "windowId" of the data.
  const std::string* windowId = nullptr;
  if (e.Meta) {
    auto it = e.Meta->find("windowId");
    if (it != e.Meta->end() && !it->second.empty()) windowId = &it->second;
  }
  std::string dataJson;
  // The engine's events carry their window already: only a missing or other one needs a copy.
  const std::string* dataWindow = data.is_object() ? json::StringMember(data, "windowId") : nullptr;
  if (data.is_object() && (windowId == nullptr || (dataWindow != nullptr && *dataWindow == *windowId))) {
    dataJson = DumpRecorded(data);
  } else {
    json::Value row = data.is_object() ? data : json::Value::object();
    if (windowId != nullptr) json::MapSet(row, "windowId", *windowId);
    dataJson = DumpRecorded(row);
  }
  const std::string message = RowMessage(data);
  const ZonedTime now = time_.LocalNow();

  const bool blockEnd = item.topic == kBlockEnd && !e.SessionID.empty() && !e.NodeID.empty();
  if (blockEnd) {
    std::optional<int64_t> previous;
    try {
      previous = PreliminaryRow(traces, e);
    } catch (const SQLite::Exception& ex) {
      RethrowIfTransactionLost(c, inBatch);
      log::Warn("Historian: Failed to update preliminary trace", {{"error", std::string(ex.what())}});
    }
    if (previous) {
      bool replaced = false;
      try {
        replaced = traces.ReplaceBlockEnd(*previous, dataJson, now.instant, now.Offset(), message);
        if (replaced) {
          NoteBlockEnd(e, *previous, dataJson);
          log::Info("Historian: Successfully updated preliminary trace to final",
                    {{"sessionId", e.SessionID}, {"nodeId", e.NodeID}, {"id", json::Value(*previous)}});
        } else {
          preliminary_.erase(BlockKey(e));
        }
      } catch (const SQLite::Exception& ex) {
        log::Warn("Historian: Failed to update preliminary trace", {{"error", std::string(ex.what())}});
        RethrowIfTransactionLost(c, inBatch);
        return;
      }
      if (replaced) return;
      // The kept row is gone (deleted meanwhile): the block end is a row of its own, as when the
      // database holds no preliminary row of the block.
    }
  }

  db::ExecutionTrace row;
  row.SessionID = e.SessionID;
  row.FlowID = e.FlowID;
  row.Timestamp = now.instant;
  row.EventType = item.topic;
  row.NodeID = e.NodeID;
  row.NodeLabel = e.NodeLabel;
  row.Handle = e.Handle;
  row.Message = message;
  row.DataJSON = std::move(dataJson);
  try {
    const int64_t id = traces.Insert(row, now.Offset());
    if (blockEnd) NoteBlockEnd(e, id, row.DataJSON);
  } catch (const SQLite::Exception& ex) {
    log::Warn("Historian: Failed to write trace", {{"error", std::string(ex.what())}});
    RethrowIfTransactionLost(c, inBatch);
  }
}

std::optional<int64_t> HistorianService::PreliminaryRow(db::TraceWriter& traces, const bus::EventPayload& e) {
  if (ownRuns_.contains(e.SessionID)) {
    auto it = preliminary_.find(BlockKey(e));
    if (it == preliminary_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<db::BlockEndRow> newest = traces.NewestBlockEnd(e.SessionID, e.NodeID);
  if (!newest || !IsPreliminary(newest->DataJSON)) return std::nullopt;
  return newest->ID;
}

void HistorianService::NoteBlockEnd(const bus::EventPayload& e, int64_t id, const std::string& dataJson) {
  if (!ownRuns_.contains(e.SessionID)) return;
  if (IsPreliminary(dataJson)) {
    preliminary_.insert_or_assign(BlockKey(e), id);
  } else {
    preliminary_.erase(BlockKey(e));
  }
}

void HistorianService::ForgetRuns() {
  ownRuns_.clear();
  preliminary_.clear();
}

}  // namespace vm::history
