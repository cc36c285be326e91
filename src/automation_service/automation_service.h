#pragma once
// The process-wide owner of flow runs: at most one run at a time, started from a stored flow or
// a stored run context, paused, resumed, stopped or timed out here; its telemetry republished on
// the bus and handed to the browser's live view.
//
//   AutomationService automation({.db = db, .bus = bus::GetBus(), .hardware = bridge});
//   automation.AttachToWebSocket(push);                  // once the push channel has started
//   Status st = automation.StartContext("test_f1");        // the run goes on in the background
//   automation.Stop("TEST_MANUAL_API");                   // cancels it and switches its devices off
//   automation.Shutdown();                                // in the stop order, before the command road
//
// Safety: a stop or a time-out fires the run's cancellation first, then switches every device
// the run has journalled off through the engine's sweep, on the service's own task, so the OFFs
// land after any command of that run still on its way and no block of the run sends another.
// A run the record bound stops as a runaway gets the same sweep, an ERROR log and a
// "CRITICAL_ERROR" naming its flow. An OFF that fails is logged at ERROR and owed to the hardware,
// which retries it until the board takes it; none is ever dropped.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "automation/block.h"
#include "automation/compiler.h"
#include "automation/engine.h"
#include "automation/hub.h"
#include "automation_service/flow_contexts.h"
#include "core/bus.h"
#include "core/error.h"
#include "core/json.h"

namespace vm::db {
class Database;
}
namespace vm::http {
class PushChannel;
}

namespace vm::automation {

// How a context start without stored rows is refused: this prefix and the context id.
inline constexpr std::string_view kContextNotFoundPrefix = "context not found: ";

// The settings of every run's record bound (RecordBound), read at each start; a value that is not
// a positive whole number stands for its default, 1000 rows a second and 30 s.
inline constexpr const char* kRunawayRowsKey = "automation.runaway_rows_per_second";
inline constexpr const char* kRunawaySecondsKey = "automation.runaway_seconds";

// The current run as the REST API and the plans show it.
struct ActiveFlowInfo {
  std::string FlowID;                               // "flowId"
  std::string FlowName;                             // "flowName"
  std::string SessionID;                            // "sessionId"
  std::string Source;                               // "source"
  std::chrono::system_clock::time_point StartedAt;  // "startedAt", RFC 3339 with the local offset
};
json::Value ToJson(const ActiveFlowInfo& info);

// The event types and node types that must reach the browser: for runs of the flows REST and the
// scheduler, and for test runs of the automation API (which also show the time-out and the end).
const std::vector<std::string>& FlowRunWhiteList();
const std::vector<std::string>& TestRunWhiteList();

// Registers the thirteen block type names a flow may use.
void RegisterAutomationBlocks(BlockRegistry& registry);

class AutomationService {
 public:
  struct Options {
    db::Database& db;
    bus::EventBus& bus;
    std::shared_ptr<HardwareAdapter> hardware;  // every run's adapter
    std::shared_ptr<RunClock> clock;            // the runs' and the time-out's clock; null: the system's
    // Starts a task of the service (a run, a time-out watch); null: a thread of its own, one the
    // service keeps for a later task once this one has ended. A start that throws leaves the
    // service as it was before the call (tests make it fail).
    std::function<std::jthread(std::function<void()>)> startTask = nullptr;
  };

  explicit AutomationService(Options options);
  // Shutdown, if it has not run.
  ~AutomationService();
  AutomationService(const AutomationService&) = delete;
  AutomationService& operator=(const AutomationService&) = delete;

  // Hands the live queue to the browser bridge; call once, after the channel has started.
  void AttachToWebSocket(http::PushChannel& push);
  // The live queue, for a consumer of its own (tests).
  const std::shared_ptr<TelemetryQueue>& LiveQueue() const { return live_; }

  // The status reads take no lock of the service: they answer from the view of the current run,
  // published when it became current, so a set-up, a stop or a pause never holds them.
  bool IsRunning() const;
  bool IsPaused() const;
  // A run is active and its session id is exactly `contextId`.
  bool IsContextRunning(const std::string& contextId) const;
  std::optional<ActiveFlowInfo> GetActiveFlowInfo() const;
  std::string GetLastStopReason() const;

  // "no active engine" when idle.
  Status Pause(const std::string& reason);
  Status ResumeEngine();
  // Cancels the current run and switches its journalled devices off; nothing when idle.
  void Stop(const std::string& reason);

  // A stored flow by id, on a task of the service; returns once the run is set up. `meta` is the
  // run context (the caller's "sessionID" files the telemetry policy).
  Status StartFlow(const std::string& flowId, std::optional<ContextMeta> meta);
  // The flow of a stored run context, with its variables, on a task of the service.
  Status StartContext(const std::string& contextId);
  // The same on the caller's task; answers the run's result once it has ended: none at the end
  // of the flow, the cancellation error after a stop or a time-out, else the engine's error.
  // `onSetUp`, when given, runs on the caller's task once the run is the current one and before
  // its first block (a pause made there holds the run at its start).
  Status StartContextSync(const std::string& contextId, const ContextMeta& meta,
                          const std::function<void()>& onSetUp = {});
  // A scheduled run, as StartContextSync, from the values the caller hands over rather than the
  // rows it stored. A stop of `stop` before the run is set up (before this call too) keeps it from
  // starting, withdraws the stored rows and answers the cancellation error; once it is set up,
  // the caller ends it with Stop.
  Status StartScheduledSync(const ScheduledRun& run, std::stop_token stop, const std::function<void()>& onSetUp = {});

  // Marks the run events handed in so far, every run's, in the order they came in; never waits.
  uint64_t StoreMark() const;
  // Waits until every run event handed in before `mark` was taken has been published on the bus
  // (so a recorder's intake holds it); false at `deadline` or when `stop` fires first. True at
  // once after Shutdown: everything left was published then.
  bool WaitPublished(uint64_t mark, std::stop_token stop, std::chrono::steady_clock::time_point deadline) const;

  // The first step of the process's stop, at once on the signal: later starts are refused and the
  // current run is stopped (its devices off). A run cut so ends without "FLOW_FINISH" "stopped":
  // its session stays "RUNNING", as a kill leaves it, for the next start's crash recovery.
  void BeginShutdown();
  // For the stop order: BeginShutdown, then waits for every task of the service, passes on the
  // events still queued and ends the hub and the store drain.
  void Shutdown();

 private:
  enum class Path { Flow, Context, ContextSync };
  struct Run;
  // What the status reads answer of the current run, published whole when a run becomes the
  // current one and taken back when it ends, so that no read waits for a start, a stop or a pause.
  struct RunView;
  void Publish(const std::shared_ptr<Run>& run);

  // A start in three steps, so that no lock is held across the database and the compile: the run
  // is claimed as the current one (a second start is refused as busy), built, then made current
  // unless a stop came meanwhile (answered as the cancellation, its rows withdrawn). A claim made
  // while the current run is winding up (its walk has ended) waits, bounded, for it to let go.
  Result<std::shared_ptr<Run>> SetUp(Path path, const std::string& id, const ContextMeta* callerMeta,
                                     const ScheduledRun* scheduled, std::stop_token callerStop);
  Result<std::shared_ptr<Run>> Claim(Path path, const std::string& id);
  Status Build(Run& run, const std::string& id, const ContextMeta* callerMeta, const ScheduledRun* scheduled);
  // The run is no longer the current one.
  void Unclaim(const std::shared_ptr<Run>& run);
  Status Execute(const std::shared_ptr<Run>& run);
  void Complete(const std::shared_ptr<Run>& run);
  void MonitorTimeout(std::shared_ptr<Run> run, std::stop_token stop);
  void HandleTimeout(const Run& run);
  // After the record bound has stopped `run`: the log, the "CRITICAL_ERROR" and the sweep.
  void HandleRunaway(const Run& run, const Error& error);
  RecordBound ReadRecordBound();
  // Queues the sweep of the run's devices on the switch-off task.
  void SwitchOffLater(std::shared_ptr<Engine> engine, const char* why);
  void SwitchOffLoop();
  static void SweepDevices(Engine& engine, const char* why);
  void DrainStore(std::stop_token stop);
  // A run whose task could not start is dropped again; answers `error`.
  Status NotStarted(const std::shared_ptr<Run>& run, const Error& error);
  // Answers the failure to start it ("cannot start a task: ...").
  Status StartTask(std::function<void()> body);

  db::Database& db_;
  bus::EventBus& bus_;
  const std::shared_ptr<HardwareAdapter> hardware_;
  const std::shared_ptr<RunClock> clock_;
  const bool ownThreads_;  // no Options::startTask: tasks run on the service's workers
  const std::function<std::jthread(std::function<void()>)> startTask_;
  BlockRegistry registry_;
  std::shared_ptr<TelemetryQueue> live_;
  std::shared_ptr<TelemetryQueue> store_;
  std::shared_ptr<Hub> hub_;

  mutable std::shared_mutex mu_;  // the current run; never held across SQL, a compile or a board
  std::shared_ptr<Run> current_;
  std::condition_variable_any releasedCv_;            // current_ has let a run go
  std::atomic<std::shared_ptr<const RunView>> view_;  // null while idle
  mutable std::mutex reasonMu_;
  std::string lastStopReason_;
  std::atomic<bool> shutDown_{false};

  // The switch-off task: sweeps are queued without limit and taken in order.
  std::mutex offMu_;
  std::condition_variable offCv_;
  std::deque<std::pair<std::shared_ptr<Engine>, const char*>> offQueue_;
  bool offClosing_ = false;

  // Run tasks and time-out monitors started through Options::startTask; finished ones are joined
  // at the next start.
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // Without Options::startTask, every task still gets a thread of its own while it runs (a run and
  // its time-out watch never wait for each other), but a thread whose task has ended waits to be
  // handed the next one rather than ending: a run does not pay for starting a thread.
  struct Worker {
    std::function<void()> body;  // handed over, not yet taken
    bool idle = false;           // waiting for a body
    bool quit = false;           // ends once idle
    bool ended = false;          // its loop has returned: to be joined
    std::jthread thread;
  };
  // At most this many threads wait for a task; one more ends when its task does.
  static constexpr std::size_t kIdleWorkers = 2;
  void WorkLoop(Worker& worker);
  Status StartOnWorker(std::function<void()>& body);

  std::mutex tasksMu_;
  std::condition_variable workCv_;  // a worker has a body or must quit
  std::list<Task> tasks_;
  std::size_t idleWorkers_ = 0;
  bool workersClosing_ = false;  // after Shutdown: a worker ends when its task does
  std::list<Worker> workers_;    // after the mutex and the condition they wait on

  // What the store drain has published: the first `published_` events the hub took in.
  mutable std::mutex publishedMu_;
  mutable std::condition_variable_any publishedCv_;
  uint64_t published_ = 0;
  bool drained_ = false;  // the drain has ended

  std::once_flag shutdownOnce_;
  std::jthread offTask_;
  std::jthread storeTask_;
};

}  // namespace vm::automation
