#pragma once
// One request through a router, as the handler tests send it, and its reply with the body decoded.
#include <string>

#include "core/json.h"
#include "http/router.h"

namespace vm::scheduling {

struct Reply {
  int status = 0;
  json::Value body;  // null when the reply has none
};

inline Reply CallRoute(http::Router& router, const std::string& method, const std::string& target,
                       const std::string& body = "") {
  http::Request req;
  req.method = method;
  http::SetTarget(req, target);
  req.body = body;
  http::Response res = router.Dispatch(req);
  Reply r{res.status, nullptr};
  if (!res.body.empty()) r.body = json::Parse(res.body);
  return r;
}

}  // namespace vm::scheduling
