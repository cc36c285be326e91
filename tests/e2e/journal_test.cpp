// The journal in the real server: the one-time backfill of a fresh database runs on the first start
// only and ends the "migrating" answers, and the journal's endpoints refuse a request without its
// date. Windows frozen by the scheduler are in tests/e2e/scheduler_test.cpp.
#include <gtest/gtest.h>

#include <string>

#include "core/json.h"
#include "harness.h"

namespace vm::e2e {
namespace {

using namespace std::chrono_literals;

TEST(JournalE2E, TheFirstStartBackfillsOnceAndTheJournalThenAnswersItsDays) {
  ServerProcess srv;
  srv.StartHealthy();
  ASSERT_TRUE(WaitFor([&] { return Contains(srv.Stdout(), "✅ Backfill completed successfully"); }, 30s))
      << srv.Stdout();
  EXPECT_TRUE(Contains(srv.Stdout(), "🔄 Running initial data backfill (one-time operation)..."));

  HttpReply r = Http("GET", srv.Url("/api/analytics/journal?date=2026-03-01"));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r), json::Parse(R"({"success":true,"data":{"date":"2026-03-01","windows":null}})")) << r.body;
  // A date that does not parse is an empty day, not an error.
  r = Http("GET", srv.Url("/api/analytics/journal?date=someday"));
  EXPECT_EQ(Body(r), json::Parse(R"({"success":true,"data":{"date":"someday","windows":null}})")) << r.body;
  r = Http("GET", srv.Url("/api/analytics/journal/summary?date=2026-03-01"));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Data(r)["windowCount"], 0);
  // A window nobody ran: today, and nothing known.
  r = Http("GET", srv.Url("/api/analytics/journal/window/w9"));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Data(r)["status"], "UNKNOWN");

  for (const char* path :
       {"/api/analytics/journal", "/api/analytics/journal?date=", "/api/analytics/journal/summary"}) {
    r = Http("GET", srv.Url(path));
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_EQ(Body(r), json::Parse(R"({"success":false,"error":"Missing required parameter: date"})")) << path;
  }

  ASSERT_EQ(srv.Stop(), 0);
  srv.StartHealthy();
  EXPECT_FALSE(Contains(srv.Stdout(), "Running initial data backfill")) << srv.Stdout();
  EXPECT_FALSE(Contains(srv.Stdout(), "Backfill completed")) << srv.Stdout();
}

}  // namespace
}  // namespace vm::e2e
