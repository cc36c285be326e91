#include "hardware/device_command.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "board/driver.h"
#include "board/driver_registry.h"
#include "core/executor.h"
#include "core/log.h"
#include "db/controller_store.h"
#include "db/device_store.h"
#include "hardware/calibration.h"
#include "hardware/command_building.h"
#include "hardware/device_readings.h"
#include "hardware/duration_estimate.h"
#include "hardware/hardware_manager.h"
#include "hardware/template_manager.h"

namespace vm::hardware {
namespace {

const json::Value* Member(const json::Value& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<double> NumberOf(const json::Value& obj, const char* key) {
  const json::Value* v = Member(obj, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

// The first of `keys` that holds a number above 0.
std::optional<double> PositiveOf(const json::Value& obj, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    std::optional<double> v = NumberOf(obj, key);
    if (v && *v > 0) return v;
  }
  return std::nullopt;
}

bool IsOneOf(const std::string& s, std::initializer_list<const char*> names) {
  return std::any_of(names.begin(), names.end(), [&](const char* n) { return s == n; });
}

bool IsRestarting(const Error& e) { return e.Message().find("ERR_RESTARTING") != std::string::npos; }

// A board that answers {"ok":0,"error":...} (or "ok":false) has refused the command: that is a
// failure, not a commanded state to record. Replies without "ok" (raw text, plain data) pass.
Result<json::Value> Judged(Result<json::Value> reply) {
  if (!reply || !reply->is_object()) return reply;
  auto ok = reply->find("ok");
  if (ok == reply->end()) return reply;
  const bool refused = ok->is_boolean() ? !ok->get<bool>() : (ok->is_number() && !(ok->get<double>() > 0));
  if (!refused) return reply;
  auto err = reply->find("error");
  if (err != reply->end() && err->is_string() && !err->get_ref<const std::string&>().empty())
    return Error(err->get<std::string>());
  return Error("unknown hardware error");
}

// Seconds as a wait, truncated toward zero; clamped so that a huge or broken number cannot
// overflow the conversion.
std::chrono::nanoseconds SecondsToWait(double seconds) {
  constexpr double kMaxNanos = 9.0e18;
  double nanos = seconds * 1e9;
  if (!(nanos > 0)) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(static_cast<int64_t>(std::min(nanos, kMaxNanos)));
}

// The "ttl" parameter in whole milliseconds (fractions dropped), 0 when absent or not positive.
int64_t TtlMillis(const json::Value& params) {
  std::optional<double> ttl = NumberOf(params, "ttl");
  if (!ttl || !(*ttl >= 1)) return 0;
  constexpr double kMaxMillis = 9.0e15;
  return static_cast<int64_t>(std::min(*ttl, kMaxMillis));
}

// A device keeps its calibration entries in its calibrations column; older records kept them in
// the configuration.
const json::Value& CalibrationsOf(const db::Device& device) {
  return device.Calibrations.is_null() ? device.Config.Calibrations : device.Calibrations;
}

Error SafetyHalt(std::string text) {
  log::Error("Safety Halt", {{"error", text}});
  return Error(std::move(text));
}

}  // namespace

DeviceCommandService::DeviceCommandService(db::Database& db, bus::EventBus& bus, const TemplateManager& templates,
                                           const board::Registry& drivers, HardwareManager& manager,
                                           const ConversionServices& conversions, Clock now, Wait wait)
    : db_(db),
      bus_(bus),
      templates_(templates),
      drivers_(drivers),
      manager_(manager),
      conversions_(conversions),
      now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })),
      wait_(std::move(wait)),
      tasks_(std::make_unique<ElasticExecutor>()) {
  if (!wait_) wait_ = [this](std::chrono::nanoseconds d) { return DefaultWait(d); };
  timer_ = std::jthread([this](std::stop_token stop) { TimerLoop(stop); });
}

DeviceCommandService::~DeviceCommandService() {
  stopping_.request_stop();
  {
    std::lock_guard lk(waitMu_);
    waitCv_.notify_all();
  }
  timer_.request_stop();
  if (timer_.joinable()) timer_.join();
  tasks_.reset();  // waits for expiry handlers in flight
}

bool DeviceCommandService::DefaultWait(std::chrono::nanoseconds d) {
  std::unique_lock lk(waitMu_);
  waitCv_.wait_for(lk, stopping_.get_token(), d, [] { return false; });
  return !stopping_.stop_requested();
}

Result<json::Value> DeviceCommandService::SendCommand(const std::string& deviceId, const std::string& command,
                                                      json::Value params) {
  if (!params.is_object()) params = json::Value::object();

  Result<db::Device> found = db::FindDevice(db_, deviceId);
  if (!found) return Error::Wrap(fmt::format("device {} not found: ", deviceId), found.error());
  db::Device& device = *found;

  Result<ControllerRoute> route = ResolveControllerAndParent(db_, device);
  if (!route) {
    log::Warn("Failed to resolve controller", {{"device", deviceId}, {"error", route.error()}});
    return route.error();
  }
  const std::string controllerId = route->ControllerID;

  json::Value config = device.Config.ConfigMap();

  Result<bool> inverted = ResolveEffectiveInversion(db_, device);
  if (!inverted) return inverted.error();
  json::MapSet(config, "invertedLogic", *inverted);

  const std::string& driverId = device.Config.DriverID;
  std::shared_ptr<const board::Driver> driver;
  if (auto registered = drivers_.Get(driverId)) {
    driver = *registered;
  } else {
    TemplatePtr tmpl = templates_.GetDeviceTemplate(driverId);
    auto universal = drivers_.Get("UNIVERSAL_DRIVER");
    if (tmpl == nullptr || !universal) return Error(fmt::format("driver {} not found (and no fallback)", driverId));
    driver = *universal;
    for (const char* key : {"commands", "hardware"}) {
      if (const json::Value* part = Member(*tmpl, key); part != nullptr && part->is_object())
        json::MapSet(config, key, *part);
    }
  }

  // The controller record decides the simulated path and the sleep refusal.
  std::optional<db::ControllerRow> controller;
  if (auto row = db::FindController(db_, controllerId)) controller = std::move(*row);

  std::shared_ptr<board::IHardwareTransport> link;  // held for the whole call
  board::Connection connection;
  if ((controller && controller->Type == "MOCK") || drivers_.IsSimulated(driverId)) {
    connection = board::Connection::Simulated(controllerId);
  } else {
    auto transport = manager_.GetOrConnectTransport(controllerId);
    if (!transport) return Error::Wrap("connection error: ", transport.error());
    link = std::move(*transport);
    connection = board::Connection::Link(*link, controllerId);
  }

  if (controller && (controller->OperationMode == "deep_sleep" || controller->Status == "sleeping"))
    return Error(
        fmt::format("CONTROLLER_SLEEPING: Cannot send command {} to sleeping controller {}", command, controllerId));

  InjectIOArguments(db_, templates_, device, config);

  const json::Value* commands = Member(config, "commands");
  const bool defined = commands != nullptr && commands->is_object() && commands->contains(command);
  if (!defined) {
    Result<std::optional<json::Value>> emulated = RunEmulated(device, command, params);
    if (!emulated) return emulated.error();
    if (emulated->has_value()) return std::move(**emulated);
  }

  if (IsOneOf(command, {"SET", "RELAY_SET", "SET_SPEED"})) ApplyReverseCalibration(device, params);

  Result<json::Value> reply = Judged(driver->Execute(connection, config, command, params));
  for (int attempt = 1; !reply.ok() && IsRestarting(reply.error()); ++attempt) {
    // The board restarts after a pin change; give it time, and try once more.
    log::Info("Controller restarting for pin change (actuator), extended wait...", {{"controller", controllerId}});
    wait_(kRestartWait);
    if (attempt >= 2) break;
    reply = Judged(driver->Execute(connection, config, command, params));
  }
  if (!reply) return reply.error();

  if ((command == "OFF" || command == "TurnOff") && device.Config.VariantID != "relay" && commands != nullptr &&
      commands->is_object() && commands->contains("SET_SPEED")) {
    (void)driver->Execute(connection, config, "SET_SPEED", json::Map({{"value", 0.0}}));
    log::Debug("PWM reset on OFF", {{"deviceId", deviceId}});
  }

  RecordState(device, command, params);
  return reply;
}

Result<std::optional<json::Value>> DeviceCommandService::RunEmulated(const db::Device& device,
                                                                     const std::string& command,
                                                                     const json::Value& params) {
  const std::string& id = device.ID;

  if (IsOneOf(command, {"RUN_FOR", "PULSE", "PULSE_ON"})) {
    const double d = CommandNumber(params, "duration");
    if (!(d > 0)) return std::optional<json::Value>();
    json::Value onParams = json::Value::object();
    if (const json::Value* ttl = Member(params, "ttl")) json::MapSet(onParams, "ttl", *ttl);
    if (auto on = SendCommand(id, "ON", std::move(onParams)); !on) return on.error();
    wait_(SecondsToWait(d));
    // Sent even when the wait was cut short by shutdown: the device must not stay on.
    if (auto off = SendCommand(id, "OFF"); !off) return off.error();
    return std::optional<json::Value>(json::Map({{"success", true}, {"polyfill", "RUN_FOR"}, {"duration", d}}));
  }

  if (IsOneOf(command, {"STOP_FOR", "PAUSE"})) {
    const double d = CommandNumber(params, "duration");
    if (!(d > 0)) return std::optional<json::Value>();
    log::Info("Polyfill: Executing STOP_FOR", {{"device", id}, {"seconds", d}});
    // A pause that did not stop the device must not be reported as done.
    if (auto off = SendCommand(id, "OFF"); !off) return off.error();
    wait_(SecondsToWait(d));
    if (auto on = SendCommand(id, "ON"); !on)
      log::Warn("Polyfill: STOP_FOR could not switch the device on again", {{"device", id}, {"error", on.error()}});
    return std::optional<json::Value>(json::Map({{"success", true}, {"polyfill", "STOP_FOR"}, {"duration", d}}));
  }

  if (command != "DOSE") return std::optional<json::Value>();

  const json::Value* unitValue = Member(params, "unit");
  const std::string unit =
      unitValue != nullptr && unitValue->is_string() ? unitValue->get<std::string>() : std::string();
  if (unit.empty())
    return SafetyHalt(fmt::format(
        "CRITICAL: Missing 'unit' parameter for DOSE command on device {}. Cannot execute safely.", id));
  const double amount = CommandNumber(params, "amount");
  if (!(amount > 0)) return std::optional<json::Value>();

  const std::optional<json::Value> entry = FindCalibrationEntry(
      CalibrationsOf(device), CalibrationKey(device.Config.GetActiveRole(), device.Config.GetConversionStrategy()));
  const json::Value none;
  const json::Value& cal = entry ? *entry : none;

  double targetMl = 0;
  if (unit == "dose" || unit == "doses") {
    std::optional<double> doseSize = PositiveOf(cal, {"dose_size", "doseSize"});
    if (!doseSize)
      return SafetyHalt(fmt::format(
          "CRITICAL: Missing 'dose_size' calibration for device {}. Cannot convert doses to volume.", id));
    targetMl = amount * *doseSize;
  } else {
    // Only units the catalog knows as volumes: guessing millilitres would misdose by the factor.
    Result<double> ml = VolumeInMillilitres(conversions_.units, unit, amount);
    if (!ml)
      return SafetyHalt(fmt::format("CRITICAL: Cannot convert DOSE amount for device {}: {}. Cannot execute safely.",
                                    id, ml.error().Message()));
    targetMl = *ml;
  }

  std::optional<double> flowRate = FlowRateOf(cal);
  if (!flowRate)
    return SafetyHalt(
        fmt::format("CRITICAL: Missing 'flow_rate' calibration for device {}. Cannot execute DOSE safely.", id));

  const double seconds = targetMl / *flowRate;
  log::Info("Polyfill: Executing DOSE", {{"amount", amount},
                                         {"unit", unit},
                                         {"targetMl", targetMl},
                                         {"flowRate", *flowRate},
                                         {"duration", seconds}});
  Result<json::Value> run = SendCommand(id, "RUN_FOR", json::Map({{"duration", seconds}}));
  if (!run) return run.error();
  json::Value answer = std::move(*run);
  if (answer.is_object()) {
    json::MapSet(answer, "targetMl", targetMl);
    json::MapSet(answer, "targetUnit", "ml");
  }
  return std::optional<json::Value>(std::move(answer));
}

void DeviceCommandService::ApplyReverseCalibration(const db::Device& device, json::Value& params) const {
  std::optional<double> target = NumberOf(params, "value");
  if (!target) return;
  const std::string strategy = device.Config.GetConversionStrategy();
  if (strategy.empty() || strategy == "none") return;
  const std::optional<json::Value> entry =
      FindCalibrationEntry(CalibrationsOf(device), CalibrationKey(device.Config.GetActiveRole(), strategy));
  if (!entry) return;
  Result<double> raw = conversions_.calibration.CalculateOutput(strategy, &*entry, *target);
  if (!raw) {
    log::Warn("Reverse Calibration Failed", {{"error", raw.error()}});
    return;
  }
  log::Debug("Reverse Calibration Applied",
             {{"device", device.ID}, {"target", *target}, {"raw", *raw}, {"strategy", strategy}});
  params["value"] = *raw;
  if (params.contains("state")) params["state"] = *raw;
}

void DeviceCommandService::RecordState(db::Device& device, const std::string& command, const json::Value& params) {
  if (!IsOneOf(command, {"SET", "TurnOn", "TurnOff", "RELAY_SET", "ON", "OFF", "SET_SPEED"})) return;
  std::optional<double> state = NumberOf(params, "value");
  if (!state) state = NumberOf(params, "state");
  if (!state && (command == "ON" || command == "TurnOn")) state = 1.0;
  if (!state && (command == "OFF" || command == "TurnOff")) state = 0.0;
  if (!state || !std::isfinite(*state)) return;

  DeviceReadings(db_, bus_, {}, now_).UpdateLastReading(device, *state, *state, "", "", "online");

  const int64_t ttl = *state > 0 ? TtlMillis(params) : 0;
  std::lock_guard lk(sessionsMu_);
  sessions_.erase(device.ID);
  if (ttl > 0) {
    Session s;
    s.info.DeviceID = device.ID;
    s.info.StartedAt = now_();
    s.info.DurationMs = ttl;
    s.info.ExpiresAt = s.info.StartedAt + std::chrono::milliseconds(ttl);
    s.due = std::chrono::steady_clock::now() + std::chrono::milliseconds(ttl);
    s.generation = ++nextGeneration_;
    sessions_[device.ID] = std::move(s);
  }
  ++nextGeneration_;  // wakes the timer to look at the new earliest expiry
  sessionsCv_.notify_all();
}

std::optional<ActiveTestSession> DeviceCommandService::ActiveSession(const std::string& deviceId) const {
  std::lock_guard lk(sessionsMu_);
  auto it = sessions_.find(deviceId);
  if (it == sessions_.end()) return std::nullopt;
  return it->second.info;
}

void DeviceCommandService::TimerLoop(std::stop_token stop) {
  std::unique_lock lk(sessionsMu_);
  while (!stop.stop_requested()) {
    const uint64_t seen = nextGeneration_;
    auto changed = [&] { return nextGeneration_ != seen; };
    if (sessions_.empty()) {
      sessionsCv_.wait(lk, stop, changed);
      continue;
    }
    auto earliest = std::min_element(sessions_.begin(), sessions_.end(), [](const auto& a, const auto& b) {
                      return a.second.due < b.second.due;
                    })->second.due;
    if (sessionsCv_.wait_until(lk, stop, earliest, changed)) continue;
    if (stop.stop_requested()) break;

    std::vector<std::pair<std::string, int64_t>> expired;
    const auto now = std::chrono::steady_clock::now();
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (it->second.due <= now) {
        expired.emplace_back(it->first, it->second.info.DurationMs);
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
    lk.unlock();
    for (auto& [id, ttl] : expired) tasks_->Submit([this, id = id, ttl = ttl] { Expire(id, ttl); });
    lk.lock();
  }
}

void DeviceCommandService::Expire(const std::string& deviceId, int64_t ttlMs) {
  log::Info("⏰ [ActiveTestSession] TTL expired — auto-turning OFF device", {{"deviceId", deviceId}, {"ttlMs", ttlMs}});
  if (SendCommand(deviceId, "OFF", json::Map({{"state", 0}}))) return;
  (void)SendCommand(deviceId, "RELAY_SET", json::Map({{"state", 0}}));
}

}  // namespace vm::hardware
