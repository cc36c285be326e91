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

std::optional<double> NumberOf(const json::Value& obj, const char* key) {
  const json::Value* v = json::Member(obj, key);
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
// failure, not a commanded state to record. A state command over a real link must also be
// confirmed: a reply that does not say "ok" may be anything (a log line, a reply to someone
// else), and recording it as done would store a state the board may never have taken. Other
// replies without "ok" (raw text, plain data) pass.
Result<json::Value> Judged(Result<json::Value> reply, bool mustConfirm) {
  if (!reply) return reply;
  auto unconfirmed = [&] { return Error("board reply carries no ok: " + json::Dump(*reply)); };
  if (!reply->is_object()) {
    if (mustConfirm) return unconfirmed();
    return reply;
  }
  auto ok = reply->find("ok");
  const bool judged = ok != reply->end() && (ok->is_boolean() || ok->is_number());
  if (!judged) {
    if (mustConfirm) return unconfirmed();
    return reply;
  }
  const bool done = ok->is_boolean() ? ok->get<bool>() : ok->get<double>() > 0;
  if (done) return reply;
  auto err = reply->find("error");
  if (err != reply->end() && err->is_string() && !err->get_ref<const std::string&>().empty())
    return Error(err->get<std::string>());
  return Error("unknown hardware error");
}

// Commands that switch or set an output; their success is what gets recorded.
bool IsStateCommand(const std::string& command) {
  return IsOneOf(command, {"SET", "TurnOn", "TurnOff", "RELAY_SET", "ON", "OFF", "SET_SPEED", "TOGGLE", "RUN_FOR",
                           "PULSE", "PULSE_ON", "STOP_FOR", "PAUSE", "DOSE"});
}

// The state a successful command leaves the device in, when it says: "value", else "state", else
// 1 for ON and 0 for OFF.
std::optional<double> CommandedState(const std::string& command, const json::Value& params) {
  if (!IsOneOf(command, {"SET", "TurnOn", "TurnOff", "RELAY_SET", "ON", "OFF", "SET_SPEED"})) return std::nullopt;
  std::optional<double> state = NumberOf(params, "value");
  if (!state) state = NumberOf(params, "state");
  if (!state && (command == "ON" || command == "TurnOn")) state = 1.0;
  if (!state && (command == "OFF" || command == "TurnOff")) state = 0.0;
  if (!state || !std::isfinite(*state)) return std::nullopt;
  return state;
}

// Seconds as a wait, truncated toward zero; clamped so that a huge or broken number cannot
// overflow the conversion.
std::chrono::nanoseconds SecondsToWait(double seconds) {
  constexpr double kMaxNanos = 9.0e18;
  double nanos = seconds * 1e9;
  if (!(nanos > 0)) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(static_cast<int64_t>(std::min(nanos, kMaxNanos)));
}

constexpr double kMaxMillis = 9.0e15;

// The "ttl" parameter in whole milliseconds (fractions dropped), 0 when absent or not positive.
int64_t TtlMillis(const json::Value& params) {
  std::optional<double> ttl = NumberOf(params, "ttl");
  if (!ttl || !(*ttl >= 1)) return 0;
  return static_cast<int64_t>(std::min(*ttl, kMaxMillis));
}

// The "ttl" the ON of a timed run of `seconds` carries: the board's own failsafe, in milliseconds
// like every "ttl" the server sends (the driver appends it to the DIGITAL_WRITE / RELAY_SET
// arguments, and the firmware must read it as milliseconds and switch the output off by itself
// when that time has passed without an OFF). A little longer than the run, so the run's own OFF
// normally comes first; a shorter "ttl" of the caller's is kept.
int64_t FailsafeTtl(double seconds, const json::Value& params, int64_t marginMs) {
  const double runMs = std::ceil(std::min(seconds * 1000.0, kMaxMillis));
  const int64_t failsafe = static_cast<int64_t>(runMs) + marginMs;
  const int64_t asked = TtlMillis(params);
  return asked > 0 && asked < failsafe ? asked : failsafe;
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

// Everything a command of one device needs that the database holds, read once per call and
// reused by every step of a timed or dosing sequence.
struct DeviceCommandService::Route {
  db::Device device;
  std::string controllerId;
  // Decides the simulated path and the sleep refusal; read without its port map and lists when it
  // came with the device (db::ControllerRead::kRouting).
  std::optional<db::ControllerRow> controller;
  std::shared_ptr<const board::Driver> driver;
  json::Value config;  // the driver's configuration map, wiring included
  bool simulated = false;
};

DeviceCommandService::DeviceCommandService(db::Database& db, bus::EventBus& bus, const TemplateManager& templates,
                                           const board::Registry& drivers, HardwareManager& manager,
                                           const ConversionServices& conversions, NowFunction now, Wait wait)
    : db_(db),
      bus_(bus),
      templates_(templates),
      drivers_(drivers),
      manager_(manager),
      conversions_(conversions),
      now_(OrSystemNow(std::move(now))),
      wait_(std::move(wait)) {
  if (!wait_) wait_ = [this](std::chrono::nanoseconds d) { return DefaultWait(d); };
  ledger_ = std::make_unique<OwedOffLedger>(
      db_, bus_, [this](const db::AutoOffRow& row, uint64_t generation) { return SendAutoOff(row, generation); }, now_);
}

DeviceCommandService::~DeviceCommandService() {
  stopping_.request_stop();
  {
    std::lock_guard lk(waitMu_);
    waitCv_.notify_all();
  }
  ledger_.reset();  // stops its timer and waits for the OFFs in flight
}

bool DeviceCommandService::DefaultWait(std::chrono::nanoseconds d) {
  std::unique_lock lk(waitMu_);
  waitCv_.wait_for(lk, stopping_.get_token(), d, [] { return false; });
  return !stopping_.stop_requested();
}

std::mutex& DeviceCommandService::DeviceSection(const std::string& deviceId) {
  std::lock_guard lk(sectionsMu_);
  auto& slot = sections_[deviceId];
  if (!slot) slot = std::make_shared<std::mutex>();
  return *slot;
}

Result<DeviceCommandService::Route> DeviceCommandService::Resolve(const std::string& deviceId, bool anyState) {
  // A live device is read with its controller in one statement (one read of the database rather
  // than two); the typed wiring below still decides which controller is the device's. A route
  // needs the controller's kind, state and mode, not its port map and lists.
  std::optional<db::ControllerRow> joined;
  Result<db::Device> found = [&]() -> Result<db::Device> {
    if (anyState) return db::FindDeviceAnyState(db_, deviceId);
    Result<db::DeviceWithLinks> links = db::FindDeviceWithLinks(db_, deviceId, db::ControllerRead::kRouting);
    if (!links) return links.error();
    joined = std::move(links->Controller);
    return std::move(links->Row);
  }();
  if (!found) return Error::Wrap(fmt::format("device {} not found: ", deviceId), found.error());
  Route r;
  r.device = std::move(*found);

  Result<ControllerRoute> controller = ResolveControllerAndParent(db_, r.device);
  if (!controller) {
    log::Warn("Failed to resolve controller", {{"device", deviceId}, {"error", controller.error()}});
    return controller.error();
  }
  r.controllerId = controller->ControllerID;

  r.config = r.device.Config.ConfigMap();
  Result<bool> inverted = ResolveEffectiveInversion(db_, r.device);
  if (!inverted) return inverted.error();
  json::MapSet(r.config, "invertedLogic", *inverted);

  const std::string& driverId = r.device.Config.DriverID;
  if (auto registered = drivers_.Get(driverId)) {
    r.driver = *registered;
  } else {
    TemplatePtr tmpl = templates_.GetDeviceTemplate(driverId);
    auto universal = drivers_.Get("UNIVERSAL_DRIVER");
    if (tmpl == nullptr || !universal) return Error(fmt::format("driver {} not found (and no fallback)", driverId));
    r.driver = *universal;
    for (const char* key : {"commands", "hardware"}) {
      if (const json::Value* part = json::Member(*tmpl, key); part != nullptr && part->is_object())
        json::MapSet(r.config, key, *part);
    }
  }

  if (joined && joined->ID == r.controllerId) {
    r.controller = std::move(*joined);
  } else if (auto row = db::FindController(db_, r.controllerId)) {
    r.controller = std::move(*row);
  }
  r.simulated = (r.controller && r.controller->Type == "MOCK") || drivers_.IsSimulated(driverId);
  InjectIOArguments(db_, templates_, r.device, r.config, r.controller ? &*r.controller : nullptr);
  return r;
}

Result<board::Connection> DeviceCommandService::LinkFor(Route& route, const std::string& command,
                                                        std::shared_ptr<board::IHardwareTransport>& hold) {
  board::Connection connection;
  if (route.simulated) {
    connection = board::Connection::Simulated(route.controllerId);
  } else {
    // Asked afresh for every command: a link that dropped during a long run is opened again, so
    // the run's OFF still reaches the board.
    auto transport = manager_.GetOrConnectTransport(route.controllerId);
    if (!transport) return Error::Wrap("connection error: ", transport.error());
    hold = std::move(*transport);
    connection = board::Connection::Link(*hold, route.controllerId);
  }
  const auto& c = route.controller;
  if (c && (c->OperationMode == "deep_sleep" || c->Status == "sleeping"))
    return Error(fmt::format("CONTROLLER_SLEEPING: Cannot send command {} to sleeping controller {}", command,
                             route.controllerId));
  return connection;
}

Result<json::Value> DeviceCommandService::SendCommand(const std::string& deviceId, const std::string& command,
                                                      json::Value params, const std::string& owner) {
  if (!params.is_object()) params = json::Value::object();
  Result<Route> route = Resolve(deviceId);
  if (!route) return route.error();
  {
    std::shared_ptr<board::IHardwareTransport> hold;
    if (auto link = LinkFor(*route, command, hold); !link) return link.error();
  }
  const json::Value* commands = json::Member(route->config, "commands");
  const bool defined = commands != nullptr && commands->is_object() && commands->contains(command);
  if (!defined) {
    Result<std::optional<json::Value>> emulated = RunEmulated(*route, command, params, owner);
    if (!emulated) return emulated.error();
    if (emulated->has_value()) return std::move(**emulated);
  }
  return Execute(*route, command, std::move(params), /*locked=*/false, owner);
}

Result<json::Value> DeviceCommandService::Execute(Route& route, const std::string& command, json::Value params,
                                                  bool locked, const std::string& owner) {
  // One device, one command at a time, from the send to the recorded state and the auto-off.
  std::unique_lock<std::mutex> section;
  if (!locked) section = std::unique_lock(DeviceSection(route.device.ID));

  std::shared_ptr<board::IHardwareTransport> link;  // held for the whole command
  Result<board::Connection> connection = LinkFor(route, command, link);
  if (!connection) return connection.error();

  if (IsOneOf(command, {"SET", "RELAY_SET", "SET_SPEED"})) ApplyReverseCalibration(route.device, params);

  const std::optional<double> state = CommandedState(command, params);
  const int64_t ttl = state && *state > 0 ? TtlMillis(params) : 0;
  // Written down before the output goes on: after a crash the next start still owes the OFF.
  std::optional<OwedOffLedger::Ticket> ticket;
  if (ttl > 0) {
    auto armed = ledger_->Arm(route.device.ID, route.controllerId, ttl, owner);
    if (!armed) return armed.error();
    ticket = std::move(*armed);
  } else if (state && *state > 0 && !owner.empty()) {
    // A run's plain ON: held for the run, so its stop owes the OFF even after a crash.
    auto held = ledger_->Hold(route.device.ID, route.controllerId, owner);
    if (!held) return held.error();
    ticket = std::move(*held);
  }

  const bool mustConfirm = !connection->IsSimulated() && IsStateCommand(command);
  auto execute = [&] { return Judged(route.driver->Execute(*connection, route.config, command, params), mustConfirm); };
  Result<json::Value> reply = execute();
  for (int attempt = 1; !reply.ok() && IsRestarting(reply.error()); ++attempt) {
    // The board restarts after a pin change; give it time, and try once more.
    log::Info("Controller restarting for pin change (actuator), extended wait...",
              {{"controller", route.controllerId}});
    wait_(kRestartWait);
    if (attempt >= 2) break;
    reply = execute();
  }
  if (!reply) {
    if (ticket) ledger_->Revert(*ticket);
    return reply.error();
  }

  const json::Value* commands = json::Member(route.config, "commands");
  if ((command == "OFF" || command == "TurnOff") && route.device.Config.VariantID != "relay" && commands != nullptr &&
      commands->is_object() && commands->contains("SET_SPEED")) {
    (void)route.driver->Execute(*connection, route.config, "SET_SPEED", json::Map({{"value", 0.0}}));
    log::Debug("PWM reset on OFF", {{"deviceId", route.device.ID}});
  }

  if (state) {
    // Both inside the device's section, so nobody sees one without the other; the auto-off is
    // settled first so that whoever reacts to the new reading finds it so.
    if (ticket) {
      ledger_->Commit(*ticket);
    } else {
      ledger_->Disarm(route.device.ID);
    }
    DeviceReadings(db_, bus_, {}, now_).UpdateLastReading(route.device, *state, *state, "", "", "online");
  }
  return reply;
}

Result<std::optional<json::Value>> DeviceCommandService::RunEmulated(Route& route, const std::string& command,
                                                                     const json::Value& params,
                                                                     const std::string& owner) {
  const std::string id = route.device.ID;
  // Counted while in flight, so that a shutdown waits for the OFF it sends.
  struct TimedRun {
    DeviceCommandService& s;
    explicit TimedRun(DeviceCommandService& svc) : s(svc) {
      std::lock_guard lk(s.runsMu_);
      ++s.timedRuns_;
    }
    ~TimedRun() {
      std::lock_guard lk(s.runsMu_);
      --s.timedRuns_;
      s.runsCv_.notify_all();
    }
  };

  if (IsOneOf(command, {"RUN_FOR", "PULSE", "PULSE_ON"})) {
    const double d = CommandNumber(params, "duration");
    if (!(d > 0)) return std::optional<json::Value>();
    TimedRun running(*this);
    json::Value onParams = json::Map({{"ttl", FailsafeTtl(d, params, kFailsafeMarginMs)}});
    if (auto on = Execute(route, "ON", std::move(onParams), /*locked=*/false, owner); !on) return on.error();
    const bool full = wait_(SecondsToWait(d));
    if (!full) log::Info("Shutdown: a timed run is cut short; switching the device off", {{"deviceId", id}});
    // Sent also when the wait was cut short by shutdown: the device must not stay on.
    Result<json::Value> off = Execute(route, "OFF", json::Value::object());
    if (!full) {
      if (off) {
        log::Info("Shutdown: output switched off", {{"deviceId", id}});
      } else {
        log::Error("Shutdown: switching off failed; it is owed at the next start",
                   {{"deviceId", id}, {"error", off.error()}});
      }
    }
    if (!off) return off.error();
    return std::optional<json::Value>(json::Map({{"success", true}, {"polyfill", "RUN_FOR"}, {"duration", d}}));
  }

  if (IsOneOf(command, {"STOP_FOR", "PAUSE"})) {
    const double d = CommandNumber(params, "duration");
    if (!(d > 0)) return std::optional<json::Value>();
    TimedRun running(*this);
    log::Info("Polyfill: Executing STOP_FOR", {{"device", id}, {"seconds", d}});
    // A pause that did not stop the device must not be reported as done.
    if (auto off = Execute(route, "OFF", json::Value::object()); !off) return off.error();
    const auto began = std::chrono::steady_clock::now();
    if (!wait_(SecondsToWait(d))) {
      // The shutdown is a moment to switch off, not on: the device stays as it found it, and the
      // caller learns that the pause did not run its course.
      const auto ran = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
      log::Info("Shutdown: a pause is cut short; the device stays off", {{"deviceId", id}});
      return Error(fmt::format("STOP_FOR cut short by shutdown after {}s of {:g}s", ran.count(), d));
    }
    // Nor one that left it off: a circulation pump that stays off is as visible as one left on.
    if (auto on = Execute(route, "ON", json::Value::object(), /*locked=*/false, owner); !on)
      return Error(fmt::format("STOP_FOR switched device {} off, but switching it on again failed: {}", id,
                               on.error().Message()));
    return std::optional<json::Value>(json::Map({{"success", true}, {"polyfill", "STOP_FOR"}, {"duration", d}}));
  }

  if (command != "DOSE") return std::optional<json::Value>();
  const db::Device& device = route.device;

  const json::Value* unitValue = json::Member(params, "unit");
  const std::string unit =
      unitValue != nullptr && unitValue->is_string() ? unitValue->get<std::string>() : std::string();
  if (unit.empty())
    return SafetyHalt(
        fmt::format("CRITICAL: Missing 'unit' parameter for DOSE command on device {}. Cannot execute safely.", id));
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
      return SafetyHalt(
          fmt::format("CRITICAL: Missing 'dose_size' calibration for device {}. Cannot convert doses to volume.", id));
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
  log::Info(
      "Polyfill: Executing DOSE",
      {{"amount", amount}, {"unit", unit}, {"targetMl", targetMl}, {"flowRate", *flowRate}, {"duration", seconds}});
  // The run is emulated too, unless the template defines RUN_FOR itself.
  const json::Value runParams = json::Map({{"duration", seconds}});
  const json::Value* commands = json::Member(route.config, "commands");
  Result<std::optional<json::Value>> run = std::optional<json::Value>();
  if (commands == nullptr || !commands->is_object() || !commands->contains("RUN_FOR"))
    run = RunEmulated(route, "RUN_FOR", runParams, owner);
  if (!run) return run.error();
  Result<json::Value> sent =
      run->has_value() ? Result<json::Value>(std::move(**run)) : Execute(route, "RUN_FOR", runParams, false, owner);
  if (!sent) return sent.error();
  json::Value answer = std::move(*sent);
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

std::optional<ActiveTestSession> DeviceCommandService::ActiveSession(const std::string& deviceId) const {
  return ledger_->Find(deviceId);
}

void DeviceCommandService::StartAutoOff() { ledger_->Start(); }

OwedOffLedger::Attempt DeviceCommandService::SendAutoOff(const db::AutoOffRow& row, uint64_t generation) {
  using Outcome = OwedOffLedger::Outcome;
  std::unique_lock section(DeviceSection(row.DeviceID));
  // A command of the device that came first has replaced or ended this session.
  if (!ledger_->IsCurrent(row.DeviceID, generation)) return {Outcome::Superseded, {}};
  log::Info("⏰ [ActiveTestSession] TTL expired — auto-turning OFF device",
            {{"deviceId", row.DeviceID}, {"ttlMs", row.DurationMs}});
  // A device deleted meanwhile still gets its OFF while its row exists.
  Result<Route> route = Resolve(row.DeviceID, /*anyState=*/true);
  if (!route) {
    if (route.error().Root().Message() == "record not found") {
      log::Error("⏰ [AutoOff] The device is gone; its auto-off cannot be sent", {{"deviceId", row.DeviceID}});
      return {Outcome::Done, {}};
    }
    return {Outcome::Failed, route.error().Message()};
  }
  Result<json::Value> off = Execute(*route, row.Command, row.Params, /*locked=*/true);
  if (off) return {Outcome::Done, {}};
  if (Execute(*route, "RELAY_SET", json::Map({{"state", 0}}), /*locked=*/true)) return {Outcome::Done, {}};
  return {Outcome::Failed, off.error().Message()};
}

Status DeviceCommandService::SwitchOffIfArmed(const std::string& deviceId) {
  std::unique_lock section(DeviceSection(deviceId));
  // A timed session, a run's held ON or an OFF already owed.
  if (!ledger_->OwnerOf(deviceId)) return Status::Ok();
  log::Info("Switching the device off before it is removed or disabled", {{"deviceId", deviceId}});
  Result<Route> route = Resolve(deviceId, /*anyState=*/true);
  if (!route) return route.error();
  Result<json::Value> off = Execute(*route, "OFF", json::Map({{"state", 0}}), /*locked=*/true);
  if (off) return Status::Ok();
  if (Execute(*route, "RELAY_SET", json::Map({{"state", 0}}), /*locked=*/true)) return Status::Ok();
  return off.error();
}

Result<json::Value> DeviceCommandService::SwitchOffOrOwe(const std::string& deviceId, json::Value params) {
  if (!params.is_object()) params = json::Value::object();
  std::unique_lock section(DeviceSection(deviceId));
  Result<Route> route = Resolve(deviceId, /*anyState=*/true);
  if (!route) return route.error();
  Result<json::Value> off = Execute(*route, "OFF", std::move(params), /*locked=*/true);
  if (off) return off;
  auto armed = ledger_->Arm(route->device.ID, route->controllerId, /*ttlMs=*/0);
  if (!armed) {
    log::Error("A switch-off the board did not take could not be written down as owed",
               {{"deviceId", deviceId}, {"error", off.error()}, {"writeError", armed.error()}});
    return off.error();
  }
  ledger_->Commit(*armed);
  log::Warn("A switch-off the board did not take is owed until it does",
            {{"deviceId", deviceId}, {"error", off.error()}});
  return off.error();
}

Status DeviceCommandService::Owe(const std::string& deviceId, const std::string& owner, const json::Value& offParams) {
  std::unique_lock section(DeviceSection(deviceId));
  Result<Route> route = Resolve(deviceId, /*anyState=*/true);
  if (!route && route.error().Root().Message() == "record not found")
    return Error::Wrap(fmt::format("device {} not found: ", deviceId), route.error());
  // A controller that cannot be resolved now still gets the OFF once it can.
  return ledger_->Owe(deviceId, route ? route->controllerId : std::string(), owner, offParams);
}

void DeviceCommandService::SettleOwner(const std::string& owner, const std::vector<std::string>& devices,
                                       const std::string& reason, const json::Value& offParams, bool onlyListed) {
  const std::vector<std::string>* only = onlyListed ? &devices : nullptr;
  if (ledger_->Closed()) {
    // The shutdown has begun and the ledger sends nothing more: the run's devices get their OFF
    // here, once each; one the board does not take stays written down for the next start.
    std::vector<std::string> all = devices;
    for (const auto& id : ledger_->Settle(owner, reason, offParams, only))
      if (std::find(all.begin(), all.end(), id) == all.end()) all.push_back(id);
    for (const auto& id : all) {
      if (auto holder = ledger_->OwnerOf(id); holder && *holder != owner) continue;
      if (Result<json::Value> off = SwitchOffOrOwe(id, offParams); off) {
        log::Info("Shutdown: output switched off", {{"deviceId", id}, {"reason", reason}});
      } else {
        log::Error("Shutdown: switching off failed; it is owed at the next start",
                   {{"deviceId", id}, {"error", off.error()}, {"reason", reason}});
      }
    }
    return;
  }
  const uint64_t mark = ledger_->Mark();
  std::vector<std::string> settled = ledger_->Settle(owner, reason, offParams, only);
  std::vector<std::string> tried = settled;
  for (const auto& id : devices) {
    if (std::find(settled.begin(), settled.end(), id) != settled.end()) continue;
    if (auto holder = ledger_->OwnerOf(id); holder && *holder != owner) {
      log::Info("Not switching off a device a newer command holds",
                {{"deviceId", id}, {"owner", owner}, {"holder", *holder}, {"reason", reason}});
      continue;
    }
    // Switched on by the run, held by nobody (a command the ledger keeps no row for): owed too.
    if (Status st = Owe(id, owner, offParams); !st) {
      log::Error("A switch-off could not be written down as owed; sending it once",
                 {{"deviceId", id}, {"error", st.error()}, {"reason", reason}});
      (void)SwitchOffOrOwe(id, offParams);
      continue;
    }
    tried.push_back(id);
  }
  // The OFFs go side by side; the caller learns of the settle once each had its first attempt.
  ledger_->WaitTried(tried, mark, std::chrono::steady_clock::now() + kSettleWait);
}

void DeviceCommandService::ReleaseOwner(const std::string& owner) { ledger_->Release(owner); }

void DeviceCommandService::Answered(const std::string& controllerId) { ledger_->Answered(controllerId); }

void DeviceCommandService::ForgetAutoOff(const std::string& deviceId) {
  std::unique_lock section(DeviceSection(deviceId));
  ledger_->Disarm(deviceId);
}

void DeviceCommandService::SwitchOffForShutdown(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int runs = 0;
  {
    std::lock_guard lk(runsMu_);
    runs = timedRuns_;
  }
  log::Info("Shutdown: switching off the outputs the server has promised to switch off",
            {{"timedRuns", runs}, {"armedAutoOffs", ledger_->Armed()}});
  stopping_.request_stop();
  {
    std::lock_guard lk(waitMu_);
    waitCv_.notify_all();
  }
  const size_t owed = ledger_->FlushForShutdown(deadline);
  std::unique_lock lk(runsMu_);
  runsCv_.wait_until(lk, deadline, [&] { return timedRuns_ == 0; });
  if (owed > 0 || timedRuns_ > 0)
    log::Error("Shutdown: not every output could be switched off in time",
               {{"autoOffsOwed", owed}, {"timedRunsLeft", timedRuns_}});
}

}  // namespace vm::hardware
