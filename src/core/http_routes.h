#pragma once
// Where a subsystem registers its REST routes: each floor's Register…Routes takes this, so it
// needs the request and response types of core and not the HTTP server (http::Router is the
// server's implementation).
//
//   void RegisterThingRoutes(http::Routes& routes) {
//     http::Routes::Group api = routes.Prefix("/api/things");
//     api.Get("/:id", [](http::Request& req) { ... });
//   }
#include <string>
#include <string_view>
#include <utility>

#include "core/http_message.h"

namespace vm::http {

class Routes {
 public:
  // Routes registered below one path prefix ("/api/system").
  class Group {
   public:
    Group(Routes& routes, std::string prefix) : routes_(routes), prefix_(std::move(prefix)) {}
    Group Sub(std::string_view prefix) const { return Group(routes_, prefix_ + std::string(prefix)); }
    void Handle(const std::string& method, std::string_view path, Handler h) const {
      routes_.Handle(method, prefix_ + std::string(path), std::move(h));
    }
    void Get(std::string_view path, Handler h) const { Handle("GET", path, std::move(h)); }
    void Post(std::string_view path, Handler h) const { Handle("POST", path, std::move(h)); }
    void Put(std::string_view path, Handler h) const { Handle("PUT", path, std::move(h)); }
    void Patch(std::string_view path, Handler h) const { Handle("PATCH", path, std::move(h)); }
    void Delete(std::string_view path, Handler h) const { Handle("DELETE", path, std::move(h)); }
    const std::string& Prefix() const { return prefix_; }

   private:
    Routes& routes_;
    std::string prefix_;
  };

  virtual ~Routes() = default;

  // Registers a route; see http::Router for the patterns and what a fault in one does.
  virtual void Handle(const std::string& method, std::string_view pattern, Handler h) = 0;
  void Get(std::string_view pattern, Handler h) { Handle("GET", pattern, std::move(h)); }
  void Post(std::string_view pattern, Handler h) { Handle("POST", pattern, std::move(h)); }
  void Put(std::string_view pattern, Handler h) { Handle("PUT", pattern, std::move(h)); }
  void Patch(std::string_view pattern, Handler h) { Handle("PATCH", pattern, std::move(h)); }
  void Delete(std::string_view pattern, Handler h) { Handle("DELETE", pattern, std::move(h)); }
  Group Prefix(std::string prefix) { return Group(*this, std::move(prefix)); }
};

}  // namespace vm::http
