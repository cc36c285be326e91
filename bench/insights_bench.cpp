// The analytics questions against their bare statements over the same rows, in one run:
//   - an insight question over a year of frozen windows (7,300 insight sessions of 50 labels, 3
//     criteria, 2 targets) against its funnel statement alone, stepping through the same rows (the
//     statement reads only the facts of the request's labels, which SQLite has parsed already for
//     the conditions, rather than each window's whole fact texts);
//   - the dashboard's statistics of 10 labelled sensors, each read once a minute (trace rows of
//     bench/trace_rows_gen.h's reading form), against the same indexed statements run bare. The
//     span is VM_BENCH_TILE_DAYS days (default 30: 432 k rows); a year, 5.3 M rows, needs about
//     6 GB of temporary disk for the file and its write-ahead log;
//   - a labelled device's current value as two newest-first single-row lookups (the device's own
//     index and the label's), the newer one winning, against the one OR statement, which sorts
//     every row of the group.
//
//   vm_bench --benchmark_filter='Insights|DashboardStats|CurrentValue'
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "analytics/dashboard_stats.h"
#include "analytics/insight_service.h"
#include "analytics/insight_sql.h"
#include "bench_util.h"
#include "core/json.h"
#include "core/time_service.h"
#include "db/database.h"
#include "db/device_store.h"
#include "db/time_text.h"
#include "trace_rows_gen.h"

namespace {

using namespace vm;
using namespace std::chrono;

constexpr int kSessions = 7300;  // 20 windows a day for a year
constexpr int kLabels = 50;
constexpr int kSensors = 10;

// A year of frozen windows, their facts written in the journal's form (labels in byte order).
struct InsightRows {
  InsightRows() : temp("vm_insights_bench") {
    if (!temp.db) return;
    const Time first = floor<days>(system_clock::now()) - days(366);
    (void)temp.db->Try([&](SQLite::Database& c) {
      c.exec("BEGIN");
      SQLite::Statement q(c,
                          "INSERT INTO insight_sessions (id, program_id, window_id, date, timestamp, template_name, "
                          "window_name, window_start, window_end, sensors_json, actuators_json) VALUES (?, 'p1', ?, "
                          "?, ?, 'Plan', ?, '08:00', '09:00', ?, ?)");
      for (int i = 0; i < kSessions; ++i) {
        const Time at = first + days(i / 20) + minutes(30 * (i % 20));
        std::map<std::string, json::Value> sensors, actuators;
        for (int l = 0; l < kLabels; ++l) {
          const double start = (i * 7 + l * 13) % 100 / 10.0;
          sensors["label_" + std::to_string(l)] = json::Value::object(
              {{"start", start}, {"end", start + 0.5}, {"peak", start + 0.8}, {"unit", "mS/cm"}, {"role", "ec"}});
          if (l % 5 == 0)
            actuators["pump_" + std::to_string(l)] = json::Value::object({{"total_ml", 10 + i % 40},
                                                                          {"doses", 1 + i % 3},
                                                                          {"duration", 5},
                                                                          {"unit", "ml"},
                                                                          {"role", "nutrient"},
                                                                          {"action", "DOSE"}});
        }
        json::Value s = json::Value::object(), a = json::Value::object();
        for (auto& [k, v] : sensors) s[k] = v;
        for (auto& [k, v] : actuators) a[k] = v;
        const std::string window = "w" + std::to_string(i % 20);
        const std::string date = db::FormatDbTimeAt(at, seconds(0)).substr(0, 10);
        q.reset();
        q.bind(1, window + "_" + date + "_p1");
        q.bind(2, window);
        q.bind(3, date);
        q.bind(4, db::FormatDbTimeAt(at, seconds(0)));
        q.bind(5, "Window " + window);
        q.bind(6, json::Dump(s));
        q.bind(7, json::Dump(a));
        q.exec();
      }
      c.exec("COMMIT");
    });
  }
  bench::TempDatabase temp;
};

InsightRows& Insights() {
  static InsightRows rows;
  return rows;
}

const std::vector<analytics::Criterion>& Criteria() {
  static const std::vector<analytics::Criterion> c = {
      {"label_0", 5, 2.5, 0, "start"}, {"label_1", 5, 5, 1, "end"}, {"label_2", 4, 4, 2, "peak"}};
  return c;
}
const std::vector<analytics::TargetResource> kTargets = {{"pump_0", "ml"}, {"label_3", "end"}};

// The funnel statement as the engine runs it: the facts of the request's labels, the criteria's
// conditions, the newest 500.
void BM_InsightsFunnelBare(benchmark::State& state) {
  auto& rows = Insights();
  if (!rows.temp.db) return state.SkipWithError(rows.temp.error.c_str());
  const std::vector<std::string> sensorLabels = {"label_0", "label_1", "label_2", "pump_0", "label_3"};
  const std::vector<std::string> actuatorLabels = {"pump_0", "label_3"};
  std::string sql =
      "SELECT id, program_id, window_id, date, timestamp, template_name, window_name, window_start, window_end";
  for (std::size_t i = 0; i < sensorLabels.size(); ++i) sql += ", json_extract(sensors_json, ?)";
  for (std::size_t i = 0; i < actuatorLabels.size(); ++i)
    sql += ", CASE WHEN json_valid(actuators_json) THEN json_extract(actuators_json, ?) END";
  sql += std::string(" FROM insight_sessions WHERE ") + analytics::kValidSensorFacts;
  for (std::size_t i = 0; i < Criteria().size(); ++i) sql += std::string(" AND ") + analytics::kCriterionCondition;
  sql += " ORDER BY timestamp DESC LIMIT 500";
  const int columns = 9 + static_cast<int>(sensorLabels.size() + actuatorLabels.size());
  int64_t matched = 0;
  for (auto _ : state) {
    rows.temp.db->With([&](SQLite::Database& c) {
      SQLite::Statement q(c, sql);
      int next = 1;
      for (const auto& l : sensorLabels) q.bind(next++, "$.\"" + l + "\"");
      for (const auto& l : actuatorLabels) q.bind(next++, "$.\"" + l + "\"");
      for (const auto& cr : Criteria()) next = analytics::BindCriterion(q, next, cr);
      matched = 0;
      while (q.executeStep()) {
        for (int i = 0; i < columns; ++i) benchmark::DoNotOptimize(q.getColumn(i).getText());
        ++matched;
      }
    });
  }
  state.counters["matched"] = static_cast<double>(matched);
}

void BM_InsightsGetInsights(benchmark::State& state) {
  auto& rows = Insights();
  if (!rows.temp.db) return state.SkipWithError(rows.temp.error.c_str());
  analytics::AnalyticsInsightService service(*rows.temp.db);
  int64_t matched = 0;
  for (auto _ : state) {
    auto r = service.GetInsights(Criteria(), kTargets);
    if (!r) return state.SkipWithError(r.error().Message().c_str());
    matched = r->Summary.MatchCount;
    benchmark::DoNotOptimize(r);
  }
  state.counters["matched"] = static_cast<double>(matched);
}

// `perSensor` minutes of readings of every tile from `from` on, in one transaction.
void InsertTileReadings(SQLite::Database& c, Time from, int64_t perSensor) {
  SQLite::Transaction tx(c);
  SQLite::Statement insert(c,
                           "INSERT INTO execution_traces (session_id, timestamp, data_json, flow_id, event_type, "
                           "node_id, node_label) VALUES (?1, ?2, ?3, 'flow-1', 'BLOCK_END', 'read', 'Read')");
  for (int64_t m = 0; m < perSensor; ++m) {
    const std::string session = "p1_flow_0_" + std::to_string(m / 50);
    const std::string stamp = db::FormatDbTimeAt(from + minutes(m), seconds(0));
    for (int s = 0; s < kSensors; ++s) {
      const std::string id = "tile-" + std::to_string(s) + (m < perSensor / 10 ? "-old" : "");
      insert.reset();
      insert.bind(1, session);
      insert.bind(2, stamp);
      insert.bind(3, bench::ReadingJson(id, "tile_label_" + std::to_string(s), 20 + (m % 100) * 0.01));
      insert.exec();
    }
  }
  tx.commit();
}

// Ten labelled sensors read once a minute for a year, each in the recorder's reading form; the
// first tenth of each series under the id of the probe it replaced.
struct DashboardRows {
  DashboardRows() : temp("vm_dashboard_bench") {
    if (!temp.db) return;
    now = system_clock::now();
    const char* span = std::getenv("VM_BENCH_TILE_DAYS");
    const Time from = now - days(span != nullptr ? std::max(1, std::atoi(span)) : 30);
    const int64_t perSensor = duration_cast<minutes>(now - from).count();
    (void)temp.db->Try([&](SQLite::Database& c) {
      InsertTileReadings(c, from, perSensor);
      c.exec("ANALYZE");
    });
    for (int s = 0; s < kSensors; ++s) {
      db::Device d;
      d.ID = "tile-" + std::to_string(s);
      d.Name = "Tile " + std::to_string(s);
      d.AnalyticsLabel = "tile_label_" + std::to_string(s);
      d.Type = "SENSOR";
      (void)db::InsertDevice(*temp.db, d);
      ids.push_back(d.ID);
    }
  }
  bench::TempDatabase temp;
  Time now;
  std::vector<std::string> ids;
};

DashboardRows& Dashboard() {
  static DashboardRows rows;
  return rows;
}

std::string Text(Time t) { return db::FormatDbTimeAt(t, seconds(0)); }

void BM_DashboardStatsBare(benchmark::State& state) {
  auto& rows = Dashboard();
  if (!rows.temp.db) return state.SkipWithError(rows.temp.error.c_str());
  const std::string from = Text(rows.now - hours(24));
  for (auto _ : state) {
    rows.temp.db->With([&](SQLite::Database& c) {
      SQLite::Statement dev(c, "SELECT id, analytics_label FROM devices WHERE id IN (SELECT value FROM json_each(?))");
      json::Value list = json::Value::array();
      for (const auto& id : rows.ids) list.push_back(id);
      dev.bind(1, json::Dump(list));
      while (dev.executeStep()) benchmark::DoNotOptimize(dev.getColumn(1).getText());
      const std::string cond = "(device_id = ? OR (analytics_label = ? AND analytics_label != ''))";
      for (int s = 0; s < kSensors; ++s) {
        const std::string id = rows.ids[static_cast<std::size_t>(s)], label = "tile_label_" + std::to_string(s);
        // The average, then the period's first reading.
        for (const char* tail : {"", " ORDER BY timestamp ASC LIMIT 1"}) {
          SQLite::Statement q(c, std::string(*tail ? "SELECT sensor_val" : "SELECT AVG(sensor_val)") +
                                     " FROM execution_traces WHERE " + cond +
                                     " AND timestamp >= ? AND sensor_val IS NOT NULL" + tail);
          q.bind(1, id);
          q.bind(2, label);
          q.bind(3, from);
          q.executeStep();
        }
        for (const char* branch : {"device_id = ?", "(analytics_label = ? AND analytics_label != '')"}) {
          SQLite::Statement cur(c, std::string("SELECT sensor_val, timestamp FROM execution_traces WHERE ") + branch +
                                       " AND sensor_val IS NOT NULL ORDER BY timestamp DESC LIMIT 1");
          cur.bind(1, std::string(branch).starts_with("device") ? id : label);
          cur.executeStep();
        }
      }
    });
  }
}

void BM_DashboardStats(benchmark::State& state) {
  auto& rows = Dashboard();
  if (!rows.temp.db) return state.SkipWithError(rows.temp.error.c_str());
  ManualClock clock(rows.now);
  TimeService time(nullptr, clock);
  const analytics::DashboardStatsServices s{*rows.temp.db, time, clock, TimeZone::Utc()};
  json::Value list = json::Value::array();
  for (const auto& id : rows.ids) list.push_back(id);
  http::Request req;
  req.body = json::Dump(json::Value::object({{"deviceIds", list}, {"periodHours", 24}}));
  for (auto _ : state) {
    http::Response r = analytics::GetDashboardStats(s, req);
    if (r.status != 200) return state.SkipWithError("not 200");
    benchmark::DoNotOptimize(r.body);
  }
}

// The current value of one labelled tile: the two lookups against the OR form.
void BM_CurrentValue(benchmark::State& state) {
  auto& rows = Dashboard();
  if (!rows.temp.db) return state.SkipWithError(rows.temp.error.c_str());
  const bool orForm = state.range(0) == 1;
  double value = 0;
  for (auto _ : state) {
    rows.temp.db->With([&](SQLite::Database& c) {
      if (orForm) {
        SQLite::Statement q(c,
                            "SELECT sensor_val FROM execution_traces WHERE (device_id = ? OR (analytics_label = ? AND "
                            "analytics_label != '')) AND sensor_val IS NOT NULL ORDER BY timestamp DESC LIMIT 1");
        q.bind(1, "tile-3");
        q.bind(2, "tile_label_3");
        if (q.executeStep()) value = q.getColumn(0).getDouble();
        return;
      }
      std::string newest;
      for (int branch = 0; branch < 2; ++branch) {
        SQLite::Statement q(c, std::string("SELECT sensor_val, timestamp FROM execution_traces WHERE ") +
                                   (branch == 0 ? "device_id = ?" : "(analytics_label = ? AND analytics_label != '')") +
                                   " AND sensor_val IS NOT NULL ORDER BY timestamp DESC LIMIT 1");
        q.bind(1, branch == 0 ? "tile-3" : "tile_label_3");
        if (q.executeStep() && q.getColumn(1).getString() > newest) {
          newest = q.getColumn(1).getString();
          value = q.getColumn(0).getDouble();
        }
      }
    });
  }
  state.counters["value"] = value;
}

}  // namespace

BENCHMARK(BM_InsightsFunnelBare)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InsightsGetInsights)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DashboardStatsBare)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DashboardStats)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurrentValue)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
