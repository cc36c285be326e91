// The journal against bare SQLite statements over the same rows, in one run:
//   - the start-up recovery scan over 200 k and 2 M block-end rows of past windows, once with every
//     snapshot present and once with 1,000 windows missing, against a bare SELECT of session_id,
//     timestamp and the two json paths it reads ("$.windowId", "$.programId");
//   - the journal of a day with 50 windows (a window-start and a trigger-fire row each, inside
//     1 M other rows), against its statements run bare: the day's snapshots, the day's scheduler rows
//     and one trigger read per window;
//   - the backfill's reading stage over 1 M rows (bench/trace_rows_gen.h), to set beside
//     BM_HistoryFoldBareGroupBy of bench/history_bench.cpp in the same run;
//   - the live details of a past window of 5,000 rows inside the generator's rows, against the
//     statements it runs for that window, bare. The other rows number VM_BENCH_JOURNAL_LIVE_ROWS
//     (500 k by default; 5 M makes a database of a few GB and takes minutes to write).
//
//   vm_bench --benchmark_filter='Journal|HistoryFoldBareGroupBy'
//   VM_BENCH_JOURNAL_LIVE_ROWS=5000000 vm_bench --benchmark_filter='JournalWindowLive'
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench_util.h"
#include "core/time_service.h"
#include "db/database.h"
#include "db/sql_like.h"
#include "db/time_text.h"
#include "history/backfill.h"
#include "history/compaction.h"
#include "history/journal_aggregator.h"
#include "history/journal_service.h"
#include "history/window_assembly.h"
#include "trace_rows_gen.h"

namespace {

using namespace vm;
using namespace std::chrono;

// Rows, windows and days hang together through these two numbers: 200 k rows make 1,000 windows
// over 50 days, 2 M rows make 10,000 windows over 500 days. Changing either moves the first day of
// WindowRows and the day given to each snapshot.
constexpr int64_t kRowsPerWindow = 200;
constexpr int64_t kWindowsPerDay = 20;

// Runs the callable once and returns its wall time in seconds, the unit SetIterationTime takes.
// The steady clock keeps a system clock adjustment during a long run out of the result.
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
    // Without a database the fixture stays empty but constructed, so a caller has to look at
    // temp.db before using it.
    if (!temp.db) return;
    // The two extra days keep the newest window clear of today: 200 k rows start 52 days back and
    // fill days 0 to 49, so the last one falls three days before today.
    const Time first = floor<days>(system_clock::now()) - days(rows / kRowsPerWindow / kWindowsPerDay + 2);
    (void)temp.db->Try([&](SQLite::Database& c) {
      // One transaction around the whole fill. Outside it SQLite would commit every insert on its
      // own, which makes millions of rows far slower to write.
      c.exec("BEGIN");
      SQLite::Statement q(c,
                          "INSERT INTO execution_traces (session_id, flow_id, timestamp, event_type, node_id, "
                          "node_label, data_json) VALUES (?, 'flow-1', ?, 'BLOCK_END', 'read', 'Read', ?)");
      for (int64_t i = 0; i < rows; ++i) {
        const int64_t window = i / kRowsPerWindow;
        // The offset stays below 80,000 seconds, so with the extra hour the latest row is at
        // 83,599 seconds, 23:13:19, still on its own day. A day takes 4,000 rows, so the offset
        // wraps every 20 days and exactly on a day boundary, never within a window.
        const Time at = first + days(window / kWindowsPerDay) + hours(1) + seconds(i % 80000);
        // A statement that has been stepped must be reset before SQLite accepts new bindings for
        // it.
        q.reset();
        q.bind(1, "p1_flow_0_" + std::to_string(window));
        q.bind(2, db::FormatDbTimeAt(at, seconds(0)));
        // The row carries a window id but no program id, so the plan can be told only from the p1
        // prefix of the session id. The bare scan's '$.programId' is therefore NULL for these
        // rows.
        q.bind(3, R"({"windowId":"w)" + std::to_string(window) + R"(","inputs":{"deviceId":"s-1"},)" +
                      R"("outputs":{"reading_standard":{"val":1.5}}})");
        q.exec();
      }
      const int64_t windows = rows / kRowsPerWindow;
      SQLite::Statement s(c, "INSERT INTO journal_windows (id, date, window_id, status) VALUES (?, ?, ?, 'COMPLETED')");
      // Leaves out the newest windows: with 10,000 windows and 1,000 missing, w0 to w8999 get a
      // snapshot and w9000 to w9999 do not. If missing reaches the number of windows, no snapshot
      // is written.
      for (int64_t w = 0; w + missing < windows; ++w) {
        // Must use the same day arithmetic as the trace rows above, or a snapshot would be dated
        // to another day than the rows of its window.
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
  // Declared before time, because members are initialised in declaration order and time is built
  // from this clock.
  ManualClock clock{system_clock::now()};
  TimeService time{nullptr, clock};
};

// Builds a fresh database for each iteration, so a scan never starts from what an earlier one left
// behind. The reported time is the one handed to SetIterationTime, which covers RunRecoveryScan
// alone; the fill is outside it.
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
    // Starts with a value because the timed lambda returns nothing and can only assign its result
    // to a variable that exists already.
    Result<int64_t> n = int64_t{0};
    state.SetIterationTime(SecondsOf([&] { n = agg.RunRecoveryScan(); }));
    if (!n)
      state.SkipWithError(n.error().Message().c_str());
    else
      state.counters["recovered"] = static_cast<double>(*n);
  }
}

// Baseline for the recovery scan over the same fixture with every snapshot present. Stepping a row
// makes SQLite evaluate both json_extract columns, so their cost is included although only the
// session id is read. The fixture writes nothing but BLOCK_END rows, so the rows counter should
// equal the argument.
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
    // One instant serves the generator's range, the windows' midnight and the date asked for
    // later. Reading the clock again after the long fill could put the date on the next day, where
    // the 50 windows are not.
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
        // Windows start ten minutes apart from midnight UTC, the last at 08:10, so the 50 stay
        // within one day. Depending on the hour of the run, some lie in the future.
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
      // Set in the same transaction as the windows, so the database already counts as backfilled
      // when a journal service first opens it.
      c.exec("INSERT INTO system_settings (key, value) VALUES ('analytics.backfill_completed', 'x')");
      c.exec("COMMIT");
    });
    date = history::FormatJournalDate(year_month_day(floor<days>(now)));
  }
  bench::TempDatabase temp;
  TimeService time{nullptr};
  std::string date;
};

// Built at the first call and kept for the whole run, so both day benchmarks read the same rows
// and a filter that excludes them pays nothing. The call sits before the timed loop, which keeps
// the fill out of the result.
DayRows& SharedDay() {
  static DayRows rows;
  return rows;
}

void BM_JournalDay(benchmark::State& state) {
  DayRows& f = SharedDay();
  history::AnalyticsJournalService journal(*f.temp.db, f.time);
  for (auto _ : state) {
    // The check for 50 windows keeps a failed or empty answer from passing as a fast one. The
    // result is tested before its Windows, and Windows before its size.
    auto day = journal.GetJournalForDay(f.date);
    if (!day || !day->Windows || day->Windows->size() != 50) state.SkipWithError("not 50 windows");
  }
}

void BM_JournalDayBare(benchmark::State& state) {
  DayRows& f = SharedDay();
  // The range is in Unix seconds, start included and end excluded, as the comparisons below use
  // it. It comes from the service itself so that both benchmarks ask for the same day.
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
        // Prepared anew for each window, so one iteration pays for 50 preparations and 50 separate
        // searches for a window id inside the JSON text.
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

// Fills a new database for each iteration with rows 400 to 200 days old and times only
// BackfillSensorReadings. The workers are built beforehand, the backfill last because it takes the
// other two.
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
    double wall = 0;
    // The thread's own CPU beside the wall time: on a busy disk the log's writes and syncs wait.
    state.counters["cpu_ms"] =
        bench::ThreadMillis([&] { wall = SecondsOf([&] { outcome = backfill.BackfillSensorReadings(); }); });
    state.SetIterationTime(wall);
    if (!outcome) state.SkipWithError(outcome.error().Message().c_str());
  }
  // A rate counter is divided by the measured time, here the manual wall time: 1,000,000 rows in 4
  // seconds would show as 250,000 per second.
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)), benchmark::Counter::kIsRate);
}

// The generator's rows over the 30 days before yesterday, and window "wl" of plan p1 on the tenth
// day before today: its start and its trigger for flow f1, then 4,998 run events of f1 a second
// apart (four readings of ten sensors to one pump row).
constexpr int64_t kLiveWindowRows = 5'000;

// An unset variable, text that is not a number, zero and a negative number all give 500,000, since
// atoll returns 0 when it finds no digits.
int64_t LiveRows() {
  const char* v = std::getenv("VM_BENCH_JOURNAL_LIVE_ROWS");
  const int64_t n = v ? std::atoll(v) : 0;
  return n > 0 ? n : 500'000;
}

struct LiveRowsSet {
  explicit LiveRowsSet(int64_t others) : temp("vm_journal_live_bench") {
    if (!temp.db) return;
    const Time today = floor<days>(system_clock::now());
    // The window opens at 08:00 and its last row, 4,999 seconds later, is at 09:23:19, before the
    // windowEnd of 10:00 and on the same day.
    const Time start = today - days(10) + hours(8);
    date = history::FormatJournalDate(year_month_day(floor<days>(start)));
    (void)temp.db->Try([&](SQLite::Database& c) {
      bench::TraceRowsShape shape;
      shape.rows = others;
      // These 30 days enclose the window's day, so its rows have to be found among others of the
      // same period.
      shape.from = today - days(31);
      shape.to = today - days(1);
      bench::InsertTraceRows(c, shape);
      c.exec("BEGIN");
      SQLite::Statement q(c,
                          "INSERT INTO execution_traces (session_id, flow_id, timestamp, event_type, node_id, "
                          "node_label, data_json) VALUES (?, ?, ?, ?, ?, ?, ?)");
      auto row = [&](const std::string& session, const char* flow, Time at, const char* type, const char* node,
                     const std::string& data) {
        q.reset();
        q.bind(1, session);
        q.bind(2, flow);
        q.bind(3, db::FormatDbTimeAt(at, seconds(0)));
        q.bind(4, type);
        q.bind(5, node);
        q.bind(6, std::string("Node ") + node);
        q.bind(7, data);
        q.exec();
      };
      // Kept without its braces so that the start row can use it as it is and the trigger row can
      // append its own fields.
      const std::string header =
          R"("windowId":"wl","windowName":"Live","windowStart":"08:00","windowEnd":"10:00","programId":"p1",)"
          R"("programName":"Plan p1")";
      row("p1_window_wl", "", start, "WINDOW_START", "wl", "{" + header + "}");
      row("p1_window_wl", "", start + seconds(1), "TRIGGER_FIRE", "wl",
          "{" + header + R"(,"triggerId":"t1","triggerName":"Morning","behavior":"continue","flowIds":["f1"],)" +
              R"("flowNames":["Feed"]})");
      // The p1_flow_ start matters: the bare statements for run events and loop exits recognise
      // the plan by that session prefix.
      const std::string session = "p1_flow_0_" + std::to_string(UnixSeconds(start)) + "_run";
      int pumpTurn = 0;
      for (int64_t i = 2; i < kLiveWindowRows; ++i) {
        const Time at = start + seconds(i);
        std::string data;
        const char* node = "read";
        if (i % 5 == 4) {
          // Switches come in pairs for one pump: i = 4 turns number 0 on and i = 9 turns it off,
          // then i = 14 and 19 do the same for number 1. The text appended below closes the inputs
          // object, so ActuatorInputs has to leave it open.
          const bool on = pumpTurn++ % 2 == 0;
          data = R"({"windowId":"wl","inputs":)" + bench::ActuatorInputs(static_cast<int>(i / 10 % 5), on) +
                 R"(},"outputs":{"success":true,"targetMl":25,"duration":5}})";
          node = "pump";
        } else {
          // Rows whose i ends in 4 or 9 went to the pump, so the readings come from the other
          // eight ids. Values repeat every 40 rows; i = 7 gives s-7 and 30.7.
          data = bench::ReadingJson("s-" + std::to_string(i % 10), "soil_" + std::to_string(i % 10),
                                    30.0 + static_cast<double>(i % 40) * 0.1);
          // Puts the window id in front by dropping the object's opening brace and writing a new
          // one, which needs ReadingJson to return a non-empty object starting with that brace.
          data = R"({"windowId":"wl",)" + data.substr(1);
        }
        row(session, "f1", at, "BLOCK_END", node, data);
      }
      c.exec("COMMIT");
    });
  }
  static int64_t UnixSeconds(Time t) { return duration_cast<seconds>(t.time_since_epoch()).count(); }

  bench::TempDatabase temp;
  TimeService time{nullptr};
  std::string date;
};

LiveRowsSet& SharedLive() {
  static LiveRowsSet rows(LiveRows());
  return rows;
}

void BM_JournalWindowLive(benchmark::State& state) {
  LiveRowsSet& f = SharedLive();
  if (!f.temp.db) {
    state.SkipWithError(f.temp.error.c_str());
    return;
  }
  history::AnalyticsJournalService journal(*f.temp.db, f.time);
  std::size_t entries = 0;
  for (auto _ : state) {
    auto d = journal.GetWindowDetailsLive("wl", f.date, "p1");
    // Requires exactly the one trigger the fixture wrote and some content, so a lookup that misses
    // the window ends the benchmark instead of reporting a quick time.
    if (!d || d->Triggers.size() != 1 || d->Empty()) {
      state.SkipWithError("the window's details are missing");
      break;
    }
    entries = d->Controlled.size() + d->Telemetry.size() + d->Resources.size();
  }
  state.counters["entries"] = static_cast<double>(entries);
}

// The five statements the live details run for this window (the start row, its last row of the
// day, the triggers, strategy A's run events and the loop exits; the fallback day and strategy B
// find nothing to do here), with the same text and values, every column read, nothing decoded.
void BM_JournalWindowLiveBare(benchmark::State& state) {
  LiveRowsSet& f = SharedLive();
  if (!f.temp.db) {
    state.SkipWithError(f.temp.error.c_str());
    return;
  }
  const std::string unix = "CAST(strftime('%s', timestamp) as integer)";
  // Two ranges in one condition: the text pair compares the stored stamps as they are, and the
  // strftime pair then decides to the second. Its four placeholders must be bound in this order,
  // which bindRange does.
  const std::string dayCondition = " AND timestamp >= ? AND timestamp < ? AND " + unix + " >= ? AND " + unix + " < ?";
  const std::string program =
      std::string(" AND (session_id LIKE ? ") + db::kLikeEscape + " OR json_extract(data_json, '$.programId') = ?)";
  struct Range {
    std::string low, high;
    int64_t start, end;
  };
  // Widens the text bounds by 48 hours on both sides, so a stamp whose written form differs from
  // UTC by an offset still passes to the exact check. They are cut to 19 characters, the length of
  // a date and time down to the second.
  auto rangeOf = [](int64_t start, int64_t end) {
    return Range{db::FormatDbTimeAt(Time(seconds(start)) - hours(48), seconds(0)).substr(0, 19),
                 db::FormatDbTimeAt(Time(seconds(end)) + hours(48), seconds(0)).substr(0, 19), start, end};
  };
  // Takes the first free placeholder and returns the next one: from 3 it fills 3 to 6 and returns
  // 7, where the events statement goes on with its session prefix.
  auto bindRange = [](SQLite::Statement& q, int i, const Range& r) {
    q.bind(i++, r.low);
    q.bind(i++, r.high);
    q.bind(i++, r.start);
    q.bind(i++, r.end);
    return i;
  };
  const history::DayRange day = history::AnalyticsJournalService(*f.temp.db, f.time).DayRangeOf(f.date);
  const Range whole = rangeOf(day.start, day.end);
  // Reads every column as text, so SQLite has to produce each value, and returns the number of
  // rows.
  auto drain = [](SQLite::Statement& q) {
    int64_t n = 0;
    while (q.executeStep()) {
      for (int i = 0; i < q.getColumnCount(); ++i) benchmark::DoNotOptimize(q.getColumn(i).getText());
      ++n;
    }
    return n;
  };
  int64_t rows = 0;
  for (auto _ : state) {
    rows = 0;
    (void)f.temp.db->Try([&](SQLite::Database& c) {
      SQLite::Statement start(c,
                              "SELECT timestamp, data_json FROM execution_traces WHERE event_type = 'WINDOW_START' "
                              "AND json_extract(data_json, '$.windowId') = ? AND json_extract(data_json, "
                              "'$.programId') = ?" +
                                  dayCondition + " ORDER BY id DESC LIMIT 1");
      start.bind(1, "wl");
      start.bind(2, "p1");
      bindRange(start, 3, whole);
      // Stays 0 when there is no start row or its stamp cannot be read. The search for the last
      // row then begins at the Unix epoch rather than at the window's start.
      int64_t startAt = 0;
      if (start.executeStep()) {
        const std::optional<Time> at = history::StoredInstant(start.getColumn(0).getText());
        startAt = at ? LiveRowsSet::UnixSeconds(*at) : 0;
      }
      SQLite::Statement last(
          c, "SELECT timestamp FROM execution_traces WHERE json_extract(data_json, '$.windowId') = ?" + dayCondition +
                 " ORDER BY timestamp DESC LIMIT 1");
      last.bind(1, "wl");
      bindRange(last, 2, rangeOf(startAt, day.end));
      rows += drain(last);
      SQLite::Statement triggers(c,
                                 "SELECT timestamp, data_json FROM execution_traces WHERE event_type = "
                                 "'TRIGGER_FIRE' AND json_extract(data_json, '$.windowId') = ? AND "
                                 "(json_extract(data_json, '$.programId') = ? OR session_id LIKE ? " +
                                     std::string(db::kLikeEscape) + ")" + dayCondition + " ORDER BY id ASC");
      triggers.bind(1, "wl");
      triggers.bind(2, "p1");
      // An underscore in a LIKE pattern matches any single character, and this prefix holds two,
      // hence LikePrefix here and kLikeEscape in the statement.
      triggers.bind(3, db::LikePrefix("p1_window_"));
      bindRange(triggers, 4, whole);
      rows += drain(triggers);
      SQLite::Statement events(
          c,
          "SELECT flow_id, timestamp, event_type, node_label, data_json FROM execution_traces WHERE flow_id IN "
          "(SELECT value FROM json_each(?)) AND event_type IN ('BLOCK_END', 'SENSOR_READ', 'CONDITION', "
          "'ACTUATOR_SET') AND json_extract(data_json, '$.windowId') = ?" +
              dayCondition + program + " ORDER BY id ASC");
      // The flows go in as one JSON array, so the statement keeps a single placeholder however
      // many there are.
      events.bind(1, R"(["f1"])");
      events.bind(2, "wl");
      int i = bindRange(events, 3, whole);
      events.bind(i++, db::LikePrefix("p1_flow_"));
      events.bind(i++, "p1");
      rows += drain(events);
      // The fixture writes no LOOP_EXIT row for this window, so what is measured here is the cost
      // of looking for one.
      SQLite::Statement exits(c,
                              "SELECT flow_id, timestamp, data_json FROM execution_traces WHERE event_type = "
                              "'LOOP_EXIT' AND json_extract(data_json, '$.windowId') = ?" +
                                  dayCondition + program);
      exits.bind(1, "wl");
      i = bindRange(exits, 2, whole);
      exits.bind(i++, db::LikePrefix("p1_flow_"));
      exits.bind(i++, "p1");
      rows += drain(exits);
    });
  }
  // With the window inside the day's range, its own rows add up to 5,000: one last row, one
  // trigger and 4,998 run events. The start row is read but not counted.
  state.counters["rows"] = static_cast<double>(rows);
}

}  // namespace

// One iteration each, because every iteration writes its whole database again before the part that
// is timed.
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
// The benchmark does not read this argument; it puts the number of surrounding rows into the
// reported name. SharedLive calls LiveRows itself, so both follow the same environment variable.
BENCHMARK(BM_JournalWindowLiveBare)->Arg(LiveRows())->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JournalWindowLive)->Arg(LiveRows())->Unit(benchmark::kMillisecond);
