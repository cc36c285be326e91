// /api/activeplan and its alias /api/active-program over a real database file, through the
// router, with the real plan service: the engine status is a switch, the clock stands still and
// the pause timer never fires.
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "core/bus.h"
#include "core/json.h"
#include "core/json_decode.h"
#include "core/time_service.h"
#include "db/db_fixture.h"
#include "db/system_event_store.h"
#include "db/time_text.h"
#include "http/router.h"
#include "scheduling/active_plan_api.h"
#include "scheduling/active_plan_service.h"
#include "scheduling/route_call.h"
#include "scheduling/template_api.h"

namespace vm::scheduling {
namespace {

using std::chrono::seconds;

class SwitchEngine final : public EngineStatus {
 public:
  bool IsRunning() const override { return running; }
  std::optional<automation::ActiveFlowInfo> GetActiveFlowInfo() const override { return info; }

  std::atomic<bool> running{false};
  std::optional<automation::ActiveFlowInfo> info;
};

// Counts what the service asks of it and never fires.
class SilentTimer final : public PauseTimer {
 public:
  explicit SilentTimer(std::atomic<int>& arms) : arms_(arms) {}
  void Arm(std::chrono::milliseconds, std::function<void()>) override { ++arms_; }
  void Cancel() override {}
  void Shutdown() override {}

 private:
  std::atomic<int>& arms_;
};

constexpr const char* kWindowed = R"({
  "name": "Basil",
  "timeSlots": [
    {"id": "w1", "name": "Morning", "startTime": "06:00", "endTime": "09:00",
     "triggers": [{"id": "t1", "name": "Dry", "actions": []}]}]})";

class ActivePlanApiTest : public db::MigratedDbTest {
 protected:
  void SetUp() override {
    MigratedDbTest::SetUp();
    plans_ = std::make_unique<ActivePlanService>(ActivePlanService::Options{
        .db = *db_,
        .bus = bus_,
        .engine = &engine_,
        .calendar = nullptr,
        .clock = clock_,
        .timer = std::make_unique<SilentTimer>(arms_),
    });
    RegisterTemplateRoutes(router_.Prefix("/api/templates"), *db_);
    RegisterActivePlanRoutes(router_.Prefix("/api/activeplan"), *plans_, *db_);
    RegisterActiveProgramRoutes(router_.Prefix("/api/active-program"), *plans_, *db_);
  }
  void TearDown() override {
    plans_.reset();
    MigratedDbTest::TearDown();
  }

  Reply Call(const std::string& method, const std::string& target, const std::string& body = "") {
    return CallRoute(router_, method, target, body);
  }

  std::string CreateTemplate(const std::string& body = kWindowed) {
    Reply r = Call("POST", "/api/templates", body);
    EXPECT_EQ(r.status, 201) << json::Dump(r.body);
    return r.body["data"].value("id", "");
  }

  // Loads the test's template (made on first use) as the plan and answers the plan.
  json::Value LoadPlan() {
    if (templateId_.empty()) templateId_ = CreateTemplate();
    Reply r = Call("POST", "/api/activeplan/load", json::Dump(json::Map({{"templateId", templateId_}})));
    EXPECT_EQ(r.status, 201) << json::Dump(r.body);
    return r.body["data"];
  }

  void StartPlan() {
    Reply r = Call("POST", "/api/activeplan/start");
    ASSERT_EQ(r.status, 200) << json::Dump(r.body);
  }

  json::Value ReadPlan() {
    Reply r = Call("GET", "/api/activeplan");
    EXPECT_EQ(r.status, 200) << json::Dump(r.body);
    return r.body;
  }

  void AddStopEvent(db::Time at, const std::string& message, const std::string& data) {
    db::SystemEvent e;
    e.Timestamp = at;
    e.Category = "PROGRAM";
    e.EventType = "PROGRAM_STOP";
    e.Source = "scheduler";
    e.Message = message;
    e.DataJSON = data;
    auto id = db::InsertSystemEvent(*db_, e);
    ASSERT_TRUE(id.ok()) << id.error().Message();
  }

  void ClearEvents() {
    auto st = db_->Try([](SQLite::Database& c) { c.exec("DELETE FROM system_events"); });
    ASSERT_TRUE(st.ok()) << st.error().Message();
  }

  static void ExpectFailure(const Reply& r, int status, const std::string& error) {
    EXPECT_EQ(r.status, status) << json::Dump(r.body);
    EXPECT_EQ(r.body, json::Map({{"success", false}, {"error", error}})) << json::Dump(r.body);
  }

  bus::EventBus bus_;
  SwitchEngine engine_;
  ManualClock clock_{db::Time(seconds(1'800'000'000))};
  std::atomic<int> arms_{0};
  std::unique_ptr<ActivePlanService> plans_;
  http::Router router_;
  std::string templateId_;
};

TEST_F(ActivePlanApiTest, LoadAnswersTheFreshPlanAndRefusesASecondOne) {
  const std::string templateId = CreateTemplate();
  Reply r = Call("POST", "/api/activeplan/load",
                 json::Dump(json::Map({{"templateId", templateId}, {"variableValues", json::Map({{"c1", 1}})}})));
  ASSERT_EQ(r.status, 201) << json::Dump(r.body);
  EXPECT_EQ(r.body["success"], true);
  const json::Value& plan = r.body["data"];
  EXPECT_EQ(plan["status"], "loaded");
  EXPECT_EQ(plan["runtimeState"], "{}");
  EXPECT_EQ(plan["sourceTemplateId"], templateId);
  EXPECT_EQ(json::Parse(plan["variableValues"].get<std::string>()), json::Map({{"c1", 1}}));

  const json::Value read = ReadPlan();
  EXPECT_EQ(read["data"]["id"], plan["id"]);
  EXPECT_FALSE(read.contains("lastStopReason"));
  EXPECT_FALSE(read.contains("lastStopTime"));

  // The alias loads into the same single plan.
  for (const char* group : {"/api/activeplan", "/api/active-program"}) {
    SCOPED_TRACE(group);
    ExpectFailure(Call("POST", std::string(group) + "/load", json::Dump(json::Map({{"templateId", templateId}}))), 400,
                  std::string(kPlanExists));
  }
}

TEST_F(ActivePlanApiTest, LoadRefusesABodyThatDoesNotBindBeforeLoading) {
  const std::string missing = json::RequiredFieldsText("LoadTemplateRequest", {"TemplateID"});
  struct Case {
    const char* body;
    std::string error;
  } cases[] = {
      {"{}", missing},
      {R"({"templateId": ""})", missing},
      {R"({"templateId": null, "variableValues": {}})", missing},
      {"", "EOF"},
      {R"({"templateId": 5})",
       "json: cannot unmarshal number 5 into field LoadTemplateRequest.templateId of type string"},
      {R"({"templateId": "x", "variableValues": [1]})",
       "json: cannot unmarshal array into field LoadTemplateRequest.variableValues of type map[string]interface {}"},
      {"[]", "json: cannot unmarshal array into value of type LoadTemplateRequest"},
      {R"({"templateId": "no-such-template"})", std::string(kPlanTemplateNotFound)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ExpectFailure(Call("POST", "/api/activeplan/load", c.body), 400, c.error);
  }
  ExpectFailure(Call("GET", "/api/activeplan"), 404, "No active plan found");
  ExpectFailure(Call("GET", "/api/active-program"), 404, "No active plan found");
}

TEST_F(ActivePlanApiTest, StartAnswersEngineBusyWhileARunIsReported) {
  LoadPlan();
  const automation::ActiveFlowInfo run{.FlowID = "f1",
                                       .FlowName = "Water",
                                       .SessionID = "s1",
                                       .Source = "test",
                                       .StartedAt = db::Time(seconds(1'799'999'000))};
  struct Case {
    const char* name;
    std::optional<automation::ActiveFlowInfo> info;
    json::Value activeFlow;
  } cases[] = {
      {"with the run", run, automation::ToJson(run)},
      {"without run details", std::nullopt, nullptr},
  };
  engine_.running = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine_.info = c.info;
    for (const char* path : {"/api/activeplan/start", "/api/active-program/start"}) {
      Reply r = Call("POST", path);
      EXPECT_EQ(r.status, 409) << json::Dump(r.body);
      EXPECT_EQ(r.body, json::Map({{"success", false},
                                   {"error", "ENGINE_BUSY"},
                                   {"message", std::string(kStartEngineBusy)},
                                   {"activeFlow", c.activeFlow}}));
    }
  }
  EXPECT_EQ(ReadPlan()["data"]["status"], "loaded");

  engine_.running = false;
  Reply r = Call("POST", "/api/activeplan/start");
  ASSERT_EQ(r.status, 200) << json::Dump(r.body);
  EXPECT_EQ(r.body["data"]["status"], "running");

  // The reply follows the engine at the time of the answer, whatever the refusal was.
  ExpectFailure(Call("POST", "/api/activeplan/start"), 400, std::string(kAlreadyRunning));
  engine_.running = true;
  engine_.info = run;
  r = Call("POST", "/api/activeplan/start");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body["message"], kAlreadyRunning);
  EXPECT_EQ(r.body["activeFlow"], automation::ToJson(run));
}

TEST_F(ActivePlanApiTest, PauseExtendAndResumeAnswerTheirOwnStatuses) {
  LoadPlan();
  ExpectFailure(Call("POST", "/api/activeplan/pause"), 404, std::string(kNotRunning));
  StartPlan();

  Reply r = Call("POST", "/api/activeplan/pause");
  ASSERT_EQ(r.status, 200) << json::Dump(r.body);
  EXPECT_EQ(r.body["data"]["status"], "paused");
  EXPECT_TRUE(r.body["data"].contains("pausedAt"));
  EXPECT_EQ(arms_, 1);
  ExpectFailure(Call("POST", "/api/activeplan/pause"), 404, std::string(kNotRunning));
  ExpectFailure(Call("POST", "/api/active-program/pause"), 404, std::string(kNotRunning));

  const db::Time pausedAt = *db::ParseJsonTime(r.body["data"]["pausedAt"].get<std::string>());
  r = Call("POST", "/api/activeplan/extend-pause");
  ASSERT_EQ(r.status, 200) << json::Dump(r.body);
  EXPECT_EQ(r.body["data"]["status"], "paused");
  EXPECT_EQ(*db::ParseJsonTime(r.body["data"]["pausedAt"].get<std::string>()), pausedAt + std::chrono::minutes(30));
  EXPECT_EQ(arms_, 2);

  engine_.running = true;
  r = Call("POST", "/api/activeplan/resume");
  EXPECT_EQ(r.status, 409) << json::Dump(r.body);
  EXPECT_EQ(r.body["error"], "ENGINE_BUSY");
  EXPECT_EQ(r.body["message"], kResumeEngineBusy);
  EXPECT_TRUE(r.body["activeFlow"].is_null());

  engine_.running = false;
  r = Call("POST", "/api/active-program/resume");
  ASSERT_EQ(r.status, 200) << json::Dump(r.body);
  EXPECT_EQ(r.body["data"]["status"], "running");
  EXPECT_FALSE(r.body["data"].contains("pausedAt"));

  ExpectFailure(Call("POST", "/api/activeplan/extend-pause"), 400, std::string(kNotPaused));
}

TEST_F(ActivePlanApiTest, AStoppedPlanCarriesTheNewestStopEvent) {
  LoadPlan();
  StartPlan();
  // A stop event of a plan in another state is not shown.
  AddStopEvent(db::Time(seconds(1'700'000'000)), "older", R"({"reason": "OLD"})");
  for (const char* action : {"", "/api/activeplan/pause"}) {
    if (*action != '\0') {
      ASSERT_EQ(Call("POST", action).status, 200);
    }
    const json::Value read = ReadPlan();
    EXPECT_FALSE(read.contains("lastStopReason")) << json::Dump(read);
    EXPECT_FALSE(read.contains("lastStopTime")) << json::Dump(read);
  }
  Reply r = Call("POST", "/api/activeplan/stop");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, http::OkMessage("Active plan stopped"));

  const db::Time newest = db::Time(seconds(1'750'000'000)) + std::chrono::milliseconds(789);
  struct Case {
    const char* name;
    const char* message;
    const char* data;
    json::Value reason;
  } cases[] = {
      {"reason in the data", "Program stopped", R"({"programID": "p", "reason": "USER_MANUAL_API"})",
       "USER_MANUAL_API"},
      {"a reason of another kind", "", R"({"reason": {"code": 7}})", json::Map({{"code", 7}})},
      {"a null reason falls back to the message", "Program stopped", R"({"reason": null})", "Program stopped"},
      {"data that is no object", "Program stopped", R"(["reason"])", "Program stopped"},
      {"no data", "Program stopped", "", "Program stopped"},
      {"neither reason nor message", "", R"({"programID": "p"})", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearEvents();
    AddStopEvent(newest, c.message, c.data);
    AddStopEvent(db::Time(seconds(1'700'000'000)), "older", R"({"reason": "OLD"})");
    const json::Value read = ReadPlan();
    EXPECT_EQ(read["data"]["status"], "stopped");
    EXPECT_EQ(read["lastStopReason"], c.reason) << json::Dump(read);
    ASSERT_TRUE(read["lastStopTime"].is_string()) << json::Dump(read);
    const std::string text = read["lastStopTime"];
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))"))) << text;
    auto parsed = db::ParseJsonTime(text);
    ASSERT_TRUE(parsed.ok()) << text;
    EXPECT_EQ(*parsed, std::chrono::floor<seconds>(newest));
  }

  ClearEvents();
  const json::Value read = ReadPlan();
  ASSERT_TRUE(read.contains("lastStopReason"));
  ASSERT_TRUE(read.contains("lastStopTime"));
  EXPECT_TRUE(read["lastStopReason"].is_null());
  EXPECT_TRUE(read["lastStopTime"].is_null());
}

TEST_F(ActivePlanApiTest, StopUnloadAndClearErrorAnswerMessages) {
  LoadPlan();
  struct Case {
    const char* path;
    json::Value reply;
  } cases[] = {
      {"/api/activeplan/clear-error", http::OkMessage("Active plan error cleared")},
      {"/api/active-program/stop", http::OkMessage("Active plan stopped")},
      {"/api/activeplan/unload", http::OkMessage("Active plan unloaded")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Reply r = Call("POST", c.path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.reply);
  }
  ExpectFailure(Call("GET", "/api/activeplan"), 404, "No active plan found");
  for (const char* path : {"/api/activeplan/clear-error", "/api/activeplan/unload", "/api/active-program/unload",
                           "/api/activeplan/extend-pause"}) {
    SCOPED_TRACE(path);
    ExpectFailure(Call("POST", path), 400, std::string(kNoActivePlan));
  }
  ExpectFailure(Call("POST", "/api/activeplan/pause"), 404, std::string(kNoActivePlan));
  ExpectFailure(Call("POST", "/api/activeplan/start"), 400, std::string(kNoActivePlan));
  // Unloaded, a template loads again.
  LoadPlan();
}

TEST_F(ActivePlanApiTest, EditsThroughEveryEditPathShareTheRunningGuard) {
  LoadPlan();
  StartPlan();
  const char* paths[] = {"/api/activeplan", "/api/active-program/update", "/api/active-program/schedule/anything"};
  int n = 0;
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    ExpectFailure(Call("PATCH", path, R"({"name": "x", "status": "y"})"), 400, std::string(kRunningEdit));
    const std::string name = "renamed-" + std::to_string(++n);
    Reply r = Call("PATCH", path, json::Dump(json::Map({{"name", name}})));
    ASSERT_EQ(r.status, 200) << json::Dump(r.body);
    EXPECT_EQ(r.body["data"]["name"], name);
    EXPECT_EQ(r.body["data"]["status"], "running");
    ExpectFailure(Call("PATCH", path, "[1]"), 400,
                  "json: cannot unmarshal array into value of type map[string]interface {}");
    ExpectFailure(Call("PATCH", path, ""), 400, "EOF");
  }
  ASSERT_EQ(Call("POST", "/api/activeplan/stop").status, 200);
  Reply r = Call("PATCH", "/api/active-program/schedule/anything", R"({"name": "x", "status": "y"})");
  ASSERT_EQ(r.status, 200) << json::Dump(r.body);
  EXPECT_EQ(r.body["data"]["name"], "x");
  EXPECT_EQ(r.body["data"]["status"], "y");
  EXPECT_EQ(ReadPlan()["data"]["status"], "y");
}

TEST_F(ActivePlanApiTest, VariablesAreListedAndUpdated) {
  ExpectFailure(Call("PUT", "/api/activeplan/variables", "{}"), 400, std::string(kNoActivePlan));
  Reply r = Call("GET", "/api/activeplan/variables");
  EXPECT_EQ(r.status, 500) << json::Dump(r.body);
  EXPECT_EQ(r.body["success"], false);

  LoadPlan();
  for (const char* group : {"/api/activeplan", "/api/active-program"}) {
    SCOPED_TRACE(group);
    r = Call("GET", std::string(group) + "/variables");
    ASSERT_EQ(r.status, 200) << json::Dump(r.body);
    EXPECT_EQ(r.body, http::Ok(json::Value::object()));
  }
  r = Call("PUT", "/api/activeplan/variables", R"({"t_w1_t1_f1": {"ml": 5}})");
  ASSERT_EQ(r.status, 200) << json::Dump(r.body);
  EXPECT_EQ(json::Parse(r.body["data"]["variableValues"].get<std::string>()),
            json::Map({{"t_w1_t1_f1", json::Map({{"ml", 5}})}}));
  ExpectFailure(Call("PUT", "/api/active-program/variables", R"("text")"), 400,
                "json: cannot unmarshal string into value of type map[string]interface {}");
}

TEST_F(ActivePlanApiTest, SnapshotAnswersTheTemplateAsLoaded) {
  ExpectFailure(Call("GET", "/api/activeplan/snapshot"), 400, "record not found");
  LoadPlan();
  Reply r = Call("GET", "/api/activeplan/snapshot");
  ASSERT_EQ(r.status, 200) << json::Dump(r.body);
  EXPECT_EQ(r.body["data"]["name"], "Basil");
  ASSERT_TRUE(r.body["data"]["timeSlots"].is_array());
  EXPECT_EQ(r.body["data"]["timeSlots"][0]["id"], "w1");
}

TEST_F(ActivePlanApiTest, SkipsAnswerSuccessAloneAndReachTheRuntimeState) {
  LoadPlan();
  Reply r = Call("PATCH", "/api/activeplan/slots/w1/skip", R"({"count": 2})");
  ASSERT_EQ(r.status, 200) << json::Dump(r.body);
  EXPECT_EQ(r.body, json::Map({{"success", true}}));
  r = Call("PATCH", "/api/activeplan/slots/w1/triggers/t1/skip", R"({"days": 1})");
  ASSERT_EQ(r.status, 200) << json::Dump(r.body);
  EXPECT_EQ(r.body, json::Map({{"success", true}}));

  const json::Value state = json::Parse(ReadPlan()["data"]["runtimeState"].get<std::string>());
  const json::Value& w1 = state["windowStates"]["w1"];
  EXPECT_EQ(w1["status"], "skipped");
  EXPECT_EQ(w1["skipCount"], 2);
  EXPECT_TRUE(w1["triggerSkips"].contains("t1")) << json::Dump(state);

  struct Case {
    const char* path;
    const char* body;
    std::string error;
  } refused[] = {
      {"/api/activeplan/slots/w1/skip", "", "EOF"},
      {"/api/activeplan/slots/w1/skip", R"({"count": "2"})",
       "json: cannot unmarshal string into field SlotSkipRequest.count of type int64"},
      {"/api/activeplan/slots/w1/skip", R"({"count": 1.5})",
       "json: cannot unmarshal number 1.5 into field SlotSkipRequest.count of type int64"},
      {"/api/activeplan/slots/w1/triggers/t1/skip", "[]",
       "json: cannot unmarshal array into value of type TriggerSkipRequest"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    ExpectFailure(Call("PATCH", c.path, c.body), 400, c.error);
  }

  ASSERT_EQ(Call("POST", "/api/activeplan/unload").status, 200);
  for (const char* path : {"/api/activeplan/slots/w1/skip", "/api/activeplan/slots/w1/triggers/t1/skip"}) {
    SCOPED_TRACE(path);
    r = Call("PATCH", path, "{}");
    EXPECT_EQ(r.status, 500) << json::Dump(r.body);
    EXPECT_EQ(r.body["success"], false);
  }
}

TEST_F(ActivePlanApiTest, SaveAsTemplateAnswersByMode) {
  LoadPlan();
  struct Case {
    const char* body;
    int status;
    std::string error;  // empty: success
  } cases[] = {
      {R"({"mode": "create_new", "name": "Basil copy", "description": "kept"})", 201, ""},
      {R"({"mode": "overwrite", "description": "renewed"})", 200, ""},
      {R"({"mode": "Overwrite"})", 400, std::string(kBadSaveMode)},
      {R"({"mode": "create_new"})", 400, "template name cannot be empty"},
      {R"({"name": "n"})", 400, json::RequiredFieldsText("SaveAsTemplateRequest", {"Mode"})},
      {R"({"mode": ""})", 400, json::RequiredFieldsText("SaveAsTemplateRequest", {"Mode"})},
      {"", 400, "EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = Call("POST", "/api/activeplan/save-as-template", c.body);
    if (!c.error.empty()) {
      ExpectFailure(r, c.status, c.error);
      continue;
    }
    ASSERT_EQ(r.status, c.status) << json::Dump(r.body);
    EXPECT_EQ(r.body["success"], true);
    EXPECT_TRUE(r.body["data"]["id"].is_string());
  }
  Reply r = Call("POST", "/api/active-program/save-as-template", R"({"mode": "create_new", "name": "Second"})");
  ASSERT_EQ(r.status, 201) << json::Dump(r.body);
  EXPECT_EQ(r.body["data"]["name"], "Second");
  EXPECT_EQ(r.body["data"]["description"], "");
}

TEST_F(ActivePlanApiTest, TheAliasLacksSnapshotSkipsAndTheGroupEdit) {
  LoadPlan();
  struct Case {
    const char* method;
    const char* path;
  } cases[] = {
      {"GET", "/snapshot"},
      {"PATCH", ""},
      {"PATCH", "/slots/w1/skip"},
      {"PATCH", "/slots/w1/triggers/t1/skip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const char* body = *c.method == 'G' ? "" : R"({"count": 1, "days": 1})";
    EXPECT_EQ(Call(c.method, std::string("/api/active-program") + c.path, body).status, 404);
    EXPECT_EQ(Call(c.method, std::string("/api/activeplan") + c.path, body).status, 200);
  }
  for (const char* path : {"/crash-report", "/crash-resolve"}) {
    SCOPED_TRACE(path);
    const bool get = std::string(path) == "/crash-report";
    EXPECT_EQ(Call(get ? "GET" : "POST", std::string("/api/active-program") + path, R"({"action":"x"})").status, 404);
  }
  // The edit paths of the alias are not under the main group.
  EXPECT_EQ(Call("PATCH", "/api/activeplan/update", "{}").status, 404);
  EXPECT_EQ(Call("PATCH", "/api/activeplan/schedule/x", "{}").status, 404);
}

TEST_F(ActivePlanApiTest, RunRoutesWithoutAScheduler) {
  LoadPlan();
  for (const char* group : {"/api/activeplan", "/api/active-program"}) {
    SCOPED_TRACE(group);
    ExpectFailure(Call("POST", std::string(group) + "/slots/w1/triggers/t1/force-run"), 422,
                  std::string(kSchedulerMissing));
    // Answered before the body is read.
    ExpectFailure(Call("POST", std::string(group) + "/manual-flow", "not json"), 500, "Scheduler is not initialized");
    Reply tick = Call("POST", std::string(group) + "/tick");
    EXPECT_EQ(tick.status, 200);
    EXPECT_EQ(tick.body["message"], "Evaluation cycle triggered");
  }
}

TEST_F(ActivePlanApiTest, TheCrashReportAndItsResolution) {
  ExpectFailure(Call("GET", "/api/activeplan/crash-report"), 404, "No active plan found");
  LoadPlan();
  Reply none = Call("GET", "/api/activeplan/crash-report");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, json::Map({{"success", true}, {"data", nullptr}}));
  ExpectFailure(Call("POST", "/api/activeplan/crash-resolve", R"({"action":"ignore"})"), 500,
                std::string(kNoCrashReport));

  ASSERT_TRUE(plans_
                  ->MutatePlan([](db::ActivePlan& p) -> Status {
                    p.Status = "paused";
                    p.RuntimeState = R"({"windowStates":{"w1":{"status":"active","activeTriggerId":"t1"}},
                        "crashInfo":{"slotId":"w1","triggerId":"t1","preCrashStatus":"running","resolved":false}})";
                    return {};
                  })
                  .ok());
  Reply report = Call("GET", "/api/activeplan/crash-report");
  EXPECT_EQ(report.status, 200);
  EXPECT_EQ(report.body["data"]["slotId"], "w1");
  EXPECT_EQ(report.body["data"]["resolved"], false);
  EXPECT_EQ(report.body["data"]["switchedDevices"], json::Value::array());

  EXPECT_EQ(Call("POST", "/api/activeplan/crash-resolve", "{}").status, 400);
  EXPECT_EQ(Call("POST", "/api/activeplan/crash-resolve", R"({"action":""})").status, 400);
  ExpectFailure(Call("POST", "/api/activeplan/crash-resolve", R"({"action":"resume"})"), 500,
                "Scheduler is not initialized");
  // Any other text only resolves the report: the plan stays paused.
  Reply other = Call("POST", "/api/activeplan/crash-resolve", R"({"action":"later"})");
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.body["message"], "Crash resolved successfully");
  EXPECT_EQ(ReadPlan()["data"]["status"], "paused");
  EXPECT_EQ(Call("GET", "/api/activeplan/crash-report").body["data"]["resolved"], true);

  ASSERT_TRUE(plans_
                  ->MutatePlan([](db::ActivePlan& p) -> Status {
                    p.RuntimeState = "{not json";
                    return {};
                  })
                  .ok());
  ExpectFailure(Call("GET", "/api/activeplan/crash-report"), 400, "Failed to parse runtime state");
}

}  // namespace
}  // namespace vm::scheduling
