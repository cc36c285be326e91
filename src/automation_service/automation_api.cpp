/*
 * Turns HTTP requests for manual test runs into calls on the automation service and the stored
 * context rows. A test is prepared by saving variable values under an id derived from the flow,
 * then started at once or by a later request that names that id. Starting either way is refused
 * while a plan is running. The handlers keep no state of their own: the rows live in the database
 * and the run in the service, so status, pause and stop act on whatever the service currently
 * holds.
 */
#include "automation_service/automation_api.h"

#include "automation_service/automation_service.h"
#include "automation_service/flow_contexts.h"
#include "core/json_decode.h"
#include "core/log.h"
#include "db/active_plan_store.h"
#include "db/flow_context.h"

namespace vm::automation {

namespace {

// Passed for both stop and pause, so with a run present the service's last stop reason becomes
// "STOP: TEST_MANUAL_API" or "PAUSE: TEST_MANUAL_API".
constexpr const char* kManualReason = "TEST_MANUAL_API";

// The active plan is running: manual test runs would fight it over the same devices. A failed
// read refuses too, rather than letting a test run next to a plan that may be running.
std::optional<http::Response> PlanRunning(db::Database& db) {
  Result<bool> running = db::RunningPlanExists(db);
  // Only a successful read that says false gives nullopt, which means the caller may go on;
  // otherwise the caller returns the 409 as it stands.
  if (running && !*running) return std::nullopt;
  if (!running) log::Error("Failed to read the active plan", {{"error", running.error()}});
  return http::Response::Json(
      409, json::Map({{"error", "AUTOMATED_PROGRAM_RUNNING"},
                      {"message",
                       "An automated program is currently running. Please pause or stop the active program "
                       "before starting manual flow executions."}}));
}

// An absent or null member succeeds and leaves `out` untouched, so the caller's initial value acts
// as the default. Only a value of another type is an error.
Status ReadText(const json::Value& obj, const char* record, const char* key, std::string& out) {
  const json::Value* v = json::FindMember(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return json::MismatchError(*v, record, key, "string");
  out = v->get<std::string>();
  return {};
}

struct TestStartRequest {
  std::string FlowID;
  std::map<std::string, VariableInput> Variables;
  bool Execute = false;
};

// Decoding stops at the first mismatch, and its message becomes the 400 reply. Members that are
// absent or null keep the defaults of the struct, so a body without "execute" only prepares the
// test.
Result<TestStartRequest> DecodeTestStart(const json::Value& body) {
  constexpr const char* kRecord = "TestStartRequest";
  TestStartRequest out;
  if (Status st = json::ObjectBody(body, kRecord); !st) return st.error();
  if (Status st = ReadText(body, kRecord, "flowId", out.FlowID); !st) return st.error();
  if (const json::Value* e = json::FindMember(body, "execute"); e != nullptr && !e->is_null()) {
    if (!e->is_boolean()) return json::MismatchError(*e, kRecord, "execute", "bool");
    out.Execute = e->get<bool>();
  }
  const json::Value* vars = json::FindMember(body, "variables");
  if (vars == nullptr || vars->is_null()) return out;
  if (!vars->is_object()) return json::MismatchError(*vars, kRecord, "variables", "map[string]VariableInput");
  for (const auto& [key, in] : vars->items()) {
    // The entry is created before the null check, so a variable sent as null is still in the map,
    // with a default VariableInput.
    VariableInput& v = out.Variables[key];
    if (in.is_null()) continue;
    if (!in.is_object()) return json::MismatchError(in, kRecord, "variables", "VariableInput");
    // Taken over as raw JSON of whatever type, an explicit null included; tolerance and tolMode
    // are type-checked instead.
    if (const json::Value* value = json::FindMember(in, "value"); value != nullptr) v.Value = *value;
    if (const json::Value* tol = json::FindMember(in, "tolerance"); tol != nullptr && !tol->is_null()) {
      if (!tol->is_number()) return json::MismatchError(*tol, "VariableInput", "tolerance", "float64");
      v.Tolerance = tol->get<double>();
    }
    if (Status st = ReadText(in, "VariableInput", "tolMode", v.TolMode); !st) return st.error();
  }
  return out;
}

http::Response TestStart(AutomationService& service, db::Database& db, http::Request& req) {
  std::string err;
  std::optional<json::Value> body = http::BindJson(req, &err);
  if (!body) return http::ErrorReply(400, err);
  Result<TestStartRequest> in = DecodeTestStart(*body);
  if (!in) return http::ErrorReply(400, in.error().Message());

  // One fixed id per flow: flow "7" gets "test_7", so a flow has at most one test context under
  // this scheme, and TestStatus can rebuild the id from the flow id alone.
  const std::string contextId = "test_" + in->FlowID;
  if (auto refused = PlanRunning(db)) return *refused;
  // Rows under this id that do not belong to the running session are left over from an earlier
  // preparation. They are deleted first so that old variable values do not mix with the new ones.
  if (db::ContextExists(db, contextId)) {
    if (service.IsContextRunning(contextId)) {
      return http::Response::Json(
          409,
          json::Map({{"error", "Test already running and active"}, {"canCleanup", true}, {"contextId", contextId}}));
    }
    (void)db::DeleteContext(db, contextId);
  }

  if (Status st = db::SaveContext(db, contextId, in->FlowID, TestContextEntries(in->Variables)); !st) {
    log::Error("Failed to save context", {{"error", st.error()}});
    return http::ErrorReply(500, "Failed to save context");
  }
  // StartContext returns once the run is set up and handed to a task, so the reply does not wait
  // for the flow to finish. If the start fails, the rows just saved are removed again; a busy
  // engine, for example, answers 500 with "automation engine is busy" at the end of the message.
  if (in->Execute) {
    if (Status st = service.StartContext(contextId); !st) {
      (void)db::DeleteContext(db, contextId);
      log::Error("Failed to start engine", {{"error", st.error()}});
      return http::ErrorReply(500, "Failed to start execution: " + st.error().Message());
    }
  }
  return http::Response::Json(200,
                              json::Map({{"status", "prepared"}, {"contextId", contextId}, {"started", in->Execute}}));
}

// Starts a context saved earlier, normally by TestStart without "execute". The service deletes the
// rows when the run ends, so running the same test again needs a new preparation. An id with no
// rows fails in the service's set-up and comes back as a 500.
http::Response TestRun(AutomationService& service, db::Database& db, http::Request& req) {
  const std::string contextId = req.QueryOr("contextId", "");
  if (contextId.empty()) return http::ErrorReply(400, "contextId is required");
  if (auto refused = PlanRunning(db)) return *refused;
  if (Status st = service.StartContext(contextId); !st) {
    log::Error("Failed to start engine from context", {{"error", st.error()}, {"contextId", contextId}});
    return http::ErrorReply(500, "Failed to start execution: " + st.error().Message());
  }
  return http::Response::Json(200, json::Map({{"status", "started"}, {"contextId", contextId}}));
}

http::Response TestCleanup(db::Database& db, http::Request& req) {
  std::string err;
  std::optional<json::Value> body = http::BindJson(req, &err);
  if (!body) return http::ErrorReply(400, err);
  std::string flowId;
  std::string contextId;
  if (Status st = json::ObjectBody(*body, "TestCleanupRequest"); !st)
    return http::ErrorReply(400, st.error().Message());
  if (Status st = ReadText(*body, "TestCleanupRequest", "flowId", flowId); !st)
    return http::ErrorReply(400, st.error().Message());
  if (Status st = ReadText(*body, "TestCleanupRequest", "contextId", contextId); !st)
    return http::ErrorReply(400, st.error().Message());
  // contextId takes precedence: when both are given, flowId is ignored. With neither, nothing is
  // deleted and the reply is still "cleaned".
  if (!contextId.empty()) {
    if (!db::DeleteContext(db, contextId)) return http::ErrorReply(500, "Failed to cleanup context");
  } else if (!flowId.empty()) {
    if (!db::DeleteFlowContexts(db, flowId)) return http::ErrorReply(500, "Failed to cleanup flow contexts");
  }
  return http::Response::Json(200, json::Map({{"status", "cleaned"}}));
}

http::Response TestStatus(AutomationService& service, db::Database& db, http::Request& req) {
  std::string id = req.QueryOr("contextId", "");
  if (id.empty()) {
    const std::string flowId = req.QueryOr("flowId", "");
    if (flowId.empty()) return http::ErrorReply(400, "flowId or contextId is required");
    id = "test_" + flowId;
  }
  // isRunning and exists are about this id, while isPaused is about the service's current run,
  // whichever context that has. A prepared but unstarted test shows exists true and isRunning
  // false.
  return http::Response::Json(200, json::Map({{"isRunning", service.IsContextRunning(id)},
                                              {"exists", db::ContextExists(db, id)},
                                              {"contextId", id},
                                              {"isPaused", service.IsPaused()}}));
}

http::Response GetActiveFlow(AutomationService& service) {
  // The info is a copy taken from the service's published view, so it stays valid if the run ends
  // meanwhile. A run still being set up has no view yet and is reported as no active flow.
  std::optional<ActiveFlowInfo> info = service.GetActiveFlowInfo();
  if (!info) return http::Response::Json(200, json::Map({{"activeFlow", nullptr}, {"isRunning", false}}));
  return http::Response::Json(200, json::Map({{"isRunning", true}, {"activeFlow", ToJson(*info)}}));
}

}  // namespace

void RegisterAutomationRoutes(const http::Routes::Group& group, AutomationService& service, db::Database& db) {
  // The handlers outlive this call, so they capture these pointers by value; capturing the local
  // pointers by reference would leave them dangling.
  AutomationService* s = &service;
  db::Database* d = &db;
  group.Post("/test/start", [s, d](http::Request& req) { return TestStart(*s, *d, req); });
  group.Post("/test/run", [s, d](http::Request& req) { return TestRun(*s, *d, req); });
  group.Post("/stop", [s](http::Request&) {
    // Stop reports no result and does nothing when no run is held, so the reply is 200 either way.
    // It does not wait for the run to end: the devices are switched off from a separate task.
    s->Stop(kManualReason);
    return http::Response::Json(200, json::Map({{"status", "stopped"}}));
  });
  group.Post("/pause", [s](http::Request&) {
    // Fails when the service holds no run. A run still being set up accepts the pause and takes it
    // over before its first block.
    if (Status st = s->Pause(kManualReason); !st) return http::ErrorReply(400, st.error().Message());
    return http::Response::Json(200, json::Map({{"status", "paused"}}));
  });
  group.Post("/resume", [s](http::Request&) {
    if (Status st = s->ResumeEngine(); !st) return http::ErrorReply(400, st.error().Message());
    return http::Response::Json(200, json::Map({{"status", "resumed"}}));
  });
  group.Post("/test/cleanup", [d](http::Request& req) { return TestCleanup(*d, req); });
  group.Get("/test/status", [s, d](http::Request& req) { return TestStatus(*s, *d, req); });
  group.Get("/active-flow", [s](http::Request&) { return GetActiveFlow(*s); });
}

}  // namespace vm::automation
