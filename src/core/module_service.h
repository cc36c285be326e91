#pragma once
#include <string>
#include <vector>

namespace vm {
// Tells clients which optional modules this build carries; in this system all of them.
class ModuleService {
 public:
  explicit ModuleService(std::string moduleDir) : moduleDir_(std::move(moduleDir)) {}
  std::vector<std::string> GetActiveModules() const {
    return {"journal", "resources", "sensor_lab", "insights", "advisor", "backup", "notifications", "ai", "vml"};
  }

 private:
  std::string moduleDir_;
};
}  // namespace vm
