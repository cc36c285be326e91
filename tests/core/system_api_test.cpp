/*
 * Calls the system status and system info handlers directly, without a server, and compares whole
 * response bodies, so key order and spacing count too. The status handler gets its ping and its
 * clock as functions, which lets a test choose the outcome and the exact uptime. The info handler
 * reads what an UpdateChecker currently holds.
 */
#include "core/system_api.h"

#include <gtest/gtest.h>

#include "core/update_checker.h"
#include "core/version.h"

namespace vm {
namespace {

using namespace std::chrono_literals;

TEST(SystemStatus, AnswersTheDatabasePingAndWholeSecondsOfUptime) {
  struct Case {
    bool pingOk;
    std::chrono::milliseconds since;  // since the process start
    const char* body;
  };
  // clang-format off
  const Case cases[] = {
      {true,  0ms,     R"({"dbConnected":true,"session":null,"status":"online","uptimeSeconds":0})"},
      {true,  999ms,   R"({"dbConnected":true,"session":null,"status":"online","uptimeSeconds":0})"},
      {true,  61500ms, R"({"dbConnected":true,"session":null,"status":"online","uptimeSeconds":61})"},
      {false, 3000ms,  R"({"dbConnected":false,"session":null,"status":"degraded","uptimeSeconds":3})"},
  };
  // clang-format on
  const auto start = std::chrono::steady_clock::time_point(100h);
  for (const auto& c : cases) {
    int pings = 0;
    // The lambdas capture by reference, so source must not outlive this pass of the loop. The
    // clock function returns start + c.since, which makes the uptime independent of real time.
    SystemStatusSource source{[&] {
                                ++pings;
                                return c.pingOk;
                              },
                              start, [&] { return start + c.since; }};
    http::Request req;
    const http::Response r = GetSystemStatus(source, req);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(pings, 1);  // asked on every request, never remembered
  }
  // Without a database to ask, it is not connected.
  http::Request req;
  EXPECT_EQ(GetSystemStatus(SystemStatusSource{{}, start, [&] { return start; }}, req).body,
            R"({"dbConnected":false,"session":null,"status":"degraded","uptimeSeconds":0})");
}

TEST(SystemInfo, AnswersTheVersionAndTheLastResult) {
  SetVersion("0.1.0");
  // No check is requested from this checker, so the latest version and both download addresses are
  // still empty and no update is announced. The version is set to 0.1.0 both here and through
  // SetVersion, so the two agree.
  UpdateChecker checker(
      UpdateChecker::Options{.changelogUrl = "http://127.0.0.1:9/changelog.json", .currentVersion = "0.1.0"});
  http::Request req;
  const http::Response r = GetSystemInfo(checker, req);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"data":{"downloadURLLinux":"","downloadURLWindows":"","latestVersion":"","os":"windows",)"
                    R"("updateAvailable":false,"version":"0.1.0"},"success":true})");
}

}  // namespace
}  // namespace vm
