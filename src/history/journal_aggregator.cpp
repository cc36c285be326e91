/*
 * Turns ended windows into two stored rows: a snapshot holding the window's details as JSON, and
 * an insight row with facts per label read back from that JSON. A window end queues a task that
 * waits for the run records marked at that moment, builds both rows and saves them in one
 * transaction. A recovery thread does the same in batches for past days whose snapshot id is not
 * stored. Both paths share BuildSnapshot and InsightOf. Stop ends the recovery thread first and
 * then drains the queue.
 */
#include "history/journal_aggregator.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <cmath>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "core/json.h"
#include "core/log.h"
#include "db/database.h"
#include "db/field_table.h"
#include "db/sql_values.h"
#include "db/time_text.h"
#include "history/window_assembly.h"

namespace vm::history {
namespace {

using namespace std::chrono;

// The plain values are dropped and the points thinned, so the saved details carry the parameter's
// curve in its points.
void CompressSeries(std::vector<double>& plain, std::vector<SparklinePoint>& points) {
  plain.clear();
  points = CompressSparkline(points);
}

// Columns and placeholders come from the same field table that later binds the values, which keeps
// their order in step. OR REPLACE deletes a row that conflicts on a unique key before it inserts
// the new one.
std::string SnapshotInsertSql() {
  const auto& table = JournalWindow::Table();
  return "INSERT OR REPLACE INTO journal_windows (" + table.Columns() + ") VALUES (" + table.Placeholders() + ")";
}

constexpr const char* kInsightInsertSql =
    "INSERT OR REPLACE INTO insight_sessions (id, program_id, window_id, date, timestamp, template_name, "
    "window_name, window_start, window_end, sensors_json, actuators_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// The indexes 1 to 11 follow the column order of kInsightInsertSql; a column added or moved there
// must be changed here as well. The timestamp is formatted with the offset the zone has at that
// instant, so rows on both sides of a clock change can carry different offsets.
void BindInsight(SQLite::Statement& q, const InsightSession& s, const TimeZone& zone) {
  q.bind(1, s.ID);
  q.bind(2, s.ProgramID);
  q.bind(3, s.WindowID);
  q.bind(4, s.Date);
  q.bind(5, db::FormatDbTimeAt(s.Timestamp, zone.OffsetAt(s.Timestamp)));
  q.bind(6, s.TemplateName);
  q.bind(7, s.WindowName);
  q.bind(8, s.WindowStart);
  q.bind(9, s.WindowEnd);
  q.bind(10, s.SensorsJSON);
  q.bind(11, s.ActuatorsJSON);
}

void SaveSnapshotRow(SQLite::Database& c, const JournalWindow& w) {
  SQLite::Statement q(c, SnapshotInsertSql());
  JournalWindow::Table().Bind(q, w, 1, db::FormatDbTime);
  q.exec();
}

void SaveInsightRow(SQLite::Database& c, const InsightSession& s, const TimeZone& zone) {
  SQLite::Statement q(c, kInsightInsertSql);
  BindInsight(q, s, zone);
  q.exec();
}

// The recovery scan's rebuilt windows are saved this many to a write transaction (or fewer, once
// their details reach kRebuildBatchBytes): one commit per window cost more than the rebuild.
constexpr std::size_t kRebuildBatchWindows = 50;
// 16 shifted left by 20 is 16,777,216 bytes, 16 MiB.
constexpr std::size_t kRebuildBatchBytes = 16u << 20;

// "HH:MM" or "H:MM" of `date` in `zone`, through the scheduler's rule for clock-change days.
std::optional<Time> WindowStartInstant(const std::string& date, const std::string& start, const TimeZone& zone) {
  const auto ymd = ParseJournalDate(date);
  const std::size_t colon = start.find(':');
  // One or two characters before the colon and exactly two after it: "7:05" has its colon at 1 and
  // size 4, which fits, while "07:5" would need size 5 and is refused. InsightOf then falls back
  // to the creation time.
  if (!ymd || colon == std::string::npos || colon == 0 || colon > 2 || start.size() != colon + 3) return std::nullopt;
  int h = 0;
  for (std::size_t i = 0; i < colon; ++i) {
    if (start[i] < '0' || start[i] > '9') return std::nullopt;
    h = h * 10 + (start[i] - '0');
  }
  if (start[colon + 1] < '0' || start[colon + 1] > '9' || start[colon + 2] < '0' || start[colon + 2] > '9')
    return std::nullopt;
  const int m = (start[colon + 1] - '0') * 10 + (start[colon + 2] - '0');
  if (h > 23 || m > 59) return std::nullopt;
  return scheduling::InstantOfLocalTime(zone, *ymd, h, m);
}

json::Value Facts(const std::map<std::string, json::Value>& byLabel) {
  json::Value obj = json::Value::object();
  for (const auto& [label, fact] : byLabel) obj[label] = fact;  // std::map: ascending byte order
  return obj;
}

// Window w1 on day D of program p7 gives w1_D_p7, and w1_D without a program. RunRecoveryScan
// compares these ids with the stored ones, so a changed form would make windows already saved
// count as missing.
std::string SnapshotId(const std::string& windowId, const std::string& date, const std::string& programId) {
  std::string id = windowId + "_" + date;
  if (!programId.empty()) id += "_" + programId;
  return id;
}

// A text of the scan's two-path extract, `["<windowId>",<programId>]` as SQLite renders it, that is
// a JSON string from `at` on without escapes: cut out as it stands. Answers 1 when cut, 0 for
// another value, -1 when the string has escapes and needs the parser.
int CutPlainString(std::string_view s, std::size_t at, std::size_t& end, std::string& out) {
  if (at >= s.size() || s[at] != '"') return 0;
  // Whichever comes first decides: a quote met before any backslash must be the closing one,
  // because an escaped quote has its backslash in front of it.
  const std::size_t close = s.find_first_of("\"\\", at + 1);
  if (close == std::string_view::npos || s[close] == '\\') return -1;
  out.assign(s.substr(at + 1, close - at - 1));
  end = close + 1;
  return 1;
}

// The window id and the program id (when it is a text) of the scan's extract. Answers false when
// the window id is not a text.
bool ReadScanPaths(std::string_view pair, std::string& windowId, std::string& programId) {
  windowId.clear();
  programId.clear();
  std::size_t end = 0;
  int first = pair.starts_with('[') ? CutPlainString(pair, 1, end, windowId) : -1;
  if (first == 0) return false;
  // In ["w1","p7"] the first cut takes positions 1 to 4 and leaves end at the comma, 5, so the
  // second cut starts at 6. For ["w1",null] the second cut answers 0, which is still a success
  // with an empty program id.
  if (first == 1 && end < pair.size() && pair[end] == ',') {
    std::size_t after = 0;
    const int second = CutPlainString(pair, end + 1, after, programId);
    if (second >= 0) return true;
  }
  std::optional<json::Value> v = json::TryParse(pair);
  // The first cut may have filled windowId before the second one found an escape, so both are
  // cleared before the parser's result is taken.
  windowId.clear();
  programId.clear();
  if (!v || !v->is_array() || v->size() != 2 || !(*v)[0].is_string()) return false;
  windowId = (*v)[0].get<std::string>();
  if ((*v)[1].is_string()) programId = (*v)[1].get<std::string>();
  return true;
}

}  // namespace

// Thins a curve to its ends and the places where it moves. The values 0, 0, 0, 10, 10, 10 have a
// range of 10 and so a threshold of 0.1; the jump at index 3 keeps indexes 2 and 3, and with both
// ends the result is 0, 2, 3 and 5.
std::vector<SparklinePoint> CompressSparkline(const std::vector<SparklinePoint>& points) {
  const std::size_t n = points.size();
  if (n < 3) return points;
  double hi = points.front().Val, lo = points.front().Val;
  for (const SparklinePoint& p : points) {
    hi = std::max(hi, p.Val);
    lo = std::min(lo, p.Val);
  }
  // One percent of the range. A range of 0.5 would give 0.005, which is raised to 0.01 when the
  // highest value is above zero, so tiny noise does not count as a change.
  double threshold = (hi - lo) * 0.01;
  if (threshold < 0.01 && hi > 0) threshold = 0.01;
  std::vector<SparklinePoint> kept{points.front()};
  double ref = points.front().Val;
  std::size_t last = 0;
  for (std::size_t i = 1; i + 1 < n; ++i) {
    if (std::abs(points[i].Val - ref) < threshold) continue;
    // The last point before a change is kept as well, otherwise a line drawn through the kept
    // points would slope across the flat stretch. When that point was itself the last one kept,
    // last equals i - 1 and it is not added twice.
    if (last < i - 1) kept.push_back(points[i - 1]);
    kept.push_back(points[i]);
    // Later points are measured against the last kept change and not against their neighbour, so a
    // slow drift is kept once its steps add up to the threshold.
    ref = points[i].Val;
    last = i;
  }
  kept.push_back(points.back());
  return kept;
}

JournalAggregator::JournalAggregator(db::Database& db, const TimeService& time, Options options)
    : db_(db), time_(time), options_(std::move(options)), journal_(db, time), tasks_(options_.tasks) {}

JournalAggregator::~JournalAggregator() { Stop(); }

Time JournalAggregator::Now() const { return options_.clock ? options_.clock->Now() : SystemClock().Now(); }

bool JournalAggregator::Stopping() const {
  std::lock_guard lk(mu_);
  return stopping_;
}

void JournalAggregator::OnWindowCompleted(const std::string& windowId, const std::string& date,
                                          const std::string& status, const std::string& planId) {
  // The mark is taken now, at the window's end: the snapshot waits for the rows of what ran until
  // then, not for later runs.
  const std::optional<uint64_t> mark =
      options_.records ? std::optional<uint64_t>(options_.records->Mark()) : std::nullopt;
  // The texts are captured as copies because the task can run after the caller's strings are gone.
  // Without a records source there is no mark, and the snapshot is built without waiting.
  BoundedExecutor::Task task = [this, windowId, date, status, planId, mark] {
    if (mark) {
      const std::stop_token stop = stop_.get_token();
      // The limit counts from the start of the task, so time spent in the queue does not use it
      // up. Neither a timeout nor a stop skips the snapshot; a stop merely leaves out the warning.
      const auto deadline = steady_clock::now() + options_.settleLimit;
      if (!options_.records->WaitWritten(*mark, stop, deadline) && !stop.stop_requested())
        log::Warn(
            "JournalAggregator: the run records are not all written; the snapshot takes what is",
            {{"windowId", windowId}, {"date", date}, {"waitedMs", static_cast<int64_t>(options_.settleLimit.count())}});
    }
    (void)SaveWindow(windowId, date, status, planId);
  };
  if (Status st = tasks_.Submit(std::move(task)); !st) {
    // A past day's missing snapshot is rebuilt by the next start's recovery scan.
    log::Error("JournalAggregator: window snapshot refused",
               {{"windowId", windowId}, {"date", date}, {"error", st.error()}});
  }
}

// Builds the row in memory and writes nothing, so that callers choose how it is saved: alone,
// together with its facts, or in a recovery batch.
Result<JournalWindow> JournalAggregator::BuildSnapshot(const std::string& windowId, const std::string& date,
                                                       const std::string& status, const std::string& programId) {
  auto details = journal_.GetWindowDetailsLive(windowId, date, programId);
  if (!details) return details.error();
  for (ControlledParam& p : details->Controlled) {
    CompressSeries(p.Sparkline, p.SparklinePoints);
    for (SensorOperation& op : p.Operations) op.SparklinePoints = CompressSparkline(op.SparklinePoints);
  }
  for (TelemetryParam& p : details->Telemetry) CompressSeries(p.Sparkline, p.SparklinePoints);
  auto text = json::TryDump(ToJson(*details));
  if (!text) return text.error();
  JournalWindow w;
  // The id uses the program id passed in, while ProgramID below takes the one from the details.
  // The recovery scan forms its key from the same argument, so the saved id equals the key it
  // looked for.
  w.ID = SnapshotId(windowId, date, programId);
  w.Date = date;
  w.WindowID = windowId;
  w.WindowName = details->WindowName;
  w.ProgramID = details->ProgramID;
  w.ProgramName = details->ProgramName;
  w.WindowStart = details->WindowStart;
  w.WindowEnd = details->WindowEnd;
  w.Status = status;
  w.DetailsJSON = std::move(*text);
  w.CreatedAt = Now();
  return w;
}

// Saves the snapshot without its insight row. The returned window can be passed to
// BuildInsightSessionFromWindow, which writes the other half in a separate call.
Result<JournalWindow> JournalAggregator::BuildAndSaveSnapshot(const std::string& windowId, const std::string& date,
                                                              const std::string& status, const std::string& programId) {
  auto w = BuildSnapshot(windowId, date, status, programId);
  if (!w) return w.error();
  if (Status st = db_.Try([&](SQLite::Database& c) { SaveSnapshotRow(c, *w); }); !st) return st.error();
  log::Info("JournalAggregator: snapshot saved",
            {{"id", w->ID}, {"status", w->Status}, {"detailsBytes", static_cast<int64_t>(w->DetailsJSON.size())}});
  return w;
}

// Reads the facts from the snapshot's own JSON and not from the live tables, so they agree with
// what the snapshot stores. Details that cannot be parsed answer an error.
Result<InsightSession> JournalAggregator::InsightOf(const JournalWindow& w) const {
  auto details = ParseWindowDetails(w.DetailsJSON);
  if (!details) return details.error();
  std::map<std::string, json::Value> sensors, actuators;
  auto sensorFact = [](double start, double end, double peak, const std::string& unit, const std::string& role) {
    json::Value f = json::Value::object();
    f["start"] = start;
    f["end"] = end;
    f["peak"] = peak;
    f["unit"] = unit;
    f["role"] = role;
    return f;
  };
  for (const ControlledParam& p : details->Controlled)
    sensors[p.AnalyticsLabel] = sensorFact(p.StartVal, p.EndVal, p.PeakVal, p.Unit, p.Role);
  // Telemetry is entered after the controlled parameters in the same map, so under an equal label
  // its fact replaces the earlier one.
  for (const TelemetryParam& p : details->Telemetry)
    sensors[p.AnalyticsLabel] = sensorFact(p.StartVal, p.EndVal, p.PeakVal, p.Unit, p.Role);
  for (const ResourceUsage& r : details->Resources) {
    json::Value f = json::Value::object();
    f["total_ml"] = r.TotalML;
    // The dose count is cut toward zero: 2.7 becomes 2.
    f["doses"] = static_cast<int64_t>(std::trunc(r.TotalDoses));
    f["duration"] = r.TotalDuration;
    f["unit"] = "ml";
    f["role"] = r.Role;
    f["action"] = r.Action;
    actuators[r.AnalyticsLabel] = std::move(f);
  }
  InsightSession s;
  s.ID = w.ID;
  s.ProgramID = w.ProgramID;
  s.WindowID = w.WindowID;
  s.Date = w.Date;
  const std::optional<Time> start = WindowStartInstant(w.Date, w.WindowStart, time_.GetTimezone());
  // A start text that is not a valid time of day leaves the creation time as the timestamp, so the
  // row still has one.
  s.Timestamp = start ? *start : w.CreatedAt;
  s.TemplateName = w.ProgramName;
  s.WindowName = w.WindowName;
  s.WindowStart = w.WindowStart;
  s.WindowEnd = w.WindowEnd;
  // Facts that cannot be dumped leave the field at its default and do not fail the whole session.
  if (auto text = json::TryDump(Facts(sensors))) s.SensorsJSON = std::move(*text);
  if (auto text = json::TryDump(Facts(actuators))) s.ActuatorsJSON = std::move(*text);
  return s;
}

Status JournalAggregator::BuildInsightSessionFromWindow(const JournalWindow& w) {
  auto s = InsightOf(w);
  if (!s) return s.error();
  const TimeZone zone = time_.GetTimezone();
  return db_.Try([&](SQLite::Database& c) { SaveInsightRow(c, *s, zone); });
}

// Both rows are complete before the transaction opens, so it holds just the two inserts, and a
// failure while building leaves neither row behind.
Status JournalAggregator::SaveWindow(const std::string& windowId, const std::string& date, const std::string& status,
                                     const std::string& programId) {
  auto w = BuildSnapshot(windowId, date, status, programId);
  if (!w) {
    log::Error("JournalAggregator: failed to save snapshot",
               {{"windowId", windowId}, {"date", date}, {"error", w.error()}});
    return w.error();
  }
  auto facts = InsightOf(*w);
  if (!facts) {
    log::Error("JournalAggregator: failed to save insight facts", {{"windowId", windowId}, {"error", facts.error()}});
    return facts.error();
  }
  const TimeZone zone = time_.GetTimezone();
  bool snapshotSaved = false;
  Status st = db_.Transaction([&](SQLite::Database& c) {
    SaveSnapshotRow(c, *w);
    // This tells which insert was reached and picks the log text below; it does not mean that the
    // row was committed.
    snapshotSaved = true;
    SaveInsightRow(c, *facts, zone);
  });
  if (!st) {
    if (snapshotSaved)
      log::Error("JournalAggregator: failed to save insight facts", {{"windowId", windowId}, {"error", st.error()}});
    else
      log::Error("JournalAggregator: failed to save snapshot",
                 {{"windowId", windowId}, {"date", date}, {"error", st.error()}});
    return st;
  }
  log::Info("JournalAggregator: snapshot saved",
            {{"id", w->ID}, {"status", w->Status}, {"detailsBytes", static_cast<int64_t>(w->DetailsJSON.size())}});
  return Status::Ok();
}

void JournalAggregator::RecoverMissingSnapshots() {
  std::lock_guard lk(mu_);
  // The thread stays joinable after its scan has ended, until Stop takes the handle, so a repeated
  // call starts no second scan.
  if (recovery_.joinable() || stopping_) return;
  recovery_ = std::thread([this] {
    {
      std::unique_lock wait(mu_);
      // The wait gives up mu_ during the delay, which lets Stop set stopping_ and end it early;
      // the scan is then not run at all.
      if (stopCv_.wait_for(wait, options_.recoveryDelay, [this] { return stopping_; })) return;
    }
    (void)RunRecoveryScan();
  });
}

int64_t JournalAggregator::SaveRebuilt(const std::vector<Rebuilt>& batch, const TimeZone& zone) {
  if (batch.empty()) return 0;
  // Each window is saved under a savepoint of its own: a window whose rows are refused leaves
  // neither its snapshot nor its facts, and the others of the batch are still saved.
  std::vector<std::optional<std::string>> refused(batch.size());
  Status st = db_.Transaction([&](SQLite::Database& c) {
    // Both statements are prepared once for the batch and reset after each window, ready for the
    // next binding.
    SQLite::Statement snapshot(c, SnapshotInsertSql());
    SQLite::Statement facts(c, kInsightInsertSql);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      c.exec("SAVEPOINT rebuilt_window");
      try {
        JournalWindow::Table().Bind(snapshot, batch[i].window, 1, db::FormatDbTime);
        snapshot.exec();
        BindInsight(facts, batch[i].facts, zone);
        facts.exec();
        c.exec("RELEASE rebuilt_window");
      } catch (const SQLite::Exception& e) {
        // Some failures end the whole transaction; then no window of the batch is saved.
        if (sqlite3_get_autocommit(c.getHandle()) != 0) throw;
        // ROLLBACK TO undoes this window's rows but leaves the savepoint open. Without the RELEASE
        // after it, the next window's savepoint would be nested inside this one.
        c.exec("ROLLBACK TO rebuilt_window");
        c.exec("RELEASE rebuilt_window");
        refused[i] = e.what();
      }
      (void)snapshot.tryReset();
      (void)facts.tryReset();
    }
  });
  int64_t saved = 0;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const Rebuilt& r = batch[i];
    // Results are logged after the transaction, when its outcome is known. If it failed, every
    // window of the batch counts as lost, including those whose inserts ran; if it succeeded, an
    // entry in refused marks the single window left out.
    if (!st || refused[i]) {
      log::Error("Recovery failed to build snapshot",
                 {{"id", r.missing->key}, {"error", st ? *refused[i] : st.error().Message()}});
      continue;
    }
    log::Info("JournalAggregator: snapshot saved",
              {{"id", r.window.ID},
               {"status", r.window.Status},
               {"detailsBytes", static_cast<int64_t>(r.window.DetailsJSON.size())}});
    log::Info("Recovering insight facts for historically rebuilt window", {{"windowId", r.missing->windowId}});
    ++saved;
  }
  return saved;
}

// Works in three steps: load the stored ids, collect the missing windows from the traces, then
// rebuild them. BuildSnapshot reads the database itself and is called after the trace query has
// ended. The result counts the windows saved, and a window that fails is logged and passed over.
Result<int64_t> JournalAggregator::RunRecoveryScan() {
  log::Info("JournalAggregator: Starting Backfill/Recovery scan for missing snapshots...");
  auto existing = db_.Try([&](SQLite::Database& c) {
    SQLite::Statement q(c, "SELECT id FROM journal_windows");
    std::unordered_set<std::string> ids;
    while (q.executeStep()) ids.insert(db::ReadText(q.getColumn(0)));
    return ids;
  });
  if (!existing) {
    log::Error("Recovery scan failed to fetch existing snapshots", {{"error", existing.error()}});
    return existing.error();
  }
  const TimeZone zone = time_.GetTimezone();
  const std::string today = FormatJournalDate(time_.LocalNow().Date());
  std::vector<Missing> missing;
  // Starts with the stored ids and takes in each key found, so a window with several trace rows is
  // listed once.
  std::unordered_set<std::string> seen = std::move(*existing);
  // Only the three columns are read, row by row: the whole data of every row would not fit a long
  // history. Both paths come out of one extract, so each row's data is looked up once.
  Status read = db_.Try([&](SQLite::Database& c) {
    // json_valid keeps malformed data out; json_extract raises an error on it, which would end the
    // whole scan. With two paths it answers an array, holding null for a path that is absent.
    SQLite::Statement q(c,
                        "SELECT session_id, timestamp, json_extract(data_json, '$.windowId', '$.programId') FROM "
                        "execution_traces WHERE event_type IN ('WINDOW_START', 'TRIGGER_FIRE', 'BLOCK_END') AND "
                        "json_valid(data_json)");
    std::optional<days> lastDay;
    std::string lastDate;
    bool pastDay = false;
    // A window's rows mostly follow each other: one like the last row names the same snapshot.
    std::string lastPaths, lastSession;
    std::optional<days> lastKeyDay;
    std::string session, windowId, programId;
    while (q.executeStep()) {
      const std::optional<Time> at = StoredInstant(q.getColumn(1).getText());
      if (!at) continue;
      const days day = floor<days>(zone.ToLocal(*at)).time_since_epoch();
      // The date text is formatted again only when the local day changes, not for each row.
      if (day != lastDay) {
        lastDay = day;
        lastDate = FormatJournalDate(year_month_day(local_days(day)));
        // The dates are compared as texts, which relies on FormatJournalDate giving texts that
        // sort in day order. Windows of today are left to OnWindowCompleted.
        pastDay = lastDate < today;
      }
      if (!pastDay) continue;
      const char* paths = q.getColumn(2).getText();
      const char* sessionText = q.getColumn(0).getText();
      // The session is part of the comparison because the program id may be taken from it below:
      // equal paths under another session can name another snapshot.
      if (lastKeyDay == day && lastPaths == paths && lastSession == sessionText) continue;
      lastKeyDay = day;
      lastPaths = paths;
      lastSession = sessionText;
      if (!ReadScanPaths(lastPaths, windowId, programId) || windowId.empty()) continue;
      if (programId.empty()) {
        session = sessionText;
        // Without a program id in the data, the part of the session id before the marker is used:
        // "p7_window_3" gives p7. "_flow_" is tried when "_window_" does not occur; with neither,
        // the key has no program part.
        std::size_t cut = session.find("_window_");
        if (cut == std::string::npos) cut = session.find("_flow_");
        if (cut != std::string::npos) programId = session.substr(0, cut);
      }
      std::string key = SnapshotId(windowId, lastDate, programId);
      if (!seen.insert(key).second) continue;
      missing.push_back(Missing{std::move(key), windowId, lastDate, programId});
    }
  });
  if (!read) {
    log::Error("Recovery scan failed to fetch traces", {{"error", read.error()}});
    return read.error();
  }
  int64_t recovered = 0;
  std::vector<Rebuilt> batch;
  std::size_t batchBytes = 0;
  for (const Missing& m : missing) {
    // Windows not reached stay without a snapshot, so a later scan finds them again.
    if (Stopping()) break;
    log::Info("Recovering missing snapshot from history", {{"id", m.key}});
    auto w = BuildSnapshot(m.windowId, m.date, "COMPLETED", m.programId);
    if (!w) {
      log::Error("Recovery failed to build snapshot", {{"id", m.key}, {"error", w.error()}});
      continue;
    }
    auto facts = InsightOf(*w);
    if (!facts) {
      log::Error("Recovery failed to build insight facts", {{"windowId", m.windowId}, {"error", facts.error()}});
      continue;
    }
    batchBytes += w->DetailsJSON.size();
    // The entry points into missing, which must therefore not grow or be moved while a batch is
    // pending.
    batch.push_back(Rebuilt{&m, std::move(*w), std::move(*facts)});
    // The window that crosses the byte limit is already in the batch, so a batch can exceed 16 MiB
    // by part of its last window.
    if (batch.size() >= kRebuildBatchWindows || batchBytes >= kRebuildBatchBytes) {
      recovered += SaveRebuilt(batch, zone);
      batch.clear();
      batchBytes = 0;
    }
  }
  // A stop ends the scan between windows; the windows built by then are whole and are saved.
  recovered += SaveRebuilt(batch, zone);
  if (recovered == 0)
    log::Info("JournalAggregator: Recovery scan complete. No missing data.");
  else
    log::Info("JournalAggregator: Recovery scan complete.", {{"recoveredWindows", recovered}});
  return recovered;
}

void JournalAggregator::Stop() {
  std::thread recovery;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    // The thread is joined outside the lock because the recovery thread takes mu_ itself, in its
    // delay and in Stopping().
    recovery = std::move(recovery_);
  }
  stopCv_.notify_all();
  if (recovery.joinable()) recovery.join();
  // The queued window ends run to their end (Shutdown drains them); those still waiting for the
  // road when the grace is over are cut and take what is written.
  std::mutex graceMu;
  // The plain condition_variable has no wait that takes a stop token, hence the _any variant.
  std::condition_variable_any graceCv;
  // This helper limits how long queued tasks may wait for run records. Its predicate stays false,
  // so the wait ends when the grace has passed or when the drain below is done; then stop_ cuts
  // any WaitWritten still blocked.
  std::jthread cut([&](std::stop_token drained) {
    std::unique_lock lk(graceMu);
    (void)graceCv.wait_for(lk, drained, options_.stopGrace, [] { return false; });
    stop_.request_stop();
  });
  tasks_.Shutdown();
  // Wakes the helper at once after an early drain, so Stop does not sit out the rest of the grace.
  cut.request_stop();
  cut.join();
}

}  // namespace vm::history
