/*
 * Describes the JSON form of the journal's records as field tables, one per record, that serve
 * both the writing and the reading back. Small templates build the groups of fields that several
 * records share, and Join strings the groups together into a table's list. The tables nest through
 * functions: the details' table names the trigger, sensor and actuator tables, and those name the
 * table of sparkline points. ToJson enters at the outermost table; WindowDetailsFromJson and
 * ParseWindowDetails go the other way and pass a decoding error on to the caller.
 */
#include "history/journal_records.h"

#include <initializer_list>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "db/field_table.h"

namespace vm::history {
namespace {

using db::CustomField;
using db::Field;
using db::FieldTable;
using db::Omit;

// The records here are JSON only: their tables have no columns.
template <class R>
using Fields = std::vector<Field<R>>;

// Appends the groups in argument order, and that order becomes the key order of the JSON. A sensor
// operation, for example, gets flowId and flowName, then startVal to peakTime, then unit and the
// rest. Moving a group therefore changes the text that is written.
template <class R>
Fields<R> Join(std::initializer_list<Fields<R>> parts) {
  Fields<R> out;
  for (const Fields<R>& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The three fields that name the device a fact is about, first in every such record.
template <class R>
Fields<R> DeviceFields() {
  // The members are named through R, so a record that uses this group must declare all three under
  // exactly these names; one that does not fails to compile.
  return {{"deviceName", "", &R::DeviceName}, {"analyticsLabel", "", &R::AnalyticsLabel}, {"role", "", &R::Role}};
}

// How a sensor moved over a window or a run.
template <class R>
Fields<R> SeriesFields() {
  return {{"startVal", "", &R::StartVal},
          {"endVal", "", &R::EndVal},
          {"peakVal", "", &R::PeakVal},
          {"peakTime", "", &R::PeakTime}};
}

// A list of records, written as null while empty.
template <class R, class T, std::vector<T> R::*M, const FieldTable<T>& (*Of)()>
CustomField<R> ListField() {
  // The nested table comes in as a function and not as an object, so it can be built on first use,
  // whatever the order in which the tables are needed.
  return db::RecordVectorField<R, T, M, Of, true>();
}

// A list of texts or numbers, written as null while empty; a list replaces it whole.
template <class R, class V, std::vector<V> R::*M>
CustomField<R> ValuesField() {
  CustomField<R> f{[](const R& r) { return (r.*M).empty() ? json::Value() : json::Value(r.*M); }};
  // Decodes null by leaving the record's list as it was, which for a fresh record is empty. That
  // matches the writer, which turns an empty list into null, so an empty list survives the round
  // trip.
  f.fromJsonAt = [](R& r, const json::Value& v, std::string_view record, std::string_view key) -> Status {
    constexpr bool kText = std::is_same_v<V, std::string>;
    const std::string_view element = kText ? "string" : "float64";
    if (v.is_null()) return Status::Ok();
    if (!v.is_array()) return json::MismatchError(v, record, key, "[]" + std::string(element));
    // Collected apart from the record: when an element has the wrong kind, as the 3 in ["a", 3]
    // for a list of texts, the error returns before the record's own list is touched.
    std::vector<V> values;
    for (const json::Value& e : v) {
      if (kText ? !e.is_string() : !e.is_number()) return json::MismatchError(e, record, key, element);
      values.push_back(e.get<V>());
    }
    r.*M = std::move(values);
    return Status::Ok();
  };
  return f;
}

// Like the other tables, a static inside its function: it is built once, at the first call, even
// when several threads make that call together, and the returned reference stays valid until the
// program ends.
const FieldTable<SparklinePoint>& PointTable() {
  using P = SparklinePoint;
  static const FieldTable<P> t("SparklinePoint", "", {{"val", "", &P::Val}, {"time", "", &P::Time}});
  return t;
}

// The flow count is a field of its own. Decoding takes the stored number and does not count the
// flow ids again, so whoever fills the record must keep the two in step.
const FieldTable<TriggerInfo>& TriggerTable() {
  using T = TriggerInfo;
  static const FieldTable<T> t("TriggerInfo", "",
                               {
                                   {"triggerId", "", &T::TriggerID},
                                   {"triggerName", "", &T::TriggerName},
                                   {"behavior", "", &T::Behavior},
                                   {"flowIds", "", ValuesField<T, std::string, &T::FlowIDs>()},
                                   {"flowNames", "", ValuesField<T, std::string, &T::FlowNames>()},
                                   {"flowCount", "", &T::FlowCount},
                                   {"firedAt", "", &T::FiredAt},
                               });
  return t;
}

// The three texts marked Omit::kEmpty lose their key when empty, while the list of points keeps
// its key and shows null. A reader of the JSON has to expect both forms of absence.
const FieldTable<SensorOperation>& OperationTable() {
  using O = SensorOperation;
  static const FieldTable<O> t(
      "SensorOperation", "",
      Join<O>({{{"flowId", "", &O::FlowID}, {"flowName", "", &O::FlowName}},
               SeriesFields<O>(),
               {
                   {"unit", "", &O::Unit},
                   {"reached", "", &O::Reached},
                   {"exitMessage", "", &O::ExitMessage, Omit::kEmpty},
                   {"triggerTime", "", &O::TriggerTime, Omit::kEmpty},
                   {"witnessInfo", "", &O::WitnessInfo, Omit::kEmpty},
                   {"sparklinePoints", "", ListField<O, SparklinePoint, &O::SparklinePoints, PointTable>()},
               }}));
  return t;
}

// The operations need both parts of their entry: ListField turns an empty list into null, and
// Omit::kNull then drops the key. The two sparkline lists lack the second part, so a stored
// snapshot still carries "sparkline": null after its values were dropped.
const FieldTable<ControlledParam>& ControlledTable() {
  using C = ControlledParam;
  static const FieldTable<C> t(
      "ControlledParam", "",
      Join<C>({DeviceFields<C>(),
               {{"unit", "", &C::Unit}},
               SeriesFields<C>(),
               {
                   {"target", "", &C::Target},
                   {"tolerance", "", &C::Tolerance},
                   {"reached", "", &C::Reached},
                   {"exitMessage", "", &C::ExitMessage, Omit::kEmpty},
                   {"triggerTime", "", &C::TriggerTime, Omit::kEmpty},
                   {"witnessInfo", "", &C::WitnessInfo, Omit::kEmpty},
                   {"stopReason", "", &C::StopReason, Omit::kEmpty},
                   {"operations", "", ListField<C, SensorOperation, &C::Operations, OperationTable>(), Omit::kNull},
                   {"sparkline", "", ValuesField<C, double, &C::Sparkline>()},
                   {"sparklinePoints", "", ListField<C, SparklinePoint, &C::SparklinePoints, PointTable>()},
               }}));
  return t;
}

// Shares the device and series groups with the controlled sensors, but has no target, tolerance or
// exit fields, since nothing steered these sensors.
const FieldTable<TelemetryParam>& TelemetryTable() {
  using T = TelemetryParam;
  static const FieldTable<T> t(
      "TelemetryParam", "",
      Join<T>({DeviceFields<T>(),
               {{"unit", "", &T::Unit}},
               SeriesFields<T>(),
               {
                   {"sparkline", "", ValuesField<T, double, &T::Sparkline>()},
                   {"sparklinePoints", "", ListField<T, SparklinePoint, &T::SparklinePoints, PointTable>()},
               }}));
  return t;
}

// The approximate flag appears as a key when it is true; its absence reads back as false, the
// member's default.
const FieldTable<ResourceUsage>& UsageTable() {
  using U = ResourceUsage;
  static const FieldTable<U> t("ResourceUsage", "",
                               Join<U>({DeviceFields<U>(),
                                        {
                                            {"action", "", &U::Action},
                                            {"totalMl", "", &U::TotalML},
                                            {"totalDoses", "", &U::TotalDoses},
                                            {"totalDuration", "", &U::TotalDuration},
                                            {"approximate", "", &U::Approximate, Omit::kEmpty},
                                        }}));
  return t;
}

// The fields that place a window in its day and plan, as the details and the day's entries start.
template <class R>
Fields<R> WindowFields() {
  // Shared by the details and by a day's entry, so the seven keys have the same names and order in
  // both answers.
  return {{"windowId", "", &R::WindowID},
          {"windowName", "", &R::WindowName},
          {"programId", "", &R::ProgramID},
          {"programName", "", &R::ProgramName},
          {"windowStart", "", &R::WindowStart},
          {"windowEnd", "", &R::WindowEnd},
          {"status", "", &R::Status}};
}

const FieldTable<WindowDetailsResponse>& DetailsTable() {
  using D = WindowDetailsResponse;
  static const FieldTable<D> t(
      "WindowDetailsResponse", "",
      Join<D>({WindowFields<D>(),
               {
                   {"triggers", "", ListField<D, TriggerInfo, &D::Triggers, TriggerTable>()},
                   {"controlled", "", ListField<D, ControlledParam, &D::Controlled, ControlledTable>()},
                   {"telemetry", "", ListField<D, TelemetryParam, &D::Telemetry, TelemetryTable>()},
                   {"resources", "", ListField<D, ResourceUsage, &D::Resources, UsageTable>()},
               }}));
  return t;
}

// Uses RecordListField, because this member is an optional list: nullopt is written as null and an
// empty list as []. ListField could not tell the two apart, and the difference separates a derived
// window without triggers from a snapshot without any.
const FieldTable<WindowEntry>& EntryTable() {
  using E = WindowEntry;
  static const FieldTable<E> t(
      "WindowEntry", "",
      Join<E>({WindowFields<E>(),
               {{"triggersFired", "", db::RecordListField<E, TriggerInfo, &E::TriggersFired, TriggerTable>()}}}));
  return t;
}

// The windows are an optional list for the same reason: a day that is still migrating shows [], a
// day without windows null. The status key is absent unless a status was set.
const FieldTable<JournalDayResponse>& DayTable() {
  using J = JournalDayResponse;
  static const FieldTable<J> t("JournalDayResponse", "",
                               {
                                   {"date", "", &J::Date},
                                   {"windows", "", db::RecordListField<J, WindowEntry, &J::Windows, EntryTable>()},
                                   {"status", "", &J::Status, Omit::kEmpty},
                               });
  return t;
}

const FieldTable<SummaryResource>& SummaryResourceTable() {
  using S = SummaryResource;
  static const FieldTable<S> t("SummaryResource", "",
                               Join<S>({DeviceFields<S>(),
                                        {
                                            {"totalMl", "", &S::TotalML},
                                            {"totalDoses", "", &S::TotalDoses},
                                            {"totalDuration", "", &S::TotalDuration},
                                            {"approximate", "", &S::Approximate, Omit::kEmpty},
                                        }}));
  return t;
}

// Holds the extremes and a point count where the window records hold start, end and peak values,
// because one entry merges a sensor's windows over the whole day.
const FieldTable<SummarySensor>& SummarySensorTable() {
  using S = SummarySensor;
  static const FieldTable<S> t(
      "SummarySensor", "",
      Join<S>({DeviceFields<S>(),
               {
                   {"unit", "", &S::Unit},
                   {"minVal", "", &S::MinVal},
                   {"maxVal", "", &S::MaxVal},
                   {"readingCount", "", &S::ReadingCount},
                   {"sparklinePoints", "", ListField<S, SparklinePoint, &S::SparklinePoints, PointTable>()},
               }}));
  return t;
}

// The two lists become null on a day without actuators or sensors, while the counts are written
// even when they are 0.
const FieldTable<DaySummaryResponse>& SummaryTable() {
  using S = DaySummaryResponse;
  static const FieldTable<S> t(
      "DaySummaryResponse", "",
      {
          {"date", "", &S::Date},
          {"dayStart", "", &S::DayStart},
          {"dayEnd", "", &S::DayEnd},
          {"windowCount", "", &S::WindowCount},
          {"completedCount", "", &S::CompletedCount},
          {"triggerContinue", "", &S::TriggerContinue},
          {"triggerBreak", "", &S::TriggerBreak},
          {"resources", "", ListField<S, SummaryResource, &S::Resources, SummaryResourceTable>()},
          {"sensors", "", ListField<S, SummarySensor, &S::Sensors, SummarySensorTable>()},
      });
  return t;
}

}  // namespace

json::Value ToJson(const SparklinePoint& p) { return PointTable().ToJson(p); }
json::Value ToJson(const TriggerInfo& t) { return TriggerTable().ToJson(t); }
json::Value ToJson(const WindowDetailsResponse& d) { return DetailsTable().ToJson(d); }
json::Value ToJson(const JournalDayResponse& d) { return DayTable().ToJson(d); }
json::Value ToJson(const DaySummaryResponse& s) { return SummaryTable().ToJson(s); }
// This record is the database's own row type, so it brings its own encoder and needs no table
// here.
json::Value ToJson(const JournalWindow& w) { return w.ToJson(); }

Result<WindowDetailsResponse> WindowDetailsFromJson(const json::Value& v) {
  // Stored details are always an object: null is no details, not empty ones.
  if (!v.is_object())
    return Error("json: cannot unmarshal " + json::KindName(v) + " into value of type WindowDetailsResponse");
  WindowDetailsResponse d;
  // A member of the wrong kind fails the whole decoding; the partly filled details are dropped and
  // never reach the caller.
  if (Status st = DetailsTable().Decode(v, d); !st) return st.error();
  return d;
}

// Two kinds of failure come back as an Error: text that is not JSON, with the parser's message,
// and JSON that does not have the shape of the details. GetWindowDetails treats both alike and
// turns to the traces.
Result<WindowDetailsResponse> ParseWindowDetails(const std::string& text) {
  std::string error;
  std::optional<json::Value> v = json::TryParse(text, &error);
  if (!v) return Error(error);
  return WindowDetailsFromJson(*v);
}

}  // namespace vm::history
