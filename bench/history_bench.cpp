// The flow history recorder: rows per second it stores from a burst of 100,000 run events
// published with the waiting publish into a real SQLite file, against a bare batched insert of
// the same rows (prepared statement, texts made beforehand, the same batch size).
//
//   vm_bench --benchmark_filter='History'
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/bus.h"
#include "core/json.h"
#include "core/time_service.h"
#include "db/database.h"
#include "db/init_db.h"
#include "db/time_text.h"
#include "history/historian.h"

namespace {

using namespace vm;

constexpr int kEvents = 100'000;
constexpr std::size_t kBatch = 512;

struct HistoryScratch {
  HistoryScratch() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vm_history_bench_XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) dir = tmpl;
    auto opened = db::OpenAndMigrate(dir + "/vm.db", false);
    if (opened.ok()) db = std::move(*opened);
  }
  ~HistoryScratch() {
    db.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string dir;
  std::unique_ptr<db::Database> db;
};

// A run as the automation publishes it: block starts and ends, sensor reads with their
// readings, conditions and log lines, in one window.
std::vector<bus::EventPayload> MakeRun() {
  auto meta = std::make_shared<const std::map<std::string, std::string>>(
      std::map<std::string, std::string>{{"windowId", "w-1"}, {"programId", "plan-1"}});
  std::vector<bus::EventPayload> out;
  out.reserve(kEvents);
  for (int i = 0; i < kEvents; ++i) {
    const std::string node = "node-" + std::to_string(i % 10);
    json::Value data;
    std::string topic;
    switch (i % 4) {
      case 0:
        topic = "BLOCK_START";
        data = json::Map({{"windowId", "w-1"}});
        break;
      case 1:
        topic = "BLOCK_END";
        data = json::Map(
            {{"status", "success"},
             {"label", "Read EC"},
             {"inputs", json::Map({{"deviceId", "ec-1"},
                                   {"deviceName", "EC"},
                                   {"deviceType", "SENSOR"},
                                   {"analyticsLabel", "tank_ec"},
                                   {"resourceRole", "ec"}})},
             {"outputs", json::Map({{"success", true},
                                    {"reading_standard", json::Map({{"val", 1.8 + i * 1e-6}, {"unit", "mS/cm"}})}})}});
        break;
      case 2:
        topic = "CONDITION";
        data = json::Map({{"left", 1.8}, {"right", 2.0}, {"operator", "<"}, {"result", true}});
        break;
      default:
        topic = "LOG";
        data = json::Map({{"message", "EC is low"}, {"level", "info"}});
        break;
    }
    bus::EventPayload e = bus::MakeEvent(topic, std::move(data), bus::NowUnixMillis());
    e.SessionID = "run-1";
    e.FlowID = "flow-1";
    e.NodeID = node;
    e.NodeLabel = "Label " + node;
    e.Meta = meta;
    out.push_back(std::move(e));
  }
  return out;
}

void BM_HistoryRecorderBurst(benchmark::State& state) {
  const std::vector<bus::EventPayload> run = MakeRun();
  for (auto _ : state) {
    HistoryScratch scratch;
    TimeService time(nullptr);
    (void)time.SetTimezone("Europe/Sofia");
    bus::EventBus bus;
    history::HistorianService recorder(*scratch.db, time, {.capacity = 8192, .batchSize = kBatch});
    if (!recorder.Subscribe(bus).ok()) state.SkipWithError("subscribe failed");
    const auto start = std::chrono::steady_clock::now();
    for (const bus::EventPayload& e : run) bus.PublishWaiting(e.Type, e);
    recorder.WaitIdle();
    const auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    if (recorder.Dropped() != 0) state.SkipWithError("events dropped");
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kEvents, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HistoryRecorderBurst)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_HistoryBareBatchedInsert(benchmark::State& state) {
  const std::vector<bus::EventPayload> run = MakeRun();
  // The rows exactly as the recorder writes them, made beforehand.
  struct Row {
    const bus::EventPayload* e;
    std::string dataJson;
    std::string message;
  };
  std::vector<Row> rows;
  rows.reserve(run.size());
  for (const auto& e : run) {
    json::Value d = e.DataOrNull();
    json::MapSet(d, "windowId", "w-1");
    rows.push_back({&e, json::Dump(d), json::GetString(d, "message")});
  }
  const std::string stamp = db::FormatDbTimeAt(std::chrono::system_clock::now(), std::chrono::hours(2));
  for (auto _ : state) {
    HistoryScratch scratch;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t from = 0; from < rows.size(); from += kBatch) {
      (void)scratch.db->Transaction([&](SQLite::Database& c) {
        SQLite::Statement q(c,
                            "INSERT INTO execution_traces (session_id, flow_id, timestamp, event_type, node_id, "
                            "node_label, handle, message, data_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
        for (std::size_t i = from; i < std::min(rows.size(), from + kBatch); ++i) {
          const Row& r = rows[i];
          q.reset();
          q.bind(1, r.e->SessionID);
          q.bind(2, r.e->FlowID);
          q.bind(3, stamp);
          q.bind(4, r.e->Type);
          q.bind(5, r.e->NodeID);
          q.bind(6, r.e->NodeLabel);
          q.bind(7, r.e->Handle);
          q.bind(8, r.message);
          q.bind(9, r.dataJson);
          q.exec();
        }
      });
    }
    const auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kEvents, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HistoryBareBatchedInsert)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
