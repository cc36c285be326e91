/*
 * Answers three GET requests of the journal. Each handler checks the parameter it requires, asks a
 * journal service made for that one request, and wraps the record it gets in the success envelope.
 * A missing required parameter ends the request with 400 before the service is called; a service
 * error is logged with the request's parameters and answered with 500 and the error's message.
 */
#include "history/journal_api.h"

#include "core/log.h"
#include "history/journal_service.h"

namespace vm::history {
namespace {

http::Response MissingParameter(const char* name) {
  return http::FailReply(400, std::string("Missing required parameter: ") + name);
}

}  // namespace

http::Response GetJournalDay(const JournalServices& s, http::Request& req) {
  const std::string date = req.QueryOr("date", "");
  if (date.empty()) return MissingParameter("date");
  auto day = AnalyticsJournalService(s.db, s.time).GetJournalForDay(date);
  if (!day) {
    log::Error("Failed to get journal day", {{"date", date}, {"error", day.error()}});
    return http::Response::Json(500, http::FailDetails("Failed to fetch journal data", day.error().Message()));
  }
  return http::Response::Json(200, http::Ok(ToJson(*day)));
}

// The window id alone is required. Without a date the service skips the stored snapshots and
// rebuilds the window from its traces; without a plan the snapshot is looked up by window and date
// alone.
http::Response GetWindowDetails(const JournalServices& s, http::Request& req) {
  const std::string windowId = req.Param("windowId");
  if (windowId.empty()) return MissingParameter("windowId");
  const std::string date = req.QueryOr("date", "");
  const std::string programId = req.QueryOr("programId", "");
  auto details = AnalyticsJournalService(s.db, s.time).GetWindowDetails(windowId, date, programId);
  if (!details) {
    log::Error("Failed to get window details",
               {{"windowId", windowId}, {"date", date}, {"programId", programId}, {"error", details.error()}});
    return http::Response::Json(500, http::FailDetails("Failed to fetch window details", details.error().Message()));
  }
  return http::Response::Json(200, http::Ok(ToJson(*details)));
}

// The costliest of the three: the service reads the day's journal and then the details of every
// window in it.
http::Response GetDaySummary(const JournalServices& s, http::Request& req) {
  const std::string date = req.QueryOr("date", "");
  if (date.empty()) return MissingParameter("date");
  auto summary = AnalyticsJournalService(s.db, s.time).GetDaySummary(date);
  if (!summary) {
    log::Error("Failed to get day summary", {{"date", date}, {"error", summary.error()}});
    return http::Response::Json(500, http::FailDetails("Failed to fetch day summary", summary.error().Message()));
  }
  return http::Response::Json(200, http::Ok(ToJson(*summary)));
}

// The lambdas copy `s`, which copies its two references and not the objects behind them, so the
// caller's struct may be a temporary.
void RegisterJournalRoutes(const http::Routes::Group& analytics, const JournalServices& s) {
  analytics.Get("/journal", [s](http::Request& req) { return GetJournalDay(s, req); });
  analytics.Get("/journal/window/:windowId", [s](http::Request& req) { return GetWindowDetails(s, req); });
  analytics.Get("/journal/summary", [s](http::Request& req) { return GetDaySummary(s, req); });
}

}  // namespace vm::history
