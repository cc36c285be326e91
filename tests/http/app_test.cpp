/*
 * Builds the whole HTTP application in memory and calls it as a plain function, with no socket and
 * no disk. The fixture hands BuildApp a configuration, a callback that registers the API routes,
 * and an in-memory file tree, then keeps the handler it returns. A request made by Call passes
 * through the cross-origin and recovery layers, then a route or the fallback for the UI bundle,
 * and the tests check the finished response. The last two tests call BuildApp themselves, to see
 * it fail on an incomplete bundle and to give it a route that throws.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "core/json.h"
#include "core/module_service.h"
#include "core/version.h"
#include "http/app.h"
#include "http/core_api.h"
#include "http/router.h"
#include "http_test_util.h"

namespace vm::http {
namespace {

using testing::MakeRequest;
using testing::MemTree;

const char* const kIndex = "<!doctype html><title>VornaMarks</title><div id=app></div>";
const char* const kScript = "console.log('ui');";

// The odd entries serve particular cases. Style.CSS has an upper-case extension, help.mp4 holds
// ten digits so that each byte equals its own offset, and catalog has an index page of its own
// that must not be served in place of the UI's.
MemTree BundleTree() {
  return MemTree({
      {"frontend/dist/index.html", kIndex},
      {"frontend/dist/assets/app.js", kScript},
      {"frontend/dist/assets/Style.CSS", "body{}"},
      {"frontend/dist/assets/help.mp4", "0123456789"},
      {"frontend/dist/catalog/index.html", "catalog page"},
      {"frontend/dist/catalog/pump/photo.webp", "webp"},
      // Beside the bundle, never to be served by the fallback.
      {"config/secret.yaml", "token: hunter2"},
      {"vornamarksDB.db", "sqlite"},
  });
}

class AppTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test calls an empty handler.
  void SetUp() override {
    config::Config cfg;
    cfg.Server.Mode = "release";
    auto built = BuildApp(
        cfg,
        [this](Router& router) {
          // Groups nest by joining their prefixes: Sub("/system") under "/api" puts the module
          // list at /api/system/modules.
          const Router::Group api = router.Prefix("/api");
          RegisterPingRoute(api);
          RegisterModuleRoutes(api.Sub("/system"), modules);
        },
        tree);
    ASSERT_TRUE(built.ok()) << built.error().Message();
    app = *built;
  }
  Response Call(const char* method, const char* target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    // The request needs a name because handlers take it by non-const reference, which a temporary
    // cannot bind to.
    Request req = MakeRequest(method, target, std::move(headers));
    return app(req);
  }

  // Members are destroyed in reverse order, so app goes before the tree and the module service its
  // handlers work with. Keep app declared last.
  MemTree tree = BundleTree();
  ModuleService modules{"modules"};
  Handler app;
};

// The four outcomes a path can have; the switch below checks a different set of headers for each.
enum class Expect { Index, NotFound, File, Redirect };

TEST_F(AppTest, FallbackServesUiFilesAndRefusesReservedPrefixes) {
  struct Case {
    const char* method;
    const char* target;
    Expect expect;
    const char* detail;  // file body or redirect location
    // Only File rows set and read this; the shorter rows fall back to the empty string.
    const char* contentType = "";
  };
  // Reserved prefixes match as plain text, not by path segment: /apiary, /wsx and /healthz give
  // 404 although they name no API path. Any other path that is not a bundle file gets the UI's
  // index page with status 200, whatever the method, so that the UI can route it. Folders count as
  // no file: /catalog/ answers with the UI's page although the folder has its own, and
  // /catalog/index.html redirects there. A doubled or trailing slash is not tidied up into a file
  // match.
  const Case cases[] = {
      {"GET", "/", Expect::Index, ""},
      {"GET", "", Expect::Index, ""},
      {"GET", "/flows", Expect::Index, ""},
      {"GET", "/settings?tab=ai", Expect::Index, ""},
      {"GET", "/assets", Expect::Index, ""},
      {"GET", "/catalog/", Expect::Index, ""},
      {"POST", "/settings", Expect::Index, ""},
      {"DELETE", "/flows/3", Expect::Index, ""},
      {"GET", "/apiary", Expect::NotFound, ""},
      {"GET", "/wsx", Expect::NotFound, ""},
      {"GET", "/healthz", Expect::NotFound, ""},
      {"GET", "/api/hardware/devices/", Expect::NotFound, ""},
      {"GET", "/api/flows", Expect::NotFound, ""},  // a group not built yet
      {"DELETE", "/api/ping", Expect::NotFound, ""},
      {"POST", "/health", Expect::NotFound, ""},
      {"GET", "/api/ping/", Expect::NotFound, ""},
      {"GET", "/assets/app.js", Expect::File, kScript, "text/javascript; charset=utf-8"},
      {"POST", "/assets/app.js", Expect::File, kScript, "text/javascript; charset=utf-8"},
      {"GET", "/assets/Style.CSS", Expect::File, "body{}", "text/css; charset=utf-8"},
      {"GET", "/catalog/pump/photo.webp", Expect::File, "webp", "image/webp"},
      {"GET", "/index.html", Expect::Redirect, "/"},
      {"GET", "/index.html?x=1", Expect::Redirect, "/?x=1"},
      {"GET", "/catalog/index.html", Expect::Redirect, "/catalog/"},
      // Nothing outside the bundle, however the path is written.
      {"GET", "/config/secret.yaml", Expect::Index, ""},
      {"GET", "/vornamarksDB.db", Expect::Index, ""},
      {"GET", "/../config/secret.yaml", Expect::Index, ""},
      {"GET", "/%2e%2e/%2e%2e/vornamarksDB.db", Expect::Index, ""},
      {"GET", "/assets/../../config/secret.yaml", Expect::Index, ""},
      {"GET", "/assets//app.js", Expect::Index, ""},
      {"GET", "/assets/app.js/", Expect::Index, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Response res = Call(c.method, c.target);
    switch (c.expect) {
      case Expect::Index:
        EXPECT_EQ(res.status, 200);
        EXPECT_EQ(res.body, kIndex);
        EXPECT_EQ(res.GetHeader("Content-Type"), "text/html; charset=utf-8");
        // The index page must not be cached, while bundle files carry no caching header at all, as
        // the File case checks.
        EXPECT_EQ(res.GetHeader("Cache-Control"), "no-cache, no-store, must-revalidate");
        break;
      case Expect::NotFound:
        EXPECT_EQ(res.status, 404);
        EXPECT_EQ(res.body, R"({"error":"Route not found"})");
        EXPECT_EQ(res.GetHeader("Content-Type"), "application/json; charset=utf-8");
        break;
      case Expect::File:
        EXPECT_EQ(res.status, 200);
        EXPECT_EQ(res.body, c.detail);
        EXPECT_EQ(res.GetHeader("Content-Type"), c.contentType);
        EXPECT_EQ(res.GetHeader("Accept-Ranges"), "bytes");
        EXPECT_EQ(res.GetHeader("Cache-Control"), "");
        // No modification time is known for embedded files, so no date may be sent.
        EXPECT_EQ(res.GetHeader("Last-Modified"), "");
        break;
      case Expect::Redirect:
        EXPECT_EQ(res.status, 301);
        // The redirect drops only the file name and keeps the query: /index.html?x=1 leads to
        // /?x=1.
        EXPECT_EQ(res.GetHeader("Location"), c.detail);
        break;
    }
  }
}

TEST_F(AppTest, BundleFilesHonourByteRanges) {
  // Both ends of a byte range are inclusive, so 2-4 selects three of the ten bytes.
  Response res = Call("GET", "/assets/help.mp4", {{"Range", "bytes=2-4"}});
  EXPECT_EQ(res.status, 206);
  EXPECT_EQ(res.body, "234");
  EXPECT_EQ(res.GetHeader("Content-Range"), "bytes 2-4/10");
  EXPECT_EQ(res.GetHeader("Content-Type"), "video/mp4");
}

TEST_F(AppTest, CoreEndpoints) {
  // The fixture's callback registers nothing outside /api, so this route comes from BuildApp
  // itself.
  Response health = Call("GET", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.GetHeader("Content-Type"), "application/json; charset=utf-8");
  json::Value body = json::Parse(health.body);
  // Exactly two members: adding a field to the health answer fails here.
  EXPECT_EQ(body.size(), 2u);
  EXPECT_EQ(json::GetString(body, "status"), "ok");
  EXPECT_EQ(json::GetString(body, "version"), Version());

  EXPECT_EQ(Call("GET", "/api/ping").body, R"({"message":"pong"})");

  Response modulesRes = Call("GET", "/api/system/modules");
  EXPECT_EQ(modulesRes.status, 200);
  // Compared as text, so the order of the modules and of the two keys matters as well.
  EXPECT_EQ(modulesRes.body,
            R"({"data":["journal","resources","sensor_lab","insights","advisor","backup","notifications","ai","vml"],)"
            R"("success":true})");
}

TEST_F(AppTest, MiddlewareCoversRoutesAndFallback) {
  // A loopback development server may use the API and gets the cross-origin headers.
  Response ping = Call("GET", "/api/ping", {{"Origin", "http://localhost:5173"}, {"Host", "127.0.0.1:8080"}});
  EXPECT_EQ(ping.body, R"({"message":"pong"})");
  EXPECT_EQ(ping.GetHeader("Access-Control-Allow-Origin"), "http://localhost:5173");

  // A foreign page can neither post to an unmatched path nor preflight a route that does not exist.
  Response post = Call("POST", "/settings", {{"Origin", "http://evil.example"}, {"Host", "127.0.0.1:8080"}});
  // Without an Origin header the same POST gets the index page, so the refusal comes from the
  // cross-origin layer, ahead of the fallback.
  EXPECT_EQ(post.status, 403);
  Response preflight = Call("OPTIONS", "/api/nothing/here",
                            {{"Origin", "http://127.0.0.1:5173"}, {"Access-Control-Request-Method", "DELETE"}});
  // An unknown /api path would otherwise be a 404; the 204 shows that preflights are answered
  // before routing.
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.GetHeader("Access-Control-Max-Age"), "43200");
}

TEST(BuildApp, FailsWithoutBundleOrIndex) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    const char* message;
  };
  // The first tree has no frontend/dist at all; the second has the folder but no index.html, which
  // is a separate error.
  const Case cases[] = {
      {"no bundle", {{"config/changelog.json", "[]"}}, "Failed to load embedded frontend"},
      {"no index", {{"frontend/dist/assets/app.js", "x"}}, "Failed to read index.html from embedded frontend"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::MemTree tree(c.files);
    auto built = BuildApp(config::Config{}, {}, tree);
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error().Message(), c.message);
    // A fatal check, because the next line dereferences the cause.
    ASSERT_NE(built.error().Cause(), nullptr);  // logged as the field "error"
    EXPECT_FALSE(built.error().Cause()->Message().empty());
  }
}

TEST(BuildApp, AHandlerThatThrowsIsRecoveredAs500) {
  testing::MemTree tree = BundleTree();
  config::Config cfg;
  cfg.Server.Mode = "release";
  auto built = BuildApp(
      cfg,
      [](Router& router) {
        router.Get("/api/system/modules", [](Request&) -> Response { throw std::logic_error("module list broke"); });
      },
      tree);
  ASSERT_TRUE(built.ok());
  Request req = MakeRequest("GET", "/api/system/modules");
  ::testing::internal::CaptureStderr();
  // The call has to sit between starting and reading the capture, or the report would miss the
  // captured text.
  Response res = (*built)(req);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(res.status, 500);
  // The client gets an empty body; the exception's text goes to stderr only.
  EXPECT_EQ(res.body, "");
  EXPECT_NE(err.find("module list broke"), std::string::npos) << err;
}

}  // namespace
}  // namespace vm::http
