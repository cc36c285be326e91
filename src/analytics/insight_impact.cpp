// The two analyses that complete an insight answer: how far a measured sensor moved per dose, and
// which criterion explains an empty answer.
#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "analytics/insight_label.h"
#include "analytics/insight_service.h"
#include "analytics/insight_sql.h"
#include "db/database.h"

namespace vm::analytics {
namespace {

// Roles are compared exactly, so "PH" would not count as measured; labels, by contrast, are looked
// up in lower case.
bool IsMeasuredRole(const std::string& role) { return role == "ec" || role == "ph"; }
bool IsVolumeRole(const std::string& role) { return role == "volume"; }
bool IsDoseMetric(const std::string& key) { return key == "manual_amount" || key == "ml" || key == "dose_amount"; }

// The keys of `labels` must already be in lower case, since LowerLabel is applied to the label
// sought and not to them. nullptr means that the map has no device for the label.
const db::Device* DeviceOf(const LabelMetadata& labels, const std::string& label) {
  const auto it = labels.find(LowerLabel(label));
  return it == labels.end() ? nullptr : &it->second;
}

// The pointer leads into the map and is valid while the entry stays there; nullptr tells a missing
// value from a stored 0.
template <typename T>
const T* Entry(const std::map<std::string, T>& m, const std::string& key) {
  const auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

// `v` must not be empty, or the result is 0/0, which is NaN; callers check first.
double Mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return sum / static_cast<double>(v.size());
}

}  // namespace

// Pairs each measured label with each dose target and averages over the cycles that have two
// readings and a dose. The same ec or ph label must therefore stand in at least two criteria, one
// for the value before and one for the value after; a sensor named once gives no entry.
ImpactAnalysis ComputeImpactAnalysis(const std::vector<CycleMatch>& cycles, const std::vector<Criterion>& criteria,
                                     const LabelMetadata& labels, const std::vector<TargetResource>& targets) {
  ImpactAnalysis out;
  if (cycles.empty()) return out;

  std::vector<std::string> measured;
  std::optional<std::string> volumeLabel;
  for (const Criterion& c : criteria) {
    const db::Device* d = DeviceOf(labels, c.AnalyticsLabel);
    if (d == nullptr) continue;
    if (IsVolumeRole(d->ResourceRole)) {
      // When criteria name several volume labels, the last one is used.
      volumeLabel = c.AnalyticsLabel;
    } else if (IsMeasuredRole(d->ResourceRole) &&
               std::find(measured.begin(), measured.end(), c.AnalyticsLabel) == measured.end()) {
      measured.push_back(c.AnalyticsLabel);
    }
  }
  std::vector<const TargetResource*> doses;
  for (const TargetResource& t : targets)
    if (IsDoseMetric(t.MetricKey)) doses.push_back(&t);
  if (measured.empty() || doses.empty()) return out;

  // The first criterion on the volume label gives the volume of each cycle.
  std::optional<std::size_t> volumeCriterion;
  if (volumeLabel) {
    for (std::size_t i = 0; i < criteria.size() && !volumeCriterion; ++i)
      if (criteria[i].AnalyticsLabel == *volumeLabel) volumeCriterion = i;
  }

  for (const std::string& sensor : measured) {
    for (const TargetResource* target : doses) {
      const std::string key = TargetKey(*target);
      std::vector<double> deltas, coefficients;
      std::string sensorUnit, doseUnit;
      double lastDose = 0, lastVolume = 0;
      for (const CycleMatch& cycle : cycles) {
        std::optional<double> before, after;
        for (std::size_t i = 0; i < criteria.size(); ++i) {
          if (criteria[i].AnalyticsLabel != sensor) continue;
          const std::string ck = std::to_string(i);
          const double* v = Entry(cycle.CriteriaValues, ck);
          if (v == nullptr) continue;
          // The first criterion on this sensor that has a value gives `before`; each later one
          // overwrites `after`, so the last counts. Values 6.0, 6.2 and 6.5 give a delta of 0.5.
          if (!before) {
            before = *v;
            if (const std::string* u = Entry(cycle.CriteriaUnits, ck); u != nullptr && !u->empty()) sensorUnit = *u;
          } else {
            after = *v;
          }
        }
        if (!before || !after) continue;
        const double* dose = Entry(cycle.TargetValues, key);
        // A cycle without a dose cannot show an effect per dose, and a zero dose would make the
        // coefficient divide by zero.
        if (dose == nullptr || *dose == 0) continue;
        const std::string* du = Entry(cycle.TargetUnits, key);
        doseUnit = du != nullptr ? *du : std::string();
        lastDose = *dose;
        const double delta = *after - *before;
        deltas.push_back(delta);
        // The unit stored with the reading comes first; the device's base unit fills in while the
        // cycles have given none.
        if (sensorUnit.empty()) {
          if (const db::Device* d = DeviceOf(labels, sensor); d != nullptr && !d->BaseUnit.empty())
            sensorUnit = d->BaseUnit;
        }
        if (volumeCriterion) {
          const std::string vk = std::to_string(*volumeCriterion);
          const double* volume = Entry(cycle.CriteriaValues, vk);
          if (volume != nullptr && *volume > 0) {
            std::string volumeUnit;
            if (const std::string* u = Entry(cycle.CriteriaUnits, vk); u != nullptr) volumeUnit = *u;
            if (volumeUnit.empty()) {
              if (const db::Device* d = DeviceOf(labels, *volumeLabel); d != nullptr) volumeUnit = d->BaseUnit;
            }
            // Any unit other than ml is taken as litres. With a delta of 0.4, a dose of 20 and a
            // volume of 10000 ml, litres is 10, the dose is 2 per litre and the coefficient is
            // 0.2.
            const double litres = LowerLabel(volumeUnit) == "ml" ? *volume / 1000 : *volume;
            coefficients.push_back(delta / (*dose / litres));
            lastVolume = *volume;
          }
        }
      }
      // A pair without a usable cycle gives no entry, which also keeps Mean from getting an empty
      // list.
      if (deltas.empty()) continue;
      ImpactEntry e;
      e.SensorLabel = sensor;
      e.DeltaValue = Mean(deltas);
      e.DeltaUnit = sensorUnit;
      e.ResourceLabel = target->AnalyticsLabel;
      e.DosedTotal = lastDose;
      e.DosedUnit = doseUnit;
      e.VolumeMl = lastVolume;
      e.CyclesUsed = static_cast<int64_t>(deltas.size());
      // Cycles without a volume still count in DeltaValue and CyclesUsed, but not in the
      // coefficient.
      if (!coefficients.empty() && lastVolume > 0) {
        e.HasCoefficient = true;
        // Rounded to four decimals: 0.123456 becomes 0.1235.
        e.Coefficient = std::round(Mean(coefficients) * 10000) / 10000;
        e.CoefficientUnit = sensorUnit + " per ml/L";
      }
      out.Entries.push_back(std::move(e));
    }
  }
  out.Available = !out.Entries.empty();
  return out;
}

// Tests each criterion alone, in request order, and returns the first that no session meets, with
// the range of values its label has in the sessions. A database error moves on to the next
// criterion. nullopt means no single criterion was found to blame, as when each is met by some
// session but no session meets them all.
std::optional<std::vector<InsightSuggestion>> AnalyticsInsightService::GenerateSuggestions(
    const std::vector<Criterion>& criteria) const {
  for (std::size_t i = 0; i < criteria.size(); ++i) {
    const Criterion& c = criteria[i];
    // FactPath escapes nothing, so a label must pass this check before it goes into a path.
    if (!IsValidAnalyticsLabel(c.AnalyticsLabel)) continue;
    auto count = db_.Try([&](SQLite::Database& conn) {
      SQLite::Statement q(conn, std::string("SELECT COUNT(*) FROM insight_sessions WHERE ") + kValidSensorFacts +
                                    " AND " + kCriterionCondition);
      // Binding starts at 1, so kValidSensorFacts, which stands before the criterion's condition,
      // must hold no placeholder of its own.
      BindCriterion(q, 1, c);
      q.executeStep();
      return q.getColumn(0).getInt64();
    });
    if (!count || *count > 0) continue;
    auto range = db_.Try([&](SQLite::Database& conn) {
      std::string sql = "SELECT ";
      int n = 0;
      // Builds six columns, the MIN of start, end and peak and then the MAX of each; the binding
      // loops below must keep the same order.
      for (const char* agg : {"MIN", "MAX"}) {
        for (int f = 0; f < 3; ++f) {
          if (n++ > 0) sql += ", ";
          sql += std::string(agg) + "(CAST(json_extract(sensors_json, ?) AS REAL))";
        }
      }
      SQLite::Statement q(conn, sql + " FROM insight_sessions WHERE " + kValidSensorFacts);
      int next = 1;
      for (int k = 0; k < 2; ++k)
        for (const char* field : {"start", "end", "peak"}) q.bind(next++, FactPath(c.AnalyticsLabel, field));
      q.executeStep();
      std::vector<std::optional<double>> values;
      for (int k = 0; k < 6; ++k) {
        // Aggregates return one row even when no session matches, filled with nulls. SQLite reads
        // a null as 0 through getDouble, so it is tested first.
        const SQLite::Column col = q.getColumn(k);
        values.push_back(col.isNull() ? std::nullopt : std::optional<double>(col.getDouble()));
      }
      return values;
    });
    if (!range) continue;
    InsightSuggestion s;
    s.CriterionIndex = static_cast<int64_t>(i);
    s.Label = c.AnalyticsLabel;
    // The first value present seeds both bounds, so that the defaults take no part. Minima of 5.8
    // and 5.9 with maxima of 6.4 and 6.6 give the range 5.8 to 6.6.
    for (const auto& v : *range) {
      if (!v) continue;
      if (!s.HasData) {
        s.ActualMin = *v;
        s.ActualMax = *v;
        s.HasData = true;
      }
      s.ActualMin = std::min(s.ActualMin, *v);
      s.ActualMax = std::max(s.ActualMax, *v);
    }
    return std::vector<InsightSuggestion>{s};
  }
  return std::nullopt;
}

}  // namespace vm::analytics
