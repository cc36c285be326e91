#pragma once
// The writing side of a recorder: one bus intake, drained by one task of the recorder that hands
// each batch it takes to the recorder's writer (one transaction per batch).
//
// Events reach the writer in publish order. The bus's ordinary Publish never waits for the
// intake (a full intake drops and counts); PublishWaiting waits for room, so a producer that
// must lose nothing is slowed to the writer's pace instead.
//
//   IntakeTask task("flow history", options, [this](std::span<const bus::IntakeItem> b) { Write(b); });
//   if (Status st = task.Start(bus, {"FLOW_START", "FLOW_END"}); !st) ...
//   task.Stop();  // closes the intake, writes what it holds, joins the task
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/bus.h"
#include "core/error.h"
#include "core/executor.h"

namespace vm::history {

struct IntakeOptions {
  std::size_t capacity = 8192;     // events waiting for the writer; more are dropped (or waited for)
  std::size_t batchSize = 512;     // events per transaction at most
  ThreadStarter startThread = {};  // empty: StartThread
};

class IntakeTask {
 public:
  using Writer = std::function<void(std::span<const bus::IntakeItem>)>;

  IntakeTask(std::string name, IntakeOptions options, Writer writer);
  // Stop().
  ~IntakeTask();
  IntakeTask(const IntakeTask&) = delete;
  IntakeTask& operator=(const IntakeTask&) = delete;

  // Starts the task, then subscribes the intake to every topic on `bus`. Once; a second call, or a
  // task that cannot be started, answers an error and subscribes nothing.
  Status Start(bus::EventBus& bus, const std::vector<std::string>& topics);
  // Closes the intake, lets the task write what it still holds and joins it. Idempotent.
  void Stop();
  // Waits until every event the intake took before the call has been written (or its failure
  // logged); false when `stop` fires first. Answers at once when the task is not running.
  bool WaitIdle(std::stop_token stop = {});
  // Marks what the intake has taken so far (0 before the start).
  uint64_t Mark() const;
  // Waits until every event taken before `mark` was made has been written (or its failure
  // logged); false at `deadline` or when `stop` fires first. Answers at once when the task is not
  // running.
  bool WaitWritten(uint64_t mark, std::stop_token stop, std::chrono::steady_clock::time_point deadline) const;

  uint64_t Accepted() const;  // events the intake took
  uint64_t Dropped() const;   // events lost to a full or closed intake

 private:
  void Run();

  const std::string name_;
  const IntakeOptions options_;
  const Writer writer_;
  mutable std::mutex mu_;  // start and stop
  std::shared_ptr<bus::Intake> intake_;
  std::thread thread_;
  bool started_ = false;
};

}  // namespace vm::history
