#pragma once
// The system page's REST under /api/system: browsing and pruning the system-event log, and
// keeping the flow history small and clean (what is stored and of which kind, the history grouped
// by program, deletion of traces by mode).
//
// Replies use the envelope {"success": true, "data": ...} / {"success": false, "error": text}.
// Sort keys come from fixed lists, every other request value reaches SQL as a bound value, and
// text that becomes a LIKE pattern is escaped (db/sql_like.h). Age cut-offs are bound in the zone
// of the rows they are compared with: the grower's for traces, the operating system's for events.
#include "core/http_message.h"
#include "history/history_api.h"

namespace vm::history {

class SystemEventController {
 public:
  explicit SystemEventController(HistoryServices services) : s_(services) {}

  // GET /api/system/events: filters "programId", "category", "type", "severity", "message", "from",
  // "to"; "sortBy", "order", "limit", "offset"; answers "data" and "total".
  http::Response GetEvents(http::Request& req) const;
  // GET /api/system/events/facets: the distinct categories, types and severities.
  http::Response GetEventFacets(http::Request& req) const;
  // DELETE /api/system/events {"all", "ids", "olderThanDays"}
  http::Response DeleteEvents(http::Request& req) const;
  // DELETE /api/system/traces {"all", "olderThanDays", "mode", "sessionPrefix", "sessionId"}
  http::Response DeleteTraces(http::Request& req) const;
  // GET /api/system/data-stats
  http::Response GetDataStats(http::Request& req) const;
  // GET /api/system/trace-sessions
  http::Response GetTraceSessions(http::Request& req) const;

 private:
  HistoryServices s_;
};

}  // namespace vm::history
