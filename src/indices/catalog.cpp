/*
 * Turns the catalog text into records and the records back into JSON. Parsing goes from the
 * outside in: ParseIndicesCatalog checks the syntax, then one small reader function per record
 * type pulls its members through a CatalogFieldReader, and the first failure travels up unchanged
 * as the result of the whole parse. The ToJson methods go the other way and build each object key
 * by key. CatalogParser puts a one-entry cache, guarded by a mutex, in front of the parse.
 */
#include "indices/catalog.h"

#include <mutex>
#include <utility>

#include "core/json_decode.h"
#include "indices/catalog_reader.h"

namespace vm::indices {
namespace {

// A reader keeps its first failure and ignores the reads after it, so one status check after the
// chain covers all three members.
Result<CatalogRequiredRole> ReadCatalogRole(const json::Value& v) {
  CatalogRequiredRole r;
  CatalogFieldReader f(v, "CatalogRequiredRole");
  f.Text("role", r.Role).Text("label", r.Label).Text("category", r.Category);
  if (!f.status()) return f.status().error();
  return r;
}

Result<CatalogReferenceTarget> ReadCatalogTarget(const json::Value& v) {
  CatalogReferenceTarget t;
  CatalogFieldReader f(v, "CatalogReferenceTarget");
  f.Text("crop", t.Crop).Text("range", t.Range).Text("notes", t.Notes);
  if (!f.status()) return f.status().error();
  return t;
}

Result<CatalogReferenceGuide> ReadCatalogGuide(const json::Value& v) {
  CatalogReferenceGuide g;
  CatalogFieldReader f(v, "CatalogReferenceGuide");
  f.Text("description", g.Description).List("targets", g.Targets, ReadCatalogTarget);
  if (!f.status()) return f.status().error();
  return g;
}

// The keys here and in CatalogIndex::ToJson must stay the same, or a catalog written out would not
// read back. Lists of records are read by the function passed as the last argument.
Result<CatalogIndex> ReadCatalogIndex(const json::Value& v) {
  CatalogIndex e;
  CatalogFieldReader f(v, "CatalogIndex");
  f.Text("indexType", e.IndexType)
      .Text("name", e.Name)
      .Text("description", e.Description)
      .Text("unit", e.Unit)
      .Flag("triggerEligible", e.TriggerEligible)
      .Texts("supportedStrategies", e.SupportedStrategies)
      .Text("defaultStrategy", e.DefaultStrategy)
      .Texts("supportedEvaluationModes", e.SupportedEvaluationModes)
      .Text("defaultEvaluationMode", e.DefaultEvaluationMode)
      .List("requiredRoles", e.RequiredRoles, ReadCatalogRole)
      .List("optionalRoles", e.OptionalRoles, ReadCatalogRole)
      .List("riskZones", e.RiskZones, CatalogRiskZone::FromJson);
  // Find answers null once an earlier member has failed, so the guide is then skipped and the
  // status check below reports that earlier failure. The guide has its own reader, whose error
  // does not reach `f` and must be returned here.
  if (const json::Value* guide = f.Find("referenceGuide")) {
    auto g = ReadCatalogGuide(*guide);
    if (!g) return g.error();
    e.ReferenceGuide = std::move(*g);
  }
  if (!f.status()) return f.status().error();
  return e;
}

json::Value RoleJson(const CatalogRequiredRole& r) {
  json::Value v = json::Value::object();
  v["role"] = r.Role;
  v["label"] = r.Label;
  v["category"] = r.Category;
  return v;
}

json::Value RolesJson(const std::vector<CatalogRequiredRole>& roles) {
  json::Value out = json::Value::array();
  for (const auto& r : roles) out.push_back(RoleJson(r));
  return out;
}

json::Value TextsJson(const std::vector<std::string>& texts) {
  json::Value out = json::Value::array();
  for (const auto& t : texts) out.push_back(t);
  return out;
}

}  // namespace

json::Value CatalogRiskZone::ToJson() const {
  json::Value v = json::Value::object();
  v["label"] = Label;
  v["min"] = Min;
  v["max"] = Max;
  v["status"] = Status;
  v["description"] = Description;
  return v;
}

// A missing or null bound stays at 0, and nothing here checks that min lies below max.
Result<CatalogRiskZone> CatalogRiskZone::FromJson(const json::Value& v) {
  CatalogRiskZone z;
  CatalogFieldReader f(v, "CatalogRiskZone");
  f.Text("label", z.Label)
      .Number("min", z.Min)
      .Number("max", z.Max)
      .Text("status", z.Status)
      .Text("description", z.Description);
  if (!f.status()) return f.status().error();
  return z;
}

Result<std::vector<CatalogRiskZone>> RiskZonesFromJson(const json::Value& v) {
  std::vector<CatalogRiskZone> zones;
  // Null counts as an empty list, not as an error.
  if (v.is_null()) return zones;
  if (!v.is_array())
    return Error("json: cannot unmarshal " + json::KindName(v) + " into value of type []CatalogRiskZone");
  for (const json::Value& item : v) {
    auto z = CatalogRiskZone::FromJson(item);
    if (!z) return z.error();
    zones.push_back(std::move(*z));
  }
  return zones;
}

json::Value CatalogIndex::ToJson() const {
  json::Value v = json::Value::object();
  v["indexType"] = IndexType;
  v["name"] = Name;
  v["description"] = Description;
  v["unit"] = Unit;
  v["triggerEligible"] = TriggerEligible;
  // Empty optional members are left out rather than written as [] or "", while requiredRoles and
  // riskZones are written even when empty, so a client can loop over them without a check.
  if (!SupportedStrategies.empty()) v["supportedStrategies"] = TextsJson(SupportedStrategies);
  if (!DefaultStrategy.empty()) v["defaultStrategy"] = DefaultStrategy;
  if (!SupportedEvaluationModes.empty()) v["supportedEvaluationModes"] = TextsJson(SupportedEvaluationModes);
  if (!DefaultEvaluationMode.empty()) v["defaultEvaluationMode"] = DefaultEvaluationMode;
  v["requiredRoles"] = RolesJson(RequiredRoles);
  if (!OptionalRoles.empty()) v["optionalRoles"] = RolesJson(OptionalRoles);
  json::Value zones = json::Value::array();
  for (const auto& z : RiskZones) zones.push_back(z.ToJson());
  v["riskZones"] = std::move(zones);
  if (ReferenceGuide) {
    json::Value targets = json::Value::array();
    for (const auto& t : ReferenceGuide->Targets) {
      json::Value tv = json::Value::object();
      tv["crop"] = t.Crop;
      tv["range"] = t.Range;
      tv["notes"] = t.Notes;
      targets.push_back(std::move(tv));
    }
    json::Value guide = json::Value::object();
    guide["description"] = ReferenceGuide->Description;
    guide["targets"] = std::move(targets);
    v["referenceGuide"] = std::move(guide);
  }
  return v;
}

// A linear search. The pointer leads into `Indices`, so it is valid only while this catalog lives
// and its list is not changed.
const CatalogIndex* IndicesCatalog::Find(std::string_view indexType) const {
  for (const auto& e : Indices)
    if (e.IndexType == indexType) return &e;
  return nullptr;
}

json::Value IndicesCatalog::ToJson() const {
  json::Value list = json::Value::array();
  for (const auto& e : Indices) list.push_back(e.ToJson());
  json::Value v = json::Value::object();
  v["indices"] = std::move(list);
  return v;
}

// A document without "indices", or with null there, parses to an empty catalog.
Result<IndicesCatalog> ParseIndicesCatalog(std::string_view text) {
  std::string err;
  auto parsed = json::TryParse(text, &err);
  if (!parsed) return Error(err);
  IndicesCatalog catalog;
  CatalogFieldReader f(*parsed, "IndicesCatalog");
  f.List("indices", catalog.Indices, ReadCatalogIndex);
  if (!f.status()) return f.status().error();
  return catalog;
}

Result<IndicesCatalog> CatalogParser::Parse(std::string_view text) const {
  {
    std::lock_guard lock(mu_);
    // The null test matters before the first success: `text_` is then still empty and would equal
    // an empty input with no catalog to copy. The copy is made while the lock is held, so
    // `parsed_` cannot be replaced under it.
    if (parsed_ != nullptr && text_ == text) return *parsed_;
  }
  auto catalog = ParseIndicesCatalog(text);  // outside the lock: readers of the kept one go on
  // A text that fails to parse leaves the kept pair as it was, so the last good text still answers
  // at once.
  if (!catalog) return catalog;
  // The kept copy is made before locking, which keeps the locked part short.
  auto kept = std::make_shared<const IndicesCatalog>(*catalog);
  // Text and catalog change under one lock, so a reader never sees a new text beside an old
  // catalog. When two tasks parse different texts at once, each returns its own result and the
  // later one to get here is kept.
  std::lock_guard lock(mu_);
  text_.assign(text);
  parsed_ = std::move(kept);
  return catalog;
}

}  // namespace vm::indices
