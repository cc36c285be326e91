/*
 * Decides, for one plan at the clock's current time, which window is current, whether its triggers
 * are due and how long to wait before the next look. Evaluate obtains the decoded template and the
 * window states, walks the windows in template order and answers at the first one not finished.
 * Both inputs are cached behind separate mutexes and handed out as shared pointers to const, so a
 * result stays valid after the cache moves on. Texts carried by the plan are matched by
 * comparison; data left out of it comes from the store and is matched by plan, generation and, for
 * states, a mark.
 */
#include "scheduling/slot_evaluator.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "scheduling/scheduler_clock.h"

namespace vm::scheduling {

using std::chrono::nanoseconds;

namespace {

// A check interval past this many minutes (about 19 years) waits as long as this: the sums with
// instants stay inside the clock's range.
constexpr int64_t kMaxIntervalMinutes = int64_t{10'000'000};

// The lower bound matters too, as a hugely negative interval would overflow the same sums. 15
// passes unchanged, while 50'000'000 becomes 10'000'000.
std::chrono::minutes IntervalOf(int64_t minutes) {
  return std::chrono::minutes(std::clamp(minutes, -kMaxIntervalMinutes, kMaxIntervalMinutes));
}

}  // namespace

Result<Time> ParseWindowTime(std::string_view text, const ZonedTime& now) {
  auto t = ParseTimeOfDay(text);
  if (!t) return t.error();
  return InstantOfLocalTime(now.zone, now.Date(), t->Hour, t->Minute);
}

bool ShouldCheckTriggers(int64_t intervalMinutes, Time now, const TimeSlotState& state) {
  if (db::IsZeroTime(state.LastCheck)) return true;
  // Written as a comparison of instants: a lastCheck far in the past must not overflow a difference.
  return state.LastCheck <= now - IntervalOf(intervalMinutes);
}

// Starting from today's day keeps the first evaluation on the same day from reporting a new one.
SlotEvaluator::SlotEvaluator(const SchedulerClock& clock, db::Database* store)
    : clock_(clock), store_(store), lastCheckDate_(static_cast<unsigned>(clock.Now().Date().day())) {}

Result<std::shared_ptr<const db::Template>> SlotEvaluator::SnapshotOf(const db::ActivePlan& plan) {
  if (!plan.DefinitionSnapshot.empty() || store_ == nullptr) return Snapshot(plan.DefinitionSnapshot);
  // The lock is held through the store read and the decoding, so concurrent callers wait for one
  // result instead of each reading the text.
  std::lock_guard lock(cacheMu_);
  if (byGeneration_ != nullptr && generationPlan_ == plan.ID && generation_ == plan.SnapshotGeneration)
    return byGeneration_;
  auto stored = db::FindActivePlanSnapshot(*store_, plan.ID);
  if (!stored) return stored.error();
  auto decoded = DecodeSnapshot(stored->Text);
  if (!decoded) return decoded.error();
  byGeneration_ = std::make_shared<const db::Template>(std::move(*decoded));
  generationPlan_ = plan.ID;
  // The generation of the text read: a write between the record's read and this one is in it.
  generation_ = stored->Generation;
  return byGeneration_;
}

Result<std::shared_ptr<const SlotEvaluator::WindowStateMap>> SlotEvaluator::WindowStatesOf(const db::ActivePlan& plan) {
  if (!plan.WindowStatesLeftOut || store_ == nullptr) return WindowStates(plan.RuntimeState);
  // The mark is taken before the rows. A row written in between is at worst read again next time,
  // whereas a mark taken afterwards could cause it to be missed.
  auto mark = db::ActivePlanWindowsMark(*store_, plan.ID);
  if (!mark) return mark.error();
  std::lock_guard lock(statesMu_);
  // A new snapshot generation also counts as different, so its states are built from a full read
  // and not merged into the old map.
  const bool same = rowStates_ != nullptr && rowsPlan_ == plan.ID && rowsGeneration_ == plan.SnapshotGeneration;
  if (same && rowsMark_ == *mark) return std::shared_ptr<const WindowStateMap>(rowStates_);

  // The rows written since the mark of the last read; all of them when the plan is not the one
  // read last.
  auto read = [&](int64_t after) -> Result<std::vector<std::pair<std::string, TimeSlotState>>> {
    std::vector<std::pair<std::string, TimeSlotState>> rows;
    Status failed;
    Status st = db::ForEachActivePlanWindowState(
        *store_, plan.ID,
        [&](std::string_view id, std::string_view text) {
          // The callback returns nothing that could end the walk, so rows after the first failure
          // are passed over and that first error is kept.
          if (!failed) return;
          auto decoded = DecodeTimeSlotStateText(text);
          if (!decoded) {
            failed = decoded.error();
            return;
          }
          rows.emplace_back(std::string(id), std::move(*decoded));
        },
        after);
    if (!st) return st.error();
    if (!failed) return failed.error();
    return rows;
  };
  auto changed = read(same ? rowsMark_.Revision : -1);
  if (!changed) return changed.error();
  std::shared_ptr<WindowStateMap> states;
  // When as many rows changed as exist, they replace the whole map, and copying the old one would
  // be wasted work.
  if (!same || static_cast<int64_t>(changed->size()) == mark->Count) {
    states = std::make_shared<WindowStateMap>();
  } else if (rowStates_.use_count() == 1) {
    // The pointer is handed out only under statesMu_, so no new holder can appear during the
    // change. Should a later read fail, rowsMark_ is still the old one and the same rows are read
    // again.
    states = rowStates_;  // nobody else holds it: changed in place
  } else {
    states = std::make_shared<WindowStateMap>(*rowStates_);
  }
  for (auto& [id, state] : *changed) (*states)[id] = std::move(state);
  // Changed rows cannot show a deletion, but the count does: if one of 12 rows was removed and
  // another added, the merged map has 13 entries against a count of 12.
  if (static_cast<int64_t>(states->size()) != mark->Count) {
    // Rows went while they were read: read them all again.
    auto all = read(-1);
    if (!all) return all.error();
    states = std::make_shared<WindowStateMap>();
    for (auto& [id, state] : *all) states->emplace(std::move(id), std::move(state));
  }
  rowStates_ = states;
  rowsPlan_ = plan.ID;
  rowsGeneration_ = plan.SnapshotGeneration;
  rowsMark_ = *mark;
  return std::shared_ptr<const WindowStateMap>(std::move(states));
}

Result<std::shared_ptr<const db::Template>> SlotEvaluator::Snapshot(const std::string& text) {
  std::lock_guard lock(cacheMu_);
  // The snapshot changes only when the plan is edited or loaded; comparing the text is far cheaper
  // than reading it again at every tick.
  if (cached_ != nullptr && cachedText_ == text) return cached_;
  // The cache is replaced only after a successful decode, so a bad text leaves the previous
  // template in place and fails anew on each call.
  auto decoded = DecodeSnapshot(text);
  if (!decoded) return decoded.error();
  cached_ = std::make_shared<const db::Template>(std::move(*decoded));
  cachedText_ = text;
  return cached_;
}

Result<std::shared_ptr<const SlotEvaluator::WindowStateMap>> SlotEvaluator::WindowStates(const std::string& text) {
  std::lock_guard lock(statesMu_);
  if (states_ != nullptr && statesText_ == text) return states_;
  auto states = std::make_shared<WindowStateMap>();
  // An empty text, or a state without windows, yields an empty map, which Evaluate reads as every
  // window pending.
  if (!text.empty()) {
    auto runtime = DecodeRuntimeState(text);
    if (!runtime) return runtime.error();
    if (runtime->WindowStates) *states = std::move(*runtime->WindowStates);
  }
  states_ = std::move(states);
  statesText_ = text;
  return states_;
}

Result<EvaluationResult> SlotEvaluator::Evaluate(const db::ActivePlan& plan, bool force) {
  // The time is read once, so the day, the window bounds and the waits all refer to the same
  // instant.
  const ZonedTime now = clock_.Now();
  EvaluationResult result;
  const unsigned today = static_cast<unsigned>(now.Date().day());
  if (lastCheckDate_.exchange(today) != today) result.IsNewDay = true;

  auto snapshot = SnapshotOf(plan);
  if (!snapshot) return Error::Wrap("failed to parse template snapshot: ", snapshot.error());

  auto decoded = WindowStatesOf(plan);
  if (!decoded) return Error::Wrap("failed to parse runtime state: ", decoded.error());
  const WindowStateMap& states = **decoded;
  // Kept as a named local because `state` below refers to it for windows that have no stored
  // state.
  const TimeSlotState pending = PendingSlotState();

  for (const db::TemplateSlot& slot : (*snapshot)->TimeSlots) {
    auto found = states.find(slot.ID);
    const TimeSlotState& state = found != states.end() ? found->second : pending;
    // This is the only way past a window. One whose time is over but which is not completed still
    // ends the walk as past, even if a later window is already open.
    if (state.Status == "completed" || state.BreakExecuted) continue;

    auto start = ParseWindowTime(slot.StartTime, now);
    if (!start) return Error::Wrap("invalid start time " + slot.StartTime + ": ", start.error());
    auto end = ParseWindowTime(slot.EndTime, now);
    if (!end) return Error::Wrap("invalid end time " + slot.EndTime + ": ", end.error());

    result.CurrentSlot = slot;
    if (now.instant < *start) {
      result.SlotStatus = kSlotPending;
      result.NextCheckIn = *start - now.instant;
      return result;
    }
    if (now.instant < *end) {
      std::printf("[Evaluator] Slot %s: SkipCount=%lld, Status=%s\n", slot.ID.c_str(),
                  static_cast<long long>(state.SkipCount), state.Status.c_str());
      // A skip outranks `force`: the call returns before ShouldCheck is worked out.
      if (state.SkipCount > 0) {
        std::printf("[Evaluator] FORCING SKIP for slot %s (Count: %lld)\n", slot.ID.c_str(),
                    static_cast<long long>(state.SkipCount));
        std::fflush(stdout);
        result.SlotStatus = kSlotSkipped;
        result.NextCheckIn = nanoseconds::zero();
        return result;
      }
      std::fflush(stdout);
      const auto interval = IntervalOf(slot.CheckInterval);
      result.SlotStatus = kSlotActive;
      result.ShouldCheck = force || ShouldCheckTriggers(slot.CheckInterval, now.instant, state);
      // With a last check at 08:00 and an interval of 15, at 08:10 the wait is 5 minutes. At 08:20
      // the check is due, so the next is 08:35, or the window's end if that is sooner. The floor
      // at zero covers negative intervals.
      const Time nextCheck =
          !db::IsZeroTime(state.LastCheck) && !result.ShouldCheck ? state.LastCheck + interval : now.instant + interval;
      result.NextCheckIn = std::max(nanoseconds::zero(), std::min(nextCheck, *end) - now.instant);
      return result;
    }
    result.SlotStatus = kSlotPast;
    // A window that ended at 10:00 is stale for a plan started at 15:00, since it never ran under
    // that plan. Without a start time nothing is stale.
    result.IsStale = plan.StartedAt.has_value() && *end < *plan.StartedAt;
    result.NextCheckIn = nanoseconds::zero();
    return result;
  }

  // Reached when the template has no windows or each one is completed or had its break executed.
  result.CurrentSlot.reset();
  result.SlotStatus = kSlotPending;
  result.NextCheckIn = kNoWindowRecheck;
  return result;
}

}  // namespace vm::scheduling
