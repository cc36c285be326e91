#pragma once
// The insight engine: in the past windows whose sensors behaved a given way, what did the chosen
// resources do? It searches the frozen windows' facts ("insight_sessions", written by the journal)
// for windows whose sensor facts satisfy every criterion (the newest 500), turns each into a
// cycle with the matched sensor values and the target resources' values, and answers statistics,
// a histogram of the first target, the cycles, the dose impact and, when nothing matched, the
// criterion that ruled everything out. Beside it: the grower's saved queries and the catalogue of
// askable labels built from the recorded traces.
//
//   AnalyticsInsightService insights(db);
//   auto r = insights.GetInsights({{"ec", 1.2, 0.2}, {"ec", 1.8, 0.2}}, {{"dosing", "ml"}});
//   if (r) ToJson(*r);
//
// The service holds nothing but the database handle; any number of calls may run at once. Labels
// reach SQL only as bound parameters (the JSON paths of their facts included), after the label
// rule (analytics/insight_label.h) has passed them.
#include <map>
#include <string>
#include <vector>

#include "analytics/insight_records.h"
#include "core/error.h"
#include "db/device_store.h"
#include "db/saved_query_store.h"

namespace vm::db {
class Database;
}

namespace vm::analytics {

// The most windows one question looks at, the newest first.
inline constexpr int kMaxInsightSessions = 500;

// A lower-cased analytics label to a live device that carries it.
using LabelMetadata = std::map<std::string, db::Device>;

// The sample standard deviation; 0 for fewer than two values.
double Stddev(const std::vector<double>& values);
// "high" for 10 matches or more, "medium" for 4 to 9, "low" below.
std::string ConfidenceOf(int64_t matchCount);
// The histogram of the values under `targetKey`, buckets 10 wide from the smallest value, at most
// 20 (then wider); nullopt when no cycle has the key.
std::optional<std::vector<DistributionBucket>> BuildDistribution(const std::vector<CycleMatch>& cycles,
                                                                 const std::string& targetKey);
// The per-dose movement of each measured sensor (role "ec" or "ph") among the criteria, for each
// dose target, with a coefficient per ml/L when a volume sensor (role "volume") is a criterion.
ImpactAnalysis ComputeImpactAnalysis(const std::vector<CycleMatch>& cycles, const std::vector<Criterion>& criteria,
                                     const LabelMetadata& labels, const std::vector<TargetResource>& targets);

// The key of a target inside a cycle: label "|" metric key.
std::string TargetKey(const TargetResource& t);

class AnalyticsInsightService {
 public:
  // `db` must outlive the service.
  explicit AnalyticsInsightService(db::Database& db) : db_(db) {}

  Result<InsightResponse> GetInsights(const std::vector<Criterion>& criteria,
                                      const std::vector<TargetResource>& targets) const;

  // The saved queries; the query is stored as given, a missing list as null.
  Status SaveQuery(const std::string& name, const InsightRequest& query) const;
  // Error "query not found" when no row has the id.
  Status UpdateQuery(const std::string& id, const std::string& name, const InsightRequest& query) const;
  Result<std::vector<db::SavedQuery>> ListSavedQueries() const;
  Status DeleteQuery(const std::string& id) const;

  // One entry per analytics label of the traces, ordered by role then label.
  Result<std::vector<AnalyticsMetadata>> GetAnalyticsMetadata() const;

  // The hint for an empty result: the first criterion that no window satisfies on its own, with the
  // range its label's facts actually recorded; nullopt when every criterion matches some window.
  std::optional<std::vector<InsightSuggestion>> GenerateSuggestions(const std::vector<Criterion>& criteria) const;
  LabelMetadata GetLabelsMetadata(const std::vector<Criterion>& criteria,
                                  const std::vector<TargetResource>& targets) const;

 private:
  db::Database& db_;
};

}  // namespace vm::analytics
