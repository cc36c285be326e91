/*
 * Maps the insight records to and from JSON through one field table per record type, which ties
 * each JSON name to a member. A table is a static inside a function, built on first use. Records
 * that contain other records take the inner table's function as a template argument, so tables are
 * reached by a call and depend on no start-up order. The ToJson overloads and the decoding
 * functions at the end pick the right table for other code. The request table works in both
 * directions, while the response relies on fields that can only be written.
 */
#include "analytics/insight_records.h"

#include "db/field_table.h"

namespace vm::analytics {
namespace {

using db::CustomField;
using db::FieldTable;

// A map written as an object, its keys in ascending byte order (std::map's). Only written.
template <class R, class V, std::map<std::string, V> R::*M>
CustomField<R> MapField() {
  // The member pointer M is a template argument, so the lambda captures nothing and works for any
  // record passed in. `v` starts as an object, so an empty map is written as {} and not as null.
  return {[](const R& r) {
    json::Value v = json::Value::object();
    for (const auto& [k, x] : r.*M) v[k] = x;
    return v;
  }};
}

// A nested record written as its own JSON form. Only written.
template <class R, class T, T R::*M, const FieldTable<T>& (*Of)()>
CustomField<R> NestedField() {
  // Of() is called when a record is written, not when the field is made, so building the outer
  // table does not build the inner one.
  return {[](const R& r) { return Of().ToJson(r.*M); }};
}

// For a list held as a plain vector, a type that cannot tell an absent list from an empty one.
template <class R, class T, std::vector<T> R::*M, const FieldTable<T>& (*Of)()>
CustomField<R> ArrayField() {
  return db::RecordVectorField<R, T, M, Of>();
}

// For an optional list, where nullopt stays distinct from an empty vector.
template <class R, class T, std::optional<std::vector<T>> R::*M, const FieldTable<T>& (*Of)()>
CustomField<R> ListField() {
  return db::RecordListField<R, T, M, Of>();
}

// Used to read requests and to write saved queries, so renaming a key here also affects query
// texts that are already stored. A criterion's place in its list matters as well, because the
// criteria maps of CycleMatch are keyed by it.
const FieldTable<Criterion>& CriterionTable() {
  using C = Criterion;
  static const FieldTable<C> t("Criterion", "",
                               {
                                   {"analytics_label", "", &C::AnalyticsLabel},
                                   {"value", "", &C::Value},
                                   {"tolerance", "", &C::Tolerance},
                                   {"order_index", "", &C::OrderIndex},
                                   {"metric_key", "", &C::MetricKey},
                               });
  return t;
}

// The metric key decides whether a target counts as a dose: ComputeImpactAnalysis accepts
// manual_amount, ml and dose_amount, and passes over other targets.
const FieldTable<TargetResource>& TargetTable() {
  using T = TargetResource;
  static const FieldTable<T> t("TargetResource", "",
                               {{"analytics_label", "", &T::AnalyticsLabel}, {"metric_key", "", &T::MetricKey}});
  return t;
}

// Both lists are optional members, and the handlers treat a missing one differently: GetInsights
// refuses a missing or empty list, while SaveQuery and UpdateQuery pass it on to be stored.
const FieldTable<InsightRequest>& RequestTable() {
  using R = InsightRequest;
  static const FieldTable<R> t(
      "InsightRequest", "",
      {
          {"criteria", "", ListField<R, Criterion, &R::Criteria, CriterionTable>()},
          {"target_resources", "", ListField<R, TargetResource, &R::TargetResources, TargetTable>()},
      });
  return t;
}

// The label and the metric key are the same pair that a TargetResource holds, so two metrics of
// one label can be told apart.
const FieldTable<ResourceStatistic>& StatisticTable() {
  using S = ResourceStatistic;
  static const FieldTable<S> t("ResourceStatistic", "",
                               {
                                   {"analytics_label", "", &S::AnalyticsLabel},
                                   {"metric_key", "", &S::MetricKey},
                                   {"average", "", &S::Average},
                                   {"min", "", &S::Min},
                                   {"max", "", &S::Max},
                                   {"std_dev", "", &S::StdDev},
                                   {"unit", "", &S::Unit},
                               });
  return t;
}

// delta_value is a mean over cycles_used cycles, while dosed_total and volume_ml come from the
// last cycle that supplied them. ComputeImpactAnalysis sets coefficient and coefficient_unit
// together with has_coefficient, so a reader should test that flag before using them.
const FieldTable<ImpactEntry>& ImpactEntryTable() {
  using E = ImpactEntry;
  static const FieldTable<E> t("ImpactEntry", "",
                               {
                                   {"sensor_label", "", &E::SensorLabel},
                                   {"delta_value", "", &E::DeltaValue},
                                   {"delta_unit", "", &E::DeltaUnit},
                                   {"resource_label", "", &E::ResourceLabel},
                                   {"dosed_total", "", &E::DosedTotal},
                                   {"dosed_unit", "", &E::DosedUnit},
                                   {"volume_ml", "", &E::VolumeMl},
                                   {"volume_unit", "", &E::VolumeUnit},
                                   {"has_coefficient", "", &E::HasCoefficient},
                                   {"coefficient", "", &E::Coefficient},
                                   {"coefficient_unit", "", &E::CoefficientUnit},
                                   {"cycles_used", "", &E::CyclesUsed},
                               });
  return t;
}

// criterion_index counts from 0 in the request's list of criteria. actual_min and actual_max mean
// something when has_data is true; GenerateSuggestions leaves them at their defaults when no
// session has a value for the label.
const FieldTable<InsightSuggestion>& SuggestionTable() {
  using S = InsightSuggestion;
  static const FieldTable<S> t("InsightSuggestion", "",
                               {
                                   {"type", "", &S::Type},
                                   {"criterion_index", "", &S::CriterionIndex},
                                   {"label", "", &S::Label},
                                   {"actual_min", "", &S::ActualMin},
                                   {"actual_max", "", &S::ActualMax},
                                   {"has_data", "", &S::HasData},
                               });
  return t;
}

// The criteria maps are keyed by the criterion's index as text, the target maps by TargetKey.
// Index keys also sort as bytes, so "10" comes before "2": look values up by key, not by position.
// A key may be missing from a cycle, and ComputeImpactAnalysis then skips that value.
const FieldTable<CycleMatch>& CycleTable() {
  using C = CycleMatch;
  static const FieldTable<C> t("CycleMatch", "",
                               {
                                   {"date", "", &C::Date},
                                   {"timestamp", "", &C::Timestamp},
                                   {"template_name", "", &C::TemplateName},
                                   {"trigger_name", "", &C::TriggerName},
                                   {"window_name", "", &C::WindowName},
                                   {"session_id", "", &C::SessionID},
                                   {"device_name", "", &C::DeviceName},
                                   {"criteria_values", "", MapField<C, double, &C::CriteriaValues>()},
                                   {"criteria_units", "", MapField<C, std::string, &C::CriteriaUnits>()},
                                   {"target_values", "", MapField<C, double, &C::TargetValues>()},
                                   {"target_units", "", MapField<C, std::string, &C::TargetUnits>()},
                                   {"target_executions", "", MapField<C, int64_t, &C::TargetExecutions>()},
                               });
  return t;
}

// The entries of resources are written through StatisticTable, so a key added there appears in the
// summary without a change here.
const FieldTable<InsightSummary>& SummaryTable() {
  using S = InsightSummary;
  static const FieldTable<S> t("InsightSummary", "",
                               {
                                   {"match_count", "", &S::MatchCount},
                                   {"confidence", "", &S::Confidence},
                                   {"resources", "", ArrayField<S, ResourceStatistic, &S::Resources, StatisticTable>()},
                               });
  return t;
}

const FieldTable<DistributionBucket>& BucketTable() {
  using B = DistributionBucket;
  static const FieldTable<B> t("DistributionBucket", "", {{"range", "", &B::Range}, {"count", "", &B::Count}});
  return t;
}

// ComputeImpactAnalysis sets available from whether entries is non-empty once the list is
// complete; code that changes entries later has to keep the two in step.
const FieldTable<ImpactAnalysis>& ImpactTable() {
  using I = ImpactAnalysis;
  static const FieldTable<I> t("ImpactAnalysis", "",
                               {
                                   {"available", "", &I::Available},
                                   {"entries", "", ArrayField<I, ImpactEntry, &I::Entries, ImpactEntryTable>()},
                               });
  return t;
}

// summary and impact_analysis are nested records, so they are written even when nothing matched.
// suggestions is optional and has the type GenerateSuggestions returns, where nullopt means there
// is nothing to suggest. Note that the key impact_analysis belongs to the member Impact.
const FieldTable<InsightResponse>& ResponseTable() {
  using R = InsightResponse;
  static const FieldTable<R> t(
      "InsightResponse", "",
      {
          {"summary", "", NestedField<R, InsightSummary, &R::Summary, SummaryTable>()},
          {"distribution", "", ListField<R, DistributionBucket, &R::Distribution, BucketTable>()},
          {"cycles", "", ArrayField<R, CycleMatch, &R::Cycles, CycleTable>()},
          {"suggestions", "", ListField<R, InsightSuggestion, &R::Suggestions, SuggestionTable>()},
          {"impact_analysis", "", NestedField<R, ImpactAnalysis, &R::Impact, ImpactTable>()},
      });
  return t;
}

// key is the name meant for code and label the text to show: GetAnalyticsMetadata pairs "start"
// with "Start (pH)" for a sensor whose unit is "pH".
const FieldTable<AnalyticsMetric>& MetricTable() {
  using M = AnalyticsMetric;
  static const FieldTable<M> t("AnalyticsMetric", "",
                               {{"key", "", &M::Key}, {"label", "", &M::Label}, {"unit", "", &M::Unit}});
  return t;
}

// GetAnalyticsMetadata repeats the role as resource_display_name when no definition supplies a
// name, and metrics may be empty.
const FieldTable<AnalyticsMetadata>& MetadataTable() {
  using M = AnalyticsMetadata;
  static const FieldTable<M> t("AnalyticsMetadata", "",
                               {
                                   {"resource_role", "", &M::ResourceRole},
                                   {"resource_display_name", "", &M::ResourceDisplayName},
                                   {"analytics_label", "", &M::AnalyticsLabel},
                                   {"metrics", "", ArrayField<M, AnalyticsMetric, &M::Metrics, MetricTable>()},
                               });
  return t;
}

// The keys start, end and peak are also spelled out in the JSON paths that GenerateSuggestions
// reads from sensors_json, so renaming one means changing both places.
const FieldTable<SensorFact>& SensorFactTable() {
  using F = SensorFact;
  static const FieldTable<F> t("SensorFact", "",
                               {
                                   {"start", "", &F::Start},
                                   {"end", "", &F::End},
                                   {"peak", "", &F::Peak},
                                   {"unit", "", &F::Unit},
                                   {"role", "", &F::Role},
                               });
  return t;
}

// Read through DecodeFact, so one member that does not decode costs the whole fact and not just
// that member.
const FieldTable<ActuatorFact>& ActuatorFactTable() {
  using F = ActuatorFact;
  static const FieldTable<F> t("ActuatorFact", "",
                               {
                                   {"total_ml", "", &F::TotalML},
                                   {"doses", "", &F::Doses},
                                   {"duration", "", &F::Duration},
                                   {"unit", "", &F::Unit},
                                   {"role", "", &F::Role},
                                   {"action", "", &F::Action},
                               });
  return t;
}

// A fact from its JSON text: nullopt unless it is an object whose members all decode.
template <class F>
std::optional<F> DecodeFact(std::string_view text, const FieldTable<F>& table) {
  const auto parsed = json::TryParse(text);
  F f;
  // The order of the tests matters: a failed parse must stop before `parsed` is dereferenced, and
  // valid JSON of another kind, such as [1] or null, is refused before Decode. On failure `f` may
  // be partly filled and is dropped.
  if (!parsed || !parsed->is_object() || !table.Decode(*parsed, f)) return std::nullopt;
  return f;
}

}  // namespace

// These overloads keep the tables private to this file. Records that occur just inside others,
// such as ImpactEntry, have no overload here and are written through their parent's table.
json::Value ToJson(const Criterion& c) { return CriterionTable().ToJson(c); }
json::Value ToJson(const TargetResource& t) { return TargetTable().ToJson(t); }
json::Value ToJson(const InsightRequest& r) { return RequestTable().ToJson(r); }
json::Value ToJson(const CycleMatch& c) { return CycleTable().ToJson(c); }
json::Value ToJson(const InsightResponse& r) { return ResponseTable().ToJson(r); }
json::Value ToJson(const AnalyticsMetadata& m) { return MetadataTable().ToJson(m); }

// Serves both the body of GetInsights and the "query" member of a save or an update, so one form
// is accepted in all three. The decoding error is returned as it is, and the handlers send its
// text as "details".
Result<InsightRequest> InsightRequestFromJson(const json::Value& body) {
  InsightRequest r;
  if (Status st = RequestTable().Decode(body, r); !st) return st.error();
  return r;
}

// The table passed in fixes the fact type that DecodeFact returns. Callers get nullopt for any
// unusable text, without the reason.
std::optional<SensorFact> DecodeSensorFact(std::string_view text) { return DecodeFact(text, SensorFactTable()); }
std::optional<ActuatorFact> DecodeActuatorFact(std::string_view text) { return DecodeFact(text, ActuatorFactTable()); }

}  // namespace vm::analytics
