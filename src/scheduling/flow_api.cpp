/*
 * Serves the HTTP routes for flows: listing, reading, saving, copying, importing, running,
 * deleting and restoring them, and clearing their history. Request bodies pass through BodyReader,
 * which fills a db::Flow and keeps the first type error, so a handler reads its fields first and
 * checks Done() once before it writes to the database. List and Get add run statistics and
 * template usage, both computed per request, and still answer when either can't be read. Handlers
 * hold no state between requests; what they share is the database and, for saving and running, the
 * automation service. Failures become status codes here, mostly with a fixed text for the client
 * and the detail in the log.
 */
#include "scheduling/flow_api.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include "automation_service/automation_service.h"
#include "core/json_decode.h"
#include "core/log.h"
#include "db/active_plan_store.h"
#include "db/database.h"
#include "db/flow_store.h"
#include "db/record_helpers.h"
#include "db/template_store.h"
#include "db/time_text.h"

namespace vm::scheduling {

namespace {

constexpr const char* kFlowNotFound = "Flow not found";

// One template that uses a flow.
struct FlowUsage {
  std::string ID;
  std::string Name;
  // True when the template belongs to the current plan, not when the flow itself is executing.
  bool IsActive = false;
};
using UsageMap = std::map<std::string, std::vector<FlowUsage>>;

// Which live templates name each flow, in template order, each template once per flow: a
// window's fallback flows, then its triggers' action flows. A read or decoding failure gives no
// usage.
UsageMap BuildFlowUsageMap(db::Database& db) {
  Result<std::vector<db::Template>> templates = db::ListTemplates(db, false);
  UsageMap usage;
  if (!templates) return usage;
  std::string activeSource;
  std::string activeId;
  // If the plan can't be read or has another status, both ids stay empty and no template is marked
  // active. A paused or merely loaded plan counts the same as a running one.
  if (Result<db::ActivePlan> plan = db::FirstActivePlan(db);
      plan && (plan->Status == "running" || plan->Status == "paused" || plan->Status == "loaded")) {
    activeSource = plan->SourceTemplateID;
    activeId = plan->ID;
  }
  for (const db::Template& t : *templates) {
    std::optional<json::Value> config = json::TryParse(t.Configuration);
    if (!config) continue;
    // The emptiness test comes first so that, without a plan, an empty activeSource can't match
    // anything. A template matches either as the plan's source or by sharing the plan's own id.
    const bool active = !activeId.empty() && (activeSource == t.ID || activeId == t.ID);
    // Lives for one template, which is what limits a flow to one entry per template: a flow that
    // is a fallback in two windows and an action in a third is added once, while a second template
    // using it adds its own entry.
    std::set<std::string> added;
    auto add = [&](const json::Value& id) {
      if (!id.is_string()) return;
      const std::string flowId = id.get<std::string>();
      if (flowId.empty() || !added.insert(flowId).second) return;
      usage[flowId].push_back({t.ID, t.Name, active});
    };
    const json::Value* windows = json::ArrayMember(*config, "timeSlots");
    if (windows == nullptr) continue;
    for (const json::Value& w : *windows) {
      // Fallbacks are added before the triggers are looked at, so a window without a trigger list
      // still counts its fallback flows.
      if (const json::Value* fallbacks = json::ArrayMember(w, "fallbackFlowIds")) {
        for (const json::Value& id : *fallbacks) add(id);
      }
      const json::Value* triggers = json::ArrayMember(w, "triggers");
      if (triggers == nullptr) continue;
      for (const json::Value& trigger : *triggers) {
        const json::Value* actions = json::ArrayMember(trigger, "actions");
        if (actions == nullptr) continue;
        for (const json::Value& a : *actions) {
          if (a.is_object() && a.contains("flowId")) add(a["flowId"]);
        }
      }
    }
  }
  return usage;
}

// Null stats or usage mean nothing is known, and the reply keeps its shape: executionCount is 0
// and usedIn is an empty array. lastExecutedAt is left out altogether unless there is a last run
// time.
json::Value WithStats(const db::Flow& f, const db::FlowRunStats* stats, const std::vector<FlowUsage>* usage) {
  json::Value v = f.ToJson();
  v["executionCount"] = stats != nullptr ? stats->Sessions : 0;
  if (stats != nullptr && stats->LastAt) v["lastExecutedAt"] = db::FormatJsonTime(*stats->LastAt);
  json::Value used = json::Value::array();
  if (usage != nullptr) {
    for (const FlowUsage& u : *usage)
      used.push_back(json::Map({{"id", u.ID}, {"name", u.Name}, {"isActive", u.IsActive}}));
  }
  v["usedIn"] = std::move(used);
  return v;
}

// Reads the texts, flags and numbers of a request body the decoder's way; the JSON parts are kept
// as sent ("[]" when absent, "null" for null).
class BodyReader {
 public:
  // Keeps a reference to the body and the bare record pointer, so both must outlive the reader. A
  // body that isn't an object sets the error at once, which turns the later Text, Bool and Int
  // calls into no-ops.
  BodyReader(const json::Value& body, const char* record) : body_(body), record_(record) {
    if (Status st = json::ObjectBody(body, record); !st) error_ = st.error();
  }
  // An absent or null member leaves the target as it was, so the caller's initial value serves as
  // the default. The same holds for Bool and Int.
  void Text(const char* key, std::string& out) {
    const json::Value* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_string()) return Fail(*v, key, "string");
    out = v->get<std::string>();
  }
  void Bool(const char* key, bool& out) {
    const json::Value* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_boolean()) return Fail(*v, key, "bool");
    out = v->get<bool>();
  }
  void Int(const char* key, int64_t& out) {
    const json::Value* v = Find(key);
    if (v == nullptr) return;
    auto n = json::Int64Of(*v);
    if (!n) return Fail(*v, key, "int");
    out = *n;
  }
  // Looks the member up directly rather than through Find, because Find treats null as absent and
  // null has to be kept here as the text "null". It also writes its target after an earlier error,
  // so the target means nothing until Done() has succeeded.
  void Json(const char* key, std::string& out) {
    const json::Value* v = json::FindMember(body_, key);
    out = v == nullptr ? "[]" : json::Dump(*v);
  }
  Status Done() const { return error_ ? Status(*error_) : Status(); }

 private:
  const json::Value* Find(const char* key) {
    const json::Value* v = json::FindMember(body_, key);
    // The whole chain of ORs is the condition of the ternary. Testing error_ here makes the first
    // mismatch win: if "name" is a number and "timeoutSec" a string, the reply speaks of "name".
    return v == nullptr || v->is_null() || error_ ? nullptr : v;
  }
  void Fail(const json::Value& v, const char* key, const char* type) {
    error_ = json::MismatchError(v, record_, key, type);
  }
  const json::Value& body_;
  const char* record_;
  std::optional<Error> error_;
};

// The members a save and an import share.
void ReadFlowParts(BodyReader& r, db::Flow& f) {
  r.Text("name", f.Name);
  r.Text("description", f.Description);
  r.Text("mode", f.Mode);
  r.Json("nodes", f.NodesJSON);
  r.Json("edges", f.EdgesJSON);
  r.Json("variables", f.VariablesJSON);
  r.Json("zones", f.ZonesJSON);
  r.Int("timeoutSec", f.TimeoutSec);
  r.Text("onTimeout", f.OnTimeout);
}

// The body of a request as a JSON object; the text of the failure otherwise.
Result<json::Value> BodyOf(const http::Request& req) {
  std::string err;
  std::optional<json::Value> body = http::BindJson(req, &err);
  if (!body) return Error(err);
  return *body;
}

http::Response List(db::Database& db, http::Request& req) {
  // Compared with the exact text, so "1" or "TRUE" lists the flows that aren't deleted.
  const bool deleted = req.QueryOr("deleted", "") == "true";
  Result<std::vector<db::Flow>> flows = db::ListFlows(db, deleted);
  if (!flows) {
    log::Error("Failed to fetch flows", {{"error", flows.error()}});
    return http::ErrorReply(500, "Failed to fetch flows");
  }
  Result<std::unordered_map<std::string, db::FlowRunStats>> stats = db::ReadFlowRunStats(db);
  // Built once before the loop, since it reads and parses the templates' configurations. The loop
  // passes pointers into this map and into stats, so both must stay alive and unchanged until it
  // ends.
  const UsageMap usage = BuildFlowUsageMap(db);
  json::Value out = json::Value::array();
  for (const db::Flow& f : *flows) {
    const db::FlowRunStats* s = nullptr;
    if (stats) {
      auto it = stats->find(f.ID);
      if (it != stats->end()) s = &it->second;
    }
    auto u = usage.find(f.ID);
    out.push_back(WithStats(f, s, u == usage.end() ? nullptr : &u->second));
  }
  return http::Response::Json(200, out);
}

http::Response Get(db::Database& db, http::Request& req) {
  const std::string id = req.Param("id");
  Result<db::Flow> flow = db::FindLiveFlow(db, id);
  if (!flow) return http::ErrorReply(404, kFlowNotFound);
  Result<std::unordered_map<std::string, db::FlowRunStats>> stats = db::ReadFlowRunStats(db, &id);
  // Stays null when the statistics can't be read or hold no entry for this flow; the reply is then
  // a 200 with zero runs, not an error.
  const db::FlowRunStats* s = nullptr;
  if (stats) {
    auto it = stats->find(id);
    if (it != stats->end()) s = &it->second;
  }
  const UsageMap usage = BuildFlowUsageMap(db);
  auto u = usage.find(id);
  return http::Response::Json(200, WithStats(*flow, s, u == usage.end() ? nullptr : &u->second));
}

http::Response Save(db::Database& db, automation::AutomationService& automation, http::Request& req) {
  Result<json::Value> body = BodyOf(req);
  if (!body) return http::ErrorReply(400, "Invalid JSON: " + body.error().Message());
  // Starts from a blank record, not from the stored flow, so a save replaces rather than merges: a
  // body without "nodes" stores "[]" even if the flow had nodes before.
  db::Flow f;
  BodyReader r(*body, "FlowUpsertRequest");
  r.Text("id", f.ID);
  ReadFlowParts(r, f);
  r.Text("validationStatus", f.ValidationStatus);
  r.Bool("isActive", f.IsActive);
  if (Status st = r.Done(); !st) return http::ErrorReply(400, "Invalid JSON: " + st.error().Message());
  if (f.ID.empty())
    return http::ErrorReply(400, "Invalid JSON: " + json::RequiredFieldsText("FlowUpsertRequest", {"ID"}));

  Result<db::Flow> existing = db::FindLiveFlow(db, f.ID);
  // The executing check applies to a flow that already exists and refuses just when that same flow
  // is running; a different flow in progress doesn't block the save.
  if (existing) {
    std::optional<automation::ActiveFlowInfo> running = automation.GetActiveFlowInfo();
    if (running && running->FlowID == f.ID) {
      return http::Response::Json(
          409, json::Map({{"error", "FLOW_CURRENTLY_EXECUTING"},
                          {"message",
                           "Cannot modify flow while it is actively executing. Please wait for the current "
                           "cycle to finish or pause the program."}}));
    }
    // The body carries no creation time, so it is copied over from the stored flow; otherwise an
    // edit would lose it.
    f.CreatedAt = existing->CreatedAt;
  } else {
    f.CreatedAt = db::Now();
  }
  if (Status st = db::SaveFlow(db, f); !st) {
    log::Error("Failed to save flow", {{"error", st.error()}});
    return http::ErrorReply(500, "Failed to save flow");
  }
  return http::Response::Json(200, json::Map({{"success", true}, {"id", f.ID}}));
}

http::Response Duplicate(db::Database& db, http::Request& req) {
  Result<json::Value> body = BodyOf(req);
  std::string name;
  if (body) {
    BodyReader r(*body, "DuplicateRequest");
    r.Text("name", name);
    // Folds a mistyped name into the body's own failure, so both cases give the same 400 below. A
    // missing name is no error and leaves the copy with an empty name, not the source's.
    if (!r.Done()) body = Error("unreadable");
  }
  if (!body) return http::ErrorReply(400, "Invalid request body");
  Result<db::Flow> source = db::FindLiveFlow(db, req.Param("id"));
  if (!source) return http::ErrorReply(404, "Source flow not found");
  db::Flow copy = *source;
  copy.ID = db::NewRecordId();
  copy.Name = name;
  copy.CreatedAt = db::Now();
  copy.UpdatedAt = copy.CreatedAt;
  copy.DeletedAt.reset();
  if (Status st = db::InsertFlow(db, copy); !st) {
    log::Error("Failed to duplicate flow", {{"error", st.error()}});
    return http::ErrorReply(500, "Failed to duplicate flow");
  }
  // Read back so that the reply shows the record as stored. If that read fails the copy already
  // exists, so the reply falls back to the values in memory instead of reporting an error.
  Result<db::Flow> stored = db::FindLiveFlow(db, copy.ID);
  json::Value out = (stored ? *stored : copy).ToJson();
  out["executionCount"] = 0;
  out["usedIn"] = nullptr;
  return http::Response::Json(200, out);
}

http::Response Import(db::Database& db, http::Request& req) {
  Result<json::Value> body = BodyOf(req);
  if (!body) return http::ErrorReply(400, "Invalid JSON: " + body.error().Message());
  db::Flow f;
  bool valid = false;
  std::string marker;
  BodyReader r(*body, "FlowImportRequest");
  // Read for its type alone: a marker that isn't a string gives a 400, while a missing one or any
  // text is accepted.
  r.Text("__vornamarks_export", marker);
  ReadFlowParts(r, f);
  r.Bool("isValid", valid);
  if (Status st = r.Done(); !st) return http::ErrorReply(400, "Invalid JSON: " + st.error().Message());
  if (f.Name.empty())
    return http::ErrorReply(400, "Invalid JSON: " + json::RequiredFieldsText("FlowImportRequest", {"Name"}));

  Result<int64_t> same = db::CountLiveFlowsNamed(db, f.Name);
  if (!same) {
    log::Error("Failed to check flow name uniqueness", {{"error", same.error()}});
    return http::ErrorReply(500, "Failed to check name uniqueness");
  }
  // Import refuses a name that a live flow already has; a count of 1 is enough. Save and Duplicate
  // make no such check.
  if (*same > 0) return http::ErrorReply(409, "FLOW_NAME_EXISTS");
  f.ID = db::NewRecordId();
  // Validity is taken from the sender's isValid and also decides whether the flow is active.
  // Without that member valid stays false, so the flow is stored as invalid and inactive.
  f.ValidationStatus = valid ? db::kFlowValid : db::kFlowInvalid;
  f.IsActive = valid;
  if (f.OnTimeout.empty()) f.OnTimeout = db::kFlowDefaultOnTimeout;
  if (Status st = db::InsertFlow(db, f); !st) {
    log::Error("Failed to import flow", {{"error", st.error()}});
    return http::ErrorReply(500, "Failed to import flow");
  }
  return http::Response::Json(201, json::Map({{"success", true}, {"id", f.ID}}));
}

http::Response RunNow(db::Database& db, automation::AutomationService& automation, http::Request& req) {
  const std::string id = req.Param("id");
  // Only a plan that runs refuses; a failure to read the plan does not.
  if (Result<bool> running = db::RunningPlanExists(db); running && *running) {
    return http::ErrorReply(409, "Cannot run manual flow while an active program is running");
  }
  // Created here rather than taken from the service, so that the reply can name the session the
  // run was started with.
  const std::string session = db::NewRecordId();
  Status st = automation.StartFlow(
      id, automation::ContextMeta{{"source", "api_trigger"}, {"flowId", id}, {"sessionID", session}});
  if (!st) {
    // The 404 depends on how the service's message begins; rewording it there would turn an
    // unknown flow into a 500.
    if (st.error().Message().starts_with("flow not found")) return http::ErrorReply(404, kFlowNotFound);
    return http::ErrorReply(500, st.error().Message());
  }
  return http::Response::Json(200, json::Map({{"message", "Flow started"}, {"sessionId", session}}));
}

http::Response ClearHistory(db::Database& db, http::Request& req) {
  const std::string id = req.Param("id");
  if (id.empty()) return http::ErrorReply(400, "Flow ID required");
  if (Status st = db::ClearFlowHistory(db, id); !st) {
    const std::string& message = st.error().Message();
    // The prefix selects the log line and nothing else. Either way the client gets a 500 with the
    // store's message, and a failure with another beginning isn't logged here.
    if (message.starts_with("Failed to delete execution traces")) {
      log::Error("Failed to delete flow execution traces", {{"error", st.error()}});
    } else if (message.starts_with("Failed to cleanup orphan sessions")) {
      log::Error("Failed to cleanup orphan sessions", {{"error", st.error()}});
    }
    return http::ErrorReply(500, message);
  }
  return http::Response::Json(
      200, json::Map({{"success", true}, {"message", "Flow execution history cleared successfully"}}));
}

}  // namespace

void RegisterFlowRoutes(const http::Routes::Group& group, db::Database& db, automation::AutomationService& automation) {
  // The handlers capture these pointers by value and run long after this function has returned, so
  // the database and the service must outlive the routes.
  db::Database* d = &db;
  automation::AutomationService* a = &automation;
  group.Get("", [d](http::Request& req) { return List(*d, req); });
  group.Get("/:id", [d](http::Request& req) { return Get(*d, req); });
  group.Post("", [d, a](http::Request& req) { return Save(*d, *a, req); });
  group.Put("/:id", [d, a](http::Request& req) { return Save(*d, *a, req); });
  group.Post("/:id/duplicate", [d](http::Request& req) { return Duplicate(*d, req); });
  group.Delete("/:id", [d](http::Request& req) {
    if (!db::SoftDeleteFlow(*d, req.Param("id"))) return http::ErrorReply(500, "Failed to delete");
    return http::Response::Json(200, json::Map({{"success", true}}));
  });
  group.Post("/:id/restore", [d](http::Request& req) {
    // Looks among deleted flows too, since a live-only lookup would miss the very ones to restore.
    // Clearing DeletedAt and saving the whole record brings the flow back; for a flow that isn't
    // deleted this still answers success.
    Result<db::Flow> flow = db::FindAnyFlow(*d, req.Param("id"));
    if (!flow) return http::ErrorReply(404, kFlowNotFound);
    flow->DeletedAt.reset();
    if (!db::SaveFlow(*d, *flow)) return http::ErrorReply(500, "Failed to restore");
    return http::Response::Json(200, json::Map({{"success", true}}));
  });
  group.Delete("/:id/hard", [d](http::Request& req) {
    if (!db::HardDeleteFlow(*d, req.Param("id"))) return http::ErrorReply(500, "Failed to permanently delete");
    return http::Response::Json(200, json::Map({{"success", true}}));
  });
  group.Post("/import", [d](http::Request& req) { return Import(*d, req); });
  group.Post("/:id/run", [d, a](http::Request& req) { return RunNow(*d, *a, req); });
  group.Delete("/:id/history", [d](http::Request& req) { return ClearHistory(*d, req); });
}

}  // namespace vm::scheduling
