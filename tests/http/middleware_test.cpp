/*
 * Tests the two wrappers placed around a handler, each on its own with a tiny handler inside.
 * WithCrossOrigin decides from the Origin, Host and method whether the inner handler runs and
 * which headers the answer gains; WithRecovery turns an escaping exception into a bare 500 and a
 * report on stderr. The inner handlers note that they ran, set a header or throw, so each test can
 * tell the wrapper's work from the handler's.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "http/middleware.h"
#include "http_test_util.h"

namespace vm::http {
namespace {

using testing::MakeRequest;

struct CorsCase {
  const char* name;
  const char* method;
  std::string origin;  // "" = no Origin header
  std::string acrm;    // Access-Control-Request-Method, "" = none
  int status;          // expected status
  // False when the wrapper must answer by itself, as for a refusal or a preflight.
  bool handlerRuns;
  bool corsHeaders;  // the answer carries the cross-origin headers for `origin`
  // The answer also lists the allowed methods and headers and how long a browser may remember
  // them.
  bool preflightHeaders;
};

TEST(CrossOrigin, DecidesByOriginAndMethod) {
  const std::string host = "192.168.1.5:8080";
  // An origin equal to the Host passes under http or https, but the port counts: 9090 against 8080
  // is foreign. Loopback origins pass on any port, including the whole 127.x.x.x range. Names that
  // merely begin like a loopback one are foreign, and so is an origin with a path or another
  // scheme. A foreign GET still runs the handler, but without the headers a browser keeps the
  // answer from the page.
  const CorsCase cases[] = {
      {"no origin", "POST", "", "", 200, true, false, false},
      {"own origin over http", "POST", "http://192.168.1.5:8080", "", 200, true, false, false},
      {"own origin over https", "DELETE", "https://192.168.1.5:8080", "", 200, true, false, false},
      {"own host, other port", "POST", "http://192.168.1.5:9090", "", 403, false, false, false},
      {"loopback name", "GET", "http://localhost:5173", "", 200, true, true, false},
      {"loopback name without port", "POST", "https://localhost", "", 200, true, true, false},
      {"loopback v4", "PUT", "http://127.0.0.1:3000", "", 200, true, true, false},
      {"loopback v4 range", "PATCH", "http://127.10.0.3", "", 200, true, true, false},
      {"loopback v6", "DELETE", "http://[::1]:8080", "", 200, true, true, false},
      {"foreign read passes bare", "GET", "http://evil.example", "", 200, true, false, false},
      {"foreign post", "POST", "http://evil.example", "", 403, false, false, false},
      {"foreign put", "PUT", "https://evil.example", "", 403, false, false, false},
      {"foreign patch", "PATCH", "http://evil.example", "", 403, false, false, false},
      {"foreign delete", "DELETE", "http://evil.example", "", 403, false, false, false},
      {"lookalike name", "POST", "http://localhost.evil.example", "", 403, false, false, false},
      {"lookalike address", "POST", "http://127.0.0.1.evil.example", "", 403, false, false, false},
      {"not an address", "POST", "http://127.0.0.256", "", 403, false, false, false},
      {"origin with path", "POST", "http://127.0.0.1/x", "", 403, false, false, false},
      {"other scheme", "POST", "file://localhost", "", 403, false, false, false},
      {"null origin", "POST", "null", "", 403, false, false, false},
      {"allowed preflight", "OPTIONS", "http://localhost:5173", "PUT", 204, false, true, true},
      {"foreign preflight", "OPTIONS", "http://evil.example", "POST", 403, false, false, false},
      {"options without request method is no preflight", "OPTIONS", "http://localhost:5173", "", 200, true, true,
       false},
  };
  for (const auto& c : cases) {
    // Fresh for each row, so one row's call cannot count for the next.
    bool ran = false;
    Handler h = WithCrossOrigin([&ran](Request&) {
      ran = true;
      return Response::Text(200, "handled");
    });
    std::vector<std::pair<std::string, std::string>> headers = {{"Host", host}};
    if (!c.origin.empty()) headers.push_back({"Origin", c.origin});
    if (!c.acrm.empty()) headers.push_back({"Access-Control-Request-Method", c.acrm});
    Request req = MakeRequest(c.method, "/api/anything", headers);
    Response res = h(req);

    SCOPED_TRACE(c.name);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(ran, c.handlerRuns);
    // The origin is echoed rather than answered with "*", which browsers reject when credentials
    // are allowed.
    EXPECT_EQ(res.GetHeader("Access-Control-Allow-Origin"), c.corsHeaders ? c.origin : "");
    EXPECT_EQ(res.GetHeader("Access-Control-Allow-Credentials"), c.corsHeaders ? "true" : "");
    if (c.corsHeaders) {
      // The answer differs by origin, so a cache must not hand one origin's copy to another.
      EXPECT_NE(res.GetHeader("Vary").find("Origin"), std::string::npos);
    }
    // The list of readable headers belongs to real answers; preflights are left out of this check.
    if (c.corsHeaders && !c.preflightHeaders) {
      EXPECT_EQ(res.GetHeader("Access-Control-Expose-Headers"), "Content-Length");
    }
    EXPECT_EQ(res.GetHeader("Access-Control-Allow-Methods"),
              c.preflightHeaders ? "GET,POST,PUT,PATCH,DELETE,OPTIONS" : "");
    EXPECT_EQ(res.GetHeader("Access-Control-Allow-Headers"),
              c.preflightHeaders ? "Origin,Content-Type,Accept,Authorization" : "");
    EXPECT_EQ(res.GetHeader("Access-Control-Max-Age"), c.preflightHeaders ? "43200" : "");
    if (c.status == 204) {
      EXPECT_EQ(res.body, "");
    }
    if (c.status == 403) {
      // Refusals share one JSON body, whether the request was a write or a preflight.
      EXPECT_EQ(res.body, R"({"error":"Origin not allowed"})");
      EXPECT_EQ(res.GetHeader("Content-Type"), "application/json; charset=utf-8");
    }
  }
}

// The wrapper must add to a Vary header the handler has already set; replacing it would lose the
// handler's own caching rule.
TEST(CrossOrigin, KeepsVaryOfTheHandler) {
  Handler h = WithCrossOrigin([](Request&) {
    Response r = Response::Text(200, "x");
    r.SetHeader("Vary", "Accept-Encoding");
    return r;
  });
  Request req = MakeRequest("GET", "/", {{"Origin", "http://localhost:5173"}, {"Host", "10.0.0.2:8080"}});
  EXPECT_EQ(h(req).GetHeader("Vary"), "Accept-Encoding, Origin");
}

TEST(Recovery, TurnsEscapingExceptionsInto500AndReportsThem) {
  struct Case {
    const char* name;
    std::function<void()> fail;
    const char* expectInMessage;
  };
  // The report must name the type as well as the text. The second row looks for std::out_of_range
  // and not its message, and the thrown 42 has no message at all, so only "int" can identify it.
  const Case cases[] = {
      {"standard exception", [] { throw std::runtime_error("boom in handler"); }, "boom in handler"},
      {"logic fault", [] { throw std::out_of_range("index 9 of 3"); }, "std::out_of_range"},
      {"anything thrown", [] { throw 42; }, "int"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Capturing the row by reference is sound because the handler is used only within this turn of
    // the loop.
    Handler h = WithRecovery([&c](Request&) -> Response {
      c.fail();
      return Response::Text(200, "unreachable");
    });
    Request req = MakeRequest("POST", "/api/flows/7/run");
    ::testing::internal::CaptureStderr();
    Response res = h(req);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, "");
    EXPECT_NE(err.find(c.expectInMessage), std::string::npos) << err;
    // The report also says which request failed, by method and path.
    EXPECT_NE(err.find("POST /api/flows/7/run"), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace vm::http
