/*
 * Converts templates between JSON, C++ records and rows of the templates table, and sums up their
 * run history. Writing goes through static field lists that nest from the template data down to
 * single conditions and actions. Reading goes through a Decoder that walks the same tree, keeps
 * the first mismatch and carries on, so its status must be checked once the walk is over. The
 * database functions run inside Database::Try or through the shared column table. Deletion is
 * normally a mark in deleted_at, and a row counts as live while that column is NULL.
 */
#include "db/template_store.h"

#include <SQLiteCpp/Statement.h>

#include <utility>

#include "core/json_decode.h"
#include "core/json_fields.h"
#include "db/column_keys.h"
#include "db/database.h"
#include "db/field_table.h"
#include "db/record_json.h"
#include "db/sql_values.h"

namespace vm::db {
namespace {

// ---- encoding ------------------------------------------------------------------------------
// The records of the configuration document are written through their fields, in field order.
// They are read by the lenient decoders below, not through these fields: see the header.

// A list of records written as null while empty.
template <class R, class T, std::vector<T> R::*M, const json::Fields<T>& (*Of)()>
json::CustomField<R> TemplateWrittenList() {
  return {[](const R& r) { return json::RecordVectorJson(r.*M, Of(), true); }};
}

const json::Fields<TriggerCondition>& TemplateConditionFields() {
  using C = TriggerCondition;
  // Built on the first call and shared afterwards. The parent lists receive the function, not the
  // object, so no list depends on the start-up order of another.
  static const json::Fields<C> f("TriggerCondition",
                                 {
                                     {"sensorId", &C::SensorID},
                                     {"operator", &C::Operator},
                                     {"value", &C::Value},
                                     {"valueMax", json::CustomField<C>{[](const C& c) {
                                        // An unset maximum becomes null and is left out, while a
                                        // maximum of 0 is still written as 0. Testing the number
                                        // itself would lose that difference.
                                        return c.ValueMax ? json::Value(*c.ValueMax) : json::Value();
                                      }},
                                      Omit::kNull},
                                     {"strategy", &C::Strategy, Omit::kEmpty},
                                     {"intervalDays", &C::IntervalDays, Omit::kZero},
                                     {"daysOfWeek", json::CustomField<C>{[](const C& c) {
                                        // No days gives null, which the omit rule then removes, so
                                        // the key is absent rather than an empty list.
                                        return c.DaysOfWeek.empty() ? json::Value() : json::Value(c.DaysOfWeek);
                                      }},
                                      Omit::kNull},
                                     {"specificDate", &C::SpecificDate, Omit::kEmpty},
                                     {"evaluationMode", &C::EvaluationMode, Omit::kEmpty},
                                     {"periodSeconds", &C::PeriodSeconds, Omit::kZero},
                                     {"periodUnit", &C::PeriodUnit, Omit::kEmpty},
                                     {"consecutiveHits", &C::ConsecutiveHits, Omit::kZero},
                                     {"flowId", &C::FlowID, Omit::kEmpty},
                                 });
  return f;
}

const json::Fields<ConditionGroup>& TemplateGroupFields() {
  using G = ConditionGroup;
  // The conditions of a group carry no omit rule, so a group without any still has the key, with
  // null as its value. The same list directly on a trigger is dropped instead.
  static const json::Fields<G> f(
      "ConditionGroup",
      {
          {"id", &G::ID},
          {"logicalOperator", &G::LogicalOperator},
          {"conditions", TemplateWrittenList<G, TriggerCondition, &G::Conditions, TemplateConditionFields>()},
      });
  return f;
}

const json::Fields<TemplateAction>& TemplateActionFields() {
  static const json::Fields<TemplateAction> f("TemplateAction",
                                              {{"flowId", &TemplateAction::FlowID}, {"order", &TemplateAction::Order}});
  return f;
}

const json::Fields<TemplateTrigger>& TemplateTriggerFields() {
  using T = TemplateTrigger;
  // The omit rules decide the shape of a sparse trigger: with no groups, conditions or actions,
  // the first two keys vanish and "actions" stays as null.
  static const json::Fields<T> f(
      "TemplateTrigger",
      {
          {"id", &T::ID},
          {"name", &T::Name},
          {"description", &T::Description},
          {"sortOrder", &T::SortOrder},
          {"conditionEnabled", &T::ConditionEnabled},
          {"conditionGroups", TemplateWrittenList<T, ConditionGroup, &T::ConditionGroups, TemplateGroupFields>(),
           Omit::kNull},
          {"conditions", TemplateWrittenList<T, TriggerCondition, &T::Conditions, TemplateConditionFields>(),
           Omit::kNull},
          {"logicalOperator", &T::LogicalOperator, Omit::kEmpty},
          {"behavior", &T::Behavior},
          {"repeatMode", &T::RepeatMode},
          {"repeatCount", &T::RepeatCount},
          {"pacingMode", &T::PacingMode, Omit::kEmpty},
          {"pacingIntervalMinutes", &T::PacingIntervalMinutes, Omit::kZero},
          {"gridStartTime", &T::GridStartTime, Omit::kEmpty},
          {"actions", TemplateWrittenList<T, TemplateAction, &T::Actions, TemplateActionFields>()},
      });
  return f;
}

const json::Fields<FallbackCondition>& TemplateFallbackFields() {
  using C = FallbackCondition;
  static const json::Fields<C> f(
      "FallbackCondition",
      {{"triggerId", &C::TriggerID}, {"operator", &C::Operator}, {"targetCount", &C::TargetCount}});
  return f;
}

const json::Fields<TemplateSlot>& TemplateSlotFields() {
  using S = TemplateSlot;
  static const json::Fields<S> f(
      "TemplateSlot",
      {
          {"id", &S::ID},
          {"name", &S::Name},
          {"description", &S::Description},
          {"startTime", &S::StartTime},
          {"endTime", &S::EndTime},
          {"checkInterval", &S::CheckInterval},
          {"dataSource", &S::DataSource},
          {"sortOrder", &S::SortOrder},
          {"fallbackStrategy", &S::FallbackStrategy, Omit::kEmpty},
          {"fallbackFlowIds", json::CustomField<S>{[](const S& s) {
             // Unlike daysOfWeek this field has no omit rule, so an empty list is written as null
             // and the key remains.
             return s.FallbackFlowIDs.empty() ? json::Value() : json::Value(s.FallbackFlowIDs);
           }}},
          {"fallbackTriggerId", &S::FallbackTriggerID, Omit::kNull},
          {"fallbackMode", &S::FallbackMode, Omit::kEmpty},
          {"fallbackLogicalOperator", &S::FallbackLogicalOperator, Omit::kEmpty},
          {"fallbackConditions",
           TemplateWrittenList<S, FallbackCondition, &S::FallbackConditions, TemplateFallbackFields>(), Omit::kNull},
          {"triggers", TemplateWrittenList<S, TemplateTrigger, &S::Triggers, TemplateTriggerFields>()},
      });
  return f;
}

const json::Fields<TemplateSettings>& TemplateSettingsFields() {
  static const json::Fields<TemplateSettings> f(
      "TemplateSettings",
      {{"minCycleInterval", &TemplateSettings::MinCycleInterval}, {"mode", &TemplateSettings::Mode}});
  return f;
}

const json::Fields<TemplateData>& TemplateDataFields() {
  using D = TemplateData;
  // Settings is a single nested record, not a list, so it is encoded through its own field list
  // and is present even when its members hold defaults.
  static const json::Fields<D> f(
      "TemplateData",
      {
          {"settings", json::CustomField<D>{[](const D& d) { return TemplateSettingsFields().ToJson(d.Settings); }}},
          {"timeSlots", TemplateWrittenList<D, TemplateSlot, &D::TimeSlots, TemplateSlotFields>()},
      });
  return f;
}

// Gives Template::ToJson the same slot encoding that TemplateData uses, so both documents show
// time slots alike.
json::Value EncodeSlots(const std::vector<TemplateSlot>& slots) {
  return json::RecordVectorJson(slots, TemplateSlotFields(), true);
}

// ---- decoding ------------------------------------------------------------------------------

// Reads members into fields, keeping the first mismatch and going on with the rest.
class Decoder {
 public:
  const Status& status() const { return status_; }

  // Later errors are dropped: if "name" and then "sortOrder" are both wrong, the caller hears
  // about "name". The order of the decode calls therefore decides which error is reported.
  void Fail(Error e) {
    if (status_.ok()) status_ = std::move(e);
  }

  // When the lookup finds nothing, or the value has the wrong kind, `out` keeps what it held.
  // Defaults set in the record's own definition survive this way, and the other scalar readers
  // follow the same rule.
  void Text(const json::Value& obj, std::string_view rec, std::string_view key, std::string& out) {
    const json::Value* v = json::FindFieldMember(obj, key);
    if (v == nullptr) return;
    if (!v->is_string()) return Fail(json::MismatchError(*v, rec, key, "string"));
    out = v->get<std::string>();
  }

  // Leaves the optional unset when the member isn't found, so the caller can tell that apart from
  // an empty string.
  void OptText(const json::Value& obj, std::string_view rec, std::string_view key, std::optional<std::string>& out) {
    const json::Value* v = json::FindFieldMember(obj, key);
    if (v == nullptr) return;
    if (!v->is_string()) return Fail(json::MismatchError(*v, rec, key, "string"));
    out = v->get<std::string>();
  }

  // `type` serves only the wording of the mismatch; it does not change the range accepted. Whether
  // a number is acceptable as an integer is decided by Int64Of, and a refusal leaves `out` alone.
  void Int(const json::Value& obj, std::string_view rec, std::string_view key, int64_t& out,
           std::string_view type = "int") {
    const json::Value* v = json::FindFieldMember(obj, key);
    if (v == nullptr) return;
    auto n = json::Int64Of(*v);
    if (!n) return Fail(json::MismatchError(*v, rec, key, type));
    out = *n;
  }

  // Integers pass as well, because is_number covers both kinds: 5 is read as 5.0. Text such as "5"
  // is a mismatch.
  void Number(const json::Value& obj, std::string_view rec, std::string_view key, double& out) {
    const json::Value* v = json::FindFieldMember(obj, key);
    if (v == nullptr) return;
    if (!v->is_number()) return Fail(json::MismatchError(*v, rec, key, "float64"));
    out = v->get<double>();
  }

  // A found 0 sets the optional to 0, which the encoder writes out again; a member that isn't
  // found leaves it unset.
  void OptNumber(const json::Value& obj, std::string_view rec, std::string_view key, std::optional<double>& out) {
    const json::Value* v = json::FindFieldMember(obj, key);
    if (v == nullptr) return;
    if (!v->is_number()) return Fail(json::MismatchError(*v, rec, key, "float64"));
    out = v->get<double>();
  }

  // Takes true and false alone, so neither 1 nor "true" is converted.
  void Bool(const json::Value& obj, std::string_view rec, std::string_view key, bool& out) {
    const json::Value* v = json::FindFieldMember(obj, key);
    if (v == nullptr) return;
    if (!v->is_boolean()) return Fail(json::MismatchError(*v, rec, key, "bool"));
    out = v->get<bool>();
  }

  // A list field: null empties it, a value that is not a list is a mismatch and leaves it; each
  // element is decoded by `element` into a fresh item.
  template <typename T, typename F>
  void List(const json::Value& obj, std::string_view rec, std::string_view key, std::string_view type,
            std::vector<T>& out, F&& element) {
    // Looked up with FindMember rather than the field lookup used by the scalar readers, because
    // null has a meaning of its own here and is handled just below.
    const json::Value* v = json::FindMember(obj, key);
    if (v == nullptr) return;
    if (v->is_null()) {
      out.clear();
      return;
    }
    if (!v->is_array()) return Fail(json::MismatchError(*v, rec, key, type));
    // Elements are gathered aside and replace the old list as a whole, so decoding into a filled
    // record does not append to it.
    std::vector<T> items;
    items.reserve(v->size());
    for (const auto& e : *v) {
      T item{};
      element(e, item);
      // An item is kept even if its element failed, so positions still match the input. For
      // daysOfWeek, [1, "x", 3] yields 1, 0, 3 along with a recorded mismatch.
      items.push_back(std::move(item));
    }
    out = std::move(items);
  }

  // Whether `v` can hold the record's members; anything else but null is a mismatch in the field
  // `rec`.`key`.
  bool Object(const json::Value& v, std::string_view rec, std::string_view key, std::string_view type) {
    if (v.is_object()) return true;
    // Null also answers false but records no error, so a null element in a list of records becomes
    // an item with default values.
    if (!v.is_null()) Fail(json::MismatchError(v, rec, key, type));
    return false;
  }

 private:
  Status status_;
};

// `rec` and `key` name the place where the condition was found and are used if the condition
// itself is not an object. Mismatches in its members are reported under "TriggerCondition"
// instead.
void DecodeCondition(Decoder& d, const json::Value& v, std::string_view rec, std::string_view key,
                     TriggerCondition& c) {
  if (!d.Object(v, rec, key, "TriggerCondition")) return;
  constexpr std::string_view r = "TriggerCondition";
  d.Text(v, r, "sensorId", c.SensorID);
  d.Text(v, r, "operator", c.Operator);
  d.Number(v, r, "value", c.Value);
  d.OptNumber(v, r, "valueMax", c.ValueMax);
  d.Text(v, r, "strategy", c.Strategy);
  d.Int(v, r, "intervalDays", c.IntervalDays);
  d.List(v, r, "daysOfWeek", "[]int", c.DaysOfWeek, [&](const json::Value& e, int64_t& day) {
    auto n = json::Int64Of(e);
    // Returning here leaves the day at 0, the value List gave the fresh item.
    if (!n) return d.Fail(json::MismatchError(e, r, "daysOfWeek", "int"));
    day = *n;
  });
  d.Text(v, r, "specificDate", c.SpecificDate);
  d.Text(v, r, "evaluationMode", c.EvaluationMode);
  d.Int(v, r, "periodSeconds", c.PeriodSeconds);
  d.Text(v, r, "periodUnit", c.PeriodUnit);
  d.Int(v, r, "consecutiveHits", c.ConsecutiveHits);
  d.Text(v, r, "flowId", c.FlowID);
}

// Shared by groups and triggers, which both keep their conditions under the same key. `rec` makes
// the error name the right owner.
void DecodeConditions(Decoder& d, const json::Value& obj, std::string_view rec, std::vector<TriggerCondition>& out) {
  d.List(obj, rec, "conditions", "[]TriggerCondition", out,
         [&](const json::Value& e, TriggerCondition& c) { DecodeCondition(d, e, rec, "conditions", c); });
}

// Triggers are decoded only as elements of a slot's list, so the place named in a mismatch is
// fixed here instead of being passed in.
void DecodeTrigger(Decoder& d, const json::Value& v, TemplateTrigger& t) {
  if (!d.Object(v, "TemplateSlot", "triggers", "TemplateTrigger")) return;
  constexpr std::string_view r = "TemplateTrigger";
  d.Text(v, r, "id", t.ID);
  d.Text(v, r, "name", t.Name);
  d.Text(v, r, "description", t.Description);
  d.Int(v, r, "sortOrder", t.SortOrder);
  d.Bool(v, r, "conditionEnabled", t.ConditionEnabled);
  d.List(v, r, "conditionGroups", "[]ConditionGroup", t.ConditionGroups, [&](const json::Value& e, ConditionGroup& g) {
    if (!d.Object(e, r, "conditionGroups", "ConditionGroup")) return;
    d.Text(e, "ConditionGroup", "id", g.ID);
    d.Text(e, "ConditionGroup", "logicalOperator", g.LogicalOperator);
    DecodeConditions(d, e, "ConditionGroup", g.Conditions);
  });
  // Grouped and flat conditions are read independently. A document may carry both, and neither
  // list overrides the other.
  DecodeConditions(d, v, r, t.Conditions);
  d.Text(v, r, "logicalOperator", t.LogicalOperator);
  d.Text(v, r, "behavior", t.Behavior);
  d.Text(v, r, "repeatMode", t.RepeatMode);
  d.Int(v, r, "repeatCount", t.RepeatCount);
  d.Text(v, r, "pacingMode", t.PacingMode);
  d.Int(v, r, "pacingIntervalMinutes", t.PacingIntervalMinutes);
  d.Text(v, r, "gridStartTime", t.GridStartTime);
  d.List(v, r, "actions", "[]TemplateAction", t.Actions, [&](const json::Value& e, TemplateAction& a) {
    if (!d.Object(e, r, "actions", "TemplateAction")) return;
    d.Text(e, "TemplateAction", "flowId", a.FlowID);
    d.Int(e, "TemplateAction", "order", a.Order);
  });
}

// `rec` varies because slots sit under "timeSlots" in both a template and its data, and the error
// should name the one being read.
void DecodeSlot(Decoder& d, const json::Value& v, std::string_view rec, std::string_view key, TemplateSlot& s) {
  if (!d.Object(v, rec, key, "TemplateSlot")) return;
  constexpr std::string_view r = "TemplateSlot";
  d.Text(v, r, "id", s.ID);
  d.Text(v, r, "name", s.Name);
  d.Text(v, r, "description", s.Description);
  d.Text(v, r, "startTime", s.StartTime);
  d.Text(v, r, "endTime", s.EndTime);
  d.Int(v, r, "checkInterval", s.CheckInterval);
  d.Text(v, r, "dataSource", s.DataSource);
  d.Int(v, r, "sortOrder", s.SortOrder);
  d.Text(v, r, "fallbackStrategy", s.FallbackStrategy);
  d.List(v, r, "fallbackFlowIds", "[]string", s.FallbackFlowIDs, [&](const json::Value& e, std::string& id) {
    // A wrong element leaves an empty id in its position, and the mismatch is what tells the
    // caller not to use the list.
    if (!e.is_string()) return d.Fail(json::MismatchError(e, r, "fallbackFlowIds", "string"));
    id = e.get<std::string>();
  });
  // Read as an optional so that no trigger and an empty trigger id stay different values.
  d.OptText(v, r, "fallbackTriggerId", s.FallbackTriggerID);
  d.Text(v, r, "fallbackMode", s.FallbackMode);
  d.Text(v, r, "fallbackLogicalOperator", s.FallbackLogicalOperator);
  d.List(v, r, "fallbackConditions", "[]FallbackCondition", s.FallbackConditions,
         [&](const json::Value& e, FallbackCondition& c) {
           if (!d.Object(e, r, "fallbackConditions", "FallbackCondition")) return;
           d.Text(e, "FallbackCondition", "triggerId", c.TriggerID);
           d.Text(e, "FallbackCondition", "operator", c.Operator);
           d.Int(e, "FallbackCondition", "targetCount", c.TargetCount);
         });
  d.List(v, r, "triggers", "[]TemplateTrigger", s.Triggers,
         [&](const json::Value& e, TemplateTrigger& t) { DecodeTrigger(d, e, t); });
}

// A missing "timeSlots" leaves `out` as it was, whereas an explicit null empties it. Callers that
// decode into an existing record depend on that difference.
void DecodeSlotsField(Decoder& d, const json::Value& obj, std::string_view rec, std::vector<TemplateSlot>& out) {
  d.List(obj, rec, "timeSlots", "[]TemplateSlot", out,
         [&](const json::Value& e, TemplateSlot& s) { DecodeSlot(d, e, rec, "timeSlots", s); });
}

// ---- the table -----------------------------------------------------------------------------

// The columns a change may name, with the record's field name for each.
struct TemplateColumn {
  std::string_view column;
  std::string_view field;
};
// Names the same eight columns as kTemplateSpecs below. A new column has to be entered in both, as
// well as in Template::Table(), BindBody and the UPDATE text of SaveTemplate.
constexpr TemplateColumn kTemplateColumns[] = {
    {"id", "ID"},
    {"name", "Name"},
    {"description", "Description"},
    {"min_cycle_interval", "MinCycleInterval"},
    {"created_at", "CreatedAt"},
    {"updated_at", "UpdatedAt"},
    {"deleted_at", "DeletedAt"},
    {"configuration", "Configuration"},
};
constexpr ColumnSpec kTemplateSpecs[] = {
    {"id", ColumnKind::Text},          {"name", ColumnKind::Text},
    {"description", ColumnKind::Text}, {"min_cycle_interval", ColumnKind::Int},
    {"created_at", ColumnKind::Time},  {"updated_at", ColumnKind::Time},
    {"deleted_at", ColumnKind::Time},  {"configuration", ColumnKind::Text},
};

// The table object is created on first use, then serves the count, delete and partial update
// functions.
const ColumnTable& TemplateTable() {
  static const ColumnTable t(tables::kTemplates, kTemplateSpecs);
  return t;
}

// Binds every column but the id, in table order from `first`; answers the next free index.
int BindBody(SQLite::Statement& q, int first, const Template& t) {
  // The order below must match the placeholders of both callers. The seven values starting at 1
  // end with a result of 8, the place of the id in SaveTemplate; the insert puts the id at 1 and
  // starts here at 2.
  int i = first;
  q.bind(i++, t.Name);
  q.bind(i++, t.Description);
  q.bind(i++, static_cast<int64_t>(t.MinCycleInterval));
  BindTime(q, i++, t.CreatedAt);
  BindTime(q, i++, t.UpdatedAt);
  if (t.DeletedAt) {
    BindTime(q, i++, *t.DeletedAt);
  } else {
    // Binding an index with no value stores NULL, which is what the live queries look for.
    q.bind(i++);
  }
  q.bind(i++, t.Configuration);
  return i;
}

// Serves both public finders, which differ only in whether deleted rows may match. Should several
// rows share the id, the one with the lowest rowid is taken, so repeated calls agree. The empty
// case is left to ReadOne.
Result<Template> FindOne(Database& db, const std::string& id, bool liveOnly) {
  return db.Try([&](SQLite::Database& c) -> Result<Template> {
    SQLite::Statement q(c, Template::Table().SelectSql() + " WHERE id = ?" +
                               (liveOnly ? " AND deleted_at IS NULL" : "") + " ORDER BY rowid LIMIT 1");
    q.bind(1, id);
    return Template::Table().ReadOne(q);
  });
}

}  // namespace

json::Value ToJson(const TemplateSlot& s) { return TemplateSlotFields().ToJson(s); }

json::Value ToJson(const TemplateData& data) { return TemplateDataFields().ToJson(data); }

// Ties each JSON key to a column and a member. The order matters beyond display: InsertTemplate
// binds the id and then the remaining columns by position, so moving an entry here would put
// values in the wrong columns unless BindBody moves too.
const FieldTable<Template>& Template::Table() {
  using T = Template;
  static const FieldTable<T> t("Template", "templates",
                               {
                                   {"id", "id", &T::ID},
                                   {"name", "name", &T::Name},
                                   {"description", "description", &T::Description},
                                   {"minCycleInterval", "min_cycle_interval", &T::MinCycleInterval},
                                   {"createdAt", "created_at", &T::CreatedAt},
                                   {"updatedAt", "updated_at", &T::UpdatedAt},
                                   {"deletedAt", "deleted_at", &T::DeletedAt},
                                   {"configuration", "configuration", EmbeddedJsonField<T, &T::Configuration>()},
                               });
  return t;
}

json::Value Template::ToJson() const {
  json::Value v = Table().ToJson(*this);
  // Then what a read fills in beside the row.
  v["timeSlots"] = EncodeSlots(TimeSlots);
  v["executionCount"] = ExecutionCount;
  v["totalRuntimeSeconds"] = TotalRuntimeSeconds;
  // A template that has never run has no such times, and the keys are then left out instead of
  // being written as null.
  if (FirstExecutedAt) v["firstExecutedAt"] = FormatJsonTime(*FirstExecutedAt);
  if (LastExecutedAt) v["lastExecutedAt"] = FormatJsonTime(*LastExecutedAt);
  return v;
}

// Null empties the list and a value of another kind leaves it untouched. Once the value is an
// array, `out` is replaced even when an element fails, so the status has to be checked before the
// slots are used.
Status DecodeSlots(const json::Value& v, std::vector<TemplateSlot>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return Error("json: cannot unmarshal " + json::KindName(v) + " into value of type []TemplateSlot");
  Decoder d;
  // Created at full size with defaults, so a failing element still occupies its position: [{}, 5]
  // gives two default slots and an error for the second.
  std::vector<TemplateSlot> slots(v.size());
  for (size_t i = 0; i < v.size(); ++i) DecodeSlot(d, v[i], "TemplateData", "timeSlots", slots[i]);
  out = std::move(slots);
  return d.status();
}

// Decodes on top of what `out` already holds: null changes nothing, and settings members that are
// not found keep their earlier values. On failure the members read successfully have already been
// stored.
Status DecodeTemplateData(const json::Value& v, TemplateData& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return Error("json: cannot unmarshal " + json::KindName(v) + " into value of type TemplateData");
  Decoder d;
  if (const json::Value* s = json::FindFieldMember(v, "settings"); s != nullptr) {
    if (d.Object(*s, "TemplateData", "settings", "TemplateSettings")) {
      d.Int(*s, "TemplateSettings", "minCycleInterval", out.Settings.MinCycleInterval);
      d.Text(*s, "TemplateSettings", "mode", out.Settings.Mode);
    }
  }
  DecodeSlotsField(d, v, "TemplateData", out.TimeSlots);
  return d.status();
}

// Takes the descriptive members, the slots and the configuration. Timestamps and run totals in the
// body are ignored here; DecodeTemplateRecord reads those.
Result<Template> DecodeTemplate(const json::Value& body) {
  if (!body.is_object())
    return Error("json: cannot unmarshal " + json::KindName(body) + " into value of type Template");
  Decoder d;
  Template t;
  constexpr std::string_view r = "Template";
  d.Text(body, r, "id", t.ID);
  d.Text(body, r, "name", t.Name);
  d.Text(body, r, "description", t.Description);
  d.Int(body, r, "minCycleInterval", t.MinCycleInterval);
  DecodeSlotsField(d, body, r, t.TimeSlots);
  // The record keeps its configuration as text, so the parsed value is serialised again. No kind
  // check is made, and the member's structure is not looked into.
  if (const json::Value* c = json::FindFieldMember(body, "configuration"); c != nullptr)
    t.Configuration = json::Dump(*c);
  // The partly filled template is dropped, so a caller gets either a complete result or the first
  // mismatch.
  if (!d.status()) return d.status().error();
  return t;
}

// Runs in two passes: the plain decoding first, then the times and totals. If the first pass fails
// the second is skipped, so an error in "name" hides one in "createdAt".
Result<Template> DecodeTemplateRecord(const json::Value& v) {
  auto t = DecodeTemplate(v);
  if (!t) return t;
  Decoder d;
  constexpr std::string_view r = "Template";
  // A missing time and an unreadable one both come back empty. They are told apart only by the
  // error left in `d`, which is why the status is checked after all the members have been read.
  auto time = [&](std::string_view key) -> std::optional<Time> {
    const json::Value* m = json::FindFieldMember(v, key);
    if (m == nullptr) return std::nullopt;
    if (!m->is_string()) {
      d.Fail(json::MismatchError(*m, r, key, "time.Time"));
      return std::nullopt;
    }
    auto parsed = ParseJsonTime(m->get<std::string>());
    if (!parsed) {
      d.Fail(parsed.error());
      return std::nullopt;
    }
    return *parsed;
  };
  // Creation and update times are not optional in the record, so they are assigned only when found
  // and otherwise keep their defaults. The optional times below take the answer directly.
  if (auto c = time("createdAt")) t->CreatedAt = *c;
  if (auto u = time("updatedAt")) t->UpdatedAt = *u;
  t->DeletedAt = time("deletedAt");
  // Passes "int64" so that a mismatch names that type; the reading itself is the same as for the
  // other integers.
  d.Int(v, r, "executionCount", t->ExecutionCount, "int64");
  d.Int(v, r, "totalRuntimeSeconds", t->TotalRuntimeSeconds, "int64");
  t->FirstExecutedAt = time("firstExecutedAt");
  t->LastExecutedAt = time("lastExecutedAt");
  if (!d.status()) return d.status().error();
  return t;
}

// Groups runs by template id in one query. A template without runs has no entry in the map, so
// callers must allow for a missing key. With an id given, the map holds one entry at most.
Result<std::map<std::string, TemplateRunStats>> ReadTemplateRunStats(Database& db,
                                                                     std::optional<std::string> templateId) {
  return db.Try([&](SQLite::Database& c) -> std::map<std::string, TemplateRunStats> {
    // A run started when started_at says so, unless it was never set.
    constexpr const char* kStart =
        "CASE WHEN started_at IS NOT NULL AND started_at <> '' AND substr(started_at, 1, 4) <> '0001' "
        "THEN started_at ELSE created_at END";
    // The sum is NULL when no run in the group has a duration, and COALESCE turns that into 0
    // while count(*) still counts those runs. The first and last start are found by comparing the
    // stored values, so they follow time order only as far as the stored format sorts that way.
    SQLite::Statement q(c, std::string("SELECT template_id, count(*), COALESCE(sum(run_duration_seconds), 0), min(") +
                               kStart + "), max(" + kStart +
                               ") FROM program_run_histories WHERE template_id IS NOT NULL AND template_id <> ''" +
                               (templateId ? " AND template_id = ?" : "") + " GROUP BY template_id");
    // The second condition and its placeholder exist only when an id was given, so binding without
    // one would be out of range.
    if (templateId) q.bind(1, *templateId);
    std::map<std::string, TemplateRunStats> out;
    while (q.executeStep()) {
      TemplateRunStats s;
      s.ExecutionCount = q.getColumn(1).getInt64();
      s.TotalRuntimeSeconds = q.getColumn(2).getInt64();
      // Kept as the text the query returned; no time is parsed here.
      s.FirstExecutedAt = ReadText(q.getColumn(3));
      s.LastExecutedAt = ReadText(q.getColumn(4));
      out[ReadText(q.getColumn(0))] = std::move(s);
    }
    return out;
  });
}

Result<Template> FindLiveTemplate(Database& db, const std::string& id) { return FindOne(db, id, true); }

Result<Template> FindAnyTemplate(Database& db, const std::string& id) { return FindOne(db, id, false); }

Result<std::vector<Template>> ListTemplates(Database& db, bool deleted) {
  return db.Try([&](SQLite::Database& c) -> Result<std::vector<Template>> {
    // No order is requested, so callers must not rely on the sequence of the rows.
    SQLite::Statement q(c, Template::Table().SelectSql() + " WHERE deleted_at IS " + (deleted ? "NOT NULL" : "NULL"));
    return Template::Table().ReadAll(q);
  });
}

Result<int64_t> CountLiveTemplatesByNameOrId(Database& db, const std::string& name, const std::string& id) {
  return TemplateTable().CountLiveByNameOrId(db, name, id);
}

Result<int64_t> CountLiveTemplatesByName(Database& db, const std::string& name) {
  return db.Try([&](SQLite::Database& c) -> int64_t {
    SQLite::Statement q(c, "SELECT count(*) FROM templates WHERE deleted_at IS NULL AND name = ?");
    q.bind(1, name);
    // An aggregate without GROUP BY yields exactly one row, even with no match, so the result of
    // the step needs no test.
    q.executeStep();
    return q.getColumn(0).getInt64();
  });
}

Status InsertTemplate(Database& db, Template& t) {
  // Works on a copy so that the caller's template stays unchanged if the insert fails.
  Template row = t;
  if (row.MinCycleInterval == 0) row.MinCycleInterval = kDefaultMinCycleInterval;
  Status st = db.Try([&](SQLite::Database& c) {
    SQLite::Statement q(c, Template::Table().InsertSql());
    // Bound by hand: an empty configuration is stored as '' here, where the table would write NULL.
    q.bind(1, row.ID);
    BindBody(q, 2, row);
    q.exec();
  });
  // Tells the caller which interval was stored, but only after success. A template passed in with
  // 0 then holds kDefaultMinCycleInterval, the same as its row.
  if (st) t.MinCycleInterval = row.MinCycleInterval;
  return st;
}

// Overwrites the whole row except its id, including deleted_at. Saving a template whose DeletedAt
// is unset therefore makes a deleted row live again, and an old copy overwrites newer values. An
// id with no row changes nothing.
Status SaveTemplate(Database& db, const Template& t) {
  return db.Try([&](SQLite::Database& c) {
    SQLite::Statement q(c,
                        "UPDATE templates SET name = ?, description = ?, min_cycle_interval = ?, created_at = ?, "
                        "updated_at = ?, deleted_at = ?, configuration = ? WHERE id = ?");
    const int next = BindBody(q, 1, t);
    q.bind(next, t.ID);
    q.exec();
  });
}

Status SoftDeleteTemplate(Database& db, const std::string& id, Time at) {
  return db.Try([&](SQLite::Database& c) {
    // The live test keeps the first deletion time: a second call matches no row and leaves the
    // earlier mark in place.
    SQLite::Statement q(c, "UPDATE templates SET deleted_at = ? WHERE id = ? AND deleted_at IS NULL");
    BindTime(q, 1, at);
    q.bind(2, id);
    q.exec();
  });
}

Status HardDeleteTemplate(Database& db, const std::string& id) { return TemplateTable().DeleteById(db, id); }

// Exact spellings of the column or the field are tried first, case included: "MinCycleInterval"
// and "min_cycle_interval" both give the latter. Other keys go to the general resolver, whose
// empty answer means the key is unknown.
std::optional<std::string> TemplateColumnForKey(std::string_view key) {
  for (const auto& c : kTemplateColumns)
    if (key == c.column || key == c.field) return std::string(c.column);
  return ResolveColumnKey(key, TemplateTable().Columns());
}

Status UpdateTemplateColumns(Database& db, const std::string& id,
                             const std::vector<std::pair<std::string, json::Value>>& changes) {
  ColumnValues values;
  values.reserve(changes.size());
  for (const auto& [key, value] : changes) {
    std::optional<std::string> column = TemplateColumnForKey(key);
    // Keys are resolved before anything is written, so one unknown key rejects the whole change
    // and leaves the row as it was.
    if (!column) return Error("no such column: " + key);
    // Entries keep the caller's order and are not merged: "name" and "Name" together pass two
    // values for the same column to UpdateLive.
    values.emplace_back(std::move(*column), value);
  }
  return TemplateTable().UpdateLive(db, id, values);
}

}  // namespace vm::db
