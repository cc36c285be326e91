/*
 * Turns a plan's definition and its runtime state into one JSON tree of windows, triggers and
 * conditions. BuildProgramState gathers lookups by id, decodes the runtime states, picks the
 * active window from them, then walks the windows of the definition and joins each to its state by
 * window id. ConditionEntry hands each condition to the time, index or sensor renderer according
 * to its sensor id. The renderers share a ConditionContext, whose average cache lives for one
 * call. The lookups point into the device list, which must stay unchanged until the tree is built.
 */
#include "remote/program_state.h"

#include <fmt/format.h>

#include <cmath>
#include <ctime>
#include <map>
#include <optional>
#include <unordered_map>

#include "core/config_secrets.h"
#include "core/text.h"
#include "db/computed_index_store.h"
#include "db/flow_store.h"
#include "db/sensor_average.h"
#include "db/template_store.h"
#include "scheduling/plan_state.h"
#include "scheduling/template_service.h"
#include "scheduling/trigger_matcher.h"

namespace vm::remote {
namespace {

using scheduling::TimeSlotState;

// Lower case for ASCII and the Cyrillic capitals, for the names the growers write.
std::string LowerName(std::string_view s) {
  // In UTF-8 these letters take two bytes in either case, so the result is as long as the input.
  // Other bytes, a lone 0xD0 at the end included, are copied as they are.
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      continue;
    }
    if ((c == 0xD0) && i + 1 < s.size()) {
      const auto n = static_cast<unsigned char>(s[i + 1]);
      if (n >= 0x90 && n <= 0x9F) {  // А..П -> а..п
        out += static_cast<char>(0xD0);
        out += static_cast<char>(n + 0x20);
        ++i;
        continue;
      }
      // Lower case has another lead byte here: Р is D0 A0 and р is D1 80, so the second byte drops
      // by 0x20 while the first becomes D1.
      if (n >= 0xA0 && n <= 0xAF) {  // Р..Я -> р..я
        out += static_cast<char>(0xD1);
        out += static_cast<char>(n - 0x20);
        ++i;
        continue;
      }
      if (n >= 0x80 && n <= 0x8F) {  // Ѐ..Џ -> ѐ..џ
        out += static_cast<char>(0xD1);
        out += static_cast<char>(n + 0x10);
        ++i;
        continue;
      }
    }
    out += static_cast<char>(c);
  }
  return out;
}

std::string Or(const std::string& a, const std::string& b) { return a.empty() ? b : a; }

// dd.mm.yyyy in the local zone.
std::string DayText(db::Time t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  if (localtime_r(&secs, &tm) == nullptr) return {};
  char buf[16];
  std::strftime(buf, sizeof buf, "%d.%m.%Y", &tm);
  return buf;
}

std::string LocalClock() {
  const std::time_t secs = std::time(nullptr);
  std::tm tm{};
  if (localtime_r(&secs, &tm) == nullptr) return {};
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M", &tm);
  return std::string(buf) + " 24h";
}

// Splits a number of minutes into hours and minutes: 630 gives 10:30. The cast drops a fraction,
// and the hours do not wrap at 24.
std::string Clock(double minutes) {
  const auto m = static_cast<int64_t>(minutes);
  return fmt::format("{:02d}:{:02d}", m / 60, m % 60);
}

// The windows of the definition, tried as a template record, as a template-data document, and as
// a bare document with "timeSlots" or "slots".
std::vector<db::TemplateSlot> Windows(const std::string& definition) {
  // Each form but the last must yield at least one window to be taken, so a definition that
  // decodes but is empty still reaches the later forms.
  if (auto t = scheduling::DecodeSnapshot(definition)) {
    scheduling::TemplateService::Unpack(*t);
    if (!t->TimeSlots.empty()) return t->TimeSlots;
  }
  auto doc = json::TryParse(definition);
  if (!doc || !doc->is_object()) return {};
  db::TemplateData data;
  if (db::DecodeTemplateData(*doc, data) && !data.TimeSlots.empty()) return data.TimeSlots;
  std::vector<db::TemplateSlot> slots;
  if (const json::Value* ts = json::Member(*doc, "timeSlots");
      ts != nullptr && db::DecodeSlots(*ts, slots) && !slots.empty())
    return slots;
  slots.clear();
  if (const json::Value* s = json::Member(*doc, "slots"); s != nullptr && db::DecodeSlots(*s, slots)) return slots;
  return {};
}

// The device pointers refer to the caller's list or to the one BuildProgramState reads, so a
// Lookups must not outlive that list.
struct Lookups {
  std::unordered_map<std::string, const db::Device*> devices;
  std::unordered_map<std::string, std::string> flows;
  std::unordered_map<std::string, db::ComputedIndex> indices;

  std::string FlowName(const std::string& id) const {
    auto it = flows.find(id);
    return it == flows.end() || it->second.empty() ? id : it->second;
  }
};

json::Value Indicator(const std::string& text, const std::string& color) {
  json::Value v = json::Value::object();
  v["text"] = text;
  if (!color.empty()) v["color"] = color;
  return v;
}

// A count below 1 becomes 2; 1 and above stand as given.
int64_t RequiredHits(const db::TriggerCondition& c) { return c.ConsecutiveHits < 1 ? 2 : c.ConsecutiveHits; }

// Hits are kept under the trigger id and the full sensor id, such as t1:index:abc, so two
// conditions of one trigger on the same sensor read the same count.
int64_t RecordedHits(const TimeSlotState* state, const std::string& triggerId, const std::string& sensorId) {
  if (state == nullptr) return 0;
  auto it = state->ConsecutiveHits.find(triggerId + ":" + sensorId);
  return it == state->ConsecutiveHits.end() ? 0 : it->second;
}

std::string IndexUnit(const std::string& type) {
  const std::string t = AsciiLower(type);
  if (t == "dli") return "mol/m²/d";
  if (t == "ltd" || t == "dew_point") return "°C";
  if (t == "vpd") return "kPa";
  if (t == "dryback") return "%";
  return {};
}

// The number after "Peak: " in a status message; 0 when there is none.
double PeakOf(const std::string& status) {
  const auto at = status.find("Peak: ");
  if (at == std::string::npos) return 0;
  // The 6 is the length of the searched text. strtod stops at the first character that cannot
  // belong to the number, so "Peak: 41.5% today" gives 41.5; when nothing can be read, end equals
  // begin.
  const char* begin = status.c_str() + at + 6;
  char* end = nullptr;
  const double v = std::strtod(begin, &end);
  return end == begin || !std::isfinite(v) ? 0 : v;
}

std::string Labelled(const std::string& label, const std::string& op, double threshold, const std::string& unit) {
  return unit.empty() ? fmt::format("{} {} {:.2f}", label, op, threshold)
                      : fmt::format("{} {} {:.2f} {}", label, op, threshold, unit);
}

// The averages of one snapshot by sensor and period: conditions of many triggers often watch the
// same sensor over the same period, and each average is a range query over the traces.
using AverageCache = std::map<std::pair<std::string, int64_t>, std::optional<double>>;

// Holds references into BuildProgramState's locals and arguments, so it must not be kept beyond
// the loop that makes it. state is null for a window with no runtime state; averages is filled
// even through a const context.
struct ConditionContext {
  const ProgramInputs& in;
  const Lookups& lookups;
  const Standards& standards;
  const TimeSlotState* state;
  const std::string& triggerId;
  AverageCache& averages;
};

// Value and ValueMax are minutes of the day: between 480 and 600 with the days_of_week strategy on
// days 1 and 3 reads "Current Time between 08:00 - 10:00 (Mon, Wed)".
json::Value TimeCondition(const db::TriggerCondition& c) {
  std::string time = Clock(c.Value);
  if (c.Operator == "between" && c.ValueMax) time += " - " + Clock(*c.ValueMax);
  std::string days;
  if (c.Strategy == "days_of_week" && !c.DaysOfWeek.empty()) {
    static const char* const kNames[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    std::string names;
    for (int64_t d : c.DaysOfWeek) {
      if (d < 1 || d > 7) continue;
      if (!names.empty()) names += ", ";
      names += kNames[d - 1];
    }
    days = " (" + names + ")";
  } else if (c.Strategy == "interval_days" && c.IntervalDays > 1) {
    days = fmt::format(" (Every {} days)", c.IntervalDays);
  } else if (c.Strategy == "specific_date" && !c.SpecificDate.empty()) {
    days = " (Date: " + c.SpecificDate + ")";
  }
  json::Value v = json::Value::object();
  v["text"] = fmt::format("Current Time {} {}{}", c.Operator, time, days);
  v["currentReading"] = LocalClock();
  return v;
}

json::Value IndexCondition(const ConditionContext& cx, const db::TriggerCondition& c, const std::string& indexId) {
  std::string label = "Index: " + indexId;
  std::string type;
  if (auto it = cx.lookups.indices.find(indexId); it != cx.lookups.indices.end()) {
    label = it->second.Name;
    type = it->second.IndexType;
  }
  const std::string unit = IndexUnit(type);
  const bool consecutive = c.EvaluationMode == "consecutive";
  if (consecutive) label = fmt::format("{} ({}x Confirmed)", label, RequiredHits(c));
  json::Value v = json::Value::object();
  v["text"] = Labelled(label, c.Operator, c.Value, unit);
  std::optional<scheduling::IndexValue> live;
  if (cx.in.indices != nullptr) {
    // Without an index source, after a failed computation or for a result without a value, live
    // stays empty and the entry ends with N/A beside its condition text.
    if (auto r = cx.in.indices->ComputeIndexValue(indexId); r && r->Value) live = *r;
  }
  if (!live) {
    v["currentReading"] = "N/A";
    return v;
  }
  const double value = *live->Value;
  v["currentReading"] = unit.empty() ? fmt::format("{:.2f}", value) : fmt::format("{:.2f} {}", value, unit);
  if (AsciiLower(type) == "dryback") {
    const double peak = PeakOf(live->StatusMessage);
    if (peak > 0) {
      // The value is the drop below the peak, so the present level is peak minus value and the
      // target level is peak minus threshold. Peak 40, value 3 and a condition > 5 read 40.00% ➔
      // 37.00% with target < 35.00%: a drop above 5 is a level below 35, hence the turned
      // operator.
      std::string sub = fmt::format("↳ {:.2f}% ➔ {:.2f}% · (Target: {} {:.2f}%)", peak, peak - value,
                                    c.Operator == ">" ? "<" : "≤", peak - c.Value);
      if (consecutive)
        sub = fmt::format("{} · Confirmed: {}/{}", sub, RecordedHits(cx.state, cx.triggerId, c.SensorID),
                          RequiredHits(c));
      v["subText"] = sub;
      v["indicators"] = json::Value::array({Indicator(sub, "teal")});
    }
  }
  return v;
}

// Threshold and reading pass through ConvertBaseToDisplay with the same role and display unit, so
// they can be compared on screen. An unknown device shows its id, the threshold as stored without
// a unit, and the reading "null".
json::Value SensorCondition(const ConditionContext& cx, const db::TriggerCondition& c) {
  std::string label = c.SensorID;
  double threshold = c.Value;
  std::string unit;
  std::string reading = "null";
  const db::Device* device = nullptr;
  if (auto it = cx.lookups.devices.find(c.SensorID); it != cx.lookups.devices.end()) device = it->second;
  std::optional<double> last;
  std::string role;
  if (device != nullptr) {
    label = device->Name;
    role = device->Config.GetActiveRole();
    const DisplayValue t = ConvertBaseToDisplay(role, device->DisplayUnit, cx.standards, c.Value);
    threshold = t.value;
    unit = t.unit;
    if (device->LastReading && device->LastReading->Value) {
      last = *device->LastReading->Value;
      const DisplayValue l = ConvertBaseToDisplay(role, device->DisplayUnit, cx.standards, *last);
      reading = fmt::format("{:.4f} {}", l.value, l.unit);
    }
  }
  const std::string period = PeriodText(c.PeriodSeconds);
  if (c.EvaluationMode == "average" && !period.empty()) {
    label = fmt::format("{} ({} Avg)", label, period);
  } else if (c.EvaluationMode == "consecutive") {
    label = fmt::format("{} ({}x Confirmed)", label, RequiredHits(c));
  }
  json::Value v = json::Value::object();
  v["text"] = Labelled(label, c.Operator, threshold, unit);
  if (device != nullptr && last) {
    const DisplayValue live = ConvertBaseToDisplay(role, device->DisplayUnit, cx.standards, *last);
    if (c.EvaluationMode == "average") {
      // A period below 1 means 1800 seconds, which the indicator shows as 30m. The cache key uses
      // the resolved number, so periods of 0 and 1800 share one query.
      const int64_t seconds = c.PeriodSeconds < 1 ? 1800 : c.PeriodSeconds;
      auto [cached, fresh] = cx.averages.try_emplace({c.SensorID, seconds});
      // try_emplace puts in an empty optional, and a query that fails or counts no samples leaves
      // it empty. That entry still counts as cached, so later conditions on this sensor and period
      // do not repeat the query.
      if (fresh) {
        if (auto a = db::CalculateSensorAverage(cx.in.db, c.SensorID, seconds, {.time = cx.in.time}); a && a->Count > 0)
          cached->second = a->Value;
      }
      // Without an average the last reading stands in, which makes live and average equal and the
      // trend Stable.
      const double avg = cached->second.value_or(*last);
      const DisplayValue shown = ConvertBaseToDisplay(role, device->DisplayUnit, cx.standards, avg);
      reading = fmt::format("{:.4f} {}", shown.value, shown.unit);
      // Compared in display units with a margin of 0.05 each way: against an average of 21.00, a
      // live 21.10 is rising and 21.03 is stable.
      const char* trend = live.value < shown.value - 0.05   ? "Falling ↘"
                          : live.value > shown.value + 0.05 ? "Rising ↗"
                                                            : "Stable ➔";
      v["currentReading"] = reading;
      v["indicators"] =
          json::Value::array({Indicator(fmt::format("↳ Live: {:.2f} {} ➔ {} Avg: {:.4f} {} · {}", live.value, live.unit,
                                                    period.empty() ? "30m" : period, shown.value, shown.unit, trend),
                                        "blue")});
      return v;
    }
    v["currentReading"] = reading;
    if (c.EvaluationMode == "consecutive") {
      v["indicators"] = json::Value::array(
          {Indicator(fmt::format("↳ Live: {:.2f} {} · Confirmed: {}/{} checks", live.value, live.unit,
                                 RecordedHits(cx.state, cx.triggerId, c.SensorID), RequiredHits(c)),
                     "amber")});
    }
    return v;
  }
  v["currentReading"] = reading;
  return v;
}

// A leading "index:" is cut off by its 6 characters, so index:abc asks for the index abc. An id
// that is neither this nor system:time is looked up as a device.
json::Value ConditionEntry(const ConditionContext& cx, const db::TriggerCondition& c) {
  if (c.SensorID == "system:time") return TimeCondition(c);
  if (c.SensorID.rfind("index:", 0) == 0) return IndexCondition(cx, c, c.SensorID.substr(6));
  return SensorCondition(cx, c);
}

std::string Executions(const db::TemplateTrigger& t, int64_t count) {
  if (t.RepeatMode == "once") return fmt::format("{}/1", count);
  if (t.RepeatMode == "always") return fmt::format("{}/∞", count);
  if (t.RepeatCount > 0) return fmt::format("{}/{}", count, t.RepeatCount);
  // With no deciding mode or count, the limit shown is ∞ for a trigger paced by at least a minute
  // or named with one of the two words in any case, else 1. The Cyrillic word is why LowerName is
  // used here and not AsciiLower.
  const std::string name = LowerName(t.Name);
  if (t.PacingIntervalMinutes >= 1 || name.find("сензор") != std::string::npos ||
      name.find("test") != std::string::npos)
    return fmt::format("{}/∞", count);
  return fmt::format("{}/1", count);
}

}  // namespace

// Days and hours are used only for exact multiples: 172800 gives 2d, 90000 gives 25h and 5400
// gives 90m. Minutes drop the remaining seconds, so 90 gives 1m.
std::string PeriodText(int64_t p) {
  if (p >= 86400 && p % 86400 == 0) return fmt::format("{}d", p / 86400);
  if (p >= 3600 && p % 3600 == 0) return fmt::format("{}h", p / 3600);
  if (p >= 60) return fmt::format("{}m", p / 60);
  if (p >= 1) return fmt::format("{}s", p);
  return {};
}

json::Value BuildProgramState(const ProgramInputs& in, const db::ActivePlan& plan, const std::string& capturedAt,
                              const Standards& standards) {
  // Lookups: the devices by id, the flow names, the configured indices.
  Lookups lookups;
  // Declared at function level because the lookups keep pointers into it. If the read fails it
  // stays empty, and sensor conditions show ids for names.
  std::vector<db::Device> readDevices;
  const std::vector<db::Device>* devices = in.devices;
  if (devices == nullptr) {
    if (auto list = db::ListDevices(in.db, false)) readDevices = std::move(*list);
    devices = &readDevices;
  }
  for (const auto& d : *devices) lookups.devices.emplace(d.ID, &d);
  if (auto flows = db::ListFlows(in.db, false))
    for (auto& f : *flows) lookups.flows.emplace(f.ID, f.Name);
  if (auto indices = db::ListComputedIndices(in.db))
    for (auto& i : *indices) lookups.indices.emplace(i.ID, i);

  // Ordered by window id, so when several windows qualify as active the one with the lowest id is
  // chosen. Unreadable runtime state leaves the map empty, and the windows then show as pending.
  std::map<std::string, TimeSlotState> states;
  if (auto runtime = scheduling::DecodeRuntimeState(plan.RuntimeState); runtime && runtime->WindowStates)
    states = std::move(*runtime->WindowStates);

  // The active window: one that names an active trigger, else one that is active or running.
  std::string activeSlotId, activeTriggerId, currentFlowId, triggerState;
  for (const auto& [id, s] : states) {
    if (s.ActiveTriggerID.empty()) continue;
    activeSlotId = id;
    activeTriggerId = s.ActiveTriggerID;
    currentFlowId = s.CurrentFlowID;
    triggerState = "executing";
    break;
  }
  // Reached with no state naming an active trigger, so activeTriggerId stays empty here while a
  // current flow may still be set. If no window qualifies, triggerState stays empty too.
  if (activeSlotId.empty()) {
    for (const auto& [id, s] : states) {
      if (s.Status != "active" && s.Status != "running") continue;
      activeSlotId = id;
      activeTriggerId = s.ActiveTriggerID;
      currentFlowId = s.CurrentFlowID;
      triggerState = "idle";
      break;
    }
  }
  std::string activeSlotName, activeTriggerName;

  AverageCache averages;
  json::Value slots = json::Value::array();
  for (const auto& slot : Windows(plan.DefinitionSnapshot)) {
    const TimeSlotState* state = nullptr;
    if (auto it = states.find(slot.ID); it != states.end()) state = &it->second;
    // The active id comes from the runtime state: if no window of the definition has it, the id is
    // still reported below, with an empty name.
    const bool isActiveWindow = !activeSlotId.empty() && slot.ID == activeSlotId;
    if (isActiveWindow) {
      activeSlotName = slot.Name;
      if (!activeTriggerId.empty() && activeTriggerName.empty())
        for (const auto& t : slot.Triggers)
          if (t.ID == activeTriggerId) activeTriggerName = t.Name;
    }
    int64_t skipped = 0;
    if (state != nullptr)
      for (const auto& [_, until] : state->TriggerSkips) skipped += until > in.now ? 1 : 0;
    int64_t nextCheck = slot.CheckInterval;
    if (state != nullptr && !db::IsZeroTime(state->LastCheck) && slot.CheckInterval > 0) {
      const auto interval = std::chrono::minutes(slot.CheckInterval);
      const auto elapsed = in.now - state->LastCheck;
      // The time left is rounded up: with an interval of 15 minutes and a last check 4.5 minutes
      // ago, 10.5 are left and 11 is shown. An overdue check keeps the full interval, and so does
      // a last check in the future, whose remainder would exceed the interval.
      if (elapsed < interval) {
        const double leftMinutes = std::chrono::duration<double, std::ratio<60>>(interval - elapsed).count();
        const auto remaining = static_cast<int64_t>(std::ceil(leftMinutes));
        if (remaining >= 1 && remaining <= slot.CheckInterval) nextCheck = remaining;
      }
    }

    json::Value triggers = json::Value::array();
    for (const auto& t : slot.Triggers) {
      int64_t count = 0;
      if (state != nullptr)
        if (auto it = state->TriggerCounts.find(t.ID); it != state->TriggerCounts.end()) count = it->second;
      json::Value e = json::Value::object();
      e["id"] = t.ID;
      e["name"] = t.Name;
      e["behavior"] = config::detail::EqualFold(t.Behavior, "break") ? "BREAK" : "CONT";
      e["executions"] = Executions(t, count);
      // The window's own state counts as well, so when several windows name an active trigger,
      // those outside the chosen window are marked too.
      const bool active =
          (isActiveWindow && t.ID == activeTriggerId) || (state != nullptr && state->ActiveTriggerID == t.ID);
      e["isActive"] = active;
      if (active) {
        std::string flowId = state != nullptr ? state->CurrentFlowID : std::string();
        if (flowId.empty() && !t.Actions.empty()) flowId = t.Actions.front().FlowID;
        if (!flowId.empty()) {
          e["activeFlowId"] = flowId;
          e["activeFlowName"] = lookups.FlowName(flowId);
        }
      }
      const auto groups = t.GetEffectiveConditionGroups();
      // The test for no groups must come before front(), which needs an element. An unconditional
      // trigger gets the flag and no "conditionGroups" at all.
      const bool unconditional = groups.empty() || groups.front().Conditions.empty() || !t.ConditionEnabled;
      if (unconditional) e["isUnconditional"] = true;
      if (t.PacingIntervalMinutes > 0) e["pacing"] = fmt::format("{}m", t.PacingIntervalMinutes);
      if (state != nullptr)
        if (auto it = state->TriggerSkips.find(t.ID); it != state->TriggerSkips.end() && it->second > in.now)
          e["skipUntil"] = "Skipped until " + DayText(it->second);
      // By default the groups are joined by OR and the conditions inside a group by AND.
      e["logicalOperator"] = Or(t.LogicalOperator, "OR");
      if (!unconditional) {
        const ConditionContext cx{in, lookups, standards, state, t.ID, averages};
        json::Value list = json::Value::array();
        for (const auto& g : groups) {
          json::Value group = json::Value::object();
          group["logicalOperator"] = Or(g.LogicalOperator, "AND");
          json::Value conditions = json::Value::array();
          for (const auto& c : g.Conditions) conditions.push_back(ConditionEntry(cx, c));
          group["conditions"] = std::move(conditions);
          list.push_back(std::move(group));
        }
        e["conditionGroups"] = std::move(list);
      }
      if (!t.Actions.empty()) e["action"] = "▷ Run Flow: " + lookups.FlowName(t.Actions.front().FlowID);
      e["fallback"] = slot.FallbackStrategy.empty() ? std::string("⚠️ Fallback: None (Stop)")
                                                    : "⚠️ Fallback: " + slot.FallbackStrategy;
      triggers.push_back(std::move(e));
    }

    json::Value s = json::Value::object();
    s["id"] = slot.ID;
    s["name"] = slot.Name;
    s["startTime"] = slot.StartTime;
    s["endTime"] = slot.EndTime;
    s["status"] = state != nullptr && !state->Status.empty() ? state->Status : std::string("pending");
    s["checkInterval"] = slot.CheckInterval;
    if (nextCheck != 0) s["nextCheckMinutes"] = nextCheck;
    if (skipped != 0) s["skippedCount"] = skipped;
    s["triggersCount"] = static_cast<int64_t>(slot.Triggers.size());
    s["triggers"] = std::move(triggers);
    slots.push_back(std::move(s));
  }

  json::Value p = json::Value::object();
  p["planId"] = plan.ID;
  p["planName"] = plan.Name;
  p["status"] = plan.Status;
  // Without an active window these four are empty texts, whereas the two flow members are left out
  // when no flow is known.
  p["activeSlotId"] = activeSlotId;
  p["activeSlotName"] = activeSlotName;
  p["activeTriggerId"] = activeTriggerId;
  p["activeTriggerName"] = activeTriggerName;
  if (!currentFlowId.empty()) {
    p["currentFlowId"] = currentFlowId;
    p["currentFlowName"] = lookups.FlowName(currentFlowId);
  }
  p["triggerState"] = triggerState;
  p["isPaused"] = plan.Status == "paused";
  p["lastError"] = plan.LastError ? json::Value(*plan.LastError) : json::Value(nullptr);
  p["updatedAt"] = capturedAt;
  if (!slots.empty()) p["slots"] = std::move(slots);
  return p;
}

}  // namespace vm::remote
