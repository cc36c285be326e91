// The active plan through /api/activeplan against the real server: a template whose one flow needs
// a global variable is loaded, refused a start until the value is given, started, paused, resumed,
// stopped and unloaded, with the browser seeing each change on /ws and the run ending up in the
// template's statistics. Everything is made through the REST API, as the web UI makes it.
#include <gtest/gtest.h>

#include <string>

#include "flow_rows.h"
#include "harness.h"
#include "ws_listener.h"

namespace vm::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kStartEnd = R"([{"id":"s","type":"START","position":{"x":0,"y":0},"params":{}},
                                      {"id":"e","type":"END","position":{"x":0,"y":0},"params":{}}])";
constexpr const char* kStartEndEdges = R"([{"id":"1","source":"s","target":"e"}])";

// The dosing flow's plan; see IdleTemplate.
json::Value DosingTemplate() { return IdleTemplate("Tomatoes", "fdose"); }

class ActivePlanE2E : public ::testing::Test {
 protected:
  void SetUp() override { srv_.StartHealthy(); }

  HttpReply Call(const std::string& method, const std::string& path, const std::string& body = "") {
    return Http(method, srv_.Url(path), body, kJson);
  }
  HttpReply Post(const std::string& path, const std::string& body = "{}") { return Call("POST", path, body); }
  HttpReply Get(const std::string& path) { return Call("GET", path); }

  // The dosing flow, declaring the global variable "dose".
  void PutDosingFlow() {
    PutFlow(srv_, "fdose", kStartEnd, kStartEndEdges, 0, R"([{"name":"dose","scope":"global","type":"number"}])");
  }

  // Waits for a pushed plan event of this plan.
  std::optional<json::Value> PlanEvent(WsListener& ws, const std::string& type, const std::string& planId) {
    return ws.WaitFor(
        type, [&](const json::Value& d) { return d.is_object() && d.value("programID", "") == planId; }, 10s);
  }

  ServerProcess srv_;
};

TEST_F(ActivePlanE2E, APlanGoesFromLoadToUnloadAndIsCountedAsARun) {
  PutDosingFlow();
  WsListener ws(srv_);
  ASSERT_TRUE(ws.Welcomed());

  HttpReply created = Post("/api/templates", json::Dump(DosingTemplate()));
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string templateId = Data(created).value("id", "");
  ASSERT_FALSE(templateId.empty()) << created.body;

  // Load: the plan starts with an empty runtime state and the variable gap found at once.
  const std::string load = json::Dump(json::Value{{"templateId", templateId}});
  HttpReply loaded = Post("/api/activeplan/load", load);
  ASSERT_EQ(loaded.status, 201) << loaded.body;
  json::Value plan = Data(loaded);
  const std::string planId = plan.value("id", "");
  ASSERT_FALSE(planId.empty()) << loaded.body;
  EXPECT_EQ(plan["status"], "loaded");
  EXPECT_EQ(plan["sourceTemplateId"], templateId);
  EXPECT_EQ(plan["name"], "Tomatoes");
  EXPECT_EQ(plan["runtimeState"], "{}");
  EXPECT_EQ(plan["variableValues"], "{}");
  EXPECT_EQ(plan["hasConfigurationGap"], true);
  EXPECT_EQ(plan["missingVariablesCount"], 1);
  HttpReply again = Post("/api/activeplan/load", load);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(Sorted(Body(again)),
            json::Map({{"success", false}, {"error", "an active plan already exists - stop it first"}}));

  // The gap blocks the start until the one context has its value.
  HttpReply refused = Post("/api/activeplan/start");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(Body(refused)["error"], "cannot start plan: configuration gap detected (missing variables)");
  HttpReply vars = Get("/api/activeplan/variables");
  ASSERT_EQ(vars.status, 200) << vars.body;
  json::Value contexts = Data(vars)["w1"];
  ASSERT_TRUE(contexts.is_array() && contexts.size() == 1) << vars.body;
  const std::string contextId = contexts[0].value("contextId", "");
  EXPECT_EQ(contextId.rfind("t_", 0), 0u) << contextId;
  EXPECT_EQ(contextId, "t_w1_tr1_fdose");
  EXPECT_EQ(contexts[0]["flowId"], "fdose");
  EXPECT_EQ(contexts[0]["variables"][0]["name"], "dose");
  HttpReply given = Call("PUT", "/api/activeplan/variables", json::Dump(json::Value{{contextId, {{"dose", 5}}}}));
  ASSERT_EQ(given.status, 200) << given.body;
  EXPECT_EQ(Data(given)["hasConfigurationGap"], false);
  EXPECT_EQ(Data(given)["missingVariablesCount"], 0);

  // Start, pause, resume: each announced to the browser with the plan's id.
  HttpReply started = Post("/api/activeplan/start");
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(Data(started)["status"], "running");
  auto startEvent = PlanEvent(ws, "PROGRAM_START", planId);
  ASSERT_TRUE(startEvent) << ws.All();
  EXPECT_EQ((*startEvent)["programName"], "Tomatoes");
  json::Value running = Body(Get("/api/activeplan"));
  EXPECT_EQ(running["data"]["status"], "running");
  EXPECT_FALSE(running.contains("lastStopReason")) << json::Dump(running);

  HttpReply paused = Post("/api/activeplan/pause");
  ASSERT_EQ(paused.status, 200) << paused.body;
  EXPECT_EQ(Data(paused)["status"], "paused");
  auto pauseEvent = PlanEvent(ws, "PROGRAM_PAUSE", planId);
  ASSERT_TRUE(pauseEvent) << ws.All();
  EXPECT_EQ((*pauseEvent)["reason"], "USER_MANUAL_API");
  HttpReply pausedAgain = Post("/api/activeplan/pause");
  EXPECT_EQ(pausedAgain.status, 404);
  EXPECT_EQ(Sorted(Body(pausedAgain)), json::Map({{"success", false}, {"error", "plan is not running"}}));
  HttpReply resumed = Post("/api/activeplan/resume");
  ASSERT_EQ(resumed.status, 200) << resumed.body;
  EXPECT_EQ(Data(resumed)["status"], "running");
  EXPECT_TRUE(PlanEvent(ws, "PROGRAM_RESUME", planId)) << ws.All();

  // Stop: the reason and time of the last stop come from the recorded event, written on the
  // recorder's own task.
  HttpReply stopped = Post("/api/activeplan/stop");
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_EQ(Sorted(Body(stopped)), json::Map({{"success", true}, {"message", "Active plan stopped"}}));
  auto stopEvent = PlanEvent(ws, "PROGRAM_STOP", planId);
  ASSERT_TRUE(stopEvent) << ws.All();
  EXPECT_EQ((*stopEvent)["reason"], "USER_MANUAL_API");
  json::Value afterStop;
  EXPECT_TRUE(WaitFor(
      [&] {
        afterStop = Body(Get("/api/activeplan"));
        return afterStop.is_object() && afterStop["lastStopReason"] == "USER_MANUAL_API";
      },
      5s))
      << json::Dump(afterStop);
  EXPECT_EQ(afterStop["data"]["status"], "stopped");
  const json::Value stopTime = afterStop["lastStopTime"];
  EXPECT_TRUE(stopTime.is_string() && !stopTime.get<std::string>().empty()) << json::Dump(afterStop);

  // Unload: the plan is gone and its run is in the history and the template's statistics.
  HttpReply unloaded = Post("/api/activeplan/unload");
  ASSERT_EQ(unloaded.status, 200) << unloaded.body;
  EXPECT_EQ(Sorted(Body(unloaded)), json::Map({{"success", true}, {"message", "Active plan unloaded"}}));
  HttpReply gone = Get("/api/activeplan");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(Sorted(Body(gone)), json::Map({{"success", false}, {"error", "No active plan found"}}));
  EXPECT_EQ(CountRows(srv_, "SELECT COUNT(*) FROM program_run_histories WHERE id = ? AND status = 'STOPPED'", &planId),
            1);
  HttpReply tpl = Get("/api/templates/" + templateId);
  ASSERT_EQ(tpl.status, 200) << tpl.body;
  EXPECT_EQ(Data(tpl)["executionCount"], 1);
}

}  // namespace
}  // namespace vm::e2e
