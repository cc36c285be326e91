// The tray's menu and its four actions, called the way the tray's event handling would call them.
#include "platform/tray.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "core/log.h"
#include "platform/desktop.h"
#include "platform/lifecycle.h"
#include "support/gate.h"
#include "support/stand_in.h"
#include "support/temp_files.h"

namespace vm::platform {
namespace {

namespace fs = std::filesystem;
using testsupport::StandIns;

// Sets an environment variable for the scope of one test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

using test::Gate;

// A lifecycle service whose hooks record what the shutdown path did, and whose shutdown path runs
// on a task of its own, as it does beside the tray loop.
struct LifecycleRig {
  std::mutex mu;
  std::vector<bool> announced;  // the restart flag of each "SYSTEM_SHUTDOWN"
  std::chrono::steady_clock::time_point stopStarted;
  LifecycleService lifecycle{LifecycleService::Hooks{nullptr, nullptr,
                                                     [this](bool restart) {
                                                       std::lock_guard lk(mu);
                                                       announced.push_back(restart);
                                                     },
                                                     nullptr,
                                                     [this] {
                                                       std::lock_guard lk(mu);
                                                       stopStarted = std::chrono::steady_clock::now();
                                                     }},
                             {}};
  std::optional<bool> restart;
  std::jthread waiter{[this] { restart = lifecycle.WaitShutdown(); }};

  ~LifecycleRig() {
    // A test that failed before its stop must not leave the waiter hanging.
    if (waiter.joinable()) {
      lifecycle.Shutdown(false);
      waiter.join();
    }
  }

  // Waits for the shutdown path's first half to end; answers whether it asked for a restart.
  bool Finish() {
    waiter.join();
    return *restart;
  }
  std::vector<bool> Announced() {
    std::lock_guard lk(mu);
    return announced;
  }
};

struct LogRig {
  fs::path dir = testsupport::MakeTempDir("tray_log");
  LogRig() { log::Init(log::Options{.level = "DEBUG", .file = (dir / "system.log").string(), .toStdout = false}); }
  ~LogRig() {
    log::Init(log::Options{.file = "", .toStdout = true});
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string Text() {
    log::Sync();
    return testsupport::ReadFile(dir / "system.log");
  }
};

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(TrayMenuTest, ItemsInOrderWithTheSeparatorBeforeExit) {
  struct Case {
    const char* title;
    const char* tooltip;
    TrayAction action;
  };
  const std::vector<Case> want = {
      {"Open VornaMarks", "Opens the web interface in the browser", TrayAction::OpenApp},
      {"Restart", "Restart the system (Hard Restart)", TrayAction::Restart},
      {"Open System Logs", "Opens the log file in your text editor", TrayAction::OpenSystemLogs},
      {"", "", TrayAction::Separator},
      {"Exit", "Safely stop and exit the program", TrayAction::Exit},
  };
  const auto& menu = TrayMenu();
  ASSERT_EQ(menu.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(menu[i].title, want[i].title) << "item " << i;
    EXPECT_EQ(menu[i].tooltip, want[i].tooltip) << "item " << i;
    EXPECT_EQ(menu[i].action, want[i].action) << "item " << i;
  }
  EXPECT_STREQ(kTrayTooltip, "VornaMarks System");
  EXPECT_EQ(kTrayStopDelay, std::chrono::milliseconds(200));
}

TEST(TrayMenuTest, LogPathIsBesideTheExecutable) {
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {"/opt/vornamarks/vornamarks", "/opt/vornamarks/data/logs/system.log"},
      {"/srv/vorna marks/bin/vm; rm -rf ~", "/srv/vorna marks/bin/data/logs/system.log"},
      {"/vornamarks", "/data/logs/system.log"},
  };
  for (const auto& [exe, want] : cases) EXPECT_EQ(LogPathBeside(exe).string(), want) << exe;
}

// Restart and Exit answer at once, hand the stop to a task, and the shutdown path then runs with
// their restart flag.
TEST(TrayTest, RestartAndExitTakeTheShutdownPathAfterThePause) {
  struct Case {
    TrayAction action;
    bool restart;
    const char* line;
  };
  const std::vector<Case> cases = {
      {TrayAction::Exit, false, "System Shutdown triggered from Tray Menu"},
      {TrayAction::Restart, true, "System Restart triggered from Tray Menu"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    LogRig logs;
    LifecycleRig rig;
    BrowserManager browser(logs.dir / "profile");
    Gate gate;
    Tray tray(browser, rig.lifecycle, "8090", Tray::Options{nullptr, [&gate](std::stop_token) {
                                                              gate.Wait();
                                                              return true;
                                                            }});
    tray.Activate(c.action);
    // The click has returned and the task waits in its pause: nothing has been asked for yet.
    gate.WaitEntered();
    EXPECT_FALSE(rig.lifecycle.RestartPending());
    EXPECT_TRUE(rig.Announced().empty());
    EXPECT_TRUE(Contains(logs.Text(), c.line)) << logs.Text();

    gate.Open();
    EXPECT_EQ(rig.Finish(), c.restart);
    EXPECT_EQ(rig.lifecycle.RestartPending(), c.restart);
    EXPECT_EQ(rig.Announced(), std::vector<bool>{c.restart});
    EXPECT_TRUE(Contains(logs.Text(), "Internal lifecycle signal received: initiating graceful shutdown..."));
  }
}

TEST(TrayTest, TheDefaultPauseIsAtLeastTheStopDelay) {
  LogRig logs;
  LifecycleRig rig;
  BrowserManager browser(logs.dir / "profile");
  Tray tray(browser, rig.lifecycle, "8090");
  const auto clicked = std::chrono::steady_clock::now();
  tray.Exit();
  EXPECT_FALSE(rig.Finish());
  std::lock_guard lk(rig.mu);
  EXPECT_GE(rig.stopStarted - clicked, kTrayStopDelay);
}

// The first of Restart and Exit asks for the stop; a later click only logs its line.
TEST(TrayTest, OnlyTheFirstStopClickIsHandedOver) {
  LogRig logs;
  LifecycleRig rig;
  BrowserManager browser(logs.dir / "profile");
  Gate gate;
  {
    Tray tray(browser, rig.lifecycle, "8090", Tray::Options{nullptr, [&gate](std::stop_token) {
                                                              gate.Wait();
                                                              return true;
                                                            }});
    tray.Exit();
    gate.WaitEntered();
    tray.Restart();
    tray.Exit();
    gate.Open();
    EXPECT_FALSE(rig.Finish());
  }  // joins the task: Shutdown has returned
  EXPECT_FALSE(rig.lifecycle.RestartPending());
  EXPECT_EQ(rig.Announced(), std::vector<bool>{false});
  EXPECT_TRUE(Contains(logs.Text(), "System Restart triggered from Tray Menu"));
}

// A tray that goes away during the pause ends the pause and asks for nothing.
TEST(TrayTest, ATrayGoneDuringThePauseAsksForNoStop) {
  LogRig logs;
  LifecycleService lifecycle(LifecycleService::Hooks{}, {});
  BrowserManager browser(logs.dir / "profile");
  bool pauseEnded = false;
  {
    Tray tray(browser, lifecycle, "8090", Tray::Options{nullptr, [&pauseEnded](std::stop_token stop) {
                                                          std::mutex mu;
                                                          std::condition_variable_any cv;
                                                          std::unique_lock lk(mu);
                                                          cv.wait(lk, stop, [] { return false; });
                                                          pauseEnded = true;
                                                          return false;
                                                        }});
    tray.Restart();
  }
  EXPECT_TRUE(pauseEnded);
  EXPECT_FALSE(lifecycle.RestartPending());
}

TEST(TrayTest, OpenSystemLogsRunsTheOpenerOnTheFullPath) {
  const fs::path realExe = fs::read_symlink("/proc/self/exe");
  struct Case {
    std::function<Result<fs::path>()> executable;  // empty: the real one
    std::string wantPath;                          // empty: nothing opened
  };
  const std::vector<Case> cases = {
      {nullptr, (realExe.parent_path() / "data/logs/system.log").string()},
      // The path reaches the opener whole, as one argument, with no shell in between.
      {[] { return Result<fs::path>(fs::path("/srv/vorna marks/$(touch x); vm")); },
       "/srv/vorna marks/data/logs/system.log"},
      {[] { return Result<fs::path>(Error("readlink /proc/self/exe: no such file or directory")); }, ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    LogRig logs;
    StandIns bins(logs.dir / "bin");
    bins.Add("xdg-open", false);
    ScopedEnv path("PATH", bins.Dir().string());
    LifecycleService lifecycle(LifecycleService::Hooks{}, {});
    BrowserManager browser(logs.dir / "profile");
    {
      Tray tray(browser, lifecycle, "8090", Tray::Options{cases[i].executable, nullptr});
      tray.Activate(TrayAction::OpenSystemLogs);
      if (cases[i].wantPath.empty()) {
        EXPECT_EQ(tray.Tooltip(TrayAction::OpenSystemLogs), "Opens the log file in your text editor");
      } else {
        EXPECT_EQ(tray.Tooltip(TrayAction::OpenSystemLogs), "File: " + cases[i].wantPath);
        // The other items keep theirs.
        EXPECT_EQ(tray.Tooltip(TrayAction::Exit), "Safely stop and exit the program");
      }
    }  // joins the opener's task: the opener has ended
    const std::string text = logs.Text();
    if (cases[i].wantPath.empty()) {
      EXPECT_FALSE(bins.Ran("xdg-open"));
      EXPECT_TRUE(Contains(text, "Failed to get executable path")) << text;
      EXPECT_TRUE(Contains(text, "readlink /proc/self/exe")) << text;
      EXPECT_FALSE(Contains(text, "Opening log file via ShellExecute")) << text;
    } else {
      EXPECT_EQ(bins.Args("xdg-open"), std::vector<std::string>{cases[i].wantPath});
      EXPECT_TRUE(Contains(text, "Opening log file via ShellExecute")) << text;
      EXPECT_TRUE(Contains(text, "\"path\":\"" + cases[i].wantPath + "\"")) << text;
    }
  }
}

TEST(TrayTest, OpenSystemLogsWithoutAnOpenerLeavesTheProcessRunning) {
  LogRig logs;
  ScopedEnv path("PATH", (logs.dir / "empty").string());
  LifecycleService lifecycle(LifecycleService::Hooks{}, {});
  BrowserManager browser(logs.dir / "profile");
  Tray tray(browser, lifecycle, "8090");
  tray.OpenSystemLogs();
  EXPECT_TRUE(Contains(tray.Tooltip(TrayAction::OpenSystemLogs), "File: "));
}

// "Open VornaMarks" starts the first browser found on the window's own profile, at the loopback
// address and the tray's port; Close ends that process.
TEST(TrayTest, OpenAppStartsTheWindowThatCloseEnds) {
  LogRig logs;
  StandIns bins(logs.dir / "bin");
  bins.Add("microsoft-edge", true);
  bins.Add("google-chrome", true);
  bins.Add("xdg-open", false);
  ScopedEnv path("PATH", bins.Dir().string());
  ScopedEnv restart("VM_RESTART_MODE", "false");
  LifecycleService lifecycle(LifecycleService::Hooks{}, {});
  const fs::path profile = logs.dir / "data" / "browser_profile";
  BrowserManager browser(profile);
  Tray tray(browser, lifecycle, "18443");

  testing::internal::CaptureStderr();
  tray.Activate(TrayAction::OpenApp);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(Contains(err, "[Browser] Opened in app mode via: microsoft-edge")) << err;

  ASSERT_TRUE(testsupport::WaitUntil([&] { return bins.Ran("microsoft-edge"); }));
  const std::vector<std::string> want = {"--app=http://localhost:18443", "--start-maximized",
                                         "--disable-extensions",         "--no-first-run",
                                         "--no-default-browser-check",   "--user-data-dir=" + profile.string()};
  EXPECT_EQ(bins.Args("microsoft-edge"), want);
  EXPECT_FALSE(bins.Ran("google-chrome"));
  EXPECT_FALSE(bins.Ran("xdg-open"));
  // The profile is made for the window, readable by its owner alone.
  struct stat st {};
  ASSERT_EQ(::stat(profile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const pid_t pid = bins.Pid("microsoft-edge");
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(testsupport::ProcessEnded(pid));
  browser.Close();
  // Our child: either Close reaped it already, or it ended by the signal.
  int status = 0;
  const pid_t r = ::waitpid(pid, &status, 0);
  if (r == pid) {
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  } else {
    EXPECT_EQ(errno, ECHILD);
  }
  EXPECT_TRUE(testsupport::ProcessEnded(pid));
}

TEST(TrayTest, OpenAppAfterARestartOpensNothing) {
  LogRig logs;
  StandIns bins(logs.dir / "bin");
  bins.Add("microsoft-edge", true);
  bins.Add("xdg-open", false);
  ScopedEnv path("PATH", bins.Dir().string());
  ScopedEnv restart("VM_RESTART_MODE", "true");
  LifecycleService lifecycle(LifecycleService::Hooks{}, {});
  BrowserManager browser(logs.dir / "profile");
  Tray tray(browser, lifecycle, "18443");

  testing::internal::CaptureStderr();
  tray.OpenApp();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(Contains(err, "[BrowserManager] System restart detected. Reusing existing browser window.")) << err;
  EXPECT_FALSE(Contains(err, "[Browser]")) << err;
  EXPECT_FALSE(fs::exists(logs.dir / "profile"));
}

}  // namespace
}  // namespace vm::platform
