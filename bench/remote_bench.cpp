// The remote link's snapshot: 200 devices (50 of them with readings in the trace table), a plan of
// 20 windows of 10 triggers, half of them with an average condition over an hour; against the bare
// reads the same build makes (the standards, device, relay, controller, plan, flow and index
// statements, and one sensor average per average condition, called directly). The build runs on
// the link's loop task while reading waits, so it should cost little beyond its reads.
//
//   vm_bench --benchmark_filter='RemoteSnapshot'
#include <SQLiteCpp/Database.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "bench_util.h"
#include "db/active_plan_store.h"
#include "db/computed_index_store.h"
#include "db/controller_store.h"
#include "db/device_store.h"
#include "db/flow_store.h"
#include "db/relay_store.h"
#include "db/sensor_average.h"
#include "db/settings_repo.h"
#include "remote/snapshot.h"
#include "trace_rows_gen.h"

namespace remote_bench {

using namespace vm;
using namespace std::chrono_literals;

constexpr int kDevices = 200;
constexpr int kWindows = 20;
constexpr int kTriggers = 10;

std::string Definition() {
  std::string slots;
  for (int w = 0; w < kWindows; ++w) {
    std::string triggers;
    for (int t = 0; t < kTriggers; ++t) {
      const std::string condition =
          t % 2 == 0 ? R"({"sensorId":"s-)" + std::to_string((w * kTriggers + t) % bench::kGenSensors) +
                           R"(","operator":">","value":1500,"evaluationMode":"average","periodSeconds":3600})"
                     : R"({"sensorId":"system:time","operator":"between","value":360,"valueMax":1080,)"
                       R"("strategy":"days_of_week","daysOfWeek":[1,3,5]})";
      triggers += std::string(t == 0 ? "" : ",") + R"({"id":"t)" + std::to_string(w) + "-" + std::to_string(t) +
                  R"(","name":"Trigger","conditionEnabled":true,"repeatMode":"always","actions":[{"flowId":"f-)" +
                  std::to_string(t) + R"("}],"conditionGroups":[{"logicalOperator":"AND","conditions":[)" + condition +
                  "]}]}";
    }
    slots += std::string(w == 0 ? "" : ",") + R"({"id":"w)" + std::to_string(w) +
             R"(","name":"Window","startTime":"06:00","endTime":"18:00","checkInterval":15,"triggers":[)" + triggers +
             "]}";
  }
  return R"({"timeSlots":[)" + slots + "]}";
}

struct Fixture {
  Fixture() : scratch("vm_remote_bench") {
    if (scratch.db == nullptr) throw std::runtime_error(scratch.error);
    db::Database& db = *scratch.db;
    for (int i = 0; i < kDevices; ++i) {
      db::Device d;
      d.ID = i < bench::kGenSensors ? "s-" + std::to_string(i) : "d-" + std::to_string(i);
      d.Name = "Device " + std::to_string(i);
      d.Type = "SENSOR";
      d.Status = "online";
      d.Config.ActiveRole = i % 3 == 0 ? "ec" : i % 3 == 1 ? "air_temp" : "tank_volume";
      d.DisplayUnit = i % 3 == 0 ? "mS/cm" : "";
      db::DeviceLastReading reading;
      reading.Value = 1400.0 + i;
      reading.Raw = 1.0;
      reading.Timestamp = db::Now();
      d.LastReading = reading;
      bench::Must(db::InsertDevice(db, d), "device");
    }
    for (int i = 0; i < 10; ++i) {
      db::Flow f;
      f.ID = "f-" + std::to_string(i);
      f.Name = "Flow " + std::to_string(i);
      bench::Must(db::InsertFlow(db, f), "flow");
    }
    db::ActivePlan plan;
    plan.ID = "plan";
    plan.Name = "Bench";
    plan.Status = "running";
    plan.DefinitionSnapshot = Definition();
    plan.RuntimeState =
        R"({"windowStates":{"w3":{"status":"active","activeTriggerId":"t3-0","triggerCounts":{"t3-0":2}}}})";
    plan.VariableValues = "{}";
    plan.CreatedAt = db::Now();
    bench::Must(db::InsertActivePlan(db, plan), "plan");
    // A day of the shared generator's rows, the last hour of which the averages read.
    auto st = db.Try([&](SQLite::Database& c) {
      bench::InsertTraceRows(c, bench::TraceRowsShape{.rows = 200'000, .from = db::Now() - 24h, .to = db::Now()});
    });
    bench::Must(st, "traces");
  }
  bench::TempDatabase scratch;
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

void BM_RemoteSnapshotBuild(benchmark::State& state) {
  Fixture& f = Shared();
  remote::SnapshotProvider provider({.db = *f.scratch.db});
  for (auto _ : state) {
    auto s = provider.GetSnapshot();
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_RemoteSnapshotBuild)->Unit(benchmark::kMillisecond);

void BM_RemoteSnapshotBareReads(benchmark::State& state) {
  Fixture& f = Shared();
  db::Database& db = *f.scratch.db;
  for (auto _ : state) {
    benchmark::DoNotOptimize(db::ListMeasurementStandards(db));
    benchmark::DoNotOptimize(db::ListDevices(db, false));
    benchmark::DoNotOptimize(db::ListRelays(db, false));
    benchmark::DoNotOptimize(db::ListControllers(db, false));
    benchmark::DoNotOptimize(db::FirstActivePlan(db));
    benchmark::DoNotOptimize(db::ListFlows(db, false));
    benchmark::DoNotOptimize(db::ListComputedIndices(db));
    for (int i = 0; i < kWindows * kTriggers / 2; ++i)
      benchmark::DoNotOptimize(
          db::CalculateSensorAverage(db, "s-" + std::to_string((i * 2) % bench::kGenSensors), 3600));
  }
}
BENCHMARK(BM_RemoteSnapshotBareReads)->Unit(benchmark::kMillisecond);

}  // namespace remote_bench
