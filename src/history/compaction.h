#pragma once
// The nightly compaction: once a night, at the local hour "analytics.compaction_hour" of the
// operating system's clock, the trace rows older than the hot cutoff (history/tiers.h) are folded
// into per-device half-hour buckets of "sensor_readings_compact", copied into the yearly archive
// file data/archive_<year>.db when "analytics.archive_enabled" is "true", and deleted.
//
// One batch is one unit of work, on one connection: the archive is attached, then in one write
// transaction the batch is read, its buckets merged, its rows copied to the archive and deleted;
// then the transaction commits and the archive is detached. A failure rolls all of it back, so no
// bucket counts a row that is still hot, and the next pass starts again from the oldest row. The
// archive file is in write-ahead-log mode and commits on its own: a crash inside the commit can
// at worst leave one batch copied twice into that file, which nothing reads back.
//
// The fold (the rules every writer of buckets shares, the one-time backfill included):
//   - a row counts only with a device id and a device type;
//   - a reading (type "sensor" or "SENSOR" with sensor_val) adds to count, mean, minimum, maximum;
//   - an actuator row (type "actuator" or "ACTUATOR") adds its millilitres, seconds and doses,
//     except a block end whose witness is still "preliminary", which is folded into no sum (its
//     final row replaces it or stands beside it);
//   - captured flow reads only the final block ends of actuators: a "PULSE_ON" adds |delta|; an
//     "ON" whose next such row of the same device is an "OFF" adds |witness(OFF) - witness(ON)|
//     (the witness is end_val, else start_val) to the ON's bucket. The pair is counted with its
//     OFF, and the ON waiting for it carries across the batches of one pass.
//   - rows whose id is at most "analytics.backfill_folded_id" are in the buckets already: they are
//     archived and deleted but not folded again (they still pair with a later OFF).
//
//   CompactionWorker worker(db, time);   // time: the zone the traces are written in
//   worker.Start();                      // the nightly task
//   ...
//   worker.Stop();                       // a pass in progress stops between batches
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/executor.h"
#include "core/time_service.h"
#include "db/compact_store.h"

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

namespace vm::db {
class Database;
}

namespace vm::history {

// One trace row as the fold reads it: the generated columns and, for an actuator's block end,
// its command and witness status out of the data.
struct FoldRow {
  int64_t id = 0;
  std::string timestamp;  // the stored text, whose offset the bucket keeps
  std::string eventType;
  std::string deviceId;
  std::string deviceName;
  std::string deviceType;
  std::string analyticsLabel;
  std::string resourceRole;
  std::optional<double> sensorVal;
  std::optional<double> actuatorMl;
  std::optional<double> actuatorDuration;
  std::optional<double> actuatorDoses;
  std::optional<double> capturedFlow;  // the capture's delta
  std::optional<double> capturedStart;
  std::optional<double> capturedEnd;
  std::string action;        // "$.inputs.action" of an actuator block end, else empty
  bool preliminary = false;  // an actuator block end whose "$.outputs.witness_status" is "preliminary"
};

// The select list ReadFoldRow reads ("SELECT " + FoldRowColumns() + " FROM execution_traces ...").
const std::string& FoldRowColumns();
FoldRow ReadFoldRow(const SQLite::Statement& q);
// The same into `into`, reusing its strings' storage (a batch's rows read into the same vector).
void ReadFoldRow(const SQLite::Statement& q, FoldRow& into);

// An actuator's last final block end, which an OFF after it pairs with.
struct LastAction {
  std::string action;
  std::optional<double> witness;
  db::BucketTimes bucket;
  std::string deviceName, deviceType, analyticsLabel, resourceRole;
};
// What a pass carries from one batch to the next, by device id.
using PendingActions = std::unordered_map<std::string, LastAction>;

// Folds rows (in the order of the pass) into buckets in memory.
class BucketFold {
 public:
  // Rows with an id at most `foldedMark` only move `pending` on. `pending` must outlive the fold.
  BucketFold(int64_t foldedMark, PendingActions& pending) : mark_(foldedMark), pending_(pending) {}
  void Add(const FoldRow& row);
  // The buckets that hold something, by device id and then start (the index's order, so a
  // batch's merges touch the index page by page).
  std::vector<db::SensorReadingCompact> Buckets() const;

 private:
  struct Slot {
    db::SensorReadingCompact bucket;
    double readingSum = 0;  // of the readings counted in `bucket`, for its mean
  };
  Slot& SlotFor(const std::string& deviceId, const db::BucketTimes& times, const std::string& name,
                const std::string& type, const std::string& label, const std::string& role);
  int64_t mark_;
  PendingActions& pending_;
  std::unordered_map<std::string, Slot> buckets_;  // device id, NUL, start text
  std::string key_;                                // the key being looked up, its storage reused
  // The start text of the last bucket looked up: rows in time order mostly share it.
  std::optional<std::pair<Time, std::chrono::seconds>> lastStart_;
  std::string lastStartText_;
};

// Folds `rows` into buckets and merges them, on the caller's connection inside its transaction:
// reads "analytics.backfill_folded_id" there first. Throws SQLite::Exception; a failed merge is the
// error "failed to upsert compact bucket: <database error>".
Status MergeBuckets(SQLite::Database& c, std::span<const FoldRow> rows, PendingActions& pending);

struct CompactionOptions {
  std::filesystem::path archiveDir = "data";  // where archive_<year>.db files go
  // Waits `d`, or until `stop` fires: answers false then. Empty: a real wait on the stop token.
  std::function<bool(std::stop_token stop, std::chrono::nanoseconds d)> wait;
  ThreadStarter startThread = {};  // empty: StartThread
};

class CompactionWorker {
 public:
  using Options = CompactionOptions;

  // The traces' zone is `time`'s configured zone; the schedule, the cutoff and the archive year
  // use `clock` and `zone` (the operating system's). All must outlive the worker.
  CompactionWorker(db::Database& db, const TimeService& time, const Clock& clock = SystemClock(),
                   TimeZone zone = TimeZone::Local(), Options options = {});
  // Stop().
  ~CompactionWorker();
  CompactionWorker(const CompactionWorker&) = delete;
  CompactionWorker& operator=(const CompactionWorker&) = delete;

  // Starts the nightly task and returns at once; once.
  Status Start();
  // Ends the task: a wait ends at once, a pass after its current batch. Idempotent.
  void Stop();

  // One full pass over the rows older than the hot cutoff.
  Status RunOnce();
  // One batch of rows as one unit: folded and merged; with `deleteRows` also copied to the archive
  // of `cutoff`'s year (with `archive`) and deleted. The backfill's entry: (rows, false, now, false).
  Status ProcessBatch(std::span<const FoldRow> rows, bool archive, Time cutoff, bool deleteRows);
  // The same with the ONs still waiting for their OFF carried in `pending` from batch to batch, and
  // `inTransaction` run on the batch's connection after the merge, before the commit (a throw
  // rolls the batch back): the backfill writes its folded mark there. With `checkpointPages` above
  // 0 the commit checkpoints the write-ahead log only once it holds that many pages (the
  // connection's own threshold is restored after it): a run of batches that rewrites the same
  // index pages then copies them into the file less often.
  using BatchStep = std::function<void(SQLite::Database&)>;
  Status ProcessBatch(std::span<const FoldRow> rows, bool archive, Time cutoff, bool deleteRows,
                      PendingActions& pending, const BatchStep& inTransaction, int checkpointPages = 0);

  // Today's local `hour`:00:00 (an hour outside 0 to 23 rolls into a neighbouring day), or exactly
  // 24 hours later when that moment is not after now.
  Time CalculateNextRun(int64_t hour) const;
  int64_t GetSettingInt(const std::string& key, int64_t fallback) const;
  bool GetSettingBool(const std::string& key, bool fallback) const;

  // data/archive_<year>.db for the year of `cutoff` in the operating system's zone.
  std::filesystem::path ArchivePath(Time cutoff) const;

 private:
  void Loop(std::stop_token stop);
  Status RunPass(std::stop_token stop);
  bool Wait(std::stop_token stop, std::chrono::nanoseconds d) const;
  // One unit of work on one connection; answers the number of rows handled (0: nothing left).
  Result<int64_t> Batch(const std::optional<std::span<const FoldRow>>& given, bool archive, Time cutoff,
                        bool deleteRows, int64_t batchSize, PendingActions& pending, bool& attachWarned,
                        const BatchStep* inTransaction = nullptr, int checkpointPages = 0);

  db::Database& db_;
  const TimeService& time_;
  const Clock& clock_;
  TimeZone zone_;
  Options options_;
  std::mutex mu_;  // start and stop
  std::stop_source stop_;
  std::thread thread_;
  bool started_ = false;
};

}  // namespace vm::history
