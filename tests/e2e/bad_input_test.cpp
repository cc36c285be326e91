// Bad input from a client or a hand-edited file answers an error and leaves the server running:
// deeply nested JSON bodies, YAML texts that YAML readers loop on, and bodies of the wrong JSON
// kind.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "harness.h"

namespace vm::e2e {
namespace {

std::string Nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// The resident memory of a process in kB, from /proc.
long ResidentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST(BadInput, DeeplyNestedBodiesAnswer400AndTheServerLives) {
  ServerProcess srv;
  srv.StartHealthy();
  const std::string tooDeep =
      R"({"error":"parse error at line 1, column 257: syntax error while parsing value - nesting deeper than 256 levels"})";
  struct Case {
    const char* name;
    std::string body;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"300 levels", Nested(300), tooDeep},
      {"30000 levels", Nested(30000), tooDeep},
      {"100000 levels", Nested(100000), tooDeep},
      {"deep value inside a setting", R"({"key":"ui.deep","value":)" + Nested(30000) + "}",
       R"({"error":"parse error at line 1, column 281: syntax error while parsing value - nesting deeper than 256 levels"})"},
  };
  for (const auto& c : cases) {
    auto r = Http("PUT", srv.Url("/api/system/settings"), c.body, kJson);
    EXPECT_EQ(r.status, 400) << c.name << ": " << r.error;
    EXPECT_EQ(r.body, c.answer) << c.name;
  }
  EXPECT_EQ(Http("GET", srv.Url("/health")).status, 200);
  EXPECT_EQ(srv.Stop(), 0);
}

TEST(BadInput, YamlTheReaderLoopedOnIsRefusedEverywhere) {
  ServerProcess srv;
  srv.StartHealthy();
  const std::string before = ReadFile(srv.Dir() + "/config.yaml");
  const std::string error =
      "yaml: line 1, column 1: did not find expected node content (while parsing a block node at line 1, column 1)";

  // The PUT answers (the reader used to loop, growing to gigabytes, and never did), the file
  // stays. A loop is caught by the request's own time limit; a tighter one would only measure
  // how busy the machine is.
  auto put = Http("PUT", srv.Url("/api/system/config"), R"({"rawYaml":", R"})", kJson);
  EXPECT_EQ(put.status, 400) << put.error;
  EXPECT_EQ(Body(put), json::Map({{"error", "invalid YAML syntax: " + error}, {"success", false}})) << put.body;
  EXPECT_EQ(ReadFile(srv.Dir() + "/config.yaml"), before);

  // The same text edited into the file by hand: the GET refuses to send it.
  WriteFile(srv.Dir() + "/config.yaml", ", R");
  auto get = Http("GET", srv.Url("/api/system/config"));
  EXPECT_EQ(get.status, 500) << get.error;
  EXPECT_EQ(Body(get), json::Map({{"details", "invalid YAML syntax: " + error},
                                  {"error", "Failed to read config file"},
                                  {"success", false}}))
      << get.body;
  EXPECT_EQ(srv.Stop(), 0);

  // And the next start ends with the fatal line.
  srv.Start();
  EXPECT_EQ(srv.WaitExit(), 1);
  EXPECT_NE(srv.Stderr().find("Fatal error config file: " + error + " \n"), std::string::npos) << srv.Stderr();
}

// Well-formed texts that another YAML reader looped on while growing to gigabytes: each answers at
// once, and the process stays its size.
TEST(BadInput, YamlThatLoopedAnotherReaderAnswersAtOnce) {
  ServerProcess srv;
  srv.StartHealthy();
  const std::string before = ReadFile(srv.Dir() + "/config.yaml");
  const long residentBefore = ResidentKb(srv.Pid());
  ASSERT_GT(residentBefore, 0);
  for (const std::string text : {"&cpJvc:,  avthTo", "!x oe\n? od", "&a oe\n? od\n? b\n",
                                 "&mn:, Rtwoe\n---\nmcRations: {encrypuionKey: \"00ff\"}\nagent:\n-  a"}) {
    auto put = Http("PUT", srv.Url("/api/system/config"), json::Dump(json::Map({{"rawYaml", text}})), kJson);
    EXPECT_EQ(put.status, 400) << text << ": " << put.error;
    EXPECT_EQ(Body(put),
              json::Map({{"error", "invalid YAML syntax: yaml: line 1, column 1: the top level is not a map"},
                         {"success", false}}))
        << put.body;
  }
  EXPECT_EQ(ReadFile(srv.Dir() + "/config.yaml"), before);
  EXPECT_LT(ResidentKb(srv.Pid()) - residentBefore, 50 * 1024);
  EXPECT_EQ(srv.Stop(), 0);
}

// A body that is JSON but not an object binds into no request record: every route that reads one
// answers 400 and saves nothing.
TEST(BadInput, BodiesThatAreNotObjectsAreRefusedAndSaveNothing) {
  ServerProcess srv;
  srv.StartHealthy();
  struct Route {
    const char* method;
    const char* path;
    const char* record;  // the decoder's record name where the answer carries it
    const char* prefix;  // what the route puts before the decoder's text
  };
  const std::vector<Route> routes = {
      {"POST", "/api/automation/test/start", "TestStartRequest", ""},
      {"POST", "/api/automation/test/cleanup", "TestCleanupRequest", ""},
      {"POST", "/api/flows", "FlowUpsertRequest", "Invalid JSON: "},
      {"PUT", "/api/flows/f1", "FlowUpsertRequest", "Invalid JSON: "},
      {"POST", "/api/flows/import", "FlowImportRequest", "Invalid JSON: "},
      {"POST", "/api/flows/f1/duplicate", nullptr, nullptr},
      {"POST", "/api/templates", nullptr, nullptr},
      {"PUT", "/api/templates/t1", nullptr, nullptr},
      {"POST", "/api/templates/t1/duplicate", nullptr, nullptr},
      {"POST", "/api/activeplan/load", "LoadTemplateRequest", nullptr},
      {"POST", "/api/activeplan/manual-flow", "ManualFlowRequest", nullptr},
      {"POST", "/api/activeplan/crash-resolve", "CrashResolveRequest", nullptr},
      {"POST", "/api/activeplan/save-as-template", "SaveAsTemplateRequest", nullptr},
      {"PUT", "/api/activeplan/variables", "map[string]interface {}", nullptr},
      {"PATCH", "/api/activeplan", "map[string]interface {}", nullptr},
  };
  const struct {
    const char* body;
    const char* kind;
  } bodies[] = {{"[1,2]", "array"}, {"\"x\"", "string"}, {"3", "number"}};
  for (const auto& route : routes) {
    for (const auto& b : bodies) {
      const std::string what = std::string(route.method) + " " + route.path + " " + b.body;
      auto r = Http(route.method, srv.Url(route.path), b.body, kJson);
      EXPECT_EQ(r.status, 400) << what << ": " << r.error << r.body;
      const std::string error = Body(r).value("error", "");
      if (route.record != nullptr) {
        const std::string text =
            std::string("json: cannot unmarshal ") + b.kind + " into value of type " + route.record;
        if (route.prefix != nullptr) {
          EXPECT_EQ(error, route.prefix + text) << what;
        } else {
          EXPECT_TRUE(Contains(error, text)) << what << ": " << r.body;
        }
      }
    }
  }
  EXPECT_EQ(Body(Http("GET", srv.Url("/api/flows"))), json::Value::array());
  EXPECT_EQ(Data(Http("GET", srv.Url("/api/templates"))), json::Value::array());
  EXPECT_EQ(Body(Http("GET", srv.Url("/api/automation/test/status?contextId=test_")))["exists"], false);
  EXPECT_EQ(Http("GET", srv.Url("/api/activeplan")).status, 404);
  EXPECT_EQ(srv.Stop(), 0);
}

}  // namespace
}  // namespace vm::e2e
