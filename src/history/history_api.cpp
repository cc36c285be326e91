/*
 * Answers HTTP requests about the flow history stored in the sessions and execution_traces tables:
 * listing sessions and trace rows, finding the latest session, and deleting or editing records. A
 * handler reads its parameters, runs its SQL on the connection that s.db hands to a lambda, and
 * turns a failed result into an error reply; nothing is kept here between requests. Session lists
 * filtered by flow are also given durations measured from that flow's trace rows. Deleting or
 * editing a device's trace first looks the row up for that device, then changes it and recomputes
 * its buckets within one transaction.
 */
#include "history/history_api.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <sqlite3.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "core/json_decode.h"
#include "core/log.h"
#include "db/database.h"
#include "db/device_group.h"
#include "db/record_helpers.h"
#include "db/session_store.h"
#include "db/sql_values.h"
#include "db/trace_rows.h"
#include "history/bucket_recompute.h"
#include "history/tiers.h"

namespace vm::history {
namespace {

using namespace std::chrono;

// A stored span this much longer than its traces' span ended long after its last trace (a run
// cut by a crash and aborted at the next start): the last trace is the better end.
constexpr auto kEndSlack = seconds(120);

// The query value `key` as an integer, nullopt when absent or not one.
std::optional<int64_t> QueryInt(const http::Request& req, std::string_view key) {
  auto v = req.Query(key);
  if (!v) return std::nullopt;
  // Text that is no integer gives nullopt just like an absent value, so a caller's value_or covers
  // both: "limit=abc" lists the default number of rows.
  return ParseSettingInt(*v);
}

// An absent parameter and an empty one look the same to the callers, so "status=" filters nothing.
std::string QueryText(const http::Request& req, std::string_view key) { return req.QueryOr(key, ""); }

json::Value SessionList(const std::vector<db::Session>& sessions) {
  json::Value list = json::Value::array();
  for (const db::Session& s : sessions) list.push_back(s.ToJson());
  return list;
}

// The first and last trace time of each listed session among the flow's rows; sessions whose
// times do not read, or run backwards, have none.
struct TraceBounds {
  // `last` is never before `first`, because FlowTraceBounds skips such pairs; AddDurations relies
  // on this for a span that is not negative.
  Time first, last;
};
// Only rows of this flow are counted, so a session that also holds other flows' rows is measured
// by this flow's part alone. The ids travel as one JSON array that json_each unfolds, which keeps
// the statement at two parameters however many sessions are listed.
std::unordered_map<std::string, TraceBounds> FlowTraceBounds(SQLite::Database& c, const std::string& flowId,
                                                             const std::vector<db::Session>& sessions) {
  json::Value ids = json::Value::array();
  for (const db::Session& s : sessions) ids.push_back(s.ID);
  SQLite::Statement q(c,
                      "SELECT session_id, MIN(timestamp) AS first_trace_at, MAX(timestamp) AS last_trace_at FROM "
                      "execution_traces WHERE flow_id = ? AND session_id IN (SELECT value FROM json_each(?)) GROUP BY "
                      "session_id");
  q.bind(1, flowId);
  q.bind(2, json::Dump(ids));
  std::unordered_map<std::string, TraceBounds> out;
  while (q.executeStep()) {
    auto first = db::ParseDbTime(db::ReadText(q.getColumn(1)));
    auto last = db::ParseDbTime(db::ReadText(q.getColumn(2)));
    // A session skipped here is missing from the map, and AddDurations then falls back to its
    // stored start and end.
    if (!first || !last || *last < *first) continue;
    out[db::ReadText(q.getColumn(0))] = TraceBounds{*first, *last};
  }
  return out;
}

double Seconds(Time::duration d) { return duration<double>(d).count(); }

// Changes the sessions in place, for the reply only; nothing is written back. Example: a session
// stored as 10:00:00 to 10:10:00 with traces from 10:00:01 to 10:00:31 has a traced span of 30 s
// and a stored one of 600 s. The difference of 570 s exceeds kEndSlack, so the end becomes
// 10:00:31 and the duration 30. With a stored end of 10:00:40 the difference is 10 s and that end
// stays. A session without an end gets its last trace as one.
void AddDurations(std::vector<db::Session>& sessions, const std::unordered_map<std::string, TraceBounds>& bounds) {
  for (db::Session& s : sessions) {
    auto b = bounds.find(s.ID);
    if (b != bounds.end()) {
      const auto traced = b->second.last - b->second.first;
      s.DurationSeconds = Seconds(traced);
      if (!s.EndTime || (*s.EndTime - s.StartTime) - traced > kEndSlack) s.EndTime = b->second.last;
    } else if (s.EndTime && *s.EndTime >= s.StartTime) {
      // Reached only without trace bounds. A session that has no end, or one before its start,
      // keeps the duration it was read with.
      s.DurationSeconds = Seconds(*s.EndTime - s.StartTime);
    }
  }
}

// The value columns one of which a row of a device's history carries. The unary plus keeps the
// planner on the device and label indexes instead of the partial indexes of these columns.
constexpr const char* kCarriesValue =
    "(+sensor_val IS NOT NULL OR +actuator_ml IS NOT NULL OR +actuator_doses IS NOT NULL OR +actuator_duration IS "
    "NOT NULL OR +captured_flow IS NOT NULL)";

std::optional<int64_t> TraceIdParam(const http::Request& req) { return ParseSettingInt(req.Param("traceId")); }

// One reply for a malformed id, an unknown trace and a trace of another device, so the caller
// cannot tell these apart.
http::Response TraceNotFound() { return http::FailReply(404, "Trace not found or does not belong to this device"); }

// The edit of a trace's values in its data: "sensorVal", "actuatorMl", "capturedFlow", "startVal"
// and "endVal", each optional.
struct TraceEdit {
  // An empty field leaves the stored value alone, which is different from an edit to 0.
  std::optional<double> sensorVal, actuatorMl, capturedFlow, startVal, endVal;
};

// Each key is paired with the field it fills, so a new editable value needs a line in this table
// and its use in ApplyTraceEdit. The first member in table order that is not a number ends the
// reading with an error. An object with none of the keys is a valid edit that sets no value.
Result<TraceEdit> ReadTraceEdit(const json::Value& body) {
  if (Status st = json::ObjectBody(body, "UpdateTraceRequest"); !st) return st.error();
  TraceEdit e;
  const std::pair<const char*, std::optional<double>*> fields[] = {{"sensorVal", &e.sensorVal},
                                                                   {"actuatorMl", &e.actuatorMl},
                                                                   {"capturedFlow", &e.capturedFlow},
                                                                   {"startVal", &e.startVal},
                                                                   {"endVal", &e.endVal}};
  for (const auto& [key, out] : fields) {
    const json::Value* v = json::FindFieldMember(body, key);
    if (v == nullptr) continue;
    if (!v->is_number()) return json::MismatchError(*v, "UpdateTraceRequest", key, "float64");
    *out = v->get<double>();
  }
  return e;
}

// A missing key is created, and a value of another type is replaced by an empty object, so the
// caller can assign members at once. The reference points into `parent` and must not be used after
// `parent` is moved from.
json::Value& ObjectAt(json::Value& parent, const char* key) {
  json::Value& v = parent[key];
  if (!v.is_object()) v = json::Value::object();
  return v;
}

double NumberOr0(const json::Value& obj, const char* key) {
  const json::Value* v = json::NumberMember(obj, key);
  return v != nullptr ? v->get<double>() : 0;
}

// Builds the new data from the stored text, keeping every member the edit does not touch; text
// that does not parse to an object starts as an empty one. Example: with start_val 2 and end_val 5
// stored, an edit of endVal 7.5 gives delta 5.5, even when the same edit carries a capturedFlow of
// 9.
json::Value ApplyTraceEdit(const std::string& dataJson, const TraceEdit& e) {
  json::Value data = json::Value::object();
  if (auto parsed = json::TryParse(dataJson); parsed && parsed->is_object()) data = std::move(*parsed);
  json::Value inputs = data.contains("inputs") && data["inputs"].is_object() ? data["inputs"] : json::Value::object();
  json::Value outputs =
      data.contains("outputs") && data["outputs"].is_object() ? data["outputs"] : json::Value::object();
  if (e.sensorVal) ObjectAt(outputs, "reading_standard")["val"] = *e.sensorVal;
  if (e.actuatorMl) outputs["targetMl"] = *e.actuatorMl;
  if (e.capturedFlow) ObjectAt(inputs, "sensor_capture")["delta"] = *e.capturedFlow;
  if (e.startVal || e.endVal) {
    json::Value& capture = ObjectAt(inputs, "sensor_capture");
    if (e.startVal) capture["start_val"] = *e.startVal;
    if (e.endVal) capture["end_val"] = *e.endVal;
    // After "capturedFlow": the two ends decide the delta.
    capture["delta"] = NumberOr0(capture, "end_val") - NumberOr0(capture, "start_val");
  }
  // Both objects are put back whether edited or not, so a row that lacked "inputs" or "outputs",
  // or held something other than an object there, has both as objects afterwards.
  data["inputs"] = std::move(inputs);
  data["outputs"] = std::move(outputs);
  return data;
}

// A row that is gone reads as empty text, which ApplyTraceEdit treats like unreadable data; the
// later UPDATE then matches no row and the request ends in a 404.
std::string DataJsonOf(SQLite::Database& c, int64_t id) {
  SQLite::Statement q(c, "SELECT data_json FROM execution_traces WHERE id = ?");
  q.bind(1, static_cast<int64_t>(id));
  return q.executeStep() ? db::ReadText(q.getColumn(0)) : std::string();
}

}  // namespace

json::Value OkEnvelope(json::Value data) {
  json::Value body = json::Value::object();
  body["data"] = std::move(data);
  body["success"] = true;
  return body;
}

http::Response GetSessions(const HistoryServices& s, http::Request& req) {
  const std::string status = QueryText(req, "status"), programId = QueryText(req, "programId"),
                    type = QueryText(req, "type"), flowId = QueryText(req, "flowId");
  int64_t limit = QueryInt(req, "limit").value_or(100);
  // A limit out of range falls back to the default instead of being clamped: 501 gives 100 rows,
  // not 500.
  if (limit < 1 || limit > 500) limit = 100;

  auto sessions = s.db.Try([&](SQLite::Database& c) {
    // The always-true condition lets each filter append its own " AND ...". Request values never
    // enter the SQL text; they are bound below.
    std::string sql = std::string("SELECT ") + db::kSessionColumns + " FROM sessions WHERE 1 = 1";
    if (!status.empty()) sql += " AND status = ?";
    if (!programId.empty()) sql += " AND program_id = ?";
    if (!type.empty()) sql += " AND type = ?";
    if (!flowId.empty()) sql += " AND id IN (SELECT DISTINCT session_id FROM execution_traces WHERE flow_id = ?)";
    sql += " ORDER BY start_time DESC LIMIT ?";
    SQLite::Statement q(c, sql);
    int i = 1;
    // This order must match the order in which the filters were appended, with the same test for
    // empty. With only status and flowId given, status is parameter 1, flowId 2 and the limit 3.
    for (const std::string* v : {&status, &programId, &type, &flowId})
      if (!v->empty()) q.bind(i++, *v);
    q.bind(i, static_cast<int64_t>(limit));
    std::vector<db::Session> out;
    while (q.executeStep()) out.push_back(db::ReadSessionRow(q));
    // Durations are measured only when a flow is asked for; otherwise the sessions go out as
    // stored.
    if (!flowId.empty() && !out.empty()) AddDurations(out, FlowTraceBounds(c, flowId, out));
    return out;
  });
  if (!sessions) return http::ErrorReply(500, sessions.error().Message());
  return http::Response::Json(200, SessionList(*sessions));
}

// An unknown session id is not an error here: it gives status 200 with an empty array. The row id
// orders traces that share a timestamp.
http::Response GetSessionTrace(const HistoryServices& s, http::Request& req) {
  const std::string id = req.Param("id");
  auto rows = s.db.Try([&](SQLite::Database& c) {
    SQLite::Statement q(c, "SELECT " + db::TraceRowColumns() +
                               " FROM execution_traces WHERE session_id = ? ORDER BY timestamp ASC, id ASC");
    q.bind(1, id);
    json::Value list = json::Value::array();
    while (q.executeStep()) list.push_back(db::ReadTraceRow(q).ToJson());
    return list;
  });
  if (!rows) return http::ErrorReply(500, rows.error().Message());
  return http::Response::Json(200, *rows);
}

// At least one of the three ids is required. A flow id narrows the trigger or window search, or
// stands alone.
http::Response GetLastSessionForTrigger(const HistoryServices& s, http::Request& req) {
  const std::string triggerId = QueryText(req, "triggerId"), windowId = QueryText(req, "windowId"),
                    flowId = QueryText(req, "flowId");
  if (triggerId.empty() && windowId.empty() && flowId.empty())
    return http::ErrorReply(400, "triggerId, windowId, or flowId is required");
  const bool includeRunning = req.QueryOr("includeRunning", "") == "true";

  auto found = s.db.Try([&](SQLite::Database& c) -> Result<db::Session> {
    // Sessions in a state other than these two are never returned, even with includeRunning.
    std::string sql = std::string("SELECT ") + db::kSessionColumns + " FROM sessions WHERE type = 'FLOW' AND " +
                      (includeRunning ? "status IN ('RUNNING', 'COMPLETED')" : "status = 'COMPLETED'");
    // The trigger decides when both are given.
    const std::string* scope = !triggerId.empty() ? &triggerId : (!windowId.empty() ? &windowId : nullptr);
    // Must pick the same column as `scope` above, whose value is bound first. With only a flow id
    // neither condition is added, `scope` is null and the flow id becomes parameter 1.
    if (!triggerId.empty()) {
      sql += " AND trigger_id = ?";
    } else if (!windowId.empty()) {
      sql += " AND window_id = ?";
    }
    if (!flowId.empty()) sql += " AND id IN (SELECT session_id FROM execution_traces WHERE flow_id = ?)";
    sql += " ORDER BY start_time DESC LIMIT 1";
    SQLite::Statement q(c, sql);
    int i = 1;
    if (scope != nullptr) q.bind(i++, *scope);
    if (!flowId.empty()) q.bind(i++, flowId);
    // Finding no row is turned into an error, so it leaves through the same 404 reply as a failed
    // query; "details" carries the text that differs.
    if (!q.executeStep()) return Error(std::string(db::kRecordNotFound));
    return db::ReadSessionRow(q);
  });
  if (!found)
    return http::Response::Json(404, json::Map({{"error", "No session found"}, {"details", found.error().Message()}}));

  const db::Session& session = *found;
  const json::Value start = db::FormatJsonTime(session.StartTime);
  const json::Value end = session.EndTime ? json::Value(db::FormatJsonTime(*session.EndTime)) : json::Value();
  json::Value data = json::Value::object();
  data["id"] = session.ID;
  data["sessionId"] = session.ID;
  data["status"] = session.Status;
  data["startTime"] = start;
  data["endTime"] = end;
  // The reply holds the session's fields twice, at the top level and under "data", so a change to
  // one set usually belongs in the other too.
  json::Value body = json::Value::object();
  body["success"] = true;
  body["sessionId"] = session.ID;
  body["status"] = session.Status;
  body["startTime"] = start;
  body["endTime"] = end;
  body["data"] = std::move(data);
  return http::Response::Json(200, body);
}

// Removes the trace rows and the session together or not at all. An id that matches nothing still
// reports success, since the counts of deleted rows are not looked at.
http::Response DeleteSession(const HistoryServices& s, http::Request& req) {
  const std::string id = req.Param("id");
  if (id.empty()) return http::ErrorReply(400, "Session ID required");

  auto outcome = s.db.Try([&](SQLite::Database& c) -> Status {
    // The transaction is opened by hand, so this runs under Try and not Transaction: SQLite
    // refuses a BEGIN inside an open transaction. IMMEDIATE takes the write lock now, not at the
    // first DELETE.
    c.exec("BEGIN IMMEDIATE");
    // Ends the transaction before the connection is given back. SQLite rolls back by itself on
    // some errors and is then in autocommit mode again, where another ROLLBACK would fail, hence
    // the check. The C call does not throw, so the first error is the one reported.
    auto fail = [&](const char* logText, const char* replyText, const std::exception& e) {
      if (sqlite3_get_autocommit(c.getHandle()) == 0)
        sqlite3_exec(c.getHandle(), "ROLLBACK", nullptr, nullptr, nullptr);
      if (logText != nullptr) log::Error(logText, {{"sessionId", id}, {"error", std::string(e.what())}});
      return Status(Error(std::string(replyText) + e.what()));
    };
    try {
      SQLite::Statement q(c, "DELETE FROM execution_traces WHERE session_id = ?");
      q.bind(1, id);
      q.exec();
    } catch (const std::exception& e) {
      return fail("Failed to delete session execution traces", "Failed to delete execution traces: ", e);
    }
    try {
      SQLite::Statement q(c, "DELETE FROM sessions WHERE id = ?");
      q.bind(1, id);
      q.exec();
    } catch (const std::exception& e) {
      return fail("Failed to delete session", "Failed to delete session: ", e);
    }
    try {
      c.exec("COMMIT");
    } catch (const std::exception& e) {
      // A COMMIT that fails, on a busy database for instance, can leave the transaction open, so
      // it needs the same rollback as a failed DELETE.
      return fail(nullptr, "Transaction commit failed: ", e);
    }
    return Status::Ok();
  });
  if (!outcome) return http::ErrorReply(500, outcome.error().Message());
  json::Value body = json::Value::object();
  body["success"] = true;
  body["message"] = "Session deleted successfully";
  return http::Response::Json(200, body);
}

http::Response GetDeviceHistory(const HistoryServices& s, http::Request& req) {
  const std::string deviceId = req.Param("id");
  int64_t limit = QueryInt(req, "limit").value_or(50);
  if (limit <= 0) limit = 50;
  // Too large a limit is clamped here, while zero or less falls back to the default: 5000 gives
  // 3000, and -1 gives 50.
  if (limit > 3000) limit = 3000;

  const db::DeviceGroup group = db::DeviceGroupOf(s.db, deviceId);
  auto rows = s.db.Try([&](SQLite::Database& c) {
    const std::string columns = db::TraceRowColumns(false);
    // Each branch has its own LIMIT, which loses nothing: a row among the newest 50 of both sets
    // is also among the newest 50 of its own. At most 100 rows then reach the merge, and UNION
    // drops a row found by both. The wrapping SELECT is needed because SQLite allows no ORDER BY
    // or LIMIT directly on a member of a UNION.
    auto branch = [&](bool label) {
      return "SELECT " + columns + " FROM execution_traces WHERE " + group.BranchSql(label) + " AND " + kCarriesValue +
             " ORDER BY timestamp DESC, id DESC LIMIT ?";
    };
    // The device's rows and the label's rows apart, each the newest first over its own index,
    // then merged: the OR of the two would sort every row of the group first.
    const std::string sql = group.HasLabel() ? "SELECT * FROM (" + branch(false) + ") UNION SELECT * FROM (" +
                                                   branch(true) + ") ORDER BY timestamp DESC, id DESC LIMIT ?"
                                             : branch(false);
    SQLite::Statement q(c, sql);
    q.bind(1, deviceId);
    q.bind(2, static_cast<int64_t>(limit));
    // The merged query has three more parameters: the label, its branch's limit and the limit of
    // the whole. The single branch has only the first two.
    if (group.HasLabel()) {
      q.bind(3, group.label);
      q.bind(4, static_cast<int64_t>(limit));
      q.bind(5, static_cast<int64_t>(limit));
    }
    std::vector<db::ExecutionTraceRow> list;
    list.reserve(static_cast<size_t>(limit));
    while (q.executeStep()) list.push_back(db::ReadTraceRow(q));
    return list;
  });
  if (!rows) return http::FailReply(500, rows.error().Message());
  // Up to 3,000 records of about 300 bytes each: written straight into the answer, without a
  // value of the whole list first.
  std::string out = R"({"data":[)";
  // A first estimate that spares repeated growth, 1,152,032 bytes for 3,000 rows; longer rows
  // still fit, as the string grows.
  out.reserve(rows->size() * 384 + 32);
  try {
    for (size_t i = 0; i < rows->size(); ++i) {
      if (i > 0) out += ',';
      (*rows)[i].WriteJson(out);
    }
  } catch (const json::EncodeError& e) {
    // Nothing has been sent yet, so the half-written text is dropped and the reply is a plain
    // error.
    return http::Response::Json(500, json::Map({{"error", std::string(e.what())}}));
  }
  out += R"(],"success":true})";
  return http::Response::Text(200, std::move(out), "application/json; charset=utf-8");
}

http::Response DeleteDeviceHistoryTrace(const HistoryServices& s, http::Request& req) {
  const std::string deviceId = req.Param("id");
  const std::optional<int64_t> traceId = TraceIdParam(req);
  if (!traceId) return TraceNotFound();
  // The row is read before it is deleted because RecomputeBucketsOf needs it afterwards, when the
  // table no longer holds it.
  auto found = s.db.Try([&](SQLite::Database& c) { return FindDeviceFoldRow(c, *traceId, deviceId); });
  if (!found || !found->has_value()) return TraceNotFound();

  auto deleted = s.db.Transaction([&](SQLite::Database& c) -> Result<bool> {
    SQLite::Statement q(c, "DELETE FROM execution_traces WHERE id = ? AND device_id = ?");
    q.bind(1, static_cast<int64_t>(*traceId));
    q.bind(2, deviceId);
    if (q.exec() == 0) return false;  // gone meanwhile
    if (Status st = RecomputeBucketsOf(c, **found, RecomputeRule::Deletion); !st) return st.error();
    return true;
  });
  if (!deleted) return http::FailReply(500, "Failed to delete trace: " + deleted.error().Message());
  if (!*deleted) return TraceNotFound();
  json::Value body = json::Value::object();
  body["success"] = true;
  return http::Response::Json(200, body);
}

// The body is checked before the trace is looked up, so a malformed body gives 400 even for an
// unknown trace.
http::Response UpdateDeviceHistoryTrace(const HistoryServices& s, http::Request& req) {
  std::string parseError;
  auto body = http::BindJson(req, &parseError);
  if (!body) return http::FailReply(400, "Invalid request body: " + parseError);
  auto edit = ReadTraceEdit(*body);
  if (!edit) return http::FailReply(400, "Invalid request body: " + edit.error().Message());

  const std::string deviceId = req.Param("id");
  const std::optional<int64_t> traceId = TraceIdParam(req);
  if (!traceId) return TraceNotFound();
  auto found = s.db.Try([&](SQLite::Database& c) -> std::optional<std::string> {
    if (!FindDeviceFoldRow(c, *traceId, deviceId)) return std::nullopt;
    return DataJsonOf(c, *traceId);
  });
  if (!found || !found->has_value()) return TraceNotFound();

  auto encoded = json::TryDump(ApplyTraceEdit(**found, *edit));
  if (!encoded) return http::FailReply(500, "Failed to marshal updated json: " + encoded.error().Message());

  // The errors made in this lambda start with "Failed to", which the reply below uses to tell them
  // from a failure of the transaction itself.
  auto saved = s.db.Transaction([&](SQLite::Database& c) -> Result<bool> {
    try {
      SQLite::Statement q(c, "UPDATE execution_traces SET data_json = ? WHERE id = ? AND device_id = ?");
      q.bind(1, *encoded);
      q.bind(2, static_cast<int64_t>(*traceId));
      q.bind(3, deviceId);
      if (q.exec() == 0) return false;
    } catch (const SQLite::Exception& e) {
      return Error(std::string("Failed to update trace: ") + e.what());
    }
    // The row as the generated columns now read it.
    std::optional<FoldRow> row;
    try {
      row = FindDeviceFoldRow(c, *traceId, deviceId);
    } catch (const SQLite::Exception& e) {
      return Error(std::string("Failed to aggregate: ") + e.what());
    }
    // The edit may leave a row that the lookup no longer returns; it is still saved, with no
    // recomputation here.
    if (!row) return true;
    if (Status st = RecomputeBucketsOf(c, *row, RecomputeRule::Edit); !st) return st.error();
    return true;
  });
  // "Failed to aggregate: disk I/O error" is passed on as it is, while a bare "database is locked"
  // becomes "Failed to update trace: database is locked".
  if (!saved) {
    const std::string& text = saved.error().Message();
    // A failed commit (or begin) is the row's failure: nothing of the edit was kept.
    const bool stepped = text.rfind("Failed to", 0) == 0;
    return http::FailReply(500, stepped ? text : "Failed to update trace: " + text);
  }
  if (!*saved) return TraceNotFound();
  json::Value reply = json::Value::object();
  reply["success"] = true;
  return http::Response::Json(200, reply);
}

}  // namespace vm::history
