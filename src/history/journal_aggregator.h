#pragma once
// Freezes each time window of the plan once it has ended: the scheduler reports the window, and the
// aggregator rebuilds its details from the traces (history/journal_service.h), trims their
// sparklines and stores them as a snapshot in "journal_windows", with the window's sensor and
// actuator facts in "insight_sessions" (the insight engine's input). The raw traces leave the hot
// tier after the retention; the snapshot stays.
//
//   auto journal = std::make_shared<JournalAggregator>(db, time);
//   journal->OnWindowCompleted("w1", "2026-03-01", "COMPLETED", "plan-1");  // returns at once
//   journal->RecoverMissingSnapshots();   // start-up: past windows without a snapshot, 5 s later
//   ...
//   journal->Stop();                      // the waits end; queued snapshots are still saved
//
// The scheduler's and the recovery's saves store a snapshot and its facts in one transaction, so a
// failed fact save leaves no snapshot that the recovery would never repair. The snapshot alone
// (BuildAndSaveSnapshot) is the backfill's save.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/executor.h"
#include "core/time_service.h"
#include "history/journal_records.h"
#include "history/journal_service.h"
#include "history/record_barrier.h"
#include "scheduling/scheduler.h"

namespace vm::db {
class Database;
}

namespace vm::history {

struct JournalAggregatorOptions {
  // The snapshot tasks of window ends; a call beyond the queue is refused and logged.
  ExecutorLimits tasks{.name = "journal snapshots", .maxWorkers = 2, .queueCapacity = 64};
  std::chrono::milliseconds recoveryDelay = std::chrono::seconds(5);
  // The road of the run events to the database. The last run's rows reach the database through
  // the automation's store stream and the recorder's batches a moment after the scheduler reports
  // the window's end, so a window's snapshot first waits until the road has written everything
  // handed to it before that end. Null: no wait (tests that write the rows themselves).
  const RecordBarrier* records = nullptr;
  // The longest such wait. A road still behind then is logged and the snapshot is built from what
  // is written.
  std::chrono::milliseconds settleLimit = std::chrono::seconds(30);
  // At a stop, how much longer the window ends already queued may wait for the road: a window that
  // ended just before the stop still gets its last rows, which the recorders write after the
  // journal stops taking window ends. Then the waits are cut and each snapshot takes what is
  // written.
  std::chrono::milliseconds stopGrace = std::chrono::seconds(5);
  const Clock* clock = nullptr;  // the save times; null: the operating system's clock
};

// Drops the sparklines' plain value lists and trims their points to where the value moves.
std::vector<SparklinePoint> CompressSparkline(const std::vector<SparklinePoint>& points);

class JournalAggregator final : public scheduling::WindowJournal {
 public:
  using Options = JournalAggregatorOptions;

  // Both must outlive the aggregator.
  JournalAggregator(db::Database& db, const TimeService& time, Options options = {});
  // Stop().
  ~JournalAggregator() override;
  JournalAggregator(const JournalAggregator&) = delete;
  JournalAggregator& operator=(const JournalAggregator&) = delete;

  // Queues the window's snapshot and returns at once.
  void OnWindowCompleted(const std::string& windowId, const std::string& date, const std::string& status,
                         const std::string& planId) override;

  // Builds and stores the snapshot alone; answers the stored row.
  Result<JournalWindow> BuildAndSaveSnapshot(const std::string& windowId, const std::string& date,
                                             const std::string& status, const std::string& programId);
  // Stores the facts of a stored snapshot.
  Status BuildInsightSessionFromWindow(const JournalWindow& w);
  // The snapshot and its facts in one transaction, with the log lines of a window end.
  Status SaveWindow(const std::string& windowId, const std::string& date, const std::string& status,
                    const std::string& programId);

  // Starts the scan for past windows without a snapshot on a task of its own, after the recovery
  // delay; returns at once. Once.
  void RecoverMissingSnapshots();
  // The scan itself, on the caller's task; answers the number of windows rebuilt.
  Result<int64_t> RunRecoveryScan();

  // Ends the scan's wait (a scan in progress stops after its current window), lets the queued
  // snapshot tasks finish and joins every task. Idempotent.
  void Stop();
  // Waits until no snapshot task is queued or running (tests).
  void WaitIdle() { tasks_.WaitIdle(); }
  ExecutorStats TaskStats() const { return tasks_.Stats(); }

  const AnalyticsJournalService& Journal() const { return journal_; }

 private:
  Result<JournalWindow> BuildSnapshot(const std::string& windowId, const std::string& date, const std::string& status,
                                      const std::string& programId);
  Result<InsightSession> InsightOf(const JournalWindow& w) const;
  Time Now() const;
  bool Stopping() const;

  // A past window the recovery scan found without a snapshot, and its rebuilt rows.
  struct Missing {
    std::string key, windowId, date, programId;
  };
  struct Rebuilt {
    const Missing* missing;
    JournalWindow window;
    InsightSession facts;
  };
  // Saves the batch in one write transaction, each window whole or not at all, with its log
  // lines; answers the number saved.
  int64_t SaveRebuilt(const std::vector<Rebuilt>& batch, const TimeZone& zone);

  db::Database& db_;
  const TimeService& time_;
  Options options_;
  AnalyticsJournalService journal_;
  mutable std::mutex mu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  std::stop_source stop_;  // ends the snapshots' waits for the road
  std::thread recovery_;
  // Last member: shut down first, while the rest still stands.
  BoundedExecutor tasks_;
};

}  // namespace vm::history
