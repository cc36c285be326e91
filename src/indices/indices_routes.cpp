#include "indices/indices_routes.h"

#include "indices/indices_api.h"

namespace vm::indices {

void RegisterIndicesRoutes(const http::Routes::Group& group, IndicesService& service) {
  const IndicesHandler h(service);
  // "catalog" is a literal segment, so it wins over ":id" at the same place.
  group.Get("/catalog", [h](http::Request& req) { return h.GetCatalog(req); });
  group.Get("", [h](http::Request& req) { return h.ListIndices(req); });
  group.Get("/:id", [h](http::Request& req) { return h.GetIndex(req); });
  group.Post("", [h](http::Request& req) { return h.CreateIndex(req); });
  group.Patch("/:id", [h](http::Request& req) { return h.UpdateIndex(req); });
  group.Delete("/:id", [h](http::Request& req) { return h.DeleteIndex(req); });
  group.Get("/:id/compute", [h](http::Request& req) { return h.ComputeIndexValue(req); });
}

}  // namespace vm::indices
