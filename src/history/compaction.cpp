#include "history/compaction.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <string_view>
#include <utility>

#include "core/folders.h"
#include "core/json.h"
#include "core/log.h"
#include "db/database.h"
#include "db/settings_repo.h"
#include "db/sql_values.h"
#include "db/trace_rows.h"
#include "history/tiers.h"

namespace vm::history {
namespace {

using namespace std::chrono;

constexpr const char* kArchiveTable =
    "CREATE TABLE IF NOT EXISTS archive.execution_traces (id integer, session_id text, flow_id text, timestamp "
    "datetime, event_type text, node_id text, node_label text, handle text, message text, data_json text, sensor_val "
    "real, actuator_ml real, actuator_duration real, actuator_doses integer, device_id text, device_name text, "
    "device_type text, analytics_label text, resource_role text, captured_flow real, captured_start datetime, "
    "captured_end datetime)";
// Named on both sides, so each value lands under its own name whatever the two tables' orders.
constexpr const char* kArchiveColumns =
    "id, session_id, flow_id, timestamp, event_type, node_id, node_label, handle, message, data_json, sensor_val, "
    "actuator_ml, actuator_duration, actuator_doses, device_id, device_name, device_type, analytics_label, "
    "resource_role, captured_flow, captured_start, captured_end";

// An hour this far out of range only shifts the run by whole days; the clamp keeps the arithmetic
// inside the time types.
constexpr int64_t kMaxHourShift = 1'000'000;

bool IsActuator(const std::string& type) { return type == "actuator" || type == "ACTUATOR"; }
bool IsSensor(const std::string& type) { return type == "sensor" || type == "SENSOR"; }

std::optional<double> WitnessOf(const FoldRow& r) { return r.capturedEnd ? r.capturedEnd : r.capturedStart; }

// The ids of a batch as one bound value: no batch size reaches SQLite's parameter limit.
std::string IdList(std::span<const FoldRow> rows) {
  std::string out = "[";
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(rows[i].id);
  }
  return out + "]";
}

// The batch's transaction is gone when SQLite rolled it back by itself (a full disk, an I/O
// error): going on would run the statements after it one by one, outside any transaction.
void RequireTransaction(SQLite::Database& c) {
  if (sqlite3_get_autocommit(c.getHandle()) != 0) throw SQLite::Exception("the batch's transaction was rolled back");
}

void RollbackQuietly(SQLite::Database& c) {
  if (sqlite3_get_autocommit(c.getHandle()) == 0) sqlite3_exec(c.getHandle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

// Commits the open transaction; with `checkpointPages` above 0 its automatic checkpoint waits
// until the log holds that many pages, and the connection keeps its own threshold after it.
void Commit(SQLite::Database& c, int checkpointPages) {
  if (checkpointPages <= 0) {
    c.exec("COMMIT");
    return;
  }
  sqlite3* handle = c.getHandle();
  const int own = c.execAndGet("PRAGMA wal_autocheckpoint").getInt();
  sqlite3_wal_autocheckpoint(handle, checkpointPages);
  try {
    c.exec("COMMIT");
  } catch (const SQLite::Exception&) {
    sqlite3_wal_autocheckpoint(handle, own);
    throw;
  }
  sqlite3_wal_autocheckpoint(handle, own);
}

// Attaches the archive file as "archive" and checks that it can be read; false (detached again)
// when either fails, with the error in `error`.
bool AttachArchive(SQLite::Database& c, const std::filesystem::path& path, std::string& error) {
  try {
    SQLite::Statement attach(c, "ATTACH DATABASE ? AS archive");
    attach.bind(1, path.string());
    attach.exec();
  } catch (const SQLite::Exception& e) {
    error = e.what();
    return false;
  }
  try {
    // A folder or a foreign file in the archive's place attaches, and fails at the first read.
    SQLite::Statement probe(c, "SELECT count(*) FROM archive.sqlite_master");
    probe.executeStep();
  } catch (const SQLite::Exception& e) {
    error = e.what();
    sqlite3_exec(c.getHandle(), "DETACH DATABASE archive", nullptr, nullptr, nullptr);
    return false;
  }
  // The archive commits on its own log; a mode it cannot take leaves its default.
  sqlite3_exec(c.getHandle(), "PRAGMA archive.journal_mode = WAL", nullptr, nullptr, nullptr);
  sqlite3_exec(c.getHandle(), "PRAGMA archive.synchronous = NORMAL", nullptr, nullptr, nullptr);
  return true;
}

}  // namespace

// --- rows ---

const std::string& FoldRowColumns() {
  static const std::string columns =
      "id, timestamp, event_type, device_id, device_name, device_type, analytics_label, resource_role, sensor_val, "
      "actuator_ml, actuator_duration, actuator_doses, captured_flow, captured_start, captured_end, "
      "CASE WHEN event_type = 'BLOCK_END' AND device_type IN ('actuator', 'ACTUATOR') THEN "
      "json_extract(data_json, '$.inputs.action') END, "
      "CASE WHEN event_type = 'BLOCK_END' AND device_type IN ('actuator', 'ACTUATOR') THEN "
      "json_extract(data_json, '$.outputs.witness_status') END";
  return columns;
}

FoldRow ReadFoldRow(const SQLite::Statement& q) {
  FoldRow r;
  ReadFoldRow(q, r);
  return r;
}

namespace {

// A text column as db::ReadText reads it (NULL: empty), into `out`'s own storage. Its bytes are
// taken as a blob's: a stored text then needs no terminated copy of its own first.
void AssignText(const SQLite::Column& c, std::string& out) {
  const auto* bytes = static_cast<const char*>(c.getBlob());  // before the length, as SQLite asks
  if (bytes == nullptr) {
    out.clear();
    return;
  }
  out.assign(bytes, static_cast<size_t>(c.getBytes()));
}

}  // namespace

void ReadFoldRow(const SQLite::Statement& q, FoldRow& r) {
  r.id = q.getColumn(0).getInt64();
  AssignText(q.getColumn(1), r.timestamp);
  AssignText(q.getColumn(2), r.eventType);
  AssignText(q.getColumn(3), r.deviceId);
  AssignText(q.getColumn(4), r.deviceName);
  AssignText(q.getColumn(5), r.deviceType);
  AssignText(q.getColumn(6), r.analyticsLabel);
  AssignText(q.getColumn(7), r.resourceRole);
  r.sensorVal = db::ReadGeneratedNumber(q.getColumn(8));
  r.actuatorMl = db::ReadGeneratedNumber(q.getColumn(9));
  r.actuatorDuration = db::ReadGeneratedNumber(q.getColumn(10));
  r.actuatorDoses = db::ReadGeneratedNumber(q.getColumn(11));
  r.capturedFlow = db::ReadGeneratedNumber(q.getColumn(12));
  r.capturedStart = db::ReadGeneratedNumber(q.getColumn(13));
  r.capturedEnd = db::ReadGeneratedNumber(q.getColumn(14));
  const SQLite::Column action = q.getColumn(15);
  if (action.isText()) {
    AssignText(action, r.action);
  } else {
    r.action.clear();
  }
  const SQLite::Column witness = q.getColumn(16);
  if (witness.isText()) {
    const char* text = witness.getText();
    r.preliminary = std::string_view(text, static_cast<size_t>(witness.getBytes())) == "preliminary";
  } else {
    r.preliminary = false;
  }
}

// --- the fold ---

BucketFold::Slot& BucketFold::SlotFor(const std::string& deviceId, const db::BucketTimes& times,
                                      const std::string& name, const std::string& type, const std::string& label,
                                      const std::string& role) {
  const std::pair<Time, seconds> start{times.start, times.offset};
  if (lastStart_ != start) {
    lastStart_ = start;
    lastStartText_ = times.StartText();
  }
  key_.assign(deviceId);
  key_ += '\0';
  key_ += lastStartText_;
  auto it = buckets_.find(key_);
  if (it != buckets_.end()) return it->second;
  Slot slot;
  db::SensorReadingCompact& b = slot.bucket;
  b.DeviceID = deviceId;
  b.DeviceName = name;
  b.AnalyticsLabel = label;
  b.ResourceRole = role;
  b.DeviceType = type;
  b.BucketStart = times.start;
  b.BucketEnd = times.end;
  b.Offset = times.offset;
  return buckets_.emplace(key_, std::move(slot)).first->second;
}

void BucketFold::Add(const FoldRow& row) {
  if (row.deviceId.empty() || row.deviceType.empty()) return;
  auto times = db::BucketOf(row.timestamp);
  if (!times) return;  // a stored time that reads as none belongs to no half hour
  const bool folded = row.id <= mark_;
  const bool actuator = IsActuator(row.deviceType);
  const bool finalBlockEnd = actuator && row.eventType == "BLOCK_END" && !row.preliminary;

  if (finalBlockEnd) {
    auto last = pending_.find(row.deviceId);
    const std::optional<double> witness = WitnessOf(row);
    if (!folded && last != pending_.end() && last->second.action == "ON" && row.action == "OFF" &&
        last->second.witness && witness) {
      const LastAction& on = last->second;
      SlotFor(row.deviceId, on.bucket, on.deviceName, on.deviceType, on.analyticsLabel, on.resourceRole)
          .bucket.CapturedFlowSum += std::fabs(*witness - *on.witness);
    }
    pending_[row.deviceId] =
        LastAction{row.action, witness, *times, row.deviceName, row.deviceType, row.analyticsLabel, row.resourceRole};
  }
  if (folded) return;

  Slot& slot = SlotFor(row.deviceId, *times, row.deviceName, row.deviceType, row.analyticsLabel, row.resourceRole);
  db::SensorReadingCompact& b = slot.bucket;
  if (IsSensor(row.deviceType) && row.sensorVal) {
    const double v = *row.sensorVal;
    slot.readingSum += v;
    b.SensorMin = b.SensorMin ? std::min(*b.SensorMin, v) : v;
    b.SensorMax = b.SensorMax ? std::max(*b.SensorMax, v) : v;
    ++b.SensorCount;
    b.SensorAvg = slot.readingSum / static_cast<double>(b.SensorCount);
  }
  if (actuator && !row.preliminary) {
    if (row.actuatorMl) b.ActuatorMLSum += *row.actuatorMl;
    if (row.actuatorDuration) b.ActuatorDurSum += *row.actuatorDuration;
    if (row.actuatorDoses) b.ActuatorDosesSum += *row.actuatorDoses;
    if (finalBlockEnd && row.action == "PULSE_ON" && row.capturedFlow)
      b.CapturedFlowSum += std::fabs(*row.capturedFlow);
  }
}

std::vector<db::SensorReadingCompact> BucketFold::Buckets() const {
  std::vector<const std::pair<const std::string, Slot>*> held;
  held.reserve(buckets_.size());
  for (const auto& entry : buckets_)
    if (!entry.second.bucket.Empty()) held.push_back(&entry);
  std::sort(held.begin(), held.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  std::vector<db::SensorReadingCompact> out;
  out.reserve(held.size());
  for (const auto* entry : held) out.push_back(entry->second.bucket);
  return out;
}

Status MergeBuckets(SQLite::Database& c, std::span<const FoldRow> rows, PendingActions& pending) {
  BucketFold fold(GetSettingInt(c, kBackfillFoldedIdKey, 0), pending);
  for (const FoldRow& r : rows) fold.Add(r);
  const std::vector<db::SensorReadingCompact> buckets = fold.Buckets();
  try {
    db::CompactBucketWriter writer(c);
    for (const db::SensorReadingCompact& b : buckets) writer.Merge(b);
  } catch (const SQLite::Exception& e) {
    return Error(std::string("failed to upsert compact bucket: ") + e.what(), Error(e.what()));
  }
  return Status::Ok();
}

// --- the worker ---

CompactionWorker::CompactionWorker(db::Database& db, const TimeService& time, const Clock& clock, TimeZone zone,
                                   Options options)
    : db_(db), time_(time), clock_(clock), zone_(zone), options_(std::move(options)) {}

CompactionWorker::~CompactionWorker() { Stop(); }

Status CompactionWorker::Start() {
  std::lock_guard lk(mu_);
  if (started_) return Error("compaction worker: already started");
  const ThreadStarter& start = options_.startThread ? options_.startThread : ThreadStarter(StartThread);
  auto thread = start([this, stop = stop_.get_token()] { Loop(stop); });
  if (!thread) return Error("compaction worker: cannot start its task: " + thread.error().Message());
  thread_ = std::move(*thread);
  started_ = true;
  return Status::Ok();
}

void CompactionWorker::Stop() {
  std::thread thread;
  {
    std::lock_guard lk(mu_);
    stop_.request_stop();
    thread = std::move(thread_);
  }
  if (thread.joinable()) thread.join();
}

int64_t CompactionWorker::GetSettingInt(const std::string& key, int64_t fallback) const {
  return history::GetSettingInt(db_, key, fallback);
}

bool CompactionWorker::GetSettingBool(const std::string& key, bool fallback) const {
  return history::GetSettingBool(db_, key, fallback);
}

Time CompactionWorker::CalculateNextRun(int64_t hour) const {
  const Time now = clock_.Now();
  const auto today = floor<days>(zone_.ToLocal(now));
  const Time at = zone_.FromLocal(LocalTime(today) + hours(std::clamp(hour, -kMaxHourShift, kMaxHourShift)));
  // Exactly a day later, not the same hour of the next date: across a clock change the run moves.
  return at > now ? at : at + hours(24);
}

std::filesystem::path CompactionWorker::ArchivePath(Time cutoff) const {
  const year_month_day date{floor<days>(zone_.ToLocal(cutoff))};
  char name[32];
  std::snprintf(name, sizeof name, "archive_%d.db", static_cast<int>(date.year()));
  return options_.archiveDir / name;
}

bool CompactionWorker::Wait(std::stop_token stop, std::chrono::nanoseconds d) const {
  if (options_.wait) return options_.wait(stop, d);
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  cv.wait_for(lk, stop, d, [] { return false; });
  return !stop.stop_requested();
}

void CompactionWorker::Loop(std::stop_token stop) {
  for (;;) {
    const int64_t hour = GetSettingInt(kCompactionHourKey, kDefaultCompactionHour);
    const Time next = CalculateNextRun(hour);
    const auto wait = next - clock_.Now();
    log::Info("⚙️ Compaction Worker scheduled", {{"nextRun", FormatRfc3339(next, zone_)}, {"wait", wait}});
    if (!Wait(stop, wait)) {
      log::Info("Compaction Worker stopping.");
      return;
    }
    log::Info("⚙️ Compaction Worker starting nightly run");
    const Status st = RunPass(stop);
    if (stop.stop_requested()) {
      log::Info("Compaction Worker stopping.");
      return;
    }
    if (!st) {
      log::Error("Compaction failed", {{"error", st.error()}});
    } else {
      log::Info("✅ Compaction completed successfully");
    }
  }
}

Status CompactionWorker::RunOnce() { return RunPass({}); }

Status CompactionWorker::RunPass(std::stop_token stop) {
  const int64_t retention = GetSettingInt(db::kHotRetentionKey, kDefaultHotRetentionDays);
  int64_t batchSize = GetSettingInt(kCompactionBatchSizeKey, kDefaultCompactionBatchSize);
  // 0 would make every pass do nothing and a negative size one unlimited batch of the backlog.
  if (batchSize < 1) batchSize = kDefaultCompactionBatchSize;
  const bool archive = GetSettingBool(kArchiveEnabledKey, true);
  // The readers' boundary: after the pass every row before it is compact, every row from it hot.
  const Time cutoff = MidnightDaysBefore(clock_.Now(), retention, zone_);

  PendingActions pending;
  bool attachWarned = false;
  int64_t total = 0;
  for (;;) {
    if (stop.stop_requested()) return Status::Ok();
    auto n = Batch(std::nullopt, archive, cutoff, true, batchSize, pending, attachWarned);
    if (!n) return n.error();
    if (*n == 0) break;
    total += *n;
    log::Info("Compaction batch processed", {{"count", total}});
  }
  if (total > 0) {
    log::Info("Compaction: finished processing raw records.", {{"total", total}});
    // Hands free pages back only in a file with incremental auto-vacuum, which this one never is.
    (void)db_.Exec("PRAGMA incremental_vacuum;");
  }
  return Status::Ok();
}

Status CompactionWorker::ProcessBatch(std::span<const FoldRow> rows, bool archive, Time cutoff, bool deleteRows) {
  PendingActions pending;
  bool attachWarned = false;
  auto n = Batch(rows, archive, cutoff, deleteRows, static_cast<int64_t>(rows.size()), pending, attachWarned);
  if (!n) return n.error();
  return Status::Ok();
}

Status CompactionWorker::ProcessBatch(std::span<const FoldRow> rows, bool archive, Time cutoff, bool deleteRows,
                                      PendingActions& pending, const BatchStep& inTransaction, int checkpointPages) {
  bool attachWarned = false;
  auto n = Batch(rows, archive, cutoff, deleteRows, static_cast<int64_t>(rows.size()), pending, attachWarned,
                 inTransaction ? &inTransaction : nullptr, checkpointPages);
  if (!n) return n.error();
  return Status::Ok();
}

Result<int64_t> CompactionWorker::Batch(const std::optional<std::span<const FoldRow>>& given, bool archive, Time cutoff,
                                        bool deleteRows, int64_t batchSize, PendingActions& pending, bool& attachWarned,
                                        const BatchStep* inTransaction, int checkpointPages) {
  const std::filesystem::path archivePath = ArchivePath(cutoff);
  // The traces' own text form: their times are written in the grower's zone.
  const std::string cutoffText = db::FormatDbTimeAt(cutoff, time_.GetTimezone().OffsetAt(cutoff));
  if (deleteRows && archive) (void)MakeFolders(options_.archiveDir);  // a failure shows at the attach

  auto outcome = db_.Try([&](SQLite::Database& c) -> Result<int64_t> {
    bool attached = false;
    if (deleteRows && archive) {
      std::string error;
      attached = AttachArchive(c, archivePath, error);
      if (!attached && !attachWarned) {
        log::Warn("Failed to attach archive DB, falling back to pure delete",
                  {{"path", archivePath.string()}, {"error", error}});
        attachWarned = true;
      }
    }
    Result<int64_t> result = int64_t{0};
    try {
      c.exec("BEGIN IMMEDIATE");
      std::vector<FoldRow> read;
      std::span<const FoldRow> rows;
      if (given) {
        rows = *given;
      } else {
        // The oldest rows first: every batch deletes what it read, so the next one begins where
        // this one ended, on the time index, without sorting the backlog.
        SQLite::Statement q(c, "SELECT " + FoldRowColumns() +
                                   " FROM execution_traces WHERE timestamp < ? ORDER BY timestamp, id LIMIT ?");
        q.bind(1, cutoffText);
        q.bind(2, static_cast<int64_t>(batchSize));
        while (q.executeStep()) read.push_back(ReadFoldRow(q));
        rows = read;
      }
      if (!rows.empty()) {
        if (Status st = MergeBuckets(c, rows, pending); !st) {
          result = st.error();
        } else if (deleteRows) {
          const std::string ids = IdList(rows);
          if (attached) {
            // A failing copy does not stop the deletion: the archive is never read back.
            try {
              c.exec(kArchiveTable);
              SQLite::Statement copy(c, std::string("INSERT INTO archive.execution_traces (") + kArchiveColumns +
                                            ") SELECT " + kArchiveColumns +
                                            " FROM main.execution_traces WHERE id IN (SELECT value FROM json_each(?))");
              copy.bind(1, ids);
              copy.exec();
            } catch (const SQLite::Exception& e) {
              log::Warn("Compaction: archive copy failed", {{"error", std::string(e.what())}});
            }
            RequireTransaction(c);
          }
          SQLite::Statement del(c, "DELETE FROM main.execution_traces WHERE id IN (SELECT value FROM json_each(?))");
          del.bind(1, ids);
          del.exec();
        }
        if (result.ok()) result = static_cast<int64_t>(rows.size());
      }
      if (result.ok() && inTransaction) (*inTransaction)(c);
      if (result.ok()) {
        Commit(c, checkpointPages);
      } else {
        RollbackQuietly(c);
      }
    } catch (const SQLite::Exception& e) {
      RollbackQuietly(c);
      result = Error(e.what());
    }
    if (attached) sqlite3_exec(c.getHandle(), "DETACH DATABASE archive", nullptr, nullptr, nullptr);
    return result;
  });
  return outcome;
}

}  // namespace vm::history
