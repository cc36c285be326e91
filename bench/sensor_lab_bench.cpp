// The sensor lab and the irrigation advisor over a year of readings, each beside the bare
// statements it runs over the same rows.
//
//   vm_bench --benchmark_filter='SensorLab|Advisor'
//
// - A year of 10 sensors read once a minute (5,256,000 trace rows, written with the shared
//   generator's reading data), the part before the hot cutoff also as half-hour buckets: the lab
//   at "daily" over the year (the compact statement and the grouped hot statement), at "raw" over
//   six hours, and the CSV export of a month at "1hour" for 5 sensors.
// - The calibration run over one sensor's archive of a year at one sample a minute (525,600
//   samples, four shots a day: 1,460 cycles) and of five years.
// - The suggested trigger of 1,460 cycles whose baselines spread over 0-100 and over 0-65,535.
//
// VM_SENSOR_LAB_BENCH_DAYS shortens the year of the first set (for a quick look).
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "analytics/irrigation_advisor.h"
#include "analytics/sensor_lab_api.h"
#include "analytics/sensor_service.h"
#include "bench_util.h"
#include "core/time_service.h"
#include "db/device_store.h"
#include "db/time_text.h"
#include "trace_rows_gen.h"

// Named: the benchmarks are compiled as one unit.
namespace sensor_lab_bench {

using namespace vm;
using namespace std::chrono_literals;

const Time kYearEnd = std::chrono::sys_days{std::chrono::year{2026} / 5 / 10};
constexpr int kLabSensors = 10;

int LabDays() {
  const char* v = std::getenv("VM_SENSOR_LAB_BENCH_DAYS");
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : 365;
}

std::string SensorId(int s) { return "lab-" + std::to_string(s); }

// The year of readings, the buckets before the cutoff (180 days before the clock's midnight), the
// ten sensors live, and the service on a clock at the year's end, every zone UTC.
struct LabRows {
  LabRows() : scratch("vm_sensor_lab_bench"), clock(kYearEnd) {
    if (scratch.db == nullptr) throw std::runtime_error(scratch.error);
    time = std::make_unique<TimeService>(nullptr, clock);
    start = kYearEnd - std::chrono::hours(24 * LabDays());
    cutoff = kYearEnd - std::chrono::hours(24 * 180);
    for (int s = 0; s < kLabSensors; ++s) {
      db::Device d;
      d.ID = SensorId(s);
      d.Name = "Sensor " + d.ID;
      d.Type = "SENSOR";
      d.IsEnabled = true;
      d.AnalyticsLabel = "label-" + std::to_string(s);
      d.ResourceRole = "soil_moisture";
      d.DisplayUnit = "%";
      bench::Must(db::InsertDevice(*scratch.db, d), "sensor");
    }
    bench::Must(scratch.db->Try([&](SQLite::Database& c) {
      SQLite::Transaction tx(c);
      SQLite::Statement q(c,
                          "INSERT INTO execution_traces (session_id, timestamp, event_type, data_json) "
                          "VALUES ('run', ?, 'BLOCK_END', ?)");
      SQLite::Statement b(c,
                          "INSERT INTO sensor_readings_compact (device_id, analytics_label, bucket_start, bucket_end, "
                          "sensor_avg, sensor_count) VALUES (?, ?, ?, ?, ?, 30)");
      for (Time t = start; t < kYearEnd; t += 1min) {
        const std::string stamp = db::FormatDbTimeAt(t, 0s);
        const bool bucket = t < cutoff && (t - start) % 30min == 0min;
        for (int s = 0; s < kLabSensors; ++s) {
          const double v = 40 + s + 5 * std::sin(std::chrono::duration<double>(t - start).count() / 3600);
          q.bind(1, stamp);
          q.bind(2, bench::ReadingJson(SensorId(s), "label-" + std::to_string(s), v));
          q.exec();
          q.reset();
          if (bucket) {
            b.bind(1, SensorId(s));
            b.bind(2, "label-" + std::to_string(s));
            b.bind(3, stamp);
            b.bind(4, db::FormatDbTimeAt(t + 30min, 0s));
            b.bind(5, v);
            b.exec();
            b.reset();
          }
        }
      }
      tx.commit();
    }),
                "rows");
    service = std::make_unique<analytics::AnalyticsSensorService>(analytics::AnalyticsSensorService::Options{
        .db = *scratch.db, .time = time.get(), .clock = &clock, .localZone = TimeZone::Utc()});
  }

  std::vector<std::string> Ids(int n) const {
    std::vector<std::string> out;
    for (int s = 0; s < n; ++s) out.push_back(SensorId(s));
    return out;
  }

  // A statement of the lab run bare over the first `sensors` ids and labels and two bound texts:
  // every row stepped and its time and value read.
  int64_t Bare(const std::string& sql, int sensors, const std::string& from, const std::string& to) {
    int64_t n = 0;
    bench::Must(scratch.db->Try([&](SQLite::Database& c) {
      json::Value ids = json::Value::array(), labels = json::Value::array();
      for (int s = 0; s < sensors; ++s) {
        ids.push_back(SensorId(s));
        labels.push_back("label-" + std::to_string(s));
      }
      SQLite::Statement q(c, sql);
      q.bind(1, json::Dump(ids));
      q.bind(2, json::Dump(labels));
      q.bind(3, from);
      q.bind(4, to);
      while (q.executeStep()) {
        benchmark::DoNotOptimize(q.getColumn(2).getString());
        benchmark::DoNotOptimize(q.getColumn(3).getDouble());
        ++n;
      }
    }),
                "bare statement");
    return n;
  }

  int64_t BareHot(const std::string& select, const std::string& group, int sensors, Time from, Time to) {
    return Bare("SELECT device_id, analytics_label, " + select + " FROM execution_traces WHERE " + kSeries +
                    " AND timestamp >= ?3 AND timestamp < ?4 AND sensor_val IS NOT NULL AND event_type = 'BLOCK_END'" +
                    group,
                sensors, db::FormatDbTimeAt(from, 0s).substr(0, 19), db::FormatDbTimeAt(to, 0s).substr(0, 19));
  }

  int64_t BareCompact(int sensors, Time from, Time to) {
    return Bare(std::string("SELECT device_id, analytics_label, bucket_start, sensor_avg FROM sensor_readings_compact "
                            "WHERE ") +
                    kSeries +
                    " AND bucket_start >= ?3 AND bucket_start < ?4 AND sensor_avg IS NOT NULL ORDER BY "
                    "bucket_start ASC",
                sensors, db::FormatDbTimeAt(from, 0s), db::FormatDbTimeAt(to, 0s));
  }

  static constexpr const char* kSeries =
      "((device_id IS NOT NULL AND device_id IN (SELECT value FROM json_each(?1))) OR (analytics_label IS NOT NULL "
      "AND analytics_label IN (SELECT value FROM json_each(?2)) AND analytics_label != ''))";

  bench::TempDatabase scratch;
  ManualClock clock;
  std::unique_ptr<TimeService> time;
  std::unique_ptr<analytics::AnalyticsSensorService> service;
  Time start{};
  Time cutoff{};
};

LabRows& Lab() {
  static LabRows rows;
  return rows;
}

const std::string kDailyHot = "substr(MIN(timestamp), 1, 10) AS bucket, AVG(sensor_val), MIN(timestamp)";
const std::string kDailyGroup =
    " GROUP BY COALESCE(NULLIF(analytics_label, ''), device_id), substr(timestamp, 1, 10) ORDER BY bucket ASC";
const std::string kHourHot = "substr(MIN(timestamp), 1, 13) AS bucket, AVG(sensor_val), MIN(timestamp)";
const std::string kHourGroup =
    " GROUP BY COALESCE(NULLIF(analytics_label, ''), device_id), substr(timestamp, 1, 13) ORDER BY bucket ASC";

void BM_SensorLabDailyYear(benchmark::State& state) {
  LabRows& lab = Lab();
  const auto ids = lab.Ids(kLabSensors);
  for (auto _ : state) {
    auto r = lab.service->GetSensorLab(db::FormatJsonTime(lab.start), db::FormatJsonTime(kYearEnd), ids, "daily");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SensorLabDailyYear)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SensorLabDailyYearBare(benchmark::State& state) {
  LabRows& lab = Lab();
  for (auto _ : state) {
    benchmark::DoNotOptimize(lab.BareCompact(kLabSensors, lab.start, lab.cutoff));
    benchmark::DoNotOptimize(lab.BareHot(kDailyHot, kDailyGroup, kLabSensors, lab.cutoff, kYearEnd));
  }
}
BENCHMARK(BM_SensorLabDailyYearBare)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SensorLabRawSixHours(benchmark::State& state) {
  LabRows& lab = Lab();
  const auto ids = lab.Ids(kLabSensors);
  for (auto _ : state) {
    auto r = lab.service->GetSensorLab(db::FormatJsonTime(kYearEnd - 6h), db::FormatJsonTime(kYearEnd), ids, "raw");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SensorLabRawSixHours)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SensorLabRawSixHoursBare(benchmark::State& state) {
  LabRows& lab = Lab();
  for (auto _ : state)
    benchmark::DoNotOptimize(
        lab.BareHot("timestamp, sensor_val", " ORDER BY timestamp ASC", kLabSensors, kYearEnd - 6h, kYearEnd));
}
BENCHMARK(BM_SensorLabRawSixHoursBare)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SensorLabExportMonthHourly(benchmark::State& state) {
  LabRows& lab = Lab();
  const auto ids = lab.Ids(5);
  for (auto _ : state) {
    auto r =
        lab.service->GetSensorLab(db::FormatJsonTime(kYearEnd - 30 * 24h), db::FormatJsonTime(kYearEnd), ids, "1hour");
    benchmark::DoNotOptimize(analytics::BuildSensorCsv(*r));
  }
}
BENCHMARK(BM_SensorLabExportMonthHourly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SensorLabExportMonthHourlyBare(benchmark::State& state) {
  LabRows& lab = Lab();
  for (auto _ : state) benchmark::DoNotOptimize(lab.BareHot(kHourHot, kHourGroup, 5, kYearEnd - 30 * 24h, kYearEnd));
}
BENCHMARK(BM_SensorLabExportMonthHourlyBare)->Unit(benchmark::kMillisecond)->UseRealTime();

// One sensor's archive of `years` at one sample a minute: four shots a day (a two-minute rise of
// 6 points, then a dryback of 0.02 points a minute).
struct AdvisorArchive {
  explicit AdvisorArchive(int years)
      : root(std::filesystem::temp_directory_path() / ("vm_advisor_bench_" + std::to_string(years))) {
    std::filesystem::create_directories(root);
    SQLite::Database a((root / "slab.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    a.exec("DROP TABLE IF EXISTS raw_traces");
    a.exec(
        "CREATE TABLE raw_traces (id INTEGER PRIMARY KEY AUTOINCREMENT, timestamp DATETIME NOT NULL, sensor_val REAL)");
    SQLite::Transaction tx(a);
    SQLite::Statement q(a, "INSERT INTO raw_traces (timestamp, sensor_val) VALUES (?, ?)");
    const Time from = kYearEnd - std::chrono::hours(24 * 365 * years);
    double v = 40;
    int64_t minute = 0;
    for (Time t = from; t < kYearEnd; t += 1min, ++minute) {
      const int64_t inShot = minute % 360;
      if (inShot == 1 || inShot == 2) {
        v += 3;
      } else if (inShot > 2) {
        v -= 6.0 / 358;
      }
      q.bind(1, db::FormatDbTimeAt(t, 0s));
      q.bind(2, v);
      q.exec();
      q.reset();
    }
    tx.commit();
    samples = minute;
  }
  ~AdvisorArchive() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::filesystem::path root;
  int64_t samples = 0;
};

void BM_AdvisorCalibration(benchmark::State& state) {
  static AdvisorArchive one(1), five(5);
  AdvisorArchive& archive = state.range(0) == 1 ? one : five;
  const analytics::AdvisorService advisor({.db = nullptr, .archivesRoot = archive.root});
  analytics::AdvisorRunRequest r{.analyticsLabel = "slab",
                                 .triggerPct = 40,
                                 .targetPct = 46,
                                 .substrateType = "rockwool",
                                 .irrigationMethod = "drip",
                                 .dataSource = "archive"};
  int64_t cycles = 0;
  for (auto _ : state) {
    auto out = advisor.RunIrrigationCalibration(r);
    if (!out) state.SkipWithError(out.error().Message().c_str());
    cycles = out ? out->cyclesTotal : 0;
  }
  state.counters["samples"] = static_cast<double>(archive.samples);
  state.counters["cycles"] = static_cast<double>(cycles);
}
BENCHMARK(BM_AdvisorCalibration)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AdvisorSuggestedTrigger(benchmark::State& state) {
  std::mt19937 gen(11);
  std::uniform_real_distribution<double> pick(0, static_cast<double>(state.range(0)));
  std::vector<analytics::detectedCycle> cycles(1460);
  for (auto& c : cycles) c.BaselineBefore = pick(gen);
  for (auto _ : state) benchmark::DoNotOptimize(analytics::AdvisorService::findSuggestedTrigger(cycles));
}
BENCHMARK(BM_AdvisorSuggestedTrigger)->Arg(100)->Arg(65535)->Unit(benchmark::kMicrosecond);

}  // namespace sensor_lab_bench
