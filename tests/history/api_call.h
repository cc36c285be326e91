#pragma once
// A request straight into a handler of the history, as the router would hand it over: route
// parameters set, query and body as sent. The reply's body decoded.
#include <functional>
#include <map>
#include <string>

#include "core/http_message.h"
#include "core/json.h"

namespace vm::history {

struct ApiReply {
  int status = 0;
  json::Value body;  // parsed: its objects' members in key order
  std::string raw;   // as sent
};

inline ApiReply CallHandler(const std::function<http::Response(http::Request&)>& handler,
                            std::map<std::string, std::string> params, const std::string& query = "",
                            const std::string& body = "") {
  http::Request req;
  req.params = std::move(params);
  req.rawQuery = query;
  req.body = body;
  http::Response res = handler(req);
  ApiReply r{res.status, nullptr, res.body};
  if (!res.body.empty()) r.body = json::Parse(res.body);
  return r;
}

}  // namespace vm::history
