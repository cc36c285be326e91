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

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Scans one decimal integer at `pos` (blanks and a sign may come first), as a format's "%d" does.
Result<int64_t> ScanInt(std::string_view text, std::size_t& pos) {
  while (pos < text.size() && IsBlank(text[pos])) ++pos;
  if (pos == text.size()) return Error("unexpected EOF");
  const std::size_t begin = pos;
  bool negative = false;
  if (text[pos] == '+' || text[pos] == '-') negative = text[pos++] == '-';
  const std::size_t digits = pos;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
  if (pos == digits) return Error("expected integer");
  int64_t value = 0;
  for (std::size_t i = digits; i < pos; ++i) {
    const int d = text[i] - '0';
    if (value > (std::numeric_limits<int64_t>::max() - d) / 10)
      return Error("integer overflow on token " + std::string(text.substr(begin, pos - begin)));
    value = value * 10 + d;
  }
  return negative ? -value : value;
}

}  // namespace

Result<TimeOfDay> ParseTimeOfDay(std::string_view text) {
  std::size_t pos = 0;
  auto hour = ScanInt(text, pos);
  if (!hour) return hour.error();
  if (pos == text.size()) return Error("unexpected EOF");
  if (text[pos] != ':') return Error("input does not match format");
  ++pos;
  auto minute = ScanInt(text, pos);
  if (!minute) return minute.error();
  if (*hour < 0 || *hour > 23 || *minute < 0 || *minute > 59) return Error("invalid time: " + std::string(text));
  return TimeOfDay{static_cast<int>(*hour), static_cast<int>(*minute)};
}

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

Result<EvaluationResult> SlotEvaluator::Evaluate(const db::ActivePlan& plan, bool force) {
  const ZonedTime now = clock_.Now();
  EvaluationResult result;
  const unsigned today = static_cast<unsigned>(now.Date().day());
  if (lastCheckDate_.exchange(today) != today) result.IsNewDay = true;

  auto snapshot = Snapshot(plan.DefinitionSnapshot);
  if (!snapshot) return Error::Wrap("failed to parse template snapshot: ", snapshot.error());

  std::map<std::string, TimeSlotState> states;
  if (!plan.RuntimeState.empty()) {
    auto runtime = DecodeRuntimeState(plan.RuntimeState);
    if (!runtime) return Error::Wrap("failed to parse runtime state: ", runtime.error());
    if (runtime->WindowStates) states = std::move(*runtime->WindowStates);
  }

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
