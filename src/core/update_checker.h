#pragma once
// Tells the web UI whether a newer version exists and where its packages lie. The vendor's
// changelog is read once at start-up, at each local midnight, and whenever a user asks; nothing is
// ever downloaded or installed.
//
//   UpdateChecker updates({.changelogUrl = ChangelogUrl(UpdateBaseUrl()), .currentVersion = Version()});
//   updates.CheckAsync();      // start-up: in the background
//   updates.StartPeriodic();   // then at each local midnight
//   UpdateStatus s = updates.Check();  // POST /api/system/info/check
//   updates.Stop();            // the ordered stop
//
// A failed check is logged and leaves the last result as it was.
#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "core/error.h"
#include "core/time_service.h"

namespace vm {

// The vendor's host: the changelog's default home and the host of the download links. The only
// place it is written.
inline constexpr const char* kVendorHost = "vornamarks.com";
// Moves the changelog to another server (a mirror, a test server on loopback). It carries the
// scheme: "https://updates.example.org" or "http://127.0.0.1:8080". One of the base-address
// settings of core/web_fetch.h (web::kUpdateBaseUrl).
inline constexpr const char* kUpdateBaseUrlEnv = "VM_UPDATE_BASE_URL";

// The changelog's base address: VM_UPDATE_BASE_URL as read at start-up when it is an http or
// https address, else "https://" + kVendorHost. An invalid value is logged and ignored. No
// trailing "/".
std::string UpdateBaseUrl();
// The changelog under a base address: base + "/changelog.json".
std::string ChangelogUrl(std::string_view base);
// The start of the day after the one `now` falls on in `zone`: its local midnight, or the first
// instant of that day when the clocks skip midnight.
Time NextLocalMidnight(Time now, const TimeZone& zone);

struct UpdateStatus {
  bool available = false;          // the last successful check found a newer version
  std::string latestVersion;       // the newest version it read
  std::string downloadURLWindows;  // "https://" + vendor host + "/downloads/vornamarks-windows-amd64.zip"
  std::string downloadURLLinux;    // "https://" + vendor host + "/downloads/vornamarks-linux-arm64.zip"
  bool operator==(const UpdateStatus&) const = default;
};

class UpdateChecker {
 public:
  // The checker's sense of time: the wall clock of the local day for the daily check, and a
  // steady pause between two looks at a running check. Tests hand in one that they step.
  class Clock {
   public:
    virtual ~Clock() = default;
    virtual Time Now() const = 0;
    // Waits until Now() reaches `at`; false when `stop` came first.
    virtual bool WaitUntil(Time at, std::stop_token stop) = 0;
    // Waits `d`; false when `stop` came first.
    virtual bool Pause(std::chrono::milliseconds d, std::stop_token stop) = 0;
  };
  // The operating system's clock; one shared instance.
  static Clock& SystemClock();

  struct Options {
    std::string changelogUrl;
    std::string currentVersion;
    std::string downloadHost = kVendorHost;
    std::chrono::milliseconds timeout{8000};  // the whole exchange with the changelog's server
    TimeZone zone = TimeZone::Local();        // where the daily check's midnight lies
    Clock* clock = nullptr;                   // SystemClock() when null
  };

  // A manual check that finds another running looks this often, at most kWaitLooks times.
  static constexpr std::chrono::milliseconds kWaitLook{500};
  static constexpr int kWaitLooks = 20;

  explicit UpdateChecker(Options options);
  // Stops and joins the checker's tasks.
  ~UpdateChecker();
  UpdateChecker(const UpdateChecker&) = delete;
  UpdateChecker& operator=(const UpdateChecker&) = delete;

  // One check on a task of the checker's own; returns at once. While an earlier one still runs,
  // a second call does nothing.
  void CheckAsync();
  // A manual check, then the status. Only one manual check runs at a time: a caller that finds
  // one running waits for it (looking every kWaitLook, kWaitLooks times at most) and answers the
  // status without a request of its own.
  UpdateStatus Check();
  // Starts the daily check on a task of the checker's own: at each local midnight of the zone,
  // until Stop. A second call does nothing.
  void StartPeriodic();
  // A copy of the last successful check's result.
  UpdateStatus GetStatus() const;
  // Ends the checker's tasks and any exchange in flight, and joins the tasks. Later checks do
  // nothing. Idempotent.
  void Stop();

  const std::string& ChangelogUrl() const { return options_.changelogUrl; }

 private:
  void RunCheck(std::stop_token stop);
  void RunPeriodic(std::stop_token stop);

  Options options_;
  Clock& clock_;
  std::stop_source stopping_;  // Stop: ends manual checks' exchanges and waits

  std::mutex mu_;
  bool running_ = false;  // a manual check runs

  UpdateStatus status_;
  mutable std::shared_mutex statusMu_;

  std::mutex tasksMu_;  // over the starts and joins of the tasks below
  std::jthread first_;
  std::atomic<bool> firstDone_{true};  // the task of CheckAsync has ended
  std::jthread periodic_;
};

}  // namespace vm
