// Black-box tests of the running server: start-up in an empty folder, the answers a client sees,
// and the ways the process ends.
#include <gtest/gtest.h>
#include <signal.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <filesystem>
#include <thread>

#include "harness.h"

namespace vm::e2e {
namespace {

TEST(Foundation, FirstStartWritesDefaultsThenSecondStartRunsInRelease) {
  ServerProcess srv;
  srv.StartHealthy();
  // The default file is written, but this run goes on with the built-in defaults (debug mode).
  std::string cfg = ReadFile(srv.Dir() + "/config.yaml");
  // The exact byte count pins the whole default text, so a changed default, even one comment or
  // space longer or shorter, needs a new number here.
  EXPECT_EQ(cfg.size(), 381u);
  EXPECT_TRUE(Contains(cfg, "mode: release"));
  // Masking with perms::all leaves only the permission bits, and they must equal 0600: one extra
  // bit for group or others, such as 0640, fails the check.
  EXPECT_EQ(std::filesystem::status(srv.Dir() + "/config.yaml").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_TRUE(Contains(srv.Stderr(), "Config file not found, creating default config.yaml"));

  auto health = Http("GET", srv.Url("/health"));
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"status":"ok","version":"0.1.0"})");
  EXPECT_EQ(health.headers["content-type"], "application/json; charset=utf-8");

  // The server is stopped before its log is read, because two of the expected lines are written
  // only while it shuts down.
  EXPECT_EQ(srv.Stop(), 0);
  std::string firstLog = srv.Log();
  EXPECT_TRUE(Contains(firstLog, "DEBUG")) << firstLog;
  EXPECT_TRUE(Contains(firstLog, "OS signal received: initiating graceful shutdown..."));
  EXPECT_TRUE(Contains(firstLog, "Server exited gracefully. Goodbye!"));

  // The database holds the schema and the seeds.
  {
    // Opened for writing because a row is inserted below. The braces close this connection before
    // the server starts again on the same database.
    SQLite::Database db(srv.Dir() + "/vornamarksDB.db", SQLite::OPEN_READWRITE);
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM measurement_standards").getInt(), 15);
    // The seeds; the one-time backfill's marker may stand beside them (it is no seed).
    EXPECT_EQ(
        db.execAndGet("SELECT COUNT(*) FROM system_settings WHERE key <> 'analytics.backfill_completed'").getInt(), 13);
    // The insert names no actuator_ml, yet the next query reads 250.0 from it: the schema itself
    // derives the column from outputs.targetMl in data_json.
    db.exec(R"(INSERT INTO execution_traces (session_id, event_type, data_json)
               VALUES ('s1', 'BLOCK_END', '{"outputs":{"targetMl":250}}'))");
    EXPECT_EQ(db.execAndGet("SELECT actuator_ml FROM execution_traces WHERE session_id='s1'").getDouble(), 250.0);
  }

  // Second start: the written file is read, release mode, INFO level.
  std::filesystem::remove(srv.Dir() + "/data/logs/system.log");
  // The log was removed just above, so a DEBUG line left by the first run cannot fail the check on
  // the second.
  srv.StartHealthy();
  EXPECT_EQ(srv.Stop(), 0);
  std::string secondLog = srv.Log();
  EXPECT_FALSE(Contains(secondLog, "DEBUG")) << secondLog;
  EXPECT_TRUE(Contains(secondLog, "INFO"));
  {
    SQLite::Database db(srv.Dir() + "/vornamarksDB.db");
    // The row inserted between the runs is still the only one: a start on an existing database
    // keeps its data.
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM execution_traces").getInt(), 1);
  }
}

TEST(Foundation, RoutingAnswersAsClientsExpect) {
  ServerProcess srv;
  srv.StartHealthy();
  struct Case {
    std::string method, path;
    long status;
    std::string body;  // exact body, or "" to skip
  };
  // Near misses come first: paths that merely begin like a real one, a known path with the wrong
  // method (404, not 405) and a trailing slash, which is not redirected.
  const std::vector<Case> cases = {
      {"GET", "/apiary", 404, R"({"error":"Route not found"})"},
      {"GET", "/healthz", 404, R"({"error":"Route not found"})"},
      {"GET", "/wsx", 404, R"({"error":"Route not found"})"},
      {"DELETE", "/api/ping", 404, R"({"error":"Route not found"})"},
      {"POST", "/health", 404, R"({"error":"Route not found"})"},
      {"GET", "/api/hardware/devices/", 404, R"({"error":"Route not found"})"},
      {"GET", "/api/ping", 200, R"({"message":"pong"})"},
      {"GET", "/api/system/modules", 200,
       R"({"data":["journal","resources","sensor_lab","insights","advisor","backup","notifications","ai","vml"],"success":true})"},
  };
  for (const auto& c : cases) {
    auto r = Http(c.method, srv.Url(c.path));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.method << " " << c.path;
    }
  }
  // Different page paths answer with the same titled page, and its cache header makes a browser
  // fetch it afresh each time.
  for (const std::string path : {"/", "/flows", "/settings"}) {
    auto r = Http("GET", srv.Url(path));
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.headers["cache-control"], "no-cache, no-store, must-revalidate") << path;
    EXPECT_TRUE(Contains(r.body, "<title>VornaMarks</title>")) << path;
  }
  EXPECT_EQ(srv.Stop(), 0);
}

TEST(Foundation, AnswersEscapeMarkupAndSettingsPersist) {
  ServerProcess srv;
  srv.StartHealthy();
  auto put = Http("PUT", srv.Url("/api/system/settings"), R"({"key":"ui.note","value":"<b>&</b>"})",
                  {"Content-Type: application/json"});
  EXPECT_EQ(put.status, 200) << put.body;
  EXPECT_TRUE(Contains(put.body, R"(\u003cb\u003e\u0026\u003c/b\u003e)")) << put.body;
  EXPECT_FALSE(Contains(put.body, "<b>"));
  EXPECT_EQ(srv.Stop(), 0);
  srv.StartHealthy();
  auto list = Http("GET", srv.Url("/api/system/settings"));
  EXPECT_TRUE(Contains(list.body, R"("key":"ui.note")")) << list.body;
  EXPECT_EQ(srv.Stop(), 0);
}

TEST(Foundation, UnparsableConfigEndsWithCodeOne) {
  ServerProcess srv;
  // Written before the start, so the server finds a file and does not create its default. The
  // bracket is never closed, which makes it invalid YAML.
  WriteFile(srv.Dir() + "/config.yaml", "server: [unclosed\n");
  // Plain Start, since a process that ends on its config never gets to answer a health check.
  srv.Start();
  EXPECT_EQ(srv.WaitExit(), 1);
  EXPECT_TRUE(Contains(srv.Stderr(), "Fatal error config file: ")) << srv.Stderr();
}

TEST(Foundation, SecondInstanceWakesTheFirstAndExitsZero) {
  ServerProcess first;
  first.StartHealthy();
  ServerProcess second;  // its own folder, same guard and port
  // The shared instance name makes the second process find the guard taken, and the shared port
  // lets it address its wake-up call to the first.
  second.SetEnv("VM_INSTANCE_NAME", first.InstanceName());
  second.SetEnv("SERVER.PORT", first.Port());
  second.Start();
  EXPECT_EQ(second.WaitExit(), 0);
  EXPECT_TRUE(Contains(second.Stdout(), "Instance already running. Sending wakeup call to http://localhost:" +
                                            first.Port() + "/api/system/lifecycle/browser"))
      << second.Stdout();
  // The first one is untouched.
  EXPECT_EQ(Http("GET", first.Url("/health")).status, 200);
  EXPECT_EQ(first.Stop(), 0);
}

TEST(Foundation, LifecycleValidatesTheActionAndShutsDown) {
  ServerProcess srv;
  srv.StartHealthy();
  // The capital R is the point: actions are matched by exact case, so "Restart" is refused
  // although "restart" is valid.
  auto bad = Http("POST", srv.Url("/api/system/lifecycle"), R"({"action":"Restart"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"error":"Invalid action. Use 'restart' or 'shutdown'.","success":false})");
  auto empty = Http("POST", srv.Url("/api/system/lifecycle"), "{}");
  EXPECT_EQ(empty.status, 400);
  EXPECT_TRUE(Contains(empty.body, R"("success":false)"));

  auto ok = Http("POST", srv.Url("/api/system/lifecycle"), R"({"action":"shutdown"})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"message":"System shutdown initiated","success":true})");
  // WaitExit, not Stop: the process has to end through the route alone. The log line below differs
  // from the one for an OS signal, which tells the two ways apart.
  EXPECT_EQ(srv.WaitExit(), 0);
  EXPECT_TRUE(Contains(srv.Log(), "Internal lifecycle signal received: initiating graceful shutdown..."));
}

TEST(Foundation, RestartStartsANewProcessThatTakesOver) {
  ServerProcess srv;
  srv.StartHealthy({"--debug"});
  auto ok = Http("POST", srv.Url("/api/system/lifecycle"), R"({"action":"restart"})");
  EXPECT_EQ(ok.status, 200);
  // This waits for the first process only. The replacement is a separate process, so from here on
  // it is watched and ended over HTTP.
  EXPECT_EQ(srv.WaitExit(), 0);
  EXPECT_TRUE(Contains(srv.Stdout(), "New process started. Exiting current one."));
  // The replacement waits for the guard, then serves on the same port.
  bool up = false;
  // Up to 300 tries with 100 ms between them, so at least 30 seconds of waiting before the test
  // gives up, plus the time of the requests themselves.
  for (int i = 0; i < 300 && !up; ++i) {
    up = Http("GET", srv.Url("/health"), "", {}, 500).status == 200;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(up) << srv.Log();
  auto stop = Http("POST", srv.Url("/api/system/lifecycle"), R"({"action":"shutdown"})");
  EXPECT_EQ(stop.status, 200);
  bool down = false;
  for (int i = 0; i < 300 && !down; ++i) {
    // Down means that the request itself failed. Any HTTP answer, even an error status, counts as
    // a server still up.
    down = !Http("GET", srv.Url("/health"), "", {}, 500).error.empty();
    if (!down) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(down);
  EXPECT_TRUE(Contains(srv.Log(), "🚀 System RESTART initiated..."));
}

}  // namespace
}  // namespace vm::e2e

namespace vm::e2e {
namespace {

TEST(CoreServices, TimeZoneStartsAtUtcAndSurvivesARestart) {
  ServerProcess srv;
  srv.StartHealthy();
  auto fresh = Http("GET", srv.Url("/api/time"));
  EXPECT_EQ(fresh.status, 200);
  EXPECT_TRUE(Contains(fresh.body, R"("timezone":"UTC")")) << fresh.body;
  EXPECT_TRUE(Contains(fresh.body, R"("simulationOffset":"0s")")) << fresh.body;

  // A name shaped like a zone but unknown is refused with 400; the valid one that follows must be
  // both accepted and stored.
  auto bad = Http("POST", srv.Url("/api/time/timezone"), R"({"timezone":"Mars/Olympus"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"error":"Invalid timezone","success":false})");

  auto set = Http("POST", srv.Url("/api/time/timezone"), R"({"timezone":"Europe/Sofia"})");
  EXPECT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(srv.Stop(), 0);
  // The restart drops whatever was held in memory, so the zone read next must come from storage.
  srv.StartHealthy();
  auto again = Http("GET", srv.Url("/api/time"));
  EXPECT_TRUE(Contains(again.body, R"("timezone":"Europe/Sofia")")) << again.body;
  EXPECT_EQ(srv.Stop(), 0);
}

}  // namespace
}  // namespace vm::e2e
