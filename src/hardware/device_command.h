#pragma once
// The one road by which a device-level command ("ON", "OFF", "SET", "SET_SPEED", "RUN_FOR",
// "DOSE" ...) reaches an actuator.
//
// SendCommand finds the device and its controller, picks the device's driver (a registered one, or
// the universal driver fed with the device template's commands), completes the configuration map
// from the wiring, turns timed and dosing commands that the template does not define into ON/OFF
// sequences, maps a target value back to the raw output through the device's calibration, runs the
// command over the controller's link and, on success, records the commanded state as the device's
// last reading ("TELEMETRY_UPDATE").
//
//   DeviceCommandService commands(db, bus, templates, drivers, manager, conversions);
//   auto r = commands.SendCommand("pump-1", "ON", json::Map({{"ttl", 5000}}));  // off again in 5 s
//
// A link that cannot be opened fails the command ("connection error: ..."); only a controller of
// type "MOCK" or a driver the registry marks simulated answers without a board.
//
// Auto-off: a state command that leaves the device above 0 with a positive "ttl" (milliseconds)
// arms a one-shot timer that later sends "OFF" {"state": 0} (and "RELAY_SET" {"state": 0} when
// that fails). Any later successful state command of the device ends the pending auto-off first.
// Sessions live in memory only.
//
// SendCommand takes no lock of its own and may run on many tasks at once; timed sequences block
// their caller for their whole duration.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "core/error.h"
#include "core/json.h"

namespace vm {
class ElasticExecutor;
}
namespace vm::board {
class Registry;
}
namespace vm::bus {
class EventBus;
}
namespace vm::db {
class Database;
struct Device;
}  // namespace vm::db

namespace vm::hardware {

class HardwareManager;
class TemplateManager;
struct ConversionServices;

// One armed auto-off of one device.
struct ActiveTestSession {
  std::string DeviceID;
  std::chrono::system_clock::time_point StartedAt;
  int64_t DurationMs = 0;
  std::chrono::system_clock::time_point ExpiresAt;
};

class DeviceCommandService {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // Waits `d` (the run time of a timed command, the pause after a board restart); answers false
  // when it was cut short because the service is shutting down. Tests pass one that records the
  // waits and returns at once.
  using Wait = std::function<bool(std::chrono::nanoseconds d)>;

  static constexpr auto kRestartWait = std::chrono::seconds(2);

  // Every reference must outlive the service. `now` (default: the system clock) stamps readings
  // and sessions; `wait` (default: a real wait that shutdown cuts short) times the sequences.
  DeviceCommandService(db::Database& db, bus::EventBus& bus, const TemplateManager& templates,
                       const board::Registry& drivers, HardwareManager& manager,
                       const ConversionServices& conversions, Clock now = {}, Wait wait = {});
  // Cuts running waits short, stops the auto-off timer and waits for expiry tasks in flight.
  ~DeviceCommandService();
  DeviceCommandService(const DeviceCommandService&) = delete;
  DeviceCommandService& operator=(const DeviceCommandService&) = delete;

  // Runs `command` on the device. `params` is an object (null counts as empty); reverse
  // calibration rewrites its "value"/"state" for the driver. Answers the driver's reply, or the
  // result of an emulated timed/dosing sequence.
  Result<json::Value> SendCommand(const std::string& deviceId, const std::string& command,
                                  json::Value params = json::Value::object());

  // The device's pending auto-off, if any.
  std::optional<ActiveTestSession> ActiveSession(const std::string& deviceId) const;

 private:
  struct Session {
    ActiveTestSession info;
    std::chrono::steady_clock::time_point due;
    uint64_t generation = 0;
  };

  Result<std::optional<json::Value>> RunEmulated(const db::Device& device, const std::string& command,
                                                 const json::Value& params);
  void ApplyReverseCalibration(const db::Device& device, json::Value& params) const;
  void RecordState(db::Device& device, const std::string& command, const json::Value& params);
  void Arm(const std::string& deviceId, int64_t ttlMs);
  void TimerLoop(std::stop_token stop);
  void Expire(const std::string& deviceId, int64_t ttlMs);
  bool DefaultWait(std::chrono::nanoseconds d);

  db::Database& db_;
  bus::EventBus& bus_;
  const TemplateManager& templates_;
  const board::Registry& drivers_;
  HardwareManager& manager_;
  const ConversionServices& conversions_;
  Clock now_;
  Wait wait_;

  std::stop_source stopping_;
  std::mutex waitMu_;
  std::condition_variable_any waitCv_;

  mutable std::mutex sessionsMu_;
  std::condition_variable_any sessionsCv_;
  std::map<std::string, Session> sessions_;
  uint64_t nextGeneration_ = 0;

  std::unique_ptr<ElasticExecutor> tasks_;  // expiry handlers
  std::jthread timer_;                      // last: started when everything else exists
};

}  // namespace vm::hardware
