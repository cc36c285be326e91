/*
 * Turns a node's message into a console line and a "LOG" event, then acts on the requested system
 * action. The action comes last, so the message is already out when the block fails or answers
 * "pause".
 */
#include "automation/blocks/log_block.h"

#include <fmt/core.h>

#include <cstdio>

#include "automation/blocks/block_params.h"
#include "automation/values.h"

namespace vm::automation {

namespace {

constexpr const char* kLogRecord = "LogBlockParams";

}  // namespace

// No defaults are filled in: without "level" the field stays empty and the console line shows
// "[]".
Result<LogBlockParams> DecodeLogBlockParams(const json::Value& p) {
  LogBlockParams out;
  ParamReader r(p, kLogRecord);
  r.Text("level", out.Level);
  r.Text("systemAction", out.SystemAction);
  r.Dynamic("message", out.Message);
  if (Status s = r.Done(); !s) return s.error();
  return out;
}

Result<BlockOutcome> LogBlockExecutor::Execute(std::stop_token, EngineContext& ctx) {
  Result<RunValue> resolved = ResolveValue(params_.Message, ctx);
  // A message that cannot be resolved must not fail the flow: the log says what went wrong.
  RunValue message = resolved ? std::move(*resolved)
                              : RunValue(json::Value("<error resolving message: " + resolved.error().Message() + ">"));

  // The console line has to be printed before the event is built, because the event takes the
  // message by move.
  fmt::print(stdout, "[LOG BLOCK] [{}] Action: {} | {}\n", params_.Level, params_.SystemAction,
             FormatRunValue(message));
  ctx.Emit("LOG", "",
           MapBuilder(2).Add("level", params_.Level).Add("message", RunValueToJson(std::move(message))).Take());

  // The run is stopped by failing the block, whereas a pause is a successful outcome with its own
  // handle.
  if (params_.SystemAction == "STOP") return Error("system requested STOP program from log block");
  if (params_.SystemAction == "PAUSE") return BlockOutcome{"pause", json::Value()};
  return BlockOutcome{};
}

Result<std::shared_ptr<BlockExecutor>> NewLogBlock(const Node& node) {
  Result<LogBlockParams> p = DecodeLogBlockParams(node.Params);
  if (!p) return Error::Wrap("invalid params for LOG block: ", p.error());
  return std::shared_ptr<BlockExecutor>(std::make_shared<LogBlockExecutor>(std::move(*p)));
}

}  // namespace vm::automation
