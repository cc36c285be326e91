// The journal against bare SQLite statements over the same rows, in one run:
//   - the start-up recovery scan over 200 k and 2 M block-end rows of past windows, once with every
//     snapshot present and once with 1,000 windows missing, against a bare SELECT of session_id,
//     timestamp and the two json paths it reads ("$.windowId", "$.programId");
//   - the journal of a day with 50 windows (a window-start and a trigger-fire row each, inside
//     1 M other rows), against its statements run bare: the day's snapshots, the day's scheduler rows
//     and one trigger read per window;
//   - the backfill's reading stage over 1 M rows (bench/trace_rows_gen.h), to set beside
//     BM_HistoryFoldBareGroupBy of bench/history_bench.cpp in the same run.
//
//   vm_bench --benchmark_filter='Journal|HistoryFoldBareGroupBy'
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "bench_util.h"
#include "core/time_service.h"
#include "db/database.h"
#include "db/time_text.h"
#include "history/backfill.h"
#include "history/compaction.h"
#include "history/journal_aggregator.h"
#include "history/journal_service.h"
#include "trace_rows_gen.h"

namespace {

using namespace vm;
using namespace std::chrono;

constexpr int64_t kRowsPerWindow = 200;
constexpr int64_t kWindowsPerDay = 20;

template <typename F>
double SecondsOf(F&& f) {
  const auto start = steady_clock::now();
  f();
  return duration<double>(steady_clock::now() - start).count();
}

// Block-end rows of past windows (200 per window, 20 windows a day, in UTC), and a snapshot of
// every window but the last `missing` ones.
struct WindowRows {
  WindowRows(int64_t rows, int64_t missing) : temp("vm_journal_bench") {
    if (!temp.db) return;
    const Time first = floor<days>(system_clock::now()) - days(rows / kRowsPerWindow / kWindowsPerDay + 2);
    (void)temp.db->Try([&](SQLite::Database& c) {
      c.exec("BEGIN");
      SQLite::Statement q(c,
                          "INSERT INTO execution_traces (session_id, flow_id, timestamp, event_type, node_id, "
                          "node_label, data_json) VALUES (?, 'flow-1', ?, 'BLOCK_END', 'read', 'Read', ?)");
      for (int64_t i = 0; i < rows; ++i) {
        const int64_t window = i / kRowsPerWindow;
        const Time at = first + days(window / kWindowsPerDay) + hours(1) + seconds(i % 80000);
        q.reset();
        q.bind(1, "p1_flow_0_" + std::to_string(window));
        q.bind(2, db::FormatDbTimeAt(at, seconds(0)));
        q.bind(3, R"({"windowId":"w)" + std::to_string(window) + R"(","inputs":{"deviceId":"s-1"},)" +
                      R"("outputs":{"reading_standard":{"val":1.5}}})");
        q.exec();
      }
      const int64_t windows = rows / kRowsPerWindow;
      SQLite::Statement s(c, "INSERT INTO journal_windows (id, date, window_id, status) VALUES (?, ?, ?, 'COMPLETED')");
      for (int64_t w = 0; w + missing < windows; ++w) {
        const std::string date =
            history::FormatJournalDate(year_month_day(floor<days>(first + days(w / kWindowsPerDay))));
        s.reset();
        s.bind(1, "w" + std::to_string(w) + "_" + date + "_p1");
        s.bind(2, date);
        s.bind(3, "w" + std::to_string(w));
        s.exec();
      }
      c.exec("COMMIT");
    });
  }
  bench::TempDatabase temp;
  ManualClock clock{system_clock::now()};
  TimeService time{nullptr, clock};
};

void BM_JournalRecoveryScan(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    WindowRows f(state.range(0), state.range(1));
    if (!f.temp.db) {
      state.SkipWithError(f.temp.error.c_str());
      break;
    }
    history::JournalAggregator agg(*f.temp.db, f.time);
    state.ResumeTiming();
    Result<int64_t> n = int64_t{0};
    state.SetIterationTime(SecondsOf([&] { n = agg.RunRecoveryScan(); }));
    if (!n)
      state.SkipWithError(n.error().Message().c_str());
    else
      state.counters["recovered"] = static_cast<double>(*n);
  }
}

void BM_JournalRecoveryScanBare(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    WindowRows f(state.range(0), 0);
    state.ResumeTiming();
    int64_t rows = 0;
    state.SetIterationTime(SecondsOf([&] {
      (void)f.temp.db->Try([&](SQLite::Database& c) {
        SQLite::Statement q(c,
                            "SELECT session_id, timestamp, json_extract(data_json, '$.windowId'), "
                            "json_extract(data_json, '$.programId') FROM execution_traces WHERE event_type IN "
                            "('WINDOW_START', 'TRIGGER_FIRE', 'BLOCK_END')");
        while (q.executeStep()) {
          benchmark::DoNotOptimize(q.getColumn(0).getText());
          ++rows;
        }
      });
    }));
    state.counters["rows"] = static_cast<double>(rows);
  }
}

// 1 M rows of the generator, then 50 windows of today with a start and a trigger each.
struct DayRows {
  DayRows() : temp("vm_journal_day_bench") {
    if (!temp.db) return;
    const Time now = system_clock::now();
    (void)temp.db->Try([&](SQLite::Database& c) {
      bench::TraceRowsShape shape;
      shape.rows = 1'000'000;
      shape.from = now - days(30);
      shape.to = now;
      bench::InsertTraceRows(c, shape);
      c.exec("BEGIN");
      SQLite::Statement q(c,
                          "INSERT INTO execution_traces (session_id, flow_id, timestamp, event_type, node_id, "
                          "node_label, data_json) VALUES (?, '', ?, ?, ?, ?, ?)");
      const Time midnight = floor<days>(now);
      for (int w = 0; w < 50; ++w) {
        const std::string id = "w" + std::to_string(w);
        const std::string stamp = db::FormatDbTimeAt(midnight + minutes(10 * w), seconds(0));
        for (const char* type : {"WINDOW_START", "TRIGGER_FIRE"}) {
          q.reset();
          q.bind(1, "p1_window_" + id);
          q.bind(2, stamp);
          q.bind(3, type);
          q.bind(4, id);
          q.bind(5, "Window " + id);
          q.bind(6, R"({"windowId":")" + id +
                        R"(","windowStart":"00:00","windowEnd":"23:59","programId":"p1","behavior":"continue",)" +
                        R"("flowIds":["f1"],"flowNames":["F"]})");
          q.exec();
        }
      }
      c.exec("INSERT INTO system_settings (key, value) VALUES ('analytics.backfill_completed', 'x')");
      c.exec("COMMIT");
    });
    date = history::FormatJournalDate(year_month_day(floor<days>(now)));
  }
  bench::TempDatabase temp;
  TimeService time{nullptr};
  std::string date;
};

DayRows& SharedDay() {
  static DayRows rows;
  return rows;
}

void BM_JournalDay(benchmark::State& state) {
  DayRows& f = SharedDay();
  history::AnalyticsJournalService journal(*f.temp.db, f.time);
  for (auto _ : state) {
    auto day = journal.GetJournalForDay(f.date);
    if (!day || !day->Windows || day->Windows->size() != 50) state.SkipWithError("not 50 windows");
  }
}

void BM_JournalDayBare(benchmark::State& state) {
  DayRows& f = SharedDay();
  const history::DayRange r = history::AnalyticsJournalService(*f.temp.db, f.time).DayRangeOf(f.date);
  for (auto _ : state) {
    (void)f.temp.db->Try([&](SQLite::Database& c) {
      SQLite::Statement snaps(c, "SELECT * FROM journal_windows WHERE date = ? ORDER BY created_at ASC");
      snaps.bind(1, f.date);
      while (snaps.executeStep()) benchmark::DoNotOptimize(snaps.getColumn(0).getText());
      SQLite::Statement rows(c,
                             "SELECT node_id, session_id, event_type, data_json FROM execution_traces WHERE "
                             "event_type IN ('WINDOW_START', 'TRIGGER_FIRE') AND CAST(strftime('%s', timestamp) as "
                             "integer) >= ? AND CAST(strftime('%s', timestamp) as integer) < ? ORDER BY timestamp ASC");
      rows.bind(1, r.start);
      rows.bind(2, r.end);
      while (rows.executeStep()) benchmark::DoNotOptimize(rows.getColumn(3).getText());
      for (int w = 0; w < 50; ++w) {
        SQLite::Statement t(c,
                            "SELECT timestamp, data_json FROM execution_traces WHERE event_type = 'TRIGGER_FIRE' AND "
                            "json_extract(data_json, '$.windowId') = ? AND CAST(strftime('%s', timestamp) as integer) "
                            ">= ? AND CAST(strftime('%s', timestamp) as integer) < ? ORDER BY id ASC");
        t.bind(1, "w" + std::to_string(w));
        t.bind(2, r.start);
        t.bind(3, r.end);
        while (t.executeStep()) benchmark::DoNotOptimize(t.getColumn(1).getText());
      }
    });
  }
}

void BM_JournalBackfillReadings(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    bench::TempDatabase temp("vm_journal_backfill_bench");
    const Time now = system_clock::now();
    bench::TraceRowsShape shape;
    shape.rows = state.range(0);
    shape.from = now - days(400);
    shape.to = now - days(200);
    (void)temp.db->Try([&](SQLite::Database& c) { bench::InsertTraceRows(c, shape); });
    TimeService time(nullptr);
    history::JournalAggregator agg(*temp.db, time);
    history::CompactionWorker compaction(*temp.db, time);
    history::BackfillWorker backfill(*temp.db, agg, compaction, time);
    state.ResumeTiming();
    Result<history::BackfillOutcome> outcome = history::BackfillOutcome::Completed;
    state.SetIterationTime(SecondsOf([&] { outcome = backfill.BackfillSensorReadings(); }));
    if (!outcome) state.SkipWithError(outcome.error().Message().c_str());
  }
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_JournalRecoveryScanBare)
    ->Arg(200'000)
    ->Arg(2'000'000)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JournalRecoveryScan)
    ->Args({200'000, 0})
    ->Args({2'000'000, 0})
    ->Args({2'000'000, 1000})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JournalDayBare)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JournalDay)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JournalBackfillReadings)->Arg(1'000'000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
