#pragma once
// The hardware service's own REST routes outside /api/hardware: the units catalog and the
// calibration strategies.
#include "core/http_routes.h"

namespace vm {
class FileTree;
}

namespace vm::hardware {

class Service;

// GET /units-config on the /api/system group.
void RegisterUnitsRoutes(const http::Routes::Group& system, const Service& units);
// GET /calibration/strategies on the /api group; `configFiles` holds the compiled-in catalogs.
void RegisterCalibrationRoutes(const http::Routes::Group& api, const FileTree* configFiles);

}  // namespace vm::hardware
