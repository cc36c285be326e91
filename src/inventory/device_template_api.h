#pragma once
// REST handlers of the device template catalog under /api/hardware: the catalog as loaded, the
// unit list, the command schema and roles catalog of the template builder, and the saving and
// deleting of custom device templates (JSON files under <custom root>/devices/sensors|actuators).
#include <string>
#include <string_view>

#include "core/embedded_fs.h"
#include "core/http_message.h"

namespace vm::hardware {
class TemplateManager;
}

namespace vm::inventory {

struct DeviceController {
  hardware::TemplateManager& Templates;
  // The compiled-in files (a tree whose root holds config/); may be absent.
  const FileTree* ConfigFS = nullptr;
};

// GET /api/hardware/device-templates
http::Response ListDeviceTemplates(DeviceController& c, http::Request& req);
// GET /api/hardware/device-templates/:id (route parameter "id")
http::Response GetDeviceTemplate(DeviceController& c, http::Request& req);
// GET /api/hardware/template-units
http::Response GetTemplateUnits(DeviceController& c, http::Request& req);
// GET /api/hardware/device-templates/command-schema
http::Response GetCommandSchema(DeviceController& c, http::Request& req);
// GET /api/hardware/device-templates/roles-catalog
http::Response GetRolesCatalog(DeviceController& c, http::Request& req);
// POST /api/hardware/device-templates/custom
http::Response SaveCustomTemplate(DeviceController& c, http::Request& req);
// DELETE /api/hardware/device-templates/custom/:id (route parameter "id")
http::Response DeleteCustomTemplate(DeviceController& c, http::Request& req);

// The id derived from a template name: lower-cased, every run of characters outside a-z and 0-9
// made one "_", leading and trailing "_" stripped.
std::string ToSnakeCase(std::string_view name);

}  // namespace vm::inventory
