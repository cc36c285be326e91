#include "hardware/hardware_service.h"

#include <algorithm>

#include "board/packet.h"
#include "core/bus.h"
#include "core/executor.h"
#include "core/log.h"
#include "db/controller_store.h"
#include "db/status_cascade.h"
#include "hardware/hardware_manager.h"

namespace vm::hardware {
namespace {

using std::chrono::milliseconds;

constexpr int64_t kCheckInGraceMs = 120'000;        // after the sleep interval, before a board counts as late
constexpr int64_t kMissedCheckInGraceMs = 300'000;  // after two sleep intervals, before it counts as lost

// Milliseconds from `last` to `now`. Both are floored to milliseconds first, so the never-written
// stamp (the earliest representable time) gives a huge positive span instead of an overflow.
int64_t ElapsedMs(db::Time now, db::Time last) {
  const int64_t n = std::chrono::floor<milliseconds>(now).time_since_epoch().count();
  const int64_t l = std::chrono::floor<milliseconds>(last).time_since_epoch().count();
  return n - l;
}

// A stored sleep interval in milliseconds, bounded so the window arithmetic cannot overflow.
int64_t SleepMs(int64_t sleepSeconds) {
  return std::clamp<int64_t>(sleepSeconds, -1'000'000'000, 1'000'000'000) * 1000;
}

// Still inside the check-in window that follows the board's last contact.
bool InsideCheckInWindow(const db::ControllerRow& c, db::Time now) {
  return ElapsedMs(now, c.LastConnectionCheck) < SleepMs(c.SleepInterval) + kCheckInGraceMs;
}

// The text elements of a list, in order; everything else is dropped.
json::Value TextElements(const json::Value& list) {
  json::Value out = json::Value::array();
  for (const auto& v : list)
    if (v.is_string()) out.push_back(v);
  return out;
}

}  // namespace

HardwareService::HardwareService(db::Database& db, bus::EventBus& bus, HardwareManager& manager, NowFunction now,
                                 LivenessTimings timings)
    : db_(db),
      bus_(bus),
      manager_(manager),
      now_(OrSystemNow(std::move(now))),
      timings_(timings),
      // Up to 8 refreshes run at once (each may wait for a ping to time out), up to 1,024 wait; one
      // more is refused and logged, and the watchdog's next round asks again.
      tasks_(std::make_unique<BoundedExecutor>(
          ExecutorLimits{.name = "hardware refreshes", .maxWorkers = 8, .queueCapacity = 1024})) {}

HardwareService::~HardwareService() {
  stop_.request_stop();
  {
    std::lock_guard lk(pauseMu_);
    pauseCv_.notify_all();
  }
  {
    std::lock_guard lk(watchdogMu_);
    if (watchdog_.joinable()) {
      watchdog_.request_stop();
      watchdog_.join();
    }
  }
  tasks_.reset();  // waits for the running refreshes
}

std::string HardwareService::NextPacketId() {
  // Microseconds, from the one generator every raw packet's id comes from.
  return manager_.NextPacketId(PacketIdFormat::kMicros, now_());
}

bool HardwareService::Pause(milliseconds d) {
  std::unique_lock lk(pauseMu_);
  const std::stop_token st = stop_.get_token();
  pauseCv_.wait_for(lk, st, d, [] { return false; });
  return !st.stop_requested();
}

Status HardwareService::Cascade(const std::string& id, const std::string& status) {
  Status st = db::CascadeControllerStatus(db_, bus_, id, status);
  if (!st) log::Error("Failed to cascade status in RefreshController", {{"id", id}, {"error", st.error()}});
  return st;
}

void HardwareService::ApplyInfo(const db::ControllerRow& c, const json::Value& info) {
  if (!info.is_object()) return;
  if (auto it = info.find("capabilities"); it != info.end() && it->is_array())
    (void)db::SetControllerCapabilities(db_, c.ID, TextElements(*it));
  if (auto it = info.find("features"); it != info.end() && it->is_array())
    (void)db::SetControllerFeatures(db_, c.ID, TextElements(*it));
  if (auto it = info.find("mac");
      it != info.end() && it->is_string() && !it->get<std::string>().empty() && c.MacAddress.empty())
    (void)db::SetControllerMacAddress(db_, c.ID, it->get<std::string>());
}

Status HardwareService::RefreshController(const std::string& id) {
  {
    std::lock_guard lk(refreshMu_);
    if (!activeRefreshes_.insert(id).second) {
      log::Debug("⚠️ [HardwareWatchdog] Refresh already in progress, skipping overlapping ping", {{"id", id}});
      return {};
    }
  }
  struct Release {
    HardwareService& s;
    const std::string& id;
    ~Release() {
      std::lock_guard lk(s.refreshMu_);
      s.activeRefreshes_.erase(id);
    }
  } release{*this, id};

  auto found = db::FindController(db_, id);
  if (!found) return found.error();
  const db::ControllerRow& c = *found;
  // A simulated controller has no link to check; a PING would dial its (made-up) address.
  if (c.Type == db::kSimulatedControllerType) return {};

  const bool checksIn = c.OperationMode == "deep_sleep" || c.Status == "sleeping";
  if (checksIn && (c.Status == "sleeping" || c.Status == "online") && InsideCheckInWindow(c, now_())) return {};

  if (!c.IsActive) {
    if (c.Status == "disabled") return {};
    return Cascade(id, "disabled");
  }

  std::string next = "offline";
  // A failed connect has already cascaded "offline"; no PING is sent then.
  if (manager_.GetOrConnectTransport(id)) {
    for (int attempt = 1; attempt <= kPingAttempts; ++attempt) {
      board::HardwarePacket ping;
      ping.ID = NextPacketId();
      ping.Cmd = "PING";
      auto reply = manager_.EnqueueCommand(id, timings_.pingTimeout, ping);
      if (reply) {
        next = "online";
        break;
      }
      if (attempt < kPingAttempts) {
        log::Warn("⚠️ PING attempt failed, retrying...",
                  {{"id", id}, {"attempt", attempt}, {"error", reply.error()}});
        if (!Pause(timings_.pingRetryPause)) return Error("controller refresh cancelled: hardware service stopping");
      }
    }
  }

  if (next == "online" && c.OperationMode == "deep_sleep") {
    // Awake outside its window: send it back to sleep and start its window again.
    log::Warn("💤 [HardwareService] Deep Sleep controller found awake after timeout. Sending back to sleep.",
              {{"id", id}});
    board::HardwarePacket setMode;
    setMode.ID = NextPacketId();
    setMode.Cmd = "SET_MODE";
    setMode.Params = json::Map({{"mode", "deep_sleep"}, {"sleep", c.SleepInterval}});
    (void)manager_.EnqueueCommand(id, timings_.setModeTimeout, setMode);
    (void)db::SetLastConnectionCheck(db_, id, now_());
    next = "sleeping";
  } else if (next == "online") {
    board::HardwarePacket info;
    info.ID = NextPacketId();
    info.Cmd = "INFO";
    if (auto reply = manager_.EnqueueCommand(id, timings_.infoTimeout, info)) ApplyInfo(c, *reply);
  }

  if (next == "offline" && c.Status != "offline") {
    const int64_t ms = std::chrono::duration_cast<milliseconds>(now_().time_since_epoch()).count();
    bus_.Publish("DEVICE_OFFLINE", bus::MakeEvent("DEVICE_OFFLINE",
                                                  json::Map({{"deviceId", c.ID},
                                                             {"deviceName", c.Name},
                                                             {"reason", "controller_ping_timeout"},
                                                             {"msg", "Controller " + c.Name + " is offline"}}),
                                                  ms));
  }
  return Cascade(id, next);
}

void HardwareService::StartRefresh(const std::string& id) {
  tasks_->Submit([this, id] { (void)RefreshController(id); });
}

void HardwareService::RunWatchdogTick() {
  auto candidates = db::ListReconnectCandidates(db_);
  if (!candidates || candidates->empty()) return;
  const db::Time now = now_();
  for (const auto& c : *candidates) {
    if (c.Status == "sleeping" && InsideCheckInWindow(c, now)) continue;
    if (c.OperationMode == "deep_sleep" && c.Status != "sleeping" && c.Status != "offline") continue;
    StartRefresh(c.ID);
  }

  auto checkIns = db::ListCheckInControllers(db_);
  if (!checkIns) return;
  for (const auto& c : *checkIns) {
    if (ElapsedMs(now_(), c.LastConnectionCheck) <= 2 * SleepMs(c.SleepInterval) + kMissedCheckInGraceMs) continue;
    log::Warn("💤 [HardwareWatchdog] Deep Sleep controller missed check-in window. Marking offline.",
              {{"id", c.ID}, {"name", c.Name}});
    (void)db::CascadeControllerStatus(db_, bus_, c.ID, "offline");
  }
}

void HardwareService::StartWatchdog() {
  std::lock_guard lk(watchdogMu_);
  if (watchdog_.joinable() || stop_.stop_requested()) return;
  log::Info("⚙️ [HardwareWatchdog] Background auto-reconnect service started (10s interval)");
  watchdog_ = std::jthread([this](std::stop_token st) {
    std::mutex mu;
    std::condition_variable_any cv;
    const auto interval = std::max(timings_.watchdogInterval, milliseconds(1));
    auto due = std::chrono::steady_clock::now() + interval;
    while (!st.stop_requested()) {
      {
        std::unique_lock wait(mu);
        cv.wait_until(wait, st, due, [] { return false; });
      }
      if (st.stop_requested()) return;
      RunWatchdogTick();
      // Like a ticker: a tick that overran its interval drops the ticks it missed.
      const auto now = std::chrono::steady_clock::now();
      do {
        due += interval;
      } while (due <= now);
    }
  });
}

Status HardwareService::SyncAllControllers() {
  auto controllers = db::ListSyncControllers(db_);
  if (!controllers) return {};
  for (const auto& c : *controllers) StartRefresh(c.ID);
  return {};
}

bool HardwareService::PingControllerOnce(const std::string& id) {
  board::HardwarePacket ping;
  ping.ID = NextPacketId();
  ping.Cmd = "PING";
  return manager_.EnqueueCommand(id, timings_.pingOnceTimeout, ping).ok();
}

void HardwareService::WaitIdle() { tasks_->WaitIdle(); }

PreFlightResult HardwareService::CanDevicesExecute(const std::vector<DeviceEntry>& entries) const {
  return hardware::CanDevicesExecute(db_, entries, now_());
}

}  // namespace vm::hardware
