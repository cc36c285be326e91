/*
 * Checks the router and the request target parsing without a network: requests are built in memory
 * and handed straight to Dispatch. Each registered route answers with its own tag and the captured
 * parameters, so comparing the body alone shows which route won and what it captured. Tables of
 * cases drive the matching and parsing tests.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "http/router.h"
#include "http_test_util.h"

namespace vm::http {
namespace {

using testing::MakeRequest;

// Parameters are appended in the iteration order of req.params, not pattern order:
// "/roles/:key/items/:itemId" is expected to give "item itemId=3 key=ec".
Handler Tag(std::string tag) {
  return [tag](Request& req) {
    std::string text = tag;
    for (const auto& [k, v] : req.params) text += " " + k + "=" + v;
    return Response::Text(200, text);
  };
}

// GoogleTest builds a new fixture for each test, so routes added by one test never reach another.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Router::Group devices = router.Prefix("/api").Sub("/hardware/devices");
    // The empty pattern registers the group's own path, "/api/hardware/devices", without a
    // trailing slash.
    devices.Get("", Tag("list"));
    devices.Get("/orphans", Tag("orphans"));
    devices.Get("/:id", Tag("device"));
    devices.Put("/:id", Tag("update"));
    devices.Get("/:id/status", Tag("status"));
    // These two overlap on purpose: "/a/literal/y" fits the literal segment first, finds no "y"
    // there and must fall back to ":id" with id=literal.
    router.Get("/a/literal/x", Tag("literal-x"));
    router.Get("/a/:id/y", Tag("param-y"));
    router.Get("/api/history/sessions/last", Tag("last"));
    router.Get("/api/history/sessions/:id", Tag("session"));
    router.Get("/api/system/roles/:key/items/:itemId", Tag("item"));
    router.SetFallback([](Request&) { return Response::Text(404, "fallback"); });
  }
  Router router;
};

TEST_F(RouterTest, MatchesByPathAndMethod) {
  struct Case {
    const char* method;
    const char* target;
    const char* answer;
  };
  const Case cases[] = {
      {"GET", "/api/hardware/devices", "list"},
      {"GET", "/api/hardware/devices/orphans", "orphans"},
      {"GET", "/api/hardware/devices/42", "device id=42"},
      {"GET", "/api/hardware/devices/a%20b?x=1", "device id=a b"},
      {"PUT", "/api/hardware/devices/orphans", "update id=orphans"},
      // The literal node has no "status" below it: matching backs up and takes the parameter.
      {"GET", "/api/hardware/devices/orphans/status", "status id=orphans"},
      {"GET", "/a/literal/x", "literal-x"},
      {"GET", "/a/literal/y", "param-y id=literal"},
      {"GET", "/api/history/sessions/last", "last"},
      {"GET", "/api/history/sessions/7", "session id=7"},
      {"GET", "/api/system/roles/ec/items/3", "item itemId=3 key=ec"},
      // Exact paths only: no trailing slash, case or slash correction.
      {"GET", "/api/hardware/devices/", "fallback"},
      {"GET", "/api/Hardware/devices", "fallback"},
      {"GET", "/api//hardware/devices", "fallback"},
      {"GET", "/api/hardware/devices/42/", "fallback"},
      {"GET", "/api/history/sessions", "fallback"},
      // A path known only under another method is an unmatched path.
      {"DELETE", "/api/hardware/devices/42", "fallback"},
      {"POST", "/api/hardware/devices", "fallback"},
      {"GET", "/", "fallback"},
  };
  for (const auto& c : cases) {
    Request req = MakeRequest(c.method, c.target);
    EXPECT_EQ(router.Dispatch(req).body, c.answer) << c.method << " " << c.target;
  }
}

TEST_F(RouterTest, RefusesAmbiguousRegistrations) {
  EXPECT_THROW(router.Get("/api/hardware/devices/:id", Tag("again")), std::logic_error);
  // The path is new, but ":key" stands where ":id" is already registered, and one position can't
  // carry two parameter names.
  EXPECT_THROW(router.Get("/api/hardware/devices/:key/x", Tag("other name")), std::logic_error);
  EXPECT_THROW(router.Get("no-slash", Tag("x")), std::logic_error);
  EXPECT_NO_THROW(router.Post("/api/hardware/devices/:id", Tag("same pattern, other method")));
}

TEST(RouterFallback, WithoutFallbackAnswersEmpty404) {
  Router router;
  Request req = MakeRequest("GET", "/nothing");
  Response res = router.Dispatch(req);
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "");
}

TEST(SetTarget, SplitsPathAndQuery) {
  struct Case {
    const char* target;
    const char* path;
    const char* query;
  };
  // The path is percent-decoded, so "%2F" turns into a slash, while the query stays raw and "%20"
  // survives. An absolute URL loses its scheme and host, an empty path becomes "/", and "+" is not
  // read as a space.
  const Case cases[] = {
      {"/a%2Fb/c?x=%20&y", "/a/b/c", "x=%20&y"},
      {"", "/", ""},
      {"http://host:8080/api/ping?z=1", "/api/ping", "z=1"},
      {"http://host:8080", "/", ""},
      {"/plus+sign", "/plus+sign", ""},
  };
  for (const auto& c : cases) {
    Request req = MakeRequest("GET", c.target);
    EXPECT_EQ(req.path, c.path) << c.target;
    EXPECT_EQ(req.rawQuery, c.query) << c.target;
    // The target keeps the text as received, even where the path was normalized: "" stays ""
    // although the path is "/".
    EXPECT_EQ(req.target, c.target);
  }
}

}  // namespace
}  // namespace vm::http
