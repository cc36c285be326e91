#include "automation/blocks/wait_block.h"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "automation/blocks/control_params.h"
#include "automation/values.h"
#include "core/numbers.h"

namespace vm::automation {

namespace {

constexpr const char* kWaitRecord = "WaitBlockParams";
constexpr std::chrono::milliseconds kSlice(500);

// Seconds per unit of the time category of the units catalog. The block only words its message
// with the unit, so it keeps this small table instead of reaching into the hardware's conversion
// service.
struct TimeUnit {
  const char* Name;
  double Seconds;
};
constexpr TimeUnit kTimeUnits[] = {{"ms", 0.001}, {"sec", 1}, {"min", 60}, {"hours", 3600}};

const TimeUnit* FindTimeUnit(const std::string& name) {
  for (const TimeUnit& u : kTimeUnits)
    if (name == u.Name) return &u;
  return nullptr;
}

}  // namespace

std::chrono::milliseconds WaitDuration(double seconds) {
  if (!std::isfinite(seconds)) return std::chrono::milliseconds(0);
  const double ms = seconds / 0.001;
  if (!std::isfinite(ms)) return std::chrono::milliseconds(0);
  // Beyond what the clock can hold the wait is as long as it can be: longer than any run lasts.
  constexpr std::int64_t kMaxMs = 9'200'000'000'000;
  return std::chrono::milliseconds(std::clamp(num::TruncateToInt64(ms), -kMaxMs, kMaxMs));
}

double DisplayDuration(double seconds, const std::string& unit) {
  if (!std::isfinite(seconds)) return 0;
  if (unit == "sec") return seconds;
  const TimeUnit* u = FindTimeUnit(unit);
  if (u == nullptr) return 0;
  const double v = seconds / u->Seconds;
  return std::isfinite(v) ? v : 0;
}

Result<WaitBlockParams> DecodeWaitBlockParams(const json::Value& p) {
  WaitBlockParams out;
  if (Status s = params::CheckRecord(p, kWaitRecord); !s) return s.error();
  if (Status s = params::ReadText(p, kWaitRecord, "label", out.Label); !s) return s.error();
  if (Status s = params::ReadText(p, kWaitRecord, "durationUnit", out.DurationUnit); !s) return s.error();
  out.Duration = params::ReadDynamic(p, "duration");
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
           params::MapBuilder(2)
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
