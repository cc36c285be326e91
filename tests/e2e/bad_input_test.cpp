// Bad input from a client or a hand-edited file answers an error and leaves the server running:
// deeply nested JSON bodies and YAML texts that the YAML reader used to loop on.
#include <gtest/gtest.h>

#include <string>

#include "harness.h"

namespace vm::e2e {
namespace {

std::string Nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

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

  // The PUT answers at once (the reader used to grow to gigabytes instead), the file stays.
  auto put = Http("PUT", srv.Url("/api/system/config"), R"({"rawYaml":", R"})", kJson, 2000);
  EXPECT_EQ(put.status, 400) << put.error;
  EXPECT_EQ(Body(put), json::Map({{"error", "invalid YAML syntax: " + error}, {"success", false}})) << put.body;
  EXPECT_EQ(ReadFile(srv.Dir() + "/config.yaml"), before);

  // The same text edited into the file by hand: the GET refuses to send it.
  WriteFile(srv.Dir() + "/config.yaml", ", R");
  auto get = Http("GET", srv.Url("/api/system/config"), "", {}, 2000);
  EXPECT_EQ(get.status, 500) << get.error;
  EXPECT_EQ(Body(get), json::Map({{"details", "invalid YAML syntax: " + error},
                                  {"error", "Failed to read config file"},
                                  {"success", false}}))
      << get.body;
  EXPECT_EQ(srv.Stop(), 0);

  // And the next start ends with the fatal line.
  srv.Start();
  EXPECT_EQ(srv.WaitExit(std::chrono::seconds(10)), 1);
  EXPECT_NE(srv.Stderr().find("Fatal error config file: " + error + " \n"), std::string::npos) << srv.Stderr();
}

}  // namespace
}  // namespace vm::e2e
