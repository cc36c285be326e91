// One REST request through the router in process, as the server hands it over. Input: the
// request line ("PUT /api/devices/x?y=1"), header lines up to an empty line, then the body.
// The routes stand for the kinds the server registers: literals beside parameters, parameters
// at several positions, and handlers that bind the body, read the query and the parameters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/http_message.h"
#include "core/json.h"
#include "http/router.h"

namespace {

using namespace vm;

void Check(bool ok) {
  if (!ok) std::abort();
}

http::Response Echo(http::Request& req) {
  json::Value params = json::Map();
  for (const auto& [k, v] : req.params) json::MapSet(params, k, req.Param(k));
  json::Value data =
      json::Map({{"params", params}, {"limit", req.QueryOr("limit", "50")}, {"ct", req.Header("Content-Type")}});
  if (auto q = req.Query("q")) json::MapSet(data, "q", *q);
  return http::Response::Json(200, http::Ok(std::move(data)));
}

http::Response Bind(http::Request& req) {
  std::string err;
  auto body = http::BindJson(req, &err);
  if (!body) return http::Response::Json(400, http::Fail(err));
  if (!body->is_object()) return http::Response::Json(400, http::Fail("json: cannot unmarshal into object"));
  json::Value data = json::Map({{"id", req.Param("id")},
                                {"name", json::GetString(*body, "name")},
                                {"value", json::GetNumber(*body, "value")},
                                {"on", json::GetBool(*body, "on")},
                                {"body", *body}});
  return http::Response::Json(200, http::Ok(std::move(data)));
}

const http::Router& TheRouter() {
  static const http::Router* router = [] {
    auto* r = new http::Router();
    auto api = r->Prefix("/api");
    api.Get("/devices", Echo);
    api.Get("/devices/orphans/list", Echo);
    api.Get("/devices/:id", Echo);
    api.Put("/devices/:id", Bind);
    api.Post("/devices/:id/command", Bind);
    api.Get("/controllers/:id/devices/:deviceId", Echo);
    auto sys = api.Sub("/system");
    sys.Get("/config", Echo);
    sys.Put("/config", Bind);
    sys.Put("/settings", Bind);
    r->SetFallback(
        [](http::Request& req) { return http::Response::Json(404, http::Fail("route not found: " + req.path)); });
    return r;
  }();
  return *router;
}

std::string_view NextLine(std::string_view& rest) {
  auto nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::string_view requestLine = NextLine(rest);
  auto space = requestLine.find(' ');
  if (space == std::string_view::npos) return 0;

  http::Request req;
  req.method = std::string(requestLine.substr(0, space));
  http::SetTarget(req, std::string(requestLine.substr(space + 1)));
  Check(!req.path.empty() && req.path.front() == '/');
  while (!rest.empty()) {
    std::string_view line = NextLine(rest);
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    req.headers[name] = std::string(value);
  }
  req.body = std::string(rest);
  req.remoteAddress = "127.0.0.1";

  (void)http::UrlDecode(req.rawQuery, true);
  http::Response res = TheRouter().Dispatch(req);
  Check(res.status >= 200 && res.status < 600);
  // An answer wraps what the body held in a few levels of its own, so it may nest a little deeper
  // than a body is allowed to.
  if (!res.body.empty()) Check(json::TryParse(res.body, nullptr, json::kMaxParseDepth + 8).has_value());
  return 0;
}
