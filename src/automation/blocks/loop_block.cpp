/*
 * Decides on each visit to a loop node whether the flow goes into the body or leaves, by answering
 * the handle "body" or "exit". The counter, start time and break flag live in run variables named
 * after the node id, so they carry over from one visit to the next. A visit checks the break flag
 * first, then the condition, then the limit; if none of them ends the loop, it stores the new
 * count and, from the second pass on, waits out the interval. An exit emits "LOOP_EXIT" and sets
 * the counter to 0, which makes the next visit start afresh.
 */
#include "automation/blocks/loop_block.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <limits>

#include "automation/blocks/block_params.h"
#include "automation/blocks/control_blocks.h"
#include "automation/values.h"
#include "core/numbers.h"
#include "core/unix_time.h"

namespace vm::automation {

namespace {

constexpr auto kIntervalSlice = std::chrono::milliseconds(500);

// `now` minus `start`, saturating: a stored start may hold any number.
std::int64_t MillisSince(std::int64_t start, std::int64_t now) {
  // The subtraction can overflow upward only if start is negative: with start at the int64 minimum
  // and now at 1000 the result is the int64 maximum.
  std::int64_t d = 0;
  if (!__builtin_sub_overflow(now, start, &d)) return d;
  return start < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

bool IsTrue(const std::optional<RunValue>& v) {
  if (!v) return false;
  // Only a plain boolean true counts; the number 1 or a tolerance-carrying value does not.
  const auto* j = std::get_if<json::Value>(&*v);
  return j != nullptr && j->is_boolean() && j->get<bool>();
}

}  // namespace

Result<LoopBlockParams> DecodeLoopBlockParams(const json::Value& params) {
  LoopBlockParams p;
  ParamReader r(params, "LoopBlockParams");
  r.Text("label", p.Label);
  r.Text("limitMode", p.LimitMode);
  r.Dynamic("count", p.Count);
  r.Dynamic("timeout", p.Timeout);
  r.Text("timeoutUnit", p.TimeoutUnit);
  r.Dynamic("interval", p.Interval);
  r.Text("intervalUnit", p.IntervalUnit);
  r.Dynamic("variable", p.Variable);
  r.Text("operator", p.Operator);
  r.Dynamic("value", p.Value);
  r.Dynamic("exitMessage", p.ExitMessage);
  if (Status s = r.Done(); !s) return s.error();
  // Set after decoding, so an empty text gets the default just like an absent key.
  if (p.LimitMode.empty()) p.LimitMode = "COUNT";
  if (p.IntervalUnit.empty()) p.IntervalUnit = "sec";
  return p;
}

std::string LoopCountVariable(const std::string& nodeId) { return "_loop_" + nodeId + "_count"; }
std::string LoopStartVariable(const std::string& nodeId) { return "_loop_" + nodeId + "_start"; }

// nodeId is copied into nodeId_, not moved, because the three variable names after it are still
// built from it.
LoopBlockExecutor::LoopBlockExecutor(LoopBlockParams params, std::string nodeId)
    : params_(std::move(params)),
      nodeId_(nodeId),
      countVar_(LoopCountVariable(nodeId)),
      startVar_(LoopStartVariable(nodeId)),
      breakVar_(LoopBreakVariable(nodeId)) {}

Result<std::shared_ptr<BlockExecutor>> NewLoopBlock(const Node& node) {
  Result<LoopBlockParams> p = DecodeLoopBlockParams(node.Params);
  if (!p) return Error::Wrap("invalid params for LOOP block: ", p.error());
  return std::shared_ptr<BlockExecutor>(std::make_shared<LoopBlockExecutor>(std::move(*p), node.ID));
}

std::int64_t LoopBlockExecutor::ReadWhole(EngineContext& ctx, const std::string& id, bool* exists) const {
  // A missing variable reads as 0, so exists is what tells it from a stored 0. Fractions are cut:
  // 2.7 reads as 2.
  std::optional<RunValue> v = ctx.GetVariable(id);
  if (exists != nullptr) *exists = v.has_value();
  return v ? num::TruncateToInt64(ToFloat(*v)) : 0;
}

void LoopBlockExecutor::ResetState(EngineContext& ctx) const {
  // The start time can stay: the next visit finds a count of 0 and overwrites it.
  ctx.SetVariable(countVar_, RunValue(json::Value(std::int64_t{0})));
}

std::string LoopBlockExecutor::ResolveExitMessage(EngineContext& ctx) const {
  const DynamicValue& m = params_.ExitMessage;
  // A missing variable or a fixed value that is not text gives an empty string, and callers then
  // leave "exitMessage" out of the event. A tolerance-carrying value shows only its number.
  if (m.IsTemplate) {
    std::optional<RunValue> v = ctx.GetVariable(m.VariableID);
    if (!v) return "";
    if (const auto* rv = std::get_if<RuntimeVariable>(&*v)) return json::FormatV(rv->Value);
    return json::FormatV(std::get<json::Value>(*v));
  }
  if (m.StaticValue.is_string()) return m.StaticValue.get<std::string>();
  return "";
}

Status LoopBlockExecutor::WaitInterval(std::stop_token stop, EngineContext& ctx) const {
  Result<RunValue> interval = ResolveValue(params_.Interval, ctx);
  const double w = interval ? ToFloat(*interval) : 0;
  // An interval that cannot be resolved counts as 0 and does not fail the loop. Written as a
  // negation, the test also catches NaN.
  if (!(w > 0)) return {};
  std::chrono::nanoseconds remaining = TimeUnitDuration("sec", w);
  // Sliced so that a pause holds the interval between slices; the paused time is not counted.
  while (remaining > std::chrono::nanoseconds::zero()) {
    if (Status s = ctx.CheckPause(stop); !s) return s;
    // An interval of 1.25 s is slept as 500, 500 and 250 ms, with a pause check before each slice.
    const std::chrono::nanoseconds slice = std::min<std::chrono::nanoseconds>(remaining, kIntervalSlice);
    if (Status s = ctx.Sleep(stop, slice); !s) return s;
    remaining -= slice;
  }
  return {};
}

Result<BlockOutcome> LoopBlockExecutor::Execute(std::stop_token stop, EngineContext& ctx) {
  const std::string& mode = params_.LimitMode;

  // Tested before any operand is resolved, so a break still works when the limit or the condition
  // names a missing variable.
  if (IsTrue(ctx.GetVariable(breakVar_))) {
    fmt::print(stdout, "[LOOP BLOCK] Break Signal Received for node {}. Exiting.\n", nodeId_);
    // The flag is cleared here, or the loop would leave at once when the flow enters it again.
    ctx.SetVariable(breakVar_, RunValue(json::Value(false)));
    // Count and start time have to be read before ResetState sets the counter to 0.
    const std::int64_t n = ReadWhole(ctx, countVar_);
    const std::int64_t elapsed = MillisSince(ReadWhole(ctx, startVar_), UnixMillis(ctx.Now()));
    MapBuilder data(4);
    data.Add("reason", "break").Add("iteration", n).Add("elapsedMs", elapsed);
    if (std::string msg = ResolveExitMessage(ctx); !msg.empty()) data.Add("exitMessage", std::move(msg));
    ctx.Emit("LOOP_EXIT", "", data.Take());
    ResetState(ctx);
    return BlockOutcome{"exit", json::Value()};
  }

  bool exists = false;
  const std::int64_t n = ReadWhole(ctx, countVar_, &exists);
  if (!exists) ctx.SetVariable(countVar_, RunValue(json::Value(std::int64_t{0})));

  const std::int64_t now = UnixMillis(ctx.Now());
  std::int64_t start = 0;
  // A count of 0 marks the first pass and starts the clock. Later visits read the stored start, so
  // elapsed covers the whole loop, including bodies and intervals.
  if (n == 0) {
    start = now;
    ctx.SetVariable(startVar_, RunValue(json::Value(start)));
  } else {
    start = ReadWhole(ctx, startVar_);
  }

  enum class Limit { None, Time, Count };
  // A mode other than "TIME" or "COUNT" stays at None, and then only the condition or a break ends
  // the loop.
  Limit kind = Limit::None;
  // Milliseconds for Time, passes for Count.
  std::int64_t limit = 0;
  if (mode == "TIME") {
    Result<RunValue> timeout = ResolveValue(params_.Timeout, ctx);
    if (!timeout) return Error::Wrap("error resolving loop timeout: ", timeout.error());
    kind = Limit::Time;
    limit = TimeUnitDuration("sec", ToFloat(*timeout)).count();
  } else if (mode == "COUNT") {
    Result<RunValue> count = ResolveValue(params_.Count, ctx);
    if (!count) return Error::Wrap("error resolving loop count: ", count.error());
    kind = Limit::Count;
    limit = num::TruncateToInt64(ToFloat(*count));
  }

  const std::int64_t elapsed = MillisSince(start, now);
  // The counter read back from a variable may hold any number; the next one must not overflow.
  const std::int64_t k = n == std::numeric_limits<std::int64_t>::max() ? n : n + 1;
  fmt::print(stdout, "[LOOP BLOCK] Iteration {} (Diff: {} ms)\n", k, elapsed);

  json::Value left;
  json::Value right;
  // An empty operator means no condition; the operands are then not resolved and cannot fail the
  // block.
  const bool hasCondition = !params_.Operator.empty();
  if (hasCondition) {
    Result<RunValue> l = ResolveValue(params_.Variable, ctx);
    if (!l) return l.error();
    Result<RunValue> r = ResolveValue(params_.Value, ctx);
    if (!r) return r.error();
    // Compare has to run before the operands are moved into their JSON forms below.
    const bool holds = Compare(*l, params_.Operator, *r).Result;
    left = RunValueToJson(std::move(*l));
    right = RunValueToJson(std::move(*r));
    if (!holds) {
      std::fputs("[LOOP BLOCK] Condition FALSE. Exiting.\n", stdout);
      MapBuilder data(7);
      data.Add("reason", "condition")
          .Add("iteration", n)
          .Add("elapsedMs", elapsed)
          .Add("conditionLeft", std::move(left))
          .Add("operator", params_.Operator)
          .Add("conditionRight", std::move(right));
      if (std::string msg = ResolveExitMessage(ctx); !msg.empty()) data.Add("exitMessage", std::move(msg));
      ctx.Emit("LOOP_EXIT", "", data.Take());
      ResetState(ctx);
      return BlockOutcome{"exit", json::Value()};
    }
  }

  // n is the number of passes already let into the body. With a count of 3, visits see 0, 1 and 2
  // and answer "body"; the fourth sees 3 and exits. A limit of 0 or less exits on the first visit.
  // Time is checked only between passes, so a running body is not cut short.
  const bool reached = (kind == Limit::Time && elapsed >= limit) || (kind == Limit::Count && n >= limit);
  if (reached) {
    fmt::print(stdout, "[LOOP BLOCK] Limit Reached ({}). Exiting.\n", mode);
    MapBuilder data(5);
    data.Add("reason", "limit_" + mode).Add("iteration", n).Add("elapsedMs", elapsed).Add("limitMode", mode);
    if (std::string msg = ResolveExitMessage(ctx); !msg.empty()) data.Add("exitMessage", std::move(msg));
    ctx.Emit("LOOP_EXIT", "", data.Take());
    ResetState(ctx);
    return BlockOutcome{"exit", json::Value()};
  }

  // Stored before the wait, so a pass whose interval is interrupted has already been counted.
  ctx.SetVariable(countVar_, RunValue(json::Value(k)));
  MapBuilder data(7);
  data.Add("iteration", k).Add("elapsedMs", elapsed).Add("limitMode", mode);
  if (hasCondition) {
    data.Add("conditionLeft", std::move(left))
        .Add("operator", params_.Operator)
        .Add("conditionRight", std::move(right))
        .Add("conditionResult", true);
  }
  // The first pass starts without a delay. elapsed was measured before this wait, so the wait
  // shows up only in the next visit's figure.
  if (k > 1) {
    if (Status s = WaitInterval(stop, ctx); !s) return s.error();
  }
  return BlockOutcome{"body", data.Take()};
}

}  // namespace vm::automation
