#include "analytics/insight_records.h"

#include "core/json_decode.h"
#include "db/record_json.h"

namespace vm::analytics {
namespace {

template <typename T>
json::Value MapJson(const std::map<std::string, T>& m) {
  json::Value v = json::Value::object();
  for (const auto& [k, x] : m) v[k] = x;  // std::map: ascending byte order
  return v;
}

json::Value ToJson(const ResourceStatistic& s) {
  json::Value v = json::Value::object();
  v["analytics_label"] = s.AnalyticsLabel;
  v["metric_key"] = s.MetricKey;
  v["average"] = s.Average;
  v["min"] = s.Min;
  v["max"] = s.Max;
  v["std_dev"] = s.StdDev;
  v["unit"] = s.Unit;
  return v;
}

json::Value ToJson(const ImpactEntry& e) {
  json::Value v = json::Value::object();
  v["sensor_label"] = e.SensorLabel;
  v["delta_value"] = e.DeltaValue;
  v["delta_unit"] = e.DeltaUnit;
  v["resource_label"] = e.ResourceLabel;
  v["dosed_total"] = e.DosedTotal;
  v["dosed_unit"] = e.DosedUnit;
  v["volume_ml"] = e.VolumeMl;
  v["volume_unit"] = e.VolumeUnit;
  v["has_coefficient"] = e.HasCoefficient;
  v["coefficient"] = e.Coefficient;
  v["coefficient_unit"] = e.CoefficientUnit;
  v["cycles_used"] = e.CyclesUsed;
  return v;
}

json::Value ToJson(const InsightSuggestion& s) {
  json::Value v = json::Value::object();
  v["type"] = s.Type;
  v["criterion_index"] = s.CriterionIndex;
  v["label"] = s.Label;
  v["actual_min"] = s.ActualMin;
  v["actual_max"] = s.ActualMax;
  v["has_data"] = s.HasData;
  return v;
}

template <typename T>
json::Value ListJson(const std::vector<T>& items) {
  json::Value v = json::Value::array();
  for (const T& x : items) v.push_back(ToJson(x));
  return v;
}

// A list member: absent or null leaves `out` unset; an array is decoded item by item.
template <typename T, typename Read>
Status ReadList(const json::Value& body, std::string_view key, std::string_view type,
                std::optional<std::vector<T>>& out, Read read) {
  const json::Value* m = json::FindMember(body, key);
  if (m == nullptr || m->is_null()) return Status::Ok();
  if (!m->is_array()) return json::MismatchError(*m, "InsightRequest", key, type);
  std::vector<T> items;
  for (const json::Value& item : *m) {
    T x;
    if (!item.is_null()) {
      if (!item.is_object()) return json::MismatchError(item, "InsightRequest", key, type.substr(2));
      if (Status st = read(item, x); !st) return st;
    }
    items.push_back(std::move(x));
  }
  out = std::move(items);
  return Status::Ok();
}

// A fact's member: absent or null keeps the zero value; a member of another kind fails the fact.
bool FactNumber(const json::Value& fact, std::string_view key, double& out) {
  const json::Value* m = json::FindMember(fact, key);
  if (m == nullptr || m->is_null()) return true;
  if (!m->is_number()) return false;
  out = m->get<double>();
  return true;
}
bool FactText(const json::Value& fact, std::string_view key, std::string& out) {
  const json::Value* m = json::FindMember(fact, key);
  if (m == nullptr || m->is_null()) return true;
  if (!m->is_string()) return false;
  out = m->get<std::string>();
  return true;
}
bool FactInt(const json::Value& fact, std::string_view key, int64_t& out) {
  const json::Value* m = json::FindMember(fact, key);
  if (m == nullptr || m->is_null()) return true;
  const auto n = json::Int64Of(*m);
  if (!n) return false;
  out = *n;
  return true;
}

template <typename Fact, typename Read>
std::optional<Fact> DecodeFact(std::string_view text, Read read) {
  const auto parsed = json::TryParse(text);
  Fact f;
  if (!parsed || !parsed->is_object() || !read(*parsed, f)) return std::nullopt;
  return f;
}

}  // namespace

json::Value ToJson(const Criterion& c) {
  json::Value v = json::Value::object();
  v["analytics_label"] = c.AnalyticsLabel;
  v["value"] = c.Value;
  v["tolerance"] = c.Tolerance;
  v["order_index"] = c.OrderIndex;
  v["metric_key"] = c.MetricKey;
  return v;
}

json::Value ToJson(const TargetResource& t) {
  json::Value v = json::Value::object();
  v["analytics_label"] = t.AnalyticsLabel;
  v["metric_key"] = t.MetricKey;
  return v;
}

json::Value ToJson(const InsightRequest& r) {
  json::Value v = json::Value::object();
  v["criteria"] = r.Criteria ? ListJson(*r.Criteria) : json::Value();
  v["target_resources"] = r.TargetResources ? ListJson(*r.TargetResources) : json::Value();
  return v;
}

json::Value ToJson(const CycleMatch& c) {
  json::Value v = json::Value::object();
  v["date"] = c.Date;
  v["timestamp"] = c.Timestamp;
  v["template_name"] = c.TemplateName;
  v["trigger_name"] = c.TriggerName;
  v["window_name"] = c.WindowName;
  v["session_id"] = c.SessionID;
  v["device_name"] = c.DeviceName;
  v["criteria_values"] = MapJson(c.CriteriaValues);
  v["criteria_units"] = MapJson(c.CriteriaUnits);
  v["target_values"] = MapJson(c.TargetValues);
  v["target_units"] = MapJson(c.TargetUnits);
  v["target_executions"] = MapJson(c.TargetExecutions);
  return v;
}

json::Value ToJson(const InsightResponse& r) {
  json::Value summary = json::Value::object();
  summary["match_count"] = r.Summary.MatchCount;
  summary["confidence"] = r.Summary.Confidence;
  summary["resources"] = ListJson(r.Summary.Resources);
  json::Value distribution;
  if (r.Distribution) {
    distribution = json::Value::array();
    for (const DistributionBucket& b : *r.Distribution)
      distribution.push_back(json::Value::object({{"range", b.Range}, {"count", b.Count}}));
  }
  json::Value impact = json::Value::object();
  impact["available"] = r.Impact.Available;
  impact["entries"] = ListJson(r.Impact.Entries);

  json::Value v = json::Value::object();
  v["summary"] = std::move(summary);
  v["distribution"] = std::move(distribution);
  v["cycles"] = ListJson(r.Cycles);
  v["suggestions"] = r.Suggestions ? ListJson(*r.Suggestions) : json::Value();
  v["impact_analysis"] = std::move(impact);
  return v;
}

json::Value ToJson(const AnalyticsMetadata& m) {
  json::Value metrics = json::Value::array();
  for (const AnalyticsMetric& x : m.Metrics)
    metrics.push_back(json::Value::object({{"key", x.Key}, {"label", x.Label}, {"unit", x.Unit}}));
  json::Value v = json::Value::object();
  v["resource_role"] = m.ResourceRole;
  v["resource_display_name"] = m.ResourceDisplayName;
  v["analytics_label"] = m.AnalyticsLabel;
  v["metrics"] = std::move(metrics);
  return v;
}

Result<InsightRequest> InsightRequestFromJson(const json::Value& body) {
  if (Status st = json::ObjectBody(body, "InsightRequest"); !st) return st.error();
  InsightRequest r;
  if (body.is_null()) return r;
  Status st = ReadList(body, "criteria", "[]Criterion", r.Criteria, [](const json::Value& item, Criterion& c) {
    db::RecordReader rd(item, "Criterion");
    rd.String("analytics_label", c.AnalyticsLabel)
        .Number("value", c.Value)
        .Number("tolerance", c.Tolerance)
        .Int("order_index", c.OrderIndex)
        .String("metric_key", c.MetricKey);
    return rd.status();
  });
  if (!st) return st.error();
  st = ReadList(body, "target_resources", "[]TargetResource", r.TargetResources,
                [](const json::Value& item, TargetResource& t) {
                  db::RecordReader rd(item, "TargetResource");
                  rd.String("analytics_label", t.AnalyticsLabel).String("metric_key", t.MetricKey);
                  return rd.status();
                });
  if (!st) return st.error();
  return r;
}

std::optional<SensorFact> DecodeSensorFact(std::string_view text) {
  return DecodeFact<SensorFact>(text, [](const json::Value& v, SensorFact& f) {
    return FactNumber(v, "start", f.Start) && FactNumber(v, "end", f.End) && FactNumber(v, "peak", f.Peak) &&
           FactText(v, "unit", f.Unit) && FactText(v, "role", f.Role);
  });
}

std::optional<ActuatorFact> DecodeActuatorFact(std::string_view text) {
  return DecodeFact<ActuatorFact>(text, [](const json::Value& v, ActuatorFact& f) {
    return FactNumber(v, "total_ml", f.TotalML) && FactInt(v, "doses", f.Doses) &&
           FactNumber(v, "duration", f.Duration) && FactText(v, "unit", f.Unit) && FactText(v, "role", f.Role) &&
           FactText(v, "action", f.Action);
  });
}

}  // namespace vm::analytics
