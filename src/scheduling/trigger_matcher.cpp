/*
 * Decides which of a window's triggers fire now. EvaluateAllTriggers walks the list in order: a
 * trigger must pass its repeat and pacing limits, then one of its condition groups must hold,
 * where each condition compares a reading from the clock, an index or a sensor with a threshold. A
 * failed reading becomes an unmatched condition carrying the error and does not abort the walk. Of
 * the window state, only ConsecutiveHits is written here; firing counts, last firing times and
 * used grid slots are just read, so the caller has to record firings for the limits to take
 * effect.
 */
#include "scheduling/trigger_matcher.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <string_view>
#include <utility>

#include "core/log.h"
#include "db/time_text.h"
#include "scheduling/scheduler_clock.h"

namespace vm::scheduling {
namespace {

using std::chrono::minutes;

// Longer pacing than this cannot make a difference within a plan; the cap keeps the sum with a
// firing time inside the clock's range.
constexpr int64_t kLongestPacingMinutes = int64_t{10} * 366 * 24 * 60;

bool IsTimeSource(std::string_view id) { return id == kTimeSource; }
bool IsIndexSource(std::string_view id) { return id.starts_with(kIndexSourcePrefix); }

// A condition's expectation as its detail shows it: the operator and the threshold to two places.
std::string ExpectedText(const std::string& op, double value) {
  char buf[64];
  // snprintf cuts the text to the buffer, so a huge threshold loses digits in the detail but
  // cannot overrun it.
  std::snprintf(buf, sizeof buf, "%.2f", value);
  return op + " " + buf;
}

// Minute 545 gives "09:05". ShouldEvaluateTrigger looks for this exact text among the executed
// grid slots, so whoever records a slot must write it in the same form.
std::string Label(int64_t minuteOfDay) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld", static_cast<long long>(minuteOfDay / 60),
                static_cast<long long>(minuteOfDay % 60));
  return buf;
}

// Seconds are dropped: 09:05:59 is still minute 545, so an "=" condition on the time holds for the
// whole minute.
int64_t MinuteOfDay(const ZonedTime& t) { return std::chrono::duration_cast<minutes>(t.TimeOfDay()).count(); }

// A number as the stored reading may hold it: a number, or a text that is exactly one.
std::optional<double> NumberOf(const json::Value& v) {
  if (v.is_number()) return v.get<double>();
  if (!v.is_string()) return std::nullopt;
  std::string_view s = v.get_ref<const std::string&>();
  // from_chars does not accept a leading plus sign, so it is taken off first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  // The whole text must be consumed: "12.5" is a number, while "12.5 C" is refused instead of
  // being read as 12.5.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return d;
}

// `from` is where this group's results begin in the list shared by all groups of the trigger. An
// empty group holds whatever its operator, which needs the early return because any_of over
// nothing is false. An operator other than "OR" is treated as AND.
bool GroupHolds(const std::string& op, const std::vector<ConditionResult>& results, size_t from) {
  if (results.size() == from) return true;
  auto matched = [](const ConditionResult& r) { return r.Matched; };
  if (op == "OR") return std::any_of(results.begin() + from, results.end(), matched);
  return std::all_of(results.begin() + from, results.end(), matched);
}

}  // namespace

// The trigger's id is part of the key, so two triggers watching one sensor confirm independently.
// Confirm and the reset after a firing must both build the key here to reach the same counter.
std::string ConsecutiveHitKey(const std::string& triggerId, const std::string& sensorId) {
  return triggerId + ":" + sensorId;
}

// Equality is exact on doubles, with no tolerance. An operator not listed here logs a warning and
// does not match, so a misspelled one keeps its condition from holding.
bool CompareCondition(double x, const db::TriggerCondition& c) {
  const std::string& op = c.Operator;
  if (op == "<") return x < c.Value;
  if (op == "=" || op == "==") return x == c.Value;
  if (op == ">") return x > c.Value;
  if (op == ">=") return x >= c.Value;
  if (op == "<=") return x <= c.Value;
  if (op == "!=") return x != c.Value;
  if (op == "between") {
    if (!c.ValueMax) {
      log::Warn("between operator requires valueMax", {{"sensorId", c.SensorID}});
      return false;
    }
    // Both ends are included: for 18 to 24, the readings 18 and 24 match.
    return c.Value <= x && x <= *c.ValueMax;
  }
  log::Warn("unknown operator", {{"operator", op}});
  return false;
}

// --- the matcher ---

TriggerMatcher::TriggerMatcher(MatcherSensors& sensors, const SchedulerClock& clock, const ThresholdUnits* units)
    : sensors_(sensors), clock_(clock), units_(units) {}

MultiMatchResult TriggerMatcher::EvaluateAllTriggers(const std::vector<db::TemplateTrigger>& triggers,
                                                     const std::string& dataSource,
                                                     std::map<std::string, TimeSlotState>& windowStates,
                                                     const std::string& windowId) {
  MultiMatchResult out;
  for (const db::TemplateTrigger& trigger : triggers) {
    auto found = windowStates.find(windowId);
    // A window without state is evaluated with a null pointer: no repeat or pacing limit applies
    // and no confirmation is remembered. No entry is created for it.
    TimeSlotState* state = found == windowStates.end() ? nullptr : &found->second;

    if (!ShouldEvaluateTrigger(trigger, state)) {
      log::Debug("Skipping trigger evaluation due to repeat/pacing mode",
                 {{"triggerId", trigger.ID},
                  {"repeatMode", trigger.RepeatMode},
                  {"pacingInterval", trigger.PacingIntervalMinutes}});
      continue;
    }

    int64_t count = 0;
    if (state != nullptr) {
      if (auto c = state->TriggerCounts.find(trigger.ID); c != state->TriggerCounts.end()) count = c->second;
    }

    std::vector<ConditionResult> results;
    const bool matched = EvaluateSingleTrigger(trigger, dataSource, count, state, results);
    log::Info("Trigger condition evaluated", {{"triggerId", trigger.ID},
                                              {"triggerName", trigger.Name},
                                              {"matched", matched},
                                              {"behavior", trigger.Behavior}});
    if (!matched) continue;

    // A firing starts every confirmation of the trigger again from zero.
    if (state != nullptr) {
      // A trigger that needs three hits in a row must collect three new ones after each firing.
      // This covers all its groups, including those not read this time.
      for (const db::ConditionGroup& group : trigger.GetEffectiveConditionGroups()) {
        for (const db::TriggerCondition& c : group.Conditions) {
          state->ConsecutiveHits.erase(ConsecutiveHitKey(trigger.ID, c.SensorID));
        }
      }
    }

    // The match takes the trigger's address, so the caller's list must stay in place for as long
    // as the result is used.
    MatchedTrigger m{&trigger, std::move(results)};
    if (trigger.Behavior == "break") {
      log::Info("BREAK trigger matched, stopping evaluation of remaining triggers", {{"triggerId", trigger.ID}});
      out.BreakTriggers.push_back(std::move(m));
      // Continue matches found earlier in the list are returned together with the break.
      return out;
    }
    log::Info("CONTINUE trigger matched", {{"triggerId", trigger.ID}});
    out.ContinueTriggers.push_back(std::move(m));
  }
  return out;
}

// Reduces the full evaluation to one match. A continue match is preferred to a break: with one of
// each, the first continue is answered and HasBreak is false. The other triggers were still
// evaluated, so their confirmation counters have moved.
MatchResult TriggerMatcher::EvaluateTriggers(const std::vector<db::TemplateTrigger>& triggers,
                                             const std::string& dataSource,
                                             std::map<std::string, TimeSlotState>& windowStates,
                                             const std::string& windowId) {
  MultiMatchResult all = EvaluateAllTriggers(triggers, dataSource, windowStates, windowId);
  MatchResult out;
  const bool hasContinue = !all.ContinueTriggers.empty();
  if (!hasContinue && all.BreakTriggers.empty()) return out;
  MatchedTrigger& first = hasContinue ? all.ContinueTriggers.front() : all.BreakTriggers.front();
  out.Matched = true;
  out.HasBreak = !hasContinue;
  // The conditions are copied before the move on the next line empties `first`.
  out.Conditions = first.Conditions;
  out.Trigger = std::move(first);
  return out;
}

// Applies two limits in turn: how often the trigger may fire in this window, then how soon after
// an earlier firing. Both rest on what the caller recorded in the state; this method changes
// nothing.
bool TriggerMatcher::ShouldEvaluateTrigger(const db::TemplateTrigger& trigger, const TimeSlotState* state) const {
  if (state == nullptr) return true;

  int64_t count = 0;
  if (auto c = state->TriggerCounts.find(trigger.ID); c != state->TriggerCounts.end()) count = c->second;
  bool again = false;
  if (trigger.RepeatMode == "count") {
    // With RepeatCount 3 the counts 0, 1 and 2 pass and 3 is refused.
    again = count < trigger.RepeatCount;
  } else if (trigger.RepeatMode == "always") {
    again = true;
  } else {
    again = count == 0;  // "once", and whatever else is written
  }
  if (!again) return false;

  // Past this line the interval is at least 1, which the grid division below relies on.
  if (trigger.PacingIntervalMinutes <= 0) return true;
  const int64_t interval = std::min(trigger.PacingIntervalMinutes, kLongestPacingMinutes);
  const ZonedTime now = clock_.Now();

  if (trigger.PacingMode == "fixed_grid") {
    const int64_t start = GridMinutesOfDay(trigger.GridStartTime);
    const int64_t current = MinuteOfDay(now);
    // Before the day's first grid point there is no slot to use.
    if (start > current) return false;
    // Integer division rounds down to the latest grid point. With a start of 08:00 (480), an
    // interval of 30 and the time 09:15 (555), 75 / 30 * 30 is 60, so the point is 540, labelled
    // "09:00". The trigger stays due from that point until the slot is recorded or the next point
    // arrives.
    const int64_t point = start + (current - start) / interval * interval;
    auto slots = state->ExecutedGridSlots.find(trigger.ID);
    if (slots == state->ExecutedGridSlots.end()) return true;
    return std::find(slots->second.begin(), slots->second.end(), Label(point)) == slots->second.end();
  }

  // Otherwise the interval runs from the last firing: after one at 10:00 with 30 minutes of
  // pacing, 10:29:59 is refused and 10:30:00 passes. A missing or zero time means there is nothing
  // to wait for.
  auto last = state->LastTriggeredTimes.find(trigger.ID);
  if (last != state->LastTriggeredTimes.end() && !db::IsZeroTime(last->second) &&
      now.instant < last->second + minutes(interval)) {
    return false;
  }
  return true;
}

// Groups are alternatives: the first that holds decides, and later ones are not read, so their
// counters stay put. `results` also keeps the conditions of the groups that failed before it. A
// trigger with its conditions switched off, or with no groups, matches without reading anything.
bool TriggerMatcher::EvaluateSingleTrigger(const db::TemplateTrigger& trigger, const std::string& dataSource,
                                           int64_t count, TimeSlotState* state, std::vector<ConditionResult>& results) {
  if (!trigger.ConditionEnabled) return true;
  const std::vector<db::ConditionGroup> groups = trigger.GetEffectiveConditionGroups();
  if (groups.empty()) return true;
  for (const db::ConditionGroup& group : groups) {
    const size_t from = results.size();
    // Every condition of a group is read, so each reports its value and its counter moves.
    for (const db::TriggerCondition& c : group.Conditions) {
      results.push_back(EvaluateSingleCondition(trigger.ID, c, dataSource, count, state));
    }
    if (GroupHolds(group.LogicalOperator, results, from)) return true;
  }
  return false;
}

ConditionResult TriggerMatcher::EvaluateSingleCondition(const std::string& triggerId,
                                                        const db::TriggerCondition& condition,
                                                        const std::string& dataSource, int64_t count,
                                                        TimeSlotState* state) {
  // Works on a copy, so converting the thresholds leaves the stored trigger in its base unit.
  // Converting the original would apply the conversion again on the next evaluation.
  db::TriggerCondition eff = condition;
  const bool isTime = IsTimeSource(eff.SensorID);

  // Thresholds are written in the category's base unit; the sensor may report in another.
  if (!isTime && units_ != nullptr) {
    const std::string sensorUnit = GetSensorUnit(eff.SensorID);
    if (!sensorUnit.empty()) {
      const std::string base = units_->GetBaseUnit(sensorUnit);
      if (!base.empty() && base != sensorUnit) {
        // A conversion without a value leaves the threshold as written. As an example, a base of
        // Celsius and a sensor reporting Fahrenheit would turn 25 into 77.
        if (auto v = units_->Convert(base, sensorUnit, eff.Value)) eff.Value = *v;
        // An index's moving average takes its window in minutes from valueMax, which no unit of
        // the index's category describes.
        const bool valueMaxIsWindow = IsIndexSource(eff.SensorID) && eff.Strategy == "moving_average";
        if (eff.ValueMax && !valueMaxIsWindow) {
          if (auto v = units_->Convert(base, sensorUnit, *eff.ValueMax)) eff.ValueMax = *v;
        }
      }
    }
  }

  // Built after the conversion, so the shown threshold is in the same unit as the shown reading.
  const std::string expected = ExpectedText(eff.Operator, eff.Value);
  if (IsIndexSource(eff.SensorID)) return EvaluateIndexCondition(triggerId, eff, expected, count, state);

  // An average needs a positive period; without one, or for the time source, the current value is
  // read instead.
  Reading read = (eff.EvaluationMode == "average" && eff.PeriodSeconds > 0 && !isTime)
                     ? GetSensorAverageValue(eff.SensorID, eff.PeriodSeconds)
                     : GetSensorValue(eff.SensorID, dataSource);

  bool matched = false;
  if (eff.EvaluationMode == "consecutive" && !isTime) {
    // A failed reading counts as a miss and goes through Confirm, so it breaks a run of hits.
    const bool holds = !read.Err && CompareCondition(read.Value, eff);
    matched = Confirm(holds, triggerId, eff.SensorID, eff, state, false);
  } else if (read.Err) {
    log::Warn("Sensor reading failed", {{"sensorId", eff.SensorID}, {"error", *read.Err}});
  } else {
    matched = isTime ? EvaluateTimeCondition(read.Value, eff) : CompareCondition(read.Value, eff);
    log::Info("Condition evaluated", {{"sensorId", eff.SensorID},
                                      {"value", read.Value},
                                      {"operator", eff.Operator},
                                      {"threshold", eff.Value},
                                      {"strategy", eff.Strategy},
                                      {"matched", matched}});
  }
  return ConditionResult{eff.SensorID, expected, read.Err ? 0.0 : read.Value, matched, read.Err};
}

ConditionResult TriggerMatcher::EvaluateIndexCondition(const std::string& triggerId, const db::TriggerCondition& eff,
                                                       const std::string& expected, int64_t count,
                                                       TimeSlotState* state) {
  const std::string indexId = eff.SensorID.substr(kIndexSourcePrefix.size());
  // Loaded once into a local, so the null check and the call below use the same pointer.
  MatcherIndices* indices = indices_.load();
  if (indices == nullptr) {
    // Returns before Confirm, so a run of hits is left as it was, whereas an error answered by the
    // service resets it.
    return ConditionResult{eff.SensorID, expected, 0, false, Error("indices service is not initialized")};
  }
  IndexTriggerOutcome answer = indices->EvaluateIndexTrigger(indexId, count, eff);
  bool matched = !answer.Err && answer.Matched;
  if (eff.EvaluationMode == "consecutive") matched = Confirm(matched, triggerId, eff.SensorID, eff, state, true);
  if (answer.Err) {
    log::Warn("Index trigger evaluation failed", {{"indexId", indexId}, {"error", *answer.Err}});
  } else {
    log::Info("Index condition evaluated", {{"indexId", indexId},
                                            {"effectiveValue", answer.Value},
                                            {"operator", eff.Operator},
                                            {"threshold", eff.Value},
                                            {"strategy", eff.Strategy},
                                            {"evaluationMode", eff.EvaluationMode},
                                            {"execCount", count},
                                            {"matched", matched}});
  }
  return ConditionResult{eff.SensorID, expected, answer.Value, matched, answer.Err};
}

// Turns single hits into a confirmed match. With ConsecutiveHits 3, the first two hits answer
// false and the third true; a miss in between starts again from zero. A setting below 1 means two
// hits.
bool TriggerMatcher::Confirm(bool holds, const std::string& triggerId, const std::string& sensorId,
                             const db::TriggerCondition& condition, TimeSlotState* state, bool isIndex) {
  const int64_t required = condition.ConsecutiveHits >= 1 ? condition.ConsecutiveHits : 2;
  const std::string key = ConsecutiveHitKey(triggerId, sensorId);
  if (!holds) {
    if (state != nullptr) state->ConsecutiveHits[key] = 0;
    return false;
  }
  // Without state each hit is counted as the first, so only a requirement of one can be met.
  int64_t hits = 1;
  // A missing key starts at zero, so the first hit gives 1. The counter keeps rising past the
  // requirement, which keeps the condition matched while the rest of its group is not yet met.
  if (state != nullptr) hits = ++state->ConsecutiveHits[key];
  if (hits >= required) return true;
  if (isIndex) {
    log::Info("Index condition matched but awaiting consecutive confirmation",
              {{"triggerId", triggerId},
               {"indexId", sensorId.substr(kIndexSourcePrefix.size())},
               {"currentHits", hits},
               {"requiredHits", required}});
  } else {
    log::Info("Condition matched but awaiting consecutive confirmation",
              {{"triggerId", triggerId}, {"sensorId", sensorId}, {"currentHits", hits}, {"requiredHits", required}});
  }
  return false;
}

// The time of day must match first; the strategy then narrows the days. An empty list or date sets
// no restriction, and an unknown strategy behaves like "daily".
bool TriggerMatcher::EvaluateTimeCondition(double minuteOfDay, const db::TriggerCondition& c) const {
  if (!CompareCondition(minuteOfDay, c)) return false;
  const std::string& strategy = c.Strategy;
  if (strategy.empty() || strategy == "daily" || strategy == "instantaneous") return true;
  const ZonedTime now = clock_.Now();

  if (strategy == "days_of_week") {
    if (c.DaysOfWeek.empty()) return true;
    const int64_t today = now.Weekday().iso_encoding();  // Monday 1 .. Sunday 7
    return std::find(c.DaysOfWeek.begin(), c.DaysOfWeek.end(), today) != c.DaysOfWeek.end();
  }

  if (strategy == "interval_days") {
    // Past this line IntervalDays is at least 2, so the modulo below cannot divide by zero.
    if (c.IntervalDays <= 1) return true;
    // Calendar days in the scheduler's zone: a day of 23 or 25 hours is still one day.
    Time base = now.instant;
    // Without a known plan start the base stays today, the difference is 0 and the condition holds
    // each day.
    if (planStartedAt_ && !db::IsZeroTime(*planStartedAt_)) base = *planStartedAt_;
    const std::chrono::sys_days startDay{ZonedTime{base, now.zone}.Date()};
    const std::chrono::sys_days today{now.Date()};
    // A start later than today counts as day 0, which holds. For a plan started on Monday with an
    // interval of 3, Tuesday and Wednesday leave 1 and 2, and Thursday leaves 0 and holds.
    const int64_t days = std::max<int64_t>(0, (today - startDay).count());
    return days % c.IntervalDays == 0;
  }

  if (strategy == "specific_date") {
    if (c.SpecificDate.empty()) return true;
    const auto d = now.Date();
    // Dates are compared as text, so SpecificDate must be written exactly as FormatDate writes it.
    return FormatDate(static_cast<int>(d.year()), static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day())) ==
           c.SpecificDate;
  }
  return true;
}

// The id chooses the source: clock, index or sensor. `dataSource` matters only for sensors, where
// "live" reads the device interface and any other text takes the last stored reading.
TriggerMatcher::Reading TriggerMatcher::GetSensorValue(const std::string& sensorId, const std::string& dataSource) {
  if (IsTimeSource(sensorId)) return Reading{static_cast<double>(MinuteOfDay(clock_.Now())), std::nullopt};

  if (IsIndexSource(sensorId)) {
    const std::string indexId = sensorId.substr(kIndexSourcePrefix.size());
    MatcherIndices* indices = indices_.load();
    if (indices == nullptr) return Reading{0, Error("indices service is not initialized")};
    auto v = indices->ComputeIndexValue(indexId);
    if (!v) return Reading{0, Error::Wrap("failed to compute index " + indexId + ": ", v.error())};
    // A stale index value is answered as an error, so an outdated number is not compared with the
    // threshold.
    if (!v->Value || v->Stale) {
      const std::string status = v->StatusMessage.empty() ? "unknown" : v->StatusMessage;
      return Reading{0, Error("index " + indexId + " is unavailable or stale (status: " + status + ")")};
    }
    return Reading{*v->Value, std::nullopt};
  }

  if (dataSource == "live") {
    auto v = sensors_.ReadSensorValue(sensorId);
    if (!v) return Reading{0, Error::Wrap("failed to read sensor " + sensorId + ": ", v.error())};
    return Reading{*v, std::nullopt};
  }

  auto last = sensors_.GetLastReading(sensorId);
  if (!last) return Reading{0, Error::Wrap("failed to get last reading for sensor " + sensorId + ": ", last.error())};
  // The pointer refers into `last`, which lives until the method returns. A missing key and a JSON
  // null are treated alike below.
  const json::Value* value = last->is_object() && last->contains("value") ? &(*last)["value"] : nullptr;
  if (value == nullptr || value->is_null()) return Reading{0, Error("cached reading value is nil pointer")};
  if (auto n = NumberOf(*value)) return Reading{*n, std::nullopt};
  return Reading{
      0, Error("no valid cached reading for sensor " + sensorId + " (lastReading: " + json::FormatV(*last) + ")")};
}

TriggerMatcher::Reading TriggerMatcher::GetSensorAverageValue(const std::string& sensorId, int64_t periodSeconds) {
  auto avg = sensors_.SensorAverage(sensorId, periodSeconds);
  // A failed query and an average over no readings take the same fallback; the count is checked so
  // that an empty period's value is not taken for a measurement.
  if (avg && avg->Count > 0) return Reading{avg->Value, std::nullopt};
  // Without recorded readings the sensor is read now, whatever the window's data source.
  return GetSensorValue(sensorId, "live");
}

// An empty answer means the unit is unknown, and EvaluateSingleCondition then compares the
// threshold unconverted.
std::string TriggerMatcher::GetSensorUnit(const std::string& sensorId) {
  if (IsTimeSource(sensorId)) return {};
  if (IsIndexSource(sensorId)) {
    MatcherIndices* indices = indices_.load();
    return indices == nullptr ? std::string() : indices->GetIndexUnit(sensorId.substr(kIndexSourcePrefix.size()));
  }
  // The unit comes from the last stored reading even when the value itself is read live, so a
  // sensor with no stored reading gets no conversion.
  auto last = sensors_.GetLastReading(sensorId);
  if (!last || !last->is_object()) return {};
  auto unit = last->find("unit");
  if (unit == last->end() || !unit->is_string()) return {};
  return unit->get<std::string>();
}

}  // namespace vm::scheduling
