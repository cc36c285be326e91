#include "automation_service/automation_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "automation/block.h"
#include "automation/engine_fakes.h"
#include "core/bus.h"
#include "db/db_fixture.h"
#include "db/flow_context.h"
#include "db/flow_store.h"
#include "db/settings_repo.h"

namespace vm::automation {
namespace {

using namespace std::chrono_literals;
using testing::AdapterCommand;
using testing::RecordingAdapter;

// A clock whose waits the test opens. A wait of exactly one second is a tick of the time-out
// monitor: it returns once the test grants a tick. Every other positive wait (the WAIT block's
// slices) holds until the stop fires or the test lets time flow.
class GateClock : public RunClock {
 public:
  std::chrono::system_clock::time_point Now() override { return std::chrono::system_clock::now(); }

  bool WaitFor(std::stop_token stop, std::chrono::nanoseconds d) override {
    std::unique_lock lock(mu_);
    if (d <= std::chrono::nanoseconds::zero()) return !stop.stop_requested();
    if (d == 1s) {
      ++tickWaits_;
      cv_.notify_all();
      if (!cv_.wait(lock, stop, [&] { return granted_ > taken_; })) return false;
      ++taken_;
      cv_.notify_all();
      return !stop.stop_requested();
    }
    ++sleepers_;
    cv_.notify_all();
    const bool passed = cv_.wait(lock, stop, [&] { return flowing_; });
    --sleepers_;
    return passed && !stop.stop_requested();
  }

  // Waits until the run sleeps (in a WAIT block).
  void WaitSleeping() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return sleepers_ > 0; });
  }
  // Lets one tick pass and waits until the monitor has counted it and waits for the next one.
  void TickAndWaitBack() {
    std::unique_lock lock(mu_);
    ++granted_;
    cv_.notify_all();
    const int n = granted_;
    cv_.wait(lock, [&] { return taken_ >= n && tickWaits_ > n; });
  }
  // Lets one tick pass without waiting for the monitor to come back (it ends at the time-out).
  void Tick() {
    std::lock_guard lock(mu_);
    ++granted_;
    cv_.notify_all();
  }
  // Waits until the monitor waits for its first tick.
  void WaitMonitor() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return tickWaits_ > 0; });
  }
  int TickWaits() const {
    std::lock_guard lock(mu_);
    return tickWaits_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  int sleepers_ = 0;
  bool flowing_ = false;
  int granted_ = 0;
  int taken_ = 0;
  int tickWaits_ = 0;
};

// The service's tasks (runs and time-out monitors), as started through its task hook: a test can
// wait until every one has ended, which is after the run's completion has made the service idle.
// The run's last event reaches the bus before that (a start made then waits for the service).
class TaskCount {
 public:
  std::jthread Start(std::function<void()> body) {
    {
      std::lock_guard lock(mu_);
      ++started_;
    }
    return std::jthread([this, body = std::move(body)] {
      body();
      std::lock_guard lock(mu_);
      ++ended_;
      cv_.notify_all();
    });
  }
  bool WaitAllEnded() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return ended_ == started_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0;
  int ended_ = 0;
};

// Every run event that reaches the bus, in the order the bus queued it.
class BusRecorder {
 public:
  explicit BusRecorder(bus::EventBus& bus) : intake_(bus.NewIntake("automation service test", 4096)) {
    for (const char* topic : {"FLOW_START", "BLOCK_START", "BLOCK_END", "FLOW_END", "FLOW_TIMEOUT", "ENGINE_PAUSED",
                              "ENGINE_RESUMED", "ACTUATOR_SET", "WAIT", "ERROR", "LOG", "CRITICAL_ERROR"}) {
      bus.SubscribeIntake(topic, intake_);
    }
  }

  // Takes events until `done` holds for all of them, and answers them all.
  const std::vector<bus::EventPayload>& WaitUntil(
      const std::function<bool(const std::vector<bus::EventPayload>&)>& done) {
    std::vector<bus::IntakeItem> batch;
    while (!done(events_)) {
      if (!intake_->PopBatch(batch, 256)) break;
      for (bus::IntakeItem& item : batch) events_.push_back(std::move(item.payload));
      intake_->MarkHandled(batch.size());
    }
    return events_;
  }
  // Takes events until one of this type and handle has come.
  const std::vector<bus::EventPayload>& WaitFor(const std::string& type, const std::string& handle) {
    return WaitUntil([&](const std::vector<bus::EventPayload>& events) { return Count(events, type, handle) > 0; });
  }
  // Takes the events already queued.
  const std::vector<bus::EventPayload>& TakeQueued() {
    std::vector<bus::IntakeItem> batch;
    while (intake_->Size() > 0 && intake_->PopBatch(batch, 256)) {
      for (bus::IntakeItem& item : batch) events_.push_back(std::move(item.payload));
      intake_->MarkHandled(batch.size());
    }
    return events_;
  }

  static int Count(const std::vector<bus::EventPayload>& events, const std::string& type,
                   const std::optional<std::string>& handle = std::nullopt) {
    int n = 0;
    for (const bus::EventPayload& e : events) {
      if (e.Type == type && (!handle || e.Handle == *handle)) ++n;
    }
    return n;
  }

 private:
  std::shared_ptr<bus::Intake> intake_;
  std::vector<bus::EventPayload> events_;
};

constexpr const char* kStartEndNodes = R"([{"id": "s", "type": "START"}, {"id": "e", "type": "END"}])";
constexpr const char* kStartEndEdges = R"([{"id": "1", "source": "s", "target": "e"}])";

// START -> pump ON -> WAIT 10 s -> END: the run waits with the pump on.
constexpr const char* kPumpWaitNodes = R"([
  {"id": "s", "type": "START"},
  {"id": "on", "type": "ACTUATOR_SET", "params": {"deviceId": "pump", "action": "ON"}},
  {"id": "w", "type": "WAIT", "params": {"duration": 10, "durationUnit": "sec"}},
  {"id": "e", "type": "END"}])";
constexpr const char* kPumpWaitEdges = R"([
  {"id": "1", "source": "s", "target": "on"},
  {"id": "2", "source": "on", "target": "w"},
  {"id": "3", "source": "w", "target": "e"}])";

std::vector<std::string> Actions(const std::vector<AdapterCommand>& commands) {
  std::vector<std::string> out;
  for (const AdapterCommand& c : commands) out.push_back(c.DeviceID + " " + c.Action);
  return out;
}

class AutomationServiceTest : public db::MigratedDbTest {
 protected:
  void SetUp() override {
    db::MigratedDbTest::SetUp();
    if (HasFatalFailure()) return;
    bus_ = std::make_unique<bus::EventBus>();
    recorder_ = std::make_unique<BusRecorder>(*bus_);
    service_ = std::make_unique<AutomationService>(AutomationService::Options{
        .db = *db_,
        .bus = *bus_,
        .hardware = adapter_,
        .clock = clock_,
        .startTask = [this](std::function<void()> body) { return tasks_->Start(std::move(body)); }});
  }
  void TearDown() override {
    adapter_->Release();
    service_.reset();
    recorder_.reset();
    bus_.reset();
    db::MigratedDbTest::TearDown();
  }

  void AddFlow(const std::string& id, const std::string& name, const std::string& nodes, const std::string& edges,
               std::int64_t timeoutSec = 0, const std::string& variables = "") {
    db::Flow f;
    f.ID = id;
    f.Name = name;
    f.NodesJSON = nodes;
    f.EdgesJSON = edges;
    f.VariablesJSON = variables;
    f.TimeoutSec = timeoutSec;
    Status st = db::InsertFlow(*db_, f);
    ASSERT_TRUE(st.ok()) << st.error().Message();
  }
  void SaveSetting(const char* key, const char* value) {
    Status st = db::SaveSystemSetting(*db_, {.Key = key,
                                             .Value = value,
                                             .Category = "Automation",
                                             .DataType = "int",
                                             .Description = "",
                                             .UpdatedAt = db::kZeroTime});
    ASSERT_TRUE(st.ok()) << st.error().Message();
  }
  void AddContext(const std::string& contextId, const std::string& flowId) {
    Status st = db::SaveContext(*db_, contextId, flowId, {{"level", "5", 0.5, ""}});
    ASSERT_TRUE(st.ok()) << st.error().Message();
  }

  std::shared_ptr<RecordingAdapter> adapter_ = std::make_shared<RecordingAdapter>();
  std::shared_ptr<GateClock> clock_ = std::make_shared<GateClock>();
  std::unique_ptr<TaskCount> tasks_ = std::make_unique<TaskCount>();  // outlives the service's tasks
  std::unique_ptr<bus::EventBus> bus_;
  std::unique_ptr<BusRecorder> recorder_;
  std::unique_ptr<AutomationService> service_;
};

// A StartContextSync on a task of its own. A test that ends without awaiting it shuts the service
// down, which ends the run.
class SyncRun {
 public:
  SyncRun(AutomationService& service, std::string contextId, ContextMeta meta = {})
      : service_(service), thread_([this, id = std::move(contextId), meta = std::move(meta)] {
          result_ = service_.StartContextSync(id, meta);
        }) {}
  ~SyncRun() {
    if (thread_.joinable()) {
      service_.Shutdown();
      thread_.join();
    }
  }
  Status Wait() {
    thread_.join();
    return result_;
  }

 private:
  AutomationService& service_;
  Status result_;
  std::thread thread_;
};

// --- idle ---

TEST_F(AutomationServiceTest, IdleServiceHasNothingToPauseResumeOrStop) {
  Status paused = service_->Pause("why");
  ASSERT_FALSE(paused.ok());
  EXPECT_EQ(paused.error().Message(), "no active engine");
  Status resumed = service_->ResumeEngine();
  ASSERT_FALSE(resumed.ok());
  EXPECT_EQ(resumed.error().Message(), "no active engine");

  service_->Stop("why");
  EXPECT_EQ(service_->GetLastStopReason(), "");  // neither the pause nor the stop recorded a reason
  EXPECT_FALSE(service_->IsRunning());
  EXPECT_FALSE(service_->IsPaused());
  EXPECT_FALSE(service_->IsContextRunning(""));
  EXPECT_FALSE(service_->GetActiveFlowInfo().has_value());

  // A stop that found nothing to cancel sent nothing: the first command the adapter sees is the
  // next run's.
  AddFlow("f1", "Pump", kPumpWaitNodes, kPumpWaitEdges);
  AddContext("c1", "f1");
  SyncRun run(*service_, "c1");
  clock_->WaitSleeping();
  EXPECT_EQ(Actions(adapter_->Commands()), (std::vector<std::string>{"pump ON"}));
}

// --- a run to its end ---

TEST_F(AutomationServiceTest, ContextRunToItsEndPublishesTwoFlowEndsAndDeletesTheRows) {
  AddFlow("f1", "Start to end", kStartEndNodes, kStartEndEdges);
  AddContext("c1", "f1");

  ASSERT_TRUE(service_->StartContext("c1").ok());
  const auto& events = recorder_->WaitFor("FLOW_END", "stopped");

  std::vector<std::string> seen;
  for (const bus::EventPayload& e : events) seen.push_back(e.Type + "/" + e.NodeID + "/" + e.Handle);
  // Type/node/handle of each bus event, in the order the run emitted them.
  EXPECT_EQ(seen, (std::vector<std::string>{"FLOW_START/s/running", "BLOCK_START/s/", "BLOCK_END/s/", "BLOCK_START/e/",
                                            "BLOCK_END/e/", "FLOW_END/e/exit", "FLOW_END/e/stopped"}));

  const ContextMeta meta = {
      {"flowID", "f1"}, {"sessionID", "c1"}, {"source", "active_context"}, {"templateName", "Start to end"}};
  for (const bus::EventPayload& e : events) {
    EXPECT_EQ(e.SessionID, "c1") << e.Type;
    EXPECT_EQ(e.FlowID, "f1") << e.Type;  // the run's telemetry policy names the flow
    ASSERT_NE(e.Meta, nullptr) << e.Type;
    EXPECT_EQ(*e.Meta, meta) << e.Type;
    ASSERT_NE(e.Data, nullptr) << e.Type;
    EXPECT_TRUE(e.Data->is_object()) << e.Type;
    EXPECT_GT(e.Timestamp, 1'000'000'000'000) << e.Type;  // Unix milliseconds
  }

  service_->Shutdown();  // waits for the run task, and so for its clean-up
  EXPECT_FALSE(service_->IsRunning());
  EXPECT_FALSE(db::ContextExists(*db_, "c1"));
  EXPECT_EQ(clock_->TickWaits(), 0);  // a flow without a time-out has no monitor
  EXPECT_TRUE(adapter_->Commands().empty());
}

TEST_F(AutomationServiceTest, SyncRunToItsEndAnswersSuccessWithTheRowsGone) {
  AddFlow("f1", "Start to end", kStartEndNodes, kStartEndEdges);
  AddContext("c1", "f1");
  Status st = service_->StartContextSync("c1", {});
  EXPECT_TRUE(st.ok()) << st.error().Message();
  EXPECT_FALSE(service_->IsRunning());
  EXPECT_FALSE(db::ContextExists(*db_, "c1"));
  const auto& events = recorder_->WaitFor("FLOW_END", "stopped");
  EXPECT_EQ(BusRecorder::Count(events, "FLOW_END", "exit"), 1);
  ASSERT_NE(events.back().Meta, nullptr);
  EXPECT_EQ(*events.back().Meta, (ContextMeta{{"flowID", "f1"}, {"sessionID", "c1"}, {"source", "scheduler_sync"}}));
}

// A listener that starts the next run as soon as the bus shows a run's end (as a browser does on
// the live view) is never refused: the run has let its place go, or the start waits for it.
TEST_F(AutomationServiceTest, AStartMadeOnSeeingTheEndOfTheLastRunIsNeverRefused) {
  // A hardware that takes a moment to let a finished run's outputs go, as a real one may: the
  // run's end is on the bus by then.
  struct SlowRelease : RecordingAdapter {
    void Release(const std::string& owner) override {
      std::this_thread::sleep_for(1ms);
      RecordingAdapter::Release(owner);
    }
  };
  service_ = std::make_unique<AutomationService>(AutomationService::Options{
      .db = *db_,
      .bus = *bus_,
      .hardware = std::make_shared<SlowRelease>(),
      .clock = clock_,
      .startTask = [this](std::function<void()> body) { return tasks_->Start(std::move(body)); }});
  AddFlow("f1", "Start to end", kStartEndNodes, kStartEndEdges);
  constexpr int kRounds = 200;
  // The runs' live events are more than the live queue holds: the browser's part, drained.
  std::jthread browser([live = service_->LiveQueue()](std::stop_token stop) {
    while (live->Pop(stop)) {
    }
  });
  // Each handle of the run's end, in its own series of runs; the session names the series. Shared
  // with the handler, which the bus may still call after the test's body.
  struct Series {
    int started = 0;   // starts asked for
    int answered = 0;  // of them, answered
    std::vector<std::string> refused;
  };
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, Series> series = {{"exit", {}}, {"stopped", {}}};
  };
  auto state = std::make_shared<State>();
  AutomationService* service = service_.get();
  auto start = [service](const std::string& handle, int n) {
    return service->StartFlow("f1", ContextMeta{{"sessionID", handle + "-" + std::to_string(n)}});
  };
  bus_->Subscribe("FLOW_END", [state, start](const bus::EventPayload& e) {
    const std::string handle = e.SessionID.substr(0, e.SessionID.find('-'));
    if (e.Handle != handle || !state->series.contains(handle)) return;
    int n = 0;
    {
      std::lock_guard lock(state->mu);
      Series& s = state->series.at(handle);
      if (s.started >= kRounds || !s.refused.empty()) return;
      n = s.started++;  // claimed before the start: its own end finds the count moved on
    }
    Status st = start(handle, n);
    std::lock_guard lock(state->mu);
    Series& s = state->series.at(handle);
    ++s.answered;
    if (!st.ok()) s.refused.push_back(st.error().Message());
    state->cv.notify_all();
  });

  for (const char* handle : {"exit", "stopped"}) {
    SCOPED_TRACE(handle);
    Series* s = nullptr;
    {
      std::lock_guard lock(state->mu);
      s = &state->series.at(handle);
      s->started = 1;
    }
    Status first = start(handle, 0);
    ASSERT_TRUE(first.ok()) << first.error().Message();
    {
      std::lock_guard lock(state->mu);
      ++s->answered;
    }
    // The bus recorder is emptied meanwhile: a full one would hold the runs' events back.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (bool done = false; !done;) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << s->answered << " of " << kRounds << " answered";
      (void)recorder_->TakeQueued();
      std::unique_lock lock(state->mu);
      done = state->cv.wait_for(lock, 20ms, [&] { return s->answered >= kRounds || !s->refused.empty(); });
    }
    {
      std::lock_guard lock(state->mu);
      EXPECT_EQ(s->refused, std::vector<std::string>{});
    }
    // Every run of the series has ended before the next series begins.
    ASSERT_TRUE(tasks_->WaitAllEnded());
  }
  // Every run that started reached its end on the bus.
  int runs = 0;
  {
    std::lock_guard lock(state->mu);
    for (const auto& [handle, s] : state->series) runs += s.answered - static_cast<int>(s.refused.size());
  }
  EXPECT_EQ(runs, 2 * kRounds);
  const auto& events = recorder_->WaitUntil([&](const std::vector<bus::EventPayload>& seen) {
    return BusRecorder::Count(seen, "FLOW_END", "stopped") >= runs;
  });
  EXPECT_EQ(BusRecorder::Count(events, "FLOW_END", "exit"), runs);
  EXPECT_EQ(BusRecorder::Count(events, "FLOW_START"), runs);
}

TEST_F(AutomationServiceTest, TheStoreMarkAtARunsEndIsReachedOnceEveryEventOfTheRunIsOnTheBus) {
  using std::chrono::steady_clock;
  AddFlow("f1", "Start to end", kStartEndNodes, kStartEndEdges);
  AddContext("c1", "f1");
  ASSERT_TRUE(service_->StartContextSync("c1", {}).ok());
  const uint64_t mark = service_->StoreMark();
  ASSERT_TRUE(service_->WaitPublished(mark, {}, steady_clock::now() + std::chrono::seconds(30)));
  // Every event of the run is queued on the bus already: nothing is waited for.
  const auto& events = recorder_->TakeQueued();
  EXPECT_EQ(BusRecorder::Count(events, "FLOW_START"), 1);
  EXPECT_EQ(BusRecorder::Count(events, "FLOW_END", "stopped"), 1);

  // A mark beyond what was taken in: the deadline ends the wait, and so does a stop.
  EXPECT_FALSE(service_->WaitPublished(mark + 1, {}, steady_clock::now() + std::chrono::milliseconds(20)));
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(service_->WaitPublished(mark + 1, stop.get_token(), steady_clock::now() + std::chrono::hours(1)));
  // After the shutdown whatever was left is published: no wait at all.
  service_->Shutdown();
  EXPECT_TRUE(service_->WaitPublished(mark + 1, {}, steady_clock::now() + std::chrono::hours(1)));
}

TEST_F(AutomationServiceTest, SyncRunOfAFailingBlockAnswersTheEnginesErrorAndDeletesTheRows) {
  // The wait's variable does not exist: the block fails for good under the default policy.
  AddFlow("f1", "Broken", R"([{"id": "s", "type": "START"},
      {"id": "x", "type": "WAIT", "params": {"duration": "{{missing}}"}},
      {"id": "e", "type": "END"}])",
          R"([{"id": "1", "source": "s", "target": "x"}, {"id": "2", "source": "x", "target": "e"}])");
  AddContext("c1", "f1");
  Status st = service_->StartContextSync("c1", {});
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(IsCancelledError(st.error()));
  EXPECT_EQ(st.error().Message().rfind("Node '", 0), 0u) << st.error().Message();
  EXPECT_NE(st.error().Message().find("variable missing not found"), std::string::npos) << st.error().Message();
  EXPECT_FALSE(db::ContextExists(*db_, "c1"));
  const auto& events = recorder_->WaitFor("FLOW_END", "stopped");
  EXPECT_EQ(BusRecorder::Count(events, "FLOW_END"), 1);  // no "exit": the flow did not reach its end
  EXPECT_TRUE(adapter_->Commands().empty());
}

// --- what a run shows of itself ---

TEST_F(AutomationServiceTest, ActiveFlowInfoOfEachPath) {
  AddFlow("f1", "Pump flow", kPumpWaitNodes, kPumpWaitEdges);
  struct Case {
    const char* context;                              // the context saved for the case
    std::function<Status(AutomationService&)> start;  // null: a sync run of `context` with `syncMeta`
    ContextMeta syncMeta;
    ActiveFlowInfo want;
  };
  const Case cases[] = {
      {"ctx-a",
       [](AutomationService& s) { return s.StartContext("ctx-a"); },
       {},
       {"f1", "Pump flow", "ctx-a", "active_context", {}}},
      // "flowId" wins over "flowID"; the flow's name replaces the caller's "templateName".
      {"ctx-b",
       [](AutomationService& s) {
         return s.StartFlow("f1", ContextMeta{{"flowId", "from-api"},
                                              {"flowID", "other"},
                                              {"sessionID", "sess-1"},
                                              {"source", "api_trigger"},
                                              {"templateName", "ignored"}});
       },
       {},
       {"from-api", "Pump flow", "sess-1", "api_trigger", {}}},
      {"ctx-c",
       [](AutomationService& s) { return s.StartFlow("f1", std::nullopt); },
       {},
       {"", "Pump flow", "", "", {}}},
      {"ctx-d", nullptr, {}, {"f1", "", "ctx-d", "scheduler_sync", {}}},
      // The caller's entries win over the path's own.
      {"ctx-e",
       nullptr,
       {{"source", "plan_runner"}, {"templateName", "Morning"}},
       {"f1", "Morning", "ctx-e", "plan_runner", {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.context);
    AddContext(c.context, "f1");
    const auto before = std::chrono::system_clock::now();
    std::optional<SyncRun> sync;
    if (c.start) {
      Status st = c.start(*service_);
      ASSERT_TRUE(st.ok()) << st.error().Message();
    } else {
      sync.emplace(*service_, c.context, c.syncMeta);
    }
    clock_->WaitSleeping();
    std::optional<ActiveFlowInfo> info = service_->GetActiveFlowInfo();
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->FlowID, c.want.FlowID);
    EXPECT_EQ(info->FlowName, c.want.FlowName);
    EXPECT_EQ(info->SessionID, c.want.SessionID);
    EXPECT_EQ(info->Source, c.want.Source);
    EXPECT_GE(info->StartedAt, before);
    EXPECT_LE(info->StartedAt, std::chrono::system_clock::now());
    const json::Value j = ToJson(*info);
    EXPECT_EQ(j.at("flowId"), c.want.FlowID);
    EXPECT_EQ(j.at("flowName"), c.want.FlowName);
    EXPECT_EQ(j.at("sessionId"), c.want.SessionID);
    EXPECT_EQ(j.at("source"), c.want.Source);
    EXPECT_TRUE(j.at("startedAt").is_string());

    EXPECT_TRUE(service_->IsRunning());
    if (!c.want.SessionID.empty()) {
      EXPECT_TRUE(service_->IsContextRunning(c.want.SessionID));
      std::string upper = c.want.SessionID;
      upper[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[0])));
      EXPECT_FALSE(service_->IsContextRunning(upper));  // exact, letter case included
    }

    service_->Stop("next case");
    recorder_->WaitFor("FLOW_END", "stopped");
    if (sync) {
      Status st = sync->Wait();
      EXPECT_FALSE(st.ok());
    }
    ASSERT_TRUE(tasks_->WaitAllEnded());  // idle again: the next case's start is not refused as busy
    recorder_ = std::make_unique<BusRecorder>(*bus_);
  }
}

TEST_F(AutomationServiceTest, StartFlowFilesATelemetryPolicyOnlyUnderASessionId) {
  AddFlow("f1", "Start to end", kStartEndNodes, kStartEndEdges);

  ASSERT_TRUE(service_->StartFlow("f1", ContextMeta{{"source", "api_trigger"}}).ok());
  {
    const auto& events = recorder_->WaitFor("FLOW_END", "stopped");
    for (const bus::EventPayload& e : events) {
      EXPECT_EQ(e.FlowID, "") << e.Type;  // no policy names the flow
      EXPECT_EQ(e.SessionID, "system") << e.Type;
      ASSERT_NE(e.Meta, nullptr);
      EXPECT_EQ(*e.Meta, (ContextMeta{{"source", "api_trigger"}, {"templateName", "Start to end"}}));
    }
  }

  ASSERT_TRUE(tasks_->WaitAllEnded());
  recorder_ = std::make_unique<BusRecorder>(*bus_);
  ASSERT_TRUE(service_->StartFlow("f1", ContextMeta{{"sessionID", "s7"}}).ok());
  const auto& events = recorder_->WaitFor("FLOW_END", "stopped");
  for (const bus::EventPayload& e : events) {
    EXPECT_EQ(e.FlowID, "f1") << e.Type;
    EXPECT_EQ(e.SessionID, "s7") << e.Type;
  }
}

// --- one run at a time ---

TEST_F(AutomationServiceTest, EveryPathIsRefusedWhileARunWaits) {
  AddFlow("f1", "Pump flow", kPumpWaitNodes, kPumpWaitEdges);
  AddFlow("f2", "Other", kStartEndNodes, kStartEndEdges);
  AddContext("c1", "f1");
  AddContext("c2", "f2");
  ASSERT_TRUE(service_->StartContext("c1").ok());
  clock_->WaitSleeping();

  const std::function<Status()> starts[] = {
      [&] { return service_->StartFlow("f2", std::nullopt); },
      [&] {
        return service_->StartFlow("missing", ContextMeta{{"sessionID", "s"}});
      },
      [&] { return service_->StartContext("c2"); },
      [&] { return service_->StartContext("c1"); },
      [&] { return service_->StartContext("no such context"); },  // busy is checked first
      [&] { return service_->StartContextSync("c2", {}); },
      [&] {
        return service_->StartContextSync("no such context", {{"source", "x"}});
      },
  };
  for (std::size_t i = 0; i < std::size(starts); ++i) {
    Status st = starts[i]();
    ASSERT_FALSE(st.ok()) << i;
    EXPECT_EQ(st.error().Message(), "automation engine is busy") << i;
  }

  // The running flow is untouched.
  EXPECT_TRUE(service_->IsContextRunning("c1"));
  EXPECT_FALSE(service_->IsContextRunning("c2"));
  EXPECT_EQ(service_->GetActiveFlowInfo()->FlowID, "f1");
  EXPECT_FALSE(service_->IsPaused());
  EXPECT_EQ(Actions(adapter_->Commands()), (std::vector<std::string>{"pump ON"}));
  EXPECT_TRUE(db::ContextExists(*db_, "c2"));  // a refused start leaves the rows

  service_->Stop("done");
  const auto& events = recorder_->WaitFor("FLOW_END", "stopped");
  for (const bus::EventPayload& e : events) EXPECT_EQ(e.SessionID, "c1") << e.Type;
  EXPECT_EQ(BusRecorder::Count(events, "FLOW_START"), 1);
}

// --- refusals ---

TEST_F(AutomationServiceTest, RefusedStartsLeaveNothingBehind) {
  AddFlow("bad-nodes", "Bad nodes", "[{", kStartEndEdges);
  AddFlow("nodes-not-list", "Nodes not a list", R"({"id": "s"})", kStartEndEdges);
  AddFlow("bad-edges", "Bad edges", kStartEndNodes, "not json");
  AddFlow("bad-vars", "Bad variables", kStartEndNodes, kStartEndEdges, 0, "[1,");
  AddFlow("bad-type", "Bad type", R"([{"id": "n1", "type": "Start"}])", "[]");
  AddContext("c-gone", "deleted-flow");
  AddContext("c-bad-nodes", "bad-nodes");
  AddContext("c-bad-edges", "bad-edges");
  AddContext("c-bad-vars", "bad-vars");
  AddContext("c-bad-type", "bad-type");

  enum Path { kFlow, kContext, kSync };
  struct Case {
    Path path;
    const char* id;
    const char* want;  // the whole message, or its beginning when `prefix`
    bool prefix = false;
  };
  const Case cases[] = {
      {kContext, "x", "context not found: x"},
      {kSync, "x", "context not found: x"},
      {kFlow, "nope", "flow not found: record not found"},
      {kContext, "c-gone", "flow not found: record not found"},
      {kSync, "c-gone", "flow not found: record not found"},
      {kFlow, "bad-nodes", "invalid nodes json: ", true},
      {kContext, "c-bad-nodes", "invalid nodes json: ", true},
      {kSync, "c-bad-nodes", "invalid nodes json: ", true},
      {kFlow, "nodes-not-list", "invalid nodes json: ", true},
      {kFlow, "bad-edges", "invalid edges json: ", true},
      {kContext, "c-bad-edges", "invalid edges json: ", true},
      {kFlow, "bad-vars", "invalid variables json: ", true},
      {kSync, "c-bad-vars", "invalid variables json: ", true},
      {kFlow, "bad-type", "compile failed: create block n1 failed: unknown block type: Start"},
      {kContext, "c-bad-type", "compile failed: create block n1 failed: unknown block type: Start"},
      {kSync, "c-bad-type", "compile failed: create block n1 failed: unknown block type: Start"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " on path " + std::to_string(c.path));
    Status st = c.path == kFlow      ? service_->StartFlow(c.id, ContextMeta{{"sessionID", "s"}})
                : c.path == kContext ? service_->StartContext(c.id)
                                     : service_->StartContextSync(c.id, {});
    ASSERT_FALSE(st.ok());
    if (c.prefix) {
      EXPECT_EQ(st.error().Message().rfind(c.want, 0), 0u) << st.error().Message();
      EXPECT_GT(st.error().Message().size(), std::string(c.want).size()) << "the decoder's message follows";
    } else {
      EXPECT_EQ(st.error().Message(), c.want);
    }
    EXPECT_FALSE(service_->IsRunning());
    if (c.path != kFlow && std::string(c.id) != "x") {
      EXPECT_TRUE(db::ContextExists(*db_, c.id));
    }
  }

  // None of them reached the engine: the first events on the bus are those of the next run.
  AddFlow("good", "Good", kStartEndNodes, kStartEndEdges);
  AddContext("c-good", "good");
  ASSERT_TRUE(service_->StartContextSync("c-good", {}).ok());
  const auto& events = recorder_->WaitFor("FLOW_END", "stopped");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().Type, "FLOW_START");
  for (const bus::EventPayload& e : events) EXPECT_EQ(e.SessionID, "c-good") << e.Type;
  EXPECT_TRUE(adapter_->Commands().empty());
}

// --- stop ---

TEST_F(AutomationServiceTest, StopSwitchesThePumpOffAndEndsTheSyncRunWithTheCancellation) {
  AddFlow("f1", "Pump flow", kPumpWaitNodes, kPumpWaitEdges);
  AddContext("c1", "f1");
  SyncRun run(*service_, "c1");
  clock_->WaitSleeping();
  ASSERT_EQ(Actions(adapter_->Commands()), (std::vector<std::string>{"pump ON"}));

  service_->Stop("why");
  Status st = run.Wait();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(IsCancelledError(st.error())) << st.error().Message();
  adapter_->WaitForCommands(2);
  EXPECT_EQ(Actions(adapter_->Commands()), (std::vector<std::string>{"pump ON", "pump OFF"}));
  EXPECT_EQ(service_->GetLastStopReason(), "STOP: why");
  EXPECT_FALSE(service_->IsRunning());
  EXPECT_FALSE(db::ContextExists(*db_, "c1"));

  const auto& events = recorder_->WaitFor("FLOW_END", "stopped");
  EXPECT_EQ(BusRecorder::Count(events, "FLOW_END"), 1);  // the stopped run never reached its end
  EXPECT_EQ(events.back().Type, "FLOW_END");

  // Idle again: a stop records nothing new and sends nothing.
  service_->Stop("later");
  EXPECT_EQ(service_->GetLastStopReason(), "STOP: why");
  service_->Shutdown();  // the switch-off task has had every sweep it was given
  EXPECT_EQ(adapter_->Commands().size(), 2u);
}

// Two pumps on; p1's board takes no OFF. Neither a pause nor a stop drops it: p1's OFF is owed to
// the hardware, which retries it until the board takes it, and p2's goes out as usual.
TEST_F(AutomationServiceTest, AnOffTheBoardDoesNotTakeIsOwedNotDropped) {
  AddFlow("f1", "Two pumps", R"([
    {"id": "s", "type": "START"},
    {"id": "on1", "type": "ACTUATOR_SET", "params": {"deviceId": "p1", "action": "ON"}},
    {"id": "on2", "type": "ACTUATOR_SET", "params": {"deviceId": "p2", "action": "ON"}},
    {"id": "w", "type": "WAIT", "params": {"duration": 10, "durationUnit": "sec"}},
    {"id": "e", "type": "END"}])",
          R"([{"id": "1", "source": "s", "target": "on1"}, {"id": "2", "source": "on1", "target": "on2"},
              {"id": "3", "source": "on2", "target": "w"}, {"id": "4", "source": "w", "target": "e"}])");
  AddContext("c1", "f1");
  SyncRun run(*service_, "c1");
  clock_->WaitSleeping();
  adapter_->Fail("p1", "OFF");

  ASSERT_TRUE(service_->Pause("why").ok());
  adapter_->WaitForCommands(3);  // the pause's OFFs go out after it has answered
  EXPECT_EQ(Actions(adapter_->Commands()), (std::vector<std::string>{"p1 ON", "p2 ON", "p2 OFF"}));
  EXPECT_EQ(adapter_->Owed(), std::vector<std::string>{"p1"});

  service_->Stop("why");
  Status st = run.Wait();
  EXPECT_TRUE(IsCancelledError(st.error())) << st.error().Message();
  adapter_->WaitForCommands(4);
  EXPECT_EQ(Actions(adapter_->Commands()), (std::vector<std::string>{"p1 ON", "p2 ON", "p2 OFF", "p2 OFF"}));
  service_->Shutdown();  // the sweep has run
  EXPECT_EQ(adapter_->Owed(), (std::vector<std::string>{"p1", "p1"}));
}

// A pause's OFFs wait for the boards; the grower's stop and the status reads do not wait for them.
// The board of p1 holds the pause's first OFF until the test lets it go.
TEST_F(AutomationServiceTest, AStopAndTheStatusReadsDoNotWaitForAPausesOffs) {
  AddFlow("f1", "Three pumps", R"([
    {"id": "s", "type": "START"},
    {"id": "on1", "type": "ACTUATOR_SET", "params": {"deviceId": "p1", "action": "ON"}},
    {"id": "on2", "type": "ACTUATOR_SET", "params": {"deviceId": "p2", "action": "ON"}},
    {"id": "on3", "type": "ACTUATOR_SET", "params": {"deviceId": "p3", "action": "ON"}},
    {"id": "w", "type": "WAIT", "params": {"duration": 10, "durationUnit": "sec"}},
    {"id": "e", "type": "END"}])",
          R"([{"id": "1", "source": "s", "target": "on1"}, {"id": "2", "source": "on1", "target": "on2"},
              {"id": "3", "source": "on2", "target": "on3"}, {"id": "4", "source": "on3", "target": "w"},
              {"id": "5", "source": "w", "target": "e"}])");
  AddContext("c1", "f1");
  SyncRun run(*service_, "c1");
  clock_->WaitSleeping();
  adapter_->HoldNext("OFF");
  // The pause itself answers at once; its OFFs go out from the run's switch task.
  std::thread pause([&] { EXPECT_TRUE(service_->Pause("why").ok()); });
  pause.join();
  adapter_->WaitUntilHeld();

  // Each answers while the pause's OFF is still at the board.
  // One after the other: the stop ends the run, and the reads would find it gone.
  std::vector<std::future<void>> calls;
  for (std::function<void()> call : std::vector<std::function<void()>>{
           [&] { EXPECT_TRUE(service_->IsRunning()); }, [&] { EXPECT_TRUE(service_->IsPaused()); },
           [&] { EXPECT_TRUE(service_->GetActiveFlowInfo().has_value()); }, [&] { service_->Stop("grower"); }}) {
    calls.push_back(std::async(std::launch::async, call));
    EXPECT_EQ(calls.back().wait_for(10s), std::future_status::ready);
  }

  adapter_->Release();
  Status st = run.Wait();
  EXPECT_TRUE(IsCancelledError(st.error())) << st.error().Message();
  service_->Shutdown();  // the stop's sweep has run
  const std::vector<std::string> sent = Actions(adapter_->Commands());
  ASSERT_GE(sent.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(sent.begin(), sent.begin() + 6),
            (std::vector<std::string>{"p1 ON", "p2 ON", "p3 ON", "p1 OFF", "p2 OFF", "p3 OFF"}));
  EXPECT_EQ(service_->GetLastStopReason(), "STOP: grower");
}

// A run whose task cannot be started leaves nothing behind: the service is idle, not "busy".
TEST_F(AutomationServiceTest, ARunWhoseTaskCannotStartLeavesTheServiceIdle) {
  AddFlow("f1", "Pump", kPumpWaitNodes, kPumpWaitEdges);
  AutomationService refusing(AutomationService::Options{
      .db = *db_, .bus = *bus_, .hardware = adapter_, .clock = clock_, .startTask = [](std::function<void()>) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        return std::jthread();
      }});
  Status st = refusing.StartFlow("f1", ContextMeta{{"sessionID", "s1"}});
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Message().starts_with("cannot start a task: ")) << st.error().Message();
  EXPECT_FALSE(refusing.IsRunning());
  EXPECT_FALSE(refusing.GetActiveFlowInfo().has_value());
  // And the next start is not refused as "busy".
  st = refusing.StartFlow("f1", ContextMeta{{"sessionID", "s2"}});
  EXPECT_TRUE(st.error().Message().starts_with("cannot start a task: ")) << st.error().Message();
  refusing.Shutdown();
  EXPECT_TRUE(adapter_->Commands().empty());
}

TEST_F(AutomationServiceTest, SecondStopOfTheSameRunSendsOffAgainWithoutANewReason) {
  AddFlow("f1", "Pump flow", kPumpWaitNodes, kPumpWaitEdges);
  AddContext("c1", "f1");
  // The pump's ON is held on its way: the run cannot end while both stops come in.
  adapter_->HoldNext("ON");
  SyncRun run(*service_, "c1");
  adapter_->WaitUntilHeld();

  service_->Stop("first");
  service_->Stop("second");
  EXPECT_EQ(service_->GetLastStopReason(), "STOP: first");
  EXPECT_TRUE(service_->IsRunning());
  adapter_->Release();

  Status st = run.Wait();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(IsCancelledError(st.error())) << st.error().Message();
  adapter_->WaitForCommands(3);
  // Both switch-offs come after the ON that was on its way.
  EXPECT_EQ(Actions(adapter_->Commands()), (std::vector<std::string>{"pump ON", "pump OFF", "pump OFF"}));
  EXPECT_EQ(service_->GetLastStopReason(), "STOP: first");
  EXPECT_FALSE(db::ContextExists(*db_, "c1"));
  service_->Shutdown();
  EXPECT_EQ(adapter_->Commands().size(), 3u);
}

// --- pause and resume ---

TEST_F(AutomationServiceTest, PauseSwitchesOffResumeSwitchesOnAndPausedTicksDoNotCount) {
  AddFlow("f1", "Pump flow", kPumpWaitNodes, kPumpWaitEdges, 2);
  AddContext("c1", "f1");
  SyncRun run(*service_, "c1");
  clock_->WaitSleeping();
  clock_->WaitMonitor();

  // A resume of a run that is not paused changes nothing.
  ASSERT_TRUE(service_->ResumeEngine().ok());
  EXPECT_FALSE(service_->IsPaused());
  clock_->TickAndWaitBack();  // one of the two seconds

  ASSERT_TRUE(service_->Pause("dosing").ok());
  EXPECT_TRUE(service_->IsPaused());
  EXPECT_EQ(service_->GetLastStopReason(), "PAUSE: dosing");
  adapter_->WaitForCommands(2);  // the pause's switch-off goes out once Pause has answered
  auto commands = adapter_->Commands();
  ASSERT_EQ(Actions(commands), (std::vector<std::string>{"pump ON", "pump OFF"}));
  EXPECT_EQ(commands[1].Params, json::Map({{"internal", true}}));

  // Pausing again records the reason and does nothing else.
  ASSERT_TRUE(service_->Pause("again").ok());
  EXPECT_EQ(service_->GetLastStopReason(), "PAUSE: again");
  EXPECT_EQ(adapter_->Commands().size(), 2u);

  // Paused time does not count toward the time-out.
  for (int i = 0; i < 5; ++i) clock_->TickAndWaitBack();
  EXPECT_TRUE(service_->IsRunning());
  EXPECT_TRUE(service_->IsPaused());

  ASSERT_TRUE(service_->ResumeEngine().ok());
  EXPECT_FALSE(service_->IsPaused());
  adapter_->WaitForCommands(3);
  EXPECT_EQ(Actions(adapter_->Commands()), (std::vector<std::string>{"pump ON", "pump OFF", "pump ON"}));

  // The count goes on from where it stood: the next tick is the second second.
  clock_->Tick();
  Status st = run.Wait();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(IsCancelledError(st.error())) << st.error().Message();
  adapter_->WaitForCommands(4);
  EXPECT_EQ(Actions(adapter_->Commands()), (std::vector<std::string>{"pump ON", "pump OFF", "pump ON", "pump OFF"}));
  EXPECT_EQ(service_->GetLastStopReason(), "PAUSE: again");  // a time-out records nothing

  const auto& events = recorder_->WaitFor("FLOW_END", "stopped");
  EXPECT_EQ(BusRecorder::Count(events, "ENGINE_PAUSED"), 1);
  EXPECT_EQ(BusRecorder::Count(events, "ENGINE_RESUMED"), 1);
  EXPECT_EQ(BusRecorder::Count(events, "FLOW_TIMEOUT", "timed_out"), 1);
}

// --- time-out ---

TEST_F(AutomationServiceTest, TimeOutPublishesTwiceSwitchesOffAndCancelsTheRun) {
  AddFlow("f1", "Pump flow", kPumpWaitNodes, kPumpWaitEdges, 1);
  AddContext("c1", "f1");
  SyncRun run(*service_, "c1");
  clock_->WaitSleeping();
  clock_->Tick();

  Status st = run.Wait();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(IsCancelledError(st.error())) << st.error().Message();
  adapter_->WaitForCommands(2);
  EXPECT_EQ(Actions(adapter_->Commands()), (std::vector<std::string>{"pump ON", "pump OFF"}));
  EXPECT_EQ(service_->GetLastStopReason(), "");
  EXPECT_FALSE(service_->IsRunning());
  EXPECT_FALSE(db::ContextExists(*db_, "c1"));

  const auto& events = recorder_->WaitUntil([](const std::vector<bus::EventPayload>& got) {
    return BusRecorder::Count(got, "FLOW_TIMEOUT") >= 2 && BusRecorder::Count(got, "FLOW_END", "stopped") > 0;
  });
  EXPECT_EQ(BusRecorder::Count(events, "FLOW_TIMEOUT"), 2);
  EXPECT_EQ(BusRecorder::Count(events, "FLOW_END"), 1);
  const bus::EventPayload* direct = nullptr;
  const bus::EventPayload* fromRun = nullptr;
  for (const bus::EventPayload& e : events) {
    if (e.Type != "FLOW_TIMEOUT") continue;
    (e.Handle.empty() ? direct : fromRun) = &e;
  }
  ASSERT_NE(direct, nullptr);
  ASSERT_NE(fromRun, nullptr);

  EXPECT_EQ(direct->SessionID, "c1");
  EXPECT_EQ(direct->FlowID, "f1");
  EXPECT_EQ(direct->DataOrNull(), json::Map({{"onTimeout", "PAUSE"}, {"status", "timed_out"}}));
  EXPECT_GT(direct->Timestamp, 1'000'000'000);  // Unix seconds
  EXPECT_LT(direct->Timestamp, 100'000'000'000);
  EXPECT_EQ(direct->NodeID, "");
  EXPECT_TRUE(direct->Meta == nullptr || direct->Meta->empty());

  EXPECT_EQ(fromRun->Handle, "timed_out");
  EXPECT_EQ(fromRun->SessionID, "c1");
  EXPECT_EQ(fromRun->DataOrNull(), json::Map({{"action", "PAUSE"}, {"elapsed", "timeout"}, {"onTimeout", "PAUSE"}}));
  EXPECT_GT(fromRun->Timestamp, 1'000'000'000'000);  // Unix milliseconds
  ASSERT_NE(fromRun->Meta, nullptr);
  EXPECT_EQ(fromRun->Meta->at("sessionID"), "c1");
}

// A grower's wrong edge: the pump on, then a LOG whose GOTO leads back to it, with no wait.
TEST_F(AutomationServiceTest, ARunawayIsStoppedLikeAStopAndReportedAsAFailedRun) {
  SaveSetting(kRunawayRowsKey, "100");
  SaveSetting(kRunawaySecondsKey, "2");
  AddFlow("f1", "Wrong edge", R"([
    {"id": "s", "type": "START"},
    {"id": "on", "type": "ACTUATOR_SET", "params": {"deviceId": "pump", "action": "ON"}},
    {"id": "l", "type": "LOG", "params": {"message": "again"}},
    {"id": "g", "type": "GOTO", "params": {"targetLabel": "l"}}])",
          R"([{"id": "1", "source": "s", "target": "on"}, {"id": "2", "source": "on", "target": "l"},
              {"id": "3", "source": "l", "target": "g"}])");
  AddContext("c1", "f1");
  SyncRun run(*service_, "c1");
  Status st = run.Wait();
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(IsCancelledError(st.error()));
  EXPECT_EQ(st.error().Message(), RunawayError({.RowsPerSecond = 100, .Seconds = 2}).Message());
  adapter_->WaitForCommands(2);
  EXPECT_EQ(Actions(adapter_->Commands()), (std::vector<std::string>{"pump ON", "pump OFF"}));
  EXPECT_FALSE(service_->IsRunning());
  EXPECT_FALSE(db::ContextExists(*db_, "c1"));

  const auto& events = recorder_->WaitUntil([](const std::vector<bus::EventPayload>& got) {
    return BusRecorder::Count(got, "CRITICAL_ERROR") > 0 && BusRecorder::Count(got, "FLOW_END", "stopped") > 0;
  });
  const bus::EventPayload* critical = nullptr;
  int logs = 0;
  for (const bus::EventPayload& e : events) {
    if (e.Type == "CRITICAL_ERROR") critical = &e;
    logs += e.Type == "LOG" ? 1 : 0;
  }
  ASSERT_NE(critical, nullptr);
  EXPECT_EQ(critical->FlowID, "f1");
  EXPECT_EQ(critical->SessionID, "c1");
  EXPECT_EQ(critical->DataOrNull(), json::Map({{"details", st.error().Message()},
                                               {"flowID", "f1"},
                                               {"flowName", "Wrong edge"},
                                               {"reason", "RUNAWAY_FLOW"}}));
  EXPECT_EQ(BusRecorder::Count(events, "ERROR", "runaway"), 1);
  // Two seconds at the bound, two hundred events in all, of which a round of the LOG and GOTO
  // nodes takes five (one of them the LOG).
  EXPECT_GT(logs, 0);
  EXPECT_LE(logs, 2 * 100 / 5 + 1);
}

// A rows setting that does not read as a positive whole number leaves the bound at its default.
TEST_F(AutomationServiceTest, ABoundSettingThatIsNotAPositiveNumberKeepsTheDefault) {
  SaveSetting(kRunawaySecondsKey, "1");
  // A second at the default bound is more than the live queue holds: the browser's part, drained.
  std::jthread browser([live = service_->LiveQueue()](std::stop_token stop) {
    while (live->Pop(stop)) {
    }
  });
  AddFlow("f1", "Wrong edge", R"([{"id": "s", "type": "START"}, {"id": "l", "type": "LOG"},
                                  {"id": "g", "type": "GOTO", "params": {"targetLabel": "l"}}])",
          R"([{"id": "1", "source": "s", "target": "l"}, {"id": "2", "source": "l", "target": "g"}])");
  for (const char* bad : {"0", "-5", "fast", "1.5", ""}) {
    SaveSetting(kRunawayRowsKey, bad);
    AddContext("c1", "f1");
    SyncRun run(*service_, "c1");
    Status st = run.Wait();
    ASSERT_FALSE(st.ok()) << bad;
    EXPECT_EQ(st.error().Message(), RunawayError({.RowsPerSecond = 1000, .Seconds = 1}).Message()) << bad;
    recorder_->TakeQueued();  // room for the next run's events
  }
}

TEST_F(AutomationServiceTest, RunThatEndsBeforeItsTimeOutLeavesNoMonitorBehind) {
  AddFlow("f1", "Start to end", kStartEndNodes, kStartEndEdges, 1);
  AddContext("c1", "f1");
  ASSERT_TRUE(service_->StartContextSync("c1", {}).ok());
  // A monitor still waiting would take this tick and time the finished run out.
  clock_->Tick();
  service_->Shutdown();  // joins every monitor
  const auto& events = recorder_->TakeQueued();
  EXPECT_EQ(BusRecorder::Count(events, "FLOW_TIMEOUT"), 0);
  EXPECT_EQ(BusRecorder::Count(events, "FLOW_END"), 2);
}

TEST_F(AutomationServiceTest, PauseThenStopLeavesThePumpOff) {
  AddFlow("f1", "Pump flow", kPumpWaitNodes, kPumpWaitEdges);
  AddContext("c1", "f1");
  SyncRun run(*service_, "c1");
  clock_->WaitSleeping();
  ASSERT_TRUE(service_->Pause("hold").ok());
  service_->Stop("abort");
  Status st = run.Wait();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(IsCancelledError(st.error())) << st.error().Message();
  EXPECT_EQ(service_->GetLastStopReason(), "STOP: abort");
  // A resume after the run has ended finds no engine and switches nothing on.
  Status resumed = service_->ResumeEngine();
  ASSERT_FALSE(resumed.ok());
  EXPECT_EQ(resumed.error().Message(), "no active engine");
  service_->Shutdown();
  EXPECT_EQ(Actions(adapter_->Commands()), (std::vector<std::string>{"pump ON", "pump OFF", "pump OFF"}));
}

// The context's rows become run variables: a scheduled run finds a row by the variable's name, a
// test run sets it under the row's own id.
TEST_F(AutomationServiceTest, ContextRowsReachTheRunAsVariables) {
  AddFlow("f1", "Wait by variable",
          R"([{"id": "s", "type": "START"},
              {"id": "w", "type": "WAIT", "params": {"duration": "{{v1}}"}},
              {"id": "e", "type": "END"}])",
          R"([{"id": "1", "source": "s", "target": "w"}, {"id": "2", "source": "w", "target": "e"}])", 0,
          R"([{"id": "v1", "name": "level", "type": "number", "value": 2}])");
  struct Case {
    const char* context;
    bool sync;
    double seconds;  // the wait the run announced
  };
  const Case cases[] = {
      {"by-name", true, 5},  // the row "level" names the variable v1
      {"by-id", false, 2},   // the row stays "level"; v1 keeps the flow's own value
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.context);
    AddContext(c.context, "f1");
    std::optional<SyncRun> sync;
    if (c.sync) {
      sync.emplace(*service_, c.context);
    } else {
      ASSERT_TRUE(service_->StartContext(c.context).ok());
    }
    const auto& events = recorder_->WaitFor("WAIT", "");
    const bus::EventPayload* wait = nullptr;
    for (const bus::EventPayload& e : events) {
      if (e.Type == "WAIT") wait = &e;
    }
    ASSERT_NE(wait, nullptr);
    EXPECT_EQ(wait->DataOrNull().value("duration", -1.0), c.seconds);
    service_->Stop("next");
    recorder_->WaitFor("FLOW_END", "stopped");
    if (sync) (void)sync->Wait();
    recorder_ = std::make_unique<BusRecorder>(*bus_);
  }
}

// --- shutdown ---

TEST_F(AutomationServiceTest, ShutdownEndsTheRunSwitchesItsDevicesOffAndRefusesLaterStarts) {
  AddFlow("f1", "Pump flow", kPumpWaitNodes, kPumpWaitEdges, 30);
  AddContext("c1", "f1");
  AddContext("c2", "f1");
  ASSERT_TRUE(service_->StartContext("c1").ok());
  clock_->WaitSleeping();

  service_->Shutdown();
  EXPECT_FALSE(service_->IsRunning());
  EXPECT_EQ(Actions(adapter_->Commands()), (std::vector<std::string>{"pump ON", "pump OFF"}));
  EXPECT_EQ(service_->GetLastStopReason(), "STOP: shutdown");
  EXPECT_FALSE(db::ContextExists(*db_, "c1"));

  // What the run still had for the bus reached it before Shutdown returned; a run cut by the stop
  // of the process does not end as "stopped": its session stays running for crash recovery.
  const auto& events = recorder_->TakeQueued();
  EXPECT_EQ(BusRecorder::Count(events, "FLOW_START"), 1);
  EXPECT_EQ(BusRecorder::Count(events, "FLOW_END", "stopped"), 0);
  EXPECT_EQ(BusRecorder::Count(events, "FLOW_TIMEOUT"), 0);

  for (Status st :
       {service_->StartContext("c2"), service_->StartFlow("f1", std::nullopt), service_->StartContextSync("c2", {})}) {
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Message(), "automation engine is busy");
  }
  EXPECT_FALSE(service_->IsRunning());
  EXPECT_TRUE(db::ContextExists(*db_, "c2"));
  EXPECT_EQ(adapter_->Commands().size(), 2u);
}

// Without a task hook, runs and time-out watches go on the threads the service keeps for its next
// tasks.
class OwnWorkersTest : public AutomationServiceTest {
 protected:
  void SetUp() override {
    AutomationServiceTest::SetUp();
    if (HasFatalFailure()) return;
    service_ = std::make_unique<AutomationService>(
        AutomationService::Options{.db = *db_, .bus = *bus_, .hardware = adapter_, .clock = clock_});
  }
};

TEST_F(OwnWorkersTest, ARunAfterManyStillHasItsTimeOutWatchBesideItAndTheStopJoinsEveryTask) {
  AddFlow("quick", "Start to end", kStartEndNodes, kStartEndEdges, 1);
  AddFlow("pump", "Pump flow", kPumpWaitNodes, kPumpWaitEdges, 1);
  constexpr int kRuns = 5;
  for (int i = 1; i <= kRuns; ++i) {
    Status st = service_->StartFlow("quick", std::nullopt);
    ASSERT_TRUE(st.ok()) << st.error().Message();
    recorder_->WaitUntil(
        [&](const std::vector<bus::EventPayload>& got) { return BusRecorder::Count(got, "FLOW_END", "stopped") >= i; });
  }
  // The pump run waits on one thread while its watch times it out on another.
  Status st = service_->StartFlow("pump", std::nullopt);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  clock_->WaitSleeping();
  clock_->Tick();
  adapter_->WaitForCommands(2);
  EXPECT_EQ(Actions(adapter_->Commands()), (std::vector<std::string>{"pump ON", "pump OFF"}));
  const auto& events = recorder_->WaitUntil([&](const std::vector<bus::EventPayload>& got) {
    return BusRecorder::Count(got, "FLOW_TIMEOUT") >= 2 && BusRecorder::Count(got, "FLOW_END", "stopped") > kRuns;
  });
  EXPECT_EQ(BusRecorder::Count(events, "FLOW_TIMEOUT"), 2);
  EXPECT_EQ(BusRecorder::Count(events, "FLOW_START"), kRuns + 1);

  // The stop joins every thread the service kept; starts are refused after it.
  service_->Shutdown();
  EXPECT_FALSE(service_->IsRunning());
  EXPECT_FALSE(service_->StartFlow("quick", std::nullopt).ok());
}

}  // namespace
}  // namespace vm::automation
