// The flow history against bare SQLite statements over the same rows, in one run:
//   - the recorder: rows per second it stores from a burst of 100,000 run events published with
//     the waiting publish, against a bare batched insert of the same rows (prepared statement,
//     texts made beforehand, the same batch size);
//   - the nightly compaction's pass with archiving over 1 M and 5 M old rows (bench/trace_rows_gen.h),
//     against the statements it amounts to in one transaction: INSERT ... SELECT ... GROUP BY device
//     and bucket into the compact table, INSERT ... SELECT into the archive, DELETE of the old rows;
//   - the fold alone (pages of 5,000 rows read in id order and merged, nothing deleted, as a
//     backfill runs it) over 1 M rows, against the bare GROUP BY;
//   - a labelled device's newest 3,000 readings out of a year at one a minute inside the 5 M set,
//     against its two indexed branches run bare;
//   - the data statistics and the trace sessions over 10,000 standalone sessions, against their
//     grouping statements run bare.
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
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench_util.h"
#include "core/bus.h"
#include "core/http_message.h"
#include "core/json.h"
#include "core/time_service.h"
#include "db/database.h"
#include "db/init_db.h"
#include "db/time_text.h"
#include "db/trace_rows.h"
#include "history/compaction.h"
#include "history/historian.h"
#include "history/history_api.h"
#include "history/session_kinds.h"
#include "history/system_event_api.h"
#include "history/tiers.h"
#include "trace_rows_gen.h"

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

// A run as the automation publishes it: its start, then block starts and ends, sensor reads with
// their readings, conditions and log lines, in one window.
std::vector<bus::EventPayload> MakeRun() {
  auto meta = std::make_shared<const std::map<std::string, std::string>>(
      std::map<std::string, std::string>{{"windowId", "w-1"}, {"programId", "plan-1"}});
  std::vector<bus::EventPayload> out;
  out.reserve(kEvents + 1);
  // The run's start first, as the automation publishes it: its session is created before its rows.
  bus::EventPayload start = bus::MakeEvent("FLOW_START", json::Map({{"name", "Bench run"}}), bus::NowUnixMillis());
  start.SessionID = "run-1";
  start.FlowID = "flow-1";
  start.Meta = meta;
  out.push_back(std::move(start));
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
    if (e.Type == "FLOW_START") continue;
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

// --- the old rows ---

using std::chrono::days;
using std::chrono::hours;

constexpr int64_t kMillion = 1'000'000;
constexpr int64_t kFoldPage = 5000;

// A migrated database holding `rows` trace rows of bench/trace_rows_gen.h over the year that ended
// 35 days ago, sensor 0 reading once a minute: all of them older than the hot cutoff (30 days).
// Archiving is on; the archive goes into the database's folder. The traces are in UTC.
struct OldRows {
  explicit OldRows(int64_t rows) : temp("vm_history_old") {
    if (!temp.db) throw std::runtime_error(temp.error);
    (void)time.SetTimezone("UTC");
    bench::TraceRowsShape shape;
    shape.rows = rows;
    shape.to = std::chrono::system_clock::now() - days(35);
    shape.from = shape.to - days(365);
    shape.labelledYear = true;
    bench::Must(temp.db->Try([&](SQLite::Database& c) {
      bench::InsertTraceRows(c, shape);
      for (auto [key, value] :
           {std::pair{db::kHotRetentionKey, "30"}, std::pair{history::kArchiveEnabledKey, "true"}}) {
        SQLite::Statement q(c,
                            "INSERT INTO system_settings (key, value, category, data_type) VALUES (?, ?, 'Analytics', "
                            "'string') ON CONFLICT(key) DO UPDATE SET value = excluded.value");
        q.bind(1, key);
        q.bind(2, value);
        q.exec();
      }
      // The device whose label joins the replaced probe's rows to its own.
      c.exec(std::string("INSERT INTO devices (id, name, type, analytics_label) VALUES ('") + bench::kYearDeviceId +
             "', 'Tank EC', 'SENSOR', '" + bench::kYearDeviceLabel + "')");
      c.exec("ANALYZE");
    }),
                "old rows");
  }
  db::Database& Db() { return *temp.db; }
  int64_t Count(const std::string& sql) {
    auto n = temp.db->Try([&](SQLite::Database& c) { return c.execAndGet(sql).getInt64(); });
    return n ? *n : -1;
  }

  bench::TempDatabase temp;
  TimeService time{nullptr};
};

// The 5 M set, made once and read by the device history's benchmarks, then handed to the first
// 5 M pass that deletes from it.
std::unique_ptr<OldRows>& FiveMillion() {
  static std::unique_ptr<OldRows> rows;
  return rows;
}
std::unique_ptr<OldRows> TakeOrMake(int64_t rows) {
  if (rows == 5 * kMillion && FiveMillion()) return std::move(FiveMillion());
  return std::make_unique<OldRows>(rows);
}

template <class F>
double Seconds(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The bucket of a stored UTC time in SQL: its half hour.
constexpr const char* kBareBucketStart =
    "substr(timestamp, 1, 14) || CASE WHEN substr(timestamp, 15, 2) < '30' THEN '00' ELSE '30' END || ':00+00:00'";

// What the fold amounts to, bare: every reading and actuator row of the old rows grouped by device
// and half hour into the compact table.
void BareGroupBy(SQLite::Database& c, const std::string& cutoff) {
  SQLite::Statement q(
      c, std::string("INSERT INTO sensor_readings_compact (device_id, device_name, analytics_label, resource_role, "
                     "device_type, bucket_start, bucket_end, sensor_avg, sensor_min, sensor_max, sensor_count, "
                     "actuator_ml_sum, actuator_dur_sum, actuator_doses_sum, captured_flow_sum) SELECT device_id, "
                     "MAX(device_name), MAX(analytics_label), MAX(resource_role), MAX(device_type), ") +
             kBareBucketStart +
             " AS bucket, MAX(timestamp), AVG(sensor_val), MIN(sensor_val), MAX(sensor_val), "
             "COUNT(sensor_val), TOTAL(actuator_ml), TOTAL(actuator_duration), "
             "TOTAL(actuator_doses), TOTAL(captured_flow) FROM execution_traces WHERE timestamp < ? "
             "AND device_id IS NOT NULL AND device_type IS NOT NULL GROUP BY device_id, bucket");
  q.bind(1, cutoff);
  q.exec();
}

history::CompactionOptions ArchiveInto(const std::string& dir) {
  history::CompactionOptions options;
  options.archiveDir = dir;
  return options;
}

std::string CutoffText(const OldRows& f) {
  return db::FormatDbTimeAt(history::HistoryTiers(*f.temp.db).HotCutoff(), hours(0));
}

void BM_HistoryCompactionBare(benchmark::State& state) {
  const int64_t n = state.range(0);
  double group = 0, archive = 0, del = 0, commit = 0;
  for (auto _ : state) {
    std::unique_ptr<OldRows> f = TakeOrMake(n);
    const std::string cutoff = CutoffText(*f);
    const std::string archivePath = f->temp.dir + "/archive_bare.db";
    double cpu = 0;
    const auto st = f->Db().Try([&](SQLite::Database& c) {
      double total = 0;
      cpu = bench::ThreadMillis([&] {
        total = Seconds([&] {
          SQLite::Statement attach(c, "ATTACH DATABASE ? AS archive");
          attach.bind(1, archivePath);
          attach.exec();
          c.exec("PRAGMA archive.journal_mode = WAL");
          c.exec("BEGIN IMMEDIATE");
          group = Seconds([&] { BareGroupBy(c, cutoff); });
          archive = Seconds([&] {
            c.exec(
                "CREATE TABLE IF NOT EXISTS archive.execution_traces AS SELECT * FROM main.execution_traces WHERE 0");
            SQLite::Statement copy(c,
                                   "INSERT INTO archive.execution_traces SELECT * FROM main.execution_traces "
                                   "WHERE timestamp < ?");
            copy.bind(1, cutoff);
            copy.exec();
          });
          del = Seconds([&] {
            SQLite::Statement q(c, "DELETE FROM main.execution_traces WHERE timestamp < ?");
            q.bind(1, cutoff);
            q.exec();
          });
          commit = Seconds([&] { c.exec("COMMIT"); });
          c.exec("DETACH DATABASE archive");
        });
      });
      return total;
    });
    if (!st) {
      state.SkipWithError(st.error().Message().c_str());
      break;
    }
    state.SetIterationTime(*st);
    state.counters["cpu_ms"] = cpu;
    if (f->Count("SELECT COUNT(*) FROM execution_traces") != 0) state.SkipWithError("rows left");
  }
  state.counters["groupBy_s"] = group;
  state.counters["archive_s"] = archive;
  state.counters["delete_s"] = del;
  state.counters["commit_s"] = commit;
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * n), benchmark::Counter::kIsRate);
}

void BM_HistoryCompactionRunOnce(benchmark::State& state) {
  const int64_t n = state.range(0);
  for (auto _ : state) {
    std::unique_ptr<OldRows> f = TakeOrMake(n);
    history::CompactionWorker worker(f->Db(), f->time, SystemClock(), TimeZone::Utc(), ArchiveInto(f->temp.dir));
    Status st = Status::Ok();
    double wall = 0;
    state.counters["cpu_ms"] = bench::ThreadMillis([&] { wall = Seconds([&] { st = worker.RunOnce(); }); });
    state.SetIterationTime(wall);
    if (!st) state.SkipWithError(st.error().Message().c_str());
    if (f->Count("SELECT COUNT(*) FROM execution_traces") != 0) state.SkipWithError("rows left");
    state.counters["buckets"] = static_cast<double>(f->Count("SELECT COUNT(*) FROM sensor_readings_compact"));
  }
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * n), benchmark::Counter::kIsRate);
}

void BM_HistoryFoldBareGroupBy(benchmark::State& state) {
  const int64_t n = state.range(0);
  for (auto _ : state) {
    OldRows f(n);
    const std::string cutoff = CutoffText(f);
    double cpu = 0;
    auto st = f.Db().Try([&](SQLite::Database& c) {
      double wall = 0;
      cpu = bench::ThreadMillis([&] {
        wall = Seconds([&] {
          c.exec("BEGIN IMMEDIATE");
          BareGroupBy(c, cutoff);
          c.exec("COMMIT");
        });
      });
      return wall;
    });
    if (!st) {
      state.SkipWithError(st.error().Message().c_str());
      break;
    }
    state.SetIterationTime(*st);
    state.counters["cpu_ms"] = cpu;
  }
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * n), benchmark::Counter::kIsRate);
}

// The backfill's shape: pages of rows read in id order after the last one, each folded and merged.
void BM_HistoryFoldNoDelete(benchmark::State& state) {
  const int64_t n = state.range(0);
  for (auto _ : state) {
    OldRows f(n);
    history::CompactionWorker worker(f.Db(), f.time, SystemClock(), TimeZone::Utc(), ArchiveInto(f.temp.dir));
    const Time now = std::chrono::system_clock::now();
    Status st = Status::Ok();
    state.SetIterationTime(Seconds([&] {
      int64_t after = 0;
      while (st.ok()) {
        auto page = f.Db().Try([&](SQLite::Database& c) {
          SQLite::Statement q(
              c, "SELECT " + history::FoldRowColumns() + " FROM execution_traces WHERE id > ? ORDER BY id LIMIT ?");
          q.bind(1, after);
          q.bind(2, kFoldPage);
          std::vector<history::FoldRow> rows;
          rows.reserve(kFoldPage);
          while (q.executeStep()) rows.push_back(history::ReadFoldRow(q));
          return rows;
        });
        if (!page) {
          st = page.error();
          break;
        }
        if (page->empty()) break;
        after = page->back().id;
        st = worker.ProcessBatch(*page, false, now, false);
      }
    }));
    if (!st) state.SkipWithError(st.error().Message().c_str());
    state.counters["buckets"] = static_cast<double>(f.Count("SELECT COUNT(*) FROM sensor_readings_compact"));
  }
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * n), benchmark::Counter::kIsRate);
}

// --- a device's history ---

OldRows& SharedFiveMillion() {
  if (!FiveMillion()) FiveMillion() = std::make_unique<OldRows>(5 * kMillion);
  return *FiveMillion();
}

void BM_HistoryDeviceBranchesBare(benchmark::State& state) {
  OldRows& f = SharedFiveMillion();
  int64_t rows = 0;
  for (auto _ : state) {
    auto st = f.Db().Try([&](SQLite::Database& c) {
      int64_t got = 0;
      for (auto [sql, value] : {std::pair{"SELECT " + db::TraceRowColumns(false) +
                                              " FROM execution_traces WHERE device_id = ? ORDER BY timestamp DESC "
                                              "LIMIT 3000",
                                          std::string(bench::kYearDeviceId)},
                                std::pair{"SELECT " + db::TraceRowColumns(false) +
                                              " FROM execution_traces WHERE analytics_label = ? ORDER BY timestamp "
                                              "DESC LIMIT 3000",
                                          std::string(bench::kYearDeviceLabel)}}) {
        SQLite::Statement q(c, sql);
        q.bind(1, value);
        while (q.executeStep()) {
          benchmark::DoNotOptimize(db::ReadTraceRow(q));
          ++got;
        }
      }
      return got;
    });
    if (!st) {
      state.SkipWithError(st.error().Message().c_str());
      break;
    }
    rows = *st;
  }
  state.counters["rows"] = static_cast<double>(rows);
}

void BM_HistoryDeviceHistory(benchmark::State& state) {
  OldRows& f = SharedFiveMillion();
  const history::HistoryServices services{f.Db(), f.time};
  size_t rows = 0;
  for (auto _ : state) {
    http::Request req;
    req.params = {{"id", bench::kYearDeviceId}};
    req.rawQuery = "limit=3000";
    http::Response res = history::GetDeviceHistory(services, req);
    if (res.status != 200) {
      state.SkipWithError(res.body.c_str());
      break;
    }
    rows = res.body.size();
  }
  state.counters["bodyBytes"] = static_cast<double>(rows);
}

// --- the system page's statistics ---

// 10,000 standalone sessions ("m_<n>") of ten traces each, one in twenty still RUNNING and one in
// twenty ERROR, with a plan's runs and a test run beside them.
struct Sessions {
  Sessions() : temp("vm_history_sessions") {
    if (!temp.db) throw std::runtime_error(temp.error);
    (void)time.SetTimezone("UTC");
    bench::Must(temp.db->Try([&](SQLite::Database& c) {
      const Time from = std::chrono::system_clock::now() - days(20);
      bench::TraceRowsShape shape{.rows = 100'000, .from = from, .to = from + days(10), .rowsPerSession = 10};
      bench::InsertTraceRows(c, shape);
      c.exec("UPDATE execution_traces SET session_id = 'm_' || substr(session_id, 11)");
      c.exec("BEGIN");
      SQLite::Statement s(
          c, "INSERT INTO sessions (id, type, status, start_time, end_time) VALUES (?, 'MANUAL', ?, ?, ?)");
      for (int i = 0; i < 10'000; ++i) {
        s.reset();
        s.bind(1, "m_" + std::to_string(i));
        s.bind(2, i % 20 == 0 ? "RUNNING" : i % 20 == 1 ? "ERROR" : "COMPLETED");
        const std::string at = db::FormatDbTimeAt(from + std::chrono::minutes(i), hours(0));
        s.bind(3, at);
        s.bind(4, at);
        s.exec();
      }
      c.exec("COMMIT");
      bench::TraceRowsShape plan{.rows = 5'000, .from = from, .to = from + days(1), .plan = "p2"};
      bench::InsertTraceRows(c, plan);
      bench::TraceRowsShape test{
          .rows = 500, .from = from, .to = from + days(1), .plan = "test", .rowsPerSession = 500};
      bench::InsertTraceRows(c, test);
      c.exec("ANALYZE");
    }),
                "sessions");
  }
  bench::TempDatabase temp;
  TimeService time{nullptr};
};

Sessions& SharedSessions() {
  static Sessions s;
  return s;
}

// The statements each handler runs, bare: for the statistics the counts and the counts by
// category and by kind, for both the traces grouped by session and joined to their sessions (with
// the span of each for the trace sessions), and the flagged sessions; for the trace sessions also
// the plans' run histories.
void BareSessionGrouping(benchmark::State& state, bool withTimes) {
  Sessions& f = SharedSessions();
  std::vector<std::string> statements;
  if (!withTimes) {
    statements = {"SELECT COUNT(*) FROM system_events",
                  "SELECT category, COUNT(*) FROM system_events GROUP BY category",
                  "SELECT COUNT(*) FROM execution_traces", "SELECT COUNT(*) FROM sessions",
                  "SELECT " + history::SessionKindSql("id") + " AS kind, COUNT(*) FROM sessions GROUP BY kind"};
  } else {
    statements = {"SELECT id, template_name, status FROM program_run_histories"};
  }
  statements.push_back(std::string("SELECT g.session_id, g.n, g.a, g.b, s.id IS NOT NULL, s.status, CASE WHEN "
                                   "json_valid(s.meta_json) THEN json_extract(s.meta_json, '$.templateName') END "
                                   "FROM (SELECT session_id, COUNT(*) AS n, ") +
                       (withTimes ? "MIN(timestamp) AS a, MAX(timestamp) AS b" : "NULL AS a, NULL AS b") +
                       " FROM execution_traces GROUP BY session_id) g LEFT JOIN sessions s ON s.id = g.session_id");
  statements.push_back("SELECT id, status FROM sessions WHERE status IN ('RUNNING', 'ERROR', 'CRASHED')");
  for (auto _ : state) {
    auto st = f.temp.db->Try([&](SQLite::Database& c) {
      int64_t n = 0;
      for (const std::string& sql : statements) {
        SQLite::Statement q(c, sql);
        // Each value read as SQLite holds it, without a copy.
        while (q.executeStep())
          for (int i = 0; i < q.getColumnCount(); ++i) n += static_cast<int64_t>(*q.getColumn(i).getText() != 0);
      }
      return n;
    });
    if (!st) {
      state.SkipWithError(st.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(*st);
  }
}

void CallController(benchmark::State& state,
                    http::Response (history::SystemEventController::*op)(http::Request&) const) {
  Sessions& f = SharedSessions();
  const history::SystemEventController controller(history::HistoryServices{*f.temp.db, f.time});
  for (auto _ : state) {
    http::Request req;
    http::Response res = (controller.*op)(req);
    if (res.status != 200) {
      state.SkipWithError(res.body.c_str());
      break;
    }
    benchmark::DoNotOptimize(res.body.data());
  }
}

void BM_HistoryDataStatsBare(benchmark::State& state) { BareSessionGrouping(state, false); }
void BM_HistoryDataStats(benchmark::State& state) {
  CallController(state, &history::SystemEventController::GetDataStats);
}
void BM_HistoryTraceSessionsBare(benchmark::State& state) { BareSessionGrouping(state, true); }
void BM_HistoryTraceSessions(benchmark::State& state) {
  CallController(state, &history::SystemEventController::GetTraceSessions);
}

// The order below is the run's order: the 5 M set is made for the device history, then consumed
// by the first 5 M pass.
BENCHMARK(BM_HistoryCompactionBare)->Arg(kMillion)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryCompactionRunOnce)->Arg(kMillion)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryFoldBareGroupBy)->Arg(kMillion)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryFoldNoDelete)->Arg(kMillion)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryDataStatsBare)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryDataStats)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryTraceSessionsBare)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryTraceSessions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryDeviceBranchesBare)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryDeviceHistory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryCompactionBare)->Arg(5 * kMillion)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryCompactionRunOnce)
    ->Arg(5 * kMillion)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
