/*
 * Binds the conclusion paths of a route group to the handler methods.
 */
#include "indices/conclusions_routes.h"

#include "indices/conclusions_api.h"

namespace vm::indices {

void RegisterConclusionsRoutes(const http::Routes::Group& group, ConclusionsService& service) {
  // Each lambda captures its own copy of the handler, so the routes stay usable after this
  // function returns; the copies all refer to the one service.
  const ConclusionsHandler h(service);
  // "catalog" is a literal segment, so it wins over ":id" at the same place.
  group.Get("/catalog", [h](http::Request& req) { return h.GetCatalog(req); });
  group.Get("", [h](http::Request& req) { return h.ListConclusions(req); });
  group.Get("/:id", [h](http::Request& req) { return h.GetConclusion(req); });
  group.Post("", [h](http::Request& req) { return h.CreateConclusion(req); });
  group.Patch("/:id", [h](http::Request& req) { return h.UpdateConclusion(req); });
  group.Delete("/:id", [h](http::Request& req) { return h.DeleteConclusion(req); });
  group.Get("/:id/analyze", [h](http::Request& req) { return h.AnalyzeConclusion(req); });
}

}  // namespace vm::indices
