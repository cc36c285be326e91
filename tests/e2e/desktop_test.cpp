// The UI window as the running server opens and closes it, with a stand-in browser on PATH.
#include <gtest/gtest.h>

#include <filesystem>

#include "harness.h"
#include "support/stand_in.h"

namespace vm::e2e {
namespace {

using testsupport::StandIns;

// The first program name tried for the window.
const char* const kFirstCandidate = "microsoft-edge";

TEST(Desktop, BrowserRouteStartsTheWindowOnItsOwnProfileAndTheStopEndsIt) {
  ServerProcess srv;
  StandIns bins(srv.Dir() + "/bin");
  bins.Add(kFirstCandidate, true);
  bins.Add("google-chrome", true);
  bins.Add("xdg-open", false);
  srv.SetEnv("PATH", bins.Dir().string());
  srv.StartHealthy();

  auto r = Http("GET", srv.Url("/api/system/lifecycle/browser"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"message":"Browser triggered","success":true})");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return bins.Ran(kFirstCandidate); })) << srv.Stderr();

  const std::string profile = (std::filesystem::canonical(srv.Dir()) / "data" / "browser_profile").string();
  const std::vector<std::string> want = {
      "--app=http://localhost:" + srv.Port(), "--start-maximized",         "--disable-extensions", "--no-first-run",
      "--no-default-browser-check",           "--user-data-dir=" + profile};
  EXPECT_EQ(bins.Args(kFirstCandidate), want);
  EXPECT_TRUE(std::filesystem::is_directory(profile));
  EXPECT_FALSE(bins.Ran("google-chrome"));
  EXPECT_FALSE(bins.Ran("xdg-open"));
  EXPECT_TRUE(Contains(srv.Stderr(), std::string("[Browser] Opened in app mode via: ") + kFirstCandidate))
      << srv.Stderr();

  // The started process is the window: it runs until the server's stop closes it.
  const pid_t window = bins.Pid(kFirstCandidate);
  ASSERT_GT(window, 0);
  EXPECT_FALSE(testsupport::ProcessEnded(window));
  EXPECT_EQ(srv.Stop(), 0);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return testsupport::ProcessEnded(window); }));
  EXPECT_TRUE(Contains(srv.Stderr(), "[BrowserManager] Terminating UI windows...")) << srv.Stderr();
}

TEST(Desktop, ARestartedServerOpensNoWindow) {
  ServerProcess srv;
  StandIns bins(srv.Dir() + "/bin");
  bins.Add(kFirstCandidate, true);
  bins.Add("xdg-open", false);
  srv.SetEnv("PATH", bins.Dir().string());
  srv.SetEnv("VM_RESTART_MODE", "true");
  srv.StartHealthy();

  auto r = Http("GET", srv.Url("/api/system/lifecycle/browser"));
  EXPECT_EQ(r.status, 200);
  // Start writes its line before the answer goes out.
  const std::string err = srv.Stderr();
  EXPECT_TRUE(Contains(err, "[BrowserManager] System restart detected. Reusing existing browser window.")) << err;
  EXPECT_FALSE(Contains(err, "[Browser] ")) << err;
  EXPECT_EQ(srv.Stop(), 0);
  EXPECT_FALSE(bins.Ran(kFirstCandidate));
  EXPECT_FALSE(bins.Ran("xdg-open"));
  EXPECT_FALSE(std::filesystem::exists(srv.Dir() + "/data/browser_profile"));
}

}  // namespace
}  // namespace vm::e2e
