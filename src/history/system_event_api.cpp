/*
 * Turns HTTP requests into SQLite statements over the event log, the flow traces and their
 * sessions, and shapes the rows into JSON replies. Delete bodies are checked in full before the
 * database is touched and end in a 400 when malformed, while paging values out of range fall back
 * to defaults. A failing main query gives a 500; statistics and side lookups run as small queries
 * of their own whose failure does not fail the reply. The statistics and the grouped session list
 * share one scan that yields a row per session id of the traces. Trace deletion and the session
 * clean-up that follows it share one transaction.
 */
#include "history/system_event_api.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <set>
#include <unordered_map>

#include "core/json_decode.h"
#include "core/json_write.h"
#include "core/text.h"
#include "db/database.h"
#include "db/ghost_sessions.h"
#include "db/sql_like.h"
#include "db/sql_values.h"
#include "db/system_event_store.h"
#include "history/session_kinds.h"
#include "history/tiers.h"

namespace vm::history {
namespace {

// The columns "sortBy" may name; anything else sorts by time.
constexpr std::array<const char*, 5> kEventSortColumns = {"timestamp", "event_type", "severity", "source", "message"};

// An absent key gives nullopt, so the caller supplies its own default with value_or.
std::optional<int64_t> EventQueryInt(const http::Request& req, std::string_view key) {
  auto v = req.Query(key);
  if (!v) return std::nullopt;
  return ParseSettingInt(*v);
}

// A WHERE clause and the texts bound to it, in order.
struct Filter {
  // The always-true condition lets each further one be appended with AND, and leaves a valid
  // clause when no filter is given.
  std::string sql = " WHERE 1 = 1";
  std::vector<std::string> binds;
  // The condition becomes part of the SQL text, so it must be fixed text with exactly one
  // placeholder; the request's value goes into `binds`, whose order has to match the placeholders.
  void Add(const std::string& condition, std::string value) {
    sql += " AND " + condition;
    binds.push_back(std::move(value));
  }
  // Returns the first index still free. With two filters it binds 1 and 2 and returns 3, where
  // GetEvents puts the LIMIT, with the OFFSET at 4. It changes nothing in the filter, so the count
  // and the page can both be bound from it.
  int Bind(SQLite::Statement& q) const {
    int i = 1;
    for (const std::string& b : binds) q.bind(i++, b);
    return i;
  }
};

// --- request bodies ---

Result<bool> BodyBool(const json::Value& body, const char* record, const char* key) {
  // A missing key reads as false; only a value of another type is an error. A body can therefore
  // name just the option it wants.
  const json::Value* v = json::FindFieldMember(body, key);
  if (v == nullptr) return false;
  if (!v->is_boolean()) return json::MismatchError(*v, record, key, "bool");
  return v->get<bool>();
}

// A missing key reads as 0, which the delete handlers take as "no age given", since they act on
// days above zero only.
Result<int64_t> BodyInt(const json::Value& body, const char* record, const char* key) {
  const json::Value* v = json::FindFieldMember(body, key);
  if (v == nullptr) return int64_t{0};
  auto n = json::Int64Of(*v);
  if (!n) return json::MismatchError(*v, record, key, "int");
  return *n;
}

// A missing key reads as empty text, so DeleteTraces treats an absent mode and an empty one alike.
Result<std::string> BodyText(const json::Value& body, const char* record, const char* key) {
  const json::Value* v = json::FindFieldMember(body, key);
  if (v == nullptr) return std::string();
  if (!v->is_string()) return json::MismatchError(*v, record, key, "string");
  return v->get<std::string>();
}

// --- per-session aggregates of the traces ---

struct TraceSessionRow {
  // Empty for a NULL session id as well as for an empty one.
  std::string id;
  int64_t traces = 0;
  std::string first, last;  // stored texts (with times only)
  // False when the traces name a session that has no row in `sessions`; `status` is then empty.
  bool hasSession = false;
  std::string status;
  std::optional<std::string> templateName;  // of the session's meta, when it holds one as text
};

// One row per session id of the traces, grouped first over the session index and only then
// joined to its session: the kind of a session is worked out once, not once per trace. Each row
// is handed to `each` as it is read (one row object reused), not gathered first.
template <class F>
void ForEachTraceSession(SQLite::Database& c, bool withTimes, F&& each) {
  // Without times the two columns are still selected, as NULL, so the column numbers stay the same
  // and one reading loop serves both forms.
  const std::string inner = withTimes ? "SELECT session_id, COUNT(*) AS n, MIN(timestamp) AS first_seen, "
                                        "MAX(timestamp) AS last_seen FROM execution_traces GROUP BY session_id"
                                      : "SELECT session_id, COUNT(*) AS n, NULL AS first_seen, NULL AS last_seen FROM "
                                        "execution_traces GROUP BY session_id";
  // The LEFT JOIN keeps traces whose session is gone, and "s.id IS NOT NULL" tells them apart.
  // json_valid has to guard json_extract, which raises an error on malformed text and would end
  // the whole scan because of one bad session.
  SQLite::Statement q(c,
                      "SELECT g.session_id, g.n, g.first_seen, g.last_seen, s.id IS NOT NULL, s.status, "
                      "CASE WHEN json_valid(s.meta_json) THEN json_extract(s.meta_json, '$.templateName') END "
                      "FROM (" +
                          inner + ") g LEFT JOIN sessions s ON s.id = g.session_id");
  TraceSessionRow r;
  // The texts are copied into the one row's own buffers, which keep their room from row to row.
  const auto text = [&q](int i, std::string& into) {
    const SQLite::Column c = q.getColumn(i);
    // A NULL column becomes empty text. The length comes from the column's byte count, so text
    // with a NUL inside is copied whole.
    into.assign(c.isNull() ? "" : c.getText(), c.isNull() ? 0 : static_cast<size_t>(c.getBytes()));
  };
  while (q.executeStep()) {
    text(0, r.id);
    r.traces = q.getColumn(1).getInt64();
    text(2, r.first);
    text(3, r.last);
    r.hasSession = q.getColumn(4).getInt64() != 0;
    text(5, r.status);
    // The row object is reused, so the name must be cleared here, or a session without one would
    // inherit that of the row before.
    r.templateName.reset();
    // A missing name comes back as NULL and a numeric one as a number; neither is text, so both
    // leave the name unset.
    if (q.getColumn(6).isText()) r.templateName = q.getColumn(6).getString();
    each(static_cast<const TraceSessionRow&>(r));
  }
}

// `count` is a number of sessions, except for program runs, where it is the number of distinct
// prefixes. `zombies` and `errors` are filled for the program, test and standalone items only and
// stay 0 in the others.
struct BreakdownItem {
  int64_t count = 0, traces = 0, zombies = 0, errors = 0;
  json::Value ToJson() const {
    json::Value v = json::Value::object();
    v["count"] = count;
    v["traces"] = traces;
    v["zombies"] = zombies;
    v["errors"] = errors;
    return v;
  }
};

int64_t CountOf(SQLite::Database& c, const std::string& sql) {
  SQLite::Statement q(c, sql);
  return q.executeStep() ? q.getColumn(0).getInt64() : 0;
}

// A statistic whose query fails stays at its zero value; the reply goes on without it.
template <typename F>
void Quietly(db::Database& db, F&& f) {
  (void)db.Try([&](SQLite::Database& c) { f(c); });
}

// Counts are added rather than assigned, so two rows whose keys read as the same text are summed
// instead of the later replacing the earlier.
json::Value CountsByKey(SQLite::Database& c, const std::string& sql) {
  std::map<std::string, int64_t> counts;
  SQLite::Statement q(c, sql);
  while (q.executeStep()) counts[db::ReadText(q.getColumn(0))] += q.getColumn(1).getInt64();
  json::Value out = json::Value::object();
  for (const auto& [k, n] : counts) out[k] = n;
  return out;
}

// COUNT yields a row even when nothing matches, so the column is read without checking the step.
bool TableExists(SQLite::Database& c, const char* name) {
  SQLite::Statement q(c, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?");
  q.bind(1, std::string(name));
  q.executeStep();
  return q.getColumn(0).getInt64() > 0;
}

}  // namespace

// Collects the filters into one clause and runs it twice: once to count every match and once for
// the requested page, so "total" does not depend on limit and offset. An empty filter value counts
// as not given.
http::Response SystemEventController::GetEvents(http::Request& req) const {
  Filter f;
  auto text = [&](const char* key) { return req.QueryOr(key, ""); };
  if (const std::string v = text("programId"); !v.empty())
    f.Add("CASE WHEN json_valid(data_json) THEN json_extract(data_json, '$.programID') END = ?", v);
  if (const std::string v = text("category"); !v.empty()) f.Add("category = ?", v);
  if (const std::string v = text("type"); !v.empty()) f.Add("event_type = ?", v);
  if (const std::string v = text("severity"); !v.empty()) f.Add("severity = ?", v);
  if (const std::string v = text("message"); !v.empty())
    f.Add(std::string("message LIKE ? ") + db::kLikeEscape, db::LikeContains(v));
  // The rows carry the operating system's zone: a bound given in another offset is moved into it.
  if (auto from = db::ParseJsonTime(text("from")))
    f.Add("timestamp >= ?", db::FormatDbTimeAt(*from, s_.zone.OffsetAt(*from)));
  // Both ends are inclusive. A bound that does not parse adds no condition instead of failing the
  // request. The offset is looked up at the bound's own instant, so a range across a clock change
  // gets the right one at each end.
  if (auto to = db::ParseJsonTime(text("to"))) f.Add("timestamp <= ?", db::FormatDbTimeAt(*to, s_.zone.OffsetAt(*to)));

  std::string sortBy = text("sortBy");
  // A column name cannot be bound as a parameter, so `sortBy` is spliced into the SQL below. This
  // check is what limits it to the fixed names.
  if (std::find(kEventSortColumns.begin(), kEventSortColumns.end(), sortBy) == kEventSortColumns.end())
    sortBy = "timestamp";
  // Only the exact text "asc" sorts upwards; "ASC" or anything else gives the newest or highest
  // first.
  const std::string order = text("order") == "asc" ? "ASC" : "DESC";
  int64_t limit = EventQueryInt(req, "limit").value_or(100);
  // A limit out of range gets the default, not the nearest allowed value: 5000 gives 100, not
  // 1000.
  if (limit < 1 || limit > 1000) limit = 100;
  int64_t offset = EventQueryInt(req, "offset").value_or(0);
  if (offset < 0) offset = 0;

  auto page = s_.db.Try([&](SQLite::Database& c) {
    SQLite::Statement count(c, "SELECT COUNT(*) FROM system_events" + f.sql);
    f.Bind(count);
    count.executeStep();
    const int64_t total = count.getColumn(0).getInt64();
    // The id as second sort key settles the order of rows with equal values. Without it, rows that
    // share a severity could change places between two requests, and a reader paging by offset
    // would see some twice and miss others.
    SQLite::Statement q(c, std::string("SELECT ") + db::kSystemEventColumns + " FROM system_events" + f.sql +
                               " ORDER BY " + sortBy + " " + order + ", id " + order + " LIMIT ? OFFSET ?");
    const int next = f.Bind(q);
    q.bind(next, static_cast<int64_t>(limit));
    q.bind(next + 1, static_cast<int64_t>(offset));
    json::Value list = json::Value::array();
    while (q.executeStep()) list.push_back(db::ReadSystemEventRow(q).ToJson());
    return std::make_pair(std::move(list), total);
  });
  if (!page) return http::FailReply(500, page.error().Message());
  json::Value body = OkEnvelope(std::move(page->first));
  body["total"] = page->second;
  return http::Response::Json(200, body);
}

// Each column has a query of its own, so one that fails leaves its list empty while the other
// lists are still answered.
http::Response SystemEventController::GetEventFacets(http::Request&) const {
  json::Value data = json::Value::object();
  for (const auto& [key, column] :
       {std::pair{"categories", "category"}, std::pair{"types", "event_type"}, std::pair{"severities", "severity"}}) {
    json::Value list = json::Value::array();
    Quietly(s_.db, [&](SQLite::Database& c) {
      SQLite::Statement q(c,
                          std::string("SELECT DISTINCT ") + column + " FROM system_events ORDER BY " + column + " ASC");
      // The rows are gathered aside and handed over after the last one, so a query that breaks off
      // midway leaves an empty list and not part of one.
      json::Value read = json::Value::array();
      while (q.executeStep()) read.push_back(db::ReadText(q.getColumn(0)));
      list = std::move(read);
    });
    data[key] = std::move(list);
  }
  return http::Response::Json(200, http::Ok(std::move(data)));
}

// The choices have a fixed rank: "all", then a non-empty "ids", then "olderThanDays". A body with
// both ids and days deletes by ids alone, and an empty id list counts as not given. The types of
// all three are checked first, so a wrong type is refused even in a field that would not be used.
http::Response SystemEventController::DeleteEvents(http::Request& req) const {
  constexpr const char* kRecord = "DeleteEventsRequest";
  std::string parseError;
  auto body = http::BindJson(req, &parseError);
  if (!body) return http::FailReply(400, parseError);
  if (Status st = json::ObjectBody(*body, kRecord); !st) return http::FailReply(400, st.error().Message());
  auto all = BodyBool(*body, kRecord, "all");
  if (!all) return http::FailReply(400, all.error().Message());
  std::vector<int64_t> ids;
  if (const json::Value* list = json::FindFieldMember(*body, "ids")) {
    if (!list->is_array()) return http::FailReply(400, json::MismatchError(*list, kRecord, "ids", "[]uint").Message());
    // One bad or negative id refuses the whole request before any row is deleted.
    for (const json::Value& id : *list) {
      auto n = json::Int64Of(id);
      if (!n || *n < 0) return http::FailReply(400, json::MismatchError(id, kRecord, "ids", "uint").Message());
      ids.push_back(*n);
    }
  }
  auto days = BodyInt(*body, kRecord, "olderThanDays");
  if (!days) return http::FailReply(400, days.error().Message());

  std::string sql;
  std::optional<std::string> bound;
  if (*all) {
    sql = "DELETE FROM system_events";
  } else if (!ids.empty()) {
    // The ids travel as one JSON array, for example 4 and 9 as [4,9], so the statement has a
    // single placeholder however many there are and does not meet SQLite's limit on bound
    // parameters.
    sql = "DELETE FROM system_events WHERE id IN (SELECT value FROM json_each(?))";
    bound = json::Dump(json::Value(ids));
  } else if (*days > 0) {
    const Time cutoff = SameTimeDaysBefore(s_.clock.Now(), *days, s_.zone);
    sql = "DELETE FROM system_events WHERE timestamp < ?";
    // The offset is the one in force at the cut-off, which can differ from today's when a clock
    // change lies between.
    bound = db::FormatDbTimeAt(cutoff, s_.zone.OffsetAt(cutoff));
  } else {
    return http::FailReply(400, "Must specify 'all', 'ids' or 'olderThanDays'");
  }
  auto deleted = s_.db.Try([&](SQLite::Database& c) -> int64_t {
    SQLite::Statement q(c, sql);
    if (bound) q.bind(1, *bound);
    // Gives the number of rows deleted; a statement that matches none still succeeds, with 0.
    return q.exec();
  });
  if (!deleted) return http::FailReply(500, deleted.error().Message());
  json::Value reply = json::Value::object();
  reply["success"] = true;
  reply["deleted"] = *deleted;
  return http::Response::Json(200, reply);
}

// Reduces the request to one condition on the traces with at most one bound value, then deletes by
// it. "all" outranks every mode, and a known mode outranks the age: with mode "test" and
// olderThanDays 30 the days are ignored.
http::Response SystemEventController::DeleteTraces(http::Request& req) const {
  constexpr const char* kRecord = "DeleteTracesRequest";
  std::string parseError;
  auto body = http::BindJson(req, &parseError);
  if (!body) return http::FailReply(400, parseError);
  if (Status st = json::ObjectBody(*body, kRecord); !st) return http::FailReply(400, st.error().Message());
  auto all = BodyBool(*body, kRecord, "all");
  auto days = BodyInt(*body, kRecord, "olderThanDays");
  auto mode = BodyText(*body, kRecord, "mode");
  auto prefix = BodyText(*body, kRecord, "sessionPrefix");
  auto sessionId = BodyText(*body, kRecord, "sessionId");
  // All five fields are read before the first error in this order is reported. The pointers refer
  // to errors held by the locals above, which outlive the loop.
  for (const Error* e : {all ? nullptr : &all.error(), days ? nullptr : &days.error(), mode ? nullptr : &mode.error(),
                         prefix ? nullptr : &prefix.error(), sessionId ? nullptr : &sessionId.error()})
    if (e != nullptr) return http::FailReply(400, e->Message());

  // The condition is used by two statements, the one that notes the sessions and the delete
  // itself. It must hold one placeholder exactly when `bound` has a value, as both are bound by
  // the same helper.
  std::string where;
  std::optional<std::string> bound;
  bool zombies = false;
  if (*all) {
    where = "1 = 1";
  } else if (*mode == "test") {
    where = IsTestSessionSql("session_id");
  } else if (*mode == "orphan") {
    where = "session_id NOT IN (SELECT id FROM sessions) AND instr(session_id, '_window_') = 0 AND NOT " +
            IsTestSessionSql("session_id");
  } else if (*mode == "zombie") {
    where = "session_id IN (SELECT id FROM sessions WHERE status = 'RUNNING')";
    // Passed on to the clean-up rule below; the other modes leave it false.
    zombies = true;
  } else if (*mode == "error") {
    where = "session_id IN (SELECT id FROM sessions WHERE status = 'ERROR')";
  } else if (*mode == "prefix") {
    // An empty prefix begins every session id, so it is refused rather than taken as a request to
    // delete them all.
    if (prefix->empty()) return http::FailReply(400, "sessionPrefix is required for mode prefix");
    where = std::string("session_id LIKE ? ") + db::kLikeEscape;
    bound = db::LikePrefix(*prefix);
  } else if (*mode == "session" || (mode->empty() && !sessionId->empty())) {
    // Can only be true for an explicit "session" mode; with an empty mode the branch is entered
    // only when there is an id.
    if (sessionId->empty()) return http::FailReply(400, "sessionId is required for mode session");
    where = "session_id = ?";
    bound = *sessionId;
  } else if (*days > 0) {
    // The traces carry the grower's zone.
    const TimeZone zone = s_.time.GetTimezone();
    const Time cutoff = SameTimeDaysBefore(s_.clock.Now(), *days, zone);
    where = "timestamp < ?";
    bound = db::FormatDbTimeAt(cutoff, zone.OffsetAt(cutoff));
  } else {
    return http::FailReply(400, "Invalid delete mode or missing parameters");
  }

  auto outcome = s_.db.Try([&](SQLite::Database& c) -> Result<std::pair<int64_t, int64_t>> {
    // IMMEDIATE takes the write lock at once, so a clash with another writer shows here and not
    // halfway through. It stands outside the try because a BEGIN that fails leaves nothing to roll
    // back.
    c.exec("BEGIN IMMEDIATE");
    std::pair<int64_t, int64_t> counts;
    try {
      const auto bind = [&](SQLite::Statement& q) {
        if (bound) q.bind(1, *bound);
      };
      // Must come before the delete: afterwards the traces that tell which sessions were touched
      // are gone.
      db::RememberTraceSessions(c, where, bind);
      SQLite::Statement del(c, "DELETE FROM execution_traces WHERE " + where);
      bind(del);
      counts.first = del.exec();
      // Still inside the transaction, so an error here also brings back the traces just deleted.
      counts.second = db::DeleteGhostSessions(c, db::GhostRule{.zombies = zombies});
    } catch (const std::exception& e) {
      // The plain C call is used because SQLite may already have rolled back by itself; a second
      // ROLLBACK then fails, and through the wrapper it would throw from this handler and lose the
      // first error.
      sqlite3_exec(c.getHandle(), "ROLLBACK", nullptr, nullptr, nullptr);
      return Error(e.what());
    }
    try {
      c.exec("COMMIT");
    } catch (const std::exception& e) {
      // A failed COMMIT, for instance on a busy database, can leave the transaction open, which
      // shows as autocommit 0. It has to be ended here, or the next BEGIN on this connection would
      // fail.
      if (sqlite3_get_autocommit(c.getHandle()) == 0)
        sqlite3_exec(c.getHandle(), "ROLLBACK", nullptr, nullptr, nullptr);
      return Error(std::string("Transaction commit failed: ") + e.what());
    }
    return counts;
  });
  if (!outcome) return http::FailReply(500, outcome.error().Message());
  json::Value reply = json::Value::object();
  reply["success"] = true;
  reply["deleted"] = outcome->first;
  reply["ghosts"] = outcome->second;
  return http::Response::Json(200, reply);
}

// Takes each total with a query of its own, then builds the trace breakdown in two passes: one
// over the traces' sessions for the counts, one over the sessions table for the zombies and
// errors. The breakdown's items overlap, so they do not add up to the total: a test session that
// is still RUNNING counts under both "testFlows" and "zombie".
http::Response SystemEventController::GetDataStats(http::Request&) const {
  int64_t systemEvents = 0, executionTraces = 0, sessions = 0, agentAudit = 0;
  json::Value eventsByCategory = json::Value::object(), sessionsByKind = json::Value::object();
  Quietly(s_.db, [&](SQLite::Database& c) { systemEvents = CountOf(c, "SELECT COUNT(*) FROM system_events"); });
  Quietly(s_.db, [&](SQLite::Database& c) {
    eventsByCategory = CountsByKey(c, "SELECT category, COUNT(*) as count FROM system_events GROUP BY category");
  });
  Quietly(s_.db, [&](SQLite::Database& c) { executionTraces = CountOf(c, "SELECT COUNT(*) FROM execution_traces"); });
  Quietly(s_.db, [&](SQLite::Database& c) { sessions = CountOf(c, "SELECT COUNT(*) FROM sessions"); });
  Quietly(s_.db, [&](SQLite::Database& c) {
    sessionsByKind =
        CountsByKey(c, "SELECT " + SessionKindSql("id") + " AS kind, COUNT(*) FROM sessions GROUP BY kind");
  });
  // The agent gateway's audit log; until that table exists there is nothing to count.
  Quietly(s_.db, [&](SQLite::Database& c) {
    if (TableExists(c, "agent_audit_entries")) agentAudit = CountOf(c, "SELECT COUNT(*) FROM agent_audit_entries");
  });

  BreakdownItem program, test, standalone, orphan, zombie, error;
  Quietly(s_.db, [&](SQLite::Database& c) {
    // Sessions of one program share a prefix and count once: three sessions under two prefixes
    // give a count of 2, while the traces of all three are summed.
    std::set<std::string> prefixes;
    ForEachTraceSession(c, false, [&](const TraceSessionRow& r) {
      const bool isTest = IsTestSessionId(r.id), isProgram = IsProgramSessionId(r.id);
      if (isProgram) {
        prefixes.insert(ProgramPrefixOf(r.id));
        program.traces += r.traces;
      }
      if (isTest) {
        ++test.count;
        test.traces += r.traces;
      }
      if (!isTest && !isProgram) {
        ++standalone.count;
        standalone.traces += r.traces;
      }
      // The same three conditions as mode "orphan" in DeleteTraces; change them together, or the
      // page will announce something else than the mode deletes.
      if (!r.hasSession && r.id.find("_window_") == std::string::npos && !isTest) {
        ++orphan.count;
        orphan.traces += r.traces;
      }
      if (r.hasSession && r.status == "RUNNING") {
        ++zombie.count;
        zombie.traces += r.traces;
      }
      if (r.hasSession && r.status == "ERROR") {
        ++error.count;
        error.traces += r.traces;
      }
    });
    program.count = static_cast<int64_t>(prefixes.size());
  });
  Quietly(s_.db, [&](SQLite::Database& c) {
    // Reads the sessions themselves, with or without traces. A standalone RUNNING session that has
    // no trace raises standalone.zombies but neither standalone.count nor zombie.count.
    SQLite::Statement q(c, "SELECT id, status FROM sessions WHERE status IN ('RUNNING', 'ERROR')");
    while (q.executeStep()) {
      const std::string id = db::ReadText(q.getColumn(0));
      const bool running = db::ReadText(q.getColumn(1)) == "RUNNING";
      const bool isTest = IsTestSessionId(id), isProgram = IsProgramSessionId(id);
      // Holds one pointer for each item the id belongs to and null for the rest, so an id that is
      // both program and test would raise both.
      for (BreakdownItem* item :
           {isProgram ? &program : nullptr, isTest ? &test : nullptr, !isTest && !isProgram ? &standalone : nullptr}) {
        if (item == nullptr) continue;
        ++(running ? item->zombies : item->errors);
      }
    }
  });

  json::Value breakdown = json::Value::object();
  breakdown["programRuns"] = program.ToJson();
  breakdown["testFlows"] = test.ToJson();
  breakdown["standalone"] = standalone.ToJson();
  breakdown["orphan"] = orphan.ToJson();
  breakdown["zombie"] = zombie.ToJson();
  breakdown["error"] = error.ToJson();
  json::Value data = json::Value::object();
  data["systemEvents"] = systemEvents;
  data["systemEventsBreakdown"] = std::move(eventsByCategory);
  data["executionTraces"] = executionTraces;
  data["sessions"] = sessions;
  data["sessionsBreakdown"] = std::move(sessionsByKind);
  data["agentAudit"] = agentAudit;
  data["tracesBreakdown"] = std::move(breakdown);
  return http::Response::Json(200, http::Ok(std::move(data)));
}

// Works in three stages: it folds the traces' sessions into groups, reads the run histories and
// the flagged sessions, then sorts the groups and writes the JSON. Only the first stage can fail
// the request; without the others, names and flags just have less to draw on.
http::Response SystemEventController::GetTraceSessions(http::Request&) const {
  // A group's texts live in one buffer, `texts`, by offset and length: a group costs no
  // allocation of its own, and there is one per standalone session.
  struct Text {
    // Offsets stay right when the buffer grows and moves its storage, which pointers or views
    // would not. Being 32 bits wide, they presume a buffer below 4 GiB.
    uint32_t at = 0, size = 0;
  };
  struct Group {
    Text prefix, first, last, templateName;
    const char* kind = nullptr;
    // `flows` is the number of session rows folded into the group, `traces` the sum of their
    // traces.
    int64_t flows = 0, traces = 0;
    // Tells an empty template name from none at all.
    bool hasTemplate = false;
  };
  struct RunHistory {
    std::string name, status;
  };
  std::string texts;
  const auto keep = [&texts](std::string_view s) {
    const Text t{static_cast<uint32_t>(texts.size()), static_cast<uint32_t>(s.size())};
    texts.append(s);
    return t;
  };
  // The view is good only until the next `keep`, which may move the buffer. Text that gets
  // replaced stays behind in the buffer unused.
  const auto view = [&texts](Text t) { return std::string_view(texts).substr(t.at, t.size); };

  auto groups = s_.db.Try([&](SQLite::Database& c) {
    std::vector<Group> out;
    // A plan's runs share a group; so do a NULL and an empty session id. Every other session id
    // is a group of its own, as the statement answers each once.
    std::unordered_map<std::string, size_t> shared;  // prefix, NUL, kind
    std::string key;
    ForEachTraceSession(c, true, [&](const TraceSessionRow& r) {
      const char* kind = SessionKindOf(r.id);
      const bool program = kind == kSessionKindProgram;
      size_t at = out.size();
      if (program || r.id.empty()) {
        // The NUL keeps prefix and kind apart; without it "ab" with kind "c" and "a" with kind
        // "bc" would give the same key.
        key = program ? ProgramPrefixOf(r.id) : std::string();
        key.push_back('\0');
        key += kind;
        // Gives the place of a known group, or enters the next free one. With five groups in
        // `out`, a new key yields 5, which equals out.size() and so creates the group below; a
        // known key yields its earlier place, say 2.
        at = shared.try_emplace(key, out.size()).first->second;
      }
      if (at == out.size()) {
        Group g;
        g.kind = kind;
        g.prefix = keep(program ? std::string_view(key).substr(0, key.find('\0')) : std::string_view(r.id));
        g.first = keep(r.first);
        g.last = keep(r.last);
        out.push_back(g);
      }
      // The reference is taken after the push_back, which may move the groups. `keep` touches only
      // the text buffer, so it stays valid to the end of the row.
      Group& g = out[at];
      ++g.flows;
      g.traces += r.traces;
      // For a group just created these comparisons find equal texts and change nothing; for later
      // rows they widen the span, comparing the stored texts as they are.
      if (r.first < view(g.first)) g.first = keep(r.first);
      if (r.last > view(g.last)) g.last = keep(r.last);
      // Of several names the greatest in byte order wins, so the result does not depend on the
      // order of the rows: "Basil" and "Tomato" give "Tomato" either way.
      if (r.templateName && (!g.hasTemplate || *r.templateName > view(g.templateName))) {
        g.templateName = keep(*r.templateName);
        g.hasTemplate = true;
      }
    });
    return out;
  });
  if (!groups) return http::FailReply(500, groups.error().Message());

  // The plans' run histories: the name of an unloaded plan and whether it crashed.
  std::unordered_map<std::string, RunHistory> histories;
  Quietly(s_.db, [&](SQLite::Database& c) {
    SQLite::Statement q(c, "SELECT id, template_name, status FROM program_run_histories");
    while (q.executeStep())
      histories[db::ReadText(q.getColumn(0))] = {db::ReadText(q.getColumn(1)), db::ReadText(q.getColumn(2))};
  });
  // The sessions that flag a group, from one statement: each marks the groups whose prefix begins
  // its id (ASCII case ignored, as LIKE matches). Sorted, the ids a prefix begins follow one
  // another from where the prefix would stand.
  std::vector<std::string> erred, running;
  Quietly(s_.db, [&](SQLite::Database& c) {
    SQLite::Statement q(c, "SELECT DISTINCT id, status FROM sessions WHERE status IN ('ERROR', 'CRASHED', 'RUNNING')");
    while (q.executeStep())
      (db::ReadText(q.getColumn(1)) == "RUNNING" ? running : erred).push_back(AsciiLower(db::ReadText(q.getColumn(0))));
  });
  // The binary search in `begins` relies on both lists being sorted.
  std::sort(erred.begin(), erred.end());
  std::sort(running.begin(), running.end());
  std::string lowered;
  // Expects the caller to have set `lowered`. The first id not below the prefix is the only one
  // worth testing: among "p1_x", "p7_a" and "p9_b", the prefix "p7_" lands on "p7_a" and matches,
  // while "p8_" lands on "p9_b" and does not.
  const auto begins = [&lowered](const std::vector<std::string>& ids) {
    auto at = std::lower_bound(ids.begin(), ids.end(), lowered);
    return at != ids.end() && at->compare(0, lowered.size(), lowered) == 0;
  };

  // The newest first; the groups stay where they are and only their places are sorted.
  const std::vector<Group>& list = *groups;
  std::vector<uint32_t> order(list.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  // std::sort does not keep the order of equal elements, so groups with the same last time are
  // ordered by prefix and then by kind to make the answer repeatable.
  std::sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
    const Group &a = list[x], &b = list[y];
    if (int c = view(a.last).compare(view(b.last)); c != 0) return c > 0;
    if (int c = view(a.prefix).compare(view(b.prefix)); c != 0) return c < 0;
    return std::string_view(a.kind) < std::string_view(b.kind);
  });
  // Written straight into the answer, without a value of the whole list first.
  std::string out = R"({"data":[)";
  // An estimate that spares regrowing, not a limit: 100 groups with 5000 bytes of text reserve
  // 19200 + 5000 + 32 = 24232 bytes.
  out.reserve(list.size() * 192 + texts.size() + 32);
  std::string prefix;
  for (size_t i = 0; i < order.size(); ++i) {
    const Group& g = list[order[i]];
    prefix.assign(view(g.prefix));
    lowered = AsciiLower(prefix);
    bool hasError = begins(erred), hasZombie = begins(running);
    // The history is looked up by the exact prefix, case included, unlike the session flags. It
    // can only add a flag, never clear one the sessions have set.
    auto h = histories.find(prefix);
    std::string_view name;
    if (h != histories.end()) {
      if (h->second.status == "ERROR" || h->second.status == "CRASHED") hasError = true;
      if (h->second.status == "RUNNING") hasZombie = true;
      name = h->second.name;
    }
    // The history's name comes first; the template name from the session's meta steps in when
    // there is no history or its name is empty.
    if (name.empty() && g.hasTemplate) name = view(g.templateName);
    if (i > 0) out += ',';
    json::ObjectWriter w(out);
    w.Str("programPrefix", prefix).Str("name", name).Str("type", g.kind).Int("flowCount", g.flows);
    w.Int("traceCount", g.traces).Str("firstSeen", view(g.first)).Str("lastSeen", view(g.last));
    w.Bool("hasError", hasError).Bool("hasZombie", hasZombie).End();
  }
  // Closes the array opened at the start; with no groups the answer is {"data":[],"success":true}.
  out += R"(],"success":true})";
  return http::Response::Text(200, std::move(out), "application/json; charset=utf-8");
}

}  // namespace vm::history
