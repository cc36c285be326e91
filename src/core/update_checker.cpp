/*
 * Compares the running version with the newest one in a remote changelog and keeps the last
 * successful answer. A caller can check on its own thread, start one background check, or start a
 * loop that checks at each local midnight; all three go through RunCheck, which replaces the
 * shared status. One stop source serves them all, and once Stop has requested it, no new
 * background thread starts. Threads, manual-check flag and status have separate locks, so the
 * status can be read while a check runs.
 */
#include "core/update_checker.h"

#include <condition_variable>
#include <optional>
#include <system_error>

#include "core/json.h"
#include "core/log.h"
#include "core/version.h"
#include "core/web_fetch.h"

namespace vm {
namespace {

using namespace std::chrono_literals;

class OsClock final : public UpdateChecker::Clock {
 public:
  Time Now() const override { return std::chrono::system_clock::now(); }

  bool WaitUntil(Time at, std::stop_token stop) override {
    // In steps of a minute at most, each measured against the wall clock again: a clock set
    // forward or back (a time sync, a suspended machine) moves the wake-up with it.
    while (true) {
      const auto left = at - Now();
      if (left <= Time::duration::zero()) return true;
      // Rounding up keeps a remainder below a millisecond from becoming a zero-length pause. With
      // 150 seconds left the steps are 60, 60 and 30 seconds.
      if (!Pause(std::chrono::ceil<std::chrono::milliseconds>(std::min<Time::duration>(left, 1min)), stop))
        return false;
    }
  }

  // Nothing notifies this condition variable and its predicate stays false, so only the time limit
  // or a stop request ends the wait. False means stop was requested.
  bool Pause(std::chrono::milliseconds d, std::stop_token stop) override {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, stop, d, [] { return false; });
    return !stop.stop_requested();
  }
};

// What a changelog names as its newest version: an error when it does not decode as a list of
// entries, nullopt when it is empty. Only "version" is read; an entry without one names "".
Result<std::optional<std::string>> LatestInChangelog(std::string_view body) {
  std::string error;
  auto parsed = json::TryParse(body, &error);
  if (!parsed) return Error(error);
  if (parsed->is_null()) return std::optional<std::string>();
  if (!parsed->is_array()) return Error("changelog is not a list of entries");
  // Each entry is checked although just the last one counts, so a malformed entry anywhere fails
  // the changelog; a null entry is let through.
  for (size_t i = 0; i < parsed->size(); ++i) {
    const json::Value& entry = (*parsed)[i];
    if (entry.is_null()) continue;
    if (!entry.is_object()) return Error("changelog entry " + std::to_string(i) + " is not an object");
    auto v = entry.find("version");
    if (v != entry.end() && !v->is_null() && !v->is_string())
      return Error("changelog entry " + std::to_string(i) + ": \"version\" is not a text");
  }
  if (parsed->empty()) return std::optional<std::string>();
  // Position decides what is newest, not comparison: entries 1.0, 1.2, 1.1 give 1.1.
  const json::Value& last = parsed->back();
  if (last.is_null()) return std::optional<std::string>(std::string());
  auto v = last.find("version");
  return std::optional<std::string>(v == last.end() || v->is_null() ? std::string() : v->get<std::string>());
}

}  // namespace

static_assert(std::string_view(web::kUpdateBaseUrl.env) == kUpdateBaseUrlEnv);
static_assert(std::string_view(web::kUpdateBaseUrl.fallback).substr(8) == kVendorHost &&
              std::string_view(web::kUpdateBaseUrl.fallback).substr(0, 8) == "https://");

std::string UpdateBaseUrl() { return web::BaseUrl(web::kUpdateBaseUrl); }

std::string ChangelogUrl(std::string_view base) { return std::string(base) + "/changelog.json"; }

Time NextLocalMidnight(Time now, const TimeZone& zone) {
  // Steps by calendar date rather than by 24 hours, since a day with a clock change is shorter or
  // longer. Called at exactly midnight, it yields the next day's midnight.
  const auto today = std::chrono::floor<std::chrono::days>(zone.ToLocal(now));
  return zone.StartOfDay(LocalTime(today + std::chrono::days(1)));
}

UpdateChecker::Clock& UpdateChecker::SystemClock() {
  static OsClock clock;
  return clock;
}

UpdateChecker::UpdateChecker(Options options)
    : options_(std::move(options)), clock_(options_.clock ? *options_.clock : SystemClock()) {}

UpdateChecker::~UpdateChecker() { Stop(); }

// The request goes out before the joins, so running tasks can wind down. Neither task takes
// tasksMu_, so joining while holding it cannot deadlock. A repeated call finds nothing joinable.
void UpdateChecker::Stop() {
  stopping_.request_stop();
  std::lock_guard lock(tasksMu_);
  if (first_.joinable()) first_.join();
  if (periodic_.joinable()) periodic_.join();
}

void UpdateChecker::CheckAsync() {
  std::lock_guard lock(tasksMu_);
  if (stopping_.stop_requested()) return;
  if (first_.joinable()) {
    // A finished thread stays joinable, so the flag tells it from a running one: a call during a
    // background check is dropped, while a finished thread is joined to make room.
    if (!firstDone_.load()) return;
    first_.join();
  }
  // Cleared before the thread exists; done afterwards, it could overwrite the true a quick check
  // had already set.
  firstDone_.store(false);
  try {
    first_ = std::jthread([this] {
      RunCheck(stopping_.get_token());
      firstDone_.store(true);
    });
  } catch (const std::system_error& e) {
    firstDone_.store(true);
    log::Error("[UpdateChecker] Could not start the background check", {{"error", e.what()}});
  }
}

void UpdateChecker::StartPeriodic() {
  std::lock_guard lock(tasksMu_);
  if (stopping_.stop_requested() || periodic_.joinable()) return;
  try {
    periodic_ = std::jthread([this] { RunPeriodic(stopping_.get_token()); });
  } catch (const std::system_error& e) {
    log::Error("[UpdateChecker] Could not start the daily check", {{"error", e.what()}});
  }
}

UpdateStatus UpdateChecker::Check() {
  const std::stop_token stop = stopping_.get_token();
  bool mine = false;
  {
    std::lock_guard lock(mu_);
    // Claimed under the lock, so of several simultaneous callers one fetches and the others wait.
    // Background checks do not set this flag.
    if (!running_) running_ = mine = true;
  }
  if (mine) {
    // running_ goes back to false on every way out, so no later caller waits for a check that
    // has ended.
    struct Reset {
      UpdateChecker& c;
      ~Reset() {
        std::lock_guard lock(c.mu_);
        c.running_ = false;
      }
    } reset{*this};
    RunCheck(stop);
  } else {
    log::Debug("[UpdateChecker] A manual check is running; waiting for it");
    // The wait is bounded: after kWaitLooks pauses, or on stop, the caller gets the status as it
    // stands. mu_ is free during a pause, so the running check can clear the flag.
    for (int look = 0; look < kWaitLooks; ++look) {
      if (!clock_.Pause(kWaitLook, stop)) break;
      std::lock_guard lock(mu_);
      if (!running_) break;
    }
  }
  return GetStatus();
}

UpdateStatus UpdateChecker::GetStatus() const {
  std::shared_lock lock(statusMu_);
  return status_;
}

// Each early return leaves status_ untouched, so after a failure callers still see the previous
// answer.
void UpdateChecker::RunCheck(std::stop_token stop) {
  if (stop.stop_requested()) return;
  log::Info("🔍 [UpdateChecker] Checking for remote updates...",
            {{"url", options_.changelogUrl}, {"currentVersion", options_.currentVersion}});
  auto page = web::Get(options_.changelogUrl, web::GetOptions{.limit = options_.timeout}, stop);
  if (!page) {
    log::Warn("⚠️ [UpdateChecker] Network request failed (remote server down or SSL issue)",
              {{"error", page.error()}});
    return;
  }
  if (page->status != 200) {
    log::Warn("⚠️ [UpdateChecker] HTTP status error", {{"statusCode", static_cast<int64_t>(page->status)}});
    return;
  }
  auto latest = LatestInChangelog(page->body);
  if (!latest) {
    log::Error("❌ [UpdateChecker] Failed to decode remote changelog JSON", {{"error", latest.error()}});
    return;
  }
  if (!latest->has_value()) {
    log::Warn("⚠️ [UpdateChecker] Remote changelog is empty");
    return;
  }
  const std::string& version = **latest;
  const bool available = IsNewerVersion(version, options_.currentVersion);
  log::Info("📊 [UpdateChecker] Check completed",
            {{"current", options_.currentVersion}, {"latest", version}, {"available", available}});
  UpdateStatus next{available, version, "https://" + options_.downloadHost + "/downloads/vornamarks-windows-amd64.zip",
                    "https://" + options_.downloadHost + "/downloads/vornamarks-linux-arm64.zip"};
  std::unique_lock lock(statusMu_);
  status_ = std::move(next);
}

void UpdateChecker::RunPeriodic(std::stop_token stop) {
  while (true) {
    // Worked out afresh each round, so clock changes are followed. The first check comes at the
    // coming midnight, not at start, and a failed one is not repeated before the next.
    const Time next = NextLocalMidnight(clock_.Now(), options_.zone);
    log::Info("🕛 [UpdateChecker] Next scheduled check", {{"at", FormatRfc3339(next, options_.zone)}});
    if (!clock_.WaitUntil(next, stop)) {
      log::Info("[UpdateChecker] Periodic checker stopping.");
      return;
    }
    log::Info("🌙 [UpdateChecker] Running daily midnight check");
    RunCheck(stop);
  }
}

}  // namespace vm
