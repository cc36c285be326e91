#include "automation/blocks/wait_block.h"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "automation/blocks/block_params.h"
#include "automation/values.h"

namespace vm::automation {

namespace {

constexpr const char* kWaitRecord = "WaitBlockParams";
constexpr std::chrono::milliseconds kSlice(500);

}  // namespace

// Beyond what the clock can hold the wait is as long as it can be: longer than any run lasts.
std::chrono::milliseconds WaitDuration(double seconds) { return TimeUnitDuration("sec", seconds); }

double DisplayDuration(double seconds, const std::string& unit) {
  if (!std::isfinite(seconds)) return 0;
  if (unit == "sec") return seconds;
  // TimeUnitDuration reads an empty unit as "ms"; a message names no unit then.
  if (unit.empty()) return 0;
  // The length of one unit, whole milliseconds for each of the time units; zero for any other.
  const double unitSeconds = static_cast<double>(TimeUnitDuration(unit, 1).count()) / 1000.0;
  if (unitSeconds == 0) return 0;
  const double v = seconds / unitSeconds;
  return std::isfinite(v) ? v : 0;
}

Result<WaitBlockParams> DecodeWaitBlockParams(const json::Value& p) {
  WaitBlockParams out;
  ParamReader r(p, kWaitRecord);
  r.Text("label", out.Label);
  r.Text("durationUnit", out.DurationUnit);
  r.Dynamic("duration", out.Duration);
  if (Status s = r.Done(); !s) return s.error();
  if (out.DurationUnit.empty()) out.DurationUnit = "sec";
  return out;
}

Result<BlockOutcome> WaitBlockExecutor::Execute(std::stop_token stop, EngineContext& ctx) {
  Result<RunValue> resolved = ResolveValue(params_.Duration, ctx);
  if (!resolved) return Error::Wrap("error resolving wait duration: ", resolved.error());
  const double seconds = ToFloat(*resolved);
  const std::string& unit = params_.DurationUnit;

  fmt::print(stdout, "[WAIT BLOCK] Sleeping for {:.2f}{}...\n", seconds, unit);
  const std::chrono::milliseconds total = WaitDuration(seconds);
  const double display = DisplayDuration(seconds, unit);
  ctx.Emit("WAIT", "",
           MapBuilder(2)
               .Add("duration", static_cast<double>(total.count()) / 1000.0)
               .Add("message", fmt::format("Waiting for {:.2f}{}", display, unit))
               .Take());

  // Each slice starts after any pause has ended, so a pause lengthens the wait by its own length.
  for (std::chrono::milliseconds remaining = total; remaining > std::chrono::milliseconds::zero();) {
    if (Status s = ctx.CheckPause(stop); !s) return s.error();
    const std::chrono::milliseconds slice = std::min(remaining, kSlice);
    if (Status s = ctx.Sleep(stop, slice); !s) return CancelledError();
    remaining -= slice;
  }
  std::fputs("[WAIT BLOCK] Woke up.\n", stdout);
  return BlockOutcome{};
}

Status WaitBlockExecutor::Validate() const {
  if (!params_.Duration.IsTemplate && ToFloat(RunValue(params_.Duration.StaticValue)) < 0) {
    return Error("duration cannot be negative");
  }
  return {};
}

Result<std::shared_ptr<BlockExecutor>> NewWaitBlock(const Node& node) {
  Result<WaitBlockParams> p = DecodeWaitBlockParams(node.Params);
  if (!p) return Error::Wrap("invalid params for WAIT block: ", p.error());
  return std::shared_ptr<BlockExecutor>(std::make_shared<WaitBlockExecutor>(std::move(*p)));
}

}  // namespace vm::automation
