/*
 * Turns one device's hardware answer into a stored number, along two paths. A live read picks the
 * controller, driver and link, samples the board with retries, averages, and then corrects the
 * number by inversion, unit conversion, calibration and temperature compensation. A pushed value
 * enters after the averaging, without the inversion, and shares the correction steps from unit
 * conversion on. The live path only computes; its callers store a success or settle the failure
 * into device and controller status before trying a fallback value. A per-thread list of device
 * ids spans each live read, so that compensation sources cannot read each other in a circle.
 */
#include "hardware/sensor_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "board/consensus.h"
#include "board/driver.h"
#include "board/driver_registry.h"
#include "core/log.h"
#include "db/controller_store.h"
#include "db/status_cascade.h"
#include "db/time_text.h"
#include "hardware/calibration.h"
#include "hardware/command_building.h"
#include "hardware/device_command.h"
#include "hardware/hardware_manager.h"
#include "hardware/hardware_service.h"
#include "hardware/reading_age.h"
#include "hardware/reply_parse.h"
#include "hardware/template_manager.h"

namespace vm::hardware {
namespace {

// The result points into `obj` and is usable only while that value lives unchanged. A member
// holding JSON null still gives a non-null pointer, so callers test the type as well.
const json::Value* MemberAt(const json::Value* obj, const char* key) {
  if (obj == nullptr || !obj->is_object()) return nullptr;
  auto it = obj->find(key);
  return it == obj->end() ? nullptr : &*it;
}
// Null in gives null out, so calls can be nested: a missing "roles" object and a missing role both
// end as nullptr without a check in between.
const json::Value* ObjectAt(const json::Value* obj, const char* key) {
  const json::Value* v = MemberAt(obj, key);
  return v != nullptr && v->is_object() ? v : nullptr;
}
// A number or other non-text member counts as absent. An empty text is present, which matters
// where callers use value_or.
std::optional<std::string> TextAt(const json::Value* obj, const char* key) {
  const json::Value* v = MemberAt(obj, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// The ids of the devices whose read is under way on this task, innermost last. A compensation
// that names a device of this chain would start its read again, without end.
thread_local std::vector<std::string> readsUnderWay;

// Keeps the list balanced on every return path of a read. Copying is forbidden because the second
// destructor would pop an entry belonging to an outer read.
class ReadScope {
 public:
  explicit ReadScope(const std::string& id) { readsUnderWay.push_back(id); }
  ~ReadScope() { readsUnderWay.pop_back(); }
  ReadScope(const ReadScope&) = delete;
  ReadScope& operator=(const ReadScope&) = delete;
};

bool UnderWay(const std::string& id) {
  return std::find(readsUnderWay.begin(), readsUnderWay.end(), id) != readsUnderWay.end();
}

// "1h2m3s" / "2m3.5s" / "750ms": an age as the fallback messages show it.
std::string FormatAge(std::chrono::nanoseconds age) {
  using namespace std::chrono;
  // Anything under a second is shown in whole milliseconds. Longer ages are split from the top:
  // 3723.5 s gives h = 1, m = 2 and s = 3.5, hence "1h2m3.5s". Minutes are kept once hours are
  // present, so exactly one hour reads "1h0m0s".
  if (age < seconds(1)) return fmt::format("{}ms", duration_cast<milliseconds>(age).count());
  const auto h = duration_cast<hours>(age);
  const auto m = duration_cast<minutes>(age - h);
  const double s = duration<double>(age - h - m).count();
  std::string out;
  if (h.count() > 0) out += fmt::format("{}h", h.count());
  if (h.count() > 0 || m.count() > 0) out += fmt::format("{}m", m.count());
  out += json::FormatNumber(std::round(s * 1000) / 1000) + "s";
  return out;
}

// Whether `age` is longer than `limitMs` milliseconds (a positive limit), without overflowing the
// conversion of a huge limit into nanoseconds.
bool OlderThan(std::chrono::nanoseconds age, int64_t limitMs) {
  // The largest limit that still fits, 9223372036854 ms or about 292 years. No age held in
  // nanoseconds can exceed a limit from there up by a whole millisecond, so the answer is simply
  // false.
  constexpr int64_t kMaxMs = std::chrono::nanoseconds::max().count() / 1'000'000;
  if (limitMs >= kMaxMs) return false;
  return age > std::chrono::milliseconds(limitMs);
}

// The two defaults carry meaning for SettleFailure: an empty controller id says that no controller
// could be resolved, and `answered` false says that the board never replied during this read.
ReadOutcome Failed(Error e, std::string controllerId = {}, bool answered = false) {
  ReadOutcome out;
  out.Err = std::move(e);
  out.ControllerID = std::move(controllerId);
  out.Answered = answered;
  return out;
}

}  // namespace

// The anomaly check and the reading store are given the member `now_`, because the parameter has
// been moved from by then. The store also gets a callback into ReadForStore that captures `this`,
// so the reader has to stay at its address while the store can call it.
SensorReader::SensorReader(db::Database& db, bus::EventBus& bus, const TemplateManager& templates,
                           const board::Registry& drivers, HardwareManager& manager,
                           const ConversionServices& conversions, HardwareService& liveness,
                           const DeviceCommandService* commands, NowFunction now, Wait wait)
    : db_(db),
      bus_(bus),
      templates_(templates),
      drivers_(drivers),
      manager_(manager),
      conversions_(conversions),
      liveness_(liveness),
      commands_(commands),
      now_(OrSystemNow(std::move(now))),
      wait_(std::move(wait)),
      anomalies_(now_),
      readings_(
          db, bus, [this](const db::Device& d) { return ReadForStore(d); }, now_) {
  // Only an empty wait function is replaced. A supplied one must follow the same contract: true
  // after the full delay, false to cancel the read.
  if (!wait_) wait_ = [this](std::chrono::nanoseconds d) { return DefaultWait(d); };
}

// The stop request comes before the notification, so a woken wait finds the flag set, returns
// false and lets its read end as cancelled instead of sleeping out the delay.
SensorReader::~SensorReader() {
  stopping_.request_stop();
  std::lock_guard lk(waitMu_);
  waitCv_.notify_all();
}

bool SensorReader::DefaultWait(std::chrono::nanoseconds d) {
  std::unique_lock lk(waitMu_);
  // The predicate never holds, so a spurious wake-up does not shorten the delay; only the timeout
  // or a stop request ends it. The lock is released while waiting, so several reads can wait at
  // once.
  waitCv_.wait_for(lk, stopping_.get_token(), d, [] { return false; });
  return !stopping_.stop_requested();
}

// --- Steps shared by live and pushed readings ----------------------------------------------

SensorReader::Units SensorReader::ResolveUnits(const db::Device& device, const json::Value* tmpl) const {
  // The device's own role wins over the template's "defaultRole". With neither, the role is empty,
  // and a role the template does not list leaves the standard unit empty, which later switches off
  // unit conversion.
  Units u;
  u.Role = device.Config.GetActiveRole();
  if (u.Role.empty()) u.Role = TextAt(tmpl, "defaultRole").value_or("");
  const json::Value* role = ObjectAt(ObjectAt(tmpl, "roles"), u.Role.c_str());
  if (auto standard = TextAt(role, "standardUnit")) u.Standard = *standard;

  const json::Value* measurements = ObjectAt(tmpl, "measurements");
  if (measurements == nullptr) return u;
  // A role that names its source is final: if that measurement is missing or has no unit, the
  // hardware unit becomes "raw" and no other measurement is consulted.
  if (auto source = TextAt(role, "source")) {
    u.Hardware = TextAt(ObjectAt(measurements, source->c_str()), "unit").value_or("raw");
    return u;
  }
  // Without a source the first measurement that states a unit is taken, in the iteration order of
  // the object. If none does, the hardware unit stays empty.
  for (const auto& [name, m] : measurements->items()) {
    if (auto unit = TextAt(&m, "unit")) {
      u.Hardware = *unit;
      break;
    }
  }
  return u;
}

// An empty result means "keep the value as it is" and covers both cases: no conversion needed, and
// no conversion possible. A caller that has to tell them apart must repeat the unit test, as the
// live read does for its log line.
std::optional<double> SensorReader::PreNormalise(const Units& units, double value) const {
  if (units.Standard.empty() || units.Hardware.empty() || units.Standard == units.Hardware || units.Standard == "raw" ||
      units.Hardware == "raw")
    return std::nullopt;
  auto converted = conversions_.units.Convert(units.Hardware, units.Standard, value);
  if (!converted) return std::nullopt;
  return *converted;
}

// Looks up the stored calibration under a key made of role and strategy, so changing either one
// selects another entry. A missing entry is not an error here: the calibration service is called
// with nullptr and decides. `logMissing` affects only the debug line.
Result<double> SensorReader::Calibrate(const db::Device& device, const Units& units, double value,
                                       bool logMissing) const {
  const std::string strategy = device.Config.GetConversionStrategy();
  const std::string key = CalibrationKey(units.Role, strategy);
  const json::Value* entry = nullptr;
  // Stored calibrations are decoded when the row is read; anything but an object counts as none.
  if (device.Calibrations.is_object()) {
    entry = ObjectAt(&device.Calibrations, key.c_str());
    if (entry == nullptr && logMissing) log::Debug("No calibration data found for scope", {{"key", key}});
  }
  return conversions_.calibration.Calibrate(strategy, entry, value);
}

// `Value` starts as the input and is replaced only on success, so callers can use it without
// looking at `Err` or `Applied`. Both stay unset when the template asks for no compensation.
SensorReader::Compensation SensorReader::Compensate(const db::Device& device, const json::Value* tmpl, double value) {
  Compensation c;
  c.Value = value;
  const json::Value* hardware = ObjectAt(tmpl, "hardware");
  c.Type = TextAt(hardware, "compensationType").value_or("");
  // Leaving here also avoids the temperature lookup, which may itself start a read of another
  // sensor.
  if (c.Type.empty()) return c;

  c.Temperature = readings_.ResolveTemperature(device.Config.Compensation);
  // The template is shared and constant, so its parameters are copied before the device's limits
  // are added.
  json::Value params = json::Value::object();
  if (const json::Value* cfg = ObjectAt(hardware, "compensationConfig")) params = *cfg;
  std::optional<double> min, max;
  if (device.Config.Validation && device.Config.Validation->Range) {
    min = device.Config.Validation->Range->Min;
    max = device.Config.Validation->Range->Max;
  }
  // A missing limit is written as JSON null rather than left out. Each bound is passed on by
  // itself, unlike the range check of the live read, which needs both.
  json::MapSet(params, "targetMin", min ? json::Value(*min) : json::Value());
  json::MapSet(params, "targetMax", max ? json::Value(*max) : json::Value());
  auto compensated = conversions_.compensation.Compensate(c.Type, params, value, c.Temperature);
  if (!compensated) {
    c.Err = compensated.error();
    return c;
  }
  c.Value = *compensated;
  c.Applied = true;
  return c;
}

// --- The read pipeline ----------------------------------------------------------------------

ReadOutcome SensorReader::ExecuteReadPipeline(db::Device& device) {
  // Must live until the method returns: the temperature lookup near the end may come back through
  // ReadForStore, which searches the list this scope fills.
  ReadScope scope(device.ID);

  // 1. Controller, and the parent device the link goes through.
  Result<ControllerRoute> route = ResolveControllerAndParent(db_, device);
  // No controller id is passed, so SettleFailure marks a sensor as failed without pinging
  // anything.
  if (!route) return Failed(route.error());
  const std::string controllerId = route->ControllerID;

  // 2. Controller gate. A controller without a record (a test device) goes on to the driver.
  std::optional<db::ControllerRow> controller;
  if (auto row = db::FindController(db_, controllerId)) controller = std::move(*row);
  if (controller) {
    // The "CONTROLLER_OFFLINE" prefix is matched by SettleFailure, which then changes no status,
    // and is stripped by ReadSensorValue for the user. All three must change together.
    if (controller->Status == "offline")
      return Failed(Error(fmt::format("CONTROLLER_OFFLINE: {} is offline", controller->Name)), controllerId);
    if (controller->OperationMode == "deep_sleep" || controller->Status == "sleeping") {
      // A sleeping board answers nothing; what it last pushed is the reading.
      if (device.LastReading && device.LastReading->Value) {
        log::Info("🔌 [DeepSleep] Redirecting Engine read to DB cache",
                  {{"device", device.ID}, {"value", *device.LastReading->Value}});
        // This is a success with empty `Details` and `Answered` false: no unit, sample or display
        // value is available to the caller.
        ReadOutcome out;
        out.Value = *device.LastReading->Value;
        out.BaseValue = device.LastReading->Raw;
        out.ControllerID = controllerId;
        return out;
      }
      return Failed(Error("DEEP_SLEEP_NO_DATA: Controller is sleeping and no previous data available for " + device.ID),
                    controllerId);
    }
  }
  const bool mockController = controller && controller->Type == "MOCK";

  // 3. Driver and template. Without a driver of its own, only a controller with no board behind
  // it reads the simulated sensor: elsewhere its numbers would be stored as real readings.
  const std::string driverId = device.Config.DriverID.empty() ? "SENSOR_ANALOG" : device.Config.DriverID;
  json::Value config = device.Config.ConfigMap();
  std::shared_ptr<const board::Driver> driver;
  TemplatePtr tmpl = templates_.GetDeviceTemplate(driverId);
  // A registered driver is used directly only if the device names it or the controller is a mock.
  // A device without a driver id on a real controller therefore skips the registered SENSOR_ANALOG
  // and gets a driver only if a template of that name exists.
  if (auto registered = drivers_.Get(driverId); registered && (!device.Config.DriverID.empty() || mockController)) {
    driver = *registered;
  } else if (tmpl != nullptr) {
    if (auto universal = drivers_.Get("UNIVERSAL_DRIVER")) {
      driver = *universal;
      // The universal driver works from the configuration, so the template's sections are put
      // there. The READ command is also looked up in this merged configuration further down.
      for (const char* key : {"commands", "hardware", "measurements"}) {
        if (const json::Value* part = ObjectAt(tmpl.get(), key)) json::MapSet(config, key, *part);
      }
    }
  }
  // The last resort for a mock controller whose device names a driver that is neither registered
  // nor covered by a template.
  if (!driver && mockController) {
    if (auto analog = drivers_.Get("SENSOR_ANALOG")) driver = *analog;
  }
  if (!driver) return Failed(Error("driver not found"), controllerId);

  // 4. Connection. A link that cannot be opened does not end the read: the driver says so, as an
  // unanswered call, and the caller's ping decides about the controller.
  std::shared_ptr<board::IHardwareTransport> link;  // held for the whole read
  board::Connection connection;
  if (mockController || drivers_.IsSimulated(driver->ID())) {
    connection = board::Connection::Simulated(controllerId);
  } else if (auto transport = manager_.GetOrConnectTransport(controllerId)) {
    // The connection is built from the object behind this pointer, so the pointer has to outlive
    // every Execute call below.
    link = std::move(*transport);
    connection = board::Connection::Link(*link, controllerId);
  } else {
    connection = board::Connection::Unavailable(transport.error(), controllerId);
  }

  // 5. Bus and pin arguments, from the parent device when the link goes through one.
  InjectIOArguments(db_, templates_, route->Parent ? *route->Parent : device, config);
  // A device behind a parent is addressed through the parent, whose "slaveId" is written into the
  // configuration. Zero, negative or non-numeric ids are ignored and leave the device's own
  // setting.
  if (route->Parent) {
    const json::Value parentMap = route->Parent->Config.ConfigMap();
    if (const json::Value* slave = MemberAt(&parentMap, "slaveId");
        slave != nullptr && slave->is_number() && slave->get<double>() > 0)
      json::MapSet(config, "slaveId", slave->get<double>());
  }

  // 6. Read settings.
  const std::string role = device.Config.GetActiveRole();
  // This pointer and `processing` lead into `config`, so they are taken after the last change to
  // it. Setting a member later could leave them dangling during sampling.
  const json::Value* readCommand = ObjectAt(ObjectAt(&config, "commands"), "READ");
  std::string valuePath;
  // A value path of the role comes before that of the READ command, so one command can serve
  // several roles that pick different numbers from the same reply.
  if (auto p = TextAt(ObjectAt(ObjectAt(tmpl.get(), "roles"), role.c_str()), "valuePath")) {
    valuePath = *p;
  } else if (auto q = TextAt(readCommand, "valuePath")) {
    valuePath = *q;
  }
  const json::Value* processing = ObjectAt(readCommand, "responseProcessing");
  const db::ValidationConfig validation = device.Config.Validation.value_or(db::ValidationConfig{});
  // Clamped so that the largest configured count cannot overflow the "+ 1".
  const int64_t attempts = std::clamp<int64_t>(validation.RetryCount, 0, INT64_MAX - 1) + 1;
  const auto retryDelay =
      validation.RetryDelayMs > 0 ? std::chrono::milliseconds(validation.RetryDelayMs) : kDefaultRetryDelay;
  const int64_t requested = device.Config.Sampling ? device.Config.Sampling->Count : 0;
  // A missing, zero or negative count gives one sample, and large ones are cut to kMaxSamples.
  // Clamping comes before the cast, so the narrowing to int cannot change the number.
  const int samples = static_cast<int>(std::clamp<int64_t>(requested, 1, kMaxSamples));
  const auto sampleDelay = device.Config.Sampling && device.Config.Sampling->DelayMs > 0
                               ? std::chrono::milliseconds(device.Config.Sampling->DelayMs)
                               : kDefaultSampleDelay;
  // Both bounds are set together or not at all, which is why the check below tests only `min`. A
  // range with equal or reversed bounds is ignored instead of rejecting everything.
  std::optional<double> min, max;
  if (validation.Range && validation.Range->Min && validation.Range->Max &&
      *validation.Range->Max > *validation.Range->Min) {
    min = validation.Range->Min;
    max = validation.Range->Max;
  }

  // 7. Sampling.
  bool answered = false;
  // Beside the samples two facts are gathered over the whole read: whether the board answered at
  // least once, which is never reset, and how many samples ended on a range failure.
  std::vector<double> valid;
  int rangeRejects = 0;
  for (int sample = 1; sample <= samples; ++sample) {
    std::optional<double> got;
    std::optional<Error> lastError;
    bool lastWasRange = false;
    // With RetryCount 2 there are three attempts per sample, with a delay after the first and
    // second but none after the third. The count starts anew for each sample.
    for (int64_t attempt = 1; attempt <= attempts && !got; ++attempt) {
      Result<json::Value> reply = driver->Execute(connection, config, "READ", json::Value::object());
      std::optional<Error> failure;
      bool range = false;
      if (!reply) {
        // A restarting board uses up an attempt but gets the longer wait and records no error. If
        // this happens on every attempt, `lastError` stays empty and the log below says
        // "restarting".
        if (reply.error().Message().find("ERR_RESTARTING") != std::string::npos) {
          log::Info("Controller restarting for pin change, extended wait...", {{"controller", controllerId}});
          if (!wait_(kRestartWait)) return Failed(Error("read cancelled: shutting down"), controllerId, answered);
          continue;
        }
        failure = reply.error();
      } else {
        // Set before parsing: an undecodable or out-of-range reply still proves that the board is
        // reachable, so SettleFailure will not ping it.
        answered = true;
        Result<double> parsed = ParseDriverResponse(*reply, valuePath, processing);
        if (!parsed) {
          failure = parsed.error();
        } else if (!std::isfinite(*parsed)) {
          // A NaN or infinite sample would poison the average and every stored value after it.
          failure = Error("value is not a finite number");
        } else if (min && (*parsed < *min || *parsed > *max)) {
          // The bounds themselves are accepted. With a range of 0 to 50, a reading of 50 passes
          // and 50.01 gives "value 50.01 out of range [0.00, 50.00]".
          failure = Error(fmt::format("value {:.2f} out of range [{:.2f}, {:.2f}]", *parsed, *min, *max));
          range = true;
        } else {
          got = *parsed;
        }
      }
      if (failure) {
        lastError = failure;
        lastWasRange = range;
        if (attempt < attempts) {
          log::Warn("Read/Validate attempt failed, retrying...",
                    {{"sample_idx", sample}, {"attempt", attempt}, {"error", *failure}});
          if (!wait_(retryDelay)) return Failed(Error("read cancelled: shutting down"), controllerId, answered);
        }
      }
    }
    if (!got) {
      log::Error("Read execution failed after retries",
                 {{"sample", sample}, {"error", lastError ? lastError->Message() : std::string("restarting")}});
      // Only the last recorded failure of a sample counts. One that was first out of range and
      // then timed out is not a range reject.
      if (lastWasRange) ++rangeRejects;
      continue;
    }
    valid.push_back(*got);
    // The pause separates a good sample from the next one. After a failed sample the loop goes on
    // at once, and nothing is waited for after the last.
    if (sample < samples && !wait_(sampleDelay))
      return Failed(Error("read cancelled: shutting down"), controllerId, answered);
  }

  // 8. No valid sample.
  if (valid.empty()) {
    // Reported only when every sample was a range reject. Three rejects out of three give
    // OUT_OF_RANGE, while two rejects and one timeout give the general error. SettleFailure relies
    // on the prefix to keep the device online.
    if (rangeRejects == samples)
      return Failed(Error(fmt::format("OUT_OF_RANGE: all {} samples out of configured bounds", samples)), controllerId,
                    answered);
    return Failed(
        Error(fmt::format("no valid samples obtained (Attempts: {}, Range Rejects: {})", samples, rangeRejects)),
        controllerId, answered);
  }

  // 9. Average.
  double hw = board::ComputeConsensusAverage(valid);

  // 10. Inversion, and the on/off of an actuator.
  if (Result<bool> inverted = ResolveEffectiveInversion(db_, device); !inverted) {
    // A failed lookup skips the on/off rounding as well, so even an actuator then keeps its
    // averaged value.
    log::Warn("Failed to resolve effective inversion during read, using raw value",
              {{"device", device.ID}, {"error", inverted.error()}});
  } else {
    // Inversion assumes a value on a scale of 0 to 1 and comes before the rounding. An inverted
    // actuator averaging 0.3 becomes 0.7 and then 1; exactly 0.5 rounds to 0.
    if (*inverted) hw = 1.0 - hw;
    if (device.Type == "ACTUATOR" || TextAt(tmpl.get(), "category").value_or("") == "ACTUATOR")
      hw = hw > 0.5 ? 1.0 : 0.0;
  }

  // 11, 12. Units and pre-normalisation.
  const Units units = ResolveUnits(device, tmpl.get());
  // `base` is the value in the standard unit before calibration. It leaves the pipeline as
  // `BaseValue` and is what the callers store as the raw reading.
  double base = hw;
  if (auto normalised = PreNormalise(units, hw)) {
    log::Debug("Auto-converted hardware unit to standard unit", {{"device", device.ID},
                                                                 {"from", units.Hardware},
                                                                 {"to", units.Standard},
                                                                 {"old_raw", hw},
                                                                 {"new_raw", *normalised}});
    base = *normalised;
  } else if (!units.Standard.empty() && !units.Hardware.empty() && units.Standard != units.Hardware &&
             units.Standard != "raw" && units.Hardware != "raw") {
    log::Debug("Pre-normalization bypassed (incompatible dims or no path)",
               {{"device", device.ID}, {"from", units.Hardware}, {"to", units.Standard}});
  }

  // 13. Calibration.
  double calibrated = base;
  // A calibration error does not fail the read; the uncalibrated value goes on to compensation.
  if (auto c = Calibrate(device, units, base, true)) {
    calibrated = *c;
  } else {
    log::Warn("Calibration error", {{"error", c.error()}});
  }

  // 14. Temperature compensation.
  Compensation comp = Compensate(device, tmpl.get(), calibrated);
  if (comp.Err) log::Warn("Temperature compensation failed", {{"error", *comp.Err}, {"device", device.ID}});
  const double value = comp.Value;

  // 15. Display.
  double display = value;
  // Display conversion changes only what goes into `Details`. The value that is checked, returned
  // and stored stays in the standard unit, also when the conversion fails.
  std::string displayUnit = units.Standard;
  if (!device.DisplayUnit.empty() && !units.Standard.empty() && device.DisplayUnit != units.Standard) {
    if (auto shown = conversions_.units.Convert(units.Standard, device.DisplayUnit, value)) {
      display = *shown;
      displayUnit = device.DisplayUnit;
    } else {
      log::Warn("Failed to convert for display",
                {{"from", units.Standard}, {"to", device.DisplayUnit}, {"error", shown.error()}});
    }
  }

  // 16. Frozen-sensor check.
  if (validation.Anomaly && validation.Anomaly->Enabled) {
    // Runs on the final value, after compensation. On failure the outcome carries the error
    // together with the numbers, so it is not `ok()` although a value was measured.
    if (Status st = anomalies_.Check(device, *validation.Anomaly, value, FrozenCheckVariant::ReadPipeline, readings_);
        !st) {
      ReadOutcome out = Failed(st.error(), controllerId, answered);
      out.Value = value;
      out.BaseValue = base;
      return out;
    }
  }

  // 17. Result.
  json::Value taken = json::Value::array();
  for (double s : valid) taken.push_back(s);
  ReadOutcome out;
  out.Value = value;
  out.BaseValue = base;
  out.Answered = answered;
  out.ControllerID = controllerId;
  // "hwValue" is the average after inversion, and "calibrated" holds the final value including
  // compensation. "tempUsed" is filled even if the compensation failed, so "tempCompensated" tells
  // whether it took effect. ReadSensorValue, ReadForStore and TestDevice take the units for
  // storing from here.
  out.Details = json::Map({{"baseValue", base},
                           {"baseUnit", units.Standard},
                           {"hwValue", hw},
                           {"hwUnit", units.Hardware},
                           {"calibrated", value},
                           {"samples", std::move(taken)},
                           {"totalAttempts", samples},
                           {"medianApplied", valid.size() >= 2},
                           {"displayValue", display},
                           {"displayUnit", displayUnit},
                           {"tempCompensated", comp.Applied},
                           {"tempUsed", comp.Temperature},
                           {"compType", comp.Type}});
  return out;
}

// --- Reads built on the pipeline --------------------------------------------------------------

Result<PipelineReading> SensorReader::ReadForStore(const db::Device& device) {
  // Checked before the pipeline adds the id itself. If A is compensated by B and B by A, reading A
  // starts B, and B's request for A ends here with an error instead of recursing.
  if (UnderWay(device.ID))
    return Error("compensation source loops back to sensor " + device.ID + ", whose read is under way");
  // The pipeline takes a mutable device, so it works on a copy and the caller's row stays
  // untouched.
  db::Device copy = device;
  ReadOutcome out = ExecuteReadPipeline(copy);
  if (!out.ok()) return *out.Err;
  return PipelineReading{out.Value, out.BaseValue, json::GetString(out.Details, "baseUnit"),
                         json::GetString(out.Details, "hwUnit")};
}

// Decides who is to blame for a failed read, and needs `outcome.Err` to be set. A board that
// answered is never pinged; a silent one is pinged once to tell a dead controller from a faulty
// device. The device's own status is not changed here for an actuator.
void SensorReader::SettleFailure(db::Device& device, const ReadOutcome& outcome) {
  if (device.SubStatus == "frozen") return;  // the frozen mark says more than this failure
  const std::string& text = outcome.Err->Message();
  const bool actuator = device.Type == "ACTUATOR";
  if (!outcome.Answered) {
    if (text.rfind("CONTROLLER_OFFLINE", 0) == 0) return;
    if (outcome.ControllerID.empty()) {
      if (!actuator) readings_.UpdateStatusWithSub(device, "error", "");
      return;
    }
    // No answer to the ping puts the blame on the controller, so the offline status is cascaded
    // from there and the device gets no error mark of its own. If the ping succeeds, the fault
    // lies with the device.
    if (!liveness_.PingControllerOnce(outcome.ControllerID)) {
      if (Status st = db::CascadeControllerStatus(db_, bus_, outcome.ControllerID, "offline"); !st)
        log::Error("Failed to mark controller offline", {{"controller", outcome.ControllerID}, {"error", st.error()}});
      return;
    }
    if (!actuator) readings_.UpdateStatusWithSub(device, "error", "");
    return;
  }
  if (actuator) return;
  // The sensor works but measures outside its limits, so it stays online with a sub-status. Other
  // failures of an answering board, such as an undecodable reply, become "error".
  if (text.rfind("OUT_OF_RANGE:", 0) == 0) {
    readings_.UpdateStatusWithSub(device, "online", "out_of_range");
  } else {
    readings_.UpdateStatusWithSub(device, "error", "");
  }
}

Result<double> SensorReader::ReadSensorValue(const std::string& id) {
  auto found = db::FindDevice(db_, id);
  if (!found) return Error("device not found");
  db::Device& device = *found;

  ReadOutcome out = ExecuteReadPipeline(device);
  if (out.ok()) {
    readings_.UpdateLastReading(device, out.Value, out.BaseValue, json::GetString(out.Details, "baseUnit"),
                                json::GetString(out.Details, "hwUnit"), "online");
    return out.Value;
  }

  // Settled before any fallback is chosen, so the status shows the failure even when the caller
  // receives a usable number.
  SettleFailure(device, out);
  const db::ValidationConfig v = device.Config.Validation.value_or(db::ValidationConfig{});
  log::Warn("Reading failed, checking fallback", {{"action", v.FallbackAction}, {"error", *out.Err}});
  if (v.FallbackAction == "useDefault" && v.DefaultValue) return *v.DefaultValue;
  if (v.FallbackAction == "useLastValid" && device.LastReading && device.LastReading->Value) {
    const auto age = ReadingAge(now_(), device.LastReading->Timestamp);
    // A timeout of zero or less means that the last value never grows too old. A stale value gives
    // way to the default if there is one, although the configured action is "useLastValid".
    if (v.StaleTimeoutMs > 0 && OlderThan(age, v.StaleTimeoutMs)) {
      log::Warn("Fallback value is stale", {{"elapsed", FormatAge(age)}, {"maxMs", v.StaleTimeoutMs}});
      if (v.DefaultValue) return *v.DefaultValue;
      return Error("fallback value too old (" + FormatAge(age) + ")");
    }
    return *device.LastReading->Value;
  }
  std::string text = out.Err->Message();
  // "CONTROLLER_OFFLINE: Tank is offline" for a sensor named pH becomes "Sensor 'pH' failed: Tank
  // is offline".
  if (text.rfind("CONTROLLER_OFFLINE: ", 0) == 0) text.erase(0, std::string_view("CONTROLLER_OFFLINE: ").size());
  return Error(fmt::format("Sensor '{}' failed: {}", device.Name, text));
}

Result<db::DeviceLastReading> SensorReader::EnsureFreshReading(const std::string& id, std::chrono::nanoseconds maxAge) {
  return readings_.EnsureFreshReading(id, maxAge);
}

Result<json::Value> SensorReader::GetLastReading(const std::string& id) {
  auto device = db::FindDevice(db_, id);
  if (!device) return Error("device not found");
  const db::DeviceLastReading reading = device->LastReading.value_or(db::DeviceLastReading{});
  // The timestamp is taken from the stored JSON form, so it has the same format here. It is looked
  // up only if present, because a constant object cannot be indexed by a missing key. A device
  // never read gives a null value instead of an error.
  const json::Value stored = reading.ToJson();
  return json::Map({{"value", reading.Value ? json::Value(*reading.Value) : json::Value()},
                    {"unit", reading.Unit},
                    {"raw", reading.Raw},
                    {"rawUnit", reading.RawUnit},
                    {"timestamp", stored.contains("timestamp") ? stored["timestamp"] : json::Value()},
                    {"name", device->Name},
                    {"type", device->Type},
                    {"analyticsLabel", device->AnalyticsLabel},
                    {"resourceRole", device->ResourceRole},
                    {"relatedSensorId", device->Config.RelatedSensorID}});
}

// Stores and settles like ReadSensorValue, but returns the intermediate values for inspection and
// marks a fallback with a note and the original error.
Result<json::Value> SensorReader::TestDevice(const std::string& id) {
  auto found = db::FindDevice(db_, id);
  if (!found) return Error("device not found");
  db::Device& device = *found;

  ReadOutcome out = ExecuteReadPipeline(device);
  if (out.ok()) {
    readings_.UpdateLastReading(device, out.Value, out.BaseValue, json::GetString(out.Details, "baseUnit"),
                                json::GetString(out.Details, "hwUnit"), "online");
    const json::Value* shown = MemberAt(&out.Details, "displayValue");
    // The display value is preferred. It is missing when the reading came from the cache of a
    // sleeping board, and then the plain value is shown.
    json::Value answer =
        json::Map({{"raw", out.BaseValue},
                   {"value", shown != nullptr && shown->is_number() ? shown->get<double>() : out.Value},
                   {"unit", device.DisplayUnit},
                   {"details", out.Details}});
    // An armed auto-off is shown while at least a second of it is left. Its timer belongs to the
    // command path, which ends the session itself when it fires.
    if (commands_ != nullptr) {
      if (auto session = commands_->ActiveSession(device.ID)) {
        const auto now = now_();
        if (now < session->ExpiresAt) {
          const auto left = std::chrono::duration_cast<std::chrono::seconds>(session->ExpiresAt - now).count();
          // The cast drops the fraction: 1900 ms left counts as 1 and is shown, 900 ms counts as 0
          // and is not.
          if (left >= 1) {
            auto ms = [](std::chrono::system_clock::time_point t) {
              return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
            };
            json::MapSet(answer, "activeTest",
                         json::Map({{"startedAt", ms(session->StartedAt)},
                                    {"durationMs", session->DurationMs},
                                    {"expiresAt", ms(session->ExpiresAt)},
                                    {"remainingSec", left}}));
          }
        }
      }
    }
    return answer;
  }

  SettleFailure(device, out);
  const db::ValidationConfig v = device.Config.Validation.value_or(db::ValidationConfig{});
  log::Info("Fallback Debug", {{"action", v.FallbackAction},
                               {"lastReading", device.LastReading ? device.LastReading->ToJson() : json::Value()}});
  // Raw and value are the same number here because nothing was measured. The lambda refers to
  // `out` and `device`, so it is usable only within this call.
  auto fallback = [&](double x, std::string note) {
    return json::Map({{"raw", x},
                      {"value", x},
                      {"unit", device.DisplayUnit},
                      {"details", json::Map({{"note", std::move(note)}, {"error", out.Err->Message()}})}});
  };
  if (v.FallbackAction == "useDefault" && v.DefaultValue) return fallback(*v.DefaultValue, "Fallback to Default");
  if (v.FallbackAction == "useLastValid" && device.LastReading && device.LastReading->Value) {
    const auto age = ReadingAge(now_(), device.LastReading->Timestamp);
    if (v.StaleTimeoutMs > 0 && OlderThan(age, v.StaleTimeoutMs)) {
      if (v.DefaultValue) return fallback(*v.DefaultValue, "Fallback to Default (Data Stale: " + FormatAge(age) + ")");
      return Error("fallback value too old (" + FormatAge(age) + ")");
    }
    return fallback(*device.LastReading->Value, "Fallback to Last Valid");
  }
  // The error is passed on unchanged, with its prefix, unlike the reworded text of
  // ReadSensorValue.
  return *out.Err;
}

// --- Pushed readings ----------------------------------------------------------------------------

Result<double> SensorReader::ParseDriverResponsePublic(const json::Value& reply, std::string_view valuePath,
                                                       const json::Value* processing) {
  return ParseDriverResponse(reply, valuePath, processing);
}

// Takes a value that is already averaged, so it neither contacts a board nor consults the
// controller's state. The device is not marked by an error return here itself; the caller gets the
// status of the anomaly check.
Status SensorReader::ApplyCalibrationPipeline(db::Device& device, double consensus) {
  TemplatePtr tmpl;
  // Without a driver id no template is used. The units then stay empty and no compensation type is
  // found, so only calibration can change the value.
  if (!device.Config.DriverID.empty()) tmpl = templates_.GetDeviceTemplate(device.Config.DriverID);

  const Units units = ResolveUnits(device, tmpl.get());
  // An unconverted value is used as it came, so `raw` is in the standard unit only if a conversion
  // was needed and possible.
  const double raw = PreNormalise(units, consensus).value_or(consensus);

  double calibrated = raw;
  if (auto c = Calibrate(device, units, raw, false)) {
    calibrated = *c;
  } else {
    log::Warn("Calibration error in Deep Sleep pipeline", {{"error", c.error()}});
  }
  const double value = Compensate(device, tmpl.get(), calibrated).Value;

  if (device.Config.Validation && device.Config.Validation->Anomaly && device.Config.Validation->Anomaly->Enabled) {
    // A rejected value returns before the store below, so the pushed number does not become the
    // last reading through this call.
    if (Status st = anomalies_.Check(device, *device.Config.Validation->Anomaly, value,
                                     FrozenCheckVariant::PushedReading, readings_);
        !st)
      return st;
  }

  readings_.UpdateLastReading(device, value, raw, units.Standard, units.Hardware, "online");
  log::Info(
      "✅ [DeepSleep] Pipeline complete",
      {{"device", device.ID}, {"name", device.Name}, {"raw", raw}, {"calibrated", value}, {"unit", units.Standard}});
  return Status::Ok();
}

}  // namespace vm::hardware
