/*
 * Turns one check-in from a battery board into database updates and the answer the board gets.
 * Accept matches the packet to a controller, records it as online, runs telemetry samples through
 * ProcessDevice, and only then builds the answer, which is either a plain stay-awake reply or
 * sleep settings with a job list. Each device's samples are parsed, filtered by range, averaged
 * and passed to the pipeline; a device that fails at a step is logged and left, and the others go
 * on. Answered is a separate later call, because a controller may be marked sleeping only after
 * its answer has gone out. No state is kept between calls beyond the references and the clock set
 * in the constructor.
 */
#include "hardware/deep_sleep_check_ins.h"

#include <fmt/format.h>

#include <cmath>
#include <exception>
#include <utility>
#include <vector>

#include "board/consensus.h"
#include "core/log.h"
#include "db/database.h"
#include "db/status_cascade.h"

namespace vm::hardware {

namespace {

// The "READ" command of a device template, or nullptr.
const json::Value* ReadCommand(const json::Value& tmpl) {
  const json::Value* commands = json::ObjectMember(tmpl, "commands");
  return commands == nullptr ? nullptr : json::ObjectMember(*commands, "READ");
}

// Accepts a null pointer or a non-number as "not positive", so a lookup result can be passed in
// unchecked.
bool IsPositive(const json::Value* v) { return v != nullptr && v->is_number() && v->get<double>() > 0; }

}  // namespace

// An empty `now` is replaced here by db::Now, so the other methods can call now_() without testing
// it.
DeepSleepCheckIns::DeepSleepCheckIns(db::Database& db, bus::EventBus& bus, PushedReadingPipeline& pipeline,
                                     NowFunction now)
    : db_(db), bus_(bus), pipeline_(pipeline), now_(now ? std::move(now) : NowFunction(&db::Now)) {}

// Returns nullopt, meaning no answer, for an unknown MAC, for a packet type other than HELLO or
// TELEMETRY, and when the job list cannot be built.
std::optional<board::CheckInAnswer> DeepSleepCheckIns::Accept(const board::CheckIn& checkIn) {
  // Two kinds of miss arrive here: the lookup itself failed (no result), or it worked and found no
  // row (an empty optional). Both end the check-in, but only the first has an error to log.
  auto found = db::FindLiveControllerByMac(db_, checkIn.mac);
  if (!found || !found->has_value()) {
    if (!found)
      log::Warn("⚠️ [TelemetryReceiver] Unknown MAC — ignoring",
                {{"mac", checkIn.mac}, {"from", checkIn.from}, {"error", found.error()}});
    else
      log::Warn("⚠️ [TelemetryReceiver] Unknown MAC — ignoring", {{"mac", checkIn.mac}, {"from", checkIn.from}});
    return std::nullopt;
  }
  db::ControllerRow controller = std::move(**found);
  log::Info("📥 [TelemetryReceiver] Packet received",
            {{"type", checkIn.type}, {"mac", checkIn.mac}, {"controller", controller.Name}});

  // The row is written only when the address differs. The result of the write is ignored, so a
  // failed update does not stop the check-in.
  if (checkIn.ip != controller.Connection.IP) {
    log::Info("🔄 [TelemetryReceiver] IP change detected — updating controller",
              {{"old", controller.Connection.IP}, {"new", checkIn.ip}});
    controller.Connection.IP = checkIn.ip;
    (void)db::SetControllerConnectionIP(db_, controller.ID, checkIn.ip);
  }

  if (checkIn.type == "HELLO") {
    (void)db::SetControllerStatusChecked(db_, controller.ID, "online", now_());
    return AnswerFor(controller);
  }
  if (checkIn.type == "TELEMETRY") {
    // Readings are processed before the answer is built, and nothing that fails for a single
    // device changes whether the board is answered.
    ProcessTelemetry(controller, checkIn);
    return AnswerFor(controller);
  }
  log::Warn("⚠️ [TelemetryReceiver] Unknown packet type", {{"type", checkIn.type}, {"mac", checkIn.mac}});
  return std::nullopt;
}

void DeepSleepCheckIns::Answered(const board::CheckInAnswer& answer) {
  // Uses the mode stored in the answer, not a fresh read of the row, so the status follows what
  // the board was actually told. A board told to stay awake remains "online".
  if (answer.mode == "deep_sleep") (void)db::CascadeControllerStatus(db_, bus_, answer.controllerId, "sleeping");
}

void DeepSleepCheckIns::ProcessTelemetry(const db::ControllerRow& controller, const board::CheckIn& checkIn) {
  (void)db::SetControllerStatusChecked(db_, controller.ID, "online", now_());
  // The online status is already set at this point, so a packet without a readings object still
  // counts as a check-in.
  if (!checkIn.readings.is_object()) return;
  for (const auto& [deviceId, samples] : checkIn.readings.items()) {
    // One device's trouble must not cost the others their readings, nor the board its answer.
    try {
      ProcessDevice(controller, deviceId, samples);
    } catch (const std::exception& e) {
      log::Error("🔥 [TelemetryReceiver] Device processing failed", {{"deviceId", deviceId}, {"error", e.what()}});
    }
  }
}

void DeepSleepCheckIns::ProcessDevice(const db::ControllerRow& controller, const std::string& deviceId,
                                      const json::Value& samples) {
  auto found = db::FindDevice(db_, deviceId);
  if (!found) {
    log::Warn("⚠️ [TelemetryReceiver] Device not found", {{"deviceId", deviceId}});
    return;
  }
  db::Device& device = *found;

  // A board reports only for what is wired to it: a reading named for another board's device
  // (a stale job list, a mistyped id) must not overwrite that device's state.
  auto owner = pipeline_.ControllerOf(device);
  // An owner that cannot be resolved is treated like a wrong one: the samples are dropped, and the
  // log carries the error text in place of the controller id.
  if (!owner || *owner != controller.ID) {
    log::Warn("⚠️ [TelemetryReceiver] Device not bound to this controller — ignoring",
              {{"deviceId", deviceId},
               {"controllerId", controller.ID},
               {"boundTo", owner ? json::Value(*owner) : json::Value(owner.error().Message())}});
    return;
  }

  // Where the number stands in a reply: the active role's value path, else the read command's.
  std::string valuePath;
  const json::Value* processing = nullptr;
  // Declared outside the block below because `processing` points into this template. The shared
  // pointer must stay alive until the last ParseSample call, or that pointer would dangle.
  std::shared_ptr<const json::Value> tmpl;
  if (!device.Config.DriverID.empty()) tmpl = pipeline_.DeviceTemplate(device.Config.DriverID);
  if (tmpl) {
    const json::Value* read = ReadCommand(*tmpl);
    const std::string role = device.Config.GetActiveRole();
    const json::Value* roles = json::ObjectMember(*tmpl, "roles");
    if (const json::Value* r = roles != nullptr && !role.empty() ? json::ObjectMember(*roles, role) : nullptr)
      valuePath = json::GetString(*r, "valuePath");
    // The read command's path only fills in when the role gave none. The response processing, by
    // contrast, comes from the read command whatever the role is.
    if (valuePath.empty() && read != nullptr) valuePath = json::GetString(*read, "valuePath");
    if (read != nullptr) processing = json::ObjectMember(*read, "responseProcessing");
  }

  std::vector<double> values;
  // Samples that are not an array leave `values` empty, which leads to the fallback below.
  if (samples.is_array()) {
    for (const json::Value& sample : samples) {
      // A bare number is taken as it is, without value path or response processing; only object
      // samples go through ParseSample. Non-finite results are dropped in both cases, since one
      // NaN or infinity would spoil an average.
      if (sample.is_number()) {
        const double v = sample.get<double>();
        if (std::isfinite(v))
          values.push_back(v);
        else
          log::Warn("⚠️ [TelemetryReceiver] Cannot parse sample",
                    {{"deviceId", deviceId}, {"raw", json::FormatNumber(v)}});
      } else if (sample.is_object()) {
        auto v = pipeline_.ParseSample(sample, valuePath, processing);
        if (!v) {
          log::Debug("⚠️ [TelemetryReceiver] Parse failed for sample",
                     {{"deviceId", deviceId}, {"error", v.error()}});
        } else if (!std::isfinite(*v)) {
          log::Debug("⚠️ [TelemetryReceiver] Parse failed for sample",
                     {{"deviceId", deviceId}, {"error", "not a finite number: " + json::FormatNumber(*v)}});
        } else {
          values.push_back(*v);
        }
      } else {
        log::Warn("⚠️ [TelemetryReceiver] Cannot parse sample",
                  {{"deviceId", deviceId}, {"raw", json::Dump(sample)}});
      }
    }
  }
  if (values.empty()) {
    log::Warn("⚠️ [TelemetryReceiver] No parseable samples — skipping device", {{"deviceId", deviceId}});
    ApplyFallback(device);
    return;
  }

  const auto& validation = device.Config.Validation;
  // The filter applies only when both limits are set and the maximum is above the minimum, so a
  // range of 0 to 0 filters nothing. Both ends are inclusive: with 0 to 50, the samples 21, 50 and
  // 85 leave 21 and 50.
  if (validation && validation->Range && validation->Range->Min && validation->Range->Max &&
      *validation->Range->Max > *validation->Range->Min) {
    const double lo = *validation->Range->Min;
    const double hi = *validation->Range->Max;
    std::vector<double> kept;
    for (double v : values)
      if (v >= lo && v <= hi) kept.push_back(v);
    if (kept.size() != values.size()) {
      log::Debug("🔍 [TelemetryReceiver] Valid range filtered",
                 {{"deviceId", deviceId}, {"rejected", values.size() - kept.size()}, {"remaining", kept.size()}});
    }
    // From here on the consensus and the calibration see only the samples that passed.
    values = std::move(kept);
    if (values.empty()) {
      log::Warn("⚠️ [TelemetryReceiver] All samples rejected by valid range — fallback",
                {{"deviceId", deviceId}});
      ApplyFallback(device);
      return;
    }
  }

  const double consensus = board::ComputeConsensusAverage(values);
  log::Debug("📊 [TelemetryReceiver] Consensus computed",
             {{"deviceId", deviceId}, {"consensus", consensus}, {"samples", values.size()}});

  // The pipeline receives the filtered samples as well as their consensus value.
  if (Status st = pipeline_.ApplyCalibrationPipeline(device, values, consensus); !st) {
    log::Warn("⚠️ [TelemetryReceiver] Calibration pipeline error", {{"deviceId", deviceId}, {"error", st.error()}});
    ApplyFallback(device);
  }
}

void DeepSleepCheckIns::ApplyFallback(const db::Device& device) {
  // Nothing is written: the device keeps its stored last reading whatever the action says.
  const auto& validation = device.Config.Validation;
  // Both the reading and its value are optional, so each is tested before the log line
  // dereferences them.
  if (validation && validation->FallbackAction == "useLastValid" && device.LastReading && device.LastReading->Value) {
    log::Info("🔁 [TelemetryReceiver] Using last valid reading as fallback",
              {{"deviceId", device.ID}, {"value", *device.LastReading->Value}});
  }
}

std::optional<board::CheckInAnswer> DeepSleepCheckIns::AnswerFor(const db::ControllerRow& controller) {
  board::CheckInAnswer answer;
  answer.controllerId = controller.ID;
  // A controller with no stored mode is handled as "always_on", and the write below then makes
  // that explicit in its row.
  answer.mode = controller.OperationMode.empty() ? "always_on" : controller.OperationMode;
  if (answer.mode == "always_on") {
    (void)db::SetControllerOperationMode(db_, controller.ID, "always_on");
    answer.body = json::Value::object({{"sleep", 0}});
    return answer;
  }

  // Without a job list no sleep answer is sent at all, rather than one with its jobs left out.
  auto jobs = BuildJobList(controller);
  if (!jobs) {
    log::Error("🔥 [TelemetryReceiver] Failed to build job list",
               {{"controllerId", controller.ID}, {"error", jobs.error()}});
    return std::nullopt;
  }
  json::Value body = json::Value::object();
  // Values below a minimum are replaced by a default, not raised to the minimum: a sleep interval
  // of 60 becomes 1800, while 120 is kept. In the same way 0 retries become 3, and a retry delay
  // of 1 becomes 5 while 2 stays.
  body["sleep"] = controller.SleepInterval < 120 ? 1800 : controller.SleepInterval;
  body["retries"] = controller.WifiRetries <= 0 ? 3 : controller.WifiRetries;
  body["retryDelay"] = controller.WifiRetryDelay < 2 ? 5 : controller.WifiRetryDelay;
  // An empty list is sent as null, not as an empty array.
  body["jobs"] = jobs->empty() ? json::Value() : std::move(*jobs);
  answer.body = std::move(body);
  return answer;
}

// Fails only when the devices cannot be loaded. A sensor whose own job cannot be built is logged
// and left out, so one bad template does not hold back the rest.
Result<json::Value> DeepSleepCheckIns::BuildJobList(const db::ControllerRow& controller) {
  auto devices = db::ListDevices(db_, false);
  if (!devices) return Error::Wrap("failed to load devices: ", devices.error());
  json::Value jobs = json::Value::array();
  for (const db::Device& d : *devices) {
    // Takes enabled sensors whose hardware parent is this very controller.
    if (d.Hardware.ParentID != controller.ID || d.Type != "SENSOR" || !d.IsEnabled) continue;
    if (!d.ParentId().empty()) continue;  // a child device is read through its parent
    auto job = BuildJobForDevice(d);
    if (!job) {
      log::Warn("⚠️ [TelemetryReceiver] Could not build job for device",
                {{"deviceId", d.ID}, {"name", d.Name}, {"error", job.error()}});
      continue;
    }
    jobs.push_back(std::move(*job));
  }
  return jobs;
}

// Fills the job in layers: sampling settings and pins first, then the template's params, then the
// mapped pin keys. A later layer can replace a key set by an earlier one, so the order matters.
Result<json::Value> DeepSleepCheckIns::BuildJobForDevice(const db::Device& d) {
  if (d.Config.DriverID.empty()) return Error(fmt::format("device {} has no driverId", d.ID));
  auto tmpl = pipeline_.DeviceTemplate(d.Config.DriverID);
  if (!tmpl) return Error("device template not found for driverId=" + d.Config.DriverID);
  const json::Value* read = ReadCommand(*tmpl);
  const std::string hwCmd = read != nullptr ? json::GetString(*read, "hwCmd") : std::string();
  // A non-empty command also proves that `read` is not null, which the dereferences further down
  // rely on.
  if (hwCmd.empty()) return Error("no hwCmd found in template READ command");

  json::Value job = json::Map();
  const int64_t count = d.Config.Sampling ? d.Config.Sampling->Count : 0;
  const int64_t delay = d.Config.Sampling ? d.Config.Sampling->DelayMs : 0;
  json::MapSet(job, "deviceId", d.ID);
  json::MapSet(job, "cmd", hwCmd);
  json::MapSet(job, "samples", count);
  json::MapSet(job, "delay", delay);

  const auto& hw = d.Hardware;
  std::optional<int64_t> firstPin;
  std::optional<int64_t> secondPin;
  // The pin list takes precedence over the single pin, where 0 means none is set. Pins 16 and 17
  // give args [16, 17], with 16 as the first pin and 17 as the second.
  if (!hw.Pins.empty()) {
    json::Value args = json::Value::array();
    for (const auto& p : hw.Pins) args.push_back(p.GPIO);
    json::MapSet(job, "args", std::move(args));
    firstPin = hw.Pins[0].GPIO;
    if (hw.Pins.size() >= 2) secondPin = hw.Pins[1].GPIO;
  } else if (hw.Pin != 0) {
    json::MapSet(job, "args", json::Value::array({hw.Pin}));
    firstPin = hw.Pin;
  }

  // "pin" and "args" belong to the live command path; the board takes its pins from "args" and
  // the mapped keys below.
  auto reserved = [](const std::string& key) { return key == "args" || key == "pin"; };
  if (const json::Value* params = json::ObjectMember(*read, "params")) {
    for (const auto& [key, value] : params->items())
      if (!reserved(key)) json::MapSet(job, key, value);
  }

  // Pin keys the template maps to the wiring ("rx": "$PIN", "tx": "$PIN2"), from a template-wide
  // mapping and then from the read command's own, which wins.
  for (const json::Value* mapping :
       {json::ObjectMember(*tmpl, "argMapping"), json::ObjectMember(*read, "argMapping")}) {
    if (mapping == nullptr) continue;
    for (const auto& [key, value] : mapping->items()) {
      // Reserved keys are skipped here too, so a mapping cannot overwrite the args built from the
      // wiring.
      if (reserved(key) || !value.is_string()) continue;
      const auto& ref = value.get_ref<const std::string&>();
      // With pins 16 and 17, the example mapping gives rx 16 and tx 17. If the device has only one
      // pin, "$PIN2" sets nothing and the key keeps whatever params gave it.
      if (ref == "$PIN" && firstPin) json::MapSet(job, key, *firstPin);
      if (ref == "$PIN2" && secondPin) json::MapSet(job, key, *secondPin);
    }
  }

  // Checked last because params may have replaced the count. A device without sampling settings
  // starts at 0 and ends at 1, while a params value of 5 stays 5; a non-numeric value also becomes
  // 1.
  if (!IsPositive(json::Member(job, "samples"))) json::MapSet(job, "samples", 1);
  return job;
}

}  // namespace vm::hardware
