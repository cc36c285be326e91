/*
 * Translates HTTP requests into calls on ActivePlanService and, for manual flows and the resume
 * after a crash, on Scheduler. A handler with a body first decodes it with one of the Bind
 * functions, answers 400 if that fails, then calls the service and turns its result into a status
 * and a JSON reply. The handlers keep no state of their own. Two route groups share them:
 * RegisterLifecycle and RegisterClosing add the common routes, and each public function adds its
 * group's own routes in between. The services are captured as raw pointers, so they must outlive
 * the routes.
 */
#include "scheduling/active_plan_api.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/json_decode.h"
#include "db/record_json.h"
#include "db/system_event_store.h"
#include "db/time_text.h"
#include "scheduling/active_plan_service.h"
#include "scheduling/scheduler.h"

namespace vm::scheduling {
namespace {

// Shared by the plan and crash report handlers, so both answer a missing plan with the same text.
constexpr const char* kNoPlanReply = "No active plan found";
// A pause asked for through the API always grows by this much.
constexpr int64_t kPauseExtensionMinutes = 30;
// Compared with the request's mode just to choose the reply's status; the mode itself is passed on
// to the service as it came.
constexpr const char* kSaveModeCreateNew = "create_new";

// The body as a JSON object passed on whole (variable values, plan edits). A null body binds as an
// empty object, as it does for the request records.
Result<json::Value> BindObject(const http::Request& req) {
  std::string err;
  auto body = http::BindJson(req, &err);
  if (!body) return Error(err);
  // Checked before the object test, which a null body would fail.
  if (body->is_null()) return json::Value::object();
  if (!body->is_object())
    return Error("json: cannot unmarshal " + json::KindName(*body) + " into value of type map[string]interface {}");
  return *std::move(body);
}

// Runs `read` over the decoded body; the decoder's first complaint is the binding error.
template <typename Read>
Status BindRecord(const http::Request& req, const char* record, Read read) {
  std::string err;
  auto body = http::BindJson(req, &err);
  if (!body) return Error(err);
  db::RecordReader r(*body, record);
  // An error returned by `read` itself comes first, then whatever the reader has recorded. A
  // callback may therefore return an empty status after plain field reads and leave their errors
  // to the last line.
  if (Status st = read(*body, r); !st) return st;
  return r.status();
}

// `variableValues` is empty when the member is absent or null, which keeps that case apart from an
// object without entries.
struct LoadRequest {
  std::string templateId;
  std::optional<json::Value> variableValues;
};

// The fields are checked in order, and the required check comes last, so a body with a wrongly
// typed member gets the type error and not the one about a missing template.
Result<LoadRequest> BindLoad(const http::Request& req) {
  constexpr const char* kRecord = "LoadTemplateRequest";
  LoadRequest out;
  Status st = BindRecord(req, kRecord, [&](const json::Value& body, db::RecordReader& r) -> Status {
    r.String("templateId", out.templateId);
    // Stops at a bad templateId; otherwise a mismatch in variableValues would be returned first
    // and hide it.
    if (!r.status()) return r.status();
    const json::Value* values = json::FindMember(body, "variableValues");
    if (values == nullptr || values->is_null()) return {};
    if (!values->is_object()) return json::MismatchError(*values, kRecord, "variableValues", "map[string]interface {}");
    out.variableValues = *values;
    return {};
  });
  if (!st) return st.error();
  if (out.templateId.empty()) return Error(json::RequiredFieldsText(kRecord, {"TemplateID"}));
  return out;
}

// Only the mode is required. An absent name or description stays an empty string and reaches
// SaveAsTemplate that way.
struct SaveRequest {
  std::string mode;
  std::string name;
  std::string description;
};

// The callback returns an empty status because BindRecord asks the reader for its errors
// afterwards.
Result<SaveRequest> BindSave(const http::Request& req) {
  constexpr const char* kRecord = "SaveAsTemplateRequest";
  SaveRequest out;
  Status st = BindRecord(req, kRecord, [&](const json::Value&, db::RecordReader& r) -> Status {
    r.String("mode", out.mode).String("name", out.name).String("description", out.description);
    return {};
  });
  if (!st) return st.error();
  if (out.mode.empty()) return Error(json::RequiredFieldsText(kRecord, {"Mode"}));
  return out;
}

struct ManualFlowRequest {
  std::string flowId;
  json::Value variables;  // an object, or null
};

// Works as BindLoad does, except that absent variables are passed on as a JSON null instead of an
// empty optional.
Result<ManualFlowRequest> BindManualFlow(const http::Request& req) {
  constexpr const char* kRecord = "ManualFlowRequest";
  ManualFlowRequest out;
  Status st = BindRecord(req, kRecord, [&](const json::Value& body, db::RecordReader& r) -> Status {
    r.String("flowId", out.flowId);
    if (!r.status()) return r.status();
    const json::Value* values = json::FindMember(body, "variables");
    if (values == nullptr || values->is_null()) return {};
    if (!values->is_object()) return json::MismatchError(*values, kRecord, "variables", "map[string]interface {}");
    out.variables = *values;
    return {};
  });
  if (!st) return st.error();
  if (out.flowId.empty()) return Error(json::RequiredFieldsText(kRecord, {"FlowID"}));
  return out;
}

// {"action": text}, required and not empty.
Result<std::string> BindAction(const http::Request& req) {
  constexpr const char* kRecord = "CrashResolveRequest";
  std::string action;
  Status st = BindRecord(req, kRecord, [&](const json::Value&, db::RecordReader& r) -> Status {
    r.String("action", action);
    return r.status();
  });
  if (!st) return st.error();
  // An absent action and an empty one get the same error. Which actions exist is not decided here.
  if (action.empty()) return Error(json::RequiredFieldsText(kRecord, {"Action"}));
  return action;
}

// One integer member of a skip body; absent or null leaves 0.
Result<int64_t> BindCount(const http::Request& req, const char* record, const char* key) {
  // The starting value is what an absent or null member leaves behind, so an empty object is a
  // valid body that means 0.
  int64_t n = 0;
  Status st = BindRecord(req, record, [&](const json::Value&, db::RecordReader& r) -> Status {
    r.Int(key, n);
    return {};
  });
  if (!st) return st.error();
  return n;
}

// The newest "PROGRAM_STOP" event's reason: its data's "reason" when present and not null, of
// any kind; else its message when not empty; else null.
json::Value StopReason(const db::SystemEvent& e) {
  // Data that does not parse or is not an object is skipped without an error, and the message
  // takes over. {"reason": "user"} gives "user"; {"reason": null} with the message "Stopped" gives
  // "Stopped"; {"reason": ""} gives the empty string, since it is present and not null.
  if (auto data = json::TryParse(e.DataJSON); data && data->is_object()) {
    auto it = data->find("reason");
    if (it != data->end() && !it->is_null()) return *it;
  }
  if (!e.Message.empty()) return e.Message;
  return nullptr;
}

// Adds the last stop to the reply of a stopped plan, whichever plan the newest stop event was
// for. A failed read counts as no event.
void AddLastStop(db::Database& db, json::Value& reply) {
  json::Value reason = nullptr;
  json::Value time = nullptr;
  auto stop = db::NewestSystemEventOfType(db, "PROGRAM_STOP");
  // Two checks: the first is for a read that failed, the second for a read that found no event.
  if (stop && stop->has_value()) {
    reason = StopReason(**stop);
    // Whole seconds, as the event log shows them.
    time = db::FormatJsonTime(std::chrono::floor<std::chrono::seconds>((*stop)->Timestamp));
  }
  // Both members are written even without an event, then as null, so a client can rely on them in
  // the reply for a stopped plan.
  reply["lastStopReason"] = std::move(reason);
  reply["lastStopTime"] = std::move(time);
}

// `plan` must hold a value, as it is used without a check; each caller answers the error case
// before coming here.
http::Response PlanReply(int status, const Result<db::ActivePlan>& plan) {
  return http::Response::Json(status, http::Ok(plan->ToJson()));
}

// A refused start or resume: 409 with the current run while the automation service reports one
// at the time of the answer, whatever the refusal said; else 400.
http::Response EngineRefusal(const ActivePlanService& plans, const Error& error) {
  // Without an automation service there is no run to report, so the refusal is a plain 400.
  const EngineStatus* engine = plans.Engine();
  if (engine == nullptr || !engine->IsRunning()) return http::FailReply(400, error.Message());
  // May be empty even though the engine said it was running; activeFlow is then null and the
  // status remains 409.
  std::optional<automation::ActiveFlowInfo> info = engine->GetActiveFlowInfo();
  return http::Response::Json(409,
                              json::Map({{"success", false},
                                         {"error", "ENGINE_BUSY"},
                                         {"message", error.Message()},
                                         {"activeFlow", info ? automation::ToJson(*info) : json::Value(nullptr)}}));
}

// Any failure to get the plan is answered with 404 and the fixed text, not with the service's
// message. The last stop is added for a stopped plan alone, so replies for other states lack those
// two members.
http::Response GetPlan(ActivePlanService& plans, db::Database& db) {
  auto plan = plans.GetActivePlan();
  if (!plan) return http::FailReply(404, kNoPlanReply);
  json::Value reply = http::Ok(plan->ToJson());
  if (plan->Status == db::plan_status::kStopped) AddLastStop(db, reply);
  return http::Response::Json(200, reply);
}

// Answers 201, because loading a template creates the active plan. Both a bad body and a refusal
// by the service give 400, each with its own message.
http::Response Load(ActivePlanService& plans, const http::Request& req) {
  auto body = BindLoad(req);
  if (!body) return http::FailReply(400, body.error().Message());
  auto plan = plans.LoadTemplate(body->templateId, body->variableValues);
  if (!plan) return http::FailReply(400, plan.error().Message());
  return PlanReply(201, plan);
}

// A refusal goes through EngineRefusal, so the client can tell a busy engine (409, with the flow
// that occupies it) from other causes (400). Resume does the same.
http::Response Start(ActivePlanService& plans) {
  auto plan = plans.Start();
  if (!plan) return EngineRefusal(plans, plan.error());
  return PlanReply(200, plan);
}

// The reason marks the pause as asked for through the API; Stop passes the same one. A failure
// here is answered with 404, unlike the 400 of the other state changes.
http::Response Pause(ActivePlanService& plans) {
  auto plan = plans.Pause(kReasonUserApi);
  if (!plan) return http::FailReply(404, plan.error().Message());
  return PlanReply(200, plan);
}

// Takes no body: each call asks for a fixed 30 minutes, so two calls ask for 60 in all.
http::Response ExtendPause(ActivePlanService& plans) {
  auto plan = plans.ExtendPause(kPauseExtensionMinutes);
  if (!plan) return http::FailReply(400, plan.error().Message());
  return PlanReply(200, plan);
}

http::Response Resume(ActivePlanService& plans) {
  auto plan = plans.Resume();
  if (!plan) return EngineRefusal(plans, plan.error());
  return PlanReply(200, plan);
}

// The service returns a status and no plan, so the reply carries a message. A client that wants
// the stopped plan, with its last stop, reads it through GetPlan.
http::Response Stop(ActivePlanService& plans) {
  if (Status st = plans.Stop(kReasonUserApi); !st) return http::FailReply(400, st.error().Message());
  return http::Response::Json(200, http::OkMessage("Active plan stopped"));
}

http::Response Unload(ActivePlanService& plans) {
  if (Status st = plans.Unload(); !st) return http::FailReply(400, st.error().Message());
  return http::Response::Json(200, http::OkMessage("Active plan unloaded"));
}

// There is no input that could be wrong, so a failure counts as the server's and gives 500.
http::Response GetVariables(ActivePlanService& plans) {
  auto vars = plans.GetVariables();
  if (!vars) return http::FailReply(500, vars.error().Message());
  return http::Response::Json(200, http::Ok(*vars));
}

// The whole object is handed to the service, which decides about the names and values in it. A
// null body arrives there as an empty object.
http::Response UpdateVariables(ActivePlanService& plans, const http::Request& req) {
  auto values = BindObject(req);
  if (!values) return http::FailReply(400, values.error().Message());
  auto plan = plans.UpdateVariables(*values);
  if (!plan) return http::FailReply(400, plan.error().Message());
  return PlanReply(200, plan);
}

http::Response GetSnapshot(ActivePlanService& plans) {
  auto snapshot = plans.GetSnapshot();
  if (!snapshot) return http::FailReply(400, snapshot.error().Message());
  return http::Response::Json(200, http::Ok(snapshot->ToJson()));
}

// Serves the edit routes of both groups. The body is passed on whole, like the variable values,
// and the reply shows the plan as the service returns it.
http::Response Update(ActivePlanService& plans, const http::Request& req) {
  auto changes = BindObject(req);
  if (!changes) return http::FailReply(400, changes.error().Message());
  auto plan = plans.Update(*changes);
  if (!plan) return http::FailReply(400, plan.error().Message());
  return PlanReply(200, plan);
}

// The skip routes answer with the success flag alone, without data or a message.
http::Response SkipDone() { return http::Response::Json(200, json::Map({{"success", true}})); }

// A body that does not bind gives 400, while a failure in the service gives 500. An absent count
// reaches the service as 0.
http::Response SlotSkip(ActivePlanService& plans, const http::Request& req) {
  auto count = BindCount(req, "SlotSkipRequest", "count");
  if (!count) return http::FailReply(400, count.error().Message());
  if (Status st = plans.UpdateSlotSkip(req.Param("id"), *count); !st) return http::FailReply(500, st.error().Message());
  return SkipDone();
}

// Same pattern as SlotSkip, with the trigger named by a second path parameter and the amount read
// from "days".
http::Response TriggerSkip(ActivePlanService& plans, const http::Request& req) {
  auto days = BindCount(req, "TriggerSkipRequest", "days");
  if (!days) return http::FailReply(400, days.error().Message());
  if (Status st = plans.UpdateTriggerSkip(req.Param("id"), req.Param("triggerId"), *days); !st)
    return http::FailReply(500, st.error().Message());
  return SkipDone();
}

// Three outcomes are kept apart: no plan gives 404, a runtime state that does not decode gives
// 400, and a plan without a crash gives 200 with null data.
http::Response CrashReportReply(ActivePlanService& plans) {
  auto plan = plans.GetActivePlan();
  if (!plan) return http::FailReply(404, kNoPlanReply);
  auto doc = DecodeRuntimeState(plan->RuntimeState);
  if (!doc) return http::FailReply(400, "Failed to parse runtime state");
  return http::Response::Json(200, http::Ok(doc->CrashInfo ? ToJson(*doc->CrashInfo) : json::Value(nullptr)));
}

// "resume" goes to the scheduler, because it has to start a run as well; every other action goes
// to the plan service. The two paths also differ in how a refusal is answered: 400 from the
// scheduler, 500 from the service.
http::Response ResolveCrash(ActivePlanService& plans, Scheduler* scheduler, const http::Request& req) {
  auto action = BindAction(req);
  if (!action) return http::FailReply(400, action.error().Message());
  if (*action == "resume") {
    // Checked inside this branch, so the other actions still work without a scheduler.
    if (scheduler == nullptr) return http::FailReply(500, "Scheduler is not initialized");
    // The resume saves the resolution itself before its run starts.
    if (Status st = scheduler->ResumeFromCrash(); !st) return http::FailReply(400, st.error().Message());
  } else if (Status st = plans.ResolveCrash(*action); !st) {
    return http::FailReply(500, st.error().Message());
  }
  return http::Response::Json(200, http::OkMessage("Crash resolved successfully"));
}

// A refused run gives 422: the request was well formed, but the trigger could not be executed.
http::Response ForceRun(ActivePlanService& plans, const http::Request& req) {
  if (Status st = plans.ForceRunTrigger(req.Param("id"), req.Param("triggerId")); !st)
    return http::FailReply(422, st.error().Message());
  return http::Response::Json(200, http::OkMessage("Trigger force executed successfully"));
}

// The scheduler is checked before the body, so without one even a malformed request gets the 500.
// The reply joins a fixed message with the scheduler's summary under "data".
http::Response ManualFlow(Scheduler* scheduler, const http::Request& req) {
  if (scheduler == nullptr) return http::FailReply(500, "Scheduler is not initialized");
  auto body = BindManualFlow(req);
  if (!body) return http::FailReply(400, body.error().Message());
  auto summary = scheduler->ExecuteManualFlow(body->flowId, body->variables);
  if (!summary) return http::FailReply(400, summary.error().Message());
  json::Value reply = http::OkMessage("Manual flow execution started");
  reply["data"] = *std::move(summary);
  return http::Response::Json(200, reply);
}

// The reply confirms that the cycle was asked for and says nothing about what it did.
http::Response Tick(ActivePlanService& plans) {
  plans.Tick();
  return http::Response::Json(200, http::OkMessage("Evaluation cycle triggered"));
}

http::Response ClearError(ActivePlanService& plans) {
  if (Status st = plans.ClearLastError(); !st) return http::FailReply(400, st.error().Message());
  return http::Response::Json(200, http::OkMessage("Active plan error cleared"));
}

// A new template gives 201; any other mode the service accepts gives 200.
http::Response SaveAsTemplate(ActivePlanService& plans, const http::Request& req) {
  auto body = BindSave(req);
  if (!body) return http::FailReply(400, body.error().Message());
  auto t = plans.SaveAsTemplate(body->mode, body->name, body->description);
  if (!t) return http::FailReply(400, t.error().Message());
  return http::Response::Json(body->mode == kSaveModeCreateNew ? 201 : 200, http::Ok(t->ToJson()));
}

// The routes both groups share up to the edit, in registration order.
void RegisterLifecycle(const http::Routes::Group& g, ActivePlanService& plans, db::Database& db) {
  // The handlers copy these pointers. Capturing the parameters by reference would tie them to this
  // call, which is over long before a request arrives.
  ActivePlanService* p = &plans;
  db::Database* d = &db;
  g.Get("", [p, d](http::Request&) { return GetPlan(*p, *d); });
  g.Post("/load", [p](http::Request& req) { return Load(*p, req); });
  g.Post("/start", [p](http::Request&) { return Start(*p); });
  g.Post("/pause", [p](http::Request&) { return Pause(*p); });
  g.Post("/extend-pause", [p](http::Request&) { return ExtendPause(*p); });
  g.Post("/resume", [p](http::Request&) { return Resume(*p); });
  g.Post("/stop", [p](http::Request&) { return Stop(*p); });
  g.Post("/unload", [p](http::Request&) { return Unload(*p); });
  g.Get("/variables", [p](http::Request&) { return GetVariables(*p); });
  g.Put("/variables", [p](http::Request& req) { return UpdateVariables(*p, req); });
}

// The routes both groups share after the edit.
void RegisterClosing(const http::Routes::Group& g, ActivePlanService& plans, Scheduler* scheduler) {
  // `scheduler` may be null and is captured as it is; ManualFlow checks it at each request, so the
  // route exists either way.
  ActivePlanService* p = &plans;
  g.Post("/slots/:id/triggers/:triggerId/force-run", [p](http::Request& req) { return ForceRun(*p, req); });
  g.Post("/manual-flow", [scheduler](http::Request& req) { return ManualFlow(scheduler, req); });
  g.Post("/tick", [p](http::Request&) { return Tick(*p); });
  g.Post("/clear-error", [p](http::Request&) { return ClearError(*p); });
  g.Post("/save-as-template", [p](http::Request& req) { return SaveAsTemplate(*p, req); });
}

}  // namespace

// This group has the full set: beyond the shared routes it offers the snapshot, the skips of slots
// and triggers, and the crash report with its resolution. The edit is a PATCH on the group's own
// path. The calls keep the registration order: shared start, own routes, shared end.
void RegisterActivePlanRoutes(const http::Routes::Group& group, ActivePlanService& plans, db::Database& db,
                              Scheduler* scheduler) {
  ActivePlanService* p = &plans;
  RegisterLifecycle(group, plans, db);
  group.Get("/snapshot", [p](http::Request&) { return GetSnapshot(*p); });
  group.Patch("", [p](http::Request& req) { return Update(*p, req); });
  group.Patch("/slots/:id/skip", [p](http::Request& req) { return SlotSkip(*p, req); });
  group.Get("/crash-report", [p](http::Request&) { return CrashReportReply(*p); });
  group.Post("/crash-resolve", [p, scheduler](http::Request& req) { return ResolveCrash(*p, scheduler, req); });
  group.Patch("/slots/:id/triggers/:triggerId/skip", [p](http::Request& req) { return TriggerSkip(*p, req); });
  RegisterClosing(group, plans, scheduler);
}

// The smaller group: no snapshot, skip or crash routes. Its two edit paths run the same Update as
// the other group's PATCH, so a change to that handler affects all three. `scheduler` is used for
// the manual flow alone and may be null.
void RegisterActiveProgramRoutes(const http::Routes::Group& group, ActivePlanService& plans, db::Database& db,
                                 Scheduler* scheduler) {
  ActivePlanService* p = &plans;
  RegisterLifecycle(group, plans, db);
  group.Patch("/update", [p](http::Request& req) { return Update(*p, req); });
  group.Patch("/schedule/:itemId", [p](http::Request& req) { return Update(*p, req); });
  RegisterClosing(group, plans, scheduler);
}

}  // namespace vm::scheduling
