#pragma once
// Method and path routing for the REST API.
//
// Patterns are literal segments and named parameters (":id"). Where a literal segment and a
// parameter compete at the same position the literal wins, and matching backtracks, so
// /devices/orphans/x and /devices/:id/y both reach their routes. Paths are matched exactly: no
// redirect for a trailing slash, a doubled slash or letter case, and a path that exists only under
// another method is treated like one that matches nothing (the fallback answers it).
//
// The router is built on one task before the server starts; afterwards it is only read, by any
// number of requests at once.
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_message.h"
#include "core/http_routes.h"

namespace vm::http {

class Router final : public Routes {
 public:
  using Group = Routes::Group;

  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Registers a route. A pattern registered twice for one method, a pattern not starting with "/",
  // an empty parameter name, or two parameter names at one position are programming faults
  // (std::logic_error).
  void Handle(const std::string& method, std::string_view pattern, Handler h) override;

  // The handler for requests that no route matches. Without one they get an empty 404.
  void SetFallback(Handler h) { fallback_ = std::move(h); }

  // The route's handler for method and path, filling `params`; nullptr when none matches.
  const Handler* Match(std::string_view method, std::string_view path,
                       std::map<std::string, std::string>* params) const;

  // Runs the matching route (with req.params set) or the fallback.
  Response Dispatch(Request& req) const;

  // The registered routes as "METHOD pattern", in registration order.
  const std::vector<std::string>& Routes() const { return routes_; }

 private:
  struct Node;
  std::map<std::string, std::unique_ptr<Node>, std::less<>> trees_;  // one per method
  Handler fallback_;
  std::vector<std::string> routes_;
};

// Fills req.target, req.path (decoded) and req.rawQuery from a request target as sent
// ("/a%20b?x=1", or the absolute form "http://host/a?x=1").
void SetTarget(Request& req, std::string target);

}  // namespace vm::http
