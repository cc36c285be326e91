#pragma once
// REST handlers of the journal on the /api/analytics group: the journal of a day, one window's
// details and the day's summary (history/journal_service.h), each answering the reply envelope.
//
//   GET /journal?date=2026-03-01
//   GET /journal/window/:windowId?date=2026-03-01&programId=plan-1
//   GET /journal/summary?date=2026-03-01
#include "core/http_message.h"
#include "core/http_routes.h"
#include "core/time_service.h"

namespace vm::db {
class Database;
}

namespace vm::history {

// What the handlers are bound to; both must outlive the routes.
struct JournalServices {
  db::Database& db;
  const TimeService& time;
};

http::Response GetJournalDay(const JournalServices& s, http::Request& req);
http::Response GetWindowDetails(const JournalServices& s, http::Request& req);
http::Response GetDaySummary(const JournalServices& s, http::Request& req);

// GET /journal, GET /journal/window/:windowId, GET /journal/summary.
void RegisterJournalRoutes(const http::Routes::Group& analytics, const JournalServices& s);

}  // namespace vm::history
