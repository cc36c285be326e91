#include "core/update_checker.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/version.h"
#include "core/web_fetch.h"
#include "support/scripted_http_server.h"
#include "support/temp_files.h"

namespace vm {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using testsupport::ScriptedHttpServer;

const std::string kWindowsUrl = std::string("https://") + kVendorHost + "/downloads/vornamarks-windows-amd64.zip";
const std::string kLinuxUrl = std::string("https://") + kVendorHost + "/downloads/vornamarks-linux-arm64.zip";

Time Utc(int y, unsigned m, unsigned d, int h = 0, int min = 0, int s = 0) {
  return sys_days(year(y) / month(m) / day(d)) + hours(h) + minutes(min) + seconds(s);
}

// --- versions ---

TEST(IsNewerVersion, ComparesPartsAsIntegers) {
  struct Case {
    const char* latest;
    const char* current;
    bool newer;
  };
  // clang-format off
  const Case cases[] = {
      {"1.1.96", "1.1.95", true},
      {"1.2",    "1.10",   false},   // 2 < 10, not compared as text
      {"1.1.96", "1.1.96", false},
      {"1.2.0",  "1.2",    true},    // more parts wins when the common ones are equal
      {"1.2",    "1.2.0",  false},
      {"1.x.5",  "1.0.4",  true},    // x counts as 0, the third part decides
      {"9.0.0",  "0.1.0",  true},
      {"0.1.0",  "0.1.0",  false},
      {"2",      "10",     false},
      {"",       "0.1.0",  false},   // "" is one part, 0
      {"1.0.0",  "",       true},
      {"1.-1",   "1.0",    false},   // a signed integer is an integer
      {"1. 2",   "1.1",    false},   // a space makes the part no integer: 0
      {"99999999999999999999", "1", true},  // beyond 64 bits still large
  };
  // clang-format on
  for (const auto& c : cases)
    EXPECT_EQ(IsNewerVersion(c.latest, c.current), c.newer) << c.latest << " vs " << c.current;
}

// --- settings ---

TEST(UpdateBaseUrl, TheChangelogLiesUnderTheBaseAddress) {
  EXPECT_EQ(ChangelogUrl("http://127.0.0.1:8080"), "http://127.0.0.1:8080/changelog.json");
  EXPECT_EQ(std::string(web::kUpdateBaseUrl.fallback), std::string("https://") + kVendorHost);
  EXPECT_EQ(std::string(web::kUpdateBaseUrl.env), kUpdateBaseUrlEnv);
}

// --- the daily schedule ---

TEST(NextLocalMidnight, IsTheStartOfTheNextLocalDay) {
  auto zone = [](const char* name) {
    auto z = TimeZone::Load(name);
    EXPECT_TRUE(z.ok()) << name;
    return z.ok() ? *z : TimeZone::Utc();
  };
  struct Case {
    const char* zone;
    Time now;
    Time next;
  };
  // clang-format off
  const Case cases[] = {
      {"UTC",              Utc(2026, 1, 15, 12),        Utc(2026, 1, 16)},
      {"UTC",              Utc(2026, 1, 16),            Utc(2026, 1, 17)},          // at midnight: the next one
      {"UTC",              Utc(2026, 1, 15, 23, 59, 59), Utc(2026, 1, 16)},
      {"UTC",              Utc(2026, 12, 31, 18),       Utc(2027, 1, 1)},
      {"Europe/Berlin",    Utc(2026, 3, 28, 12),        Utc(2026, 3, 28, 23)},      // 29 March 00:00 +01:00
      {"Europe/Berlin",    Utc(2026, 3, 29, 12),        Utc(2026, 3, 29, 22)},      // a 23-hour day ends at +02:00
      {"Europe/Berlin",    Utc(2026, 10, 25, 12),       Utc(2026, 10, 25, 23)},     // a 25-hour day
      {"Europe/Berlin",    Utc(2026, 3, 28, 23, 30),    Utc(2026, 3, 29, 22)},      // already the 29th locally
      {"America/Santiago", Utc(2026, 9, 5, 12),         Utc(2026, 9, 6, 4)},        // midnight skipped: 01:00 -03:00
  };
  // clang-format on
  for (const auto& c : cases) {
    const TimeZone z = zone(c.zone);
    EXPECT_EQ(NextLocalMidnight(c.now, z), c.next) << c.zone << " " << FormatRfc3339(c.now, z);
  }
}

// --- the checker against a local server ---

// A clock that moves only when the test moves it. Waiters are counted, so a test knows when the
// checker has reached a wait.
class SteppedClock final : public UpdateChecker::Clock {
 public:
  explicit SteppedClock(Time start) : now_(start) {}

  Time Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool WaitUntil(Time at, std::stop_token stop) override {
    std::unique_lock lock(mu_);
    waits_.push_back(at);
    cv_.notify_all();
    return cv_.wait(lock, stop, [&] { return now_ >= at; });
  }
  bool Pause(milliseconds d, std::stop_token stop) override {
    std::unique_lock lock(mu_);
    pauses_.push_back(d);
    const Time at = now_ + d;
    cv_.notify_all();
    return cv_.wait(lock, stop, [&] { return now_ >= at; });
  }

  void Advance(Time::duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
    cv_.notify_all();
  }
  // Waits (with a generous guard) until the checker has begun `n` waits for a time of day.
  bool AwaitWaits(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return waits_.size() >= n; });
  }
  bool AwaitPauses(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return pauses_.size() >= n; });
  }
  std::vector<Time> Waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }
  std::vector<milliseconds> Pauses() const {
    std::lock_guard lock(mu_);
    return pauses_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  Time now_;
  std::vector<Time> waits_;
  std::vector<milliseconds> pauses_;
};

// Polls `done` with a generous guard; for results that arrive on the checker's own task.
bool Eventually(const std::function<bool()>& done) {
  const auto deadline = steady_clock::now() + 30s;
  while (steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

class UpdateCheckerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Ok()) << server_.Error();
    log::Init(log::Options{.level = "DEBUG", .file = logDir_ / "system.log", .toStdout = false});
  }
  void TearDown() override { log::Init(log::Options{.file = "", .toStdout = true}); }

  // The exchange's time limit is a minute, not the server's 8 s: under the sanitizers on a loaded
  // two-core machine one TLS handshake (the CA bundle parsed, a python server's turn) has taken
  // longer than 8 s, and a held check must outlast the test's own steps. The limit itself is
  // tested with a limit of its own.
  UpdateChecker::Options Options(const std::string& base) {
    return UpdateChecker::Options{
        .changelogUrl = ChangelogUrl(base), .currentVersion = "1.0.0", .timeout = 60s, .clock = &clock_};
  }
  // The log lines that hold every one of `parts`.
  std::vector<std::string> LogLines(std::initializer_list<std::string> parts) {
    log::Flush();
    std::istringstream in(testsupport::ReadFile(logDir_ / "system.log"));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      bool all = true;
      for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
      if (all) out.push_back(line);
    }
    return out;
  }

  static UpdateStatus Found(const std::string& latest, bool available) {
    return UpdateStatus{available, latest, kWindowsUrl, kLinuxUrl};
  }

  testsupport::TempDir logDir_{"update-log"};
  ScriptedHttpServer server_;
  SteppedClock clock_{Utc(2026, 3, 28, 12)};
};

TEST_F(UpdateCheckerTest, HoldsNothingBeforeTheFirstCheck) {
  UpdateChecker checker(Options(server_.BaseUrl()));
  EXPECT_EQ(checker.GetStatus(), UpdateStatus{});
  EXPECT_EQ(server_.Requests(), 0);
}

TEST_F(UpdateCheckerTest, ReadsTheLastEntryOfTheChangelog) {
  server_.Answer(200, R"([{"version":"0.1.0"},{"version":"9.0.0"}])");
  UpdateChecker checker(Options(server_.BaseUrl()));
  EXPECT_EQ(checker.Check(), Found("9.0.0", true));
  EXPECT_EQ(checker.GetStatus(), Found("9.0.0", true));
  EXPECT_EQ(server_.Requests(), 1);
  EXPECT_EQ(LogLines({"🔍 [UpdateChecker] Checking for remote updates...", ChangelogUrl(server_.BaseUrl()),
                      R"("currentVersion":"1.0.0")"})
                .size(),
            1u);
  EXPECT_EQ(LogLines({"📊 [UpdateChecker] Check completed", R"("current":"1.0.0")", R"("latest":"9.0.0")",
                      R"("available":true)"})
                .size(),
            1u);
}

// After a check that found 2.0.0, each answer either replaces the status whole or leaves it as it
// was and logs why.
TEST_F(UpdateCheckerTest, AnswersThatFailLeaveTheLastResult) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    UpdateStatus after;  // the status after the check
    const char* level;   // of the line that tells
    const char* message;
    const char* field;  // a field of that line
  };
  const UpdateStatus earlier = Found("2.0.0", true);
  // clang-format off
  const Case cases[] = {
      {"not found",      404, "missing",                earlier, "WARN", "⚠️ [UpdateChecker] HTTP status error", R"("statusCode":404)"},
      {"server error",   500, "[]",                     earlier, "WARN", "⚠️ [UpdateChecker] HTTP status error", R"("statusCode":500)"},
      {"not JSON",       200, "<html>",                 earlier, "ERROR", "❌ [UpdateChecker] Failed to decode remote changelog JSON", R"("error":")"},
      {"an object",      200, R"({"version":"3.0.0"})", earlier, "ERROR", "❌ [UpdateChecker] Failed to decode remote changelog JSON", "not a list"},
      {"a number entry", 200, "[1]",                    earlier, "ERROR", "❌ [UpdateChecker] Failed to decode remote changelog JSON", "entry 0"},
      {"version number", 200, R"([{"version":3}])",     earlier, "ERROR", "❌ [UpdateChecker] Failed to decode remote changelog JSON", "entry 0"},
      {"empty",          200, "[]",                     earlier, "WARN", "⚠️ [UpdateChecker] Remote changelog is empty", ""},
      {"null",           200, "null",                   earlier, "WARN", "⚠️ [UpdateChecker] Remote changelog is empty", ""},
      {"same version",   200, R"([{"version":"1.0.0","date":"15-12-2026","added":["x"],"changed":[],"fixed":[],"removed":[]}])",
                                                        Found("1.0.0", false), "INFO", "📊 [UpdateChecker] Check completed", R"("available":false)"},
      {"older last",     200, R"([{"version":"3.0.0"},{"version":"0.9"}])", Found("0.9", false), "INFO", "📊 [UpdateChecker] Check completed", R"("latest":"0.9")"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Answer(200, R"([{"version":"2.0.0"}])");
    UpdateChecker checker(Options(server_.BaseUrl()));
    ASSERT_EQ(checker.Check(), earlier);
    const size_t before = LogLines({c.level, c.message, c.field}).size();
    server_.Answer(c.status, c.body);
    EXPECT_EQ(checker.Check(), c.after);
    const auto lines = LogLines({c.level, c.message, c.field});
    EXPECT_EQ(lines.size(), before + 1) << testsupport::ReadFile(logDir_ / "system.log");
  }
}

TEST_F(UpdateCheckerTest, FollowsRedirects) {
  ScriptedHttpServer mirror;
  ASSERT_TRUE(mirror.Ok()) << mirror.Error();
  mirror.Answer(200, R"([{"version":"9.0.0"}])");
  server_.RedirectTo(mirror.Url("/changelog.json"), 301);
  UpdateChecker checker(Options(server_.BaseUrl()));
  EXPECT_EQ(checker.Check(), Found("9.0.0", true));
  EXPECT_EQ(server_.Requests(), 1);
  EXPECT_EQ(mirror.Requests(), 1);
}

TEST_F(UpdateCheckerTest, NetworkFailuresLeaveTheLastResult) {
  ScriptedHttpServer tls(true);
  ASSERT_TRUE(tls.Ok()) << tls.Error();
  tls.Answer(200, R"([{"version":"7.0.0"}])");
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* error;  // in the WARN line
  };
  const Case cases[] = {
      // The local TLS server's certificate is self-signed: nothing on this machine trusts it.
      {"redirect to an untrusted certificate", [&] { server_.RedirectTo(tls.Url("/changelog.json")); }, "certificate"},
      {"a redirect loop", [&] { server_.RedirectTo(server_.Url("/changelog.json")); }, "stopped after 10 redirects"},
      {"a redirect to another scheme", [&] { server_.RedirectTo("ftp://127.0.0.1/changelog.json"); }, "ftp"},
      {"nobody listening", [&] { server_.RedirectTo("http://127.0.0.1:9/changelog.json"); }, R"("error":")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Answer(200, R"([{"version":"2.0.0"}])");
    UpdateChecker checker(Options(server_.BaseUrl()));
    ASSERT_EQ(checker.Check(), Found("2.0.0", true));
    const char* message = "⚠️ [UpdateChecker] Network request failed (remote server down or SSL issue)";
    const size_t before = LogLines({"WARN", message, c.error}).size();
    c.arrange();
    EXPECT_EQ(checker.Check(), Found("2.0.0", true));
    EXPECT_EQ(LogLines({"WARN", message, c.error}).size(), before + 1) << testsupport::ReadFile(logDir_ / "system.log");
  }
  EXPECT_EQ(tls.Requests(), 0);  // the handshake never got as far as a request
}

TEST_F(UpdateCheckerTest, ChecksTheCertificateOfAnHttpsServer) {
  ScriptedHttpServer tls(true);
  ASSERT_TRUE(tls.Ok()) << tls.Error();
  tls.Answer(200, R"([{"version":"7.0.0"}])");
  UpdateChecker checker(Options(tls.BaseUrl()));
  EXPECT_EQ(checker.Check(), UpdateStatus{});
  const auto lines = LogLines(
      {"WARN", "⚠️ [UpdateChecker] Network request failed (remote server down or SSL issue)", "certificate"});
  EXPECT_EQ(lines.size(), 1u) << testsupport::ReadFile(logDir_ / "system.log");
  EXPECT_EQ(tls.Requests(), 0);
}

TEST_F(UpdateCheckerTest, TheWholeExchangeHasOneTimeLimit) {
  server_.Hold();
  auto options = Options(server_.BaseUrl());
  options.timeout = 300ms;
  UpdateChecker checker(options);
  EXPECT_EQ(checker.Check(), UpdateStatus{});
  server_.Release();
  EXPECT_EQ(LogLines({"WARN", "Network request failed", "timed out after 300 ms"}).size(), 1u)
      << testsupport::ReadFile(logDir_ / "system.log");
}

TEST_F(UpdateCheckerTest, TwoManualChecksAtOnceMakeOneRequest) {
  server_.Answer(200, R"([{"version":"9.0.0"}])");
  server_.Hold();
  UpdateChecker checker(Options(server_.BaseUrl()));
  auto first = std::async(std::launch::async, [&] { return checker.Check(); });
  ASSERT_TRUE(Eventually([&] { return server_.Requests() == 1; }));
  auto second = std::async(std::launch::async, [&] { return checker.Check(); });
  ASSERT_TRUE(clock_.AwaitPauses(1));  // the second caller found the first running and waits
  server_.Release();
  EXPECT_EQ(first.get(), Found("9.0.0", true));
  clock_.Advance(UpdateChecker::kWaitLook);  // its next look finds the first done
  EXPECT_EQ(second.get(), Found("9.0.0", true));
  EXPECT_EQ(server_.Requests(), 1);
  EXPECT_EQ(clock_.Pauses(), std::vector<milliseconds>{500ms});
}

TEST_F(UpdateCheckerTest, AWaitingCheckGivesUpAfterTwentyLooks) {
  server_.Answer(200, R"([{"version":"9.0.0"}])");
  server_.Hold();
  UpdateChecker checker(Options(server_.BaseUrl()));
  auto first = std::async(std::launch::async, [&] { return checker.Check(); });
  ASSERT_TRUE(Eventually([&] { return server_.Requests() == 1; }));
  auto second = std::async(std::launch::async, [&] { return checker.Check(); });
  for (size_t look = 1; look <= 20; ++look) {
    ASSERT_TRUE(clock_.AwaitPauses(look)) << look;
    clock_.Advance(500ms);
  }
  // Ten seconds on, the first check still runs: the second answers what there is.
  EXPECT_EQ(second.get(), UpdateStatus{});
  EXPECT_EQ(clock_.Pauses().size(), 20u);
  server_.Release();
  EXPECT_EQ(first.get(), Found("9.0.0", true));
  EXPECT_EQ(server_.Requests(), 1);
}

TEST_F(UpdateCheckerTest, TheFirstCheckRunsInTheBackground) {
  server_.Answer(200, R"([{"version":"9.0.0"}])");
  server_.Hold();
  UpdateChecker checker(Options(server_.BaseUrl()));
  checker.CheckAsync();  // returns while the server still holds the request
  ASSERT_TRUE(Eventually([&] { return server_.Requests() == 1; }));
  EXPECT_EQ(checker.GetStatus(), UpdateStatus{});
  checker.CheckAsync();  // the first still runs: no second request
  server_.Release();
  ASSERT_TRUE(Eventually([&] { return checker.GetStatus() == Found("9.0.0", true); }));
  EXPECT_EQ(server_.Requests(), 1);
}

TEST_F(UpdateCheckerTest, TheDailyCheckRunsPastLocalMidnight) {
  server_.Answer(200, R"([{"version":"9.0.0"}])");
  auto berlin = TimeZone::Load("Europe/Berlin");
  ASSERT_TRUE(berlin.ok());
  SteppedClock clock(Utc(2026, 3, 28, 22, 59, 30));  // 23:59:30 in Berlin
  auto options = Options(server_.BaseUrl());
  options.zone = *berlin;
  options.clock = &clock;
  UpdateChecker checker(options);
  checker.StartPeriodic();
  ASSERT_TRUE(clock.AwaitWaits(1));
  EXPECT_EQ(clock.Waits()[0], Utc(2026, 3, 28, 23));  // 29 March 00:00 +01:00
  EXPECT_EQ(server_.Requests(), 0);
  EXPECT_EQ(LogLines({"🕛 [UpdateChecker] Next scheduled check", R"("at":"2026-03-29T00:00:00+01:00")"}).size(), 1u)
      << testsupport::ReadFile(logDir_ / "system.log");

  clock.Advance(31s);
  ASSERT_TRUE(clock.AwaitWaits(2));                   // checked, and waiting for the next midnight
  EXPECT_EQ(clock.Waits()[1], Utc(2026, 3, 29, 22));  // 30 March 00:00 +02:00, after the clocks went forward
  EXPECT_EQ(server_.Requests(), 1);
  EXPECT_EQ(checker.GetStatus(), Found("9.0.0", true));
  EXPECT_EQ(LogLines({"🌙 [UpdateChecker] Running daily midnight check"}).size(), 1u);

  checker.Stop();
  EXPECT_EQ(LogLines({"[UpdateChecker] Periodic checker stopping."}).size(), 1u);
  EXPECT_EQ(server_.Requests(), 1);
}

TEST_F(UpdateCheckerTest, StopEndsAnExchangeInFlight) {
  server_.Hold();
  UpdateChecker checker(Options(server_.BaseUrl()));
  checker.StartPeriodic();
  auto manual = std::async(std::launch::async, [&] { return checker.Check(); });
  ASSERT_TRUE(Eventually([&] { return server_.Requests() == 1; }));
  ASSERT_TRUE(clock_.AwaitWaits(1));
  checker.Stop();  // joins the daily task and ends the held exchange
  EXPECT_EQ(manual.get(), UpdateStatus{});
  server_.Release();
  EXPECT_EQ(LogLines({"WARN", "Network request failed", "stopped"}).size(), 1u)
      << testsupport::ReadFile(logDir_ / "system.log");
  // Nothing runs after the stop.
  EXPECT_EQ(checker.Check(), UpdateStatus{});
  checker.CheckAsync();
  checker.StartPeriodic();
  EXPECT_EQ(server_.Requests(), 1);
}

// --- the fetch itself ---

TEST(WebGet, AnswersEveryStatusAndRefusesOtherSchemes) {
  ScriptedHttpServer server;
  ASSERT_TRUE(server.Ok()) << server.Error();
  server.Answer(418, "teapot");
  auto page = web::Get(server.Url("/x"));
  ASSERT_TRUE(page.ok()) << page.error().Message();
  EXPECT_EQ(page->status, 418);
  EXPECT_EQ(page->body, "teapot");

  EXPECT_FALSE(web::Get("file:///etc/hostname").ok());
  EXPECT_FALSE(web::Get("ftp://127.0.0.1/").ok());

  server.Answer(200, std::string(2000, 'x'));
  auto big = web::Get(server.Url("/x"), web::GetOptions{.maxBodyBytes = 1000});
  ASSERT_FALSE(big.ok());
  EXPECT_NE(big.error().Message().find("longer than 1000 bytes"), std::string::npos) << big.error().Message();

  server.Answer(200, "ok");
  auto named = web::Get("http://localhost:" + std::to_string(server.Port()) + "/x");
  ASSERT_TRUE(named.ok()) << named.error().Message();
  EXPECT_EQ(named->body, "ok");
}

}  // namespace
}  // namespace vm
