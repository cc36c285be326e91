// The engine's pause, resume, journal of running devices and switching commands.
#include <fmt/format.h>

#include <cstdio>
#include <limits>
#include <optional>
#include <vector>

#include "automation/engine.h"
#include "core/numbers.h"

namespace vm::automation {

namespace {

// A whole number of a command parameter: a float truncated toward zero (clamped), an integer as
// it is, any other kind 0.
std::int64_t WholeParam(const json::Value& params, const char* key) {
  if (!params.is_object()) return 0;
  auto it = params.find(key);
  if (it == params.end()) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    const std::uint64_t u = it->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  if (it->is_number_float()) return num::TruncateToInt64(it->get<double>());
  return 0;
}

bool IsAtomic(const json::Value& params) {
  if (!params.is_object()) return false;
  auto it = params.find("atomic");
  return it != params.end() && it->is_boolean() && it->get<bool>();
}

std::int64_t SaturatingTimes1000(std::int64_t s) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 1000;
  return s > kMax ? std::numeric_limits<std::int64_t>::max() : s * 1000;
}

// `t` moved forward by `d`, stopping at the clock's last point instead of overflowing.
std::chrono::system_clock::time_point SaturatingAdd(std::chrono::system_clock::time_point t,
                                                    std::chrono::system_clock::duration d) {
  using TP = std::chrono::system_clock::time_point;
  if (d > TP::max() - t) return TP::max();
  return t + d;
}

// A duration as people write it: "5m0s", "1h2m3.5s", "1.5s", "250ms", "0s".
std::string FormatPause(std::chrono::system_clock::duration d) {
  using namespace std::chrono;
  const std::int64_t ns = duration_cast<nanoseconds>(d).count();
  if (ns == 0) return "0s";
  const bool negative = ns < 0;
  const std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  std::string out = negative ? "-" : "";
  if (u < 1'000'000'000ULL) {
    if (u < 1'000ULL) return out + std::to_string(u) + "ns";
    if (u < 1'000'000ULL) return out + json::FormatNumber(double(u) / 1e3) + "\u00b5s";
    return out + json::FormatNumber(double(u) / 1e6) + "ms";
  }
  const std::uint64_t h = u / 3'600'000'000'000ULL;
  const std::uint64_t m = (u / 60'000'000'000ULL) % 60;
  const double sec = double(u % 60'000'000'000ULL) / 1e9;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  return out + json::FormatNumber(sec) + "s";
}

}  // namespace

// --- journal ---

void Engine::RegisterActiveDevice(const std::string& deviceId, const std::string& action, const json::Value& params) {
  std::unique_lock lock(mu_);
  if (action == "OFF" || action == "PULSE_OFF") {
    journal_.erase(deviceId);
    return;
  }
  std::int64_t runTime = WholeParam(params, "ttl") / 1000;
  if (runTime == 0) runTime = WholeParam(params, "duration");
  journal_.insert_or_assign(deviceId, DeviceJournalEntry{action, clock_->Now(), runTime, params});
}

void Engine::UnregisterDevice(const std::string& deviceId) {
  std::unique_lock lock(mu_);
  journal_.erase(deviceId);
}

std::map<std::string, std::string> Engine::GetActiveDevices() {
  std::shared_lock lock(mu_);
  std::map<std::string, std::string> out;
  for (const auto& [id, entry] : journal_) out.emplace(id, entry.Action);
  return out;
}

// --- switching ---

Result<json::Value> Engine::SwitchDevice(std::stop_token stop, const std::string& deviceId, const std::string& action,
                                         const json::Value& params, Journal journal) {
  // Before the job is handed in: a hub that makes the run wait must not hold up the switch task.
  FlushEvents();
  if (journal == Journal::Unregister) {
    // A switch-off is always safe to send: after a stop, during a pause, whenever.
    return switch_.Call<Result<json::Value>>([&] {
      Result<json::Value> reply = SendCommand(deviceId, action, params);
      UnregisterDevice(deviceId);
      return reply;
    });
  }
  for (;;) {
    if (Status st = CheckPause(stop); !st) return st.error();
    // The last checks run on the switch task itself: a pause handed in before this job has held
    // the run, and one handed in after it finds the device journalled and switches it off.
    std::optional<Result<json::Value>> sent =
        switch_.Call<std::optional<Result<json::Value>>>([&]() -> std::optional<Result<json::Value>> {
          if (stop.stop_requested()) return Result<json::Value>(CancelledError());
          if (held_.load(std::memory_order_acquire)) return std::nullopt;  // wait for the resume
          RegisterActiveDevice(deviceId, action, params);
          return SwitchOn(deviceId, action, params);
        });
    if (sent) return std::move(*sent);
  }
}

std::map<std::string, std::string> Engine::SwitchOffActiveDevices(const std::string& reason) {
  FlushEvents();
  return switch_.Call<std::map<std::string, std::string>>([&] {
    std::map<std::string, std::string> devices = GetActiveDevices();
    if (hw_ == nullptr) return devices;
    std::vector<std::string> ids;
    ids.reserve(devices.size());
    for (const auto& [id, action] : devices) ids.push_back(id);
    // Never dropped: the hardware owes every OFF until the board confirms it.
    hw_->Settle(owner_, ids, reason, json::Value::object());
    return devices;
  });
}

// --- pause ---

bool Engine::IsPaused() const { return paused_->load(std::memory_order_acquire); }

Status Engine::CheckPause(std::stop_token stop) {
  if (stop.stop_requested()) return CancelledError();
  // The common case, a run that is not held, takes no lock.
  if (!held_.load(std::memory_order_acquire)) return {};
  FlushEvents();
  std::unique_lock lock(pauseMu_);
  pauseCond_.wait(lock, stop, [this] { return !held_.load(std::memory_order_relaxed); });
  if (stop.stop_requested()) return CancelledError();
  return {};
}

void Engine::Pause() {
  std::lock_guard control(controlMu_);
  {
    std::lock_guard lock(pauseMu_);
    if (paused_->load(std::memory_order_relaxed)) return;
    paused_->store(true, std::memory_order_release);
    held_.store(true, std::memory_order_release);
    lastPauseTime_ = clock_->Now();
  }
  fmt::print(stdout, "--- ENGINE PAUSE REQUESTED ---\n");
  // Handed in under controlMu_ alone: the job takes pauseMu_ itself when it runs on this task.
  switch_.Post([this] {
    EmitOwned("ENGINE_PAUSED", "system", json::Value());
    std::vector<std::string> off;
    {
      std::shared_lock journalLock(mu_);
      off.reserve(journal_.size());
      for (const auto& [id, entry] : journal_) {
        if (IsAtomic(entry.OriginalParams)) {
          fmt::print(stdout, "[ENGINE] Skipping Safety Shutdown for Atomic Device {}\n", id);
          continue;
        }
        off.push_back(id);
      }
    }
    // Owed until the board confirms each; the resume's ON takes the row over again.
    if (hw_ != nullptr && !off.empty()) hw_->SettleOnly(owner_, off, "PAUSE", json::Map({{"internal", true}}));
  });
}

void Engine::ResumeFromPause() {
  std::lock_guard control(controlMu_);
  std::chrono::system_clock::time_point now;
  std::chrono::system_clock::duration pauseLength{};
  std::stop_token runStop;
  {
    std::lock_guard lock(pauseMu_);
    if (!paused_->load(std::memory_order_relaxed)) return;
    paused_->store(false, std::memory_order_release);
    // Measured at the call: a device's time left is the same whenever its ON goes out, since its
    // start moves by the whole pause.
    now = clock_->Now();
    pauseLength = now - lastPauseTime_;
    runStop = runStop_;
  }
  fmt::print(stdout, "--- ENGINE RESUME REQUESTED ---\n");
  fmt::print(stdout, "[RESUME] Resuming after {} pause.\n", FormatPause(pauseLength));
  switch_.Post([this, now, pauseLength, runStop] {
    // A stopped run switches nothing on again: its devices stay off.
    const bool stopped = runStop.stop_requested();
    struct Restore {
      std::string id;
      std::string action;
      json::Value params;
    };
    std::vector<Restore> restores;
    {
      // Only to shift the start times: never across a board's reply.
      std::unique_lock journalLock(mu_);
      for (auto& [id, entry] : journal_) {
        entry.StartTime = SaturatingAdd(entry.StartTime, pauseLength);
        const std::int64_t elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - entry.StartTime).count();
        if (stopped) continue;
        if (entry.OriginalTTL == 0) {
          restores.push_back({id, entry.Action, entry.OriginalParams});
          continue;
        }
        const std::int64_t remaining = entry.OriginalTTL - elapsed;
        if (remaining <= 1) {
          fmt::print(stdout, "[RESUME] Skipping device {} (remaining {}s < 1s)\n", id, remaining);
          continue;
        }
        json::Value params = entry.OriginalParams.is_object() ? entry.OriginalParams : json::Value::object();
        params["duration"] = remaining;
        params["ttl"] = SaturatingTimes1000(remaining);
        restores.push_back({id, entry.Action, std::move(params)});
        fmt::print(stdout, "[RESUME] Restoring device {} for {}s (Elapsed: {}s)\n", id, remaining, elapsed);
      }
    }
    if (hw_ != nullptr)
      for (const Restore& r : restores) (void)hw_->SwitchOn(owner_, r.id, r.action, r.params);
    // Announced before the run is let go: it must not start its next node ahead of the
    // announcement.
    EmitOwned("ENGINE_RESUMED", "system", json::Value());
    {
      std::lock_guard held(pauseMu_);
      // A pause asked for since stays: its own job, next on this task, switches off again.
      if (!paused_->load(std::memory_order_relaxed)) held_.store(false, std::memory_order_release);
    }
    pauseCond_.notify_all();
  });
}

}  // namespace vm::automation
