#include "scheduling/slot_evaluator.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <map>

#include "scheduling/scheduler_clock.h"

namespace vm::scheduling {

using std::chrono::nanoseconds;

namespace {

// A check interval past this many minutes (about 19 years) waits as long as this: the sums with
// instants stay inside the clock's range.
constexpr int64_t kMaxIntervalMinutes = int64_t{10'000'000};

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

SlotEvaluator::SlotEvaluator(const SchedulerClock& clock)
    : clock_(clock), lastCheckDate_(static_cast<unsigned>(clock.Now().Date().day())) {}

Result<std::shared_ptr<const db::Template>> SlotEvaluator::Snapshot(const std::string& text) {
  std::lock_guard lock(cacheMu_);
  // The snapshot changes only when the plan is edited or loaded; comparing the text is far cheaper
  // than reading it again at every tick.
  if (cached_ != nullptr && cachedText_ == text) return cached_;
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
  const ZonedTime now = clock_.Now();
  EvaluationResult result;
  const unsigned today = static_cast<unsigned>(now.Date().day());
  if (lastCheckDate_.exchange(today) != today) result.IsNewDay = true;

  auto snapshot = Snapshot(plan.DefinitionSnapshot);
  if (!snapshot) return Error::Wrap("failed to parse template snapshot: ", snapshot.error());

  auto decoded = WindowStates(plan.RuntimeState);
  if (!decoded) return Error::Wrap("failed to parse runtime state: ", decoded.error());
  const WindowStateMap& states = **decoded;

  for (const db::TemplateSlot& slot : (*snapshot)->TimeSlots) {
    auto found = states.find(slot.ID);
    const TimeSlotState state = found != states.end() ? found->second : PendingSlotState();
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
      const Time nextCheck =
          !db::IsZeroTime(state.LastCheck) && !result.ShouldCheck ? state.LastCheck + interval : now.instant + interval;
      result.NextCheckIn = std::max(nanoseconds::zero(), std::min(nextCheck, *end) - now.instant);
      return result;
    }
    result.SlotStatus = kSlotPast;
    result.IsStale = plan.StartedAt.has_value() && *end < *plan.StartedAt;
    result.NextCheckIn = nanoseconds::zero();
    return result;
  }

  result.CurrentSlot.reset();
  result.SlotStatus = kSlotPending;
  result.NextCheckIn = kNoWindowRecheck;
  return result;
}

}  // namespace vm::scheduling
