#pragma once
// Controller liveness: keeps each controller's status and last contact true to its board.
//
// Always-on boards keep a link and answer at any time; deep-sleep boards wake every sleep interval,
// check in by themselves and are otherwise unreachable, so they are only pinged once their check-in
// window (sleep interval + 120 s after the last contact) has passed. Every status change goes
// through the controller status cascade, so devices and relay boards follow their controller.
//
//   HardwareService svc(db, bus, manager);
//   svc.StartWatchdog();                 // every 10 s: reconnect what is not online
//   Status st = svc.RefreshController("C1");
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/time_service.h"
#include "hardware/preflight.h"

namespace vm {
class BoundedExecutor;
}
namespace vm::bus {
class EventBus;
}
namespace vm::db {
class Database;
struct ControllerRow;
}  // namespace vm::db

namespace vm::hardware {

class HardwareManager;

// The limits and pauses of the liveness checks; tests shorten them.
struct LivenessTimings {
  std::chrono::milliseconds pingTimeout{5000};      // each PING attempt of a refresh
  std::chrono::milliseconds pingRetryPause{1000};   // between failed PING attempts
  std::chrono::milliseconds infoTimeout{5000};      // INFO of an always-on board
  std::chrono::milliseconds setModeTimeout{3000};   // SET_MODE back to deep sleep
  std::chrono::milliseconds pingOnceTimeout{3000};  // PingControllerOnce
  std::chrono::milliseconds watchdogInterval{10000};
};

class HardwareService {
 public:
  static constexpr int kPingAttempts = 3;

  // `db`, `bus` and `manager` must outlive the service. `now` (default: the system clock) is the
  // wall clock compared with last_connection_check and stamped into it.
  HardwareService(db::Database& db, bus::EventBus& bus, HardwareManager& manager, NowFunction now = {},
                  LivenessTimings timings = {});
  // Stops the watchdog, cuts short the pauses of running refreshes and waits for every task.
  ~HardwareService();
  HardwareService(const HardwareService&) = delete;
  HardwareService& operator=(const HardwareService&) = delete;

  // The liveness check of one controller. Fails only when the controller cannot be loaded or the
  // status cascade fails; an unreachable board ends as a status change. A refresh of a controller
  // whose refresh is already running returns at once without error.
  Status RefreshController(const std::string& id);

  // Starts the watchdog task (once; later calls do nothing). It runs until the service is destroyed.
  void StartWatchdog();
  // One watchdog tick: the reconnect step, then the missed check-in step. The watchdog task runs
  // this every interval; refreshes it starts run on tasks of their own.
  void RunWatchdogTick();

  // Starts a background refresh of every active controller in always-on mode or with status
  // "updating" and returns at once. Never fails.
  Status SyncAllControllers();

  // One PING with a 3 s limit; true when the board answered without error. Changes no status.
  bool PingControllerOnce(const std::string& id);

  // Waits until the background refreshes started so far have ended (tests and orderly teardown).
  void WaitIdle();

  // Whether every device that a flow's blocks name can take part now, judged from the stored rows
  // at the service's clock (hardware/preflight.h). One query per call; never fails. The flow guard
  // asks before a flow runs and when a plan starts.
  PreFlightResult CanDevicesExecute(const std::vector<DeviceEntry>& entries) const;

 private:
  void StartRefresh(const std::string& id);
  std::string NextPacketId();
  Status Cascade(const std::string& id, const std::string& status);
  void ApplyInfo(const db::ControllerRow& c, const json::Value& info);
  // Waits `d`; false when the service is stopping.
  bool Pause(std::chrono::milliseconds d);

  db::Database& db_;
  bus::EventBus& bus_;
  HardwareManager& manager_;
  NowFunction now_;
  LivenessTimings timings_;

  std::mutex refreshMu_;
  std::set<std::string> activeRefreshes_;

  std::stop_source stop_;
  std::mutex pauseMu_;
  std::condition_variable_any pauseCv_;

  std::unique_ptr<BoundedExecutor> tasks_;  // background refreshes
  std::mutex watchdogMu_;
  std::jthread watchdog_;
};

}  // namespace vm::hardware
