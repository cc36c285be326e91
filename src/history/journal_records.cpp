#include "history/journal_records.h"

#include <utility>

namespace vm::history {
namespace {

template <typename T, typename F>
json::Value ListOrNull(const std::vector<T>& items, F&& each) {
  if (items.empty()) return nullptr;
  json::Value list = json::Value::array();
  for (const T& item : items) list.push_back(each(item));
  return list;
}

json::Value Texts(const std::vector<std::string>& texts) {
  if (texts.empty()) return nullptr;
  return json::Value(texts);
}

json::Value Numbers(const std::vector<double>& values) {
  if (values.empty()) return nullptr;
  return json::Value(values);
}

json::Value Points(const std::vector<SparklinePoint>& points) {
  return ListOrNull(points, [](const SparklinePoint& p) { return ToJson(p); });
}

void SetIfNotEmpty(json::Value& obj, const char* key, const std::string& text) {
  if (!text.empty()) obj[key] = text;
}

json::Value ToJson(const SensorOperation& o) {
  json::Value v = json::Value::object();
  v["flowId"] = o.FlowID;
  v["flowName"] = o.FlowName;
  v["startVal"] = o.StartVal;
  v["endVal"] = o.EndVal;
  v["peakVal"] = o.PeakVal;
  v["peakTime"] = o.PeakTime;
  v["unit"] = o.Unit;
  v["reached"] = o.Reached;
  SetIfNotEmpty(v, "exitMessage", o.ExitMessage);
  SetIfNotEmpty(v, "triggerTime", o.TriggerTime);
  SetIfNotEmpty(v, "witnessInfo", o.WitnessInfo);
  v["sparklinePoints"] = Points(o.SparklinePoints);
  return v;
}

json::Value ToJson(const ControlledParam& p) {
  json::Value v = json::Value::object();
  v["deviceName"] = p.DeviceName;
  v["analyticsLabel"] = p.AnalyticsLabel;
  v["role"] = p.Role;
  v["unit"] = p.Unit;
  v["startVal"] = p.StartVal;
  v["endVal"] = p.EndVal;
  v["peakVal"] = p.PeakVal;
  v["peakTime"] = p.PeakTime;
  v["target"] = p.Target;
  v["tolerance"] = p.Tolerance;
  v["reached"] = p.Reached;
  SetIfNotEmpty(v, "exitMessage", p.ExitMessage);
  SetIfNotEmpty(v, "triggerTime", p.TriggerTime);
  SetIfNotEmpty(v, "witnessInfo", p.WitnessInfo);
  SetIfNotEmpty(v, "stopReason", p.StopReason);
  if (!p.Operations.empty())
    v["operations"] = ListOrNull(p.Operations, [](const SensorOperation& o) { return ToJson(o); });
  v["sparkline"] = Numbers(p.Sparkline);
  v["sparklinePoints"] = Points(p.SparklinePoints);
  return v;
}

json::Value ToJson(const TelemetryParam& p) {
  json::Value v = json::Value::object();
  v["deviceName"] = p.DeviceName;
  v["analyticsLabel"] = p.AnalyticsLabel;
  v["role"] = p.Role;
  v["unit"] = p.Unit;
  v["startVal"] = p.StartVal;
  v["endVal"] = p.EndVal;
  v["peakVal"] = p.PeakVal;
  v["peakTime"] = p.PeakTime;
  v["sparkline"] = Numbers(p.Sparkline);
  v["sparklinePoints"] = Points(p.SparklinePoints);
  return v;
}

json::Value ToJson(const ResourceUsage& r) {
  json::Value v = json::Value::object();
  v["deviceName"] = r.DeviceName;
  v["analyticsLabel"] = r.AnalyticsLabel;
  v["role"] = r.Role;
  v["action"] = r.Action;
  v["totalMl"] = r.TotalML;
  v["totalDoses"] = r.TotalDoses;
  v["totalDuration"] = r.TotalDuration;
  if (r.Approximate) v["approximate"] = true;
  return v;
}

json::Value ToJson(const WindowEntry& e) {
  json::Value v = json::Value::object();
  v["windowId"] = e.WindowID;
  v["windowName"] = e.WindowName;
  v["programId"] = e.ProgramID;
  v["programName"] = e.ProgramName;
  v["windowStart"] = e.WindowStart;
  v["windowEnd"] = e.WindowEnd;
  v["status"] = e.Status;
  if (!e.TriggersFired) {
    v["triggersFired"] = nullptr;
  } else {
    json::Value list = json::Value::array();
    for (const TriggerInfo& t : *e.TriggersFired) list.push_back(ToJson(t));
    v["triggersFired"] = std::move(list);
  }
  return v;
}

// --- decoding ---

// Reads members of one object, remembering the first member of the wrong kind.
class Reader {
 public:
  Reader(const json::Value& obj, std::string& error, std::string path) : obj_(obj), error_(error), path_(path) {
    if (!obj.is_object() && error_.empty()) error_ = path_ + ": not an object";
  }

  const json::Value* Get(const char* key) {
    const json::Value* v = obj_.is_object() ? json::Member(obj_, key) : nullptr;
    return v && !v->is_null() ? v : nullptr;
  }
  void Text(const char* key, std::string& out) {
    if (const json::Value* v = Get(key)) {
      if (v->is_string())
        out = v->get<std::string>();
      else
        Fail(key, "a text");
    }
  }
  void Number(const char* key, double& out) {
    if (const json::Value* v = Get(key)) {
      if (v->is_number())
        out = v->get<double>();
      else
        Fail(key, "a number");
    }
  }
  void Integer(const char* key, int64_t& out) {
    double d = 0;
    Number(key, d);
    out = static_cast<int64_t>(d);
  }
  void Bool(const char* key, bool& out) {
    if (const json::Value* v = Get(key)) {
      if (v->is_boolean())
        out = v->get<bool>();
      else
        Fail(key, "a boolean");
    }
  }
  // Each element of the list `key` through `each`; absent or null leaves `out` empty.
  template <typename T, typename F>
  void List(const char* key, std::vector<T>& out, F&& each) {
    const json::Value* v = Get(key);
    if (!v) return;
    if (!v->is_array()) return Fail(key, "a list");
    for (const json::Value& item : *v) out.push_back(each(item, path_ + "." + key));
  }
  void TextList(const char* key, std::vector<std::string>& out) {
    List(key, out, [&](const json::Value& item, const std::string& at) {
      if (!item.is_string()) Mark(at + ": not a text");
      return item.is_string() ? item.get<std::string>() : std::string();
    });
  }
  void NumberList(const char* key, std::vector<double>& out) {
    List(key, out, [&](const json::Value& item, const std::string& at) {
      if (!item.is_number()) Mark(at + ": not a number");
      return item.is_number() ? item.get<double>() : 0.0;
    });
  }
  void Mark(const std::string& error) {
    if (error_.empty()) error_ = error;
  }
  std::string& Error() { return error_; }

 private:
  void Fail(const char* key, const char* kind) { Mark(path_ + "." + key + ": not " + kind); }
  const json::Value& obj_;
  std::string& error_;
  std::string path_;
};

SparklinePoint PointFrom(const json::Value& v, std::string& error, const std::string& at) {
  SparklinePoint p;
  Reader r(v, error, at);
  r.Number("val", p.Val);
  r.Text("time", p.Time);
  return p;
}

TriggerInfo TriggerFrom(const json::Value& v, std::string& error, const std::string& at) {
  TriggerInfo t;
  Reader r(v, error, at);
  r.Text("triggerId", t.TriggerID);
  r.Text("triggerName", t.TriggerName);
  r.Text("behavior", t.Behavior);
  r.TextList("flowIds", t.FlowIDs);
  r.TextList("flowNames", t.FlowNames);
  r.Integer("flowCount", t.FlowCount);
  r.Text("firedAt", t.FiredAt);
  return t;
}

template <typename T>
void PointsFrom(Reader& r, const char* key, std::vector<SparklinePoint>& out) {
  r.List(key, out, [&](const json::Value& item, const std::string& at) { return PointFrom(item, r.Error(), at); });
}

void SeriesFrom(Reader& r, std::string& peakTime, double& start, double& end, double& peak) {
  r.Number("startVal", start);
  r.Number("endVal", end);
  r.Number("peakVal", peak);
  r.Text("peakTime", peakTime);
}

}  // namespace

json::Value ToJson(const SparklinePoint& p) {
  json::Value v = json::Value::object();
  v["val"] = p.Val;
  v["time"] = p.Time;
  return v;
}

json::Value ToJson(const TriggerInfo& t) {
  json::Value v = json::Value::object();
  v["triggerId"] = t.TriggerID;
  v["triggerName"] = t.TriggerName;
  v["behavior"] = t.Behavior;
  v["flowIds"] = Texts(t.FlowIDs);
  v["flowNames"] = Texts(t.FlowNames);
  v["flowCount"] = t.FlowCount;
  v["firedAt"] = t.FiredAt;
  return v;
}

json::Value ToJson(const WindowDetailsResponse& d) {
  json::Value v = json::Value::object();
  v["windowId"] = d.WindowID;
  v["windowName"] = d.WindowName;
  v["programId"] = d.ProgramID;
  v["programName"] = d.ProgramName;
  v["windowStart"] = d.WindowStart;
  v["windowEnd"] = d.WindowEnd;
  v["status"] = d.Status;
  v["triggers"] = ListOrNull(d.Triggers, [](const TriggerInfo& t) { return ToJson(t); });
  v["controlled"] = ListOrNull(d.Controlled, [](const ControlledParam& p) { return ToJson(p); });
  v["telemetry"] = ListOrNull(d.Telemetry, [](const TelemetryParam& p) { return ToJson(p); });
  v["resources"] = ListOrNull(d.Resources, [](const ResourceUsage& r) { return ToJson(r); });
  return v;
}

json::Value ToJson(const JournalDayResponse& d) {
  json::Value v = json::Value::object();
  v["date"] = d.Date;
  if (!d.Windows) {
    v["windows"] = nullptr;
  } else {
    json::Value list = json::Value::array();
    for (const WindowEntry& e : *d.Windows) list.push_back(ToJson(e));
    v["windows"] = std::move(list);
  }
  if (!d.Status.empty()) v["status"] = d.Status;
  return v;
}

json::Value ToJson(const DaySummaryResponse& s) {
  json::Value v = json::Value::object();
  v["date"] = s.Date;
  v["dayStart"] = s.DayStart;
  v["dayEnd"] = s.DayEnd;
  v["windowCount"] = s.WindowCount;
  v["completedCount"] = s.CompletedCount;
  v["triggerContinue"] = s.TriggerContinue;
  v["triggerBreak"] = s.TriggerBreak;
  v["resources"] = ListOrNull(s.Resources, [](const SummaryResource& r) {
    json::Value e = json::Value::object();
    e["deviceName"] = r.DeviceName;
    e["analyticsLabel"] = r.AnalyticsLabel;
    e["role"] = r.Role;
    e["totalMl"] = r.TotalML;
    e["totalDoses"] = r.TotalDoses;
    e["totalDuration"] = r.TotalDuration;
    if (r.Approximate) e["approximate"] = true;
    return e;
  });
  v["sensors"] = ListOrNull(s.Sensors, [](const SummarySensor& r) {
    json::Value e = json::Value::object();
    e["deviceName"] = r.DeviceName;
    e["analyticsLabel"] = r.AnalyticsLabel;
    e["role"] = r.Role;
    e["unit"] = r.Unit;
    e["minVal"] = r.MinVal;
    e["maxVal"] = r.MaxVal;
    e["readingCount"] = r.ReadingCount;
    e["sparklinePoints"] = Points(r.SparklinePoints);
    return e;
  });
  return v;
}

json::Value ToJson(const JournalWindow& w) {
  json::Value v = json::Value::object();
  v["id"] = w.ID;
  v["date"] = w.Date;
  v["windowId"] = w.WindowID;
  v["windowName"] = w.WindowName;
  v["programId"] = w.ProgramID;
  v["programName"] = w.ProgramName;
  v["windowStart"] = w.WindowStart;
  v["windowEnd"] = w.WindowEnd;
  v["status"] = w.Status;
  v["detailsJson"] = w.DetailsJSON;
  v["createdAt"] = db::FormatJsonTime(w.CreatedAt);
  return v;
}

Result<WindowDetailsResponse> WindowDetailsFromJson(const json::Value& v) {
  std::string error;
  WindowDetailsResponse d;
  Reader r(v, error, "details");
  r.Text("windowId", d.WindowID);
  r.Text("windowName", d.WindowName);
  r.Text("programId", d.ProgramID);
  r.Text("programName", d.ProgramName);
  r.Text("windowStart", d.WindowStart);
  r.Text("windowEnd", d.WindowEnd);
  r.Text("status", d.Status);
  r.List("triggers", d.Triggers,
         [&](const json::Value& item, const std::string& at) { return TriggerFrom(item, error, at); });
  r.List("controlled", d.Controlled, [&](const json::Value& item, const std::string& at) {
    ControlledParam p;
    Reader c(item, error, at);
    c.Text("deviceName", p.DeviceName);
    c.Text("analyticsLabel", p.AnalyticsLabel);
    c.Text("role", p.Role);
    c.Text("unit", p.Unit);
    SeriesFrom(c, p.PeakTime, p.StartVal, p.EndVal, p.PeakVal);
    c.Number("target", p.Target);
    c.Number("tolerance", p.Tolerance);
    c.Bool("reached", p.Reached);
    c.Text("exitMessage", p.ExitMessage);
    c.Text("triggerTime", p.TriggerTime);
    c.Text("witnessInfo", p.WitnessInfo);
    c.Text("stopReason", p.StopReason);
    c.List("operations", p.Operations, [&](const json::Value& op, const std::string& opAt) {
      SensorOperation o;
      Reader s(op, error, opAt);
      s.Text("flowId", o.FlowID);
      s.Text("flowName", o.FlowName);
      SeriesFrom(s, o.PeakTime, o.StartVal, o.EndVal, o.PeakVal);
      s.Text("unit", o.Unit);
      s.Bool("reached", o.Reached);
      s.Text("exitMessage", o.ExitMessage);
      s.Text("triggerTime", o.TriggerTime);
      s.Text("witnessInfo", o.WitnessInfo);
      PointsFrom<SparklinePoint>(s, "sparklinePoints", o.SparklinePoints);
      return o;
    });
    c.NumberList("sparkline", p.Sparkline);
    PointsFrom<SparklinePoint>(c, "sparklinePoints", p.SparklinePoints);
    return p;
  });
  r.List("telemetry", d.Telemetry, [&](const json::Value& item, const std::string& at) {
    TelemetryParam p;
    Reader c(item, error, at);
    c.Text("deviceName", p.DeviceName);
    c.Text("analyticsLabel", p.AnalyticsLabel);
    c.Text("role", p.Role);
    c.Text("unit", p.Unit);
    SeriesFrom(c, p.PeakTime, p.StartVal, p.EndVal, p.PeakVal);
    c.NumberList("sparkline", p.Sparkline);
    PointsFrom<SparklinePoint>(c, "sparklinePoints", p.SparklinePoints);
    return p;
  });
  r.List("resources", d.Resources, [&](const json::Value& item, const std::string& at) {
    ResourceUsage u;
    Reader c(item, error, at);
    c.Text("deviceName", u.DeviceName);
    c.Text("analyticsLabel", u.AnalyticsLabel);
    c.Text("role", u.Role);
    c.Text("action", u.Action);
    c.Number("totalMl", u.TotalML);
    c.Number("totalDoses", u.TotalDoses);
    c.Number("totalDuration", u.TotalDuration);
    c.Bool("approximate", u.Approximate);
    return u;
  });
  if (!error.empty()) return Error(error);
  return d;
}

Result<WindowDetailsResponse> ParseWindowDetails(const std::string& text) {
  std::string error;
  std::optional<json::Value> v = json::TryParse(text, &error);
  if (!v) return Error(error);
  return WindowDetailsFromJson(*v);
}

}  // namespace vm::history
