#pragma once
// The records of the insight engine: the question (criteria over the windows' sensor facts and the
// target resources whose values are reported), the answer (statistics, a histogram, the matched
// windows, the dose impact and a hint when nothing matched) and the catalogue of askable labels.
//
// Every record writes its snake-case JSON keys in field order. Lists keep the difference between
// absent (null) and empty ([]) where the field says so.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace vm::analytics {

// A sensor condition: the window's fact of this label lies, at its start, end or peak, within
// value ± |tolerance|. OrderIndex and MetricKey are carried and stored, nothing more.
struct Criterion {
  std::string AnalyticsLabel;
  double Value = 0;
  double Tolerance = 0;
  int64_t OrderIndex = 0;
  std::string MetricKey;
};

struct TargetResource {
  std::string AnalyticsLabel;
  std::string MetricKey;
};

// The question, also the stored form of a saved query: a list missing from the body stays null.
struct InsightRequest {
  std::optional<std::vector<Criterion>> Criteria;
  std::optional<std::vector<TargetResource>> TargetResources;
};

// One label's sensor fact and actuator fact of a frozen window, as the journal stores them.
struct SensorFact {
  double Start = 0, End = 0, Peak = 0;
  std::string Unit, Role;
};
struct ActuatorFact {
  double TotalML = 0;
  int64_t Doses = 0;
  double Duration = 0;
  std::string Unit, Role, Action;
};

struct ResourceStatistic {
  std::string AnalyticsLabel, MetricKey;
  double Average = 0, Min = 0, Max = 0, StdDev = 0;
  std::string Unit;
};

struct DistributionBucket {
  std::string Range;
  int64_t Count = 0;
};

// One matched window. Criterion keys are the criterion's position ("0", "1", ...); target keys
// are the target's label, "|" and its metric key.
struct CycleMatch {
  std::string Date, Timestamp, TemplateName, TriggerName, WindowName, SessionID, DeviceName;
  std::map<std::string, double> CriteriaValues;
  std::map<std::string, std::string> CriteriaUnits;
  std::map<std::string, double> TargetValues;
  std::map<std::string, std::string> TargetUnits;
  std::map<std::string, int64_t> TargetExecutions;
};

struct InsightSummary {
  int64_t MatchCount = 0;
  std::string Confidence;
  std::vector<ResourceStatistic> Resources;
};

// How far a measured sensor moved per dose of one resource.
struct ImpactEntry {
  std::string SensorLabel;
  double DeltaValue = 0;
  std::string DeltaUnit, ResourceLabel;
  double DosedTotal = 0;
  std::string DosedUnit;
  double VolumeMl = 0;
  std::string VolumeUnit = "ml";
  bool HasCoefficient = false;
  double Coefficient = 0;
  std::string CoefficientUnit;
  int64_t CyclesUsed = 0;
};

struct ImpactAnalysis {
  bool Available = false;
  std::vector<ImpactEntry> Entries;  // [] when empty
};

struct InsightSuggestion {
  std::string Type = "out_of_range";
  int64_t CriterionIndex = 0;
  std::string Label;
  double ActualMin = 0, ActualMax = 0;
  bool HasData = false;
};

struct InsightResponse {
  InsightSummary Summary;
  std::optional<std::vector<DistributionBucket>> Distribution;  // null when no cycle has the first target
  std::vector<CycleMatch> Cycles;
  std::optional<std::vector<InsightSuggestion>> Suggestions;  // null when no criterion explains an empty result
  ImpactAnalysis Impact;
};

// One askable label of the catalogue and its selectable metrics.
struct AnalyticsMetric {
  std::string Key, Label, Unit;
};
struct AnalyticsMetadata {
  std::string ResourceRole, ResourceDisplayName, AnalyticsLabel;
  std::vector<AnalyticsMetric> Metrics;  // [] when empty
};

json::Value ToJson(const Criterion& c);
json::Value ToJson(const TargetResource& t);
json::Value ToJson(const InsightRequest& r);
json::Value ToJson(const CycleMatch& c);
json::Value ToJson(const InsightResponse& r);
json::Value ToJson(const AnalyticsMetadata& m);

// Decodes a request body (an object, or null for an empty request). Members match by key, exactly
// or else ignoring letter case; a member of the wrong kind fails with the decoder's text.
Result<InsightRequest> InsightRequestFromJson(const json::Value& body);

// One label's fact from its JSON text; nullopt when the text is not a fact object (a member of
// the wrong kind included).
std::optional<SensorFact> DecodeSensorFact(std::string_view text);
std::optional<ActuatorFact> DecodeActuatorFact(std::string_view text);

}  // namespace vm::analytics
