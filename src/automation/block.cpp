/*
 * Turns a flow node into a block and carries its execution through to a handle or an error. The
 * registry looks up the factory that makes the executor, NewBlockRunner joins that executor to the
 * node's decoded common parameters, and Run applies them around each attempt. Cancellation travels
 * as an ordinary error recognised by its text, so it must be created through CancelledError.
 * Registration and lookup share the factory map under a reader-writer lock.
 */
#include "automation/block.h"

#include <chrono>
#include <limits>

namespace vm::automation {

namespace {

constexpr const char* kCancelledText = "run cancelled";
constexpr std::int64_t kDefaultRetryDelayMs = 500;

json::Value PolicyMessage(const char* policy) { return json::Map({{"msg", std::string("Policy: ") + policy}}); }

}  // namespace

Error CancelledError() { return Error(kCancelledText); }

bool IsCancelledError(const Error& e) { return e.Cause() == nullptr && e.Message() == kCancelledText; }

void BlockRegistry::Register(const std::string& type, BlockFactory factory) {
  std::unique_lock lock(mu_);
  factories_[type] = std::move(factory);
}

Result<std::shared_ptr<BlockExecutor>> BlockRegistry::CreateInstance(const Node& node) const {
  BlockFactory factory;
  {
    std::shared_lock lock(mu_);
    auto it = factories_.find(node.Type);
    if (it == factories_.end()) return Error("unknown block type: " + node.Type);
    // Copying the factory lets it run after the lock is released, so a slow factory holds up no
    // registration, and replacing the entry meanwhile cannot destroy the one being called.
    factory = it->second;
  }
  Result<std::shared_ptr<BlockExecutor>> block = factory(node);
  // A factory that answers neither a block nor an error is a fault of that factory; the run must
  // not find a node without a block.
  if (block && *block == nullptr) return Error("block factory for " + node.Type + " made no block");
  return block;
}

BlockRunner NewBlockRunner(std::shared_ptr<BlockExecutor> executor, const json::Value& params) {
  BlockRunner r;
  r.Executor = std::move(executor);
  r.Params = DecodeCommonBlockParams(params);
  if (r.Params.OnFailure.empty()) r.Params.OnFailure = kOnFailureStop;
  if (r.Params.ErrorLabel.empty()) r.Params.ErrorLabel = r.Params.ErrorTargetLabel;
  return r;
}

Result<BlockOutcome> BlockRunner::Run(std::stop_token stop, EngineContext& ctx) const {
  // Tested before the executor, so a disabled node passes even without a block.
  if (Params.Disabled) {
    ctx.Emit("NODE_SUCCESS", "default",
             json::Map({{"status", "bypassed"}, {"disabled", true}, {"msg", "Block is disabled by user (bypassed)"}}));
    return BlockOutcome{"default", json::Value()};
  }
  if (Executor == nullptr) return Error("block runner has no block");

  // A negative count gives one attempt; the largest count cannot overflow.
  const std::int64_t attempts = Params.RetryCount < 0                                           ? 1
                                : Params.RetryCount == std::numeric_limits<std::int64_t>::max() ? Params.RetryCount
                                                                                                : Params.RetryCount + 1;
  std::optional<Error> lastErr;
  for (std::int64_t attempt = 1; attempt <= attempts; ++attempt) {
    Result<BlockOutcome> out = Executor->Execute(stop, ctx);
    // A success is kept even if a stop arrived during the attempt; only a failure gives way to the
    // cancellation error.
    if (out) return out;
    if (stop.stop_requested()) return CancelledError();
    lastErr = out.error();
    ctx.Emit("NODE_ERROR", "",
             json::Map({{"error", lastErr->Message()}, {"attempt", attempt}, {"msg", "Retrying..."}}));
    // The pause falls only between attempts: RetryCount 2 with RetryDelay 0 makes three attempts,
    // with 500 ms after the first and second and none after the third.
    if (attempt < attempts) {
      const std::int64_t delay = Params.RetryDelay == 0 ? kDefaultRetryDelayMs : Params.RetryDelay;
      if (delay > 0) {
        // The second check catches a stop that arrives just as the sleep completes, before another
        // attempt can start.
        if (!ctx.Sleep(stop, MillisToDuration(delay)) || stop.stop_requested()) return CancelledError();
      }
    }
  }

  const std::string& policy = Params.OnFailure;
  // Both spellings are reported as one policy. Only the handle is chosen here; ErrorLabel is left
  // for others to resolve.
  if (policy == kOnFailureJump || policy == kOnFailureGotoLabel) {
    ctx.Emit("NODE_ERROR", "", PolicyMessage(kOnFailureJump));
    return BlockOutcome{"error", json::Value()};
  }
  if (policy == kOnFailurePause) {
    ctx.Emit("NODE_ERROR", "", PolicyMessage(kOnFailurePause));
    return BlockOutcome{"pause", json::Value()};
  }
  if (policy == kOnFailureContinue) {
    ctx.Emit("NODE_ERROR", "", PolicyMessage(kOnFailureContinue));
    return BlockOutcome{"default", json::Value()};
  }
  // Reached by the stop policy and by unrecognised ones. At least one attempt has failed by now,
  // so the error is set.
  return *lastErr;
}

}  // namespace vm::automation
