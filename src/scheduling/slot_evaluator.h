#pragma once
// Where the running plan stands in its day: which daily time window is current, in which
// condition, whether its triggers are due, and how long the ticker may sleep before asking again.
//
//   SlotEvaluator evaluator(clock);
//   auto r = evaluator.Evaluate(plan, /*force=*/false);
//   if (r && r->SlotStatus == kSlotActive && r->ShouldCheck) ...;   // the window's triggers are due
//
// The windows are the definition snapshot's "timeSlots" as stored, taken in their listed order;
// the first one that is not closed for the day decides the answer. Window times are "HH:MM" of
// today in the scheduler clock's zone.
//
// A record read for a tick (db::FirstActivePlanForTick) carries neither the snapshot nor the
// window states: an evaluator given the store reads the snapshot only when the row's snapshot
// generation is not the one it decoded last, and the window states from their rows.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "db/active_plan_store.h"
#include "db/template_store.h"
#include "scheduling/plan_state.h"
#include "scheduling/scheduler_clock.h"

namespace vm::scheduling {

// Window statuses the evaluator answers.
inline constexpr const char* kSlotPending = "pending";
inline constexpr const char* kSlotActive = "active";
inline constexpr const char* kSlotSkipped = "skipped";
inline constexpr const char* kSlotPast = "past";

// The ticker's sleep when no window is left to handle.
inline constexpr std::chrono::seconds kNoWindowRecheck{10};

struct EvaluationResult {
  std::optional<db::TemplateSlot> CurrentSlot;  // the window the answer is about; none when no window is left
  std::string SlotStatus = kSlotPending;        // "pending", "active", "skipped" or "past"
  bool ShouldCheck = false;                     // the window's triggers are due
  bool IsNewDay = false;                        // the day of the month changed since the previous evaluation
  bool IsStale = false;                         // a past window that ended before the plan was started
  std::chrono::nanoseconds NextCheckIn{0};      // until the next useful evaluation
};

// The window time `text` on the local date of `now`, in `now`'s zone (InstantOfLocalTime).
Result<Time> ParseWindowTime(std::string_view text, const ZonedTime& now);

// Whether a window's triggers are due: never checked yet (`lastCheck` is the zero time), or at
// least `intervalMinutes` have passed since.
bool ShouldCheckTriggers(int64_t intervalMinutes, Time now, const TimeSlotState& state);

class SlotEvaluator {
 public:
  // Remembers the day of the month of the clock's now; `clock` must outlive the evaluator.
  // `store`: where the parts a tick's record leaves out are read; null evaluates only records
  // that carry their documents.
  explicit SlotEvaluator(const SchedulerClock& clock, db::Database* store = nullptr);

  // One evaluation of the plan's windows at the clock's now; `force` makes an active window's
  // triggers due whatever its check interval says. Fails with "failed to parse template snapshot: ",
  // "failed to parse runtime state: ", "invalid start time <t>: " or "invalid end time <t>: "
  // followed by the cause. Writes a diagnostic line to standard output for a window in its time.
  Result<EvaluationResult> Evaluate(const db::ActivePlan& plan, bool force);

  // The day of the month (1-31) of the latest evaluation, or of the construction.
  unsigned LastCheckDate() const { return lastCheckDate_.load(); }

  using WindowStateMap = std::map<std::string, TimeSlotState>;
  // The window states of a runtime state document (none for an empty text or a document without
  // them), kept while its text stays the same: a tick's evaluation and the handling of its answer
  // decode the document once. Fails as DecodeRuntimeState does.
  Result<std::shared_ptr<const WindowStateMap>> WindowStates(const std::string& text);
  // The window states of a plan record: those of its runtime state text, or, when the record
  // leaves them out, those of its window rows, kept from the last read and brought up to date
  // with the rows written since.
  Result<std::shared_ptr<const WindowStateMap>> WindowStatesOf(const db::ActivePlan& plan);
  // The decoded definition snapshot of a plan record: of its text, or, when the record carries
  // none, the one of the row's snapshot generation (read from the store only when it changed).
  Result<std::shared_ptr<const db::Template>> SnapshotOf(const db::ActivePlan& plan);

 private:
  // The decoded snapshot of the latest evaluation, kept while its text stays the same.
  Result<std::shared_ptr<const db::Template>> Snapshot(const std::string& text);

  const SchedulerClock& clock_;
  db::Database* store_;
  std::mutex cacheMu_;  // cachedText_, cached_, and the generation's key
  std::string cachedText_;
  std::shared_ptr<const db::Template> cached_;
  // The plan and generation `byGeneration_` was read for.
  std::string generationPlan_;
  int64_t generation_ = 0;
  std::shared_ptr<const db::Template> byGeneration_;
  std::mutex statesMu_;  // statesText_, states_ and the window rows' map
  std::string statesText_;
  std::shared_ptr<const WindowStateMap> states_;
  // The window rows of the plan and generation last read, as they stood at `rowsMark_`.
  std::shared_ptr<WindowStateMap> rowStates_;
  std::string rowsPlan_;
  int64_t rowsGeneration_ = 0;
  db::WindowRowsMark rowsMark_;
  // Written by the ticker's task only; atomic so that status readers on other tasks see a whole value.
  std::atomic<unsigned> lastCheckDate_;
};

}  // namespace vm::scheduling
