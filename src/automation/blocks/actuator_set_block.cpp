/*
 * Carries out one actuator command of a flow and records what it did. Execute resolves the
 * parameters into one map that feeds the events, the run time estimate and the command, then
 * settles whether the run is timed. A timed run puts CountDown between two switch commands;
 * otherwise a single command is sent and its reply becomes the outputs. If the device's last
 * reading names a witness sensor, its value is taken before the command and again after it, and
 * FillEnd works out the difference. The inputs record goes out in an event before the command and
 * is completed afterwards.
 */
#include "automation/blocks/actuator_set_block.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>

#include "automation/blocks/block_params.h"
#include "automation/values.h"
#include "core/numbers.h"
#include "core/time_service.h"

namespace vm::automation {

namespace {

using std::chrono::nanoseconds;

// Pause checks come once per slice, so a pause takes hold about half a second late at most; a
// longer slice would delay it further.
constexpr auto kCountdownSlice = std::chrono::milliseconds(500);
// A pause is honoured only while more than this remains: the last seconds run through.
constexpr auto kPauseWindow = std::chrono::seconds(4);
// A pause check that returns faster than this did not wait for a pause.
constexpr auto kPausedThreshold = std::chrono::milliseconds(100);
// How long the board keeps a timed run's device on by itself beyond the run time.
constexpr std::int64_t kFailsafeMarginMs = 5000;

// Key written to the inputs record, then the key read from the device's last reading.
constexpr std::pair<const char*, const char*> kActuatorDeviceFields[] = {{"deviceName", "name"},
                                                                         {"deviceType", "type"},
                                                                         {"analyticsLabel", "analyticsLabel"},
                                                                         {"resourceRole", "resourceRole"}};

bool IsSwitchOff(const std::string& action) { return action == "OFF" || action == "PULSE_OFF"; }

// The timed forms of these actions keep the device off for the run time.
bool IsTimedSwitchOff(const std::string& action) {
  return action == "PULSE_OFF" || action == "STOP_FOR" || action == "PAUSE";
}

// Overflow needs two operands of the same sign, so the sign of `b` alone tells which limit to
// return.
nanoseconds SaturatingAdd(nanoseconds a, nanoseconds b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a.count(), b.count(), &sum)) return nanoseconds(sum);
  return b.count() > 0 ? nanoseconds::max() : nanoseconds::min();
}

// A value that resolved to something: a resolution error or none leaves the parameter out.
std::optional<double> ResolvedNumber(const DynamicValue& dv, EngineContext& ctx) {
  Result<RunValue> v = ResolveValue(dv, ctx);
  if (!v) return std::nullopt;
  // Resolution can succeed with a JSON null. It counts as no value, so a null amount is left out
  // of the command instead of being sent as a number.
  if (const auto* j = std::get_if<json::Value>(&*v); j != nullptr && j->is_null()) return std::nullopt;
  return ToFloat(*v);
}

// A witness sensor's value now: its fresh reading, else the stored last one when that is a number.
std::optional<double> WitnessValue(EngineContext& ctx, const std::string& sensorId) {
  if (Result<double> r = ctx.ReadSensor(sensorId)) return ToFloat(RunValue(json::Value(*r)));
  Result<json::Value> last = ctx.GetLastReading(sensorId);
  if (!last) return std::nullopt;
  const json::Value* v = json::Member(*last, "value");
  if (v == nullptr) return std::nullopt;
  Result<double> d = ExtractValue(*v);
  if (!d) return std::nullopt;
  return *d;
}

void FillEnd(EngineContext& ctx, const std::string& sensorId, json::Value& capture) {
  std::optional<double> end = WitnessValue(ctx, sensorId);
  if (!end) return;
  json::MapSet(capture, "end_val", *end);
  const json::Value* start = json::Member(capture, "start_val");
  if (start != nullptr && start->is_number()) json::MapSet(capture, "delta", *end - start->get<double>());
}

json::Value Without(const json::Value& params, std::initializer_list<const char*> keys) {
  json::Value out = json::Value::object();
  for (const auto& [k, v] : params.items()) {
    if (std::find_if(keys.begin(), keys.end(), [&](const char* drop) { return k == drop; }) == keys.end()) out[k] = v;
  }
  return out;
}

// How one countdown ended.
struct Countdown {
  bool Cancelled = false;
  nanoseconds Paused{0};
};

// Counts `total` down in slices; a pause check before a slice holds it while more than the pause
// window remains (never for an atomic run). Time held by a pause is not run time.
Countdown CountDown(std::stop_token stop, EngineContext& ctx, nanoseconds total, bool atomic) {
  // A 5 s run takes ten slices. Pause checks come with 5.0 s and 4.5 s remaining; at 4.0 s the
  // comparison no longer holds, so the last eight slices run through. A zero `total` returns at
  // once, not cancelled.
  Countdown out;
  nanoseconds remaining = total;
  while (remaining > nanoseconds::zero()) {
    if (!atomic && remaining > kPauseWindow) {
      const auto before = ctx.Now();
      if (!ctx.CheckPause(stop)) {
        out.Cancelled = true;
        return out;
      }
      const nanoseconds took = ctx.Now() - before;
      // A check that finds no pause still takes a moment; without the threshold those moments
      // would add up to a false pause over a long run.
      if (took > kPausedThreshold) out.Paused = SaturatingAdd(out.Paused, took);
    }
    const nanoseconds slice = std::min<nanoseconds>(remaining, kCountdownSlice);
    if (!ctx.Sleep(stop, slice)) {
      out.Cancelled = true;
      return out;
    }
    // Only the slice is subtracted, so a 10 s run held for 30 s still gets its full 10 s.
    remaining -= slice;
  }
  return out;
}

}  // namespace

Result<ActuatorSetParams> DecodeActuatorSetParams(const json::Value& params) {
  ActuatorSetParams p;
  ParamReader r(params, "ActuatorSetParams");
  r.Text("deviceId", p.DeviceID);
  r.Text("action", p.Action);
  r.Dynamic("amount", p.Amount);
  r.Dynamic("duration", p.Duration);
  r.Text("amountMode", p.AmountMode);
  r.Text("amountUnit", p.AmountUnit);
  r.Raw("safetyTtl", p.SafetyTTL);
  r.Text("safetyTtlUnit", p.SafetyTTLUnit);
  r.Bool("atomic", p.Atomic);
  r.Raw("witnessDelay", p.WitnessDelay);
  r.Text("witnessDelayUnit", p.WitnessDelayUnit);
  r.Text("durationUnit", p.DurationUnit);
  if (Status s = r.Done(); !s) return s.error();
  return p;
}

// An empty device id decodes without error here; Validate and Execute reject it.
Result<std::shared_ptr<BlockExecutor>> NewActuatorSetBlock(const Node& node) {
  Result<ActuatorSetParams> p = DecodeActuatorSetParams(node.Params);
  if (!p) return Error::Wrap("invalid params for ACTUATOR_SET: ", p.error());
  return std::shared_ptr<BlockExecutor>(std::make_shared<ActuatorSetBlockExecutor>(std::move(*p)));
}

Status ActuatorSetBlockExecutor::Validate() const {
  if (params_.DeviceID.empty()) return Error("deviceId is required");
  return {};
}

Result<BlockOutcome> ActuatorSetBlockExecutor::Execute(std::stop_token stop, EngineContext& ctx) {
  const std::string& deviceId = params_.DeviceID;
  const std::string& action = params_.Action;
  if (deviceId.empty()) return Error("DeviceID is missing");
  fmt::print(stdout, "[ACTUATOR BLOCK] Command: {} -> {}\n", action, deviceId);

  // The command parameters.
  MapBuilder cmd(6);
  bool hasValue = false;
  if (std::optional<double> amount = ResolvedNumber(params_.Amount, ctx)) {
    cmd.Add("value", *amount).Add("amount", *amount);
    cmd.Add("unit", params_.AmountMode == "DOSES" ? std::string("doses") : params_.AmountUnit);
    hasValue = true;
  }
  const std::optional<double> duration = ResolvedNumber(params_.Duration, ctx);
  if (duration) cmd.Add("duration", *duration);
  // A switch-off carries no "ttl". For other actions a limit of 2 "min" is sent as 120000 ms; an
  // unknown unit converts to zero and is left out.
  if (!IsSwitchOff(action)) {
    const double ttl = ToFloat(RunValue(params_.SafetyTTL));
    if (ttl > 0) {
      const std::chrono::milliseconds ms = TimeUnitDuration(params_.SafetyTTLUnit, ttl);
      if (ms.count() > 0) cmd.Add("ttl", ms.count());
    }
  }
  // A speed command without an amount becomes speed 0, which the untimed path below treats as a
  // stop.
  if (action == "SET_SPEED" && !hasValue) cmd.Add("value", 0.0);
  const json::Value params = cmd.Take();

  // The inputs record.
  MapBuilder in(14);
  in.Add("deviceId", deviceId).Add("action", action).Add("params", params);
  std::string sensorId;
  // Without a last reading, or without "relatedSensorId" in it, `sensorId` stays empty and both
  // witness steps further down are skipped.
  if (Result<json::Value> last = ctx.GetLastReading(deviceId)) {
    for (const auto& [to, from] : kActuatorDeviceFields) {
      const json::Value* v = json::Member(*last, from);
      if (v != nullptr && v->is_string()) in.Add(to, *v);
    }
    const json::Value* related = json::Member(*last, "relatedSensorId");
    if (related != nullptr && related->is_string() && !related->get_ref<const std::string&>().empty()) {
      sensorId = related->get<std::string>();
      in.Add("relatedSensorId", sensorId);
    }
  }
  const double witnessDelay = ToFloat(RunValue(params_.WitnessDelay));
  if (witnessDelay > 0) in.Add("witnessDelay", witnessDelay).Add("witnessDelayUnit", params_.WitnessDelayUnit);

  // The run time.
  nanoseconds runTime{0};
  bool timed = false;
  double targetMl = 0;
  // An explicit duration is taken as seconds and wins over an estimate for these three actions. A
  // DOSE goes to the estimate even when it has a duration.
  if ((action == "PULSE_ON" || action == "PULSE_OFF" || action == "RUN_FOR") && duration) {
    runTime = TimeUnitDuration("sec", *duration);
    timed = true;
  } else {
    // Other actions become timed too when the estimate is above zero. A failed estimate ends the
    // block for DOSE alone; the rest carry on without one.
    Result<DurationEstimate> est = ctx.EstimateDuration(deviceId, action, params);
    // A dose whose run time cannot be told must not be reported as done: nothing is sent.
    if (!est && action == "DOSE") return Error::Wrap("actuator command failed: ", est.error());
    if (est && est->Seconds > 0) {
      in.Add("estimatedDuration", est->Seconds);
      if (est->TargetMl > 0) {
        targetMl = est->TargetMl;
        in.Add("targetMl", targetMl);
      }
      runTime = nanoseconds(num::TruncateToInt64(est->Seconds * 1e9));
      timed = true;
    }
  }
  // These actions stay timed even without a run time, so they become an ON followed at once by an
  // OFF. Sent untimed, they would get no switch-off from this block.
  if (action == "PULSE_ON" || action == "RUN_FOR" || action == "DOSE") timed = true;
  // A negative duration runs nothing; it must not shorten the board's own switch-off below its margin.
  if (runTime < nanoseconds::zero()) runTime = nanoseconds::zero();
  const double runSeconds = Seconds(runTime);

  json::Value inputs = in.Take();
  // Sent before any switching, so the event carries the planned run time and no "sensor_capture",
  // which is added to `inputs` below.
  ctx.Emit("ACTUATOR_SET", "", json::Map({{"inputs", inputs}, {"outputs", json::Map({{"duration", runSeconds}})}}));

  // Witness start.
  if (!sensorId.empty()) {
    // The start value has to be read before the command goes out, or the delta would miss part of
    // the effect. If the read fails the key is left out, and FillEnd then writes no delta.
    json::Value capture = json::Map({{"sensor_id", sensorId}});
    if (std::optional<double> start = WitnessValue(ctx, sensorId)) json::MapSet(capture, "start_val", *start);
    if (Result<json::Value> last = ctx.GetLastReading(sensorId)) {
      const json::Value* unit = json::Member(*last, "unit");
      if (unit != nullptr && unit->is_string()) json::MapSet(capture, "unit", *unit);
    }
    json::MapSet(inputs, "sensor_capture", std::move(capture));
  }

  json::Value outputs;
  if (timed) {
    const bool inverted = IsTimedSwitchOff(action);
    fmt::print(stdout, "[ACTUATOR LOOP] Starting Timed Operation: {}\n", FormatDuration(runTime));
    const std::int64_t runMs = num::TruncateToInt64(static_cast<double>(runTime.count()) / 1e6);
    if (inverted) {
      // Off for the run time; the device is not journalled meanwhile, so a pause leaves it alone.
      Result<json::Value> off = ctx.SwitchDevice(stop, deviceId, "OFF", json::Value::object(), Journal::Unregister);
      if (!off)
        return IsCancelledError(off.error()) ? off.error() : Error::Wrap("actuator command failed: ", off.error());
    } else {
      // The amount keys are dropped because this run is bounded by time. The "ttl" set next
      // replaces one from the safety limit: a 10 s run gets 15000 ms.
      json::Value on = Without(params, {"value", "amount", "unit"});
      on["ttl"] = runMs > std::numeric_limits<std::int64_t>::max() - kFailsafeMarginMs
                      ? std::numeric_limits<std::int64_t>::max()
                      : runMs + kFailsafeMarginMs;
      on["duration"] = runSeconds;
      if (params_.Atomic) on["atomic"] = true;
      // The writes by key above can put new members at the end; sorting restores the ascending key
      // order.
      json::SortKeys(on);
      Result<json::Value> sent = ctx.SwitchDevice(stop, deviceId, "ON", on, Journal::Register);
      if (!sent) {
        return IsCancelledError(sent.error()) ? sent.error() : Error::Wrap("failed to start actuator: ", sent.error());
      }
    }

    const Countdown done = CountDown(stop, ctx, runTime, params_.Atomic);
    if (inverted) {
      // A stop leaves the device off; only a completed run switches it on again.
      if (done.Cancelled) return CancelledError();
      // "duration" is dropped too, because this ON is not limited to the run time. A "ttl" from
      // the safety limit stays; PULSE_OFF has none, STOP_FOR and PAUSE may.
      json::Value on = Without(params, {"value", "amount", "unit", "duration"});
      Result<json::Value> sent = ctx.SwitchDevice(stop, deviceId, "ON", on, Journal::Register);
      if (!sent) {
        return IsCancelledError(sent.error()) ? sent.error() : Error::Wrap("failed to start actuator: ", sent.error());
      }
    } else {
      // On every way out of the countdown; its answer does not change the outcome.
      (void)ctx.SwitchDevice(stop, deviceId, "OFF", json::Value::object(), Journal::Unregister);
      // Reported after the OFF above, so a cancelled run still gets its switch-off command.
      if (done.Cancelled) return CancelledError();
    }

    // A 10 s run held for 3 s reports 10 as duration and effective duration, 3 as paused and 13 as
    // wall clock.
    MapBuilder out(6);
    out.Add("duration", runSeconds)
        .Add("effectiveDuration", runSeconds)
        .Add("pausedDuration", Seconds(done.Paused))
        .Add("wallClockDuration", Seconds(SaturatingAdd(runTime, done.Paused)));
    if (targetMl > 0) out.Add("targetMl", targetMl).Add("targetUnit", "ml");
    outputs = out.Take();
  } else {
    Journal journal = IsSwitchOff(action) ? Journal::Unregister : Journal::Register;
    if (action == "SET_SPEED") {
      const json::Value* v = json::Member(params, "value");
      Result<double> speed = v != nullptr ? ExtractValue(*v) : Result<double>(Error("not a float"));
      // Speed 0 is a stop in effect, so it is unregistered like an OFF.
      if (speed && *speed == 0) journal = Journal::Unregister;
    }
    Result<json::Value> reply = ctx.SwitchDevice(stop, deviceId, action, params, journal);
    if (!reply) {
      return IsCancelledError(reply.error()) ? reply.error() : Error::Wrap("actuator command failed: ", reply.error());
    }
    // The witness step below sets keys on `outputs`, so a reply that is not an object is replaced
    // by an empty one.
    outputs = reply->is_object() ? std::move(*reply) : json::Value::object();
  }

  // Witness end.
  if (!sensorId.empty()) {
    // A delay without a unit is ignored here, although TimeUnitDuration would read an empty unit
    // as milliseconds.
    const bool delayed = witnessDelay > 0 && !params_.WitnessDelayUnit.empty();
    std::chrono::milliseconds wait{0};
    if (delayed) {
      // Works on copies, so `inputs` keeps a capture with just the start value for the final
      // reading to complete.
      json::Value preliminaryInputs = inputs;
      FillEnd(ctx, sensorId, preliminaryInputs["sensor_capture"]);
      json::Value preliminaryOutputs = outputs;
      json::MapSet(preliminaryOutputs, "witness_status", "preliminary");
      ctx.Emit("NODE_SUCCESS", "",
               MapBuilder(2)
                   .Add("inputs", std::move(preliminaryInputs))
                   .Add("outputs", std::move(preliminaryOutputs))
                   .Take());
      wait = TimeUnitDuration(params_.WitnessDelayUnit, witnessDelay);
      // An unknown unit gives a zero wait: no delay event and no sleep, yet the status still ends
      // as "final".
      if (wait.count() > 0) {
        const double waitSeconds = Seconds(wait);
        fmt::print(stdout, "[WITNESS] Stabilization delay: {}\n", FormatDuration(wait));
        ctx.Emit("WITNESS_DELAY", "",
                 json::Map({{"duration", waitSeconds},
                            {"message", fmt::format("Witness stabilization: {:.0f}s", waitSeconds)}}));
        // A stop during the wait returns the sleep's error in place of the final record; the
        // switching is already over by then.
        if (Status s = ctx.Sleep(stop, wait); !s) return s.error();
      }
    }
    FillEnd(ctx, sensorId, inputs["sensor_capture"]);
    if (wait.count() > 0) json::MapSet(outputs, "witnessDelaySeconds", Seconds(wait));
    if (delayed) json::MapSet(outputs, "witness_status", "final");
  }

  return BlockOutcome{"", MapBuilder(2).Add("inputs", std::move(inputs)).Add("outputs", std::move(outputs)).Take()};
}

}  // namespace vm::automation
