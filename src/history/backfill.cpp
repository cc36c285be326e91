/*
 * Fills the journal snapshots and compact buckets from the execution traces already stored, then
 * writes the completion marker. Run goes through the journal days first, then the trace rows in id
 * order, and saves the marker only when both stages have finished. Progress through the rows is
 * kept in a stored mark, the highest folded id, which a later run reads to tell counted rows from
 * new ones. Switch-on events still waiting for their switch-off travel from batch to batch in one
 * PendingActions object.
 */
#include "history/backfill.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include <set>
#include <span>
#include <vector>

#include "core/log.h"
#include "db/database.h"
#include "db/settings_repo.h"
#include "db/sql_values.h"
#include "db/time_text.h"
#include "history/compaction.h"
#include "history/journal_aggregator.h"
#include "history/journal_service.h"
#include "history/tiers.h"
#include "history/window_assembly.h"

namespace vm::history {
namespace {

using namespace std::chrono;

// Writes through the connection it is given, so the mark joins the transaction open there. On a
// repeat only the value and the update time change.
void SaveFoldedMark(SQLite::Database& c, int64_t id) {
  SQLite::Statement q(c,
                      "INSERT INTO system_settings (key, value, category, data_type, description, updated_at) VALUES "
                      "(?, ?, 'Analytics', 'int', 'Highest execution trace id folded into the compact buckets by the "
                      "initial backfill', ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = "
                      "excluded.updated_at");
  q.bind(1, kBackfillFoldedIdKey);
  q.bind(2, std::to_string(id));
  q.bind(3, db::FormatDbTime(db::Now()));
  q.exec();
}

}  // namespace

BackfillWorker::BackfillWorker(db::Database& db, JournalAggregator& journal, CompactionWorker& compaction,
                               const TimeService& time, BackfillOptions options)
    : db_(db), journal_(journal), compaction_(compaction), time_(time), options_(std::move(options)) {}

bool BackfillWorker::NeedsRun() const {
  // A failed read counts as not done. Running again is acceptable because rows up to the folded
  // mark are not folded a second time.
  auto found = db::FindSystemSetting(db_, kBackfillCompletedKey);
  return !found.ok() || !found->has_value();
}

Result<BackfillOutcome> BackfillWorker::Run(std::stop_token stop) {
  log::Info("🔄 Starting initial data backfill! This might take a minute...");
  if (Status st = BackfillJournal(stop); !st) return Error::Wrap("journal backfill failed: ", st.error());
  // BackfillJournal also returns Ok when it was stopped, so only the token tells a finished stage
  // from an interrupted one.
  if (stop.stop_requested()) return BackfillOutcome::Stopped;
  auto readings = BackfillSensorReadings(stop);
  if (!readings) return Error::Wrap("sensor reading backfill failed: ", readings.error());
  if (*readings == BackfillOutcome::Stopped) return BackfillOutcome::Stopped;

  const Clock& clock = options_.clock ? *options_.clock : SystemClock();
  db::SystemSetting marker;
  marker.Key = kBackfillCompletedKey;
  marker.Value = FormatRfc3339(floor<seconds>(clock.Now()), options_.zone);
  marker.Category = "Analytics";
  marker.DataType = "string";
  marker.Description = "Timestamp of the initial backfill completion";
  marker.UpdatedAt = clock.Now();
  // Saved last: if this fails, NeedsRun stays true and the next run starts again from the journal
  // stage.
  if (Status st = db::SaveSystemSetting(db_, marker); !st)
    return Error::Wrap("failed to save backfill completion setting: ", st.error());
  return BackfillOutcome::Completed;
}

Status BackfillWorker::BackfillJournal(std::stop_token stop) {
  // The days of the scheduler's rows, in the zone the journal reads its days in.
  const TimeZone zone = time_.GetTimezone();
  auto dates = db_.Try([&](SQLite::Database& c) {
    SQLite::Statement q(c,
                        "SELECT DISTINCT timestamp FROM execution_traces WHERE event_type IN ('WINDOW_START', "
                        "'TRIGGER_FIRE')");
    std::set<std::string> out;
    while (q.executeStep()) {
      // Rows whose time cannot be read are skipped. The set reduces many timestamps to one entry
      // per local day; at UTC+2, a row at 23:30 UTC belongs to the following date.
      if (std::optional<Time> at = StoredInstant(db::ReadText(q.getColumn(0))))
        out.insert(FormatJournalDate(year_month_day(floor<days>(zone.ToLocal(*at)))));
    }
    return out;
  });
  if (!dates) return dates.error();
  const AnalyticsJournalService& journal = journal_.Journal();
  for (const std::string& date : *dates) {
    if (stop.stop_requested()) return Status::Ok();
    auto day = journal.GetLegacyJournalForDay(date);
    // A day that cannot be read is logged and passed over, so it does not hold up the remaining
    // days or the marker.
    if (!day) {
      log::Warn("Backfill: failed to parse day", {{"date", date}, {"error", day.error()}});
      continue;
    }
    if (!day->Windows) continue;
    for (const WindowEntry& w : *day->Windows) {
      // Other windows get no snapshot. The result of each save is discarded, so one failure does
      // not end the stage.
      if (w.Status != "COMPLETED") continue;
      (void)journal_.BuildAndSaveSnapshot(w.WindowID, date, "COMPLETED", w.ProgramID);
    }
  }
  log::Info("✅ Journal backfill completed.");
  return Status::Ok();
}

Result<BackfillOutcome> BackfillWorker::BackfillSensorReadings(std::stop_token stop) {
  // Rows up to the mark were counted by an earlier, interrupted run: they are read again only to
  // carry their ONs to the OFFs after the mark, and folded into nothing.
  const int64_t mark = GetSettingInt(db_, kBackfillFoldedIdKey, 0);
  const Clock& clock = options_.clock ? *options_.clock : SystemClock();
  PendingActions pending;
  // One batch's rows; the next batch reads into the same rows and their strings' storage.
  std::vector<FoldRow> rows;
  // Reading starts at the first row and not at the mark, because an ON before the mark may pair
  // with an OFF after it.
  int64_t last = 0;
  int64_t batch = 0;
  for (;;) {
    if (stop.stop_requested()) return BackfillOutcome::Stopped;
    auto read = db_.Try([&](SQLite::Database& c) {
      SQLite::Statement q(c, "SELECT " + FoldRowColumns() + " FROM execution_traces WHERE id > ? ORDER BY id LIMIT ?");
      q.bind(1, last);
      q.bind(2, kBackfillBatchSize);
      size_t n = 0;
      while (q.executeStep()) {
        // The vector grows but does not shrink, so `n` and not rows.size() tells how many rows are
        // current.
        if (n == rows.size()) rows.emplace_back();
        ReadFoldRow(q, rows[n++]);
      }
      return n;
    });
    if (!read) return read.error();
    if (*read == 0) break;
    // Limits the view to this batch. If 1,200 rows follow a batch of 5,000, the last 3,800
    // elements still hold old rows.
    const std::span<const FoldRow> batchRows(rows.data(), *read);
    const int64_t batchLast = batchRows.back().id;
    // With a mark of 10000, a batch ending at id 10000 only updates `pending`, while one ending at
    // 15000 goes to ProcessBatch and moves the mark.
    if (batchLast <= mark) {
      BucketFold carry(mark, pending);
      for (const FoldRow& r : batchRows) carry.Add(r);
    } else {
      const int64_t number = ++batch;
      CompactionWorker::BatchStep step = [&](SQLite::Database& c) {
        // Throwing is how a failed check leaves the step, which has no return value; the exception
        // keeps the mark below from being written.
        if (options_.batchCheck) {
          if (Status st = options_.batchCheck(number); !st) throw SQLite::Exception(st.error().Message());
        }
        // Saved with the batch's merges. In a separate transaction, an interruption between the
        // two could count the batch twice or skip it.
        SaveFoldedMark(c, batchLast);
      };
      if (Status st =
              compaction_.ProcessBatch(batchRows, false, clock.Now(), false, pending, step, kBackfillCheckpointPages);
          !st)
        return st.error();
    }
    // Paging by the last id instead of an offset keeps the position right when earlier rows are
    // deleted meanwhile.
    last = batchLast;
    log::Info("Backfill: processed sensor readings chunk", {{"lastId", last}});
  }
  log::Info("✅ Sensor reading backfill completed.");
  return BackfillOutcome::Completed;
}

}  // namespace vm::history
