/*
 * Converts the conclusions catalog between JSON and typed records, in both directions. Parsing
 * runs top down: the catalog reader hands each entry to ReadEntry, which hands inputs, rules and
 * targets to their own small readers. Field reads are chained, and the reader's status is checked
 * once at the end of the chain, so a record is returned only when that status is good. Rule
 * decoding is also exposed separately, because a conclusion's own settings can carry a rule list
 * of the same form. Writing mirrors the nesting from the inside out.
 */
#include "indices/conclusions_catalog.h"

#include <utility>

#include "indices/catalog_reader.h"

namespace vm::indices {
namespace {

// Serves as the element reader for an entry's input list; the record it fills is discarded when
// the status is bad.
Result<CatalogConclusionInput> ReadInput(const json::Value& v) {
  CatalogConclusionInput in;
  CatalogFieldReader f(v, "CatalogConclusionInput");
  f.Text("role", in.Role).Text("type", in.Type).Text("label", in.Label).Text("category", in.Category);
  if (!f.status()) return f.status().error();
  return in;
}

Result<CatalogConclusionCondition> ReadCondition(const json::Value& v) {
  CatalogConclusionCondition c;
  CatalogFieldReader f(v, "CatalogConclusionCondition");
  f.Text("input", c.Input).Text("op", c.Op).Number("value", c.Value);
  if (!f.status()) return f.status().error();
  return c;
}

Result<CatalogConclusionRule> ReadRule(const json::Value& v) {
  CatalogConclusionRule r;
  CatalogFieldReader f(v, "CatalogConclusionRule");
  // Conditions go through their own reader, in the order listed; that order does not change the
  // outcome, since all of them must hold.
  f.List("conditions", r.Conditions, ReadCondition).Text("status", r.Status).Text("label", r.Label);
  if (!f.status()) return f.status().error();
  return r;
}

Result<CatalogConclusionReferenceTarget> ReadTarget(const json::Value& v) {
  CatalogConclusionReferenceTarget t;
  CatalogFieldReader f(v, "CatalogConclusionReferenceTarget");
  f.Text("parameter", t.Parameter).Text("optimal", t.Optimal).Text("critical", t.Critical);
  if (!f.status()) return f.status().error();
  return t;
}

Result<CatalogConclusion> ReadEntry(const json::Value& v) {
  CatalogConclusion e;
  CatalogFieldReader f(v, "CatalogConclusion");
  // The outer status is not looked at until the end of the function, so an error in the nested
  // recommendations or guide is returned ahead of one found in these fields.
  f.Text("conclusionType", e.ConclusionType)
      .Text("name", e.Name)
      .Text("description", e.Description)
      .Text("group", e.Group)
      .List("requiredInputs", e.RequiredInputs, ReadInput)
      .List("rules", e.Rules, ReadRule)
      .Int("minWindowMinutes", e.MinWindowMinutes);
  // The nested object gets its own reader and thus its own status, which has to be checked
  // separately from `f`. Without the object both texts stay empty.
  if (const json::Value* rec = f.Find("recommendations")) {
    CatalogFieldReader r(*rec, "CatalogConclusionRecommendations");
    r.Text("error", e.Recommendations.Error).Text("warning", e.Recommendations.Warning);
    if (!r.status()) return r.status().error();
  }
  // A missing guide leaves an empty description and no targets, which ToJson still writes as a
  // full object.
  if (const json::Value* guide = f.Find("referenceGuide")) {
    CatalogFieldReader g(*guide, "CatalogConclusionReferenceGuide");
    g.Text("description", e.ReferenceGuide.Description).List("targets", e.ReferenceGuide.Targets, ReadTarget);
    if (!g.status()) return g.status().error();
  }
  if (!f.status()) return f.status().error();
  return e;
}

}  // namespace

json::Value CatalogConclusionRule::ToJson() const {
  json::Value conditions = json::Value::array();
  for (const auto& c : Conditions) {
    json::Value cv = json::Value::object();
    cv["input"] = c.Input;
    cv["op"] = c.Op;
    cv["value"] = c.Value;
    conditions.push_back(std::move(cv));
  }
  json::Value v = json::Value::object();
  v["conditions"] = std::move(conditions);
  v["status"] = Status;
  v["label"] = Label;
  return v;
}

// Null counts as no rules and succeeds with an empty list, while any other kind that is not an
// array is an error. Order is kept, which matters because the first matching rule wins.
Result<std::vector<CatalogConclusionRule>> ConclusionRulesFromJson(const json::Value& v) {
  std::vector<CatalogConclusionRule> rules;
  if (v.is_null()) return rules;
  if (!v.is_array())
    return Error("json: cannot unmarshal " + json::KindName(v) + " into value of type []CatalogConclusionRule");
  for (const json::Value& item : v) {
    auto r = ReadRule(item);
    // One bad rule fails the whole list, so a caller gets every rule or none and cannot rate a day
    // by a partial list.
    if (!r) return r.error();
    rules.push_back(std::move(*r));
  }
  return rules;
}

// Lists start as explicit arrays, so an entry without inputs, rules or targets gives [] and not
// null.
json::Value CatalogConclusion::ToJson() const {
  json::Value inputs = json::Value::array();
  for (const auto& in : RequiredInputs) {
    json::Value iv = json::Value::object();
    iv["role"] = in.Role;
    iv["type"] = in.Type;
    iv["label"] = in.Label;
    // The only field that is left out when empty; the others are written even as empty text.
    if (!in.Category.empty()) iv["category"] = in.Category;
    inputs.push_back(std::move(iv));
  }
  json::Value rules = json::Value::array();
  for (const auto& r : Rules) rules.push_back(r.ToJson());
  json::Value targets = json::Value::array();
  for (const auto& t : ReferenceGuide.Targets) {
    json::Value tv = json::Value::object();
    tv["parameter"] = t.Parameter;
    tv["optimal"] = t.Optimal;
    tv["critical"] = t.Critical;
    targets.push_back(std::move(tv));
  }
  json::Value v = json::Value::object();
  v["conclusionType"] = ConclusionType;
  v["name"] = Name;
  v["description"] = Description;
  v["group"] = Group;
  v["requiredInputs"] = std::move(inputs);
  v["rules"] = std::move(rules);
  v["minWindowMinutes"] = MinWindowMinutes;
  v["recommendations"] = json::Value::object({{"error", Recommendations.Error}, {"warning", Recommendations.Warning}});
  json::Value guide = json::Value::object();
  guide["description"] = ReferenceGuide.Description;
  guide["targets"] = std::move(targets);
  v["referenceGuide"] = std::move(guide);
  return v;
}

// Linear search in catalog order, so of two entries with one type the earlier wins. The pointer
// refers into this catalog's vector and is valid only while the catalog lives and the vector is
// unchanged.
const CatalogConclusion* ConclusionsCatalog::Find(std::string_view conclusionType) const {
  for (const auto& e : Conclusions)
    if (e.ConclusionType == conclusionType) return &e;
  return nullptr;
}

json::Value ConclusionsCatalog::ToJson() const {
  json::Value list = json::Value::array();
  for (const auto& e : Conclusions) list.push_back(e.ToJson());
  json::Value v = json::Value::object();
  v["conclusions"] = std::move(list);
  return v;
}

Result<ConclusionsCatalog> ParseConclusionsCatalog(std::string_view text) {
  std::string err;
  auto parsed = json::TryParse(text, &err);
  // Text that is not JSON stops here with the parser's message; text that is JSON but has the
  // wrong shape fails at the status check below.
  if (!parsed) return Error(err);
  ConclusionsCatalog catalog;
  CatalogFieldReader f(*parsed, "ConclusionsCatalog");
  f.List("conclusions", catalog.Conclusions, ReadEntry);
  if (!f.status()) return f.status().error();
  return catalog;
}

}  // namespace vm::indices
