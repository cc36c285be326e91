/*
 * Answers a question about past windows in one pass: the labels are checked, one SELECT fetches
 * the matching rows with the facts of the asked labels, each row becomes a cycle, and the
 * statistics, histogram and dose impact are computed from those cycles. GetInsights fixes that
 * order and ends early only on a refused question or a failed query. The SELECT list, the
 * parameter binding and the column reading all walk the same FactLabels lists, so a change to one
 * must be made in the other two. Target values travel under the key from TargetKey, which the
 * statistics and the histogram rely on.
 */
#include "analytics/insight_service.h"

#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <set>

#include "analytics/insight_label.h"
#include "analytics/insight_sql.h"
#include "db/database.h"
#include "db/sql_values.h"
#include "db/time_text.h"

namespace vm::analytics {
namespace {

// Starting width, in the target's own unit; BuildDistribution widens it when the span would need
// more than kMaxBuckets buckets.
constexpr double kBucketWidth = 10;
constexpr int64_t kMaxBuckets = 20;

// One row of "insight_sessions" as the engine reads it: the time in its stored text, and of its
// facts only those of the request's labels.
struct SessionRow {
  std::string ID, ProgramID, WindowID, Date, Timestamp, TemplateName, WindowName, WindowStart, WindowEnd;
  // Keyed by the label as the request spells it. A label without a fact is missing here; one
  // undecodable fact leaves the whole map empty.
  std::map<std::string, SensorFact> Sensors;
  std::map<std::string, ActuatorFact> Actuators;
};

// The labels whose facts a question reads: sensor facts of every label, actuator facts of the
// targets' labels, each label once.
struct FactLabels {
  std::vector<std::string> sensors, actuators;
  FactLabels(const std::vector<Criterion>& criteria, const std::vector<TargetResource>& targets) {
    std::set<std::string> seenSensor, seenActuator;
    for (const Criterion& c : criteria)
      if (seenSensor.insert(c.AnalyticsLabel).second) sensors.push_back(c.AnalyticsLabel);
    for (const TargetResource& t : targets) {
      // A target's label goes into both lists because only the row shows which kind of fact it
      // has; AggregateSessionsByCycle looks for the actuator fact first and then for the sensor
      // fact.
      if (seenSensor.insert(t.AnalyticsLabel).second) sensors.push_back(t.AnalyticsLabel);
      if (seenActuator.insert(t.AnalyticsLabel).second) actuators.push_back(t.AnalyticsLabel);
    }
  }
};

// A fact column: its JSON text when the label has an object there. A fact that is not one (or
// does not decode) spoils the whole map of its row, as undecodable fact text does.
template <typename Fact, typename Decode>
bool ReadFact(const SQLite::Column& col, const std::string& label, std::map<std::string, Fact>& out, Decode decode) {
  // No fact under this label is normal: the label stays out of the map and the row's other facts
  // are kept.
  if (col.isNull()) return true;
  // json_extract gives objects and arrays as text but JSON numbers as SQL numbers, so a column
  // that is not text cannot hold a fact object.
  if (!col.isText()) return false;
  auto fact = decode(std::string_view(col.getText(), static_cast<std::size_t>(col.getBytes())));
  if (!fact) return false;
  out.emplace(label, std::move(*fact));
  return true;
}

// The stored time as RFC 3339 with the offset it was stored with.
std::string Rfc3339OfStored(const std::string& stored) {
  const auto t = db::ParseDbTimeWithOffset(stored);
  // An unreadable time does not fail the question; the cycle carries the zero time instead.
  if (!t) return db::FormatJsonTime(db::kZeroTime);
  std::string text = db::FormatDbTimeAt(t->instant, t->offset);
  // Index 10 is the blank after the ten-character date, so "... 08:00:00+00:00" ends up as
  // "...T08:00:00Z", while other offsets stay as they are.
  text[10] = 'T';
  if (text.ends_with("+00:00")) text.replace(text.size() - 6, 6, "Z");
  return text;
}

Result<std::vector<SessionRow>> ExecuteSessionQuery(db::Database& db, const std::vector<Criterion>& criteria,
                                                    const std::vector<TargetResource>& targets) {
  const FactLabels labels(criteria, targets);
  // The facts of the request's labels only: a window carries every label of the installation, and
  // SQLite has parsed the text for the conditions already.
  std::string select =
      "SELECT id, program_id, window_id, date, timestamp, template_name, window_name, window_start, window_end";
  for (std::size_t i = 0; i < labels.sensors.size(); ++i) select += ", json_extract(sensors_json, ?)";
  // json_extract raises an error on malformed JSON, which would fail the whole statement. The CASE
  // yields NULL for such a row, and ReadFact takes that as an absent fact. The sensor column has
  // its json_valid test in the WHERE clause.
  for (std::size_t i = 0; i < labels.actuators.size(); ++i)
    select += ", CASE WHEN json_valid(actuators_json) THEN json_extract(actuators_json, ?) END";
  std::string where = kValidSensorFacts;
  // Each criterion adds a condition with nine placeholders of its own, joined by AND, so a window
  // has to satisfy all of them.
  for (std::size_t i = 0; i < criteria.size(); ++i) {
    where += " AND ";
    where += kCriterionCondition;
  }
  auto rows = db.Try([&](SQLite::Database& c) {
    SQLite::Statement q(c, select + " FROM insight_sessions WHERE " + where + " ORDER BY timestamp DESC LIMIT " +
                               std::to_string(kMaxInsightSessions));
    // Parameters count from 1 in the order of their question marks: sensor paths, actuator paths,
    // then nine per criterion. With criterion "ec" and target "dosing" the sensor paths take 1 and
    // 2, the actuator path 3 and the criterion 4 to 12.
    int next = 1;
    for (const std::string& l : labels.sensors) q.bind(next++, LabelPath(l));
    for (const std::string& l : labels.actuators) q.bind(next++, LabelPath(l));
    for (const Criterion& cr : criteria) next = BindCriterion(q, next, cr);
    std::vector<SessionRow> out;
    while (q.executeStep()) {
      SessionRow r;
      int i = 0;
      for (std::string* f : {&r.ID, &r.ProgramID, &r.WindowID, &r.Date, &r.Timestamp, &r.TemplateName, &r.WindowName,
                             &r.WindowStart, &r.WindowEnd})
        *f = db::ReadText(q.getColumn(i++));
      bool ok = true;
      // ReadFact stands before "&& ok" so that it runs for every label. The other way round, a
      // first failure would stop i from advancing and the actuator columns would be read from the
      // wrong place.
      for (const std::string& l : labels.sensors) ok = ReadFact(q.getColumn(i++), l, r.Sensors, DecodeSensorFact) && ok;
      if (!ok) r.Sensors.clear();
      ok = true;
      for (const std::string& l : labels.actuators)
        ok = ReadFact(q.getColumn(i++), l, r.Actuators, DecodeActuatorFact) && ok;
      if (!ok) r.Actuators.clear();
      out.push_back(std::move(r));
    }
    return out;
  });
  if (!rows) return Error::Wrap("failed to execute funnel query: ", rows.error());
  return rows;
}

// The sensor value that satisfied the criterion: the start when in range, else the end, else the
// peak, else the start.
double MatchedValue(const SensorFact& f, const Criterion& c) {
  const CriterionRange r = RangeOf(c);
  // The first moment in range wins, both bounds included: for 1.2 ± 0.2, a start of 1.8 and an end
  // of 1.3 give 1.3.
  if (r.lo <= f.Start && f.Start <= r.hi) return f.Start;
  if (r.lo <= f.End && f.End <= r.hi) return f.End;
  if (r.lo <= f.Peak && f.Peak <= r.hi) return f.Peak;
  return f.Start;
}

// Makes one cycle per row and keeps the query's order, newest first. A label without a fact leaves
// its key out instead of writing 0, so the averages in CalculateStats count only cycles that have
// a value.
std::vector<CycleMatch> AggregateSessionsByCycle(const std::vector<SessionRow>& sessions,
                                                 const std::vector<Criterion>& criteria,
                                                 const std::vector<TargetResource>& targets) {
  std::vector<CycleMatch> cycles;
  cycles.reserve(sessions.size());
  for (const SessionRow& s : sessions) {
    const auto& sensors = s.Sensors;
    const auto& actuators = s.Actuators;
    CycleMatch c;
    c.Date = s.Date;
    c.Timestamp = Rfc3339OfStored(s.Timestamp);
    c.TemplateName = s.TemplateName;
    c.WindowName = s.WindowName;
    c.SessionID = s.ID;
    for (std::size_t i = 0; i < criteria.size(); ++i) {
      const auto it = sensors.find(criteria[i].AnalyticsLabel);
      if (it == sensors.end()) continue;
      // The position is the key because one label may be asked twice: "ec" near 1.2 and "ec" near
      // 1.8 keep separate values under "0" and "1".
      const std::string key = std::to_string(i);
      c.CriteriaValues[key] = MatchedValue(it->second, criteria[i]);
      c.CriteriaUnits[key] = it->second.Unit;
    }
    for (const TargetResource& t : targets) {
      const std::string key = TargetKey(t);
      if (const auto a = actuators.find(t.AnalyticsLabel); a != actuators.end()) {
        const ActuatorFact& f = a->second;
        if (t.MetricKey == "doses" || t.MetricKey == "action_count") {
          c.TargetValues[key] = static_cast<double>(f.Doses);
          c.TargetUnits[key] = "doses";
        } else if (t.MetricKey == "duration" || t.MetricKey == "duration_sec") {
          c.TargetValues[key] = f.Duration;
          c.TargetUnits[key] = "sec";
        } else {
          // Any metric key not named above reads the total amount, in the unit stored with the
          // fact.
          c.TargetValues[key] = f.TotalML;
          c.TargetUnits[key] = f.Unit;
        }
        // The number of doses is recorded whichever metric was asked for.
        c.TargetExecutions[key] = f.Doses;
      } else if (const auto sf = sensors.find(t.AnalyticsLabel); sf != sensors.end()) {
        const SensorFact& f = sf->second;
        if (t.MetricKey == "start") {
          c.TargetValues[key] = f.Start;
        } else if (t.MetricKey == "peak" || t.MetricKey == "volume") {
          c.TargetValues[key] = f.Peak;
        } else {
          // Any key other than "start", "peak" and "volume" reads the end value.
          c.TargetValues[key] = f.End;
        }
        c.TargetUnits[key] = f.Unit;
        c.TargetExecutions[key] = 1;
      }
    }
    cycles.push_back(std::move(c));
  }
  return cycles;
}

// Groups the cycles' target values by key and reduces each group to one statistic. The map sorts
// the keys, so the resources come out in key order, not in the order of the request.
InsightSummary CalculateStats(const std::vector<CycleMatch>& cycles) {
  std::map<std::string, std::vector<double>> values;
  std::map<std::string, std::string> units;
  for (const CycleMatch& c : cycles) {
    for (const auto& [key, v] : c.TargetValues) {
      values[key].push_back(v);
      std::string& unit = units[key];
      // The first non-empty unit met, counting from the newest cycle, names the whole group.
      if (unit.empty()) {
        const auto u = c.TargetUnits.find(key);
        if (u != c.TargetUnits.end()) unit = u->second;
      }
    }
  }
  InsightSummary s;
  for (const auto& [key, list] : values) {
    if (list.empty()) continue;
    ResourceStatistic r;
    const std::size_t bar = key.find('|');
    // Only a key with exactly one bar can be split without doubt: "dosing|ml" gives "dosing" and
    // "ml". With more bars the whole key becomes the label and the metric stays empty.
    if (bar != std::string::npos && key.find('|', bar + 1) == std::string::npos) {
      r.AnalyticsLabel = key.substr(0, bar);
      r.MetricKey = key.substr(bar + 1);
    } else {
      r.AnalyticsLabel = key;
    }
    double sum = 0;
    // Starting from a real value, not from 0, keeps the minimum right for all-positive lists and
    // the maximum right for all-negative ones.
    r.Min = list.front();
    r.Max = list.front();
    for (double v : list) {
      sum += v;
      r.Min = std::min(r.Min, v);
      r.Max = std::max(r.Max, v);
    }
    r.Average = sum / static_cast<double>(list.size());
    r.StdDev = Stddev(list);
    r.Unit = units[key];
    s.Resources.push_back(std::move(r));
  }
  // Counts all cycles, including those without any target value, so it can exceed the number of
  // values behind an average.
  s.MatchCount = static_cast<int64_t>(cycles.size());
  s.Confidence = ConfidenceOf(s.MatchCount);
  return s;
}

std::string WholeNumberText(double v) {
  char buf[64];
  // Rounds to a whole number; snprintf cuts a text of more than 63 characters instead of writing
  // past the buffer.
  std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}

}  // namespace

CriterionRange RangeOf(const Criterion& c) {
  // The absolute value keeps lo at or below hi: 1.2 with tolerance -0.2 still gives about 1.0 to
  // 1.4. A tolerance of 0 asks for the exact value.
  const double half = std::fabs(c.Tolerance);
  return {c.Value - half, c.Value + half};
}

int BindCriterion(SQLite::Statement& q, int next, const Criterion& c) {
  const CriterionRange r = RangeOf(c);
  // Path, low bound, high bound, three times over: this is the order of the placeholders in
  // kCriterionCondition, and the two must change together.
  for (const char* field : {"start", "end", "peak"}) {
    q.bind(next++, FactPath(c.AnalyticsLabel, field));
    q.bind(next++, r.lo);
    q.bind(next++, r.hi);
  }
  return next;
}

std::string TargetKey(const TargetResource& t) { return t.AnalyticsLabel + "|" + t.MetricKey; }

double Stddev(const std::vector<double>& values) {
  if (values.size() < 2) return 0;
  double sum = 0;
  for (double v : values) sum += v;
  const double mean = sum / static_cast<double>(values.size());
  double squares = 0;
  for (double v : values) squares += (v - mean) * (v - mean);
  // Divides by n - 1, which is why fewer than two values return early. For 2, 4 and 6 the mean is
  // 4, the squares add up to 8, and the root of 8 / 2 is 2.
  return std::sqrt(squares / static_cast<double>(values.size() - 1));
}

std::string ConfidenceOf(int64_t matchCount) {
  if (matchCount >= 10) return "high";
  if (matchCount >= 4) return "medium";
  return "low";
}

// Values 3, 12 and 25 span 22, so floor(22 / 10) + 1 makes three buckets, "3-13", "13-23" and
// "23-33", with counts 2, 0 and 1.
std::optional<std::vector<DistributionBucket>> BuildDistribution(const std::vector<CycleMatch>& cycles,
                                                                 const std::string& targetKey) {
  std::vector<double> values;
  for (const CycleMatch& c : cycles) {
    const auto it = c.TargetValues.find(targetKey);
    if (it != c.TargetValues.end()) values.push_back(it->second);
  }
  if (values.empty()) return std::nullopt;
  double lo = *std::min_element(values.begin(), values.end());
  double hi = *std::max_element(values.begin(), values.end());
  double width = kBucketWidth;
  // Equal values still get a span: a lone 50 yields "50-60" with the count and an empty "60-70".
  if (lo == hi) hi = lo + width;
  // The count is taken before it is capped, so a span of up to 2^63 widths stays in range.
  const double span = std::floor((hi - lo) / width) + 1;
  int64_t n = span > static_cast<double>(kMaxBuckets) ? kMaxBuckets : static_cast<int64_t>(span);
  // Values from 0 to 500 would need 51 buckets; they get 20 of width 25, and the value 500 falls
  // on index 20, one past the end.
  if (span > static_cast<double>(kMaxBuckets)) width = (hi - lo) / static_cast<double>(kMaxBuckets);
  std::vector<DistributionBucket> buckets(static_cast<std::size_t>(n));
  for (int64_t b = 0; b < n; ++b) {
    const double lower = lo + static_cast<double>(b) * width;
    buckets[static_cast<std::size_t>(b)].Range = WholeNumberText(lower) + "-" + WholeNumberText(lower + width);
  }
  for (double v : values) {
    const double at = std::floor((v - lo) / width);
    // NaN (a span beyond the doubles' range) reads as the first bucket; the maximum, which lands
    // on index n once the width was widened, counts in the last.
    const int64_t b = !(at > 0) ? 0 : at >= static_cast<double>(n) ? n - 1 : static_cast<int64_t>(at);
    ++buckets[static_cast<std::size_t>(b)].Count;
  }
  return buckets;
}

LabelMetadata AnalyticsInsightService::GetLabelsMetadata(const std::vector<Criterion>& criteria,
                                                         const std::vector<TargetResource>& targets) const {
  std::vector<std::string> labels;
  std::set<std::string> seen;
  for (const Criterion& c : criteria)
    if (seen.insert(c.AnalyticsLabel).second) labels.push_back(c.AnalyticsLabel);
  for (const TargetResource& t : targets)
    if (seen.insert(t.AnalyticsLabel).second) labels.push_back(t.AnalyticsLabel);
  LabelMetadata out;
  auto devices = db::FindLiveDevicesByLabels(db_, labels);
  if (!devices) return out;  // the labels' devices only refine the impact analysis
  // Keys are lower-cased, so a lookup has to fold its label as well. When two devices share a
  // folded label, the later one in the list stays.
  for (db::Device& d : *devices) out.insert_or_assign(LowerLabel(d.AnalyticsLabel), std::move(d));
  return out;
}

Result<InsightResponse> AnalyticsInsightService::GetInsights(const std::vector<Criterion>& criteria,
                                                             const std::vector<TargetResource>& targets) const {
  if (criteria.empty()) return Error("criteria cannot be empty");
  if (targets.empty()) return Error("target_resources cannot be empty");
  // Labels are checked before any database work because they become part of the JSON paths that
  // are bound into the query.
  for (const Criterion& c : criteria)
    if (!IsValidAnalyticsLabel(c.AnalyticsLabel)) return Error("invalid analytics label: " + c.AnalyticsLabel);
  for (const TargetResource& t : targets)
    if (!IsValidAnalyticsLabel(t.AnalyticsLabel)) return Error("invalid analytics label: " + t.AnalyticsLabel);

  auto sessions = ExecuteSessionQuery(db_, criteria, targets);
  if (!sessions) return sessions.error();
  const LabelMetadata labels = GetLabelsMetadata(criteria, targets);

  InsightResponse r;
  r.Cycles = AggregateSessionsByCycle(*sessions, criteria, targets);
  r.Summary = CalculateStats(r.Cycles);
  if (r.Cycles.empty()) {
    // No matching window answers with an empty list; null is left for the other case, where
    // windows matched but none has a value for the first target.
    r.Distribution = std::vector<DistributionBucket>{};
    r.Suggestions = GenerateSuggestions(criteria);
  } else {
    // Only the first target gets a histogram, so the order of the targets matters here.
    r.Distribution = BuildDistribution(r.Cycles, TargetKey(targets.front()));
    r.Suggestions = std::vector<InsightSuggestion>{};
  }
  r.Impact = ComputeImpactAnalysis(r.Cycles, criteria, labels, targets);
  return r;
}

}  // namespace vm::analytics
