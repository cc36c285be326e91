// Flow runs through /api/automation against the real server: test runs, the refusals, stop, and
// what the browser and the history tables see of a run. Flows and plans are made through the REST
// API, as the web UI makes them.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "flow_rows.h"
#include "harness.h"
#include "ws_listener.h"

namespace vm::e2e {
namespace {

using namespace std::chrono_literals;

// Drives a freshly started server over HTTP and checks a flow run from three sides: the reply to
// the request, the messages pushed over the WebSocket, and the rows left in the database. A flow
// is stored as JSON nodes and edges, then started by its id, and the run is known afterwards by
// the context id "test_" plus that flow id, which is also its session id. A run goes on after the
// start request has been answered, so later effects are polled with WaitFor or WaitForMessage
// instead of being read once. Where messages matter, the listener is opened before the start so
// that the first ones are not missed.
constexpr const char* kStartLogEnd =
    R"([{"id":"s","type":"START","position":{"x":0,"y":0},"params":{"label":"Begin"}},
        {"id":"l","type":"LOG","position":{"x":0,"y":0},"params":{"label":"Say","message":"hello"}},
        {"id":"e","type":"END","position":{"x":0,"y":0},"params":{"label":"Done"}}])";
constexpr const char* kStartLogEndEdges =
    R"([{"id":"1","source":"s","target":"l"},{"id":"2","source":"l","target":"e"}])";
// The WAIT node between START and END keeps the run alive while a test sends further requests
// against a busy engine; with a START, LOG, END flow the run could be over before the second
// request arrives.
constexpr const char* kStartWaitEnd =
    R"([{"id":"s","type":"START","position":{"x":0,"y":0},"params":{}},
        {"id":"w","type":"WAIT","position":{"x":0,"y":0},"params":{"label":"Hold","duration":30}},
        {"id":"e","type":"END","position":{"x":0,"y":0},"params":{}}])";
constexpr const char* kStartWaitEndEdges =
    R"([{"id":"1","source":"s","target":"w"},{"id":"2","source":"w","target":"e"}])";

// Gives each test its own server, because googletest builds a new fixture object per test. The
// tests rely on this: some count rows over whole tables and expect exactly 0 or 100, which rows
// from another test would upset.
class AutomationE2E : public ::testing::Test {
 protected:
  void SetUp() override { srv_.StartHealthy(); }

  void PutFlow(const std::string& id, const std::string& nodes, const std::string& edges) {
    // The e2e:: qualifier is needed: inside the class the plain name finds this three-argument
    // member, which hides the namespace function taking the server as well.
    e2e::PutFlow(srv_, id, nodes, edges);
  }
  long Count(const std::string& sql) { return CountRows(srv_, sql); }

  // The body defaults to an empty JSON object, so endpoints that take no arguments still receive
  // valid JSON with the JSON header.
  HttpReply Post(const std::string& path, const std::string& body = "{}") {
    return Http("POST", srv_.Url(path), body, kJson);
  }

  ServerProcess srv_;
};

TEST_F(AutomationE2E, IdleEndpointsAnswerWithoutARun) {
  HttpReply pause = Post("/api/automation/pause");
  EXPECT_EQ(pause.status, 400);
  EXPECT_EQ(Body(pause), json::Map({{"error", "no active engine"}}));
  HttpReply resume = Post("/api/automation/resume");
  EXPECT_EQ(resume.status, 400);
  EXPECT_EQ(Body(resume), json::Map({{"error", "no active engine"}}));
  // Unlike pause and resume, which answer 400 without an engine, stop succeeds when there is
  // nothing to stop, so a client may send it at any time.
  HttpReply stop = Post("/api/automation/stop");
  EXPECT_EQ(stop.status, 200);
  EXPECT_EQ(Body(stop), json::Map({{"status", "stopped"}}));
  HttpReply active = Http("GET", srv_.Url("/api/automation/active-flow"));
  // Compared as raw text, so key order and spacing count here; the checks through Body() compare
  // parsed values instead.
  EXPECT_EQ(active.body, R"({"activeFlow":null,"isRunning":false})");
  HttpReply status = Http("GET", srv_.Url("/api/automation/test/status"));
  EXPECT_EQ(status.status, 400);
  EXPECT_EQ(Body(status)["error"], "flowId or contextId is required");
  HttpReply run = Post("/api/automation/test/run");
  EXPECT_EQ(run.status, 400);
  EXPECT_EQ(Body(run)["error"], "contextId is required");
  // Cleanup is accepted without naming a context and with none present, and still reports
  // "cleaned".
  HttpReply cleanup = Post("/api/automation/test/cleanup", "{}");
  EXPECT_EQ(Body(cleanup), json::Map({{"status", "cleaned"}}));
}

TEST_F(AutomationE2E, ATestRunIsStreamedAndRecorded) {
  PutFlow("f1", kStartLogEnd, kStartLogEndEdges);
  WsListener ws(srv_);
  ASSERT_TRUE(ws.Welcomed());

  HttpReply start = Post("/api/automation/test/start", R"({"flowId":"f1","execute":true})");
  ASSERT_EQ(start.status, 200) << start.body;
  // For flow "f1" the context id is "test_f1". The same text serves below as the sessionId of the
  // messages and as the id of the sessions row.
  EXPECT_EQ(Body(start), json::Map({{"status", "prepared"}, {"contextId", "test_f1"}, {"started", true}}));

  // Builds a predicate for one message type of this run. The inner lambda copies the pointer,
  // since the parameter is gone once ofRun returns; the string literals it points to live for the
  // whole program. A message lacking either key yields "" and simply does not match.
  auto ofRun = [](const char* type) {
    return
        [type](const json::Value& m) { return m.value("type", "") == type && m.value("sessionId", "") == "test_f1"; };
  };
  for (const char* type : {"NODE_START", "NODE_SUCCESS"}) EXPECT_TRUE(ws.WaitForMessage(ofRun(type), 10s)) << type;
  // The handle has to be checked too: a run that reaches END pushes two FLOW_FINISH messages, one
  // with handle "exit" and one with "stopped". Matching on the type alone could accept the wrong
  // one.
  ASSERT_TRUE(ws.WaitForMessage(
      [](const json::Value& m) {
        return m.value("type", "") == "FLOW_FINISH" && m.value("handle", "") == "stopped" &&
               m.value("sessionId", "") == "test_f1";
      },
      10s))
      << ws.All();
  // The log line comes once from the live stream and once from the bus.
  EXPECT_TRUE(WaitFor([&] {
    // The count starts from zero on every poll, because ws.Messages() is walked from its beginning
    // each time.
    int logs = 0;
    for (const json::Value& m : ws.Messages()) logs += m.value("type", "") == "LOG" ? 1 : 0;
    return logs == 2;
  })) << ws.All();

  // The history is polled separately from the messages, since seeing FLOW_FINISH does not show
  // that the session row has already been closed.
  EXPECT_TRUE(WaitFor([&] {
    return Count(
               "SELECT COUNT(*) FROM sessions WHERE id = 'test_f1' AND status = 'COMPLETED' AND end_time IS NOT "
               "NULL") == 1;
  }));
  // The context row exists only for the duration of the run; its removal is what leaves the table
  // empty again.
  EXPECT_TRUE(WaitFor([&] { return Count("SELECT COUNT(*) FROM active_flow_contexts") == 0; }));
  EXPECT_GT(Count("SELECT COUNT(*) FROM execution_traces WHERE session_id = 'test_f1' AND event_type = 'LOG'"), 0);
}

// What a traced run leaves behind, byte for byte: its rows of the history, ordered as written,
// and every /ws text of the run (both streams; the order between them is not fixed, so they are
// compared sorted). Only the times are masked.
TEST_F(AutomationE2E, ATracedRunRecordsAndPushesExactlyTheseTexts) {
  // The numbers are chosen to exercise each option. x is unset and counts as 0, so ADD gives 0 +
  // 2.5 = 2.5; MULTIPLY by -3 gives -7.5, and absoluteValue turns that into 7.5. These values
  // reappear as leftValue and result in the expected texts below.
  PutFlow("f1",
          Nodes({Node("s", "START", {{"label", "Begin"}}),
                 Node("m1", "MATH_VARIABLE",
                      {{"label", "Add"}, {"targetVariable", "x"}, {"operation", "ADD"}, {"operandValue", 2.5}}),
                 Node("l", "LOG", {{"label", "Say"}, {"message", "x is {{x}}"}}),
                 Node("m2", "MATH_VARIABLE",
                      {{"label", "Times"},
                       {"targetVariable", "x"},
                       {"operation", "MULTIPLY"},
                       {"operandValue", -3},
                       {"absoluteValue", true}}),
                 Node("e", "END", {{"label", "Done"}})}),
          Chain({"s", "m1", "l", "m2", "e"}));
  WsListener ws(srv_);
  ASSERT_TRUE(ws.Welcomed());
  ASSERT_EQ(Post("/api/automation/test/start", R"({"flowId":"f1","execute":true})").status, 200);
  // Both conditions must hold in the same poll before the history is read, so that the run is
  // closed and its context gone by then.
  ASSERT_TRUE(WaitFor([&] {
    return Count("SELECT COUNT(*) FROM sessions WHERE id = 'test_f1' AND status = 'COMPLETED'") == 1 &&
           Count("SELECT COUNT(*) FROM active_flow_contexts") == 0;
  }));

  // Matches a quoted time key with either a number or a quoted string as its value, and the
  // replacement keeps the key through $1: "timestamp":1234 becomes "timestamp":0. The key's own
  // quotes are part of the pattern, so a longer key that merely contains "time" is left alone.
  const std::regex times(R"re("(timestamp|time|startedAt|endedAt)":(\d+|"[^"]*"))re");
  auto masked = [&](const std::string& text) { return std::regex_replace(text, times, "\"$1\":0"); };

  std::vector<std::string> rows;
  {
    // A second, read-only connection to the database of the running server. The busy timeout lets
    // a read wait up to 5 seconds for a lock instead of failing at once, and the enclosing block
    // closes the connection before the test goes on.
    SQLite::Database db(srv_.Dir() + "/vornamarksDB.db", SQLite::OPEN_READONLY);
    db.setBusyTimeout(5000);
    SQLite::Statement q(db,
                        "SELECT flow_id, event_type, node_id, node_label, handle, message, data_json FROM "
                        "execution_traces WHERE session_id = 'test_f1' ORDER BY id");
    while (q.executeStep()) {
      std::string row;
      // The separator goes before each column but the first, so empty columns stay visible: a row
      // with no handle and no message reads "Begin |  |  | {}".
      for (int i = 0; i < q.getColumnCount(); ++i) row += (i ? " | " : "") + q.getColumn(i).getString();
      rows.push_back(masked(row));
    }
  }
  // Eleven rows: a start and an end for each of the five nodes, plus the LOG. The math nodes have
  // no row of their own kind here; their operands and result are in the data of BLOCK_END.
  const std::vector<std::string> wantRows = {
      R"(f1 | BLOCK_START | s | Begin |  |  | {})",
      R"(f1 | BLOCK_END | s | Begin |  |  | {"label":"Begin","status":"success"})",
      R"(f1 | BLOCK_START | m1 | Add |  |  | {})",
      R"(f1 | BLOCK_END | m1 | Add |  |  | {"inputs":{"absoluteValue":false,"leftOperandVariable":"","leftValue":0,"leftValueType":"","operand":2.5,"operation":"ADD","targetVariable":"x"},"label":"Add","outputs":{"result":2.5},"status":"success"})",
      R"(f1 | BLOCK_START | l | Say |  |  | {})",
      R"(f1 | LOG | l | Say |  | x is {{x}} | {"level":"","message":"x is {{x}}"})",
      R"(f1 | BLOCK_END | l | Say |  |  | {"label":"Say","status":"success"})",
      R"(f1 | BLOCK_START | m2 | Times |  |  | {})",
      R"(f1 | BLOCK_END | m2 | Times |  |  | {"inputs":{"absoluteValue":true,"leftOperandVariable":"","leftValue":2.5,"leftValueType":"","operand":-3,"operation":"MULTIPLY","targetVariable":"x"},"label":"Times","outputs":{"result":7.5},"status":"success"})",
      R"(f1 | BLOCK_START | e | Done |  |  | {})",
      R"(f1 | BLOCK_END | e | Done |  |  | {"label":"Done","status":"success"})",
  };
  // The streamed lambda runs only when the comparison fails. It prints the actual rows as raw
  // string literals, in the form the expected list uses.
  EXPECT_EQ(rows, wantRows) << [&] {
    std::string out;
    for (const auto& r : rows) out += "R\"(" + r + ")\",\n";
    return out;
  }();

  // Every text once: the live stream's copy of each event, and the bus' copies of the LOG (the
  // same text) and of the run's end (handle "stopped").
  std::vector<std::string> pushed;
  EXPECT_TRUE(WaitFor([&] {
    // Each poll rebuilds the list from all texts received so far. Texts that do not carry this
    // session id are dropped.
    pushed.clear();
    for (const std::string& t : ws.Texts()) {
      if (t.find("\"sessionId\":\"test_f1\"") != std::string::npos) pushed.push_back(masked(t));
    }
    // Sorting has to come before unique, which removes only neighbouring duplicates. Masking comes
    // earlier still, as two copies of the LOG that differ only in their timestamp would otherwise
    // both remain.
    std::sort(pushed.begin(), pushed.end());
    pushed.erase(std::unique(pushed.begin(), pushed.end()), pushed.end());
    // Sixteen distinct texts are expected: five NODE_START, five NODE_SUCCESS, two MATH_VARIABLE,
    // two FLOW_FINISH, one FLOW_START and one LOG. Waiting for at least that many lets an extra
    // text through to the exact comparison below, where it is shown.
    return pushed.size() >= 16;
  })) << ws.All();
  // Listed in the byte order that std::sort produces, not in the order of the run; a new entry
  // must be put in its sorted place.
  const std::vector<std::string> wantPushed = {
      R"({"type":"FLOW_FINISH","sessionId":"test_f1","timestamp":0,"nodeId":"e","nodeLabel":"Done","handle":"exit","data":null})",
      R"({"type":"FLOW_FINISH","sessionId":"test_f1","timestamp":0,"nodeId":"e","nodeLabel":"Done","handle":"stopped","data":null})",
      R"({"type":"FLOW_START","sessionId":"test_f1","timestamp":0,"nodeId":"s","nodeLabel":"Begin","handle":"running","data":{"flowID":"f1","name":"Flow f1","sessionID":"test_f1","source":"active_context","templateName":"Flow f1"}})",
      R"({"type":"LOG","sessionId":"test_f1","timestamp":0,"nodeId":"l","nodeLabel":"Say","handle":"","data":{"level":"","message":"x is {{x}}"}})",
      R"({"type":"MATH_VARIABLE","sessionId":"test_f1","timestamp":0,"nodeId":"m1","nodeLabel":"Add","handle":"","data":{"absoluteValue":false,"leftOperandVariable":"","leftValue":0,"leftValueType":"","operation":"ADD","result":2.5,"targetVariable":"x","v1":0,"v2":2.5}})",
      R"({"type":"MATH_VARIABLE","sessionId":"test_f1","timestamp":0,"nodeId":"m2","nodeLabel":"Times","handle":"","data":{"absoluteValue":true,"leftOperandVariable":"","leftValue":2.5,"leftValueType":"","operation":"MULTIPLY","result":7.5,"targetVariable":"x","v1":2.5,"v2":-3}})",
      R"({"type":"NODE_START","sessionId":"test_f1","timestamp":0,"nodeId":"e","nodeLabel":"Done","handle":"","data":null})",
      R"({"type":"NODE_START","sessionId":"test_f1","timestamp":0,"nodeId":"l","nodeLabel":"Say","handle":"","data":null})",
      R"({"type":"NODE_START","sessionId":"test_f1","timestamp":0,"nodeId":"m1","nodeLabel":"Add","handle":"","data":null})",
      R"({"type":"NODE_START","sessionId":"test_f1","timestamp":0,"nodeId":"m2","nodeLabel":"Times","handle":"","data":null})",
      R"({"type":"NODE_START","sessionId":"test_f1","timestamp":0,"nodeId":"s","nodeLabel":"Begin","handle":"","data":null})",
      R"({"type":"NODE_SUCCESS","sessionId":"test_f1","timestamp":0,"nodeId":"e","nodeLabel":"Done","handle":"","data":{"label":"Done","status":"success"}})",
      R"({"type":"NODE_SUCCESS","sessionId":"test_f1","timestamp":0,"nodeId":"l","nodeLabel":"Say","handle":"","data":{"label":"Say","status":"success"}})",
      R"({"type":"NODE_SUCCESS","sessionId":"test_f1","timestamp":0,"nodeId":"m1","nodeLabel":"Add","handle":"","data":{"inputs":{"absoluteValue":false,"leftOperandVariable":"","leftValue":0,"leftValueType":"","operand":2.5,"operation":"ADD","targetVariable":"x"},"label":"Add","outputs":{"result":2.5},"status":"success"}})",
      R"({"type":"NODE_SUCCESS","sessionId":"test_f1","timestamp":0,"nodeId":"m2","nodeLabel":"Times","handle":"","data":{"inputs":{"absoluteValue":true,"leftOperandVariable":"","leftValue":2.5,"leftValueType":"","operand":-3,"operation":"MULTIPLY","targetVariable":"x"},"label":"Times","outputs":{"result":7.5},"status":"success"}})",
      R"({"type":"NODE_SUCCESS","sessionId":"test_f1","timestamp":0,"nodeId":"s","nodeLabel":"Begin","handle":"","data":{"label":"Begin","status":"success"}})",
  };
  EXPECT_EQ(pushed, wantPushed) << [&] {
    std::string out;
    for (const auto& r : pushed) out += "R\"(" + r + ")\",\n";
    return out;
  }();
}

TEST_F(AutomationE2E, OneRunAtATime) {
  PutFlow("f1", kStartWaitEnd, kStartWaitEndEdges);
  PutFlow("f2", kStartLogEnd, kStartLogEndEdges);
  WsListener ws(srv_);

  ASSERT_EQ(Post("/api/automation/test/start", R"({"flowId":"f1","execute":true})").status, 200);
  // The two refusals differ. Starting the same flow again finds its own context and gets 409 with
  // canCleanup, while another flow gets 500 because the engine is taken.
  HttpReply again = Post("/api/automation/test/start", R"({"flowId":"f1","execute":true})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, R"({"canCleanup":true,"contextId":"test_f1","error":"Test already running and active"})");
  HttpReply other = Post("/api/automation/test/start", R"({"flowId":"f2","execute":true})");
  EXPECT_EQ(other.status, 500);
  EXPECT_EQ(Body(other)["error"], "Failed to start execution: automation engine is busy");
  // The refused start of f2 must not leave a context row behind, or f2 would later look as if it
  // were running.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM active_flow_contexts WHERE context_id = 'test_f2'"), 0);

  json::Value active = Body(Http("GET", srv_.Url("/api/automation/active-flow")));
  EXPECT_EQ(active["isRunning"], true);
  EXPECT_EQ(active["activeFlow"]["flowId"], "f1");
  EXPECT_EQ(active["activeFlow"]["flowName"], "Flow f1");
  EXPECT_EQ(active["activeFlow"]["sessionId"], "test_f1");
  EXPECT_EQ(active["activeFlow"]["source"], "active_context");
  EXPECT_TRUE(active["activeFlow"]["startedAt"].is_string());
  json::Value status = Body(Http("GET", srv_.Url("/api/automation/test/status?flowId=f1")));
  // The status is asked for by flow id, yet the answer names the context, so the server maps f1 to
  // test_f1 here.
  EXPECT_EQ(status, json::Map({{"isRunning", true}, {"exists", true}, {"contextId", "test_f1"}, {"isPaused", false}}));

  EXPECT_EQ(Body(Post("/api/automation/stop")), json::Map({{"status", "stopped"}}));
  EXPECT_TRUE(ws.WaitForMessage(
      [](const json::Value& m) { return m.value("type", "") == "FLOW_FINISH" && m.value("handle", "") == "stopped"; },
      10s));
  // The reply to stop is not taken as proof that the run has ended; the idle state is polled for.
  // The session of a stopped run is then expected as COMPLETED, just like one that reached END.
  EXPECT_TRUE(
      WaitFor([&] { return Body(Http("GET", srv_.Url("/api/automation/active-flow")))["isRunning"] == false; }));
  EXPECT_TRUE(WaitFor(
      [&] { return Count("SELECT COUNT(*) FROM sessions WHERE id = 'test_f1' AND status = 'COMPLETED'") == 1; }));
}

TEST_F(AutomationE2E, RefusedStartsLeaveNothingBehind) {
  // Block types are case-sensitive: "Start" is not "START", so compiling the flow fails at its
  // first node, before any context or session may be recorded.
  PutFlow("bad", R"([{"id":"n1","type":"Start","position":{"x":0,"y":0},"params":{}}])", "[]");
  WsListener ws(srv_);
  HttpReply r = Post("/api/automation/test/start", R"({"flowId":"bad","execute":true})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Body(r)["error"],
            "Failed to start execution: compile failed: create block n1 failed: unknown block type: Start");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM active_flow_contexts"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sessions"), 0);

  // A running plan refuses manual runs before anything is written.
  PutFlow("fplan", kStartLogEnd, kStartLogEndEdges);
  HttpReply created = Post("/api/templates", json::Dump(IdleTemplate("Plan", "fplan")));
  ASSERT_EQ(created.status, 201) << created.body;
  // Loading needs the id the server gave the new template, and starting needs a loaded plan, so
  // each of these replies is asserted before the next request.
  HttpReply loaded = Post("/api/activeplan/load", json::Dump(json::Value{{"templateId", Data(created)["id"]}}));
  ASSERT_EQ(loaded.status, 201) << loaded.body;
  HttpReply started = Post("/api/activeplan/start");
  ASSERT_EQ(started.status, 200) << started.body;
  PutFlow("f1", kStartLogEnd, kStartLogEndEdges);
  HttpReply planned = Post("/api/automation/test/start", R"({"flowId":"f1","execute":true})");
  EXPECT_EQ(planned.status, 409);
  EXPECT_EQ(Body(planned)["error"], "AUTOMATED_PROGRAM_RUNNING");
  // With a contextId given, the refusal is 409 because of the plan; without one, the same endpoint
  // answers 400 when idle.
  EXPECT_EQ(Post("/api/automation/test/run?contextId=test_f1").status, 409);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM active_flow_contexts"), 0);
  // The listener has been open since before the first refused start, so this covers both the flow
  // that failed to compile and the one turned away by the plan.
  for (const json::Value& m : ws.Messages()) EXPECT_NE(m.value("type", ""), "FLOW_START") << json::Dump(m);
}

TEST_F(AutomationE2E, AHundredRunsInARowAreAllCompleted) {
  // The flows have distinct ids, f0 to f99, so the runs get distinct sessions and the final count
  // can reach 100.
  for (int i = 0; i < 100; ++i) {
    PutFlow("f" + std::to_string(i), R"([{"id":"s","type":"START","position":{"x":0,"y":0},"params":{}},
                                         {"id":"e","type":"END","position":{"x":0,"y":0},"params":{}}])",
            R"([{"id":"1","source":"s","target":"e"}])");
  }
  for (int i = 0; i < 100; ++i) {
    // Declared outside the lambda so that the reply of the last attempt is still there for the
    // failure message.
    HttpReply r;
    // The previous run may still be finishing: a busy answer is tried again.
    ASSERT_TRUE(WaitFor([&] {
      // The id is spliced between two raw strings: for i = 7 the body is
      // {"flowId":"f7","execute":true}.
      r = Post("/api/automation/test/start", R"({"flowId":"f)" + std::to_string(i) + R"(","execute":true})");
      return r.status == 200;
    })) << r.body;
  }
  // On failure the total number of sessions is printed, which tells runs that were never recorded
  // from runs that were recorded but not completed.
  EXPECT_TRUE(WaitFor([&] { return Count("SELECT COUNT(*) FROM sessions WHERE status = 'COMPLETED'") == 100; }))
      << Count("SELECT COUNT(*) FROM sessions");
}

}  // namespace
}  // namespace vm::e2e
