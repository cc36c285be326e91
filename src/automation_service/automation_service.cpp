#include "automation_service/automation_service.h"

#include <charconv>
#include <utility>

#include "automation/blocks/control_blocks.h"
#include "automation/blocks/device_blocks.h"
#include "automation_service/flow_contexts.h"
#include "core/log.h"
#include "core/time_service.h"
#include "db/flow_context.h"
#include "db/flow_store.h"
#include "db/settings_repo.h"
#include "http/push_channel.h"
#include "http/ws_bridge.h"

namespace vm::automation {

namespace {

constexpr std::size_t kQueueCapacity = 1000;
constexpr const char* kBusy = "automation engine is busy";
constexpr const char* kNoEngine = "no active engine";
constexpr std::int64_t kDefaultRunawayRows = 1000;
constexpr std::int64_t kDefaultRunawaySeconds = 30;
// How long a start waits for a run whose walk has ended to let its place go. What is left of such
// a run is short (its last events, the hardware's release); a start after a stop waits the same,
// since the run's sweep was queued before it lets go.
constexpr auto kWindUpWait = std::chrono::seconds(2);

std::string MetaValue(const ContextMeta& meta, const char* key) {
  auto it = meta.find(key);
  return it == meta.end() ? std::string() : it->second;
}

json::Value DevicesJson(const std::map<std::string, std::string>& devices) {
  json::Value out = json::Value::object();
  for (const auto& [id, action] : devices) out[id] = action;
  return out;
}

json::Value MetaJson(const ContextMeta& meta) {
  json::Value out = json::Value::object();
  for (const auto& [k, v] : meta) out[k] = v;
  return out;
}

// One graph column of the flow record: empty is none; anything else must decode.
template <typename T, typename Decode>
Status DecodeColumn(const std::string& text, const char* what, Decode decode, std::vector<T>& out) {
  if (text.empty()) return {};
  std::string parseError;
  std::optional<json::Value> v = json::TryParse(text, &parseError);
  if (!v) return Error(std::string("invalid ") + what + " json: " + parseError);
  Result<std::vector<T>> decoded = decode(*v);
  if (!decoded) return Error::Wrap(std::string("invalid ") + what + " json: ", decoded.error());
  out = std::move(*decoded);
  return {};
}

}  // namespace

json::Value ToJson(const ActiveFlowInfo& info) {
  return json::Map({{"flowId", info.FlowID},
                    {"flowName", info.FlowName},
                    {"sessionId", info.SessionID},
                    {"source", info.Source},
                    {"startedAt", FormatRfc3339(info.StartedAt, TimeZone::Local())}});
}

const std::vector<std::string>& FlowRunWhiteList() {
  static const std::vector<std::string> list = {"ACTUATOR_SET", "SENSOR_READ",   "MATH_VARIABLE", "ERROR",
                                                "LOG",          "WAIT",          "NODE_START",    "NODE_SUCCESS",
                                                "FLOW_START",   "CONDITION",     "LOOP_CYCLE",    "LOOP_EXIT",
                                                "WAIT",         "ENGINE_PAUSED", "ENGINE_RESUMED"};
  return list;
}

const std::vector<std::string>& TestRunWhiteList() {
  static const std::vector<std::string> list = {"ACTUATOR_SET",  "SENSOR_READ",    "MATH_VARIABLE", "ERROR",
                                                "LOG",           "WAIT",           "NODE_START",    "NODE_SUCCESS",
                                                "FLOW_START",    "CONDITION",      "LOOP_CYCLE",    "LOOP_EXIT",
                                                "ENGINE_PAUSED", "ENGINE_RESUMED", "FLOW_TIMEOUT",  "FLOW_FINISH"};
  return list;
}

void RegisterAutomationBlocks(BlockRegistry& registry) {
  RegisterControlBlocks(registry);
  RegisterDeviceBlocks(registry);
}

// One run from its set-up to its completion.
struct AutomationService::Run {
  Path path = Path::Flow;
  std::string contextId;                // the context paths'
  std::shared_ptr<Engine> engine;       // set when the set-up is done; under the service's lock
  std::shared_ptr<Engine> builtEngine;  // the set-up's, until then
  std::shared_ptr<const ExecutableFlow> flow;
  std::stop_source cancel;
  bool cancelArmed = true;  // false once Stop has fired it; under the service's lock
  // A pause asked for while the run is set up, taken over by its engine; under the service's lock.
  bool pauseAsked = false;
  std::chrono::system_clock::time_point startedAt;
  std::int64_t timeoutSec = 0;
  std::string onTimeout;
  // The run's walk has returned (ended), or the time-out has claimed the run (timedOut): a time-out
  // arriving after the end must not switch off the devices a finished flow leaves on, and a run
  // that ends after the claim is settled as a timed-out one. Only these flags are kept under it;
  // what the time-out does runs after, and the end of the run waits for it (timeoutDone).
  std::mutex endMu;
  std::condition_variable endCv;
  bool ended = false;
  bool timedOut = false;
  bool timeoutDone = false;
};

struct AutomationService::RunView {
  std::shared_ptr<const std::atomic<bool>> paused;  // the engine's; the view does not keep it alive
  std::string sessionId;
  ActiveFlowInfo info;
};

void AutomationService::Publish(const std::shared_ptr<Run>& run) {
  auto view = std::make_shared<RunView>();
  view->paused = run->engine->PausedFlag();
  const ContextMeta& meta = run->engine->Meta();
  view->sessionId = MetaValue(meta, "sessionID");
  ActiveFlowInfo& info = view->info;
  info.FlowID = MetaValue(meta, "flowId");
  if (info.FlowID.empty()) info.FlowID = MetaValue(meta, "flowID");
  info.FlowName = MetaValue(meta, "templateName");
  info.SessionID = view->sessionId;
  info.Source = MetaValue(meta, "source");
  info.StartedAt = run->startedAt;
  view_.store(std::move(view));
}

AutomationService::AutomationService(Options options)
    : db_(options.db),
      bus_(options.bus),
      hardware_(std::move(options.hardware)),
      clock_(options.clock != nullptr ? std::move(options.clock) : std::make_shared<SystemRunClock>()),
      ownThreads_(!options.startTask),
      startTask_(options.startTask ? std::move(options.startTask)
                                   : [](std::function<void()> body) { return std::jthread(std::move(body)); }),
      live_(std::make_shared<TelemetryQueue>(kQueueCapacity)),
      store_(std::make_shared<TelemetryQueue>(kQueueCapacity)),
      hub_(std::make_shared<Hub>(live_, store_)) {
  RegisterAutomationBlocks(registry_);
  offTask_ = std::jthread([this] { SwitchOffLoop(); });
  storeTask_ = std::jthread([this](std::stop_token stop) { DrainStore(stop); });
}

AutomationService::~AutomationService() { Shutdown(); }

// --- the browser and the bus ---

void AutomationService::AttachToWebSocket(http::PushChannel& push) {
  push.AttachTelemetry([live = live_](std::stop_token stop) -> std::optional<http::ws::TelemetryEvent> {
    std::optional<TelemetryEvent> e = live->Pop(stop);
    if (!e) return std::nullopt;
    http::ws::TelemetryEvent out;
    out.Type = std::move(e->Type);
    out.SessionID = std::move(e->SessionID);
    out.Timestamp = e->Timestamp;
    out.NodeID = std::move(e->NodeID);
    out.NodeLabel = std::move(e->NodeLabel);
    out.Handle = std::move(e->Handle);
    if (e->Data != nullptr) out.Data = e->Data->Json();  // built once, shared with the bus' copy
    return out;
  });
}

void AutomationService::DrainStore(std::stop_token stop) {
  std::vector<TelemetryEvent> batch;
  while (store_->PopBatch(batch, 256, stop)) {
    for (TelemetryEvent& e : batch) {
      bus::EventPayload p = ToBusEvent(std::move(e));
      // Waits while a recorder's intake is full: a recorder that falls behind slows the run
      // rather than losing its rows.
      bus_.PublishWaiting(p.Type, p);
    }
    {
      std::lock_guard lock(publishedMu_);
      published_ += batch.size();
    }
    publishedCv_.notify_all();
  }
}

uint64_t AutomationService::StoreMark() const { return hub_->Taken(); }

bool AutomationService::WaitPublished(uint64_t mark, std::stop_token stop,
                                      std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(publishedMu_);
  return publishedCv_.wait_until(lock, stop, deadline, [&] { return drained_ || published_ >= mark; });
}

// --- state ---

bool AutomationService::IsRunning() const { return view_.load() != nullptr; }

bool AutomationService::IsPaused() const {
  const auto view = view_.load();
  return view != nullptr && view->paused->load(std::memory_order_acquire);
}

bool AutomationService::IsContextRunning(const std::string& contextId) const {
  const auto view = view_.load();
  return view != nullptr && view->sessionId == contextId;
}

std::optional<ActiveFlowInfo> AutomationService::GetActiveFlowInfo() const {
  const auto view = view_.load();
  if (view == nullptr) return std::nullopt;
  return view->info;
}

std::string AutomationService::GetLastStopReason() const {
  std::lock_guard lock(reasonMu_);
  return lastStopReason_;
}

// --- pause, resume, stop ---

Status AutomationService::Pause(const std::string& reason) {
  std::shared_ptr<Engine> engine;
  {
    std::unique_lock lock(mu_);
    if (current_ == nullptr) return Error(kNoEngine);
    engine = current_->engine;
    // A run still being set up takes the pause over before its first block.
    if (engine == nullptr) current_->pauseAsked = true;
  }
  log::Info("Pause command executed", {{"reason", reason}});
  {
    std::lock_guard lock(reasonMu_);
    lastStopReason_ = "PAUSE: " + reason;
  }
  // Returns once the engine has taken it: the OFFs go out from the run's switch task.
  if (engine != nullptr) engine->Pause();
  return {};
}

Status AutomationService::ResumeEngine() {
  std::shared_ptr<Engine> engine;
  {
    std::unique_lock lock(mu_);
    if (current_ == nullptr) return Error(kNoEngine);
    engine = current_->engine;
    if (engine == nullptr) current_->pauseAsked = false;
  }
  if (engine != nullptr) engine->ResumeFromPause();
  return {};
}

void AutomationService::Stop(const std::string& reason) {
  std::shared_ptr<Run> run;
  std::shared_ptr<Engine> engine;
  bool fire = false;
  {
    // Only to take the run and its one cancellation: what the cancellation sets off runs outside.
    std::unique_lock lock(mu_);
    if (current_ == nullptr) return;
    run = current_;
    engine = run->engine;  // none while the run is set up: it then never starts
    fire = std::exchange(run->cancelArmed, false);
  }
  if (fire) {
    {
      std::lock_guard lock(reasonMu_);
      lastStopReason_ = "STOP: " + reason;
    }
    run->cancel.request_stop();
    log::Info("Stop command executed (context cancelled)", {{"reason", reason}});
  }
  if (engine == nullptr) return;
  const std::map<std::string, std::string> devices = engine->GetActiveDevices();
  if (!devices.empty()) {
    log::Warn("STOP: Turning OFF active devices", {{"reason", reason}, {"devices", DevicesJson(devices)}});
  }
  // Queued also when the journal looks empty: a switching command that passed its checks just
  // before the cancellation journals its device only now, and the sweep waits for it.
  SwitchOffLater(std::move(engine), "STOP");
}

void AutomationService::SwitchOffLater(std::shared_ptr<Engine> engine, const char* why) {
  {
    std::lock_guard lock(offMu_);
    if (!offClosing_) {
      offQueue_.emplace_back(std::move(engine), why);
      offCv_.notify_one();
      return;
    }
  }
  // The switch-off task has ended (the process is stopping): the sweep runs here instead.
  SweepDevices(*engine, why);
}

void AutomationService::SweepDevices(Engine& engine, const char* why) {
  // The hardware owes each OFF until the board confirms it, and logs and publishes every failure.
  (void)engine.SwitchOffActiveDevices(why);
}

void AutomationService::SwitchOffLoop() {
  for (;;) {
    std::pair<std::shared_ptr<Engine>, const char*> job;
    {
      std::unique_lock lock(offMu_);
      offCv_.wait(lock, [&] { return !offQueue_.empty() || offClosing_; });
      if (offQueue_.empty()) return;
      job = std::move(offQueue_.front());
      offQueue_.pop_front();
    }
    SweepDevices(*job.first, job.second);
  }
}

// --- time-outs ---

void AutomationService::MonitorTimeout(std::shared_ptr<Run> run, std::stop_token stop) {
  std::int64_t ticks = 0;
  for (;;) {
    if (!clock_->WaitFor(stop, std::chrono::seconds(1)) || stop.stop_requested()) return;
    if (run->engine->IsPaused()) continue;  // paused time does not count
    if (++ticks < run->timeoutSec) continue;
    {
      std::lock_guard lock(run->endMu);
      if (run->ended) return;
      run->timedOut = true;
    }
    // No lock of the service or the run is held from here: the events, the cancellation and the
    // sweep may wait for the hub or for a board.
    HandleTimeout(*run);
    run->cancel.request_stop();
    SwitchOffLater(run->engine, "TIMEOUT");
    {
      std::lock_guard lock(run->endMu);
      run->timeoutDone = true;
    }
    run->endCv.notify_all();
    return;
  }
}

void AutomationService::HandleTimeout(const Run& run) {
  const ContextMeta& meta = run.engine->Meta();
  const std::string flowId = MetaValue(meta, "flowID");
  const std::string sessionId = MetaValue(meta, "sessionID");
  const std::map<std::string, std::string> devices = run.engine->GetActiveDevices();
  if (!devices.empty()) log::Warn("TIMEOUT: Turning OFF active devices", {{"devices", DevicesJson(devices)}});
  log::Warn("Flow Timeout Triggered", {{"flowID", flowId}, {"sessionID", sessionId}, {"onTimeout", run.onTimeout}});
  run.engine->Emit("FLOW_TIMEOUT", "timed_out",
                   json::Map({{"action", run.onTimeout}, {"elapsed", "timeout"}, {"onTimeout", run.onTimeout}}));
  bus::EventPayload p = bus::MakeEvent(
      "FLOW_TIMEOUT", json::Map({{"onTimeout", run.onTimeout}, {"status", "timed_out"}}), bus::NowUnixSeconds());
  p.SessionID = sessionId;
  p.FlowID = flowId;
  bus_.Publish("FLOW_TIMEOUT", p);
}

// --- runaways ---

RecordBound AutomationService::ReadRecordBound() {
  auto positive = [this](const char* key, std::int64_t fallback) {
    const std::optional<std::string> text = db::GetSettingValue(db_, key);
    if (!text) return fallback;
    std::int64_t v = 0;
    const char* end = text->data() + text->size();
    auto [ptr, ec] = std::from_chars(text->data(), end, v);
    if (ec != std::errc() || ptr != end || v <= 0) {
      log::Warn("Setting is not a positive whole number; its default holds",
                {{"key", key}, {"value", *text}, {"default", fallback}});
      return fallback;
    }
    return v;
  };
  return RecordBound{.RowsPerSecond = static_cast<std::size_t>(positive(kRunawayRowsKey, kDefaultRunawayRows)),
                     .Seconds = positive(kRunawaySecondsKey, kDefaultRunawaySeconds)};
}

void AutomationService::HandleRunaway(const Run& run, const Error& error) {
  const std::string& flowId = run.flow->ID;
  const std::string sessionId = MetaValue(run.engine->Meta(), "sessionID");
  log::Error("Runaway flow stopped",
             {{"flowID", flowId}, {"flowName", run.flow->Name}, {"sessionID", sessionId}, {"error", error}});
  bus::EventPayload p = bus::MakeEvent(
      "CRITICAL_ERROR",
      json::Map(
          {{"flowID", flowId}, {"flowName", run.flow->Name}, {"reason", "RUNAWAY_FLOW"}, {"details", error.Message()}}),
      bus::NowUnixSeconds());
  p.SessionID = sessionId;
  p.FlowID = flowId;
  bus_.Publish("CRITICAL_ERROR", p);
  SwitchOffLater(run.engine, "RUNAWAY");
}

// --- starting ---

Result<std::shared_ptr<AutomationService::Run>> AutomationService::Claim(Path path, const std::string& id) {
  std::unique_lock lock(mu_);
  // The end of a run reaches listeners (the bus, the browser) before the run has let its place go:
  // a start made on seeing that end waits for it, rather than being refused while nothing runs any
  // more. A run still walking, or still being set up, is refused at once.
  releasedCv_.wait_for(lock, kWindUpWait, [&] {
    return shutDown_ || current_ == nullptr || current_->engine == nullptr || !current_->engine->WalkEnded();
  });
  if (shutDown_ || current_ != nullptr) return Error(kBusy);
  auto run = std::make_shared<Run>();
  run->path = path;
  run->contextId = path == Path::Flow ? std::string() : id;
  current_ = run;
  return run;
}

void AutomationService::Unclaim(const std::shared_ptr<Run>& run) {
  std::unique_lock lock(mu_);
  if (current_ == run) {
    current_.reset();
    view_.store(nullptr);
  }
  releasedCv_.notify_all();
}

Status AutomationService::Build(Run& run, const std::string& id, const ContextMeta* callerMeta,
                                const ScheduledRun* scheduled) {
  const Path path = run.path;
  std::string flowId = id;
  std::vector<ContextVariable> variables;
  if (scheduled != nullptr) {
    flowId = scheduled->FlowID;
    variables = scheduled->Variables;
  } else if (path != Path::Flow) {
    Result<std::vector<db::ActiveFlowContext>> got = db::GetContext(db_, id);
    if (!got) return Error::Wrap("failed to load context: ", got.error());
    if (got->empty()) return Error(std::string(kContextNotFoundPrefix) + id);
    flowId = got->front().FlowID;
    variables = ContextRowVariables(*got);
  }

  Result<db::Flow> flow = Error(std::string(db::kRecordNotFound));
  if (scheduled != nullptr && scheduled->Flow != nullptr) {
    // The row the scheduler read for the pre-flight: the run is the flow that was checked.
    if (!scheduled->Flow->DeletedAt && scheduled->Flow->ID == flowId) flow = *scheduled->Flow;
  } else {
    flow = db::FindLiveFlow(db_, flowId);
  }
  if (!flow) return Error::Wrap("flow not found: ", flow.error());

  FlowDefinition def;
  def.ID = flow->ID;
  def.Name = flow->Name;
  def.Description = flow->Description;
  // A column that does not decode refuses every path: running part of a flow, or none of it,
  // and reporting success would hide the fault.
  if (Status st = DecodeColumn(flow->NodesJSON, "nodes", DecodeNodes, def.Nodes); !st) return st.error();
  if (Status st = DecodeColumn(flow->EdgesJSON, "edges", DecodeEdges, def.Edges); !st) return st.error();
  if (Status st = DecodeColumn(flow->VariablesJSON, "variables", DecodeVariables, def.Variables); !st)
    return st.error();

  Result<ExecutableFlow> compiled = Compiler(registry_).Compile(&def);
  if (!compiled) return Error::Wrap("compile failed: ", compiled.error());

  ContextMeta meta;
  switch (path) {
    case Path::Flow:
      if (callerMeta != nullptr) meta = *callerMeta;
      if (!def.Name.empty()) meta["templateName"] = def.Name;
      break;
    case Path::Context:
      meta = {{"source", "active_context"}, {"sessionID", id}, {"flowID", flowId}, {"templateName", def.Name}};
      break;
    case Path::ContextSync:
      meta = {{"source", "scheduler_sync"}, {"sessionID", id}, {"flowID", flowId}};
      if (callerMeta != nullptr) {
        for (const auto& [k, v] : *callerMeta) meta[k] = v;
      }
      break;
  }

  run.flow = std::make_shared<const ExecutableFlow>(std::move(*compiled));
  run.timeoutSec = flow->TimeoutSec;
  run.onTimeout = flow->OnTimeout.empty() ? std::string("PAUSE") : flow->OnTimeout;
  auto engine = std::make_shared<Engine>(EngineOptions{
      .Hardware = hardware_, .Telemetry = hub_, .Meta = std::move(meta), .Clock = clock_, .Bound = ReadRecordBound()});
  for (const Variable& v : def.Variables) (void)engine->SetVariable(v.ID, RunValue(v.Value));
  if (path != Path::Flow) {
    Status st = path == Path::Context ? InjectVariablesByVarId(*engine, std::move(variables))
                                      : InjectVariablesByNameOrId(*engine, std::move(variables), def.Variables);
    if (!st) return st.error();
  }

  const std::string policyId = path == Path::Flow ? MetaValue(engine->Meta(), "sessionID") : id;
  if (!policyId.empty()) {
    hub_->SetPolicy(policyId,
                    AggregationPolicy{.FlowID = flowId,
                                      .WhiteList = path == Path::Context ? TestRunWhiteList() : FlowRunWhiteList()});
  }
  run.builtEngine = std::move(engine);
  return {};
}

Result<std::shared_ptr<AutomationService::Run>> AutomationService::SetUp(Path path, const std::string& id,
                                                                         const ContextMeta* callerMeta,
                                                                         const ScheduledRun* scheduled,
                                                                         std::stop_token callerStop) {
  Result<std::shared_ptr<Run>> claimed = Claim(path, id);
  if (!claimed) return claimed.error();
  std::shared_ptr<Run> run = std::move(*claimed);
  Status built;
  {
    // The caller's stop during the set-up keeps the run from starting; it only fires the run's
    // cancellation here, which the set-up reads at its end.
    std::stop_callback withdraw(callerStop, [&run] { run->cancel.request_stop(); });
    // No lock is held across the reads of the database and the compile: a stop, a pause or a
    // status read meanwhile finds the run claimed, and the end of the set-up reads what they did.
    try {
      built = Build(*run, id, callerMeta, scheduled);
    } catch (const std::exception& e) {
      built = Error(std::string("cannot set up the run: ") + e.what());
    }
  }
  bool pause = false;
  bool stopped = false;
  {
    std::unique_lock lock(mu_);
    stopped = run->cancel.stop_requested() || shutDown_;
    if (built && !stopped) {
      run->engine = std::move(run->builtEngine);
      run->startedAt = std::chrono::system_clock::now();
      pause = run->pauseAsked;
      Publish(run);
    } else if (current_ == run) {
      current_.reset();
    }
  }
  if (stopped) {
    // Stopped during its set-up: nothing ran, and the rows the caller stored for it go.
    log::Info("Flow run stopped during its set-up; not started", {{"id", id}});
    if (path != Path::Flow) (void)db::DeleteContext(db_, id);
    return CancelledError();
  }
  if (!built) return built.error();
  if (pause) run->engine->Pause();
  return run;
}

Status AutomationService::Execute(const std::shared_ptr<Run>& run) {
  if (run->timeoutSec > 0) {
    if (Status st = StartTask([this, run] { MonitorTimeout(run, run->cancel.get_token()); }); !st) {
      // A run whose time-out nobody watches could run on for good: it does not start.
      log::Error("The flow's time-out cannot be watched; the run is not started", {{"error", st.error()}});
      Complete(run);
      if (run->path != Path::Flow) (void)db::DeleteContext(db_, run->contextId);
      return st.error();
    }
  }
  Status st = run->engine->Run(run->cancel.get_token(), run->flow);
  {
    std::unique_lock lock(run->endMu);
    run->ended = true;
    // A time-out that claimed the run first has its events out before the run's own end.
    run->endCv.wait(lock, [&] { return !run->timedOut || run->timeoutDone; });
  }
  if (!st && run->engine->RanAway()) HandleRunaway(*run, st.error());
  // A run that was neither stopped, timed out nor ran away ended by itself: what it left on stays
  // on, and the hardware owes nothing for it. The others' sweep settles what it holds.
  if (!run->cancel.stop_requested() && !run->engine->RanAway() && hardware_ != nullptr)
    hardware_->Release(run->engine->Owner());
  if (!st) {
    switch (run->path) {
      case Path::Flow:
        log::Error("Flow Execution Failed", {{"error", st.error()}, {"meta", MetaJson(run->engine->Meta())}});
        break;
      case Path::Context:
        log::Error("Flow Execution Failed", {{"error", st.error()}, {"contextID", run->contextId}});
        break;
      case Path::ContextSync:
        if (IsCancelledError(st.error())) {
          log::Info("Flow execution halted (cancelled)",
                    {{"contextID", run->contextId}, {"stopReason", GetLastStopReason()}});
        } else {
          log::Error("Flow Execution Failed (Sync)", {{"error", st.error()}, {"contextID", run->contextId}});
        }
        break;
    }
  }
  Complete(run);
  if (run->path != Path::Flow) {
    if (Status del = db::DeleteContext(db_, run->contextId); !del) {
      log::Error("Failed to cleanup context", {{"error", del.error()}});
    } else {
      log::Info("Context cleaned up", {{"contextID", run->contextId}});
    }
  }
  return st;
}

void AutomationService::Complete(const std::shared_ptr<Run>& run) {
  // Outside the service's lock: a hub that is slow to take the event must not hold a stop or a
  // start.
  if (shutDown_.load() && run->cancel.stop_requested()) {
    // Cut by the stop of the process: its session stays "RUNNING" in the file, as a kill leaves
    // it, so the next start's crash recovery settles it with the grower.
    log::Warn("Flow run cut by the stop of the process; left for crash recovery",
              {{"meta", MetaJson(run->engine->Meta())}});
  } else {
    run->engine->Emit("FLOW_FINISH", "stopped", json::Value());
  }
  {
    std::unique_lock lock(mu_);
    if (current_ == run) {
      current_.reset();
      view_.store(nullptr);
    }
  }
  releasedCv_.notify_all();
  run->cancel.request_stop();  // ends the time-out monitor
}

Status AutomationService::StartTask(std::function<void()> body) {
  if (ownThreads_) return StartOnWorker(body);
  std::lock_guard lock(tasksMu_);
  tasks_.remove_if([](const Task& t) { return t.done->load(); });  // joins the finished ones
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::jthread task = startTask_([body = std::move(body), done] {
      body();
      done->store(true);
    });
    tasks_.push_back(Task{std::move(task), done});
  } catch (const std::exception& e) {
    return Error(std::string("cannot start a task: ") + e.what());
  }
  return {};
}

Status AutomationService::StartOnWorker(std::function<void()>& body) {
  std::lock_guard lock(tasksMu_);
  workers_.remove_if([](const Worker& w) { return w.ended; });  // joins the ended ones
  for (Worker& w : workers_) {
    if (!w.idle) continue;
    w.idle = false;
    --idleWorkers_;
    w.body = std::move(body);
    workCv_.notify_all();
    return {};
  }
  Worker& w = workers_.emplace_back();
  w.body = std::move(body);
  try {
    w.thread = std::jthread([this, &w] { WorkLoop(w); });
  } catch (const std::exception& e) {
    body = std::move(w.body);
    workers_.pop_back();
    return Error(std::string("cannot start a task: ") + e.what());
  }
  return {};
}

void AutomationService::WorkLoop(Worker& worker) {
  std::unique_lock lock(tasksMu_);
  for (;;) {
    workCv_.wait(lock, [&] { return worker.body != nullptr || worker.quit; });
    if (worker.body == nullptr) break;
    std::function<void()> body = std::move(worker.body);
    worker.body = nullptr;
    lock.unlock();
    body();
    body = nullptr;  // what it holds goes before the worker waits again
    lock.lock();
    if (workersClosing_ || idleWorkers_ >= kIdleWorkers) break;
    worker.idle = true;
    ++idleWorkers_;
  }
  worker.ended = true;
}

// The run never started: the service is idle again, its context rows gone, as after a run.
Status AutomationService::NotStarted(const std::shared_ptr<Run>& run, const Error& error) {
  log::Error("Flow run could not be started", {{"error", error}, {"meta", MetaJson(run->engine->Meta())}});
  Unclaim(run);
  run->cancel.request_stop();
  if (run->path != Path::Flow) (void)db::DeleteContext(db_, run->contextId);
  return error;
}

Status AutomationService::StartFlow(const std::string& flowId, std::optional<ContextMeta> meta) {
  Result<std::shared_ptr<Run>> set = SetUp(Path::Flow, flowId, meta ? &*meta : nullptr, nullptr, {});
  if (!set) return set.error();
  std::shared_ptr<Run> run = std::move(*set);
  if (Status st = StartTask([this, run] { (void)Execute(run); }); !st) return NotStarted(run, st.error());
  log::Info("Flow Started via Manager", {{"flowID", flowId}, {"meta", MetaJson(run->engine->Meta())}});
  return {};
}

Status AutomationService::StartContext(const std::string& contextId) {
  Result<std::shared_ptr<Run>> set = SetUp(Path::Context, contextId, nullptr, nullptr, {});
  if (!set) return set.error();
  std::shared_ptr<Run> run = std::move(*set);
  if (Status st = StartTask([this, run] { (void)Execute(run); }); !st) return NotStarted(run, st.error());
  log::Info("Flow Started with Context", {{"contextID", contextId}});
  return {};
}

Status AutomationService::StartContextSync(const std::string& contextId, const ContextMeta& meta,
                                           const std::function<void()>& onSetUp) {
  Result<std::shared_ptr<Run>> set = SetUp(Path::ContextSync, contextId, &meta, nullptr, {});
  if (!set) return set.error();
  log::Info("Flow Started Sync with Context", {{"contextID", contextId}});
  if (onSetUp) onSetUp();
  return Execute(*set);
}

Status AutomationService::StartScheduledSync(const ScheduledRun& scheduled, std::stop_token stop,
                                             const std::function<void()>& onSetUp) {
  if (stop.stop_requested()) {
    // Stopped before the call: its rows are withdrawn and nothing runs.
    (void)db::DeleteContext(db_, scheduled.ContextID);
    return CancelledError();
  }
  Result<std::shared_ptr<Run>> set = SetUp(Path::ContextSync, scheduled.ContextID, &scheduled.Meta, &scheduled, stop);
  if (!set) return set.error();
  log::Info("Flow Started Sync with Context", {{"contextID", scheduled.ContextID}});
  if (onSetUp) onSetUp();
  return Execute(*set);
}

// --- the stop ---

void AutomationService::BeginShutdown() {
  {
    std::unique_lock lock(mu_);
    shutDown_ = true;
  }
  releasedCv_.notify_all();  // a start waiting for the last run is refused now
  Stop("shutdown");
}

void AutomationService::Shutdown() {
  std::call_once(shutdownOnce_, [this] {
    bool begun = false;
    {
      std::unique_lock lock(mu_);
      begun = shutDown_.exchange(true);
    }
    releasedCv_.notify_all();
    // After BeginShutdown the run it cut is being swept already and no run has started since; a
    // second stop would sweep its devices again while the first OFFs are still on their way.
    if (!begun) Stop("shutdown");
    // Run tasks end at their next check; a time-out monitor with its run.
    std::list<Task> tasks;
    std::list<Worker> workers;
    {
      std::lock_guard lock(tasksMu_);
      tasks.swap(tasks_);
      workersClosing_ = true;
      for (Worker& w : workers_) w.quit = true;
      workers.swap(workers_);
      idleWorkers_ = 0;
    }
    workCv_.notify_all();
    tasks.clear();
    workers.clear();
    {
      std::lock_guard lock(offMu_);
      offClosing_ = true;
    }
    offCv_.notify_all();
    if (offTask_.joinable()) offTask_.join();
    // The browser is going away; what the runs still had for the bus reaches it.
    live_->Close();
    hub_->Finish();
    store_->Close();
    if (storeTask_.joinable()) storeTask_.join();
    {
      std::lock_guard lock(publishedMu_);
      drained_ = true;
    }
    publishedCv_.notify_all();
  });
}

}  // namespace vm::automation
