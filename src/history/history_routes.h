#pragma once
// The history's REST routes: the flow history under /api/history, and the system events and
// data maintenance on the /api/system group.
#include "core/http_routes.h"
#include "history/history_api.h"

namespace vm::history {

// GET /sessions, GET /sessions/last, GET /sessions/:id/trace, DELETE /sessions/:id,
// GET /devices/:id, PUT and DELETE /devices/:id/trace/:traceId.
void RegisterHistoryRoutes(const http::Routes::Group& history, const HistoryServices& s);
// GET and DELETE /events, GET /events/facets, DELETE /traces, GET /data-stats, GET /trace-sessions.
void RegisterSystemEventRoutes(const http::Routes::Group& system, const HistoryServices& s);

}  // namespace vm::history
