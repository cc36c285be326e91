#pragma once
// The flow history recorder: turns the automation's run events into the flow history, one
// "sessions" row per run and one "execution_traces" row per recorded run event.
//
// It subscribes one intake of its own to twelve topics; one task of the recorder writes what the
// intake holds, in publish order, one transaction per batch. So a run's session is created before
// it is ended, even when its start and end are microseconds apart, and a block's preliminary
// block-end is stored before its final one replaces it. The automation's store drain publishes
// with EventBus::PublishWaiting, so a run whose events come faster than they can be written is
// slowed rather than losing any; every other publisher keeps the bus's never-wait rule.
//
// Times are the time service's LocalNow when the recorder handles the event (not the event's
// own), written with the configured zone's offset.
//
//   HistorianService history(db, time);
//   if (Status st = history.Subscribe(bus::GetBus()); !st) log::Error(...);
//   ...
//   history.Stop();  // after the bus is drained, before the database goes
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/bus.h"
#include "core/error.h"
#include "core/time_service.h"
#include "history/intake_task.h"
#include "history/record_barrier.h"

namespace SQLite {
class Database;
}

namespace vm::db {
class Database;
class TraceWriter;
}  // namespace vm::db

namespace vm::history {

// The twelve topics the recorder takes.
const std::vector<std::string>& HistorianTopics();

// It is also the last stretch of the road its events take (history/record_barrier.h): a mark
// counts the events its intake has taken.
class HistorianService final : public RecordBarrier {
 public:
  // Both must outlive the service.
  HistorianService(db::Database& db, const TimeService& time, IntakeOptions options = {});
  // Stop().
  ~HistorianService() override;
  HistorianService(const HistorianService&) = delete;
  HistorianService& operator=(const HistorianService&) = delete;

  // Starts the writer task and subscribes the twelve topics on `bus`; once.
  Status Subscribe(bus::EventBus& bus);
  // Writes what the intake still holds, then ends the task. Idempotent.
  void Stop();
  // Waits until every event taken so far is written (tests, benchmarks); false when `stop` fires.
  bool WaitIdle(std::stop_token stop = {}) { return task_.WaitIdle(std::move(stop)); }
  uint64_t Dropped() const { return task_.Dropped(); }
  uint64_t Mark() const override { return task_.Mark(); }
  bool WaitWritten(uint64_t mark, std::stop_token stop, std::chrono::steady_clock::time_point deadline) const override {
    return task_.WaitWritten(mark, std::move(stop), deadline);
  }

  // Writes one batch of events in one transaction, as the task does. Public for tests that feed
  // events without a bus.
  void WriteBatch(std::span<const bus::IntakeItem> events);

 private:
  // `inBatch`: a failure that ends the surrounding transaction is passed on (thrown).
  void Handle(SQLite::Database& c, db::TraceWriter& traces, const bus::IntakeItem& item, bool inBatch);
  void HandleFlowStart(SQLite::Database& c, const bus::EventPayload& e, bool inBatch);
  void HandleFlowEnd(SQLite::Database& c, const bus::EventPayload& e, bool inBatch);
  void HandleTrace(SQLite::Database& c, db::TraceWriter& traces, const bus::IntakeItem& item, bool inBatch);

  // The newest block-end row of the block in the run, when it is a preliminary one (for a run
  // whose rows this recorder alone has written: one it saw start), else nothing; or the database's
  // answer for any other run. Empty ids never name a preliminary row.
  std::optional<int64_t> PreliminaryRow(db::TraceWriter& traces, const bus::EventPayload& e);
  // After a block-end row of a run was written or replaced with `dataJson`.
  void NoteBlockEnd(const bus::EventPayload& e, int64_t id, const std::string& dataJson);
  // Forgets what the recorder knows of its runs' rows: their block ends are looked up again.
  void ForgetRuns();

  db::Database& db_;
  const TimeService& time_;
  // The recorder's task alone uses these. The runs whose session this recorder created: every
  // row of theirs since is its own, so their preliminary block ends are known without a query.
  std::unordered_set<std::string> ownRuns_;
  // Of those runs, the blocks whose newest block-end row is preliminary: "session\nnode" to row id.
  std::unordered_map<std::string, int64_t> preliminary_;
  IntakeTask task_;
};

}  // namespace vm::history
