#pragma once
// REST handlers of the flow history under /api/history: the runs (sessions) with their traces, the
// newest run of a trigger, window or flow, and one device's readings and actuator values, with the
// correction and removal of a single device trace (its compact bucket follows, history/
// bucket_recompute.h).
//
// The session list and a session's trace answer a bare JSON array (errors {"error": text}); the
// others answer objects carrying "success". Request text reaches SQL only as bound values.
#include "core/http_message.h"
#include "core/time_service.h"

namespace vm::db {
class Database;
}

namespace vm::history {

// What the history's and the maintenance's handlers are bound to; all must outlive the routes.
// http::Ok(data) without its copy of `data` (a device's 3,000 rows are a megabyte of values).
json::Value OkEnvelope(json::Value data);

struct HistoryServices {
  db::Database& db;
  const TimeService& time;             // the zone the traces and sessions are written in
  const Clock& clock = SystemClock();  // the operating system's clock, for the age cut-offs
  TimeZone zone = TimeZone::Local();   // its zone, the zone of the system events
};

// GET /api/history/sessions ("status", "programId", "type", "flowId", "limit")
http::Response GetSessions(const HistoryServices& s, http::Request& req);
// GET /api/history/sessions/:id/trace
http::Response GetSessionTrace(const HistoryServices& s, http::Request& req);
// GET /api/history/sessions/last ("triggerId", "windowId", "flowId", "includeRunning")
http::Response GetLastSessionForTrigger(const HistoryServices& s, http::Request& req);
// DELETE /api/history/sessions/:id
http::Response DeleteSession(const HistoryServices& s, http::Request& req);
// GET /api/history/devices/:id ("limit")
http::Response GetDeviceHistory(const HistoryServices& s, http::Request& req);
// DELETE /api/history/devices/:id/trace/:traceId
http::Response DeleteDeviceHistoryTrace(const HistoryServices& s, http::Request& req);
// PUT /api/history/devices/:id/trace/:traceId
http::Response UpdateDeviceHistoryTrace(const HistoryServices& s, http::Request& req);

}  // namespace vm::history
