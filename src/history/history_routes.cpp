/*
 * Binds the paths of two route groups to their handlers and keeps no state of its own. Each lambda
 * captures what it needs by value: the session and device routes copy the HistoryServices struct,
 * the event routes copy a controller built from it. Copying the struct copies its references, not
 * the database or the time source behind them.
 */
#include "history/history_routes.h"

#include "history/system_event_api.h"

namespace vm::history {

void RegisterHistoryRoutes(const http::Routes::Group& history, const HistoryServices& s) {
  history.Get("/sessions", [s](http::Request& req) { return GetSessions(s, req); });
  history.Get("/sessions/last", [s](http::Request& req) { return GetLastSessionForTrigger(s, req); });
  history.Get("/sessions/:id/trace", [s](http::Request& req) { return GetSessionTrace(s, req); });
  history.Delete("/sessions/:id", [s](http::Request& req) { return DeleteSession(s, req); });
  history.Get("/devices/:id", [s](http::Request& req) { return GetDeviceHistory(s, req); });
  history.Put("/devices/:id/trace/:traceId", [s](http::Request& req) { return UpdateDeviceHistoryTrace(s, req); });
  history.Delete("/devices/:id/trace/:traceId", [s](http::Request& req) { return DeleteDeviceHistoryTrace(s, req); });
}

void RegisterSystemEventRoutes(const http::Routes::Group& system, const HistoryServices& s) {
  // The controller is a local of this function, so each lambda must hold its own copy; a capture
  // by reference would dangle once the registration returns.
  const SystemEventController events(s);
  system.Get("/events", [events](http::Request& req) { return events.GetEvents(req); });
  system.Delete("/events", [events](http::Request& req) { return events.DeleteEvents(req); });
  system.Get("/events/facets", [events](http::Request& req) { return events.GetEventFacets(req); });
  system.Delete("/traces", [events](http::Request& req) { return events.DeleteTraces(req); });
  system.Get("/data-stats", [events](http::Request& req) { return events.GetDataStats(req); });
  system.Get("/trace-sessions", [events](http::Request& req) { return events.GetTraceSessions(req); });
}

}  // namespace vm::history
