#pragma once
// The journal of the plan's time windows: which windows a day had and how each ended, what happened
// inside one window, and what the day added up to. It combines the frozen snapshots of
// "journal_windows" (history/journal_aggregator.h) with a live reading of the scheduler's
// window-start and trigger-fire rows and the window's run events, so that today and windows that
// never got a snapshot appear too.
//
//   AnalyticsJournalService journal(db, time);
//   Result<JournalDayResponse> day = journal.GetJournalForDay("2026-03-01");
//   Result<WindowDetailsResponse> w = journal.GetWindowDetails("w1", "2026-03-01", "plan-1");
//
// Dates are year-month-day in the time service's zone; a day is the span between two of its local
// midnights, compared with the Unix seconds of each row's stored time. "HH:MM" of a date becomes an
// instant through the scheduler's rule for days of clock changes, so the journal and the scheduler
// agree on when a window ends. The service holds nothing but its two references; the reads may
// interleave with the recorders' and the aggregator's writes.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/time_service.h"
#include "history/journal_records.h"

namespace vm::db {
class Database;
}

namespace vm::history {

// The marker setting of the one-time backfill: while it is absent, every day is "migrating".
inline constexpr const char* kBackfillCompletedKey = "analytics.backfill_completed";

// [start, end) of a date in Unix seconds; {0, 0}, which holds nothing, when the date does not read.
struct DayRange {
  int64_t start = 0;
  int64_t end = 0;
};

// A strict "YYYY-MM-DD".
std::optional<std::chrono::year_month_day> ParseJournalDate(const std::string& text);
std::string FormatJournalDate(std::chrono::year_month_day d);

class AnalyticsJournalService {
 public:
  // Both must outlive the service.
  AnalyticsJournalService(db::Database& db, const TimeService& time) : db_(db), time_(time) {}

  DayRange DayRangeOf(const std::string& date) const;

  // The triggers fired in a window on `date` (any day when empty), of plan `programId` (any plan
  // when empty), oldest first, and whether one of them was a "break". A failed read is logged and
  // answers none.
  std::pair<std::vector<TriggerInfo>, bool> FetchTriggers(const std::string& windowId, const std::string& date,
                                                          const std::string& programId) const;
  // Whether "H:MM" or "HH:MM" of `date` has passed on the time service's clock.
  bool IsWindowTimeExpired(const std::string& end, const std::string& date) const;

  // The window rebuilt from the traces; fails only when the reads of its run events fail.
  Result<WindowDetailsResponse> GetWindowDetailsLive(const std::string& windowId, const std::string& date,
                                                     const std::string& programId) const;
  // The snapshot when there is a usable one, else the live details.
  Result<WindowDetailsResponse> GetWindowDetails(const std::string& windowId, const std::string& date,
                                                 const std::string& programId) const;

  // Never fails: each failed read leaves its part of the day out.
  Result<JournalDayResponse> GetJournalForDay(const std::string& date) const;
  // The day from the scheduler's rows alone, one entry per window and plan (the backfill's input).
  Result<JournalDayResponse> GetLegacyJournalForDay(const std::string& date) const;
  Result<DaySummaryResponse> GetDaySummary(const std::string& date) const;

  // Whether the backfill's marker row exists.
  bool BackfillCompleted() const;

 private:
  db::Database& db_;
  const TimeService& time_;
};

}  // namespace vm::history
