// One scheduler tick over a real SQLite file: the plan row read, the evaluation of the day's
// windows and the handling of its answer, down to the window-state write, with no flow run (every
// trigger condition asks for a reading above 1e9, and the ten sensors' stored last readings are
// far below it). Beside it, the bare parts of the same work: the plan row read alone, the parse of
// the definition snapshot and of the runtime state alone, the evaluation alone and one window-state
// write alone; and the sensor average over 10^5 and 10^6 recorded readings of one sensor.
//
//   vm_bench --benchmark_filter='Tick|PlanRow|Snapshot|RuntimeState|Evaluate|WindowState|SensorAverage'
//
// Latencies: every iteration is timed on its own (manual time), and the counters p50_us / p99_us /
// max_us are over every iteration of the run. The iteration counts are fixed, so the world of a
// row (database, plan, services) is built once per row and not again for each trial run.
//
// The sensors: a small MatcherSensors that answers the stored last reading of the devices table
// (db::FindDevice, the same record the sensor reader's GetLastReading answers from) and the
// db-backed average; a live read is never expected here and is counted as a failure.
//
// Logs stay at INFO to standard output, as the process writes them, except where a row says
// "quiet" (WARN): the matcher logs one line per trigger and per condition, and the quiet rows show
// what those lines cost. Run with standard output sent elsewhere and --benchmark_out for the table.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_util.h"
#include "core/bus.h"
#include "core/json.h"
#include "core/log.h"
#include "core/time_service.h"
#include "db/active_plan_store.h"
#include "db/database.h"
#include "db/device_store.h"
#include "db/init_db.h"
#include "db/sensor_average.h"
#include "db/template_store.h"
#include "db/time_text.h"
#include "hardware/preflight.h"
#include "heap_meter.h"
#include "scheduling/active_plan_service.h"
#include "scheduling/flow_guard.h"
#include "scheduling/plan_state.h"
#include "scheduling/scheduler.h"
#include "scheduling/scheduler_clock.h"
#include "scheduling/slot_evaluator.h"
#include "scheduling/template_service.h"
#include "scheduling/tick_timer.h"
#include "scheduling/trigger_matcher.h"
#include "scheduling/window_steps.h"

namespace {

using namespace vm;
using namespace std::chrono_literals;
namespace sched = vm::scheduling;
using vm::bench::Percentile;

constexpr int kSensors = 10;
constexpr int kConditionsPerTrigger = 3;
constexpr int64_t kQuietInterval = 100'000;  // minutes: the window's next check is far away

// 2026-03-02 00:00:00 UTC, a Monday; the plan's day.
const Time kDayStart = Time(std::chrono::seconds(1772409600));

void Logs(bool quiet) { log::Init(log::Options{.level = quiet ? "WARN" : "INFO", .file = "", .toStdout = true}); }

// Times each iteration of `body` on its own and reports the percentiles of the run.
template <typename Body>
void TimeEach(benchmark::State& state, Body&& body) {
  std::vector<double> micros;
  micros.reserve(static_cast<size_t>(state.max_iterations));
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    body();
    const auto end = std::chrono::steady_clock::now();
    const std::chrono::duration<double> took = end - start;
    state.SetIterationTime(took.count());
    micros.push_back(took.count() * 1e6);
  }
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = Percentile(micros, 0.50);
  state.counters["p99_us"] = Percentile(micros, 0.99);
  state.counters["max_us"] = micros.empty() ? 0 : micros.back();
}

struct Scratch {
  Scratch() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vm_sched_bench_XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) dir = tmpl;
    auto opened = db::OpenAndMigrate(dir + "/vm.db", false);
    if (opened.ok()) db = std::move(*opened);
  }
  ~Scratch() {
    db.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string dir;
  std::unique_ptr<db::Database> db;
};

std::string Hhmm(int minuteOfDay) {
  minuteOfDay = std::min(minuteOfDay, 1439);  // a window ending at midnight ends at 23:59
  const int h = minuteOfDay / 60;
  const int m = minuteOfDay % 60;
  return std::string{char('0' + h / 10), char('0' + h % 10), ':', char('0' + m / 10), char('0' + m % 10)};
}

std::string SensorId(int k) { return "sensor-" + std::to_string(k % kSensors); }

db::TemplateTrigger Trigger(const std::string& windowId, int t, int& sensorCursor) {
  db::ConditionGroup group;
  group.ID = windowId + "-t" + std::to_string(t) + "-g";
  group.LogicalOperator = "AND";
  for (int c = 0; c < kConditionsPerTrigger; ++c) {
    db::TriggerCondition cond;
    cond.SensorID = SensorId(sensorCursor++);
    cond.Operator = ">";
    cond.Value = 1e9;  // never reached: no flow runs
    group.Conditions.push_back(cond);
  }
  db::TemplateTrigger trigger;
  trigger.ConditionGroups.push_back(std::move(group));
  trigger.ID = windowId + "-t" + std::to_string(t);
  trigger.Name = "trigger " + std::to_string(t);
  trigger.SortOrder = t;
  trigger.ConditionEnabled = true;
  trigger.Behavior = "continue";
  trigger.RepeatMode = "always";
  trigger.Actions.push_back({.FlowID = "flow-" + std::to_string(t), .Order = 0});
  return trigger;
}

// `windows` windows of equal length through the day, 5 triggers each, the one at `current`
// carrying `currentTriggers`.
std::vector<db::TemplateSlot> DayWindows(int windows, int current, int currentTriggers, int64_t checkInterval) {
  const int length = 1440 / windows;
  std::vector<db::TemplateSlot> out;
  out.reserve(static_cast<size_t>(windows));
  int sensorCursor = 0;
  for (int i = 0; i < windows; ++i) {
    db::TemplateSlot s;
    s.ID = "w" + std::to_string(i);
    s.Name = "window " + std::to_string(i);
    s.StartTime = Hhmm(i * length);
    s.EndTime = Hhmm((i + 1) * length);
    s.CheckInterval = checkInterval;
    s.DataSource = "cached";
    s.SortOrder = i;
    s.FallbackStrategy = "none";
    const int triggers = i == current ? currentTriggers : 5;
    for (int t = 0; t < triggers; ++t) s.Triggers.push_back(Trigger(s.ID, t, sensorCursor));
    out.push_back(std::move(s));
  }
  return out;
}

// The stored last readings, as the sensor reader answers them, without any read.
class StoredReadings final : public sched::MatcherSensors {
 public:
  StoredReadings(db::Database& db, db::SensorAverageOptions average) : db_(db), average_(std::move(average)) {}

  Result<double> ReadSensorValue(const std::string&) override {
    liveReads.fetch_add(1);
    return Error("no live reads in this measurement");
  }
  Result<json::Value> GetLastReading(const std::string& deviceId) override {
    auto device = db::FindDevice(db_, deviceId);
    if (!device) return Error("device not found");
    const db::DeviceLastReading reading = device->LastReading.value_or(db::DeviceLastReading{});
    const json::Value stored = reading.ToJson();
    return json::Map({{"value", reading.Value ? json::Value(*reading.Value) : json::Value()},
                      {"unit", reading.Unit},
                      {"raw", reading.Raw},
                      {"rawUnit", reading.RawUnit},
                      {"timestamp", stored.contains("timestamp") ? stored["timestamp"] : json::Value()},
                      {"name", device->Name},
                      {"type", device->Type},
                      {"analyticsLabel", device->AnalyticsLabel},
                      {"resourceRole", device->ResourceRole}});
  }
  Result<db::SensorAverage> SensorAverage(const std::string& sensor, int64_t periodSeconds) override {
    return db::CalculateSensorAverage(db_, sensor, periodSeconds, average_);
  }

  std::atomic<int> liveReads{0};

 private:
  db::Database& db_;
  db::SensorAverageOptions average_;
};

// Records the runs it is asked for and ends each at once; none is expected.
class RecordingEngine final : public sched::SchedulerEngine {
 public:
  Status StartContextSync(const automation::ScheduledRun&, std::stop_token,
                          const std::function<void()>& onSetUp) override {
    starts.fetch_add(1);
    if (onSetUp) onSetUp();
    return {};
  }
  std::string LastStopReason() const override { return {}; }
  Status Pause(const std::string&) override { return Error("no active engine"); }
  Status ResumeEngine() override { return {}; }
  void Stop(const std::string&) override {}

  std::atomic<int> starts{0};
};

class NoPauseTimer final : public sched::PauseTimer {
 public:
  void Arm(std::chrono::milliseconds, std::function<void()>) override {}
  void Cancel() override {}
  void Shutdown() override {}
};

struct PlanShape {
  int windows = 100;
  int currentTriggers = 5;
  int otherTemplates = 0;  // stored beside the plan's own template, 10 windows each
  bool due = false;        // a forced check of the current window, else a quiet tick
};

// The database, the services and the scheduler of one row; the plan loaded, running, the clock
// inside the middle window, the windows before it completed and the middle one active.
class World {
 public:
  explicit World(const PlanShape& shape)
      : shape_(shape),
        current_(shape.windows / 2),
        clock_(kDayStart + std::chrono::minutes(current_ * (1440 / shape.windows)) + 30s),
        time_(nullptr, clock_),
        schedClock_(time_) {
    if (!scratch_.db) {
      error = "database did not open";
      return;
    }
    db::Database& db = *scratch_.db;
    std::filesystem::create_directories(scratch_.dir + "/archives");
    sensors_ = std::make_shared<StoredReadings>(
        db, db::SensorAverageOptions{.time = &time_, .archivesRoot = scratch_.dir + "/archives"});
    if (!StoreDevices()) return;
    if (!StoreTemplatesAndPlan()) return;

    plansService_ = std::make_unique<sched::ActivePlanService>(sched::ActivePlanService::Options{
        .db = db, .bus = bus_, .calendar = &time_, .clock = clock_, .timer = std::make_unique<NoPauseTimer>()});
    if (!LoadRunningPlan()) return;

    engine_ = std::make_shared<RecordingEngine>();
    auto guard = std::make_shared<sched::FlowGuard>(
        db, [](const std::vector<hardware::DeviceEntry>&) { return hardware::PreFlightResult{}; });
    scheduler_ = sched::NewScheduler({.db = db,
                                      .bus = bus_,
                                      .plans = *plansService_,
                                      .time = time_,
                                      .engine = engine_,
                                      .sensors = sensors_,
                                      .guard = guard,
                                      .timer = std::make_shared<sched::ManualTickTimer>(),
                                      .realClock = clock_});
    evaluator_ = std::make_unique<sched::SlotEvaluator>(schedClock_);

    // One evaluation before the measure, by the scheduler's evaluator as its loop makes it (so the
    // measure starts with the snapshot decoded, as every tick after a plan's first does): its
    // answer must be the middle window, active, due as asked.
    auto plan = db::FirstActivePlanForTick(db);
    if (!plan) {
      error = "no plan";
      return;
    }
    auto r = scheduler_->Evaluator().Evaluate(*plan, shape_.due);
    if (!r || !r->CurrentSlot || r->CurrentSlot->ID != CurrentId() || r->SlotStatus != sched::kSlotActive ||
        r->ShouldCheck != shape_.due) {
      error = "the evaluation does not answer the middle window as expected";
      return;
    }
  }

  // The measured tick: plan read, evaluation, handling (no flow runs). The plan is read as the
  // scheduler's loop reads it: without the snapshot and the window states, which the evaluator
  // reads only when they changed.
  bool Tick() {
    auto plan = db::FirstActivePlanForTick(*scratch_.db);
    if (!plan) return false;
    auto r = scheduler_->Evaluator().Evaluate(*plan, shape_.due);
    if (!r) return false;
    scheduler_->HandleTick(*r);
    return true;
  }

  // Whatever must not have happened during the measure.
  std::string Check() const {
    if (engine_->starts.load() != 0) return "a flow was started";
    if (sensors_->liveReads.load() != 0) return "a sensor was read live";
    return {};
  }

  std::string CurrentId() const { return "w" + std::to_string(current_); }
  db::Database& Db() { return *scratch_.db; }
  sched::ActivePlanService& Plans() { return *plansService_; }
  sched::SlotEvaluator& Evaluator() { return *evaluator_; }
  bool Due() const { return shape_.due; }

  std::string error;

 private:
  bool StoreDevices() {
    for (int k = 0; k < kSensors; ++k) {
      db::Device d;
      d.ID = SensorId(k);
      d.Name = "Sensor " + std::to_string(k);
      d.Type = "SENSOR";
      d.IsEnabled = true;
      d.Status = "online";
      d.AnalyticsLabel = "tank_" + std::to_string(k);
      d.ResourceRole = "ph";
      d.CreatedAt = d.UpdatedAt = clock_.Now();
      d.LastReading = db::DeviceLastReading{
          .Value = 6.0 + 0.1 * k, .Raw = 2.1, .Unit = "pH", .RawUnit = "V", .Timestamp = clock_.Now()};
      if (Status st = db::InsertDevice(*scratch_.db, d); !st) {
        error = "device insert failed: " + st.error().Message();
        return false;
      }
    }
    return true;
  }

  bool StoreTemplatesAndPlan() {
    sched::TemplateService templates(*scratch_.db);
    const int64_t interval = shape_.due ? 5 : kQuietInterval;
    db::Template plan;
    plan.Name = "plan of " + std::to_string(shape_.windows);
    plan.TimeSlots = DayWindows(shape_.windows, current_, shape_.currentTriggers, interval);
    if (Status st = templates.CreateTemplate(plan); !st) {
      error = "template insert failed: " + st.error().Message();
      return false;
    }
    planTemplateId_ = plan.ID;
    const std::vector<db::TemplateSlot> small = DayWindows(10, -1, 5, interval);
    for (int i = 0; i < shape_.otherTemplates - 1; ++i) {
      db::Template other;
      other.Name = "other " + std::to_string(i);
      other.TimeSlots = small;
      if (Status st = templates.CreateTemplate(other); !st) {
        error = "template insert failed: " + st.error().Message();
        return false;
      }
    }
    return true;
  }

  bool LoadRunningPlan() {
    if (auto loaded = plansService_->LoadTemplate(planTemplateId_, std::nullopt); !loaded) {
      error = "load failed: " + loaded.error().Message();
      return false;
    }
    const Time now = clock_.Now();
    auto written = plansService_->MutatePlan([&](db::ActivePlan& p) -> Status {
      p.Status = db::plan_status::kRunning;
      p.StartedAt = kDayStart;
      sched::ActivePlanRuntimeState doc;
      doc.LastResetDate = "2026-03-02";
      auto& windows = doc.WindowStates.emplace();
      for (int i = 0; i <= current_; ++i) {
        sched::TimeSlotState s = sched::PendingSlotState();
        s.Status = i < current_ ? "completed" : sched::kSlotActive;
        s.StartEmitted = true;
        s.LastCheck = i < current_ ? kDayStart + std::chrono::minutes(i * (1440 / shape_.windows)) : now;
        s.TriggerQueue = std::vector<std::string>{};
        windows["w" + std::to_string(i)] = s;
      }
      p.RuntimeState = json::Dump(sched::ToJson(doc));
      return {};
    });
    if (!written) {
      error = "plan write failed: " + written.error().Message();
      return false;
    }
    return true;
  }

  PlanShape shape_;
  int current_;
  ManualClock clock_;
  TimeService time_;
  sched::SchedulerTimeService schedClock_;
  Scratch scratch_;
  bus::EventBus bus_;
  std::shared_ptr<StoredReadings> sensors_;
  std::unique_ptr<sched::ActivePlanService> plansService_;
  std::shared_ptr<RecordingEngine> engine_;
  std::shared_ptr<sched::Scheduler> scheduler_;
  std::unique_ptr<sched::SlotEvaluator> evaluator_;
  std::string planTemplateId_;
};

void RunTick(benchmark::State& state, const PlanShape& shape, bool quiet) {
  Logs(quiet);
  World world(shape);
  if (!world.error.empty()) {
    state.SkipWithError(world.error.c_str());
    return;
  }
  bool ok = true;
  TimeEach(state, [&] { ok = world.Tick() && ok; });
  // The largest block a tick allocates, over three more ticks (untimed: the meter slows each
  // allocation down).
  if (bench::HeapMeter::Available()) {
    std::int64_t largest = 0;
    for (int i = 0; i < 3; ++i) {
      bench::HeapMeter::Begin();
      ok = world.Tick() && ok;
      largest = std::max(largest, bench::HeapMeter::Largest());
      bench::HeapMeter::End();
    }
    state.counters["largest_alloc_kB"] = static_cast<double>(largest) / 1024.0;
  }
  if (!ok) state.SkipWithError("a tick failed");
  if (std::string why = world.Check(); !why.empty()) state.SkipWithError(why.c_str());
  if (auto plan = world.Plans().GetActivePlan(); plan) {
    state.counters["snapshot_kB"] = static_cast<double>(plan->DefinitionSnapshot.size()) / 1024.0;
    state.counters["state_kB"] = static_cast<double>(plan->RuntimeState.size()) / 1024.0;
  }
}

// Each row at 100 windows runs 300 iterations, at 1,000 windows 100 (a tick there takes a tenth of
// a second or more); p99 at 1,000 windows is thus read between the two slowest iterations.
constexpr int kSmallRuns = 300;
constexpr int kLargeRuns = 100;

void Small(benchmark::internal::Benchmark* b) {
  b->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(kSmallRuns);
}
void Large(benchmark::internal::Benchmark* b) {
  b->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(kLargeRuns);
}

// --- 1. the tick at 100 and 1,000 windows: quiet, and a due check of the current window ---

void BM_TickQuiet(benchmark::State& state) {
  RunTick(state, {.windows = static_cast<int>(state.range(0)), .due = false}, false);
}
BENCHMARK(BM_TickQuiet)->Arg(100)->Apply(Small);
BENCHMARK(BM_TickQuiet)->Arg(1000)->Apply(Large);

void BM_TickDue(benchmark::State& state) {
  RunTick(state, {.windows = static_cast<int>(state.range(0)), .due = true}, false);
}
BENCHMARK(BM_TickDue)->Arg(100)->Apply(Small);
BENCHMARK(BM_TickDue)->Arg(1000)->Apply(Large);

// --- 2. the same tick beside 100 and 1,000 stored templates (100-window plan) ---

void BM_TickDueBesideTemplates(benchmark::State& state) {
  RunTick(state, {.windows = 100, .otherTemplates = static_cast<int>(state.range(0)), .due = true}, false);
}
BENCHMARK(BM_TickDueBesideTemplates)->Arg(100)->Arg(1000)->Apply(Small);

// --- 3. a current window of 10 and 100 triggers (100-window plan), logs at INFO and quiet ---

void BM_TickDueTriggers(benchmark::State& state) {
  RunTick(state, {.windows = 100, .currentTriggers = static_cast<int>(state.range(0)), .due = true},
          state.range(1) != 0);
}
BENCHMARK(BM_TickDueTriggers)
    ->ArgNames({"triggers", "quiet"})
    ->Args({10, 0})
    ->Args({100, 0})
    ->Args({10, 1})
    ->Args({100, 1})
    ->Apply(Small);

// --- the bare parts, at 100 and 1,000 windows ---

// The plan row alone, as SQLite hands it over (no record built).
void BM_PlanRowSqlite(benchmark::State& state) {
  Logs(true);
  World world({.windows = static_cast<int>(state.range(0))});
  if (!world.error.empty()) return state.SkipWithError(world.error.c_str());
  size_t bytes = 0;
  TimeEach(state, [&] {
    (void)world.Db().Try([&](SQLite::Database& c) {
      SQLite::Statement q(c, "SELECT * FROM active_plans ORDER BY id LIMIT 1");
      if (q.executeStep()) {
        for (int i = 0; i < q.getColumnCount(); ++i) bytes += static_cast<size_t>(q.getColumn(i).getBytes());
      }
    });
  });
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_PlanRowSqlite)->Arg(100)->Apply(Small);
BENCHMARK(BM_PlanRowSqlite)->Arg(1000)->Apply(Large);

// The plan record through the service (ActivePlanService::GetActivePlan).
void BM_PlanRowRead(benchmark::State& state) {
  Logs(true);
  World world({.windows = static_cast<int>(state.range(0))});
  if (!world.error.empty()) return state.SkipWithError(world.error.c_str());
  TimeEach(state, [&] {
    auto plan = world.Plans().GetActivePlan();
    benchmark::DoNotOptimize(plan);
  });
}
BENCHMARK(BM_PlanRowRead)->Arg(100)->Apply(Small);
BENCHMARK(BM_PlanRowRead)->Arg(1000)->Apply(Large);

// The definition snapshot: JSON parse alone (range 1 = 0), and parse plus the record decode.
void BM_SnapshotParse(benchmark::State& state) {
  Logs(true);
  World world({.windows = static_cast<int>(state.range(0))});
  if (!world.error.empty()) return state.SkipWithError(world.error.c_str());
  auto plan = world.Plans().GetActivePlan();
  if (!plan) return state.SkipWithError("no plan");
  const bool decode = state.range(1) != 0;
  TimeEach(state, [&] {
    auto parsed = json::TryParse(plan->DefinitionSnapshot);
    if (decode && parsed) {
      auto record = db::DecodeTemplateRecord(*parsed);
      benchmark::DoNotOptimize(record);
    }
    benchmark::DoNotOptimize(parsed);
  });
}
BENCHMARK(BM_SnapshotParse)->ArgNames({"windows", "decode"})->Args({100, 0})->Args({100, 1})->Apply(Small);
BENCHMARK(BM_SnapshotParse)->ArgNames({"windows", "decode"})->Args({1000, 0})->Args({1000, 1})->Apply(Large);
// The parse alone between the two sizes, for the shape of its growth.
BENCHMARK(BM_SnapshotParse)->ArgNames({"windows", "decode"})->Args({300, 0})->Args({500, 0})->Apply(Large);

// The runtime state document: decoded alone (range 1 = 0), and decoded plus written back as text.
void BM_RuntimeStateParse(benchmark::State& state) {
  Logs(true);
  World world({.windows = static_cast<int>(state.range(0))});
  if (!world.error.empty()) return state.SkipWithError(world.error.c_str());
  auto plan = world.Plans().GetActivePlan();
  if (!plan) return state.SkipWithError("no plan");
  const bool dump = state.range(1) != 0;
  TimeEach(state, [&] {
    auto doc = sched::DecodeRuntimeState(plan->RuntimeState);
    if (dump && doc) {
      std::string text = json::Dump(sched::ToJson(*doc));
      benchmark::DoNotOptimize(text);
    }
    benchmark::DoNotOptimize(doc);
  });
}
BENCHMARK(BM_RuntimeStateParse)->ArgNames({"windows", "dump"})->Args({100, 0})->Args({100, 1})->Apply(Small);
BENCHMARK(BM_RuntimeStateParse)->ArgNames({"windows", "dump"})->Args({1000, 0})->Args({1000, 1})->Apply(Large);

// The evaluation alone, over a record already read.
void BM_EvaluateOnly(benchmark::State& state) {
  Logs(true);
  World world({.windows = static_cast<int>(state.range(0)), .due = true});
  if (!world.error.empty()) return state.SkipWithError(world.error.c_str());
  auto plan = world.Plans().GetActivePlan();
  if (!plan) return state.SkipWithError("no plan");
  TimeEach(state, [&] {
    auto r = world.Evaluator().Evaluate(*plan, true);
    benchmark::DoNotOptimize(r);
  });
}
BENCHMARK(BM_EvaluateOnly)->Arg(100)->Apply(Small);
BENCHMARK(BM_EvaluateOnly)->Arg(1000)->Apply(Large);

// One window-state write alone: the read-modify-write of the plan row under its lock.
void BM_WindowStateWrite(benchmark::State& state) {
  Logs(true);
  World world({.windows = static_cast<int>(state.range(0)), .due = true});
  if (!world.error.empty()) return state.SkipWithError(world.error.c_str());
  sched::TimeSlotState s = sched::PendingSlotState();
  s.Status = sched::kSlotActive;
  s.StartEmitted = true;
  s.TriggerQueue = std::vector<std::string>{};
  bool ok = true;
  TimeEach(state, [&] {
    s.CurrentActionIndex += 1;
    ok = sched::WriteWindowState(world.Plans(), world.CurrentId(), s).ok() && ok;
  });
  if (!ok) state.SkipWithError("a write failed");
}
BENCHMARK(BM_WindowStateWrite)->Arg(100)->Apply(Small);
BENCHMARK(BM_WindowStateWrite)->Arg(1000)->Apply(Large);

// --- 4. the sensor average over 10^5 and 10^6 recorded readings of one sensor ---

// Readings one second apart up to now; each row as the flow history stores a sensor read.
class TraceWorld {
 public:
  explicit TraceWorld(int64_t rows) : clock_(kDayStart + std::chrono::seconds(rows)), time_(nullptr, clock_) {
    if (!scratch_.db) {
      error = "database did not open";
      return;
    }
    std::filesystem::create_directories(scratch_.dir + "/archives");
    db::Device d;
    d.ID = "ph-1";
    d.Name = "pH";
    d.Type = "SENSOR";
    d.AnalyticsLabel = "tank_ph";
    d.CreatedAt = d.UpdatedAt = clock_.Now();
    if (Status st = db::InsertDevice(*scratch_.db, d); !st) {
      error = "device insert failed: " + st.error().Message();
      return;
    }
    auto st = scratch_.db->Try([&](SQLite::Database& c) {
      SQLite::Transaction tx(c);
      SQLite::Statement q(c,
                          "INSERT INTO execution_traces (session_id, timestamp, event_type, data_json) "
                          "VALUES ('s', ?, 'BLOCK_END', ?)");
      for (int64_t i = 0; i < rows; ++i) {
        json::Value data = json::Value::object();
        data["inputs"] = json::Value::object({{"deviceId", "ph-1"}, {"analyticsLabel", "tank_ph"}});
        data["outputs"] =
            json::Value::object({{"reading_standard", json::Value::object({{"val", 6.0 + (i % 100) * 0.01}})}});
        q.bind(1, db::FormatDbTimeAt(kDayStart + std::chrono::seconds(i), 0s));
        q.bind(2, json::Dump(data));
        q.exec();
        q.reset();
      }
      tx.commit();
    });
    if (!st) error = "trace insert failed: " + st.error().Message();
  }

  Result<db::SensorAverage> Average(int64_t periodSeconds) {
    return db::CalculateSensorAverage(*scratch_.db, "ph-1", periodSeconds,
                                      {.time = &time_, .archivesRoot = scratch_.dir + "/archives"});
  }
  db::Database& Db() { return *scratch_.db; }

  std::string error;

 private:
  ManualClock clock_;
  TimeService time_;
  Scratch scratch_;
};

// Built once per row count and kept to the end of the process: the 10^6 rows take seconds to store.
TraceWorld& Traces(int64_t rows) {
  static std::map<int64_t, std::unique_ptr<TraceWorld>> worlds;
  auto& w = worlds[rows];
  if (!w) w = std::make_unique<TraceWorld>(rows);
  return *w;
}

// range 0: rows; range 1: the period in seconds (0: every row).
void BM_SensorAverage(benchmark::State& state) {
  Logs(true);
  const int64_t rows = state.range(0);
  TraceWorld& world = Traces(rows);
  if (!world.error.empty()) return state.SkipWithError(world.error.c_str());
  const int64_t period = state.range(1) == 0 ? rows + 60 : state.range(1);
  int64_t count = 0;
  bool ok = true;
  TimeEach(state, [&] {
    auto avg = world.Average(period);
    ok = avg.ok() && ok;
    if (avg) count = avg->Count;
  });
  if (!ok) state.SkipWithError("the average failed");
  state.counters["rows_averaged"] = static_cast<double>(count);
}
BENCHMARK(BM_SensorAverage)
    ->ArgNames({"rows", "period_s"})
    ->Args({100'000, 0})
    ->Args({1'000'000, 0})
    ->Args({100'000, 1800})
    ->Args({1'000'000, 1800})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

// The bare scan under the average: SQLite summing the same rows' readings with no time filter.
void BM_SensorAverageBareScan(benchmark::State& state) {
  Logs(true);
  TraceWorld& world = Traces(state.range(0));
  if (!world.error.empty()) return state.SkipWithError(world.error.c_str());
  double sum = 0;
  TimeEach(state, [&] {
    (void)world.Db().Try([&](SQLite::Database& c) {
      SQLite::Statement q(c,
                          "SELECT sum(sensor_val) FROM execution_traces WHERE event_type = 'BLOCK_END' "
                          "AND sensor_val IS NOT NULL AND device_id = 'ph-1'");
      if (q.executeStep()) sum = q.getColumn(0).getDouble();
    });
  });
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_SensorAverageBareScan)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

}  // namespace
