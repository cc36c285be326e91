#include "history/window_assembly.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <unordered_set>
#include <utility>

#include "db/time_text.h"

namespace vm::history {
namespace {

using namespace std::chrono;

const json::Value* Path(const json::Value& data, std::initializer_list<std::string_view> keys) {
  const json::Value* v = &data;
  for (std::string_view k : keys) {
    v = json::Member(*v, k);
    if (!v) return nullptr;
  }
  return v;
}
std::string TextAt(const json::Value& data, std::initializer_list<std::string_view> keys) {
  const json::Value* v = Path(data, keys);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}
std::optional<double> NumberAt(const json::Value& data, std::initializer_list<std::string_view> keys) {
  const json::Value* v = Path(data, keys);
  if (v && v->is_number()) return v->get<double>();
  return std::nullopt;
}
const json::Value* ObjectAt(const json::Value& data, std::initializer_list<std::string_view> keys) {
  const json::Value* v = Path(data, keys);
  return v && v->is_object() ? v : nullptr;
}

// A sensor's readings, of one flow or of the whole window.
struct SensorEntry {
  std::string deviceName, analyticsLabel, role, unit, variable;
  std::vector<double> readings;
  std::vector<std::string> times;
};

struct SeriesFacts {
  double start = 0, end = 0, peak = 0;
  std::string peakTime;
};

SeriesFacts FactsOf(const SensorEntry& e) {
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
std::vector<SparklinePoint> PointsOf(const SensorEntry& e) {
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
  std::map<std::string, T> byKey;
  T* Find(const std::string& k) {
    auto it = byKey.find(k);
    return it == byKey.end() ? nullptr : &it->second;
  }
  T& Get(const std::string& k, bool* made = nullptr) {
    auto [it, inserted] = byKey.try_emplace(k);
    if (inserted) order.push_back(k);
    if (made) *made = inserted;
    return it->second;
  }
};

struct FlowState {
  Ordered<SensorEntry> sensors;         // flow entries, by sensor device id
  std::vector<json::Value> conditions;  // the condition rows' data with "_nodeLabel"
  bool hasConditions = false;
  bool hasActuatorSets = false;
  std::map<std::string, std::string> witness;  // by sensor id
};

class Assembler {
 public:
  Assembler(const std::map<std::string, std::string>& names, const std::map<std::string, FlowExit>& exits)
      : names_(names), exits_(exits) {}

  void FirstPass(const WindowTraceRow& row) {
    if (row.EventType == "CONDITION") {
      FlowState& f = flows_.Get(row.FlowID);
      f.hasConditions = true;
      json::Value data = row.Data;
      data["_nodeLabel"] = row.NodeLabel;
      f.conditions.push_back(std::move(data));
    } else if (row.EventType == "ACTUATOR_SET") {
      FlowState& f = flows_.Get(row.FlowID);
      f.hasActuatorSets = true;
      const std::string related = TextAt(row.Data, {"inputs", "relatedSensorId"});
      const json::Value* delay = Path(row.Data, {"inputs", "witnessDelay"});
      if (TextAt(row.Data, {"inputs", "action"}) == "OFF" && !related.empty() && related != "_none" && delay &&
          !delay->is_null()) {
        std::string unit = TextAt(row.Data, {"inputs", "witnessDelayUnit"});
        if (unit.empty()) unit = "sec";
        f.witness[related] = "Stabilized: " + json::FormatV(*delay) + " " + unit;
      }
    }
  }

  void SecondPass(const WindowTraceRow& row) {
    if (row.EventType != "BLOCK_END" && row.EventType != "SENSOR_READ") return;
    const std::string deviceId = TextAt(row.Data, {"inputs", "deviceId"});
    if (deviceId.empty()) return;
    const std::string type = TextAt(row.Data, {"inputs", "deviceType"});
    if (type == "SENSOR")
      Sensor(row, deviceId);
    else if (type == "ACTUATOR")
      Actuator(row, deviceId);
  }

  WindowAssembly Finish() {
    WindowAssembly out;
    std::set<std::string> emitted;
    for (const std::string& flowId : flows_.order) {
      FlowState& f = *flows_.Find(flowId);
      if (f.hasConditions) Controlled(flowId, f, emitted, out.Controlled);
    }
    for (const std::string& flowId : flows_.order) {
      FlowState& f = *flows_.Find(flowId);
      for (const std::string& deviceId : f.sensors.order) {
        const SensorEntry& e = *f.sensors.Find(deviceId);
        if (e.readings.empty() || emitted.count(deviceId)) continue;
        emitted.insert(deviceId);
        const SensorEntry& series = SeriesFor(deviceId, e);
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
  void Sensor(const WindowTraceRow& row, const std::string& deviceId) {
    SensorEntry fresh{TextAt(row.Data, {"inputs", "deviceName"}),
                      TextAt(row.Data, {"inputs", "analyticsLabel"}),
                      TextAt(row.Data, {"inputs", "resourceRole"}),
                      "",
                      TextAt(row.Data, {"inputs", "variable"}),
                      {},
                      {}};
    bool made = false;
    SensorEntry& entry = flows_.Get(row.FlowID).sensors.Get(deviceId, &made);
    if (made) entry = fresh;
    const json::Value* standard = ObjectAt(row.Data, {"outputs", "reading_standard"});
    if (!standard) return;
    const std::string time = StoredClock(row.Timestamp);
    if (std::optional<double> val = NumberAt(*standard, {"val"})) {
      entry.readings.push_back(*val);
      entry.times.push_back(time);
      bool windowMade = false;
      SensorEntry& w = window_.Get(deviceId, &windowMade);
      if (windowMade) w = fresh;
      w.readings.push_back(*val);
      w.times.push_back(time);
    }
    const std::string unit = TextAt(*standard, {"unit"});
    if (!unit.empty()) {
      if (entry.unit.empty()) entry.unit = unit;
      if (SensorEntry* w = window_.Find(deviceId); w && w->unit.empty()) w->unit = unit;
    }
  }

  void Actuator(const WindowTraceRow& row, const std::string& deviceId) {
    bool made = false;
    UsageEntry& u = usage_.Get(deviceId, &made);
    const std::string action = TextAt(row.Data, {"inputs", "action"});
    if (made) {
      u.usage.DeviceName = TextAt(row.Data, {"inputs", "deviceName"});
      u.usage.AnalyticsLabel = TextAt(row.Data, {"inputs", "analyticsLabel"});
      u.usage.Role = TextAt(row.Data, {"inputs", "resourceRole"});
      u.usage.Action = action;
    }
    if (auto ml = NumberAt(row.Data, {"outputs", "targetMl"}); ml && *ml > 0) u.usage.TotalML += *ml;
    if (auto doses = NumberAt(row.Data, {"inputs", "params", "amount"}); doses && *doses > 0)
      u.usage.TotalDoses += *doses;
    auto effective = NumberAt(row.Data, {"outputs", "effectiveDuration"});
    auto timed = NumberAt(row.Data, {"outputs", "duration"});
    if (effective && *effective > 0)
      u.usage.TotalDuration += *effective;
    else if (timed && *timed > 0)
      u.usage.TotalDuration += *timed;

    const json::Value* capture = ObjectAt(row.Data, {"inputs", "sensor_capture"});
    if (!capture) return;
    const std::optional<double> startVal = NumberAt(*capture, {"start_val"});
    if (!startVal) return;
    if (action == "ON") {
      u.pendingValue = *startVal;
      u.pendingTime = StoredInstant(row.Timestamp);
      return;
    }
    if (action != "OFF") return;
    const bool preliminary = TextAt(row.Data, {"outputs", "witness_status"}) == "preliminary";
    const std::optional<double> endVal = NumberAt(*capture, {"end_val"});
    if (u.pendingValue) {
      const double end = endVal ? *endVal : *startVal;
      if (preliminary) {
        u.usage.Approximate = true;
      } else {
        u.usage.TotalML += std::abs(*u.pendingValue - end);
        u.usage.Approximate = false;
      }
    }
    if (u.pendingTime) {
      if (std::optional<Time> at = StoredInstant(row.Timestamp)) {
        double run = duration_cast<duration<double>>(*at - *u.pendingTime).count();
        if (auto delay = NumberAt(row.Data, {"outputs", "witnessDelaySeconds"}); delay && *delay > 0) run -= *delay;
        if (!preliminary && run > 0) u.usage.TotalDuration += run;
      }
    }
    if (!preliminary) {
      u.pendingValue.reset();
      u.pendingTime.reset();
    }
    const std::string sensorId = TextAt(*capture, {"sensor_id"});
    if (!sensorId.empty() && endVal) {
      const std::string time = StoredClock(row.Timestamp);
      SensorEntry& w = window_.Get(sensorId);
      w.readings.push_back(*endVal);
      w.times.push_back(time);
      if (FlowState* f = flows_.Find(row.FlowID)) {
        if (SensorEntry* e = f->sensors.Find(sensorId)) {
          e->readings.push_back(*endVal);
          e->times.push_back(time);
        }
      }
    }
  }

  const SensorEntry& SeriesFor(const std::string& deviceId, const SensorEntry& flowEntry) {
    const SensorEntry* w = window_.Find(deviceId);
    return w && !w->readings.empty() ? *w : flowEntry;
  }

  struct Goal {
    std::optional<double> target;
    double tolerance = 0;
  };

  void Controlled(const std::string& flowId, FlowState& f, std::set<std::string>& emitted,
                  std::vector<ControlledParam>& out) {
    std::map<std::string, Goal> goals;
    std::map<std::string, std::string> stopReasons;
    bool anyTarget = false;
    for (const json::Value& c : f.conditions) {
      const std::string var = TextAt(c, {"variableId"});
      if (var.empty()) continue;
      if (const json::Value* right = ObjectAt(c, {"right"})) {
        if (auto value = NumberAt(*right, {"Value"})) {
          goals[var].target = *value;
          anyTarget = true;
        }
        if (auto tol = NumberAt(*right, {"Tolerance"})) goals[var].tolerance = *tol;
      }
      if (const json::Value* result = Path(c, {"result"}); result && result->is_boolean() && result->get<bool>())
        stopReasons[var] = TextAt(c, {"_nodeLabel"});
    }
    std::optional<Goal> fallback;
    if (!anyTarget && !f.conditions.empty()) {
      const json::Value& first = f.conditions.front();
      if (const json::Value* right = ObjectAt(first, {"right"}))
        fallback = Goal{NumberAt(*right, {"Value"}).value_or(0), NumberAt(*right, {"Tolerance"}).value_or(0)};
    }
    const FlowExit* exit = ExitOf(flowId);
    for (const std::string& deviceId : f.sensors.order) {
      const SensorEntry& e = *f.sensors.Find(deviceId);
      if (e.readings.empty() || emitted.count(deviceId)) continue;
      std::optional<Goal> goal;
      if (auto g = goals.find(e.variable); !e.variable.empty() && g != goals.end() && g->second.target)
        goal = g->second;
      else if (fallback)
        goal = fallback;
      if (!goal) continue;
      emitted.insert(deviceId);
      const SensorEntry& series = SeriesFor(deviceId, e);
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
      p.Reached = Within(facts.peak, p.Target, p.Tolerance);
      if (exit) p.TriggerTime = exit->Time;
      if (auto w = f.witness.find(deviceId); w != f.witness.end()) p.WitnessInfo = w->second;
      if (auto s = stopReasons.find(e.variable); s != stopReasons.end()) p.StopReason = s->second;
      p.Sparkline = series.readings;
      p.SparklinePoints = PointsOf(series);
      std::vector<std::string> flowIds = flows_.order;
      std::sort(flowIds.begin(), flowIds.end());
      for (const std::string& otherId : flowIds) {
        FlowState& other = *flows_.Find(otherId);
        const SensorEntry* oe = other.sensors.Find(deviceId);
        if (!oe || oe->readings.empty() || AllEqual(oe->readings)) continue;
        if (!other.hasConditions && !other.hasActuatorSets) continue;
        const SeriesFacts of = FactsOf(*oe);
        SensorOperation op;
        op.FlowID = otherId;
        if (auto n = names_.find(otherId); n != names_.end()) op.FlowName = n->second;
        op.StartVal = of.start;
        op.EndVal = of.end;
        op.PeakVal = of.peak;
        op.PeakTime = of.peakTime;
        op.Unit = oe->unit;
        op.Reached = Within(of.peak, p.Target, p.Tolerance);
        if (const FlowExit* x = ExitOf(otherId)) {
          op.ExitMessage = x->Message;
          op.TriggerTime = x->Time;
        }
        if (auto w = other.witness.find(deviceId); w != other.witness.end()) op.WitnessInfo = w->second;
        op.SparklinePoints = PointsOf(*oe);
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
    auto it = exits_.find(flowId);
    return it == exits_.end() ? nullptr : &it->second;
  }

  const std::map<std::string, std::string>& names_;
  const std::map<std::string, FlowExit>& exits_;
  Ordered<FlowState> flows_;
  Ordered<SensorEntry> window_;  // by sensor device id
  Ordered<UsageEntry> usage_;    // by actuator device id
};

}  // namespace

WindowAssembly AssembleWindow(const std::vector<WindowTraceRow>& rows,
                              const std::map<std::string, std::string>& flowNames,
                              const std::map<std::string, FlowExit>& exits) {
  Assembler a(flowNames, exits);
  for (const WindowTraceRow& row : rows)
    if (row.Data.is_object()) a.FirstPass(row);
  for (const WindowTraceRow& row : rows)
    if (row.Data.is_object()) a.SecondPass(row);
  return a.Finish();
}

std::string StoredClock(std::string_view text) {
  auto t = db::ParseDbTimeWithOffset(text);
  if (!t) return "";
  const auto local = floor<seconds>(t->instant.time_since_epoch() + t->offset);
  const auto sinceMidnight = local - floor<days>(local);
  const hh_mm_ss<seconds> hms(sinceMidnight);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  return buf;
}

std::optional<Time> StoredInstant(std::string_view text) {
  auto t = db::ParseDbTime(text);
  if (!t) return std::nullopt;
  return *t;
}

}  // namespace vm::history
