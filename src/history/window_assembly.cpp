/*
 * Turns the trace rows of a time window into three lists: sensors steered towards a target,
 * sensors merely read, and what the actuators used. Add sorts each row by event type into per-flow
 * state, per-sensor series for the whole window and per-actuator totals. Finish ranks the flows,
 * builds the controlled sensors first, gives the remaining ones to telemetry, then filters the
 * usage and sorts the lists by device name. Rows must arrive in time order, since start and end
 * values, the pairing of ON with OFF and the flows' ranks follow from the order of the calls.
 */
#include "history/window_assembly.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <unordered_set>
#include <utility>

#include "core/json.h"
#include "core/json_pick.h"
#include "db/time_text.h"

namespace vm::history {
namespace {

using namespace std::chrono;

// The members of a row's data the assembly reads, as slots of the picker.
enum Slot : std::size_t {
  kData,
  kVariableId,
  kRight,
  kRightValue,
  kRightTolerance,
  kResult,
  kDeviceId,
  kDeviceType,
  kDeviceName,
  kLabel,
  kRole,
  kVariable,
  kAction,
  kRelated,
  kWitnessDelay,
  kWitnessUnit,
  kAmount,
  kCapture,
  kStartVal,
  kEndVal,
  kSensorId,
  kStandard,
  kStandardVal,
  kStandardUnit,
  kTargetMl,
  kEffective,
  kDuration,
  kWitnessStatus,
  kWitnessDelaySeconds,
};

// Indexed by Slot: the path at position n belongs to the enumerator with value n, so an entry
// added, removed or moved here needs the same change in the enum. The empty path of kData is the
// row's whole value.
const std::vector<std::vector<std::string>>& SlotPaths() {
  static const std::vector<std::vector<std::string>> paths = {
      {},
      {"variableId"},
      {"right"},
      {"right", "Value"},
      {"right", "Tolerance"},
      {"result"},
      {"inputs", "deviceId"},
      {"inputs", "deviceType"},
      {"inputs", "deviceName"},
      {"inputs", "analyticsLabel"},
      {"inputs", "resourceRole"},
      {"inputs", "variable"},
      {"inputs", "action"},
      {"inputs", "relatedSensorId"},
      {"inputs", "witnessDelay"},
      {"inputs", "witnessDelayUnit"},
      {"inputs", "params", "amount"},
      {"inputs", "sensor_capture"},
      {"inputs", "sensor_capture", "start_val"},
      {"inputs", "sensor_capture", "end_val"},
      {"inputs", "sensor_capture", "sensor_id"},
      {"outputs", "reading_standard"},
      {"outputs", "reading_standard", "val"},
      {"outputs", "reading_standard", "unit"},
      {"outputs", "targetMl"},
      {"outputs", "effectiveDuration"},
      {"outputs", "duration"},
      {"outputs", "witness_status"},
      {"outputs", "witnessDelaySeconds"},
  };
  return paths;
}

// A sensor's readings, of one flow or of the whole window.
struct Series {
  std::vector<double> readings;
  std::vector<std::string> times;
};

struct SensorEntry {
  std::string deviceName, analyticsLabel, role, unit, variable;
  Series series;
};

struct SeriesFacts {
  double start = 0, end = 0, peak = 0;
  std::string peakTime;
};

// The peak is the reading farthest from the first one, in either direction, not the highest. For
// 7.0, 5.9, 6.2 the distances are 1.1 and 0.8, so the peak is 5.9. The strict comparison keeps the
// earliest reading on a tie, and a flat series has its first reading as peak. An empty series
// gives zeros and an empty time.
SeriesFacts FactsOf(const Series& e) {
  SeriesFacts f;
  if (e.readings.empty()) return f;
  f.start = e.readings.front();
  f.end = e.readings.back();
  f.peak = f.start;
  f.peakTime = e.times.front();
  double farthest = 0;
  for (std::size_t i = 1; i < e.readings.size(); ++i) {
    const double d = std::abs(e.readings[i] - f.start);
    if (d > farthest) {
      farthest = d;
      f.peak = e.readings[i];
      f.peakTime = e.times[i];
    }
  }
  return f;
}

// Readings whose time was used already are dropped (a time left empty is never "used").
std::vector<SparklinePoint> PointsOf(const Series& e) {
  std::vector<SparklinePoint> points;
  std::unordered_set<std::string> used;
  for (std::size_t i = 0; i < e.readings.size(); ++i) {
    const std::string& t = e.times[i];
    if (!t.empty() && !used.insert(t).second) continue;
    points.push_back(SparklinePoint{e.readings[i], t});
  }
  return points;
}

bool AllEqual(const std::vector<double>& v) {
  return std::all_of(v.begin(), v.end(), [&](double x) { return x == v.front(); });
}

// An actuator's totals, with the capture of its last "ON" still waiting for its "OFF".
struct UsageEntry {
  ResourceUsage usage;
  std::optional<double> pendingValue;
  std::optional<Time> pendingTime;
};

// Entries kept in the order they were first made, found by key.
template <typename T>
struct Ordered {
  std::vector<std::string> order;
  // A std::map keeps its nodes in place, so the pointers and references handed out stay valid
  // while further keys are added.
  std::map<std::string, T, std::less<>> byKey;
  T* Find(std::string_view k) {
    auto it = byKey.find(k);
    return it == byKey.end() ? nullptr : &it->second;
  }
  const T* Find(std::string_view k) const {
    auto it = byKey.find(k);
    return it == byKey.end() ? nullptr : &it->second;
  }
  T& Get(std::string_view k, bool* made = nullptr) {
    auto it = byKey.find(k);
    const bool inserted = it == byKey.end();
    if (inserted) {
      it = byKey.emplace(std::string(k), T{}).first;
      order.push_back(it->first);
    }
    if (made) *made = inserted;
    return it->second;
  }
};

// What a condition row tells: the variable, the target and tolerance of its right side, whether it
// held, and the block's label.
struct Condition {
  std::string variable;
  bool rightIsObject = false;
  std::optional<double> value, tolerance;
  bool held = false;
  std::string label;
};

struct FlowState {
  Ordered<SensorEntry> sensors;  // flow entries, by sensor device id
  std::vector<Condition> conditions;
  bool hasConditions = false;
  bool hasActuatorSets = false;
  std::map<std::string, std::string> witness;  // by sensor id
  // The flow's place: among the flows with condition or actuator-set rows by its first such row,
  // else after them by its first reading row.
  int64_t firstSeq = -1, secondSeq = -1;
};

}  // namespace

class WindowAssembler::Impl {
 public:
  Impl() : pick_(SlotPaths()) {}

  void Add(std::string_view flowId, std::string_view timestamp, std::string_view eventType, std::string_view nodeLabel,
           std::string_view data) {
    // Data the picker can't read, or that isn't an object, drops the row before it can create a
    // flow or affect the flows' order.
    if (!pick_.Read(data) || !pick_.IsObject(kData)) return;
    if (eventType == "CONDITION") {
      FlowState& f = Flow(flowId, true);
      f.hasConditions = true;
      Condition c;
      c.variable = Text(kVariableId);
      c.rightIsObject = pick_.IsObject(kRight);
      c.value = pick_.Number(kRightValue);
      c.tolerance = pick_.Number(kRightTolerance);
      c.held = pick_.Bool(kResult).value_or(false);
      c.label = nodeLabel;
      f.conditions.push_back(std::move(c));
    } else if (eventType == "ACTUATOR_SET") {
      FlowState& f = Flow(flowId, true);
      f.hasActuatorSets = true;
      const std::string_view related = Text(kRelated);
      const json::MemberPicker::Kind delay = pick_.KindOf(kWitnessDelay);
      // An OFF that names a related sensor and carries a delay leaves a witness note; an empty
      // unit becomes "sec", as in "Stabilized: 30 sec". A later note for the same sensor in the
      // same flow replaces it.
      if (Text(kAction) == "OFF" && !related.empty() && related != "_none" &&
          delay != json::MemberPicker::Kind::Absent && delay != json::MemberPicker::Kind::Null) {
        std::string unit(Text(kWitnessUnit));
        if (unit.empty()) unit = "sec";
        f.witness[std::string(related)] = "Stabilized: " + WitnessDelayText(data) + " " + unit;
      }
    } else if (eventType == "BLOCK_END" || eventType == "SENSOR_READ") {
      const std::string_view deviceId = Text(kDeviceId);
      if (deviceId.empty()) return;
      const std::string_view type = Text(kDeviceType);
      if (type == "SENSOR")
        Sensor(flowId, timestamp, deviceId);
      else if (type == "ACTUATOR")
        Actuator(flowId, timestamp, deviceId);
    }
  }

  WindowAssembly Finish(const std::map<std::string, std::string>& names, const std::map<std::string, FlowExit>& exits) {
    names_ = &names;
    exits_ = &exits;
    // The leading 0 or 1 puts flows with condition or actuator-set rows before those with readings
    // alone, whatever their numbers. If A has a reading first (secondSeq 0) and later a condition
    // (firstSeq 1), B a condition (firstSeq 0) and C a reading (secondSeq 1), the order is B, A,
    // C.
    std::vector<std::pair<std::pair<int, int64_t>, std::string>> places;
    for (const auto& [id, f] : flows_)
      places.push_back({f.firstSeq >= 0 ? std::make_pair(0, f.firstSeq) : std::make_pair(1, f.secondSeq), id});
    std::sort(places.begin(), places.end());
    order_.clear();
    for (auto& p : places) order_.push_back(std::move(p.second));

    WindowAssembly out;
    // Shared by both sensor passes, so a sensor appears once in the result. All flows go through
    // Controlled before telemetry starts, so a sensor with a goal in a later flow is still listed
    // as controlled.
    std::set<std::string> emitted;
    for (const std::string& flowId : order_) {
      FlowState& f = *FindFlow(flowId);
      if (f.hasConditions) Controlled(flowId, f, emitted, out.Controlled);
    }
    for (const std::string& flowId : order_) {
      FlowState& f = *FindFlow(flowId);
      for (const std::string& deviceId : f.sensors.order) {
        const SensorEntry& e = *f.sensors.Find(deviceId);
        if (e.series.readings.empty() || emitted.count(deviceId)) continue;
        emitted.insert(deviceId);
        // The entry supplies the names and unit, the window series the figures, so the values
        // cover all flows that read the sensor and not just this one.
        const Series& series = SeriesFor(deviceId, e);
        const SeriesFacts facts = FactsOf(series);
        out.Telemetry.push_back(TelemetryParam{e.deviceName, e.analyticsLabel, e.role, e.unit, facts.start, facts.end,
                                               facts.peak, facts.peakTime, series.readings, PointsOf(series)});
      }
    }
    for (const std::string& deviceId : usage_.order) {
      const ResourceUsage& u = usage_.Find(deviceId)->usage;
      if (u.TotalML > 0 || u.TotalDuration > 0 || u.TotalDoses > 0) out.Resources.push_back(u);
    }
    auto byName = [](const auto& a, const auto& b) { return a.DeviceName < b.DeviceName; };
    std::stable_sort(out.Controlled.begin(), out.Controlled.end(), byName);
    std::stable_sort(out.Telemetry.begin(), out.Telemetry.end(), byName);
    std::stable_sort(out.Resources.begin(), out.Resources.end(), byName);
    return out;
  }

 private:
  std::string_view Text(Slot slot) const {
    const std::string* s = pick_.Text(slot);
    return s ? std::string_view(*s) : std::string_view();
  }

  // The witness delay as the message writes it; a list or object (never written by the flows)
  // is read from the whole parsed value.
  std::string WitnessDelayText(std::string_view data) const {
    switch (pick_.KindOf(kWitnessDelay)) {
      case json::MemberPicker::Kind::Number:
        return json::FormatV(json::Value(*pick_.Number(kWitnessDelay)));
      case json::MemberPicker::Kind::Text:
        return json::FormatV(json::Value(*pick_.Text(kWitnessDelay)));
      case json::MemberPicker::Kind::Bool:
        return json::FormatV(json::Value(*pick_.Bool(kWitnessDelay)));
      default:
        break;
    }
    const std::optional<json::Value> v = json::TryParse(data);
    const json::Value* inputs = v ? json::Member(*v, "inputs") : nullptr;
    const json::Value* delay = inputs ? json::Member(*inputs, "witnessDelay") : nullptr;
    return delay ? json::FormatV(*delay) : std::string();
  }

  FlowState& Flow(std::string_view id, bool conditionOrActuatorSet) {
    auto it = flows_.find(id);
    if (it == flows_.end()) it = flows_.emplace(std::string(id), FlowState{}).first;
    FlowState& f = it->second;
    if (conditionOrActuatorSet && f.firstSeq < 0) f.firstSeq = firstCount_++;
    if (!conditionOrActuatorSet && f.secondSeq < 0) f.secondSeq = secondCount_++;
    return f;
  }
  FlowState* FindFlow(std::string_view id) {
    auto it = flows_.find(id);
    return it == flows_.end() ? nullptr : &it->second;
  }

  void Sensor(std::string_view flowId, std::string_view timestamp, std::string_view deviceId) {
    bool made = false;
    // The entry is made even when the row has no reading, so the first row settles the sensor's
    // names and its place in the flow; entries that stay without readings are skipped when the
    // results are built.
    SensorEntry& entry = Flow(flowId, false).sensors.Get(deviceId, &made);
    if (made) {
      entry.deviceName = Text(kDeviceName);
      entry.analyticsLabel = Text(kLabel);
      entry.role = Text(kRole);
      entry.variable = Text(kVariable);
    }
    if (!pick_.IsObject(kStandard)) return;
    if (std::optional<double> val = pick_.Number(kStandardVal)) {
      std::string time = StoredClock(timestamp);
      entry.series.readings.push_back(*val);
      entry.series.times.push_back(time);
      Series& w = WindowSeries(deviceId);
      w.readings.push_back(*val);
      w.times.push_back(std::move(time));
    }
    const std::string_view unit = Text(kStandardUnit);
    if (!unit.empty() && entry.unit.empty()) entry.unit = unit;
  }

  void Actuator(std::string_view flowId, std::string_view timestamp, std::string_view deviceId) {
    bool made = false;
    // Usage is kept by device over the whole window, not by flow, so an ON in one flow can be
    // settled by an OFF in another. Names and action come from the first row.
    UsageEntry& u = usage_.Get(deviceId, &made);
    const std::string_view action = Text(kAction);
    if (made) {
      u.usage.DeviceName = Text(kDeviceName);
      u.usage.AnalyticsLabel = Text(kLabel);
      u.usage.Role = Text(kRole);
      u.usage.Action = action;
    }
    if (auto ml = pick_.Number(kTargetMl); ml && *ml > 0) u.usage.TotalML += *ml;
    if (auto doses = pick_.Number(kAmount); doses && *doses > 0) u.usage.TotalDoses += *doses;
    // An effective duration above zero takes the place of the timed one; the two are never added
    // together. With 45 effective and 60 timed, 45 is added.
    auto effective = pick_.Number(kEffective);
    auto timed = pick_.Number(kDuration);
    if (effective && *effective > 0)
      u.usage.TotalDuration += *effective;
    else if (timed && *timed > 0)
      u.usage.TotalDuration += *timed;

    if (!pick_.IsObject(kCapture)) return;
    const std::optional<double> startVal = pick_.Number(kStartVal);
    if (!startVal) return;
    if (action == "ON") {
      // A second ON before an OFF replaces the first one's value and time.
      u.pendingValue = *startVal;
      u.pendingTime = StoredInstant(timestamp);
      return;
    }
    if (action != "OFF") return;
    // A preliminary OFF marks the usage approximate and leaves the ON waiting, so that a later
    // final OFF can settle it. After ON at 100, a preliminary OFF at 340 adds no captured volume;
    // a final one at 350 then adds 250 and clears the mark.
    const bool preliminary = Text(kWitnessStatus) == "preliminary";
    const std::optional<double> endVal = pick_.Number(kEndVal);
    if (u.pendingValue) {
      // An OFF without its own end value is measured by its start value. The absolute difference
      // below lets the sensor fall or rise: 100 to 60 and 60 to 100 both give 40.
      const double end = endVal ? *endVal : *startVal;
      if (preliminary) {
        u.usage.Approximate = true;
      } else {
        u.usage.TotalML += std::abs(*u.pendingValue - end);
        u.usage.Approximate = false;
      }
    }
    if (u.pendingTime) {
      if (std::optional<Time> at = StoredInstant(timestamp)) {
        // Seconds from ON to OFF, less the witness delay: ON at 10:00:00, OFF at 10:01:30 and a
        // delay of 30 add 60. A result of zero or less adds nothing.
        double run = duration_cast<duration<double>>(*at - *u.pendingTime).count();
        if (auto delay = pick_.Number(kWitnessDelaySeconds); delay && *delay > 0) run -= *delay;
        if (!preliminary && run > 0) u.usage.TotalDuration += run;
      }
    }
    if (!preliminary) {
      // Cleared so that a repeated final OFF can't count the same run again.
      u.pendingValue.reset();
      u.pendingTime.reset();
    }
    const std::string_view sensorId = Text(kSensorId);
    if (!sensorId.empty() && endVal) {
      const std::string time = StoredClock(timestamp);
      Series& w = WindowSeries(sensorId);
      w.readings.push_back(*endVal);
      w.times.push_back(time);
      // The flow's own series takes the end value only if the flow already has an entry for that
      // sensor. FindFlow and Find create nothing, so an actuator row can't give a flow a place or
      // make a sensor entry without names.
      if (FlowState* f = FindFlow(flowId)) {
        if (SensorEntry* e = f->sensors.Find(sensorId)) {
          e->series.readings.push_back(*endVal);
          e->series.times.push_back(time);
        }
      }
    }
  }

  Series& WindowSeries(std::string_view deviceId) {
    auto it = window_.find(deviceId);
    if (it == window_.end()) it = window_.emplace(std::string(deviceId), Series{}).first;
    return it->second;
  }

  const Series& SeriesFor(const std::string& deviceId, const SensorEntry& flowEntry) {
    auto w = window_.find(deviceId);
    return w != window_.end() && !w->second.readings.empty() ? w->second : flowEntry.series;
  }

  struct Goal {
    std::optional<double> target;
    double tolerance = 0;
  };

  // Emits the sensors of one flow that have a goal, found through the sensor's own variable. The
  // figures come from the whole window, while the operations take each flow's own series. Sensors
  // without a goal stay out of emitted, so a later flow or the telemetry pass can still take them.
  void Controlled(const std::string& flowId, FlowState& f, std::set<std::string>& emitted,
                  std::vector<ControlledParam>& out) {
    std::map<std::string, Goal> goals;
    std::map<std::string, std::string> stopReasons;
    bool anyTarget = false;
    for (const Condition& c : f.conditions) {
      if (c.variable.empty()) continue;
      if (c.rightIsObject) {
        if (c.value) {
          // Target and tolerance are overwritten separately: 6.0 with tolerance 0.2, then 5.8
          // without one, leaves 5.8 with 0.2.
          goals[c.variable].target = *c.value;
          anyTarget = true;
        }
        if (c.tolerance) goals[c.variable].tolerance = *c.tolerance;
      }
      if (c.held) stopReasons[c.variable] = c.label;
    }
    std::optional<Goal> fallback;
    // Used when no named variable has a target in this flow: the first condition's right side then
    // serves all its sensors, with 0 for a missing value or tolerance. A first condition whose
    // right side isn't an object gives no fallback.
    if (!anyTarget && !f.conditions.empty()) {
      const Condition& first = f.conditions.front();
      if (first.rightIsObject) fallback = Goal{first.value.value_or(0), first.tolerance.value_or(0)};
    }
    const FlowExit* exit = ExitOf(flowId);
    for (const std::string& deviceId : f.sensors.order) {
      const SensorEntry& e = *f.sensors.Find(deviceId);
      if (e.series.readings.empty() || emitted.count(deviceId)) continue;
      std::optional<Goal> goal;
      // The target check matters for a goal made by a tolerance alone: it goes on to the fallback,
      // and so goal->target below is set on both branches.
      if (auto g = goals.find(e.variable); !e.variable.empty() && g != goals.end() && g->second.target)
        goal = g->second;
      else if (fallback)
        goal = fallback;
      if (!goal) continue;
      emitted.insert(deviceId);
      const Series& series = SeriesFor(deviceId, e);
      const SeriesFacts facts = FactsOf(series);
      ControlledParam p;
      p.DeviceName = e.deviceName;
      p.AnalyticsLabel = e.analyticsLabel;
      p.Role = e.role;
      p.Unit = e.unit;
      p.StartVal = facts.start;
      p.EndVal = facts.end;
      p.PeakVal = facts.peak;
      p.PeakTime = facts.peakTime;
      p.Target = *goal->target;
      p.Tolerance = goal->tolerance;
      // Judged at the peak, not at the end. From 7.0 with target 6.0 and tolerance 0.2, a peak of
      // 6.1 lies in 5.8 to 6.2 and counts; after an overshoot to 5.5 it doesn't, even if the
      // series ends at 6.0.
      p.Reached = Within(facts.peak, p.Target, p.Tolerance);
      if (exit) p.TriggerTime = exit->Time;
      if (auto w = f.witness.find(deviceId); w != f.witness.end()) p.WitnessInfo = w->second;
      if (auto s = stopReasons.find(e.variable); s != stopReasons.end()) p.StopReason = s->second;
      p.Sparkline = series.readings;
      p.SparklinePoints = PointsOf(series);
      // Operations by flow id, whatever the flows' own order.
      for (const auto& [otherId, other] : flows_) {
        const SensorEntry* oe = other.sensors.Find(deviceId);
        // A flow in which the reading never moved isn't an operation. The current flow is checked
        // like the others, as the loop covers all of them.
        if (!oe || oe->series.readings.empty() || AllEqual(oe->series.readings)) continue;
        if (!other.hasConditions && !other.hasActuatorSets) continue;
        const SeriesFacts of = FactsOf(oe->series);
        SensorOperation op;
        op.FlowID = otherId;
        if (auto n = names_->find(otherId); n != names_->end()) op.FlowName = n->second;
        op.StartVal = of.start;
        op.EndVal = of.end;
        op.PeakVal = of.peak;
        op.PeakTime = of.peakTime;
        op.Unit = oe->unit;
        // Measured against the target of this parameter, even where the other flow has conditions
        // of its own.
        op.Reached = Within(of.peak, p.Target, p.Tolerance);
        if (const FlowExit* x = ExitOf(otherId)) {
          op.ExitMessage = x->Message;
          op.TriggerTime = x->Time;
        }
        if (auto w = other.witness.find(deviceId); w != other.witness.end()) op.WitnessInfo = w->second;
        op.SparklinePoints = PointsOf(oe->series);
        // The last non-empty message in flow id order ends up on the parameter.
        if (!op.ExitMessage.empty()) p.ExitMessage = op.ExitMessage;
        p.Operations.push_back(std::move(op));
      }
      out.push_back(std::move(p));
    }
  }

  static bool Within(double v, double target, double tolerance) {
    return target - tolerance <= v && v <= target + tolerance;
  }
  const FlowExit* ExitOf(const std::string& flowId) const {
    auto it = exits_->find(flowId);
    return it == exits_->end() ? nullptr : &it->second;
  }

  json::MemberPicker pick_;
  const std::map<std::string, std::string>* names_ = nullptr;
  const std::map<std::string, FlowExit>* exits_ = nullptr;
  std::map<std::string, FlowState, std::less<>> flows_;  // by flow id
  std::vector<std::string> order_;                       // the flows' place, made by Finish
  int64_t firstCount_ = 0, secondCount_ = 0;
  std::map<std::string, Series, std::less<>> window_;  // by sensor device id
  Ordered<UsageEntry> usage_;                          // by actuator device id
};

WindowAssembler::WindowAssembler() : impl_(std::make_unique<Impl>()) {}
WindowAssembler::~WindowAssembler() = default;

void WindowAssembler::Add(std::string_view flowId, std::string_view timestamp, std::string_view eventType,
                          std::string_view nodeLabel, std::string_view data) {
  impl_->Add(flowId, timestamp, eventType, nodeLabel, data);
}

WindowAssembly WindowAssembler::Finish(const std::map<std::string, std::string>& flowNames,
                                       const std::map<std::string, FlowExit>& exits) {
  return impl_->Finish(flowNames, exits);
}

WindowAssembly AssembleWindow(const std::vector<WindowTraceRow>& rows,
                              const std::map<std::string, std::string>& flowNames,
                              const std::map<std::string, FlowExit>& exits) {
  WindowAssembler a;
  for (const WindowTraceRow& row : rows) a.Add(row.FlowID, row.Timestamp, row.EventType, row.NodeLabel, row.Data);
  return a.Finish(flowNames, exits);
}

std::string StoredClock(std::string_view text) {
  auto t = db::ParseDbTimeWithOffset(text);
  if (!t) return "";
  // Adding the stored offset gives the wall clock as it was written, not that of the process: an
  // instant of 21:30:00 UTC with offset +02:00 reads 23:30:00. floor rounds down before 1970 too,
  // which keeps the time of day between 00:00:00 and 23:59:59.
  const auto local = floor<seconds>(t->instant.time_since_epoch() + t->offset);
  const auto sinceMidnight = local - floor<days>(local);
  const hh_mm_ss<seconds> hms(sinceMidnight);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  return buf;
}

// Serves the run time in Actuator, which needs a difference between moments; the text of
// StoredClock has no date and would fail across midnight.
std::optional<Time> StoredInstant(std::string_view text) {
  auto t = db::ParseDbTime(text);
  if (!t) return std::nullopt;
  return *t;
}

}  // namespace vm::history
