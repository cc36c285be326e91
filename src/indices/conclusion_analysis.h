#pragma once
// The day analysis of a conclusion, as pure functions over series already fetched: the nearest
// sample of a series, the rules at one time, the daily window, the status periods with their
// metrics, the day's summary, the recommendation texts (English from the catalog, Bulgarian from a
// table built once) and the summary of a day across several conclusions.
//
//   auto periods = buildPeriods(series.at("soil_moisture"), series, rules, zone, "", "");
//   // keep the long enough ones (KeepReportedPeriods), then
//   populatePeriodMetrics(periods, series, rules);
//   ConclusionAnalysisResult day = computeSummary(std::move(periods), "2026-05-10", entry, inputs, "bg");
//
// Every series is in ascending time. Nothing here reads the database or keeps state.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/time_service.h"
#include "indices/conclusions_catalog.h"
#include "indices/trace_history.h"

namespace vm::indices {

// One input's series of the day: its samples (time and value), oldest first.
using ConclusionSeries = std::vector<SensorRow>;
using SeriesByRole = std::map<std::string, ConclusionSeries>;

// Two samples farther apart than this are not read at one time.
inline constexpr std::chrono::seconds kNearestSampleLimit{120};

// The statuses of the day ("error", "warning") and of the stretches no rule flags.
inline constexpr std::string_view kStatusOk = "ok";
inline constexpr std::string_view kStatusInactive = "inactive";
// The input statuses.
inline constexpr std::string_view kInputOk = "ok";
inline constexpr std::string_view kInputNoData = "no_data";
inline constexpr std::string_view kInputMissing = "missing";

// "error" 2, "warning" 1, every other status 0.
int StatusSeverity(std::string_view status);

// The statistics of one input inside a period, with the threshold and operator of the rule
// condition on this input that gave the period its status (0 and "" when none did).
struct PeriodMetric {
  double Min = 0;
  double Max = 0;
  double Avg = 0;
  double Limit = 0;
  std::string Op;
};

struct ConclusionStatusPeriod {
  std::string Start;  // RFC 3339 in UTC, whole seconds, "Z"
  std::string End;
  std::string Status;
  std::string Label;
  int64_t DurationMin = 0;
  std::map<std::string, PeriodMetric> Metrics;  // left out of JSON when empty

  json::Value ToJson() const;
};

struct ConclusionAnalysisResult {
  std::string Date;
  std::vector<ConclusionStatusPeriod> Periods;
  std::optional<ConclusionStatusPeriod> PeakPeriod;
  int64_t TotalStressMin = 0;
  int64_t TotalCriticalMin = 0;
  std::string DominantStatus = std::string(kStatusOk);
  std::string Recommendation;
  std::map<std::string, std::string> InputStatus;

  // "date", "periods" ([] when empty), "peakPeriod" (left out when absent), "totalStressMin",
  // "totalCriticalMin", "dominantStatus", "recommendation", "inputStatus".
  json::Value ToJson() const;
};

// The value of the sample nearest to `t`, the earliest of equally near ones, when it is at most
// `maxDistance` away. A binary search: the series must be in ascending time.
std::optional<double> findClosestValue(const ConclusionSeries& series, Time t,
                                       Time::duration maxDistance = kNearestSampleLimit);

struct RuleOutcome {
  std::string Status;
  std::string Label;
};
// The first rule whose conditions all hold for these values (an input without a value fails its
// condition; "<", ">", "<=", ">=", "==" only; a rule without conditions always holds), else
// ("ok", "Normal").
RuleOutcome applyRules(const std::vector<CatalogConclusionRule>& rules, const std::map<std::string, double>& values);

// Whether `t`'s minute of the day in `zone` lies in the window "HH:MM"-"HH:MM" (both ends
// included, over midnight when the end is before the start). An empty or unreadable text on either
// side means the whole day.
bool isTimeInWindow(Time t, const TimeZone& zone, std::string_view start, std::string_view end);

// One step per pair of consecutive reference samples, rated by the rules over every series' value
// nearest the step's first sample ("inactive" outside the window); steps of equal status join.
std::vector<ConclusionStatusPeriod> buildPeriods(const ConclusionSeries& reference, const SeriesByRole& series,
                                                 const std::vector<CatalogConclusionRule>& rules, const TimeZone& zone,
                                                 std::string_view windowStart, std::string_view windowEnd);

// The periods a day reports: every "ok" and "inactive" one, and the others that last at least
// `minWindowMinutes`.
std::vector<ConclusionStatusPeriod> KeepReportedPeriods(std::vector<ConclusionStatusPeriod> periods,
                                                        int64_t minWindowMinutes);

// Attaches to each period the min, max and average of every series over the samples from its
// start to its end (both included).
void populatePeriodMetrics(std::vector<ConclusionStatusPeriod>& periods, const SeriesByRole& series,
                           const std::vector<CatalogConclusionRule>& rules);

// The recommendation of a type for a level ("error", "warning"): the catalog's English text, or
// the Bulgarian one when `lang` is exactly "bg" and the table has it.
std::string RecommendationText(const CatalogConclusion& entry, std::string_view level, std::string_view lang);
// The Bulgarian text of a type and level; null when the table has none.
const std::string* BulgarianRecommendation(std::string_view conclusionType, std::string_view level);
// Builds the Bulgarian table; start-up calls it once, before any analysis.
void InitRecommendationTexts();

// The day's totals, dominant status, peak and recommendation over the kept periods.
ConclusionAnalysisResult computeSummary(std::vector<ConclusionStatusPeriod> periods, const std::string& date,
                                        const CatalogConclusion& entry, std::map<std::string, std::string> inputStatus,
                                        std::string_view lang);

// The day result of one other conclusion, under that conclusion's own name.
struct conclusionResultInfo {
  std::string Name;
  ConclusionAnalysisResult Result;
};

// The day across the results of the other conclusions (in their creation order): the worst and
// longest peak, the summed totals, the overall dominant status, and the text of the summarising
// type ("limiting_factor", "daily_recommendation", or the entry's own recommendation).
ConclusionAnalysisResult SummarizeDerivedDay(const CatalogConclusion& entry, const std::string& date,
                                             const std::vector<conclusionResultInfo>& results, std::string_view lang);

// The types that summarise the others and are never summarised themselves.
bool IsDerivedConclusionType(std::string_view conclusionType);

}  // namespace vm::indices
