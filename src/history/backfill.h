#pragma once
// The one-time backfill: a database that holds history from before the journal and the compact
// tier gets, once, the snapshots of its past windows that the scheduler's rows show as completed
// and every stored trace row folded into its bucket. Then the marker "analytics.backfill_completed"
// is written; until it is, the journal answers every day as "migrating".
//
//   BackfillWorker backfill(db, aggregator, compaction, time);
//   if (backfill.NeedsRun()) ... backfill.Run(stop) on a task of its own
//
// Each row is counted once: each batch's merges and the highest folded id
// ("analytics.backfill_folded_id") commit together, the nightly compaction folds no row up to that
// id again, and a backfill that failed or was stopped resumes after it. A stop ends the job between
// two batches; it is no failure and writes no marker.
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "core/error.h"
#include "core/time_service.h"

namespace vm::db {
class Database;
}

namespace vm::history {

class CompactionWorker;
class JournalAggregator;

inline constexpr int64_t kBackfillBatchSize = 5000;
// The write-ahead log's pages after which a backfill batch's commit checkpoints it (the pool's
// connections checkpoint after 1,000): each batch rewrites the index pages of every device it
// touches, and a checkpoint every few batches would copy those same pages into the file again
// and again. About 16 MB of log at most.
inline constexpr int kBackfillCheckpointPages = 4000;

enum class BackfillOutcome { Completed, Stopped };

struct BackfillOptions {
  const Clock* clock = nullptr;       // the marker's time; null: the operating system's clock
  TimeZone zone = TimeZone::Local();  // the marker's zone (the operating system's)
  // Runs inside each batch's transaction before its commit, with the batch's number from 1; an
  // error rolls the batch back (tests inject failures here).
  std::function<Status(int64_t batch)> batchCheck;
};

class BackfillWorker {
 public:
  // All must outlive the worker.
  BackfillWorker(db::Database& db, JournalAggregator& journal, CompactionWorker& compaction, const TimeService& time,
                 BackfillOptions options = {});

  // Whether the marker row is absent (or cannot be read).
  bool NeedsRun() const;
  // Both stages, then the marker. Errors: "journal backfill failed: …", "sensor reading backfill
  // failed: …", "failed to save backfill completion setting: …".
  Result<BackfillOutcome> Run(std::stop_token stop = {});

  Status BackfillJournal(std::stop_token stop = {});
  Result<BackfillOutcome> BackfillSensorReadings(std::stop_token stop = {});

 private:
  db::Database& db_;
  JournalAggregator& journal_;
  CompactionWorker& compaction_;
  const TimeService& time_;
  BackfillOptions options_;
};

}  // namespace vm::history
