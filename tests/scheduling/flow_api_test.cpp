/*
 * Sends HTTP-shaped requests straight into a router that holds the flow routes, with a migrated
 * database and an automation service over recording hardware behind it, and checks the status and
 * JSON that come back. Requests go through the fixture's Call, while Exec and Count reach past the
 * routes to plant rows or look at what a request left in the tables. Steps inside a test build on
 * one another, so a flow saved, deleted or started early decides what later requests answer. The
 * tests cover saving, copying and deleting, time-out decoding, import, usage statistics, manual
 * runs and the clearing of history.
 */
#include "scheduling/flow_api.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "automation/engine_fakes.h"
#include "automation_service/automation_service.h"
#include "core/bus.h"
#include "db/db_fixture.h"
#include "db/flow_store.h"
#include "http/router.h"

namespace vm::scheduling {
namespace {

// Rebuilds the whole stack for each test, so no flow, trace or running session carries over from
// one to the next. The service and the routes are both given the base fixture's database, which
// therefore has to be set up before them and torn down after them.
class FlowApiTest : public db::MigratedDbTest {
 protected:
  void SetUp() override {
    MigratedDbTest::SetUp();
    // Comes after the base SetUp because db_ is dereferenced here. The recording adapter stands in
    // for hardware, and the clock is left unset.
    automation_ = std::make_unique<automation::AutomationService>(automation::AutomationService::Options{
        .db = *db_, .bus = bus_, .hardware = std::make_shared<automation::testing::RecordingAdapter>(), .clock = {}});
    RegisterFlowRoutes(router_.Prefix("/api/flows"), *db_, *automation_);
  }
  void TearDown() override {
    // The service is shut down and destroyed while the database it was given still exists; the
    // base TearDown comes last for that reason. The router still holds the routes made with this
    // service, so no request may be sent after this point.
    automation_->Shutdown();
    automation_.reset();
    MigratedDbTest::TearDown();
  }

  // Builds the request by hand and dispatches it in the calling thread, with no socket involved.
  // The JSON content type is set on every request, those without a body included.
  http::Response Call(const std::string& method, const std::string& path, const std::string& body = "") {
    http::Request req;
    req.method = method;
    const auto q = path.find('?');
    // With no '?' the position is npos and substr keeps the whole path. For
    // "/api/flows?deleted=true" the path becomes "/api/flows" and rawQuery "deleted=true", while
    // target keeps the full text.
    req.path = path.substr(0, q);
    if (q != std::string::npos) req.rawQuery = path.substr(q + 1);
    req.target = path;
    req.body = body;
    req.headers["content-type"] = "application/json";
    return router_.Dispatch(req);
  }
  static json::Value Json(const http::Response& r) { return json::Parse(r.body); }

  // A failed statement is a fatal failure that returns only from this helper; the test that called
  // it goes on to its next line.
  void Exec(const std::string& sql) { ASSERT_TRUE(db_->Exec(sql).ok()) << sql; }
  // Runs a query that yields a single number. A failed query gives -1, which no COUNT(*) can
  // equal, so the caller's expectation fails instead of passing by accident.
  long Count(const std::string& sql) {
    auto n = db_->Try([&](SQLite::Database& c) { return c.execAndGet(sql).getInt64(); });
    return n ? static_cast<long>(*n) : -1;
  }

  // Declared before automation_, so by reverse destruction order the bus outlives the service that
  // was given it.
  bus::EventBus bus_;
  http::Router router_;
  std::unique_ptr<automation::AutomationService> automation_;
};

// Only the two nodes; the test that uses them adds the edge from s to e itself.
constexpr const char* kStartEnd =
    R"([{"id":"s","type":"START","position":{"x":0,"y":0}},{"id":"e","type":"END","position":{"x":0,"y":0}}])";

TEST_F(FlowApiTest, SaveReadCopyDeleteRestore) {
  // The body's id decides, not the path's; empty verdict and time-out action take their defaults.
  http::Response saved = Call("PUT", "/api/flows/other", R"({"id":"f1","name":"Dose","validationStatus":""})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(Json(saved), json::Map({{"success", true}, {"id", "f1"}}));
  json::Value f = Json(Call("GET", "/api/flows/f1"));
  EXPECT_EQ(f["validationStatus"], "VALID");
  EXPECT_EQ(f["onTimeout"], "PAUSE");
  EXPECT_EQ(f["nodes"], json::Value::array());
  EXPECT_EQ(f["executionCount"], 0);
  // A flow that has never run leaves the key out altogether, so a client must not expect a null
  // here.
  EXPECT_FALSE(f.contains("lastExecutedAt"));
  EXPECT_EQ(f["usedIn"], json::Value::array());

  // Overwriting stores what is sent, empty texts included.
  ASSERT_EQ(Call("POST", "/api/flows", R"({"id":"f1","name":"Dose","onTimeout":"","nodes":null})").status, 200);
  f = Json(Call("GET", "/api/flows/f1"));
  EXPECT_EQ(f["onTimeout"], "");
  // A null that is sent comes back as null, whereas the first save left nodes out and read back an
  // empty array.
  EXPECT_TRUE(f["nodes"].is_null());

  // A null error means only the 400 is checked, as for the body that is not JSON, whose message is
  // left open.
  const struct {
    const char* body;
    const char* error;
  } bad[] = {
      {R"({"name":"x"})",
       "Invalid JSON: Key: 'FlowUpsertRequest.ID' Error:Field validation for 'ID' failed on the 'required' tag"},
      {R"({"id":"f2","timeoutSec":"5"})",
       "Invalid JSON: json: cannot unmarshal string into field "
       "FlowUpsertRequest.timeoutSec of type int"},
      {"not json", nullptr},
  };
  for (const auto& c : bad) {
    http::Response r = Call("POST", "/api/flows", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    if (c.error != nullptr) {
      EXPECT_EQ(Json(r)["error"], c.error) << c.body;
    }
  }

  // f1 holds an empty onTimeout since the overwrite above, so the PAUSE expected of the copy
  // cannot have been carried over from it.
  http::Response copy = Call("POST", "/api/flows/f1/duplicate", R"({"name":"Dose copy"})");
  ASSERT_EQ(copy.status, 200) << copy.body;
  EXPECT_NE(Json(copy)["id"], "f1");
  EXPECT_EQ(Json(copy)["name"], "Dose copy");
  EXPECT_EQ(Json(copy)["onTimeout"], "PAUSE");  // inserted: the default again
  EXPECT_EQ(Call("POST", "/api/flows/nope/duplicate", "{}").status, 404);

  ASSERT_EQ(Call("DELETE", "/api/flows/f1").status, 200);
  EXPECT_EQ(Call("GET", "/api/flows/f1").status, 404);
  // Two flows are stored by now, f1 and its copy. A size of one shows that deleted=true lists the
  // deleted flows alone and does not add them to the live ones.
  EXPECT_EQ(Json(Call("GET", "/api/flows?deleted=true")).size(), 1u);
  EXPECT_EQ(Json(Call("GET", "/api/flows")).size(), 1u);  // the copy
  ASSERT_EQ(Call("POST", "/api/flows/f1/restore").status, 200);
  EXPECT_EQ(Call("GET", "/api/flows/f1").status, 200);
  EXPECT_EQ(Call("POST", "/api/flows/nope/restore").status, 404);
  ASSERT_EQ(Call("DELETE", "/api/flows/f1/hard").status, 200);
  // Counted in the table, because GET answers 404 for a soft-deleted flow too and could not tell
  // the two deletions apart.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM flows WHERE id = 'f1'"), 0);
}

// Outside JSON carries every number as a double: a whole one is the integer field, written 5 or
// 5.0; a fraction, a number past the field's range and a text are the decoder's refusals.
TEST_F(FlowApiTest, ATimeOutIsAWholeNumberOfSecondsHoweverItIsWritten) {
  // The values are raw JSON text pasted into the bodies, so "5.0" keeps its decimal point and the
  // quoted 5 arrives as a string.
  const struct {
    const char* value;
    std::int64_t saved;  // when `error` is null
    const char* error;   // the decoder's text after "json: cannot unmarshal "
  } cases[] = {
      {"0", 0, nullptr},
      {"1", 1, nullptr},
      {"30", 30, nullptr},
      {"5.0", 5, nullptr},
      {"-1", -1, nullptr},
      {"5.5", 0, "number 5.5 into field %s.timeoutSec of type int"},
      {"1e30", 0, "number 1e+30 into field %s.timeoutSec of type int"},
      {"\"5\"", 0, "string into field %s.timeoutSec of type int"},
      {"true", 0, "bool into field %s.timeoutSec of type int"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The counter goes up here, before the id is built, so name and id share a number. The third
    // case, 30, becomes f3, which the export step after the loop relies on; moving the cases
    // breaks it.
    const std::string name = "Flow " + std::to_string(++n);
    const std::string id = "f" + std::to_string(n);
    http::Response saved =
        Call("POST", "/api/flows", R"({"id":")" + id + R"(","name":")" + name + R"(","timeoutSec":)" + c.value + "}");
    // The suffix keeps the name apart from the flow just saved, since import refuses a live name.
    // The x delimiter is needed because the text itself contains a closing parenthesis followed by
    // a quote, which would end a plain raw string.
    http::Response imported =
        Call("POST", "/api/flows/import", R"({"name":")" + name + R"x( (Imported)","timeoutSec":)x" + c.value + "}");
    if (c.error == nullptr) {
      ASSERT_EQ(saved.status, 200) << c.value << ": " << saved.body;
      EXPECT_EQ(Json(Call("GET", "/api/flows/" + id))["timeoutSec"], c.saved) << c.value;
      ASSERT_EQ(imported.status, 201) << c.value << ": " << imported.body;
      // Import answers with the id of the new flow, so the read-back uses that one and not the id
      // of the saved flow.
      EXPECT_EQ(Json(Call("GET", "/api/flows/" + Json(imported)["id"].get<std::string>()))["timeoutSec"], c.saved)
          << c.value;
      continue;
    }
    // Puts the name of the request's record in place of %s, so one table row serves both routes:
    // the quoted 5 gives "string into field FlowUpsertRequest.timeoutSec of type int" for the save
    // and FlowImportRequest for the import. It needs a non-null error, which the branch above
    // ensures.
    auto text = [&](const char* record) {
      std::string t = std::string("Invalid JSON: json: cannot unmarshal ") + c.error;
      t.replace(t.find("%s"), 2, record);
      return t;
    };
    EXPECT_EQ(saved.status, 400) << c.value;
    EXPECT_EQ(Json(saved)["error"], text("FlowUpsertRequest")) << c.value;
    EXPECT_EQ(imported.status, 400) << c.value;
    EXPECT_EQ(Json(imported)["error"], text("FlowImportRequest")) << c.value;
    // A refused save must leave no row behind.
    EXPECT_EQ(Call("GET", "/api/flows/" + id).status, 404) << c.value;
  }
  // What GET answers of a flow imports again with its time-out, as the web UI's export file does.
  json::Value exported = Json(Call("GET", "/api/flows/f3"));
  // Flow 3 is still live, so importing the export under its own name would answer 409.
  exported["name"] = "Flow 3 again";
  http::Response again = Call("POST", "/api/flows/import", json::Dump(exported));
  ASSERT_EQ(again.status, 201) << again.body;
  EXPECT_EQ(Json(Call("GET", "/api/flows/" + Json(again)["id"].get<std::string>()))["timeoutSec"], 30);
}

TEST_F(FlowApiTest, ImportRefusesANameThatIsLiveInAnyLetterCase) {
  ASSERT_EQ(Call("POST", "/api/flows", R"({"id":"p","name":"PUMP"})").status, 200);
  http::Response dup = Call("POST", "/api/flows/import", R"({"name":"Pump"})");
  EXPECT_EQ(dup.status, 409);
  // Compared as raw text, so an added field or a change in spacing fails here as well.
  EXPECT_EQ(dup.body, R"({"error":"FLOW_NAME_EXISTS"})");

  ASSERT_EQ(Call("DELETE", "/api/flows/p").status, 200);  // a deleted flow does not count
  // The imported isValid is not just stored: false has to come back as the verdict INVALID and as
  // an inactive flow.
  http::Response in = Call("POST", "/api/flows/import", R"({"name":"Pump","isValid":false,"nodes":[]})");
  ASSERT_EQ(in.status, 201) << in.body;
  json::Value f = Json(Call("GET", "/api/flows/" + Json(in)["id"].get<std::string>()));
  EXPECT_EQ(f["validationStatus"], "INVALID");
  EXPECT_EQ(f["isActive"], false);
  EXPECT_EQ(Call("POST", "/api/flows/import", R"({"description":"no name"})").status, 400);
}

TEST_F(FlowApiTest, ListsStatisticsAndTheTemplatesThatUseAFlow) {
  ASSERT_EQ(Call("POST", "/api/flows", R"({"id":"f1","name":"A"})").status, 200);
  // Three rows name f1 but they belong to two sessions, so the executionCount expected below is 2:
  // sessions are counted, not trace rows. The row of s3 has an empty flow id and belongs to no
  // flow.
  Exec(
      "INSERT INTO execution_traces (session_id, flow_id, timestamp, event_type) VALUES "
      "('s1', 'f1', '2026-01-01 10:00:00', 'LOG'), ('s1', 'f1', '2026-01-01 10:00:01', 'LOG'), "
      "('s2', 'f1', '2026-01-02 09:00:00', 'LOG'), ('s3', '', '2026-01-03 09:00:00', 'LOG')");
  // T1 names f1 in two windows (a fallback and a trigger's action): listed once. T2 is the source
  // of the loaded plan. A deleted template and a broken configuration count for nothing.
  Exec(R"(INSERT INTO templates (id, name, configuration, created_at, updated_at) VALUES
       ('t1', 'Veg', '{"timeSlots":[{"fallbackFlowIds":["f1"]},{"triggers":[{"actions":[{"flowId":"f1"},{"flowId":""}]}]}]}',
        datetime('now'), datetime('now')),
       ('t2', 'Bloom', '{"timeSlots":[{"triggers":[{"actions":[{"flowId":"f1"}]}]}]}', datetime('now'), datetime('now')),
       ('t3', 'Gone', '{"timeSlots":[{"fallbackFlowIds":["f1"]}]}', datetime('now'), datetime('now')),
       ('t4', 'Broken', 'not json', datetime('now'), datetime('now')))");
  // Until this update t3 names f1 just as the others do, so only the deletion mark keeps it out of
  // usedIn.
  Exec("UPDATE templates SET deleted_at = datetime('now') WHERE id = 't3'");
  // A plan that is merely loaded, not running, is enough to make its source template t2 count as
  // active.
  Exec(
      "INSERT INTO active_plans (id, source_template_id, name, status, definition_snapshot, created_at) "
      "VALUES ('p1', 't2', 'Plan', 'loaded', '{}', datetime('now'))");
  json::Value list = Json(Call("GET", "/api/flows"));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["executionCount"], 2);
  EXPECT_TRUE(list[0]["lastExecutedAt"].is_string());
  // JSON arrays compare in order, so Veg before Bloom is part of what is checked.
  EXPECT_EQ(list[0]["usedIn"], json::Parse(R"([{"id":"t1","isActive":false,"name":"Veg"},
                                               {"id":"t2","isActive":true,"name":"Bloom"}])"));
  json::Value one = Json(Call("GET", "/api/flows/f1"));
  EXPECT_EQ(one["executionCount"], 2);
  EXPECT_EQ(one["usedIn"], list[0]["usedIn"]);
}

TEST_F(FlowApiTest, RunNowRefusesWhileAPlanRunsAndFindsOnlyLiveFlows) {
  ASSERT_EQ(Call("POST", "/api/flows",
                 std::string(R"({"id":"f1","name":"A","nodes":)") + kStartEnd +
                     R"(,"edges":[{"id":"1","source":"s","target":"e"}]})")
                .status,
            200);
  EXPECT_EQ(Call("POST", "/api/flows/nope/run").status, 404);
  http::Response run = Call("POST", "/api/flows/f1/run");
  ASSERT_EQ(run.status, 200) << run.body;
  EXPECT_EQ(Json(run)["message"], "Flow started");
  EXPECT_EQ(Json(run)["sessionId"].get<std::string>().size(), 36u);

  // The planted row alone causes the refusal; no plan is started. Its status is 'running', unlike
  // the 'loaded' plan of the statistics test.
  Exec(
      "INSERT INTO active_plans (id, source_template_id, name, status, definition_snapshot, created_at) "
      "VALUES ('p1', 't1', 'Plan', 'running', '{}', datetime('now'))");
  http::Response refused = Call("POST", "/api/flows/f1/run");
  // The 409 and its text set this refusal apart from a busy engine, which answers 500.
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(Json(refused)["error"], "Cannot run manual flow while an active program is running");
}

TEST_F(FlowApiTest, ClearingAFlowsHistoryLeavesOtherFlowsAndRunningSessions) {
  // These rows carry no flow id; a session is tied to a flow only through its traces. 'lonely'
  // gets no trace below, so nothing connects it to flow A.
  Exec(
      "INSERT INTO sessions (id, type, status, start_time) VALUES "
      "('a1', 'FLOW', 'COMPLETED', '2026-01-01'), ('a2', 'TEST', 'RUNNING', '2026-01-01'), "
      "('b1', 'FLOW', 'COMPLETED', '2026-01-01'), ('lonely', 'FLOW', 'COMPLETED', '2026-01-01')");
  Exec(
      "INSERT INTO execution_traces (session_id, flow_id, timestamp, event_type) VALUES "
      "('a1', 'A', '2026-01-01', 'LOG'), ('a2', 'A', '2026-01-01', 'LOG'), ('b1', 'B', '2026-01-01', 'LOG')");
  http::Response r = Call("DELETE", "/api/flows/A/history");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Json(r), json::Map({{"success", true}, {"message", "Flow execution history cleared successfully"}}));
  // The trace of the running session a2 goes as well; only its session row is kept.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM execution_traces WHERE flow_id = 'A'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sessions WHERE id = 'a1'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sessions WHERE id = 'a2'"), 1);      // still running
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sessions WHERE id = 'b1'"), 1);      // another flow's
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sessions WHERE id = 'lonely'"), 1);  // not this request's
}

TEST_F(FlowApiTest, TheRunningFlowCannotBeSavedOthersCan) {
  // The run stays in the WAIT node, which keeps the flow executing through the requests below.
  const std::string waiting =
      R"({"id":"busy","name":"Hold","nodes":[{"id":"s","type":"START"},{"id":"w","type":"WAIT","params":{"duration":30}}],)"
      R"("edges":[{"id":"1","source":"s","target":"w"}]})";
  ASSERT_EQ(Call("POST", "/api/flows", waiting).status, 200);
  ASSERT_EQ(Call("POST", "/api/flows", R"({"id":"idle","name":"Other"})").status, 200);
  ASSERT_EQ(Call("POST", "/api/flows/busy/run").status, 200);
  // Without a run in progress the refusals below would prove nothing, so the test stops here if it
  // has already ended.
  ASSERT_TRUE(automation_->IsRunning());

  // Sends the stored definition again unchanged, so the content cannot be the reason for the
  // refusal.
  http::Response refused = Call("PUT", "/api/flows/busy", waiting);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(Json(refused)["error"], "FLOW_CURRENTLY_EXECUTING");
  EXPECT_EQ(Json(refused)["message"],
            "Cannot modify flow while it is actively executing. Please wait for the current cycle to finish or pause "
            "the program.");
  EXPECT_EQ(Call("PUT", "/api/flows/idle", R"({"id":"idle","name":"Renamed"})").status, 200);
  // Saving idle is allowed while busy runs, but starting it is not: the engine takes one run at a
  // time.
  http::Response busy = Call("POST", "/api/flows/idle/run");
  EXPECT_EQ(busy.status, 500);
  EXPECT_EQ(Json(busy)["error"], "automation engine is busy");
  automation_->Stop("test");
}

}  // namespace
}  // namespace vm::scheduling
